// BuildProgram's classification: what the bytes of a build input, or a
// file, are (by their magic and headers), and how many bytes they occupy.
#include "vqc_build_program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/boundedBytes.h"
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
// The bytes a file's classification reads first: every rule but the ELF
// size and the bundle's entries decides by them.
constexpr size_t kHeadSize = 64;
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
    HeldBytes bytes(data, kUnknownLength);
    return classify(static_cast<const unsigned char*>(data), kUnknownLength, bytes, false, type, size);
}

vqc_status_t BuildProgram::GetDataType(const void* data, size_t length, vqcDataType& type, size_t& size) {
    if (data == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetDataType input data is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    HeldBytes bytes(data, length);
    return classify(static_cast<const unsigned char*>(data), length, bytes, true, type, size);
}

// Every rule but the ELF size and the bundle's entries decides by the first
// kHeadSize bytes at most; those two read `bytes` further.
vqc_status_t BuildProgram::classify(const unsigned char* head, size_t headLength, BoundedBytes& bytes,
                                    bool lengthKnown, vqcDataType& type, size_t& size) {
    type = vqcDataUnknown;
    size = 0;
    const uint64_t length = bytes.size();
    const char* text = reinterpret_cast<const char*>(head);

    if (lengthKnown ? elf::IsElfMagic(text, headLength) : elf::IsElfMagic(text)) {
        // Device code is read as ELF64 little-endian only: an image of
        // machine 253 in any other form is no device object or executable,
        // whatever the probes (which read every header as that form) say.
        // Host objects of other machines are judged as before.
        if ((!lengthKnown || headLength >= kElfMachineEnd) && !elf::IsElf64Lsb(head) &&
            (elf::ElfMachineAsStored(head) == kDeviceMachine ||
             (lengthKnown ? elf::ElfMachine(head, headLength) : elf::ElfMachine(head)) == kDeviceMachine)) {
            VQC_LOG_ERR("GetDataType input data is an %s image of machine %u: only ELFCLASS64 ELFDATA2LSB device "
                        "code is read\n",
                        elf::ElfFormName(head).c_str(), static_cast<unsigned>(kDeviceMachine));
            VQC_LOG_ERR("GetDataType input data has elf header, but its elf type is invalid\n");
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
        }
        uint64_t elfSize = 0;
        uint16_t elfType = 0, machine = 0;
        if (lengthKnown) {
            // An ELF whose headers are cut short, or that claims more bytes
            // than are held, has no type worth answering. (The extent is
            // the bounded elf::ElfSize, read through `bytes`.)
            elfSize = elfExtent(bytes);
            if (bytes.failed()) return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
            if (elfSize != 0 && elfSize <= length) {
                elfType = elf::ElfType(head, headLength);
                machine = elf::ElfMachine(head, headLength);
            } else {
                elfSize = 0;
            }
        } else {
            elfSize = elf::ElfSize(head);
            elfType = elf::ElfType(head);
            machine = elf::ElfMachine(head);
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

    if (IsLibrary(head, headLength)) {
        type = vqcDataTypeLibrary;
        return VQC_STATUS_SUCCESS;
    }

    if (IsBitCodeWithWrapper(head, headLength)) {
        // The bitcode's own magic "BC" follows the 20-byte header.
        if (headLength >= kWrapperSize + 2 && head[kWrapperSize] == 'B' && head[kWrapperSize + 1] == 'C') {
            TovuBitCodeWrapper wrapper;
            memcpy(&wrapper, head, sizeof(wrapper));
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
    if (startsWith(head, headLength, kCompressedMagic) &&
        (lengthKnown ? Decompression::isCompressed(head, headLength) : Decompression::isCompressed(head))) {
        type = vqcDataTypeFatbinary;
        return VQC_STATUS_SUCCESS;
    }

    if (CodeObject::IsOffloadBundle(head, headLength)) return classifyBundle(bytes, type, size);

    VQC_LOG_ERR("GetDataType input data type is unknown\n");
    return VQC_STATUS_ERROR_INVALID_IMAGE;
}

vqc_status_t BuildProgram::classifyBundle(BoundedBytes& bytes, vqcDataType& type, size_t& size) {
    // Usable when some registered device runs one of its code objects;
    // bitcode entries never count. A device runs the code of its own
    // architecture or of one its compatibility row lists, so a triple
    // longer than the prefix, its separator and the longest of those names
    // serves none: its text is not read.
    std::vector<std::string> devices;
    uint64_t longest = 0;
    for (const auto& device : deviceList_) {
        devices.push_back(device.second);
        longest = std::max<uint64_t>(longest, device.second.size());
        auto row = CodeObject::isaCompatibleList.find(device.second);
        if (row == CodeObject::isaCompatibleList.end()) continue;
        for (const std::string& compatible : row->second) longest = std::max<uint64_t>(longest, compatible.size());
    }
    bool usable = false;
    uint64_t tableEnd = 0, extent = 0;
    const vqc_status_t walked = CodeObject::WalkOffloadBundle(
        bytes, CodeObject::kTriplePrefixSize + 1 + longest, vqlog::err,
        [&devices, &usable](const OffloadBundleEntry& entry, uint64_t, uint64_t) {
            std::string_view targetId;
            if (usable || endsWith(entry.triple, "bc") || !CodeObject::TripleTargetId(entry.triple, targetId)) return;
            const std::string id(targetId);
            for (const std::string& device : devices) {
                if (CodeObject::IsCompatibleCodeObject(id, device, "")) usable = true;
            }
        },
        tableEnd, extent);
    if (walked != VQC_STATUS_SUCCESS) {
        if (bytes.failed()) return walked;
        VQC_LOG_ERR("GetDataType input data is invalid fatbin\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    type = vqcDataTypeFatbinary;
    size = static_cast<size_t>(extent);
    if (usable) return VQC_STATUS_SUCCESS;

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
    Fd file;
    size_t length = 0;
    return classifyFile(path, type, size, file, length);
}

vqc_status_t BuildProgram::classifyFile(const char* path, vqcDataType& type, size_t& size, Fd& file,
                                        size_t& length) {
    file.reset();
    length = 0;
    if (path == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input path is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer; a
    // terminal named here never becomes the process's controlling one.
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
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
    // Read through bounded reads, never through a mapping: another process
    // may cut the file short meanwhile, and touching a mapped page past its
    // new end kills the process (SIGBUS). A file that ends before the size
    // it had when opened cannot be classified.
    FileBytes bytes(fd.get(), 0, fileSize);
    unsigned char head[kHeadSize];
    const size_t headLength = std::min(fileSize, kHeadSize);
    const size_t sizeBefore = size;
    vqc_status_t status = VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    if (bytes.read(0, head, headLength)) status = classify(head, headLength, bytes, true, type, size);
    if (bytes.failed()) {
        type = vqcDataUnknown;
        size = sizeBefore;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    file = std::move(fd);
    length = fileSize;
    return status;
}

vqc_status_t BuildProgram::GetFileType(const char* path, vqcDataType& type, size_t& size,
                                       std::initializer_list<vqcDataType> wholeKinds, MallocPtr<unsigned char>& copy,
                                       size_t& length) {
    copy.reset();
    length = 0;
    Fd file;
    size_t fileSize = 0;
    const vqc_status_t status = classifyFile(path, type, size, file, fileSize);
    if (status != VQC_STATUS_SUCCESS || std::find(wholeKinds.begin(), wholeKinds.end(), type) == wholeKinds.end()) {
        return status;
    }
    MallocPtr<unsigned char> bytes(static_cast<unsigned char*>(malloc(fileSize)));
    size_t got = 0;
    if (bytes == nullptr || lseek(file.get(), 0, SEEK_SET) != 0 || !readAll(file.get(), bytes.get(), fileSize, got) ||
        got != fileSize) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    // What is kept must be what was classified.
    vqcDataType copyType = vqcDataUnknown;
    size_t copySize = 0;
    if (GetDataType(bytes.get(), fileSize, copyType, copySize) != status || copyType != type || copySize != size) {
        type = vqcDataUnknown;
        size = 0;
        VQC_LOG_ERR("GetFileType input file changed while it was read\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    copy = std::move(bytes);
    length = fileSize;
    return status;
}

}  // namespace vqc
