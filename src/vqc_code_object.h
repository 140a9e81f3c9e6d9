// Code objects: the device code a fat binary or a module carries, per
// device architecture, and the offload bundle that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "vqc/vqc_global.h"

namespace vqc {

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

class CodeObject {
public:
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
    // VQC_STATUS_ERROR_INVALID_KERNEL_FILE with one err line naming the bad
    // field (and `bundle` emptied). A bundle of no entries is valid.
    static vqc_status_t ReadOffloadBundle(const void* data, size_t length, OffloadBundle& bundle);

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
};

}  // namespace vqc
