// Validation and payload split of cache files over raw bytes. The first
// byte picks the expected build (fuzz/binary_cache_builds.h); the rest is
// the file. No settings, toolchain or files are involved. The seeds are
// files the cache's own writer made of every kind of result it stores
// (fuzz/binary_cache_corpus.cpp); a file taken whole must not be taken
// once its payload is cut or grown (but for the zero padding of wrapped
// bitcode).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "binary_cache_builds.h"
#include "vqanalyzer.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"

namespace {

fuzzcache::Build* g_builds[fuzzcache::kBuilds];
std::string g_headers[fuzzcache::kBuilds];
// The smallest whole payload: the 20-byte bitcode wrapper, then "BC".
const std::string g_wholePayload("\xDE\xC0\x17\x0B\0\0\0\0\x14\0\0\0\x02\0\0\0\0\0\0\0" "BC", 22);

// The count-field rule, written out plainly.
bool referenceCount(const uint8_t* field, uint64_t& value) {
    size_t digits = 0;
    while (digits < 8 && field[digits] >= '0' && field[digits] <= '9') ++digits;
    if (digits < 1 || digits > 7 || (digits > 1 && field[0] == '0')) return false;
    for (size_t i = digits; i < 8; ++i) {
        if (field[i] != 0) return false;
    }
    value = strtoull(std::string(reinterpret_cast<const char*>(field), digits).c_str(), nullptr, 10);
    return true;
}

// Whether the cache takes the first `keep` bytes of `file` followed by
// `tail`, held in a buffer of exactly that size.
bool takes(BinaryCache& cache, const char* file, size_t keep, const std::string& tail) {
    const size_t size = keep + tail.size();
    char* bytes = static_cast<char*>(malloc(size ? size : 1));
    memcpy(bytes, file, keep);
    if (!tail.empty()) memcpy(bytes + keep, tail.data(), tail.size());
    size_t offset = 0;
    const bool taken = cache.splitCacheFile(bytes, size, offset);
    free(bytes);
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    for (int i = 0; i < fuzzcache::kBuilds; ++i) {
        g_builds[i] = new fuzzcache::Build(i);
        if (!g_builds[i]->cache->headerBytes(g_headers[i])) abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int selector = data[0] % fuzzcache::kBuilds;
    BinaryCache& cache = *g_builds[selector]->cache;
    const std::string& header = g_headers[selector];
    // An exact-size copy, so that reading past the end is caught.
    const size_t length = size - 1;
    char* file = static_cast<char*>(malloc(length ? length : 1));
    memcpy(file, data + 1, length);

    size_t offset = 0;
    const bool valid = cache.splitCacheFile(file, length, offset);
    const bool headerMatches = length > header.size() && memcmp(file, header.data(), header.size()) == 0;
    if ((valid && !headerMatches) || (valid && offset != header.size())) abort();
    // A matching header is taken with any whole payload after it.
    if (headerMatches && !takes(cache, file, header.size(), g_wholePayload)) abort();
    // The payload's own size fields decide: the same file with its payload
    // cut short or grown is never taken, but for the zero padding of
    // wrapped bitcode: without it, the bitcode is whole too.
    if (valid) {
        const size_t payload = length - offset;
        const bool wrapped = payload >= 4 && memcmp(file + offset, "\xDE\xC0\x17\x0B", 4) == 0;
        size_t unpadded = 0;  // 20 bytes of wrapper, then the bitcode size at byte 12
        if (wrapped && payload >= 16) {
            const auto* field = reinterpret_cast<const unsigned char*>(file + offset + 12);
            unpadded = 20 + (size_t(field[0]) | size_t(field[1]) << 8 | size_t(field[2]) << 16 | size_t(field[3]) << 24);
        }
        for (size_t cut : {size_t(1), payload / 2, payload - 1}) {
            const bool padding = wrapped && payload - cut == unpadded;
            if (cut != 0 && cut < payload && takes(cache, file, length - cut, std::string()) && !padding) abort();
        }
        // Zeros that bring wrapped bitcode to a multiple of 16 bytes are the
        // padding LLVM's writer adds; no other growth is taken.
        for (size_t zeros : {size_t(1), size_t(8), size_t(16)}) {
            const bool padding = wrapped && zeros < 16 && (payload + zeros) % 16 == 0;
            if (takes(cache, file, length, std::string(zeros, '\0')) && !padding) abort();
        }
        if (takes(cache, file, length, std::string(file + offset, payload))) abort();
    }
    // The size probes over whatever stands where the payload would start,
    // in bytes that end where the buffer does.
    // An ELF image's or a bundle's extent is the one the ELF layer or the
    // bundle reader gives over the same bytes.
    if (length > header.size()) {
        const char* payload = file + header.size();
        const size_t held = length - header.size();
        const uint64_t extent = cachePayloadSize(payload, held);
        if (vqc::elf::IsElfMagic(payload, held)) {
            if (extent != vqc::elf::ElfSize(payload, held)) abort();
        } else if (vqc::CodeObject::IsOffloadBundle(payload, held)) {
            vqc::OffloadBundle bundle;
            const bool read = vqc::CodeObject::ReadOffloadBundle(payload, held, bundle) == VQC_STATUS_SUCCESS;
            if (extent != (read ? bundle.extent : 0)) abort();
        }
    }
    // The header alone, validated where it is cut short: only a whole
    // header that matches passes.
    size_t cut = length < header.size() ? length : header.size();
    char* start = file;
    const bool whole = cut == header.size() && memcmp(file, header.data(), cut) == 0;
    if (cut != 0 && cache.headerValidation(start, cut) != whole) abort();

    for (size_t at = 0; at + 8 <= length; at += 8) {
        uint64_t got = 0, want = 0;
        const bool ok = parseCountField(file + at, got);
        if (ok != referenceCount(data + 1 + at, want) || (ok && got != want)) abort();
    }
    free(file);
    return 0;
}
