// Expansion of compressed artifacts from arbitrary bytes held by the caller.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/decompress.h"
#include "vqanalyzer.h"

namespace {

uint64_t readLittleEndian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

void writeLittleEndian(uint8_t* bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Format every message (all levels) but print none.
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that any read past the bytes held is caught.
    std::vector<uint8_t> bytes(data, data + size);
    // Declared sizes up to the limit are honoured with one allocation each;
    // gigabytes per input would only exercise the allocator. Fold them into
    // 16 MiB, and keep those above the limit, which must be refused unread.
    if (size >= 24) {
        uint64_t declared = readLittleEndian(&bytes[16]);
        if (declared > (16u << 20) && declared <= Decompression::kMaxUncompressedSize) {
            writeLittleEndian(&bytes[16], declared & ((16u << 20) - 1));
        }
    }
    const uint8_t* input = bytes.empty() ? nullptr : bytes.data();

    bool compressed = false;
    std::unique_ptr<char[]> out;
    size_t outSize = 12345;
    int result = Decompression::decompress(input, bytes.size(), compressed, out, &outSize);
    if (result == 0 && compressed) {
        if (!out || outSize != readLittleEndian(&bytes[16])) abort();
        volatile char sum = 0;
        for (size_t i = 0; i < outSize; ++i) sum ^= out[i];  // every byte was written
        (void)sum;
    } else if (out || outSize != 0) {
        abort();  // nothing handed out unless expanded
    }
    // An artifact that is its header alone has nothing to expand.
    if (result == 0 && compressed && readLittleEndian(&bytes[8]) == Decompression::kHeaderSize) abort();
    bool recognised = Decompression::isCompressed(input, bytes.size());
    if (result == 0 && compressed && !recognised) abort();

    // The form without a length is for callers whose header's total size is
    // the truth: run it only then, and it must agree.
    if (bytes.size() >= Decompression::kHeaderSize && readLittleEndian(&bytes[8]) <= bytes.size()) {
        bool again = false;
        std::unique_ptr<char[]> second;
        int secondResult = Decompression::decompress(input, again, second);
        if (secondResult != result || again != compressed) abort();
        if (result == 0 && compressed && memcmp(second.get(), out.get(), outSize) != 0) abort();
    }

    (void)Decompression::calculateTruncatedMd5Hash(input, bytes.size());
    return 0;
}
