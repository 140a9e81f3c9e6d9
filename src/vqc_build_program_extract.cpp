// BuildProgram's bitcode extraction: the device bitcode that a device
// object, a host object, an offload bundle or an archive of host objects
// carries, taken out into a bitcode input.
//
// A refusal is a false result; its reason is logged at debug only: the
// build that asked reports the failure at err ("Build error:ProcessInputData
// failed").
#include "vqc_build_program.h"

#include <elf.h>
#include <libelf.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_build_program_internal.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"
#include "vqc_elf_object.h"

namespace vqc {

namespace {

using detail::endsWith;

constexpr size_t kArchiveMagicLength = 8;  // "!<arch>\n", where the first member header begins
constexpr char kBitcodeSection[] = ".llvmbc";

using elf::ElfHandle;  // an archive, or one of its members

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
        VQC_LOG_DEBUG("%s input holds no data\n", operation);
        return false;
    }
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, input->filePath.c_str())) {
        VQC_LOG_DEBUG("%s cannot read input file %s\n", operation, input->filePath.c_str());
        return false;
    }
    ReplaceRecordBuffer(input->data, data);
    input->dataSize = size;
    input->filePath.clear();
    return true;
}

// Makes the record a bitcode input holding a copy of the `size` bytes at
// `bitcode` (which may point into the record's own buffer).
bool becomeBitcode(InputData* input, const void* bitcode, size_t size, const char* operation) {
    char* copy = static_cast<char*>(malloc(size != 0 ? size : 1));
    if (copy == nullptr) {
        VQC_LOG_DEBUG("%s out of memory for %zu bytes of bitcode\n", operation, size);
        return false;
    }
    memcpy(copy, bitcode, size);
    ReplaceRecordBuffer(input->data, copy);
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
        VQC_LOG_DEBUG("GetBcFromObject input data is not an ELF object\n");
        return false;
    }
    ElfObject object(false);
    if (!object.Init(input->data, input->dataSize) || !object.PullElf(OBJ_TYPE)) {
        VQC_LOG_DEBUG("GetBcFromObject input object cannot be read\n");
        return false;
    }
    size_t address = 0, index = 0;
    if (!build.GetBcSectionFromElfObject(object, offset, size, address, index, arch)) {
        VQC_LOG_DEBUG("GetBcFromObject input object has no usable device bitcode section for %s\n", arch.c_str());
        return false;
    }
    return true;
}

// Why an offload bundle gave no bitcode entry.
enum class BundleBitcode { found, notABundle, noTriplePrefix, unreadable, noEntry };

BundleBitcode bundleBitcode(const void* bundle, size_t length, const std::string& arch, const void*& bitcode,
                            size_t& bitcodeSize) {
    if (!CodeObject::IsOffloadBundle(bundle, length)) return BundleBitcode::notABundle;
    if (CodeObject::nameTripleList.find(arch) == CodeObject::nameTripleList.end()) {
        return BundleBitcode::noTriplePrefix;
    }
    OffloadBundle read;
    // The walker's line naming the bad field goes to debug, as every reason
    // of a refused extraction does.
    if (CodeObject::ReadOffloadBundle(bundle, length, read, vqlog::debug) != VQC_STATUS_SUCCESS) {
        return BundleBitcode::unreadable;
    }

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
        VQC_LOG_DEBUG("%s input is nullptr\n", kOperation);
        return false;
    }
    if (!makeBytesPresent(input, kOperation)) return false;
    const void* image = input->data;
    const void* bitcode = nullptr;
    size_t size = 0;
    if (input->dataSize == 0 || !GetBcFromDeviceObject(image, input->dataSize, bitcode, size)) {
        VQC_LOG_DEBUG("%s input is not a device object with a usable %s section\n", kOperation, kBitcodeSection);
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
        VQC_LOG_DEBUG("%s input is nullptr\n", kOperation);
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
        VQC_LOG_DEBUG("%s input is nullptr\n", kOperation);
        return false;
    }
    if (!makeBytesPresent(input, kOperation)) return false;
    const void* bitcode = nullptr;
    size_t size = 0;
    switch (bundleBitcode(input->data, input->dataSize, arch, bitcode, size)) {
        case BundleBitcode::found: return becomeBitcode(input, bitcode, size, kOperation);
        case BundleBitcode::notABundle:
            // A compressed fat binary is not expanded here.
            VQC_LOG_DEBUG("%s input data is not an uncompressed offload bundle\n", kOperation);
            return false;
        case BundleBitcode::noTriplePrefix:
            VQC_LOG_DEBUG("%s no bundle triple is known for %s\n", kOperation, arch.c_str());
            return false;
        case BundleBitcode::unreadable:
            VQC_LOG_DEBUG("%s input offload bundle cannot be read\n", kOperation);
            return false;
        case BundleBitcode::noEntry:
            VQC_LOG_DEBUG("%s input offload bundle holds no bitcode for %s\n", kOperation, arch.c_str());
            return false;
    }
    return false;
}

bool BuildProgram::GetBcFromLibrary(InputData*& input, std::vector<InputData*>& members, const std::string& arch) {
    constexpr char kOperation[] = "GetBcFromLibrary";
    if (input == nullptr) {
        VQC_LOG_DEBUG("%s input is nullptr\n", kOperation);
        return false;
    }
    members.clear();
    if (!makeBytesPresent(input, kOperation)) return false;
    if (!IsLibrary(input->data, input->dataSize)) {
        VQC_LOG_DEBUG("%s input data is not an archive\n", kOperation);
        return false;
    }
    if (elf_version(EV_CURRENT) == EV_NONE) {
        VQC_LOG_DEBUG("%s libelf is unusable: %s\n", kOperation, elf_errmsg(-1));
        return false;
    }

    // The members made so far, released on every way out but success.
    InputDataList made;
    const char* begin = input->data;
    const size_t held = input->dataSize;
    ElfHandle archive(elf_memory(input->data, held));
    if (archive.get() == nullptr || elf_kind(archive.get()) != ELF_K_AR) {
        VQC_LOG_DEBUG("%s archive cannot be read: %s\n", kOperation, elf_errmsg(-1));
        return false;
    }

    elf_errno();  // start from no pending error
    Elf_Cmd command = ELF_C_READ_MMAP;
    while (command != ELF_C_NULL) {
        ElfHandle member(elf_begin(-1, command, archive.get()));
        if (member.get() == nullptr) {
            const int error = elf_errno();
            // (libelf answers an archive of no member with an error.)
            if (error == 0 || held <= kArchiveMagicLength) break;
            VQC_LOG_DEBUG("%s archive member header is invalid: %s\n", kOperation, elf_errmsg(error));
            return false;
        }
        // The header lives in the archive's state: read it before elf_next
        // moves on to the next member.
        const Elf_Arhdr* arhdr = elf_getarhdr(member.get());
        if (arhdr == nullptr || arhdr->ar_name == nullptr) {
            VQC_LOG_DEBUG("%s archive member header is invalid: %s\n", kOperation, elf_errmsg(-1));
            return false;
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
                VQC_LOG_DEBUG("%s archive member %sat %llu has an invalid size field\n", kOperation, shown.c_str(), at);
            } else {
                VQC_LOG_DEBUG("%s archive member %sat %llu runs past the %zu bytes held\n", kOperation, shown.c_str(),
                            at, held);
            }
            return false;
        };

        // A BSD extended name: libelf reports only "#1"; the name is the
        // member's first n bytes (NUL-padded), the object follows it.
        uint64_t nameLength = 0;
        const ExtendedName extended =
            headerHeld ? extendedNameLength(header.name, nameLength) : ExtendedName::none;
        if (extended == ExtendedName::invalid) {
            VQC_LOG_DEBUG("%s archive member at %llu has an invalid extended name \"%s\"\n", kOperation, at,
                        printable(header.name).c_str());
            return false;
        }
        if (extended == ExtendedName::length) {
            if (!whole) return refuseBroken(std::string());
            if (nameLength > size) {
                VQC_LOG_DEBUG("%s archive member at %llu has an extended name of %llu bytes but holds %zu\n",
                            kOperation, at, static_cast<unsigned long long>(nameLength), size);
                return false;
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
        InputDataPtr object(CreateInputData(raw, size, "", vqcDataTypeObject, {}));
        if (object == nullptr) {
            VQC_LOG_DEBUG("%s out of memory for archive member %s\n", kOperation, printable(name).c_str());
            return false;
        }
        made.push_back(std::move(object));
        if (!GetBcFromObject(made.records().back(), arch)) {
            VQC_LOG_DEBUG("%s archive member %s at %llu holds no device bitcode for %s\n", kOperation,
                        printable(name).c_str(), at, arch.c_str());
            return false;
        }
    }
    if (made.empty()) {
        VQC_LOG_DEBUG("%s archive has no object member\n", kOperation);
        return false;
    }
    members = made.release();
    return true;
}

}  // namespace vqc
