// Offload bundles and compressed artifacts for tests. A bundle is built from
// (triple, bytes) entries and can then be broken on purpose, one field at a
// time:
//
//   vqtest::BundleEntry own{"tovu-pzc-quorv-tovuhca--vorta1000", code};
//   own.size = 1ull << 40;                  // claims more than is there
//   vqtest::BundleOptions o;
//   o.count = 3;                            // entry count that lies
//   std::string bad = vqtest::writeBundle({own}, o);
//
// Layout: the 24-byte magic, the 64-bit count, the entry table (offset,
// size, triple size, triple), then each entry's bytes on an `align`
// boundary, in table order (or reversed). Overridden fields are written as
// given; the bytes still go where the layout put them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqtest {

inline constexpr char kPzcTriple[] = "tovu-pzc-quorv-tovuhca-";
inline constexpr char kPzgTriple[] = "tovu-pzg-quorv-tovuhca-";

// The triple the toolchain writes for an architecture of the first family:
// prefix, "-", target id ("vorta1000" or "vorta1000-bc").
std::string pzcTriple(const std::string& targetId);

struct BundleEntry {
    BundleEntry(std::string triple_, std::string bytes_) : triple(std::move(triple_)), bytes(std::move(bytes_)) {}
    std::string triple;
    std::string bytes;
    std::optional<uint64_t> offset;      // written instead of the real offset
    std::optional<uint64_t> size;        // written instead of bytes.size()
    std::optional<uint64_t> tripleSize;  // written instead of triple.size()
};

struct BundleOptions {
    std::optional<uint64_t> count;         // written instead of the number of entries
    size_t align = 16;                     // boundary of each entry's bytes (1: packed, odd offsets)
    bool reverseData = false;              // lay the bytes out last entry first
    std::optional<size_t> truncate;        // keep only this many bytes of the result
};

std::string writeBundle(const std::vector<BundleEntry>& entries, const BundleOptions& options = {});

// The offset at which the layout put entry i's bytes.
uint64_t bundleDataOffset(const std::vector<BundleEntry>& entries, const BundleOptions& options, size_t i);

// Compressed artifacts ("CCOB" header, zstd payload).
std::string zstdCompress(const std::string& data);

struct CcobHeader {
    uint16_t version = 3;
    uint16_t method = 1;
    uint64_t total = 0;         // 0: header plus payload
    uint64_t uncompressed = 0;  // 0: the size given to ccob()
};

// The header in front of `payload`; `expandedSize` is the uncompressed size
// it announces unless the header says otherwise.
std::string ccob(const std::string& payload, size_t expandedSize, CcobHeader header = {});

// `bytes` compressed into a valid artifact.
std::string compressArtifact(const std::string& bytes);

void putLittleEndian(std::string& out, uint64_t value, size_t width);

}  // namespace vqtest
