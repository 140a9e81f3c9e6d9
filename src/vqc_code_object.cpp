/*
 * Reads clang-style offload bundles, which consist of a magic header, an entry count and a table
 * of offset, size and triple entries. From them it picks, for each device, a code object and a
 * bitcode entry out of a fat binary, expanding a compressed image first when needed.
 * ExtractCodeObjectFromMemory names the image and calls ExtractCodeObjectFromFatBinary, which uses
 * ImpliedBundleLength for an image with no length, then ReadOffloadBundle and WalkOffloadBundle,
 * then TripleTargetId, IsCompatibleCodeObject and pickEntry. The two static tables drive device
 * matching. A CodeObject also keeps two maps from host image handles to device info:
 * RegisterToFatbinaryDevInfoMap fills them, relocation, global and kernel look-ups search the
 * all-images map, and GetTotalImageSize sums only the original map.
 */
#include "vqc_code_object.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "utils/boundedBytes.h"
#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"

namespace vqc {

namespace {

const char* const kPzcPrefix = CodeObject::kPzcTriplePrefix;
const char* const kPzgPrefix = CodeObject::kPzgTriplePrefix;

// The struct sizes are the on-disk sizes of the header and of each entry's fixed part. The
// trailing triple text is not part of an entry's fixed part.
constexpr size_t kHeaderSize = sizeof(CodeObject::__ClangOffloadBundleHeader);
constexpr size_t kDescSize = sizeof(CodeObject::__ClangOffloadBundleDesc);
// Entries reserved up front at most; a bundle with more grows the vector.
constexpr uint64_t kReserveLimit = 4096;

// Formats the message into 256 bytes, so longer text is cut short, and logs it at the caller's
// level. It always returns INVALID_KERNEL_FILE, so a caller can refuse a bundle with a single
// return statement.
__attribute__((format(printf, 2, 3))) vqc_status_t refuseBundle(int level, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    VQC_LOG(level, "offload bundle: %s\n", text);
    return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
}

}  // namespace

// Only the first kBundleMagicSize bytes are compared. Null data, or data shorter than the magic,
// is not a bundle.
bool CodeObject::IsOffloadBundle(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    if (p == nullptr || length < kBundleMagicSize) return false;
    for (size_t i = 0; i < kBundleMagicSize; ++i) {
        if (p[i] != kBundleMagic[i]) return false;
    }
    return true;
}

// Every bound is checked before the bytes are read, and every subtraction has its operands ordered
// so it cannot wrap. visit is called once per entry, in table order. On success, tableEnd is where
// the entry table stops and extent is the larger of that and the farthest payload end.
vqc_status_t CodeObject::WalkOffloadBundle(BoundedBytes& bytes, uint64_t tripleLimit, int refusalLevel,
                                           const OffloadBundleVisitor& visit, uint64_t& tableEnd,
                                           uint64_t& extent) {
    tableEnd = 0;
    extent = 0;
    // A read that fails after its bounds were checked is the file's doing,
    // not the bundle's: no line, and the bytes say that they failed.
    constexpr vqc_status_t kUnread = VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    const uint64_t length = bytes.size();
    if (length < kHeaderSize) {
        return refuseBundle(refusalLevel, "header needs %zu bytes, %zu held", kHeaderSize,
                            static_cast<size_t>(length));
    }
    __ClangOffloadBundleHeader header;
    if (!bytes.read(0, &header, sizeof(header))) return kUnread;
    if (!IsOffloadBundle(&header, sizeof(header))) return refuseBundle(refusalLevel, "magic is not %s", kBundleMagic);
    // Every entry takes at least its 24-byte header.
    const uint64_t room = (length - kHeaderSize) / kDescSize;
    if (header.numBundles > room) {
        return refuseBundle(refusalLevel, "numBundles %llu is more than the %llu entries %zu bytes can hold",
                            static_cast<unsigned long long>(header.numBundles),
                            static_cast<unsigned long long>(room), static_cast<size_t>(length));
    }
    std::string scratch;
    uint64_t at = kHeaderSize;
    uint64_t end = 0;
    for (uint64_t i = 0; i < header.numBundles; ++i) {
        // at > length is tested first, so length - at never wraps.
        if (at > length || kDescSize > length - at) {
            return refuseBundle(refusalLevel, "entry %llu header at %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(at),
                                static_cast<size_t>(length));
        }
        __ClangOffloadBundleDesc desc;
        if (!bytes.read(at, &desc, sizeof(desc))) return kUnread;
        at += kDescSize;
        // After the previous check added kDescSize, at is still at most length, so length - at is
        // a safe bound for the triple.
        if (desc.tripleSize > length - at) {
            return refuseBundle(refusalLevel, "entry %llu tripleSize %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i),
                                static_cast<unsigned long long>(desc.tripleSize), static_cast<size_t>(length));
        }
        // The offset is tested first so the subtraction is safe. A zero-size entry whose offset
        // equals length passes.
        if (desc.offset > length || desc.size > length - desc.offset) {
            return refuseBundle(refusalLevel, "entry %llu offset %llu + size %llu runs past the %zu bytes held",
                                static_cast<unsigned long long>(i), static_cast<unsigned long long>(desc.offset),
                                static_cast<unsigned long long>(desc.size), static_cast<size_t>(length));
        }
        std::string_view triple;
        // A triple longer than tripleLimit is skipped over but not read, so visit sees it empty.
        // scratch is the view's buffer and is shared across all entries.
        if (desc.tripleSize <= tripleLimit &&
            !bytes.view(at, static_cast<size_t>(desc.tripleSize), scratch, triple)) {
            return kUnread;
        }
        visit({desc.offset, desc.size, triple}, i, header.numBundles);
        at += desc.tripleSize;
        // Both offset and size are at most length here, so their sum cannot overflow.
        end = std::max(end, desc.offset + desc.size);
    }
    tableEnd = at;
    extent = std::max(end, at);
    return VQC_STATUS_SUCCESS;
}

// Passing UINT64_MAX means every triple is read. Null data counts as zero bytes, so it is refused
// as too short. On failure the bundle is reset, so a caller never sees a partly filled entry list.
vqc_status_t CodeObject::ReadOffloadBundle(const void* data, size_t length, OffloadBundle& bundle,
                                           int refusalLevel) {
    bundle = OffloadBundle();
    HeldBytes bytes(data, data == nullptr ? 0 : length);
    const vqc_status_t status = WalkOffloadBundle(
        bytes, UINT64_MAX, refusalLevel,
        [&bundle](const OffloadBundleEntry& entry, uint64_t index, uint64_t count) {
            // The reserve is capped at kReserveLimit, so a large declared count cannot force one
            // huge allocation. Past the cap, push_back grows the vector instead.
            if (index == 0) bundle.entries.reserve(std::min<uint64_t>(count, kReserveLimit));
            bundle.entries.push_back(entry);
        },
        bundle.tableEnd, bundle.extent);
    if (status != VQC_STATUS_SUCCESS) bundle = OffloadBundle();
    return status;
}

// The triple must start with one of the two prefixes and have at least one more character. That
// character is skipped, and the rest is the target id. A triple exactly one character longer than
// its prefix gives an empty id and still returns true.
bool CodeObject::TripleTargetId(std::string_view triple, std::string_view& targetId) {
    if (triple.size() < kTriplePrefixSize + 1) return false;
    std::string_view prefix = triple.substr(0, kTriplePrefixSize);
    if (prefix != kPzcTriplePrefix && prefix != kPzgTriplePrefix) return false;
    targetId = triple.substr(kTriplePrefixSize + 1);
    return true;
}

// With a suffix, the "-suffix" marker must appear in both strings or in neither. Both are then cut
// at their first '-'. Example: id "vorta1500-bc", device "vorta1503-bc" and suffix "bc" reduce to
// vorta1500 and vorta1503, which the vorta1503 row lists. With no suffix, "vorta1500-bc" never
// equals "vorta1500", which keeps code objects and bitcode apart.
bool CodeObject::IsCompatibleCodeObject(const std::string& targetId, const std::string& deviceName,
                                        const std::string& suffix) {
    std::string id = targetId;
    std::string device = deviceName;
    if (!suffix.empty()) {
        const std::string marker = "-" + suffix;
        const bool inDevice = device.find(marker) != std::string::npos;
        const bool inId = id.find(marker) != std::string::npos;
        if (inDevice != inId) return false;
        id = id.substr(0, id.find('-'));
        device = device.substr(0, device.find('-'));
    }
    auto row = isaCompatibleList.find(device);
    if (row != isaCompatibleList.end() && std::find(row->second.begin(), row->second.end(), id) != row->second.end()) {
        return true;
    }
    return id == device;
}

CodeObject::~CodeObject() = default;

namespace {

using EntryMap = std::unordered_map<std::string, CodeObjectBytes>;

// The entry a device takes from `entries` (keyed by target id): the one of
// its own architecture, else that of the first architecture of its
// compatibility row that has one. Null when none.
const CodeObjectBytes* pickEntry(const EntryMap& entries, const std::string& device, const char* suffix) {
    // Example: a vorta1503 device given entries for vorta1500 and vorta1502 has no entry of its
    // own. Its row is checked in order 1501, 1500, 1502, so the vorta1500 entry is picked.
    if (entries.empty()) return nullptr;
    auto own = entries.find(device + suffix);
    if (own != entries.end()) return &own->second;
    auto row = CodeObject::isaCompatibleList.find(device);
    if (row == CodeObject::isaCompatibleList.end()) return nullptr;
    for (const std::string& arch : row->second) {
        auto it = entries.find(arch + suffix);
        if (it != entries.end()) return &it->second;
    }
    return nullptr;
}

// memcpy reads the value without assuming p is aligned for uint64_t.
uint64_t readU64(const char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Bytes held at a bare pointer: nothing bounds them.
constexpr size_t kUnknownLength = SIZE_MAX;

}  // namespace

// Works out the length of a bundle that was given only as a pointer, by reading its entry table in
// place. Only the magic and arithmetic overflow are checked. The bytes must be readable up to the
// table end. The result is the larger of the table end and the farthest payload end.
vqc_status_t CodeObject::ImpliedBundleLength(const void* data, size_t& length) {
    const char* p = static_cast<const char*>(data);
    if (!IsOffloadBundle(p, kHeaderSize)) {
        VQC_LOG_ERR("offload bundle: magic is not %s\n", kBundleMagic);
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    const uint64_t count = readU64(p + kBundleMagicSize);
    // This bound keeps kHeaderSize + count * kDescSize within uint64_t, so the table walk below
    // cannot overflow at.
    if (count > (UINT64_MAX - kHeaderSize) / kDescSize) {
        VQC_LOG_ERR("offload bundle: numBundles %llu overflows\n", static_cast<unsigned long long>(count));
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    uint64_t at = kHeaderSize;
    uint64_t extent = 0;
    for (uint64_t i = 0; i < count; ++i) {
        __ClangOffloadBundleDesc desc;
        memcpy(&desc, p + at, sizeof(desc));
        // Rules out overflow in at + kDescSize + tripleSize before at is advanced.
        if (desc.tripleSize > UINT64_MAX - kDescSize - at) {
            VQC_LOG_ERR("offload bundle: entry %llu tripleSize %llu overflows\n", static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(desc.tripleSize));
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
        }
        if (desc.size > UINT64_MAX - desc.offset) {
            VQC_LOG_ERR("offload bundle: entry %llu offset %llu + size %llu overflows\n",
                        static_cast<unsigned long long>(i), static_cast<unsigned long long>(desc.offset),
                        static_cast<unsigned long long>(desc.size));
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
        }
        at += kDescSize + desc.tripleSize;
        extent = std::max(extent, desc.offset + desc.size);
    }
    extent = std::max(extent, at);
    // Only a size_t narrower than 64 bits can fail this test.
    if (extent > SIZE_MAX) {
        VQC_LOG_ERR("offload bundle: extent %llu overflows\n", static_cast<unsigned long long>(extent));
        return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
    length = static_cast<size_t>(extent);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::ExtractCodeObjectFromFatBinary(const void* image, const std::vector<std::string>& deviceNames,
                                                        std::vector<CodeObjectBytes>& codeObjects,
                                                        std::vector<CodeObjectBytes>& bitcodes,
                                                        std::unique_ptr<char[]>& expanded) {
    return ExtractCodeObjectFromFatBinary(image, 0, deviceNames, codeObjects, bitcodes, expanded);
}

// A length of 0 means the length is unknown. Entries returned from a compressed image point into
// expanded, so they stay valid only while the caller keeps expanded. expandedSize is zeroed first
// and is set only for an image that was expanded.
vqc_status_t CodeObject::ExtractCodeObjectFromFatBinary(const void* image, size_t length,
                                                        const std::vector<std::string>& deviceNames,
                                                        std::vector<CodeObjectBytes>& codeObjects,
                                                        std::vector<CodeObjectBytes>& bitcodes,
                                                        std::unique_ptr<char[]>& expanded, size_t* expandedSize) {
    if (expandedSize != nullptr) *expandedSize = 0;
    if (image == nullptr) {
        VQC_LOG_ERR("ExtractCodeObjectFromFatBinary input image is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // A compressed image is read through its expanded copy, whose size the
    // expansion measured; a bare pointer's compressed header is trusted for
    // the extent of its payload.
    bool compressed = false;
    size_t expandedLength = 0;
    if (Decompression::decompress(image, length == 0 ? kUnknownLength : length, compressed, expanded,
                                  &expandedLength) != 0) {
        // A failed expansion of an image that is compressed reports UNKNOWN. Any other decompress
        // failure reports INVALID_VALUE.
        return compressed ? VQC_STATUS_ERROR_UNKNOWN : VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const char* bundle = static_cast<const char*>(image);
    size_t held = length;
    // An uncompressed image with no length is bare. Its magic is checked over the header only, and
    // ImpliedBundleLength then supplies held from the table.
    const bool bare = length == 0 && !compressed;
    if (compressed) {
        bundle = expanded.get();
        held = expandedLength;
        if (expandedSize != nullptr) *expandedSize = expandedLength;
    }
    // Not a bundle at all: the caller may try other formats, so no message.
    if (!IsOffloadBundle(bundle, bare ? kHeaderSize : held)) return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    if (bare && ImpliedBundleLength(bundle, held) != VQC_STATUS_SUCCESS) return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    OffloadBundle read;
    vqc_status_t status = ReadOffloadBundle(bundle, held, read);
    if (status != VQC_STATUS_SUCCESS) return status;

    // Every entry a device can take, by target id; of duplicates the last.
    EntryMap code;
    EntryMap bitcode;
    for (const OffloadBundleEntry& entry : read.entries) {
        std::string_view id;
        // Entries whose triple has neither prefix are skipped.
        if (!TripleTargetId(entry.triple, id)) continue;
        const std::string targetId(id);
        const CodeObjectBytes bytes(bundle + entry.offset, static_cast<size_t>(entry.size));
        for (const std::string& device : deviceNames) {
            // An entry compatible with some device as code goes into code, and otherwise into
            // bitcode if it matches as bitcode. Both maps are keyed by target id, so a later entry
            // with the same id replaces an earlier one.
            if (IsCompatibleCodeObject(targetId, device, "")) {
                code[targetId] = bytes;
            } else if (IsCompatibleCodeObject(targetId, device + "-bc", "bc")) {
                bitcode[targetId] = bytes;
            }
        }
    }

    // One slot per device, in the order of deviceNames. A device that gets nothing keeps a null,
    // zero-length slot.
    codeObjects.assign(deviceNames.size(), CodeObjectBytes(nullptr, 0));
    bitcodes.assign(deviceNames.size(), CodeObjectBytes(nullptr, 0));
    size_t served = 0;
    for (size_t i = 0; i < deviceNames.size(); ++i) {
        if (const CodeObjectBytes* chosen = pickEntry(code, deviceNames[i], "")) {
            codeObjects[i] = *chosen;
            ++served;
        }
        if (const CodeObjectBytes* chosen = pickEntry(bitcode, deviceNames[i], "-bc")) bitcodes[i] = *chosen;
    }
    // Only missing code objects count here: NO_BINARY_FOR_GPU is returned if any device lacks one,
    // even though the others' slots are filled. A missing bitcode entry is not an error.
    return served < deviceNames.size() ? VQC_STATUS_ERROR_NO_BINARY_FOR_GPU : VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::ExtractCodeObjectFromMemory(const void* image, const std::vector<std::string>& deviceNames,
                                                     std::vector<CodeObjectBytes>& codeObjects,
                                                     std::vector<CodeObjectBytes>& bitcodes, std::string& uri,
                                                     std::unique_ptr<char[]>& expanded) {
    return ExtractCodeObjectFromMemory(image, 0, deviceNames, codeObjects, bitcodes, uri, expanded);
}

vqc_status_t CodeObject::ExtractCodeObjectFromMemory(const void* image, size_t length,
                                                     const std::vector<std::string>& deviceNames,
                                                     std::vector<CodeObjectBytes>& codeObjects,
                                                     std::vector<CodeObjectBytes>& bitcodes, std::string& uri,
                                                     std::unique_ptr<char[]>& expanded, size_t* expandedSize) {
    // A fat binary that cannot be named is refused before extraction starts. When naming succeeds,
    // uri is filled even if the extraction then fails.
    if (!GetURIFromMemory(image, 0, uri)) {
        VQC_LOG_ERR("cannot name the fat binary at %p\n", image);
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return ExtractCodeObjectFromFatBinary(image, length, deviceNames, codeObjects, bitcodes, expanded, expandedSize);
}

// ---------------------------------------------------------------------------
// Devices and images

vqc_status_t CodeObject::AddDevice(int deviceId, std::string& arch) {
    // Setting an id that is already present replaces its architecture.
    deviceList_[deviceId] = arch;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::GetDeviceName(std::string& arch, int deviceId) {
    if (deviceId < 0) {
        VQC_LOG_ERR("Device id is invalid: %d\n", deviceId);
        return VQC_STATUS_ERROR_INVALID_DEVICE;
    }
    auto it = deviceList_.find(deviceId);
    if (it == deviceList_.end()) {
        VQC_LOG_ERR("Can not find device id is deviceList: %d\n", deviceId);
        return VQC_STATUS_ERROR_INVALID_DEVICE;
    }
    arch = it->second;
    return VQC_STATUS_SUCCESS;
}

// Sums memory_size_ over the original map only, counting images whose device module name equals
// the device's architecture. Images registered as recompiled are left out. An unknown device
// leaves the total at 0.
vqc_status_t CodeObject::GetTotalImageSize(int deviceId, size_t& totalSize) {
    totalSize = 0;
    std::string arch;
    if (GetDeviceName(arch, deviceId) != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("GetTotalImageSize input deviceId:%d is invalid\n", deviceId);
        return VQC_STATUS_ERROR_INVALID_DEVICE;
    }
    for (const auto& entry : fatBinaryDeviceInfo_original_map_) {
        if (entry.second->dev_module_name_ != arch) continue;
        totalSize += ImageInfo::asImageInfo(entry.first)->memory_size_;
    }
    return VQC_STATUS_SUCCESS;
}

namespace {

// Gives null for an image this object did not register.
FatBinaryDeviceInfo* findImage(const std::unordered_map<ivqImage_t*, FatBinaryDeviceInfo*>& images, ivqImage_t* image) {
    auto it = images.find(image);
    return it == images.end() ? nullptr : it->second;
}

}  // namespace

// Searches the all-images map, so a child module's images that were registered into this parent
// are found too.
vqc_status_t CodeObject::GetRelocationSectionCount(size_t& count, ivqImage_t* image) {
    if (image == nullptr) {
        VQC_LOG_ERR("GetRelocationSectionCount input hostImageInfo is nullptr \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* info = findImage(fatBinaryDeviceInfo_all_map_, image);
    if (info == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    if (!info->GetRelocationSectionCount(count)) {
        VQC_LOG_ERR("GetRelocationSectionCount error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::GetRelocationEntryCount(size_t& count, size_t sectionIndex, ivqImage_t* image) {
    if (image == nullptr) {
        VQC_LOG_ERR("GetRelocationEntryCount input hostImageInfo is nullptr \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* info = findImage(fatBinaryDeviceInfo_all_map_, image);
    if (info == nullptr) {
        VQC_LOG_ERR("GetRelocationEntryCount input hostImageInfo:%p is invalid\n", static_cast<void*>(image));
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (!info->GetRelocationEntryCount(count, sectionIndex)) {
        VQC_LOG_ERR("GetRelocationEntryCount error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                                 ivqImage_t* image) {
    if (image == nullptr) {
        VQC_LOG_ERR("GetRelocationEntryValue input hostImageInfo is nullptr \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* info = findImage(fatBinaryDeviceInfo_all_map_, image);
    if (info == nullptr) {
        VQC_LOG_ERR("GetRelocationEntryValue input hostImageInfo:%p is invalid\n", static_cast<void*>(image));
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (!info->GetRelocationEntryValue(entry, entryIndex, sectionIndex)) {
        VQC_LOG_ERR("GetRelocationEntryValue error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

// deviceId is not used. An unknown image is logged first, but a null name is checked before
// returning, and both cases return INVALID_VALUE.
vqc_status_t CodeObject::GetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName, int /*deviceId*/,
                                              ivqImage_t* image) {
    FatBinaryDeviceInfo* info = findImage(fatBinaryDeviceInfo_all_map_, image);
    if (info == nullptr) {
        VQC_LOG_ERR("GetGlobalByHostImage input hostImageInfo:%p is invalid\n", static_cast<void*>(image));
    }
    if (globalName == nullptr) {
        VQC_LOG_ERR("GetGlobalByHostImage input globalName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    VQC_LOG_DEBUG("real varName:%s\n", globalName);
    std::string name(globalName);
    if (info == nullptr || !info->GetDeviceVar(devPtr, size, name)) return VQC_STATUS_ERROR_INVALID_VALUE;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CodeObject::GetRecompileKernelByHostImage(Kernel** kernel, const std::string& kernelName,
                                                       ivqImage_t* image, bool kernelIsDynamicParallelism) {
    FatBinaryDeviceInfo* info = findImage(fatBinaryDeviceInfo_all_map_, image);
    if (info == nullptr) {
        VQC_LOG_ERR("GetRecompileKernelByHostImage input hostImageInfo:%p is invalid\n", static_cast<void*>(image));
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (!info->GetKernel(kernel, kernelName, kernelIsDynamicParallelism)) {
        VQC_LOG_ERR("GetRecompileKernelByHostImage error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

// A null info is a no-op that succeeds. For each known device that info serves with an image, that
// image is recorded. try_emplace keeps the first record for an image and never replaces it.
// Recompiled images go into the all-images map only.
vqc_status_t CodeObject::RegisterToFatbinaryDevInfoMap(FatBinaryInfo* info, bool isRecompiled) {
    if (info == nullptr) return VQC_STATUS_SUCCESS;
    for (const auto& device : deviceList_) {
        // (Module images may leave a device unserved: no lines for that.)
        FatBinaryDeviceInfo* devInfo = nullptr;
        if (!info->checkFatBinaryInfoTargetPlatform(device.first) ||
            info->GetFatbinDevInfo(device.first, devInfo) != VQC_STATUS_SUCCESS) {
            continue;
        }
        ImageInfo* imageInfo = nullptr;
        if (!devInfo->GetImageInfo(&imageInfo) || imageInfo == nullptr) continue;
        ivqImage_t* image = imageInfo->asVqImageInfo();
        fatBinaryDeviceInfo_all_map_.try_emplace(image, devInfo);
        if (!isRecompiled) fatBinaryDeviceInfo_original_map_.try_emplace(image, devInfo);
    }
    return VQC_STATUS_SUCCESS;
}

// Removes from both maps every image in info's own device list, including devices this object
// never registered.
vqc_status_t CodeObject::UnRegisterFromFatbinaryDevInfoMap(FatBinaryInfo* info) {
    if (info == nullptr) {
        VQC_LOG_ERR("UnRegisterFromFatbinaryDevInfoMap input fatBinaryInfo is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    for (const auto& entry : info->fatbin_dev_info_list_) {
        ImageInfo* imageInfo = nullptr;
        if (!entry.second->GetImageInfo(&imageInfo) || imageInfo == nullptr) continue;
        fatBinaryDeviceInfo_all_map_.erase(imageInfo->asVqImageInfo());
        fatBinaryDeviceInfo_original_map_.erase(imageInfo->asVqImageInfo());
    }
    return VQC_STATUS_SUCCESS;
}

// Defined in this order on purpose: within one translation unit static
// members are initialised in order of definition.
const CodeObject::NameTripleTable CodeObject::nameTripleList = {
    {"vorta1000", {kPzcPrefix, "pzc"}},
    {"vorta1002", {kPzcPrefix, "pzc"}},
    {"vorta1004", {kPzcPrefix, "pzc"}},
    {"vorta1006", {kPzcPrefix, "pzc"}},
    {"vorta1010", {kPzcPrefix, "pzc"}},
    {"vorta1020", {kPzcPrefix, "pzc"}},
    {"vorta1080", {kPzcPrefix, "pzc"}},
    {"vorta1088", {kPzcPrefix, "pzc"}},
    {"vorta1089", {kPzcPrefix, "pzc"}},
    {"vorta1100", {kPzcPrefix, "pzc"}},
    {"vorta1500", {kPzcPrefix, "pzc"}},
    {"vorta1501", {kPzcPrefix, "pzc"}},
    {"vorta1502", {kPzcPrefix, "pzc"}},
    {"vorta1503", {kPzcPrefix, "pzc"}},
    {"vorta1504", {kPzcPrefix, "pzc"}},
    {"vorta1505", {kPzcPrefix, "pzc"}},
    {"vorta1520", {kPzcPrefix, "pzc"}},
    {"vorta1521", {kPzcPrefix, "pzc"}},
    {"vorta1522", {kPzcPrefix, "pzc"}},
    {"vorta1523", {kPzcPrefix, "pzc"}},
    {"vorta1580", {kPzcPrefix, "pzc"}},
    {"vorta1600", {kPzcPrefix, "pzc"}},
    {"vorta1700", {kPzcPrefix, "pzc"}},
    {"vorta2000", {kPzgPrefix, "pzg"}},
    {"vorta2500", {kPzcPrefix, "pzc"}},
};

// Each key is a device architecture, and its value lists the architectures whose code objects that
// device accepts, in the order pickEntry tries them. An architecture with no row, such as
// vorta1000 or vorta2000, matches only its own id.
const CodeObject::IsaCompatibleTable CodeObject::isaCompatibleList = {
    {"vorta1002", {"vorta1000"}},
    {"vorta1004", {"vorta1000"}},
    {"vorta1010", {"vorta1000"}},
    {"vorta1020", {"vorta1000"}},
    {"vorta1006", {"vorta1000"}},
    {"vorta1080", {"vorta1000"}},
    {"vorta1088", {"vorta1000"}},
    {"vorta1089", {"vorta1000", "vorta1088"}},
    {"vorta1501", {"vorta1500"}},
    {"vorta1502", {"vorta1500"}},
    {"vorta1503", {"vorta1501", "vorta1500", "vorta1502"}},
    {"vorta1504", {"vorta1500"}},
    {"vorta1505", {"vorta1501", "vorta1500", "vorta1504"}},
    {"vorta1520", {"vorta1500"}},
    {"vorta1521", {"vorta1501", "vorta1500", "vorta1520"}},
    {"vorta1522", {"vorta1500"}},
    {"vorta1523", {"vorta1501", "vorta1500", "vorta1522"}},
    {"vorta1580", {"vorta1500"}},
    {"vorta1600", {"vorta1500"}},
    {"vorta1700", {"vorta1500"}},
};

}  // namespace vqc
