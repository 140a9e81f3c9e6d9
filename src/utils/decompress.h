// Compressed artifacts: a fat binary stored as a 32-byte "CCOB" header
// followed by a zstd payload that expands to the offload bundle.
//
// Header, little-endian, at the start of the artifact:
//   0  4  magic "CCOB"
//   4  2  version, must be 3
//   6  2  compression method (compression_method_t), only zstd is accepted
//   8  8  total size: header plus payload, in bytes
//  16  8  uncompressed size: size of the expanded artifact, in bytes
//  24  8  hash (not checked)
//  32     payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

typedef enum compression_method_t {
    COMPRESSION_METHOD_ZLIB = 0,  // named, not supported
    COMPRESSION_METHOD_ZSTD = 1,
} compression_method_t;
typedef compression_method_t CompressionMethod;

class Decompression {
public:
    static constexpr size_t kHeaderSize = 32;
    // Largest uncompressed size accepted from a header.
    static constexpr uint64_t kMaxUncompressedSize = uint64_t(4) << 30;

    // True when the artifact begins with "CCOB" and carries version 3; a
    // "CCOB" artifact of another version logs its version and gives false.
    // This form reads up to the first 6 bytes: use it only when the caller
    // does not know how many bytes it holds.
    static bool isCompressed(const void* data);
    // The same for a caller that holds `size` bytes; fewer than a whole
    // header is never a compressed artifact.
    static bool isCompressed(const void* data, size_t size);

    // Expands a compressed artifact that the caller holds `size` bytes of.
    // Returns 0 when the artifact was expanded or is not compressed, 1 on
    // any failure; `compressed` tells which of the two a 0 means (it is set
    // before any other check, so it is also true for a "CCOB" artifact that
    // failed). On an expansion, `output` receives a new array of exactly the
    // declared uncompressed size (releasing what it held) and, when given,
    // `outputSize` that size. Otherwise `output` is left as it was and
    // `outputSize` is 0. Refused: a header cut short, a total size below the
    // header or beyond the bytes held, an uncompressed size above
    // kMaxUncompressedSize, and a payload that does not expand to exactly
    // the declared size. An empty payload, one whose zstd frames state a
    // content size other than the declared size, one whose blocks cannot
    // expand to as much as declared, and bytes that are no whole zstd frames
    // are refused before the output array is allocated. A refused payload
    // logs the zstd error line and then the ccob line, as a failed
    // expansion does. Once the checks made before the allocation have
    // passed, memory for the output array that cannot be had is not a
    // refusal: it throws std::bad_alloc (after an err line naming the
    // size), with `output` as it was.
    static int decompress(const void* data, size_t size, bool& compressed, std::unique_ptr<char[]>& output,
                          size_t* outputSize = nullptr);
    // The same for a caller that does not know how many bytes it holds: the
    // header (32 bytes) must be readable, and its total size is trusted as
    // the extent of the payload.
    static int decompress(const void* data, bool& compressed, std::unique_ptr<char[]>& output);

    // The extent of a compressed artifact: the total size its header gives,
    // after the same header checks as an expansion (magic, version, method,
    // a total size from the header's own size up to the `held` bytes, a
    // declared size within kMaxUncompressedSize). `held` is SIZE_MAX for a
    // bare address. False, with an err line, for a refused header.
    static bool compressedSize(const void* data, size_t held, size_t& total);

    // Expands `sourceSize` bytes into `destination`, which holds
    // `destinationSize` bytes. 0 on success, with `destinationSize` set to
    // the number of bytes written; 1 on failure (unknown method or an error
    // of the decompressor), `destinationSize` unchanged.
    static int doDecompress(compression_method_t method, const void* source, size_t sourceSize, void* destination,
                            size_t& destinationSize);

    // The first 8 bytes of the MD5 digest of the data, read as one
    // little-endian 64-bit value.
    static uint64_t calculateTruncatedMd5Hash(const void* data, size_t size);

private:
    // The header checks shared by expand and compressedSize; `data` holds
    // the magic already.
    static bool checkHeader(const unsigned char* data, size_t held, uint64_t& totalSize, uint64_t& declaredSize);
    static int expand(const unsigned char* data, size_t held, bool& compressed, std::unique_ptr<char[]>& output,
                      size_t* outputSize);
};
