/*
 * Builds offload bundles byte by byte for tests. layout works out where the entry table ends and
 * where each entry's bytes start. writeBundle then allocates the whole buffer at that size and
 * fills in the magic, the count, each table row and the data. Optional overrides replace only the
 * numbers written, never where bytes go. zstdCompress and ccob produce compressed artifacts: a
 * 32-byte header followed by a zstd payload.
 */
#include "support/bundle_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>

namespace vqtest {

namespace {

constexpr char kMagic[] = "__CLANG_OFFLOAD_BUNDLE__";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;

// Overwrites eight bytes in place, little-endian, so the buffer must already reach at + 8;
// writeBundle ensures this by sizing it from layout before any write.
void putAt(std::string& out, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The data offsets of every entry, in table order.
std::vector<uint64_t> layout(const std::vector<BundleEntry>& entries, const BundleOptions& options,
                             uint64_t& end) {
    // The table starts after the magic and the 8-byte count, and each row is three 64-bit fields
    // plus the triple text; one entry with a 35-byte triple puts the data cursor at 24 + 8 + 24 +
    // 35 = 91, rounded to 96 with align 16.
    uint64_t cursor = kMagicSize + 8;
    for (const BundleEntry& e : entries) cursor += 24 + e.triple.size();
    // An align of 0 is treated as 1 (packed), so the rounding below never divides by zero.
    const size_t align = options.align == 0 ? 1 : options.align;
    std::vector<uint64_t> offsets(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) {
        // With reverseData the last entry's bytes come first in the file, but offsets stays
        // indexed by table position.
        size_t i = options.reverseData ? entries.size() - 1 - k : k;
        cursor = (cursor + align - 1) / align * align;
        offsets[i] = cursor;
        cursor += entries[i].bytes.size();
    }
    // The untruncated file size; writeBundle allocates exactly this many bytes.
    end = cursor;
    return offsets;
}

}  // namespace

std::string pzcTriple(const std::string& targetId) { return std::string(kPzcTriple) + "-" + targetId; }

void putLittleEndian(std::string& out, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Recomputes the whole layout to answer one index; at() throws std::out_of_range for an index past
// the entries.
uint64_t bundleDataOffset(const std::vector<BundleEntry>& entries, const BundleOptions& options, size_t i) {
    uint64_t end = 0;
    return layout(entries, options, end).at(i);
}

std::string writeBundle(const std::vector<BundleEntry>& entries, const BundleOptions& options) {
    uint64_t end = 0;
    const std::vector<uint64_t> offsets = layout(entries, options, end);
    std::string out(end, '\0');
    memcpy(&out[0], kMagic, kMagicSize);
    putAt(out, kMagicSize, options.count.value_or(entries.size()));
    size_t at = kMagicSize + 8;
    for (size_t i = 0; i < entries.size(); ++i) {
        const BundleEntry& e = entries[i];
        // A test can point offset or size past the end this way while the real bytes stay where
        // layout put them.
        putAt(out, at, e.offset.value_or(offsets[i]));
        putAt(out, at + 8, e.size.value_or(e.bytes.size()));
        putAt(out, at + 16, e.tripleSize.value_or(e.triple.size()));
        memcpy(&out[at + 24], e.triple.data(), e.triple.size());
        at += 24 + e.triple.size();
        if (!e.bytes.empty()) memcpy(&out[offsets[i]], e.bytes.data(), e.bytes.size());
    }
    // Truncation runs last, so every field is written first; a limit at or above the size leaves
    // the bundle whole.
    if (options.truncate && *options.truncate < out.size()) out.resize(*options.truncate);
    return out;
}

std::string zstdCompress(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 3);
    // A failure marks the current test failed but still returns, with an empty string.
    if (ZSTD_isError(n)) ADD_FAILURE() << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

std::string ccob(const std::string& payload, size_t expandedSize, CcobHeader h) {
    std::string out = "CCOB";
    putLittleEndian(out, h.version, 2);
    putLittleEndian(out, h.method, 2);
    // Zero means computed: total becomes the 32-byte header plus the payload, uncompressed becomes
    // expandedSize; a nonzero value is written as given.
    putLittleEndian(out, h.total != 0 ? h.total : 32 + payload.size(), 8);
    putLittleEndian(out, h.uncompressed != 0 ? h.uncompressed : expandedSize, 8);
    putLittleEndian(out, 0x1122334455667788ull, 8);  // hash, never read
    return out + payload;
}

std::string compressArtifact(const std::string& bytes) { return ccob(zstdCompress(bytes), bytes.size()); }

}  // namespace vqtest
