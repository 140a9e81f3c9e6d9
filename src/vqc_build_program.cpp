#include "vqc_build_program.h"

#include <elf.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <string_view>
#include <system_error>

#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"
#include "vqc_elf_object.h"

namespace vqc {

// Defined in this order on purpose (static members of one translation unit
// are built in order of definition and destroyed in reverse): the build
// object, then the hint table.
BuildProgram BuildProgram::buildProgram_;
std::unordered_map<std::string, std::string> BuildProgram::isaList_;
thread_local int32_t BuildProgram::kernelProbeFlag_ = 0;

namespace {

constexpr unsigned char kArchiveMagic[] = {'!', '<', 'a', 'r', 'c', 'h', '>'};
constexpr unsigned char kWrapperMagic[] = {0xDE, 0xC0, 0x17, 0x0B};  // 0x0B17C0DE, little-endian
constexpr unsigned char kCompressedMagic[] = {'C', 'C', 'O', 'B'};
constexpr size_t kWrapperSize = sizeof(TovuBitCodeWrapper);
constexpr size_t kElfHeaderSize = 64;
constexpr uint16_t kDeviceMachine = 253;
constexpr char kBitcodeSection[] = ".llvmbc";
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

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Owners of the descriptor and the mapping GetFileType looks through.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

class Mapping {
public:
    Mapping(int fd, size_t size) : size_(size), address_(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0)) {}
    ~Mapping() {
        if (address_ != MAP_FAILED) munmap(address_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const void* get() const { return address_ == MAP_FAILED ? nullptr : address_; }

private:
    size_t size_;
    void* address_;
};

// Owner of a libelf descriptor (an archive or one of its members).
class ElfHandle {
public:
    explicit ElfHandle(Elf* elf) : elf_(elf) {}
    ~ElfHandle() {
        if (elf_ != nullptr) elf_end(elf_);
    }
    ElfHandle(const ElfHandle&) = delete;
    ElfHandle& operator=(const ElfHandle&) = delete;
    Elf* get() const { return elf_; }

private:
    Elf* elf_;
};

// libelf cuts a member that runs past the end of the archive down to the
// bytes there are; a member is whole only when it has the size its header
// declares (ar_size: 10 decimal digits at byte 48 of the 60-byte header).
bool memberIsWhole(Elf* member, const char* archive, size_t held, size_t size) {
    constexpr size_t kHeaderSize = 60, kSizeField = 48, kSizeWidth = 10;
    const int64_t at = elf_getaroff(member);
    if (at < 0 || static_cast<uint64_t>(at) > held || kHeaderSize > held - static_cast<size_t>(at)) return false;
    uint64_t declared = 0;
    for (size_t i = 0; i < kSizeWidth; ++i) {
        const char c = archive[at + kSizeField + i];
        if (c == ' ') break;
        if (c < '0' || c > '9') return false;
        declared = declared * 10 + static_cast<uint64_t>(c - '0');
    }
    return declared == size;
}

// An ELF worth handing to the reader: its magic, within the bytes held.
bool looksLikeElf(const void* data, size_t size) {
    return size != 0 && elf::IsElfMagic(static_cast<const char*>(data), size);
}

// Reads a file input into memory and makes it a memory input.
bool makeBytesPresent(InputData* input) {
    if (input->data != nullptr) return true;
    if (input->filePath.empty()) return false;
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, input->filePath.c_str())) return false;
    input->data = data;
    input->dataSize = size;
    input->filePath.clear();
    return true;
}

// Makes the record a bitcode input holding a copy of the `size` bytes at
// `bitcode` (which may point into the record's own buffer).
bool becomeBitcode(InputData* input, const void* bitcode, size_t size) {
    char* copy = static_cast<char*>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) return false;
    memcpy(copy, bitcode, size);
    free(input->data);
    input->data = copy;
    input->dataSize = size;
    input->type = vqcDataTypeBitcode;
    return true;
}

// A section found for bitcode serves only when it holds bytes of the image:
// PROGBITS, not empty, and within the bytes the object was opened on.
bool usableBitcodeSection(ElfObject& object, size_t index, size_t offset, size_t size) {
    elf::Image* image = object.elfImage();
    elf::Section* section = image != nullptr ? image->section(index) : nullptr;
    if (section == nullptr || section->type() != SHT_PROGBITS || size == 0) return false;
    const uint64_t held = image->size();
    return offset <= held && size <= held - offset;
}

// The bitcode section of a host object, as offset and size in its bytes.
bool findObjectBitcode(BuildProgram& build, const InputData* input, const std::string& arch, size_t& offset,
                       size_t& size) {
    if (!looksLikeElf(input->data, input->dataSize)) return false;
    ElfObject object(false);
    if (!object.Init(input->data, input->dataSize) || !object.PullElf(OBJ_TYPE)) return false;
    size_t address = 0, index = 0;
    return build.GetBcSectionFromElfObject(object, offset, size, address, index, arch);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

InputData* BuildProgram::CreateInputData(const std::string& filePath, const std::string& dataName,
                                         const vqcDataType& type, const std::vector<std::string>& options) {
    if (filePath.empty()) return nullptr;
    InputData* input = new (std::nothrow) InputData;
    if (input == nullptr) return nullptr;
    try {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(filePath, error);
        if (error) {
            delete input;
            return nullptr;
        }
        input->filePath = absolute.string();
        input->dataName = dataName;
        input->originOptions = options;
    } catch (const std::bad_alloc&) {
        delete input;
        return nullptr;
    }
    input->type = type;
    return input;
}

InputData* BuildProgram::CreateInputData(const void* data, const size_t& size, const std::string& dataName,
                                         const vqcDataType& type, const std::vector<std::string>& options) {
    if (data == nullptr) return nullptr;
    InputData* input = new (std::nothrow) InputData;
    if (input == nullptr) return nullptr;
    input->data = static_cast<char*>(calloc(size != 0 ? size : 1, 1));
    if (input->data == nullptr) {
        delete input;
        return nullptr;
    }
    memcpy(input->data, data, size);
    input->dataSize = size;
    try {
        input->dataName = dataName;
        input->originOptions = options;
    } catch (const std::bad_alloc&) {
        DestroyInputData(input);
        return nullptr;
    }
    input->type = type;
    return input;
}

OutputData* BuildProgram::CreateOutputData(const vqcDataType& type, const std::string& deviceName) {
    OutputData* output = new (std::nothrow) OutputData;
    if (output == nullptr) return nullptr;
    try {
        output->deviceName = deviceName;
        switch (type) {
            case vqcDataTypeBitcode:
                output->fileExtension = ".bc";
                break;
            case vqcDataTypeFatbinary:
                output->fileExtension = ".vqfb";
                break;
            case vqcDataTypeDeviceExecutable:
                output->fileExtension = ".out";
                break;
            case vqcDataTypeDeviceObject:
            case vqcDataTypeObject:
                output->fileExtension = ".o";
                break;
            default:
                VQC_LOG_ERR("unsuppored OutputData %d \n", static_cast<int>(type));
                break;
        }
    } catch (const std::bad_alloc&) {
        delete output;
        return nullptr;
    }
    output->type = type;
    return output;
}

void BuildProgram::DestroyInputData(InputData*& input) {
    if (input == nullptr) return;
    free(input->data);
    delete input;
    input = nullptr;
}

void BuildProgram::DestroyOutputData(OutputData*& output) {
    if (output == nullptr) return;
    free(output->data);
    free(output->logInfo);
    free(output->logError);
    delete output;
    output = nullptr;
}

// ---------------------------------------------------------------------------
// Classification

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
    if (path == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input path is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return VQC_STATUS_ERROR_FILE_NOT_FOUND;
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    const size_t fileSize = static_cast<size_t>(info.st_size);
    if (fileSize == 0) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file size is 0\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    Mapping mapping(fd.get(), fileSize);
    if (mapping.get() == nullptr) {
        type = vqcDataUnknown;
        VQC_LOG_ERR("GetFileType input file mmap failed\n");
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    return GetDataType(mapping.get(), fileSize, type, size);
}

// ---------------------------------------------------------------------------
// Bitcode extraction

bool BuildProgram::GetBcFromDeviceObject(const void*& image, size_t imageSize, const void*& bitcode,
                                         size_t& bitcodeSize) {
    if (image == nullptr || (imageSize != 0 && !looksLikeElf(image, imageSize))) return false;
    ElfObject object(false);
    if (!object.Init(image, imageSize) || !object.PullElf(OBJ_TYPE)) return false;
    size_t address = 0, offset = 0, size = 0, index = 0;
    if (!object.GetSectionInfo(kBitcodeSection, address, offset, size, index)) return false;
    if (!usableBitcodeSection(object, index, offset, size)) return false;
    bitcode = static_cast<const char*>(image) + offset;
    bitcodeSize = size;
    return true;
}

bool BuildProgram::GetBcFromDeviceObject(InputData*& input) {
    if (input == nullptr || !makeBytesPresent(input) || input->dataSize == 0) return false;
    const void* image = input->data;
    const void* bitcode = nullptr;
    size_t size = 0;
    if (!GetBcFromDeviceObject(image, input->dataSize, bitcode, size)) return false;
    return becomeBitcode(input, bitcode, size);
}

bool BuildProgram::GetBcSectionFromElfObject(ElfObject& object, size_t& offset, size_t& size, size_t& address,
                                             size_t& index, const std::string& arch) {
    const std::string pzc = BC_PZC_DATA_SECTION_NAME;
    std::vector<std::string> candidates = {pzc, pzc + "--" + arch};
    auto row = CodeObject::isaCompatibleList.find(arch);
    if (row != CodeObject::isaCompatibleList.end()) {
        for (const std::string& compatible : row->second) candidates.push_back(pzc + "--" + compatible);
    }
    candidates.push_back(std::string(BC_PZG_DATA_SECTION_NAME) + "--" + arch);

    for (const std::string& name : candidates) {
        size_t foundAddress = 0, foundOffset = 0, foundSize = 0, foundIndex = 0;
        if (!object.GetSectionInfo(name, foundAddress, foundOffset, foundSize, foundIndex)) continue;
        // The first candidate present decides.
        if (!usableBitcodeSection(object, foundIndex, foundOffset, foundSize)) return false;
        offset = foundOffset;
        size = foundSize;
        address = foundAddress;
        index = foundIndex;
        return true;
    }
    return false;
}

bool BuildProgram::GetBcFromObject(InputData*& input, const std::string& arch) {
    if (input == nullptr || !makeBytesPresent(input)) return false;
    size_t offset = 0, size = 0;
    // The reader looks at the record's bytes: it is gone before they are
    // replaced.
    if (!findObjectBitcode(*this, input, arch, offset, size)) return false;
    return becomeBitcode(input, input->data + offset, size);
}

bool BuildProgram::GetBcFromFatbinary(const void*& bundle, size_t length, const std::string& arch,
                                      const void*& bitcode, size_t& bitcodeSize) {
    if (!CodeObject::IsOffloadBundle(bundle, length)) return false;
    if (CodeObject::nameTripleList.find(arch) == CodeObject::nameTripleList.end()) return false;
    OffloadBundle read;
    if (CodeObject::ReadOffloadBundle(bundle, length, read) != VQC_STATUS_SUCCESS) return false;

    // Bitcode entries by target id; of duplicates the last wins.
    std::unordered_map<std::string_view, const OffloadBundleEntry*> entries;
    for (const OffloadBundleEntry& entry : read.entries) {
        std::string_view targetId;
        if (CodeObject::TripleTargetId(entry.triple, targetId) && endsWith(targetId, "-bc")) {
            entries[targetId] = &entry;
        }
    }
    auto bitcodeOf = [&entries](const std::string& name) -> const OffloadBundleEntry* {
        auto found = entries.find(name + "-bc");
        return found != entries.end() ? found->second : nullptr;
    };
    // The architecture's own bitcode, else the first compatible one's.
    const OffloadBundleEntry* chosen = bitcodeOf(arch);
    auto row = CodeObject::isaCompatibleList.find(arch);
    if (chosen == nullptr && row != CodeObject::isaCompatibleList.end()) {
        for (const std::string& compatible : row->second) {
            if ((chosen = bitcodeOf(compatible)) != nullptr) break;
        }
    }
    if (chosen == nullptr || chosen->size == 0) return false;
    bitcode = static_cast<const char*>(bundle) + chosen->offset;
    bitcodeSize = static_cast<size_t>(chosen->size);
    return true;
}

bool BuildProgram::GetBcFromFatbinary(InputData*& input, const std::string& arch) {
    if (input == nullptr || !makeBytesPresent(input)) return false;
    const void* bundle = input->data;
    const void* bitcode = nullptr;
    size_t size = 0;
    if (!GetBcFromFatbinary(bundle, input->dataSize, arch, bitcode, size)) return false;
    return becomeBitcode(input, bitcode, size);
}

bool BuildProgram::GetBcFromLibrary(InputData*& input, std::vector<InputData*>& members, const std::string& arch) {
    if (input == nullptr) return false;
    members.clear();
    if (!makeBytesPresent(input) || !IsLibrary(input->data, input->dataSize)) return false;
    if (elf_version(EV_CURRENT) == EV_NONE) return false;

    std::vector<InputData*> made;
    auto fail = [this, &made]() {
        for (InputData*& member : made) DestroyInputData(member);
        return false;
    };
    const char* begin = input->data;
    const size_t held = input->dataSize;
    ElfHandle archive(elf_memory(input->data, held));
    if (archive.get() == nullptr || elf_kind(archive.get()) != ELF_K_AR) return fail();

    elf_errno();  // start from no pending error
    Elf_Cmd command = ELF_C_READ_MMAP;
    while (command != ELF_C_NULL) {
        ElfHandle member(elf_begin(-1, command, archive.get()));
        if (member.get() == nullptr) {
            if (elf_errno() != 0) return fail();  // a malformed member header
            break;
        }
        // The header lives in the archive's state: read it before elf_next
        // moves on to the next member.
        const Elf_Arhdr* header = elf_getarhdr(member.get());
        if (header == nullptr || header->ar_name == nullptr) return fail();
        const std::string name = header->ar_name;
        size_t size = 0;
        const char* raw = elf_rawfile(member.get(), &size);
        const bool whole = memberIsWhole(member.get(), begin, held, size);
        command = elf_next(member.get());
        // The symbol table "/" and the long-name table "//" are not members;
        // neither is anything but an object.
        if (name == "/" || name == "//" || !endsWith(name, ".o")) continue;
        if (!whole || raw == nullptr || raw < begin || static_cast<size_t>(raw - begin) > held ||
            size > held - static_cast<size_t>(raw - begin)) {
            return fail();
        }
        InputData* object = CreateInputData(raw, size, "", vqcDataTypeObject, {});
        if (object == nullptr) return fail();
        made.push_back(object);
        if (!GetBcFromObject(made.back(), arch)) return fail();
    }
    if (made.empty()) return false;
    members = std::move(made);
    return true;
}

}  // namespace vqc
