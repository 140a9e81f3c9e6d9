// Writes the seed corpus of binary_cache_fuzz into a folder (committed under
// fuzz/corpus/binary_cache_fuzz/): per expected build, the selector byte,
// the header the cache's writer produces and a payload. Not part of the
// build; from the source root, after `make build`:
//   c++ -std=c++17 -Isrc -Iinclude -Iplatform/vqanalyzer fuzz/binary_cache_corpus.cpp \
//       build/libvqc_core.a build/libvqanalyzer.so -lcryptopp -o /tmp/binary_cache_corpus
//   LD_LIBRARY_PATH=build /tmp/binary_cache_corpus fuzz/corpus/binary_cache_fuzz
#include <cstdio>
#include <string>

#include "binary_cache_builds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (int s = 0; s < fuzzcache::kBuilds; ++s) {
        fuzzcache::Build build(s);
        std::string header;
        if (!build.cache->headerBytes(header)) return 1;
        const std::string seed = std::string(1, static_cast<char>(s)) + header + "PAYLOAD";
        const std::string path = std::string(argv[1]) + "/build" + std::to_string(s);
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(seed.data(), 1, seed.size(), f) != seed.size()) {
            perror(path.c_str());
            return 1;
        }
        fclose(f);
    }
    return 0;
}
