/*
 * Packs device images into one offload bundle, frames bitcode in a wrapper header, and recognises
 * bitcode in either form. writeBundle works in two passes: it first sizes the entry table and
 * places each entry at the next 4096-byte boundary. It then fills a zeroed buffer of the final
 * size, so any gap before an entry stays zero.
 */
#include "bundle.h"

#include <cstring>

#include "util.h"

namespace zado {

namespace {
constexpr const char kBundleMagic[] = "__CLANG_OFFLOAD_BUNDLE__";
constexpr size_t kMagicSize = sizeof(kBundleMagic) - 1;
constexpr size_t kEntryAlign = 4096;
constexpr uint32_t kWrapperMagic = 0x0B17C0DE;
constexpr size_t kWrapperSize = 20;
}  // namespace

std::string writeBundle(const std::vector<BundleEntry>& entries) {
    // The table starts after the magic and the 8-byte count, and each entry adds three 8-byte
    // fields plus its triple text. With one 20-character triple, tableEnd is 24 + 8 + 24 + 20 =
    // 76.
    size_t tableEnd = kMagicSize + 8;
    for (const BundleEntry& e : entries) tableEnd += 24 + e.triple.size();
    std::vector<size_t> offsets;
    size_t cursor = tableEnd;
    for (const BundleEntry& e : entries) {
        // Rounds up to the next multiple of 4096: 76 becomes 4096, while 4096 stays 4096. An empty
        // entry still gets an aligned offset, and the next entry can share it.
        cursor = (cursor + kEntryAlign - 1) / kEntryAlign * kEntryAlign;
        offsets.push_back(cursor);
        cursor += e.bytes.size();
    }
    // With no entries the result is only the magic and a zero count, 32 bytes.
    std::string out(cursor, '\0');
    memcpy(&out[0], kBundleMagic, kMagicSize);
    putLE(out, kMagicSize, entries.size(), 8);
    size_t at = kMagicSize + 8;
    for (size_t i = 0; i < entries.size(); ++i) {
        const BundleEntry& e = entries[i];
        putLE(out, at, offsets[i], 8);
        putLE(out, at + 8, e.bytes.size(), 8);
        putLE(out, at + 16, e.triple.size(), 8);
        memcpy(&out[at + 24], e.triple.data(), e.triple.size());
        at += 24 + e.triple.size();
        if (!e.bytes.empty()) memcpy(&out[offsets[i]], e.bytes.data(), e.bytes.size());
    }
    return out;
}

std::string wrapBitcode(const std::string& bitcode) {
    std::string out(kWrapperSize, '\0');
    putLE(out, 0, kWrapperMagic, 4);
    putLE(out, 4, 0, 4);
    putLE(out, 8, kWrapperSize, 4);
    putLE(out, 12, bitcode.size(), 4);
    putLE(out, 16, 0, 4);
    return out + bitcode;
}

bool isBitcode(const std::string& bytes) {
    // Raw bitcode starts with its four-byte signature. Wrapped bitcode has the wrapper magic first
    // and the bitcode's leading "BC" right after the 20-byte header.
    if (bytes.size() >= 4 && memcmp(bytes.data(), "BC\xc0\xde", 4) == 0) return true;
    return bytes.size() >= kWrapperSize + 4 && getLE(bytes, 0, 4) == kWrapperMagic &&
           memcmp(bytes.data() + kWrapperSize, "BC", 2) == 0;
}

}  // namespace zado
