// BuildProgram's classification: what the bytes of a build input, or a
// file, are (by their magic and headers), and how many bytes they occupy.
#include "vqc_build_program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"
#include "vqc_build_program_internal.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"

namespace vqc {

namespace {

using detail::endsWith;

constexpr unsigned char kArchiveMagic[] = {'!', '<', 'a', 'r', 'c', 'h', '>'};
constexpr unsigned char kWrapperMagic[] = {0xDE, 0xC0, 0x17, 0x0B};  // 0x0B17C0DE, little-endian
constexpr unsigned char kCompressedMagic[] = {'C', 'C', 'O', 'B'};
constexpr size_t kWrapperSize = sizeof(TovuBitCodeWrapper);
constexpr size_t kElfHeaderSize = 64;
constexpr size_t kElfMachineEnd = EI_NIDENT + 4;  // e_type, e_machine
constexpr uint16_t kDeviceMachine = 253;
// The length a form without one reads with: its headers are trusted.
constexpr size_t kUnknownLength = SIZE_MAX;

// Whether the first bytes are `magic`, compared one by one so that nothing
// past the first difference or past `length` is read.
template <size_t N>
bool startsWith(const void* data, size_t length, const unsigned char (&magic)[N]) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (p == nullptr) return false;
    for (size_t i = 0; i < N; ++i) {
        if (i >= length || p[i] != magic[i]) return false;
    }
    return true;
}

}  // namespace

bool BuildProgram::IsLibrary(const void* data) { return startsWith(data, kUnknownLength, kArchiveMagic); }

bool BuildProgram::IsLibrary(const void* data, size_t length) { return startsWith(data, length, kArchiveMagic); }

bool BuildProgram::IsBitCodeWithWrapper(const void* data) { return startsWith(data, kUnknownLength, kWrapperMagic); }

bool BuildProgram::IsBitCodeWithWrapper(const void* data, size_t length) {
    return startsWith(data, length, kWrapperMagic);
}

vqc_status_t BuildProgram::GetDataType(const void* data, vqcDataType& type, size_t& size) {
    if (data == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetDataType input data is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return classify(static_cast<const unsigned char*>(data), kUnknownLength, false, type, size);
}

vqc_status_t BuildProgram::GetDataType(const void* data, size_t length, vqcDataType& type, size_t& size) {
    if (data == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetDataType input data is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return classify(static_cast<const unsigned char*>(data), length, true, type, size);
}

vqc_status_t BuildProgram::classify(const unsigned char* data, size_t length, bool lengthKnown, vqcDataType& type,
                                    size_t& size) {
    type = vqcDataUnknown;
    size = 0;
    const char* text = reinterpret_cast<const char*>(data);

    if (lengthKnown ? elf::IsElfMagic(text, length) : elf::IsElfMagic(text)) {
        // Device code is read as ELF64 little-endian only: an image of
        // machine 253 in any other form is no device object or executable,
        // whatever the probes (which read every header as that form) say.
        // Host objects of other machines are judged as before.
        if ((!lengthKnown || length >= kElfMachineEnd) && !elf::IsElf64Lsb(data) &&
            (elf::ElfMachineAsStored(data) == kDeviceMachine ||
             (lengthKnown ? elf::ElfMachine(data, length) : elf::ElfMachine(data)) == kDeviceMachine)) {
            VQC_LOG_ERR("GetDataType input data is an %s image of machine %u: only ELFCLASS64 ELFDATA2LSB device "
                        "code is read\n",
                        elf::ElfFormName(data).c_str(), static_cast<unsigned>(kDeviceMachine));
            VQC_LOG_ERR("GetDataType input data has elf header, but its elf type is invalid\n");
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
        }
        uint64_t elfSize = 0;
        uint16_t elfType = 0, machine = 0;
        if (lengthKnown) {
            // An ELF whose headers are cut short, or that claims more bytes
            // than are held, has no type worth answering.
            elfSize = length >= kElfHeaderSize ? elf::ElfSize(data, length) : 0;
            if (elfSize != 0 && elfSize <= length) {
                elfType = elf::ElfType(data, length);
                machine = elf::ElfMachine(data, length);
            } else {
                elfSize = 0;
            }
        } else {
            elfSize = elf::ElfSize(data);
            elfType = elf::ElfType(data);
            machine = elf::ElfMachine(data);
        }
        size = static_cast<size_t>(elfSize);
        if (elfType == ET_REL) {
            type = machine == kDeviceMachine ? vqcDataTypeDeviceObject : vqcDataTypeObject;
            return VQC_STATUS_SUCCESS;
        }
        if (elfType == ET_DYN && machine == kDeviceMachine) {
            type = vqcDataTypeDeviceExecutable;
            return VQC_STATUS_SUCCESS;
        }
        VQC_LOG_ERR("GetDataType input data has elf header, but its elf type is invalid\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }

    if (IsLibrary(data, length)) {
        type = vqcDataTypeLibrary;
        return VQC_STATUS_SUCCESS;
    }

    if (IsBitCodeWithWrapper(data, length)) {
        // The bitcode's own magic "BC" follows the 20-byte header.
        if (length >= kWrapperSize + 2 && data[kWrapperSize] == 'B' && data[kWrapperSize + 1] == 'C') {
            TovuBitCodeWrapper wrapper;
            memcpy(&wrapper, data, sizeof(wrapper));
            const uint64_t total = uint64_t(wrapper.bcDataSize) + kWrapperSize;
            if (total <= length) {
                type = vqcDataTypeBitcode;
                size = static_cast<size_t>(total);
                return VQC_STATUS_SUCCESS;
            }
        }
        VQC_LOG_ERR("GetDataType input data is invalid bitcode\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }

    // (The magic first, byte by byte: the decompressor's own test compares
    // whole fields.)
    if (startsWith(data, length, kCompressedMagic) &&
        (lengthKnown ? Decompression::isCompressed(data, length) : Decompression::isCompressed(data))) {
        type = vqcDataTypeFatbinary;
        return VQC_STATUS_SUCCESS;
    }

    if (CodeObject::IsOffloadBundle(data, length)) return classifyBundle(data, length, type, size);

    VQC_LOG_ERR("GetDataType input data type is unknown\n");
    return VQC_STATUS_ERROR_INVALID_IMAGE;
}

vqc_status_t BuildProgram::classifyBundle(const unsigned char* data, size_t length, vqcDataType& type,
                                          size_t& size) {
    OffloadBundle bundle;
    if (CodeObject::ReadOffloadBundle(data, length, bundle) != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("GetDataType input data is invalid fatbin\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    type = vqcDataTypeFatbinary;
    size = static_cast<size_t>(bundle.extent);

    // Usable when some registered device runs one of its code objects;
    // bitcode entries never count.
    for (const OffloadBundleEntry& entry : bundle.entries) {
        std::string_view targetId;
        if (endsWith(entry.triple, "bc") || !CodeObject::TripleTargetId(entry.triple, targetId)) continue;
        const std::string id(targetId);
        for (const auto& device : deviceList_) {
            if (CodeObject::IsCompatibleCodeObject(id, device.second, "")) return VQC_STATUS_SUCCESS;
        }
    }

    std::set<std::string> hints;
    for (const auto& device : deviceList_) {
        auto hint = isaList_.find(device.second);
        hints.insert(hint != isaList_.end() ? hint->second : std::string());
    }
    for (const std::string& hint : hints) {
        VQC_LOG_ERR("GetDataType input data is fatbin, but it does not contain %s binary! Please compile using "
                    "option:--offload-arch=%s\n",
                    hint.c_str(), hint.c_str());
    }
    return VQC_STATUS_ERROR_NO_BINARY_FOR_GPU;
}

vqc_status_t BuildProgram::GetFileType(const char* path, vqcDataType& type, size_t& size) {
    MallocPtr<unsigned char> copy;
    size_t length = 0;
    return GetFileType(path, type, size, copy, length);
}

vqc_status_t BuildProgram::GetFileType(const char* path, vqcDataType& type, size_t& size,
                                       MallocPtr<unsigned char>& copy, size_t& length) {
    copy.reset();
    length = 0;
    if (path == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input path is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer; a
    // terminal named here never becomes the process's controlling one.
    const Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return VQC_STATUS_ERROR_FILE_NOT_FOUND;
    // The size first, as the open file gives it (a FIFO or a device such
    // as /dev/null has none); then anything but a regular file is refused
    // as bytes that cannot be had (a folder).
    struct stat info;
    const bool examined = fstat(fd.get(), &info) == 0;
    if (examined && info.st_size == 0) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file size is 0\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    if (!examined || !S_ISREG(info.st_mode)) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    const size_t fileSize = static_cast<size_t>(info.st_size);
    // Classified from a copy, never through a mapping: another process may
    // cut the file short meanwhile, and touching a mapped page past its new
    // end kills the process (SIGBUS). A file that ends before the size it
    // had when opened cannot be classified. (A module load stages this copy;
    // a link reads the file when it completes.)
    MallocPtr<unsigned char> bytes(static_cast<unsigned char*>(malloc(fileSize)));
    size_t got = 0;
    if (bytes == nullptr || !readAll(fd.get(), bytes.get(), fileSize, got) || got != fileSize) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    const vqc_status_t status = GetDataType(bytes.get(), fileSize, type, size);
    copy = std::move(bytes);
    length = fileSize;
    return status;
}

}  // namespace vqc
