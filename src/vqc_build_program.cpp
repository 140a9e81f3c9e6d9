#include "vqc_build_program.h"

#include <elf.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <string_view>
#include <system_error>

#include "offset_template.h"
#include "utils/binaryCache.h"
#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/tool.h"
#include "utils/uuid.h"
#include "vqanalyzer.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"
#include "vqc_elf_object.h"

namespace vqc {

// Defined in this order on purpose (static members of one translation unit
// are built in order of definition and destroyed in reverse): the build
// object, then the hint table.
BuildProgram BuildProgram::buildProgram_;
std::unordered_map<std::string, std::string> BuildProgram::isaList_;

namespace {

constexpr unsigned char kArchiveMagic[] = {'!', '<', 'a', 'r', 'c', 'h', '>'};
constexpr size_t kArchiveMagicLength = 8;  // "!<arch>\n", where the first member header begins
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

// The fields of an archive member's 60-byte header that libelf does not
// hand over as they stand: the 16-byte name field at byte 0 and the size
// the header declares (ar_size: up to 10 decimal digits at byte 48,
// blank-padded).
struct MemberHeader {
    std::string_view name;
    bool sizeValid = false;  // the size field is a number
    uint64_t declared = 0;
};

// The header of `member`, read from the archive's own bytes; false when it
// does not lie within them.
bool readMemberHeader(Elf* member, const char* archive, size_t held, MemberHeader& header) {
    constexpr size_t kHeaderSize = 60, kNameWidth = 16, kSizeField = 48, kSizeWidth = 10;
    const int64_t at = elf_getaroff(member);
    if (at < 0 || static_cast<uint64_t>(at) > held || kHeaderSize > held - static_cast<size_t>(at)) return false;
    const char* fields = archive + at;
    header.name = std::string_view(fields, kNameWidth);
    header.sizeValid = true;
    header.declared = 0;
    for (size_t i = 0; i < kSizeWidth; ++i) {
        const char c = fields[kSizeField + i];
        if (c == ' ') break;
        if (c < '0' || c > '9') {
            header.sizeValid = false;
            break;
        }
        header.declared = header.declared * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// What a name field says about a BSD extended name.
enum class ExtendedName {
    none,     // an ordinary name
    length,   // "#1/<n>": the name is the member's first n bytes
    invalid,  // "#1/" followed by anything but a decimal n > 0
};

// BSD archives keep a name that does not fit in the field (or that holds
// a blank) in front of the member's bytes, and write "#1/" and its length
// in decimal, blank-padded, in the field. "#1/" followed by blanks only is
// the ordinary name "#1".
ExtendedName extendedNameLength(std::string_view field, uint64_t& length) {
    constexpr std::string_view kPrefix = "#1/";
    if (field.compare(0, kPrefix.size(), kPrefix) != 0) return ExtendedName::none;
    std::string_view digits = field.substr(kPrefix.size());
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    if (digits.empty()) return ExtendedName::none;
    length = 0;
    // At most 13 digits fit in the field: no overflow.
    for (char c : digits) {
        if (c < '0' || c > '9') return ExtendedName::invalid;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length != 0 ? ExtendedName::length : ExtendedName::invalid;
}

// A name from an archive as a log line shows it: trailing blanks and NULs
// dropped, anything but printable ASCII as '?'.
std::string printable(std::string_view field) {
    while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
    std::string shown;
    for (char c : field) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return shown;
}

// An ELF worth handing to the reader: its magic, within the bytes held.
bool looksLikeElf(const void* data, size_t size) {
    return size != 0 && elf::IsElfMagic(static_cast<const char*>(data), size);
}

// Reads a file input into memory and makes it a memory input; `operation`
// names the step in the log line of a failure.
bool makeBytesPresent(InputData* input, const char* operation) {
    if (input->data != nullptr) return true;
    if (input->filePath.empty()) {
        VQC_LOG_ERR("%s input holds no data\n", operation);
        return false;
    }
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, input->filePath.c_str())) {
        VQC_LOG_ERR("%s cannot read input file %s\n", operation, input->filePath.c_str());
        return false;
    }
    input->data = data;
    input->dataSize = size;
    input->filePath.clear();
    return true;
}

// Makes the record a bitcode input holding a copy of the `size` bytes at
// `bitcode` (which may point into the record's own buffer).
bool becomeBitcode(InputData* input, const void* bitcode, size_t size, const char* operation) {
    char* copy = static_cast<char*>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) {
        VQC_LOG_ERR("%s out of memory for %zu bytes of bitcode\n", operation, size);
        return false;
    }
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

// The bitcode section of a host object, as offset and size in its bytes;
// logs why there is none.
bool findObjectBitcode(BuildProgram& build, const InputData* input, const std::string& arch, size_t& offset,
                       size_t& size) {
    if (!looksLikeElf(input->data, input->dataSize)) {
        VQC_LOG_ERR("GetBcFromObject input data is not an ELF object\n");
        return false;
    }
    ElfObject object(false);
    if (!object.Init(input->data, input->dataSize) || !object.PullElf(OBJ_TYPE)) {
        VQC_LOG_ERR("GetBcFromObject input object cannot be read\n");
        return false;
    }
    size_t address = 0, index = 0;
    if (!build.GetBcSectionFromElfObject(object, offset, size, address, index, arch)) {
        VQC_LOG_ERR("GetBcFromObject input object has no usable device bitcode section for %s\n", arch.c_str());
        return false;
    }
    return true;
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

namespace {

// Why an offload bundle gave no bitcode entry.
enum class BundleBitcode { found, notABundle, noTriplePrefix, unreadable, noEntry };

BundleBitcode bundleBitcode(const void* bundle, size_t length, const std::string& arch, const void*& bitcode,
                            size_t& bitcodeSize) {
    if (!CodeObject::IsOffloadBundle(bundle, length)) return BundleBitcode::notABundle;
    if (CodeObject::nameTripleList.find(arch) == CodeObject::nameTripleList.end()) {
        return BundleBitcode::noTriplePrefix;
    }
    OffloadBundle read;
    // (The walker logs what it refuses.)
    if (CodeObject::ReadOffloadBundle(bundle, length, read) != VQC_STATUS_SUCCESS) return BundleBitcode::unreadable;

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
    if (chosen == nullptr || chosen->size == 0) return BundleBitcode::noEntry;
    bitcode = static_cast<const char*>(bundle) + chosen->offset;
    bitcodeSize = static_cast<size_t>(chosen->size);
    return BundleBitcode::found;
}

}  // namespace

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
    constexpr char kOperation[] = "GetBcFromDeviceObject";
    if (input == nullptr) {
        VQC_LOG_ERR("%s input is nullptr\n", kOperation);
        return false;
    }
    if (!makeBytesPresent(input, kOperation)) return false;
    const void* image = input->data;
    const void* bitcode = nullptr;
    size_t size = 0;
    if (input->dataSize == 0 || !GetBcFromDeviceObject(image, input->dataSize, bitcode, size)) {
        VQC_LOG_ERR("%s input is not a device object with a usable %s section\n", kOperation, kBitcodeSection);
        return false;
    }
    return becomeBitcode(input, bitcode, size, kOperation);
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
    constexpr char kOperation[] = "GetBcFromObject";
    if (input == nullptr) {
        VQC_LOG_ERR("%s input is nullptr\n", kOperation);
        return false;
    }
    if (!makeBytesPresent(input, kOperation)) return false;
    size_t offset = 0, size = 0;
    // The reader looks at the record's bytes: it is gone before they are
    // replaced.
    if (!findObjectBitcode(*this, input, arch, offset, size)) return false;
    return becomeBitcode(input, input->data + offset, size, kOperation);
}

bool BuildProgram::GetBcFromFatbinary(const void*& bundle, size_t length, const std::string& arch,
                                      const void*& bitcode, size_t& bitcodeSize) {
    return bundleBitcode(bundle, length, arch, bitcode, bitcodeSize) == BundleBitcode::found;
}

bool BuildProgram::GetBcFromFatbinary(InputData*& input, const std::string& arch) {
    constexpr char kOperation[] = "GetBcFromFatbinary";
    if (input == nullptr) {
        VQC_LOG_ERR("%s input is nullptr\n", kOperation);
        return false;
    }
    if (!makeBytesPresent(input, kOperation)) return false;
    const void* bitcode = nullptr;
    size_t size = 0;
    switch (bundleBitcode(input->data, input->dataSize, arch, bitcode, size)) {
        case BundleBitcode::found: return becomeBitcode(input, bitcode, size, kOperation);
        case BundleBitcode::notABundle:
            // A compressed fat binary is not expanded here.
            VQC_LOG_ERR("%s input data is not an uncompressed offload bundle\n", kOperation);
            return false;
        case BundleBitcode::noTriplePrefix:
            VQC_LOG_ERR("%s no bundle triple is known for %s\n", kOperation, arch.c_str());
            return false;
        case BundleBitcode::unreadable:
            VQC_LOG_ERR("%s input offload bundle cannot be read\n", kOperation);
            return false;
        case BundleBitcode::noEntry:
            VQC_LOG_ERR("%s input offload bundle holds no bitcode for %s\n", kOperation, arch.c_str());
            return false;
    }
    return false;
}

bool BuildProgram::GetBcFromLibrary(InputData*& input, std::vector<InputData*>& members, const std::string& arch) {
    constexpr char kOperation[] = "GetBcFromLibrary";
    if (input == nullptr) {
        VQC_LOG_ERR("%s input is nullptr\n", kOperation);
        return false;
    }
    members.clear();
    if (!makeBytesPresent(input, kOperation)) return false;
    if (!IsLibrary(input->data, input->dataSize)) {
        VQC_LOG_ERR("%s input data is not an archive\n", kOperation);
        return false;
    }
    if (elf_version(EV_CURRENT) == EV_NONE) {
        VQC_LOG_ERR("%s libelf is unusable: %s\n", kOperation, elf_errmsg(-1));
        return false;
    }

    std::vector<InputData*> made;
    auto fail = [this, &made]() {
        for (InputData*& member : made) DestroyInputData(member);
        return false;
    };
    const char* begin = input->data;
    const size_t held = input->dataSize;
    ElfHandle archive(elf_memory(input->data, held));
    if (archive.get() == nullptr || elf_kind(archive.get()) != ELF_K_AR) {
        VQC_LOG_ERR("%s archive cannot be read: %s\n", kOperation, elf_errmsg(-1));
        return fail();
    }

    elf_errno();  // start from no pending error
    Elf_Cmd command = ELF_C_READ_MMAP;
    while (command != ELF_C_NULL) {
        ElfHandle member(elf_begin(-1, command, archive.get()));
        if (member.get() == nullptr) {
            const int error = elf_errno();
            // (libelf answers an archive of no member with an error.)
            if (error == 0 || held <= kArchiveMagicLength) break;
            VQC_LOG_ERR("%s archive member header is invalid: %s\n", kOperation, elf_errmsg(error));
            return fail();
        }
        // The header lives in the archive's state: read it before elf_next
        // moves on to the next member.
        const Elf_Arhdr* arhdr = elf_getarhdr(member.get());
        if (arhdr == nullptr || arhdr->ar_name == nullptr) {
            VQC_LOG_ERR("%s archive member header is invalid: %s\n", kOperation, elf_errmsg(-1));
            return fail();
        }
        std::string name = arhdr->ar_name;
        const unsigned long long at = static_cast<unsigned long long>(elf_getaroff(member.get()));
        size_t size = 0;
        const char* raw = elf_rawfile(member.get(), &size);
        MemberHeader header;
        const bool headerHeld = readMemberHeader(member.get(), begin, held, header);
        command = elf_next(member.get());
        // libelf cuts a member that runs past the end of the archive down
        // to the bytes there are: a member is whole only when it has the
        // size its header declares, within the bytes held.
        const bool whole = headerHeld && header.sizeValid && header.declared == size && raw != nullptr &&
                           raw >= begin && static_cast<size_t>(raw - begin) <= held &&
                           size <= held - static_cast<size_t>(raw - begin);

        // A member libelf took although its size field is no number (it
        // reads the digits up to the first other byte), or that it cut.
        auto refuseBroken = [&](const std::string& shown) {
            if (headerHeld && !header.sizeValid) {
                VQC_LOG_ERR("%s archive member %sat %llu has an invalid size field\n", kOperation, shown.c_str(), at);
            } else {
                VQC_LOG_ERR("%s archive member %sat %llu runs past the %zu bytes held\n", kOperation, shown.c_str(),
                            at, held);
            }
            return fail();
        };

        // A BSD extended name: libelf reports only "#1"; the name is the
        // member's first n bytes (NUL-padded), the object follows it.
        uint64_t nameLength = 0;
        const ExtendedName extended =
            headerHeld ? extendedNameLength(header.name, nameLength) : ExtendedName::none;
        if (extended == ExtendedName::invalid) {
            VQC_LOG_ERR("%s archive member at %llu has an invalid extended name \"%s\"\n", kOperation, at,
                        printable(header.name).c_str());
            return fail();
        }
        if (extended == ExtendedName::length) {
            if (!whole) return refuseBroken(std::string());
            if (nameLength > size) {
                VQC_LOG_ERR("%s archive member at %llu has an extended name of %llu bytes but holds %zu\n",
                            kOperation, at, static_cast<unsigned long long>(nameLength), size);
                return fail();
            }
            const size_t length = static_cast<size_t>(nameLength);
            name.assign(raw, strnlen(raw, length));
            raw += length;
            size -= length;
        }

        // The symbol tables ("/", "/SYM64/", "__.SYMDEF") and the long-name
        // table "//" are not members; neither is anything but an object.
        if (name == "/" || name == "//" || !endsWith(name, ".o")) continue;
        if (!whole) return refuseBroken(printable(name) + " ");
        InputData* object = CreateInputData(raw, size, "", vqcDataTypeObject, {});
        if (object == nullptr) {
            VQC_LOG_ERR("%s out of memory for archive member %s\n", kOperation, printable(name).c_str());
            return fail();
        }
        made.push_back(object);
        if (!GetBcFromObject(made.back(), arch)) {
            VQC_LOG_ERR("%s archive member %s at %llu holds no device bitcode for %s\n", kOperation,
                        printable(name).c_str(), at, arch.c_str());
            return fail();
        }
    }
    if (made.empty()) {
        VQC_LOG_ERR("%s archive has no object member\n", kOperation);
        return false;
    }
    members = std::move(made);
    return true;
}

}  // namespace vqc

// ---------------------------------------------------------------------------
// Builds

namespace vqc {

namespace {

constexpr char kDefaultTitle[] = "out_program";
constexpr char kTempRoot[] = "/tmp/";
constexpr unsigned kTempNameBytes = 16;  // 32 hexadecimal digits
// A name drawn for a folder may be taken (by chance or on purpose); a few
// more are drawn before giving up.
constexpr int kTempFolderAttempts = 8;
constexpr mode_t kFolderMode = 0700;

bool sanitizerTrapMode() { return SANITIZER_TOOL_TRAP_MODE != 0; }

bool invalidName(const std::string& name) {
    VQC_LOG_ERR("invalid BuildProgram name:%s \n", name.c_str());
    return false;
}

// The extension a written input gets by its kind; false for kinds that are
// never written.
bool inputExtension(vqcDataType type, const char*& extension) {
    switch (type) {
        case vqcDataTypeSourceCode: extension = ""; return true;
        case vqcDataTypeBitcode: extension = ".bc"; return true;
        case vqcDataTypeFatbinary: extension = ".vqfb"; return true;
        case vqcDataTypeDeviceObject:
        case vqcDataTypeObject: extension = ".o"; return true;
        default: return false;
    }
}

std::string offloadArch(const std::string& deviceName) {
    return std::string("--offload-arch=") + (deviceName == "vorta1004" ? "vorta1000" : deviceName);
}

// The toolchain's bin folder; false (getCompilerPath logs why) when none.
bool toolchainBin(std::string& bin) { return getCompilerPath(bin) && !bin.empty(); }

// Replaces a result or log buffer of the output with the file's contents
// (NUL-terminated); false, leaving it as it was, when the file can't be read.
bool readIntoOutput(const std::string& path, char*& data, size_t& size) {
    char* bytes = nullptr;
    size_t length = 0;
    if (!LoadDataFromFile(&bytes, &length, path.c_str())) return false;
    free(data);
    data = bytes;
    size = length;
    return true;
}

void releaseBuffer(char*& data, size_t& size) {
    free(data);
    data = nullptr;
    size = 0;
}

// How the command would read as one shell line; for the debug log only.
std::string renderCommand(const std::string& folder, const std::vector<std::string>& argv,
                          const std::string& infoLog, const std::string& errorLog) {
    std::string line = "cd " + folder + " && ";
    for (const std::string& arg : argv) line += "\"" + arg + "\" ";
    line += " 1>" + infoLog + " 2>" + errorLog + " ";
    return line;
}

// Removes a build's folder when the build ends, unless it is kept.
class FolderCleanup {
public:
    FolderCleanup(BuildProgram& build, std::string folder) : build_(build), folder_(std::move(folder)) {}
    ~FolderCleanup() {
        if (!kept_) build_.DeleteTempFolder(folder_);
    }
    FolderCleanup(const FolderCleanup&) = delete;
    FolderCleanup& operator=(const FolderCleanup&) = delete;
    void keep() { kept_ = true; }

private:
    BuildProgram& build_;
    std::string folder_;
    bool kept_ = false;
};

}  // namespace

bool JoinInsideFolder(const std::string& folder, const std::string& name, std::string& path) {
    if (name.find('\0') != std::string::npos) return false;
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return false;
    path = folder;
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return true;
}

BuildProgram::~BuildProgram() {
    MutexLock lock(tempFoldersMutex_);
    for (const std::string& folder : tempFolders) DeleteTempFolder(folder);
    tempFolders.clear();
}

bool BuildProgram::Build(std::vector<InputData*>& inputs, OutputData* out, const std::vector<std::string>& options) {
    if (out == nullptr) {
        VQC_LOG_ERR("Build error:output data is nullptr\n");
        return false;
    }
    if (inputs.empty()) {
        VQC_LOG_ERR("Build error:input data is empty\n");
        return false;
    }
    for (const InputData* input : inputs) {
        if (input == nullptr) {
            VQC_LOG_ERR("Build error:input data is nullptr\n");
            return false;
        }
    }
    // A record used again (a rebuild, a retried link) starts empty: nothing
    // of the earlier build may pass for this one's.
    releaseBuffer(out->data, out->dataSize);
    releaseBuffer(out->logInfo, out->logInfoSize);
    releaseBuffer(out->logError, out->logErrorSize);
    try {
        // The caller's sub-folder: what the earlier build made of it is that
        // build's folder + "/" + the sub-folder.
        std::string sub = out->fileAbsolutePath;
        if (!out->tmpFolder.empty()) {
            if (sub == out->tmpFolder) {
                sub.clear();
            } else if (sub.compare(0, out->tmpFolder.size() + 1, out->tmpFolder + "/") == 0) {
                sub.erase(0, out->tmpFolder.size() + 1);
            }
        }
        // The record names the caller's sub-folder again until this build
        // records its own working folder: a build that fails before then
        // (input processing, a name) must not leave the earlier build's
        // folder there, which the next build would take for a sub-folder of
        // its own and run the driver in a folder that does not exist.
        out->fileAbsolutePath = sub;

        std::string folder;
        if (!CreateTempFolder(folder)) return false;
        out->tmpFolder = folder;
        FolderCleanup cleanup(*this, folder);

        const InputData* first = inputs.front();
        const bool executableFromObject =
            first->type == vqcDataTypeDeviceObject && out->type == vqcDataTypeDeviceExecutable;
        if (!executableFromObject && !ProcessInputData(inputs, out->deviceName)) {
            VQC_LOG_ERR("Build error:ProcessInputData failed\n");
            return false;
        }

        if (out->fileTitle.empty()) out->fileTitle = kDefaultTitle;
        std::string workFolder = folder;
        if (!sub.empty() && !JoinInsideFolder(folder, sub, workFolder)) return invalidName(sub);
        // The output and its logs are named after the title inside the
        // working folder.
        std::string base;
        if (!JoinInsideFolder(workFolder, out->fileTitle, base)) return invalidName(out->fileTitle);
        out->fileAbsolutePath = workFolder;

        const vqcDataType from = inputs.front()->type;
        const vqcDataType to = out->type;
        bool built = false;
        if (from == vqcDataTypeSourceCode && to == vqcDataTypeBitcode) {
            built = BuildFromSourceCodeToBitcode(inputs, out, options);
            if (sanitizerTrapMode()) {
                // Kept for the sanitizer tool until the build object goes.
                cleanup.keep();
                MutexLock lock(tempFoldersMutex_);
                tempFolders.insert(folder);
            }
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeBitcode) {
            built = BuildFromBitcodeToBitcode(inputs, out);
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeDeviceObject) {
            built = BuildFromBitcodeToDeviceObject(inputs, out, options);
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeFatbinary) {
            built = BuildFromBitcodeToFatbinary(inputs.front(), out, options);
        } else if (from == vqcDataTypeDeviceObject && to == vqcDataTypeDeviceExecutable) {
            built = BuildFromDeviceObjectToExecutable(inputs.front(), out, options);
        } else {
            VQC_LOG_ERR("Unknown online build from %d to %d", static_cast<int>(from), static_cast<int>(to));
        }
        return built;
    } catch (const std::bad_alloc&) {
        VQC_LOG_ERR("Build error:out of memory\n");
        return false;
    }
}

bool BuildProgram::ProcessInputData(std::vector<InputData*>& inputs, const std::string& deviceName) {
    if (inputs.empty()) return false;
    std::vector<InputData*> collected;
    auto fail = [this, &collected]() {
        for (InputData*& member : collected) DestroyInputData(member);
        return false;
    };
    for (InputData*& input : inputs) {
        bool converted = true;
        switch (input->type) {
            case vqcDataTypeLibrary: {
                std::vector<InputData*> members;
                converted = GetBcFromLibrary(input, members, deviceName);
                collected.insert(collected.end(), members.begin(), members.end());
                break;
            }
            case vqcDataTypeObject: converted = GetBcFromObject(input, deviceName); break;
            case vqcDataTypeFatbinary: converted = GetBcFromFatbinary(input, deviceName); break;
            case vqcDataTypeDeviceObject: converted = GetBcFromDeviceObject(input); break;
            default: break;
        }
        if (!converted) return fail();
    }
    std::vector<InputData*> kept;
    kept.reserve(inputs.size() + collected.size());
    for (InputData*& input : inputs) {
        if (input->type == vqcDataTypeLibrary) {
            DestroyInputData(input);
        } else {
            kept.push_back(input);
        }
    }
    kept.insert(kept.end(), collected.begin(), collected.end());
    inputs = std::move(kept);
    return true;
}

bool BuildProgram::BuildFromSourceCodeToBitcode(std::vector<InputData*>& inputs, OutputData* out,
                                                const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (inputs.front()->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--emit-bc"};
    } else {
        driver = bin + "/zado";
        args = {"-x", "tovu", "-fgpu-rdc", "--device-bc"};
    }
    if (sanitizerTrapMode()) args.push_back("--generate-line-info");
    args.insert(args.end(), options.begin(), options.end());
    return BuildComplete(inputs, out, driver, args);
}

bool BuildProgram::BuildFromBitcodeToBitcode(std::vector<InputData*>& inputs, OutputData* out) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (inputs.front()->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--link"};
    } else {
        driver = bin + "/zado";
        args = {"-tovu-link", "-input-is-device", "-device-bc", "-fgpu-rdc"};
    }
    return BuildComplete(inputs, out, driver, args);
}

bool BuildProgram::BuildFromBitcodeToDeviceObject(std::vector<InputData*>& inputs, OutputData* out,
                                                  const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args = {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc",
                                     offloadArch(out->deviceName), "-forward-unknown-to-compiler"};
    args.insert(args.end(), options.begin(), options.end());
    KernelProbe(&inputs, args, std::string(), recompileOptionMutex_);
    return BuildComplete(inputs, out, bin + "/zado", args);
}

bool BuildProgram::BuildFromBitcodeToFatbinary(InputData* input, OutputData* out,
                                               const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (input->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--fatbin"};
    } else {
        driver = bin + "/zado";
        args = {"--fatbin", "--input-is-device", "--tovu-link", offloadArch(out->deviceName)};
        args.insert(args.end(), options.begin(), options.end());
    }
    std::vector<InputData*> first = {input};
    return BuildComplete(first, out, driver, args);
}

bool BuildProgram::BuildFromDeviceObjectToExecutable(InputData* input, OutputData* out,
                                                     const std::vector<std::string>& /*options*/) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args = {offloadArch(out->deviceName), "-tovu-link", "-input-is-device", "-device-bin",
                                     "-fgpu-rdc"};
    // A recompile's linker script; an image linked without it would sit at
    // the wrong addresses.
    const uint64_t pageSize = out->pageSize > 0 ? static_cast<uint64_t>(out->pageSize) : 0;
    if (!GenerateSegmentOffSetTemplate(tempOptions_, segment4Sections_, dataSymbolNames_, bssSymbolNames_, args,
                                       out->fileAbsolutePath, pageSize)) {
        return false;
    }
    std::vector<InputData*> first = {input};
    return BuildComplete(first, out, bin + "/zado", args);
}

bool BuildProgram::BuildComplete(std::vector<InputData*>& inputs, OutputData* out, const std::string& driver,
                                 std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(1 + args.size() + 3 * inputs.size() + 2);
    argv.push_back(driver);
    argv.insert(argv.end(), args.begin(), args.end());
    for (const InputData* input : inputs) {
        argv.insert(argv.end(), input->originOptions.begin(), input->originOptions.end());
    }

    std::unique_ptr<BinaryCache> cache;
    const bool useCache = !sanitizerTrapMode();
    if (useCache && FindBinaryCache(cache, inputs, out, argv)) return true;

    if (!SaveDataToTempFolder(inputs, out, out->tmpFolder)) return false;

    // The input paths; OpenCL bitcode linked to bitcode goes right after the
    // first route argument, so that several such inputs come out reversed.
    const bool openclLink = out->type == vqcDataTypeBitcode;
    for (const InputData* input : inputs) {
        std::string path = input->filePath;
        // The driver runs in the build's folder: a relative path must count
        // from ours.
        if (!path.empty() && path[0] != '/') {
            std::error_code error;
            const std::filesystem::path absolute = std::filesystem::absolute(path, error);
            if (!error) path = absolute.string();
        }
        if (openclLink && input->language == OPENCL && input->type == vqcDataTypeBitcode) {
            argv.insert(argv.size() > 2 ? argv.begin() + 2 : argv.end(), std::move(path));
        } else if (!input->isHeaderFile) {
            argv.push_back(std::move(path));
        }
    }

    std::string base;
    if (!JoinInsideFolder(out->fileAbsolutePath, out->fileTitle, base)) return invalidName(out->fileTitle);
    const std::string outputPath = base + out->fileExtension;
    const std::string infoLog = base + "_info.log";
    const std::string errorLog = base + "_error.log";
    argv.push_back("-o");
    argv.push_back(outputPath);
    VQC_LOG_DEBUG("cmd:%s \n", renderCommand(out->fileAbsolutePath, argv, infoLog, errorLog).c_str());

    int status = 0;
    if (!runProgramInFolder(argv, out->fileAbsolutePath, infoLog, errorLog, status)) return false;

    // Both logs, whatever the outcome: a successful compile may have warned.
    readIntoOutput(infoLog, out->logInfo, out->logInfoSize);
    readIntoOutput(errorLog, out->logError, out->logErrorSize);
    VQC_LOG_DEBUG("online build program info: %s \n", out->logInfo != nullptr ? out->logInfo : "");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        VQC_LOG_ERR("online build program ret(%d) error: %s \n", status,
                    out->logError != nullptr ? out->logError : "");
        return false;
    }
    if (!readIntoOutput(outputPath, out->data, out->dataSize) || out->dataSize == 0) {
        releaseBuffer(out->data, out->dataSize);
        VQC_LOG_ERR("online build program output not found:%s \n", outputPath.c_str());
        return false;
    }
    if (useCache) SaveBinaryCache(cache, out);
    return true;
}

bool BuildProgram::SaveDataToTempFolder(std::vector<InputData*>& inputs, OutputData* /*out*/,
                                        const std::string& folder) {
    // Every name is settled and checked before anything is written.
    std::vector<std::string> paths(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputData* input = inputs[i];
        // A file input stays where it is. An input that holds bytes is
        // written, also when an earlier build of the same records wrote it
        // into that build's folder (its name is then settled already).
        if (input->data == nullptr) {
            if (!input->filePath.empty()) continue;
            VQC_LOG_ERR("Build error:input data is nullptr\n");
            return false;
        }
        const char* extension = nullptr;
        if (!inputExtension(input->type, extension)) {
            VQC_LOG_ERR("unsupported BuildProgram type:%d \n", static_cast<int>(input->type));
            return false;
        }
        if (input->filePath.empty()) {
            if (input->dataName.empty()) input->dataName = "in_program" + std::to_string(i) + "_" + generate_hex(3);
            input->dataName += extension;
        }
        if (!JoinInsideFolder(folder, input->dataName, paths[i])) return invalidName(input->dataName);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputData* input = inputs[i];
        if (paths[i].empty()) continue;
        const std::string& path = paths[i];
        // A name with folders in it gets them, inside our folder.
        const size_t slash = path.rfind('/');
        if (slash > folder.size() && mkdir_p(path.substr(0, slash).c_str(), kFolderMode) != 0) {
            VQC_LOG_ERR("save BuildProgram data %s failed, errno:%d\n", path.c_str(), errno);
            return false;
        }
        if (!SaveDataToNewFile(input->data, input->dataSize, path.c_str())) {
            VQC_LOG_ERR("save BuildProgram data %s failed, errno:%d\n", path.c_str(), errno);
            return false;
        }
        input->filePath = path;
    }
    return true;
}

bool BuildProgram::CreateTempFolder(std::string& folder) {
    for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
        std::string name = kTempRoot + generate_hex(kTempNameBytes);
        // mkdir makes a new folder or fails: whatever is at the name already
        // (a folder, a file, a link) is never taken over.
        if (mkdir(name.c_str(), kFolderMode) == 0) {
            folder = std::move(name);
            return true;
        }
        if (errno != EEXIST) break;
    }
    VQC_LOG_WARN("Create temps dir failed\n");
    return false;
}

void BuildProgram::DeleteTempFolder(const std::string& folder) {
    const char* keep = getenv("JIT_SAVE_TEMPS_DIR");
    if (keep != nullptr && strcmp(keep, "1") == 0) return;
    struct stat info;
    if (folder.empty() || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (!deleteDir(folder.c_str())) VQC_LOG_ERR("Delete temps dir failed\n");
}

bool BuildProgram::FindBinaryCache(std::unique_ptr<BinaryCache>& cache, std::vector<InputData*>& inputs,
                                   OutputData* out, std::vector<std::string>& command) {
    cache.reset();
    if (!out->enableCacheBinary) return false;
    cache = std::make_unique<BinaryCache>(inputs, command);
    if (!cache->isEnabled()) return false;
    if (!cache->findBinaryCache(out)) return false;
    cache.reset();
    return true;
}

void BuildProgram::SaveBinaryCache(std::unique_ptr<BinaryCache>& cache, OutputData*& out) {
    if (cache == nullptr) return;
    if (cache->isEnabled()) {
        if (out->dataSize > cache->getCacheFileMaxSize()) {
            VQC_LOG_WARN("BinaryCache:cache data is too large(cacheDataSize=%lu). Adjust the size of "
                         "TOVU_CACHE_MAXSIZE.\n",
                         static_cast<unsigned long>(out->dataSize));
        }
        if (!cache->saveBinaryCache(out)) VQC_LOG_ERR("build:saveBinaryCache failed\n");
    }
    cache.reset();
}

}  // namespace vqc
