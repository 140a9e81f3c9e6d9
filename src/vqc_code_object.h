// Code objects: the device code a fat binary or a module carries, per
// device architecture, and the offload bundle that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/rwlock.h"
#include "utils/threadSafety.h"
#include "vqc/vqc_global.h"
#include "vqc/vqc_image.h"
#include "vqc/vqc_kernel.h"
#include "vqanalyzer.h"
#include "vqc_registry_lock.h"

namespace vqc {

class BoundedBytes;
class FatBinaryInfo;
class FatBinaryDeviceInfo;

// The record behind every function (kernel) handle: a VQfunc_st* is the
// address of one of these. Made once per (stub or kernel name, device) and
// owned by the code object that caches it.
struct DeviceFunction {
    Kernel* kernel = nullptr;     // owned by the code object's reader
    vqModule_t module = nullptr;  // null for fat binaries registered at start-up
    int deviceId = 0;

    VQfunc_st* asHandle() { return reinterpret_cast<VQfunc_st*>(this); }
    static DeviceFunction* fromHandle(VQfunc_st* handle) { return reinterpret_cast<DeviceFunction*>(handle); }
};

// A chosen entry of a fat binary: where its bytes lie, null and 0 for none.
using CodeObjectBytes = std::pair<const void*, size_t>;

// One entry of an offload bundle as the walker found it: where its bytes
// lie (from the start of the bundle) and its triple, a view into the
// caller's bytes.
struct OffloadBundleEntry {
    uint64_t offset = 0;
    uint64_t size = 0;
    std::string_view triple;
};

// An offload bundle read by CodeObject::ReadOffloadBundle.
struct OffloadBundle {
    std::vector<OffloadBundleEntry> entries;  // in bundle order
    uint64_t tableEnd = 0;  // first byte after the last entry's triple
    uint64_t extent = 0;    // max(tableEnd, every entry's offset + size)
};

// Called by CodeObject::WalkOffloadBundle for each entry, in bundle order:
// the entry, its index and the bundle's entry count.
using OffloadBundleVisitor = std::function<void(const OffloadBundleEntry& entry, uint64_t index, uint64_t count)>;

// The common base of the registry's code objects (the fat binaries
// registered at start-up, and each module loaded at run time): the device
// list, the maps from image handles to per-architecture code objects, and
// the lock of the derived object's function-handle cache.
class CodeObject {
public:
    CodeObject() = default;
    virtual ~CodeObject();
    CodeObject(const CodeObject&) = delete;
    CodeObject& operator=(const CodeObject&) = delete;

    // Architecture name -> (offload-bundle triple prefix, device family).
    // Every prefix is 23 characters long and ends with '-'; the family is
    // its second dash-separated component.
    using NameTripleTable = std::unordered_map<std::string, std::tuple<std::string, std::string>>;
    // Device architecture -> the other architectures whose code that device
    // runs, most preferred first. A device's own architecture is never in
    // its list: readers try the exact name first and the list after it.
    // Architectures without a row run only their own code.
    using IsaCompatibleTable = std::unordered_map<std::string, std::vector<std::string>>;

    // Both tables are built during static initialisation, nameTripleList
    // first, and are read-only afterwards, so readers on any thread need no
    // lock. Look rows up with find(): a missing row is not an error.
    static const NameTripleTable nameTripleList;
    static const IsaCompatibleTable isaCompatibleList;

    // Offload bundle, little-endian: the 24-character magic (no NUL), a
    // 64-bit entry count, then the entries back to back, each a
    // __ClangOffloadBundleDesc followed by tripleSize characters of triple.
    static constexpr char kBundleMagic[] = "__CLANG_OFFLOAD_BUNDLE__";
    static constexpr size_t kBundleMagicSize = sizeof(kBundleMagic) - 1;
    struct __ClangOffloadBundleHeader {
        char magic[kBundleMagicSize];
        uint64_t numBundles;
    };
    struct __ClangOffloadBundleDesc {
        uint64_t offset;  // from the start of the bundle
        uint64_t size;
        uint64_t tripleSize;
    };
    static_assert(sizeof(__ClangOffloadBundleHeader) == 32, "bundle header is 32 bytes");
    static_assert(sizeof(__ClangOffloadBundleDesc) == 24, "bundle entry header is 24 bytes");

    // The two triple prefixes of device entries (23 characters each).
    static constexpr char kPzcTriplePrefix[] = "tovu-pzc-quorv-tovuhca-";
    static constexpr char kPzgTriplePrefix[] = "tovu-pzg-quorv-tovuhca-";
    static constexpr size_t kTriplePrefixSize = sizeof(kPzcTriplePrefix) - 1;

    // True when the `length` bytes begin with the bundle magic (compared
    // byte by byte, never past `length`).
    static bool IsOffloadBundle(const void* data, size_t length);

    // Walks the offload bundle in the `length` bytes at `data` and fills
    // `bundle`. Every field is checked against `length` before it is read:
    // the header must be whole, the entry count at most what the bytes
    // after the header can hold, every entry header and triple must lie in
    // the bytes, and every entry's offset + size (without overflow) must be
    // at most `length`. VQC_STATUS_SUCCESS, or
    // VQC_STATUS_ERROR_INVALID_KERNEL_FILE with one line naming the bad
    // field, at `refusalLevel` (and `bundle` emptied). A bundle of no
    // entries is valid.
    static vqc_status_t ReadOffloadBundle(const void* data, size_t length, OffloadBundle& bundle,
                                          int refusalLevel = vqlog::err);
    // The walk behind ReadOffloadBundle, over bytes read through bounded
    // reads (held in memory or in a file), with the same checks, results
    // and lines. Each entry goes to `visit` as soon as it is checked; its
    // triple is a view that lasts for the call, and is empty (its text not
    // read) when it is longer than `tripleLimit`. `tableEnd` and `extent`
    // as in OffloadBundle (0 unless the walk succeeds). A read that fails (a
    // file cut short meanwhile) ends the walk with
    // VQC_STATUS_ERROR_INVALID_KERNEL_FILE and no line; bytes.failed() then
    // says so.
    static vqc_status_t WalkOffloadBundle(BoundedBytes& bytes, uint64_t tripleLimit, int refusalLevel,
                                          const OffloadBundleVisitor& visit, uint64_t& tableEnd, uint64_t& extent);

    // The target id of a device entry's triple: the text after its 24th
    // character, when the first 23 are one of the two prefixes (the 24th, a
    // separator, is not examined). False for shorter triples and for every
    // other triple (host entries and the like).
    static bool TripleTargetId(std::string_view triple, std::string_view& targetId);

    // Whether an entry of target id `targetId` can serve a device of
    // architecture `deviceName`. With a suffix S: when "-S" occurs in just
    // one of the two the answer is no, else both are cut at their first '-'.
    // Then: the device's isaCompatibleList row lists the id, or the id is
    // the device name itself. Ids are compared whole.
    static bool IsCompatibleCodeObject(const std::string& targetId, const std::string& deviceName,
                                       const std::string& suffix);

    // The number of bytes a bundle at a bare address implies: the end of
    // its entry table or of its furthest entry, whichever is larger. For
    // fat binaries handed over as a bare pointer from the host program's
    // own image (as trusted as its code). VQC_STATUS_ERROR_INVALID_KERNEL_FILE
    // with an err line when the magic is missing or a count or an end
    // overflows.
    static vqc_status_t ImpliedBundleLength(const void* data, size_t& length);

    // Reads the fat binary at `image` (expanding it into `expanded` when it
    // is compressed) and fills, at each device name's index, the chosen code
    // object and bitcode (null and 0 when none). `length` is the number of
    // bytes held at `image`; 0 means a bare pointer whose length the bundle
    // header (or the compressed header) implies. 999 when a compressed image
    // cannot be expanded, 218 for anything but a whole offload bundle, 209
    // when some device is not served, else 0. Memory for the expanded copy
    // that cannot be had throws std::bad_alloc (see Decompression).
    static vqc_status_t ExtractCodeObjectFromFatBinary(const void* image, const std::vector<std::string>& deviceNames,
                                                       std::vector<CodeObjectBytes>& codeObjects,
                                                       std::vector<CodeObjectBytes>& bitcodes,
                                                       std::unique_ptr<char[]>& expanded);
    static vqc_status_t ExtractCodeObjectFromFatBinary(const void* image, size_t length,
                                                       const std::vector<std::string>& deviceNames,
                                                       std::vector<CodeObjectBytes>& codeObjects,
                                                       std::vector<CodeObjectBytes>& bitcodes,
                                                       std::unique_ptr<char[]>& expanded,
                                                       size_t* expandedSize = nullptr);
    // The same, after naming the image with its memory URI (1 when that
    // fails).
    static vqc_status_t ExtractCodeObjectFromMemory(const void* image, const std::vector<std::string>& deviceNames,
                                                    std::vector<CodeObjectBytes>& codeObjects,
                                                    std::vector<CodeObjectBytes>& bitcodes, std::string& uri,
                                                    std::unique_ptr<char[]>& expanded);
    static vqc_status_t ExtractCodeObjectFromMemory(const void* image, size_t length,
                                                    const std::vector<std::string>& deviceNames,
                                                    std::vector<CodeObjectBytes>& codeObjects,
                                                    std::vector<CodeObjectBytes>& bitcodes, std::string& uri,
                                                    std::unique_ptr<char[]>& expanded,
                                                    size_t* expandedSize = nullptr);

    // ---- Devices ----

    // Records `arch` under `deviceId` (inserting or replacing); always 0.
    vqc_status_t AddDevice(int deviceId, std::string& arch);
    // The architecture of a device id; 101 with an err line when unknown.
    vqc_status_t GetDeviceName(std::string& arch, int deviceId);
    // The host-memory size of every image of the device's architecture that
    // is not recompiled.
    vqc_status_t GetTotalImageSize(int deviceId, size_t& totalSize);

    // ---- Look-ups by image handle (recompiled images included) ----

    vqc_status_t GetRelocationSectionCount(size_t& count, ivqImage_t* image);
    vqc_status_t GetRelocationEntryCount(size_t& count, size_t sectionIndex, ivqImage_t* image);
    vqc_status_t GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                         ivqImage_t* image);
    vqc_status_t GetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName, int deviceId,
                                      ivqImage_t* image);
    vqc_status_t GetRecompileKernelByHostImage(Kernel** kernel, const std::string& kernelName, ivqImage_t* image,
                                               bool kernelIsDynamicParallelism);

    // ---- Recompilation ----

    // Rebuilds the device code object of `deviceId` from the bitcode `info`
    // carries for that device's own architecture, with the compile
    // `options` and its first and fourth load segments at the two offsets
    // (through the build object's scratch fields and a generated linker
    // script; the last option containing "max-page-size" goes to the device
    // linker). On success `image` is a malloc'd device executable of
    // `imageSize` bytes, which the caller frees. Otherwise both stay null/0:
    // 101 (unknown device), 1011 (no bitcode), 1008 (a bad page-size option,
    // refused before any build, or a failed build stage), 209 (no code
    // object for the device), 2 (no memory for the result).
    vqc_status_t Recompile(const std::vector<std::string>& options, uint64_t loadSegmentOffset_1,
                           uint64_t loadSegmentOffset_4, int deviceId, FatBinaryInfo*& info, void*& image,
                           size_t& imageSize) REQUIRES(registryLock);

    // ---- Image maps ----

    // Enters the images of a digested fat binary for every device of the
    // device list (each image once); always 0.
    vqc_status_t RegisterToFatbinaryDevInfoMap(FatBinaryInfo* info, bool isRecompiled) REQUIRES(registryLock);
    // Erases the fat binary's images from both maps; 1 for a null info.
    vqc_status_t UnRegisterFromFatbinaryDevInfoMap(FatBinaryInfo* info);

    // Device id -> architecture name.
    std::unordered_map<int, std::string> deviceList_;
    // Every loaded image of every registered fat binary, recompiled ones
    // included; and the images of those not recompiled. Values are owned
    // by the fat-binary infos.
    std::unordered_map<ivqImage_t*, FatBinaryDeviceInfo*> fatBinaryDeviceInfo_all_map_;
    std::unordered_map<ivqImage_t*, FatBinaryDeviceInfo*> fatBinaryDeviceInfo_original_map_;
    // Guards the derived object's function-handle cache and nothing else
    // (GUARDED_BY there). Lock order: the registry's lock
    // (CODatabase::mutex_) first, then this.
    mutable RwLock code_object_mutex_;
};

}  // namespace vqc
