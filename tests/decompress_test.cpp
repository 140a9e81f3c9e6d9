#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "support/bundle_writer.h"
#include "support/failing_new.h"
#include "support/log_capture.h"
#include "utils/decompress.h"

using vqtest::ccob;
using vqtest::LogCapture;
using vqtest::putLittleEndian;
using vqtest::zstdCompress;
using Header = vqtest::CcobHeader;

// Every allocation of this program is recorded, and none above
// kAllocationCap is served, so that a declared size of gigabytes is seen
// without this machine having to hold it.
namespace {

constexpr size_t kAllocationCap = size_t(256) << 20;
[[maybe_unused]] const bool kCapped = (vqtest::failing_new::failAbove = kAllocationCap, true);

std::string bundle() {
    std::string text = "__CLANG_OFFLOAD_BUNDLE__";
    for (int i = 0; i < 500; ++i) text += "entry " + std::to_string(i) + ";";
    text.push_back('\0');
    text += "tail";
    return text;
}

std::string zstdLine(ZSTD_ErrorCode code, size_t compSize, size_t decompSize) {
    return "uncompress compiled artifacts erro with zstd: Error = " + std::to_string(static_cast<int>(code)) + "(" +
           ZSTD_getErrorString(code) + "), comp_size = " + std::to_string(compSize) +
           "l, decomp_size = " + std::to_string(decompSize) + "\n";
}

const std::string kCcobLine = "uncompress compiled artifacts erro with ccob_ver:3, comp_method:1\n";

// The error ZSTD_decompress itself gives for `payload` expanded into
// `capacity` bytes (ZSTD_error_no_error when it succeeds).
ZSTD_ErrorCode zstdDecompressError(const std::string& payload, size_t capacity) {
    std::vector<char> out(capacity);
    const size_t result = ZSTD_decompress(out.data(), capacity, payload.data(), payload.size());
    return ZSTD_isError(result) ? ZSTD_getErrorCode(result) : ZSTD_error_no_error;
}

// One zstd frame whose header does not state the content size, as a
// streaming compressor writes it.
std::string zstdCompressUnsized(const std::string& data) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::string out(ZSTD_compressBound(data.size()), '\0');
    size_t n = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
    if (!ZSTD_isError(n)) n = ZSTD_compress2(context.get(), &out[0], out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) ADD_FAILURE() << ZSTD_getErrorName(n);
    out.resize(ZSTD_isError(n) ? 0 : n);
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    return out;
}

// A skippable frame of `size` bytes of content.
std::string zstdSkippable(size_t size) {
    std::string frame;
    putLittleEndian(frame, 0x184D2A50, 4);
    putLittleEndian(frame, size, 4);
    return frame + std::string(size, 's');
}

}  // namespace

TEST(Decompression, ExpandsAValidArtifact) {
    const std::string original = bundle();
    const std::string payload = zstdCompress(original);
    const std::string artifact = ccob(payload, original.size());
    EXPECT_TRUE(Decompression::isCompressed(artifact.data()));
    EXPECT_TRUE(Decompression::isCompressed(artifact.data(), artifact.size()));

    LogCapture log;
    bool compressed = false;
    std::unique_ptr<char[]> out(new char[3]);  // replaced on success
    size_t outSize = 1;
    ASSERT_EQ(Decompression::decompress(artifact.data(), artifact.size(), compressed, out, &outSize), 0);
    EXPECT_TRUE(compressed);
    ASSERT_EQ(outSize, original.size());
    EXPECT_EQ(std::string(out.get(), outSize), original);
    EXPECT_TRUE(log.at(vqlog::err).empty());
    EXPECT_EQ(log.at(vqlog::debug),
              std::vector<std::string>{"decompress compiled artifacts success, compressed size(+ccob header=" +
                                       std::to_string(artifact.size()) + ") = " + std::to_string(payload.size()) +
                                       ", decompress size = " + std::to_string(original.size()) +
                                       ", compress method(0:zlib, 1:zstd) = 1 \n"});

    // The form without a length trusts the header's total size.
    std::unique_ptr<char[]> again;
    ASSERT_EQ(Decompression::decompress(artifact.data(), compressed, again), 0);
    EXPECT_TRUE(compressed);
    EXPECT_EQ(memcmp(again.get(), original.data(), original.size()), 0);

    // Bytes held beyond the total size are not part of the payload.
    const std::string padded = artifact + "trailing bytes";
    ASSERT_EQ(Decompression::decompress(padded.data(), padded.size(), compressed, again, &outSize), 0);
    EXPECT_EQ(outSize, original.size());
}

TEST(Decompression, OtherDataIsNotCompressed) {
    const std::string inputs[] = {
        std::string("__CLANG_OFFLOAD_BUNDLE__\0\0\0\0\0\0\0\0\0\0\0\0", 36),
        std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32),
        "CCO",  // too short to hold the magic
        "ccob and more than thirty two bytes of text",
    };
    for (const std::string& input : inputs) {
        LogCapture log;
        bool compressed = true;
        std::unique_ptr<char[]> out(new char[1]);
        char* before = out.get();
        size_t outSize = 1;
        EXPECT_EQ(Decompression::decompress(input.data(), input.size(), compressed, out, &outSize), 0) << input;
        EXPECT_FALSE(compressed);
        EXPECT_EQ(out.get(), before);
        EXPECT_EQ(outSize, 0u);
        EXPECT_FALSE(Decompression::isCompressed(input.data(), input.size()));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Decompression, NullData) {
    bool compressed = true;
    std::unique_ptr<char[]> out;
    EXPECT_EQ(Decompression::decompress(nullptr, 100, compressed, out), 1);
    EXPECT_FALSE(compressed);
    compressed = true;
    EXPECT_EQ(Decompression::decompress(nullptr, compressed, out), 1);
    EXPECT_FALSE(compressed);
    EXPECT_FALSE(Decompression::isCompressed(nullptr));
    EXPECT_FALSE(Decompression::isCompressed(nullptr, 64));
    EXPECT_EQ(out, nullptr);
}

TEST(Decompression, RejectsBadArtifactsAndKeepsTheOutput) {
    const std::string original = bundle();
    const std::string payload = zstdCompress(original);
    const std::string unsized = zstdCompressUnsized(original);
    std::string damaged = payload;
    damaged[0] ^= 0x5a;  // breaks the frame's magic number
    const size_t n = original.size();
    const std::string valid = ccob(payload, n);
    // A frame that states more than declared, then bytes that are no frame:
    // zstd runs out of room in the frame before it reads them.
    const std::string overlongThenJunk = payload + std::string(16, 'g');
    const ZSTD_ErrorCode overlongThenJunkError = zstdDecompressError(overlongThenJunk, n - 1);
    ASSERT_EQ(overlongThenJunkError, ZSTD_error_dstSize_tooSmall);

    struct Case {
        const char* name;
        std::string artifact;
        size_t held;       // bytes the caller holds
        bool headerOnly;   // also run the form without a length
        std::vector<std::string> errors;
    } cases[] = {
        {"version 2", ccob(payload, n, {2, 1, 0, 0}), 0, true, {"check ccob version fail, error version :2\n"}},
        {"method 0", ccob(payload, n, {3, 0, 0, 0}), 0, true,
         {"check ccob compress method fail, error compression methond :0\n"}},
        // Bytes that are no whole frames: the error zstd finds in them.
        {"damaged payload", ccob(damaged, n), 0, true,
         {zstdLine(ZSTD_error_prefix_unknown, damaged.size(), n), kCcobLine}},
        {"payload cut inside its frame", ccob(payload.substr(0, payload.size() - 1), n), 0, true,
         {zstdLine(ZSTD_error_srcSize_wrong, payload.size() - 1, n), kCcobLine}},
        {"empty payload", ccob("", n), 0, true, {zstdLine(ZSTD_error_srcSize_wrong, 0, n), kCcobLine}},
        {"empty payload, nothing declared", ccob("", 0), 0, true,
         {zstdLine(ZSTD_error_srcSize_wrong, 0, 0), kCcobLine}},
        // A frame that does not state its size is found out by expanding it.
        {"short expansion", ccob(unsized, n, {3, 1, 0, n + 100}), 0, true,
         {zstdLine(ZSTD_error_srcSize_wrong, unsized.size(), n + 100), kCcobLine}},
        {"declared size too small", ccob(unsized, n, {3, 1, 0, n - 1}), 0, true,
         {zstdLine(ZSTD_error_dstSize_tooSmall, unsized.size(), n - 1), kCcobLine}},
        // One that states it is refused before anything is allocated, with
        // the line an expansion of it would give: more than the array holds
        // is zstd's own error, less is a payload short of the declared size.
        {"declared more than stated", ccob(payload, n, {3, 1, 0, n + 100}), 0, true,
         {zstdLine(ZSTD_error_srcSize_wrong, payload.size(), n + 100), kCcobLine}},
        {"declared less than stated", ccob(payload, n, {3, 1, 0, n - 1}), 0, true,
         {zstdLine(ZSTD_error_dstSize_tooSmall, payload.size(), n - 1), kCcobLine}},
        {"stated sizes of two frames", ccob(payload + payload, n, {3, 1, 0, n}), 0, true,
         {zstdLine(ZSTD_error_dstSize_tooSmall, 2 * payload.size(), n), kCcobLine}},
        {"frame stating more, then junk", ccob(overlongThenJunk, n, {3, 1, 0, n - 1}), 0, true,
         {zstdLine(overlongThenJunkError, overlongThenJunk.size(), n - 1), kCcobLine}},
        {"total below the header", ccob(payload, n, {3, 1, 31, 0}), 0, true,
         {"check ccob header fail, total size 31 is smaller than the header\n"}},
        {"total beyond the bytes held", valid, valid.size() - 1, false,
         {"check ccob header fail, total size " + std::to_string(valid.size()) + " exceeds the " +
          std::to_string(valid.size() - 1) + " bytes held\n"}},
        {"header cut short", valid, 20, false, {"check ccob header fail, header needs 32 bytes, only 20 held\n"}},
        {"huge declared size", ccob(payload, n, {3, 1, 0, (uint64_t(4) << 30) + 1}), 0, true,
         {"check ccob header fail, uncompressed size 4294967297 exceeds the limit 4294967296\n"}},
        {"largest declared size", ccob(payload, n, {3, 1, 0, UINT64_MAX}), 0, true,
         {"check ccob header fail, uncompressed size 18446744073709551615 exceeds the limit 4294967296\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t held = c.held != 0 ? c.held : c.artifact.size();
        // Copy exactly the bytes held, so that a read past them is caught.
        std::vector<char> bytes(c.artifact.begin(), c.artifact.begin() + held);
        LogCapture log;
        bool compressed = false;
        std::unique_ptr<char[]> out(new char[1]);
        char* before = out.get();
        size_t outSize = 1;
        EXPECT_EQ(Decompression::decompress(bytes.data(), bytes.size(), compressed, out, &outSize), 1);
        EXPECT_TRUE(compressed);
        EXPECT_EQ(out.get(), before);
        EXPECT_EQ(outSize, 0u);
        EXPECT_EQ(log.at(vqlog::err), c.errors);
        if (c.headerOnly) {
            log.clear();
            compressed = false;
            EXPECT_EQ(Decompression::decompress(bytes.data(), compressed, out), 1);
            EXPECT_TRUE(compressed);
            EXPECT_EQ(out.get(), before);
            EXPECT_EQ(log.at(vqlog::err), c.errors);
        }
    }
}

// A header may declare up to 4 GiB; the array is made only for a payload
// that can fill it. Refused before any allocation: an empty payload (a
// 33-byte input whose header ends its artifact), frames that state another
// size, frames whose blocks cannot add up to the declared size, and bytes
// that are no zstd frames at all.
TEST(Decompression, DeclaredSizeIsAllocatedOnlyForAPayloadThatCanFillIt) {
    const std::string original = bundle();
    const std::string payload = zstdCompress(original);
    const std::string unsized = zstdCompressUnsized(original);
    const size_t n = original.size();
    const uint64_t cap = Decompression::kMaxUncompressedSize;
    std::string tiny = ccob("", 0, {3, 1, 0, cap}) + "x";  // one byte held past the artifact
    ASSERT_EQ(tiny.size(), 33u);

    struct Case {
        const char* name;
        std::string artifact;
        int result;
        std::vector<std::string> errors;
        size_t largest;  // bound on the largest allocation
    } cases[] = {
        {"header alone, 4 GiB declared", tiny, 1, {zstdLine(ZSTD_error_srcSize_wrong, 0, cap), kCcobLine}, 4096},
        {"one frame, 4 GiB declared", ccob(payload, n, {3, 1, 0, cap}), 1,
         {zstdLine(ZSTD_error_srcSize_wrong, payload.size(), cap), kCcobLine}, 4096},
        {"skippable frame only, 4 GiB declared", ccob(zstdSkippable(8), n, {3, 1, 0, cap}), 1,
         {zstdLine(ZSTD_error_srcSize_wrong, 16, cap), kCcobLine}, 4096},
        // Frames that do not state their size: bounded by their blocks.
        {"unsized frame, 4 GiB declared", ccob(unsized, n, {3, 1, 0, cap}), 1,
         {zstdLine(ZSTD_error_srcSize_wrong, unsized.size(), cap), kCcobLine}, 4096},
        {"no zstd frame, 4 GiB declared", ccob(std::string(64, 'g'), n, {3, 1, 0, cap}), 1,
         {zstdLine(ZSTD_error_prefix_unknown, 64, cap), kCcobLine}, 4096},
        {"unsized frame", ccob(unsized, n), 0, {}, n},
        {"skippable frame and one frame", ccob(zstdSkippable(8) + payload, n), 0, {}, n},
        {"two frames", ccob(payload + payload, 2 * n), 0, {}, 2 * n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes(c.artifact.begin(), c.artifact.end());
        LogCapture log;
        bool compressed = false;
        std::unique_ptr<char[]> out;
        size_t outSize = 0;
        vqtest::failing_new::largestRequest = 0;
        EXPECT_EQ(Decompression::decompress(bytes.data(), bytes.size(), compressed, out, &outSize), c.result);
        const size_t largest = vqtest::failing_new::largestRequest;
        EXPECT_LE(largest, c.largest);
        EXPECT_TRUE(compressed);
        EXPECT_EQ(log.at(vqlog::err), c.errors);
        if (c.result == 0) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(memcmp(out.get(), original.data(), n), 0);
            if (outSize == 2 * n) {
                EXPECT_EQ(memcmp(out.get() + n, original.data(), n), 0);
            }
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(outSize, 0u);
        }
    }
}

TEST(Decompression, RecognitionChecksVersionAndLength) {
    const std::string original = bundle();
    const std::string v2 = ccob(zstdCompress(original), original.size(), {2, 1, 0, 0});
    LogCapture log;
    EXPECT_FALSE(Decompression::isCompressed(v2.data()));
    EXPECT_FALSE(Decompression::isCompressed(v2.data(), v2.size()));
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>(2, "check ccob version fail, error version :2\n"));

    const std::string v3 = ccob(zstdCompress(original), original.size());
    EXPECT_TRUE(Decompression::isCompressed(v3.data(), 32));
    EXPECT_FALSE(Decompression::isCompressed(v3.data(), 31));  // a header cut short
}

TEST(Decompression, DoDecompressReportsWhatItWrote) {
    const std::string original = bundle();
    const std::string payload = zstdCompress(original);
    std::vector<char> out(original.size() + 10);
    size_t size = out.size();
    EXPECT_EQ(Decompression::doDecompress(COMPRESSION_METHOD_ZSTD, payload.data(), payload.size(), out.data(), size),
              0);
    EXPECT_EQ(size, original.size());

    LogCapture log;
    size = out.size();
    EXPECT_EQ(Decompression::doDecompress(COMPRESSION_METHOD_ZLIB, payload.data(), payload.size(), out.data(), size),
              1);
    EXPECT_EQ(size, out.size());
    EXPECT_EQ(log.at(vqlog::err),
              std::vector<std::string>{"unknown compression algorithm (0) for uncompress compiled artifacts.\n"});
}

TEST(Decompression, TruncatedMd5) {
    struct Case {
        std::string data;
        uint64_t expected;  // first 8 digest bytes, little-endian
    } cases[] = {
        {"", 0x04b2008fd98c1dd4ull},                // d41d8cd98f00b204...
        {"a", 0xa8b6f1c0b975c10cull},               // 0cc175b9c0f1b6a8...
        {"abc", 0xb04fd23c98500190ull},             // 900150983cd24fb0...
        {"message digest", 0x8d93b77c7d696bf9ull},  // f96b697d7cb7938d...
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decompression::calculateTruncatedMd5Hash(c.data.data(), c.data.size()), c.expected) << c.data;
    }
    // Zero bytes are data like any other.
    const char withZero[] = {'a', '\0', 'b'};
    EXPECT_NE(Decompression::calculateTruncatedMd5Hash(withZero, 3), Decompression::calculateTruncatedMd5Hash("a", 1));
}
