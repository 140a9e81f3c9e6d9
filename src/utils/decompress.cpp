#include "utils/decompress.h"

// ZSTD_decompressBound: exported by the shared library, declared among the
// calls zstd keeps for static linking.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cinttypes>
#include <cstring>
#include <new>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include "utils/log.h"

namespace {

const unsigned char kMagic[4] = {'C', 'C', 'O', 'B'};
const uint16_t kVersion = 3;

uint64_t readLittleEndian(const unsigned char* bytes, size_t width) {
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i) value = (value << 8) | bytes[i - 1];
    return value;
}

uint16_t headerVersion(const unsigned char* header) {
    return static_cast<uint16_t>(readLittleEndian(header + 4, 2));
}

uint16_t headerMethod(const unsigned char* header) {
    return static_cast<uint16_t>(readLittleEndian(header + 6, 2));
}

bool hasMagic(const unsigned char* data) {
    return memcmp(data, kMagic, sizeof(kMagic)) == 0;
}

bool checkVersion(const unsigned char* header) {
    uint16_t version = headerVersion(header);
    if (version != kVersion) {
        VQC_LOG_ERR("check ccob version fail, error version :%d\n", version);
        return false;
    }
    return true;
}

// The line of an expansion that zstd refuses: its error code and name, the
// payload size and the capacity of the array.
void logZstdError(ZSTD_ErrorCode code, size_t payloadSize, size_t capacity) {
    VQC_LOG_ERR("uncompress compiled artifacts erro with zstd: Error = %d(%s), comp_size = %zul, decomp_size = %zu\n",
                static_cast<int>(code), ZSTD_getErrorString(code), payloadSize, capacity);
}

// What a payload can expand to, read from its frame headers without
// expanding it.
struct PayloadExtent {
    // The zstd error found while walking the frames (ZSTD_error_no_error
    // when every byte walked belongs to a whole frame), as ZSTD_decompress
    // would report it for the same bytes. An empty payload holds no frame
    // header: ZSTD_error_srcSize_wrong.
    ZSTD_ErrorCode error = ZSTD_error_no_error;
    // Every frame walked states its content size (a skippable frame states
    // 0); `stated` is their sum, UINT64_MAX beyond 64 bits.
    bool allStated = true;
    uint64_t stated = 0;
};

// Walks the frames up to the first one whose stated sizes, added up, pass
// `declared`: ZSTD_decompress fails there for want of room before it reads
// any byte that follows, so `stated` > `declared` is that failure, whatever
// those bytes are.
PayloadExtent payloadExtent(const unsigned char* payload, size_t size, uint64_t declared) {
    PayloadExtent extent;
    do {
        const size_t frame = ZSTD_findFrameCompressedSize(payload, size);
        if (ZSTD_isError(frame)) {
            extent.error = ZSTD_getErrorCode(frame);
            return extent;
        }
        if (frame == 0 || frame > size) {  // never given for an accepted frame
            extent.error = ZSTD_error_corruption_detected;
            return extent;
        }
        const unsigned long long content = ZSTD_getFrameContentSize(payload, frame);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
            extent.allStated = false;
        } else {
            extent.stated = content > UINT64_MAX - extent.stated ? UINT64_MAX : extent.stated + content;
            if (extent.stated > declared) return extent;
        }
        payload += frame;
        size -= frame;
    } while (size > 0);
    return extent;
}

}  // namespace

bool Decompression::isCompressed(const void* data) {
    if (data == nullptr) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return hasMagic(bytes) && checkVersion(bytes);
}

bool Decompression::isCompressed(const void* data, size_t size) {
    if (data == nullptr || size < kHeaderSize) return false;
    return isCompressed(data);
}

int Decompression::decompress(const void* data, size_t size, bool& compressed, std::unique_ptr<char[]>& output,
                              size_t* outputSize) {
    return expand(static_cast<const unsigned char*>(data), size, compressed, output, outputSize);
}

int Decompression::decompress(const void* data, bool& compressed, std::unique_ptr<char[]>& output) {
    // Unknown extent: only the header's own total size bounds the payload.
    return expand(static_cast<const unsigned char*>(data), SIZE_MAX, compressed, output, nullptr);
}

bool Decompression::checkHeader(const unsigned char* data, size_t held, uint64_t& totalSize,
                                uint64_t& declaredSize) {
    if (held < kHeaderSize) {
        VQC_LOG_ERR("check ccob header fail, header needs %zu bytes, only %zu held\n", kHeaderSize, held);
        return false;
    }
    if (!checkVersion(data)) return false;
    uint16_t method = headerMethod(data);
    if (method != COMPRESSION_METHOD_ZSTD) {
        VQC_LOG_ERR("check ccob compress method fail, error compression methond :%d\n", method);
        return false;
    }

    totalSize = readLittleEndian(data + 8, 8);
    declaredSize = readLittleEndian(data + 16, 8);
    if (totalSize < kHeaderSize) {
        VQC_LOG_ERR("check ccob header fail, total size %" PRIu64 " is smaller than the header\n", totalSize);
        return false;
    }
    if (totalSize > held) {
        VQC_LOG_ERR("check ccob header fail, total size %" PRIu64 " exceeds the %zu bytes held\n", totalSize, held);
        return false;
    }
    if (declaredSize > kMaxUncompressedSize) {
        VQC_LOG_ERR("check ccob header fail, uncompressed size %" PRIu64 " exceeds the limit %" PRIu64 "\n",
                    declaredSize, kMaxUncompressedSize);
        return false;
    }
    return true;
}

bool Decompression::compressedSize(const void* data, size_t held, size_t& total) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (bytes == nullptr || held < sizeof(kMagic) || !hasMagic(bytes)) {
        VQC_LOG_ERR("check ccob header fail, the data is not a compressed artifact\n");
        return false;
    }
    uint64_t totalSize = 0;
    uint64_t declaredSize = 0;
    if (!checkHeader(bytes, held, totalSize, declaredSize)) return false;
    total = static_cast<size_t>(totalSize);
    return true;
}

int Decompression::expand(const unsigned char* data, size_t held, bool& compressed, std::unique_ptr<char[]>& output,
                          size_t* outputSize) {
    compressed = false;
    if (outputSize != nullptr) *outputSize = 0;
    if (data == nullptr) return 1;
    if (held < sizeof(kMagic) || !hasMagic(data)) return 0;
    compressed = true;

    uint64_t totalSize = 0;
    uint64_t declaredSize = 0;
    if (!checkHeader(data, held, totalSize, declaredSize)) return 1;
    uint16_t version = headerVersion(data);
    uint16_t method = headerMethod(data);

    size_t payloadSize = static_cast<size_t>(totalSize) - kHeaderSize;
    size_t capacity = static_cast<size_t>(declaredSize);
    std::unique_ptr<char[]> expanded;
    int result = 1;
    // The array is as large as the header declares: a payload that cannot
    // fill it is refused before it is made. Each refusal is reported as a
    // failed expansion is, with the zstd error of the same fault: what
    // ZSTD_decompress would give for bytes that are no whole frames, and for
    // frames that state more than the array holds; ZSTD_error_srcSize_wrong
    // for a payload that falls short of the declared size (ZSTD_decompress
    // would leave the rest of the array unset and report success).
    ZSTD_ErrorCode refusal = ZSTD_error_no_error;
    const PayloadExtent extent = payloadExtent(data + kHeaderSize, payloadSize, declaredSize);
    if (extent.error != ZSTD_error_no_error) {
        refusal = extent.error;
    } else if (extent.stated > declaredSize) {
        refusal = ZSTD_error_dstSize_tooSmall;
    } else if (extent.allStated && extent.stated != declaredSize) {
        refusal = ZSTD_error_srcSize_wrong;
    } else if (declaredSize > ZSTD_decompressBound(data + kHeaderSize, payloadSize)) {
        // Frames that do not state their size still bound it (block count
        // times block size). The frames were walked above: no error here.
        refusal = ZSTD_error_srcSize_wrong;
    }
    if (refusal != ZSTD_error_no_error) {
        logZstdError(refusal, payloadSize, capacity);
    } else {
        // The size has passed the header's limit and the payload can fill
        // it: memory that cannot be had for it is the caller running out,
        // not a fault of the artifact. It throws std::bad_alloc, as any
        // other allocation of the caller's operation does, so that the
        // caller handles it as such (a start-up digest leaves its slot to be
        // digested again, an export returns its out-of-memory status)
        // instead of taking the artifact as refused for good.
        expanded.reset(new (std::nothrow) char[capacity]);
        if (!expanded) {
            VQC_LOG_ERR("uncompress compiled artifacts erro: cannot allocate %zu bytes\n", capacity);
            throw std::bad_alloc();
        }
        size_t written = capacity;
        result = doDecompress(static_cast<compression_method_t>(method), data + kHeaderSize, payloadSize,
                              expanded.get(), written);
        if (result == 0 && written != capacity) {
            // Frames that do not state their size expanded to less: the
            // rest of the array would hold whatever the allocator left.
            logZstdError(ZSTD_error_srcSize_wrong, payloadSize, capacity);
            result = 1;
        }
    }
    if (result != 0) {
        VQC_LOG_ERR("uncompress compiled artifacts erro with ccob_ver:%d, comp_method:%d\n", version, method);
        return 1;
    }

    output = std::move(expanded);
    if (outputSize != nullptr) *outputSize = capacity;
    VQC_LOG_DEBUG("decompress compiled artifacts success, compressed size(+ccob header=%zu) = %zu, decompress size = "
                  "%zu, compress method(0:zlib, 1:zstd) = %d \n",
                  static_cast<size_t>(totalSize), payloadSize, capacity, method);
    return 0;
}

int Decompression::doDecompress(compression_method_t method, const void* source, size_t sourceSize,
                                void* destination, size_t& destinationSize) {
    if (method != COMPRESSION_METHOD_ZSTD) {
        VQC_LOG_ERR("unknown compression algorithm (%d) for uncompress compiled artifacts.\n", method);
        return 1;
    }
    if (!VQC_ASSERT(source != nullptr || sourceSize == 0)) return 1;
    if (!VQC_ASSERT(destination != nullptr || destinationSize == 0)) return 1;
    size_t result = ZSTD_decompress(destination, destinationSize, source, sourceSize);
    if (ZSTD_isError(result)) {
        logZstdError(ZSTD_getErrorCode(result), sourceSize, destinationSize);
        return 1;
    }
    destinationSize = result;
    return 0;
}

uint64_t Decompression::calculateTruncatedMd5Hash(const void* data, size_t size) {
    if (!VQC_ASSERT(data != nullptr || size == 0)) return 0;
    CryptoPP::byte digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    CryptoPP::Weak1::MD5().CalculateDigest(digest, static_cast<const CryptoPP::byte*>(data), size);
    return readLittleEndian(digest, 8);
}
