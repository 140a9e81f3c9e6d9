// Shared by the seed-corpus writers (fuzz/*_corpus.cpp): one seed file,
// written whole, or a message naming it.
#ifndef VQC_FUZZ_CORPUS_SEED_H
#define VQC_FUZZ_CORPUS_SEED_H

#include <cstdio>
#include <string>

namespace vqfuzz {

inline bool writeSeed(const std::string& path, const void* bytes, size_t size) {
    FILE* f = fopen(path.c_str(), "wbe");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    const bool written = fwrite(bytes, 1, size, f) == size;
    if (fclose(f) != 0 || !written) {
        perror(path.c_str());
        return false;
    }
    return true;
}

inline bool writeSeed(const std::string& path, const std::string& bytes) {
    return writeSeed(path, bytes.data(), bytes.size());
}

}  // namespace vqfuzz

#endif  // VQC_FUZZ_CORPUS_SEED_H
