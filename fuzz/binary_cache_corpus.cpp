// Writes the seed corpus of binary_cache_fuzz into a folder (committed under
// fuzz/corpus/binary_cache_fuzz/): the selector byte, then a cache file as
// the cache's own writer writes it for that expected build, whose payload is
// a result the build pipeline got from the driver stand-in (the tests'
// storedPayloadKinds: wrapped bitcode, device object and executable, fat
// binary, and raw bitcode and a compressed artifact made of them). Every
// build gets the wrapped bitcode ("build<s>"); builds 1 and 6 get every kind
// ("build<s>_<kind>"). Not part of the build; from the source root, after
// `make build`:
//   c++ -std=c++17 -Itests -Isrc -Iinclude -Iplatform/vqanalyzer fuzz/binary_cache_corpus.cpp \
//       build/tests/libvqc_test_support.a build/libvqc_core.a build/libvqanalyzer.so \
//       -lgtest -lelf -lzstd -lcryptopp -lmsgpackc -pthread -o /tmp/binary_cache_corpus
//   LD_LIBRARY_PATH=build /tmp/binary_cache_corpus fuzz/corpus/binary_cache_fuzz
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "binary_cache_builds.h"
#include "corpus_seed.h"
#include "support/binary_cache_fixture.h"
#include "support/files.h"

namespace {

// The cache file the writer makes of `payload` for the build.
bool cacheFile(BinaryCache& cache, const std::string& payload, std::string& file) {
    char path[] = "/tmp/binary_cache_seed_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    void* data = const_cast<char*>(payload.data());
    size_t size = payload.size();
    const bool written = cache.saveBinaryDataToCacheFileWithLock(data, size, fd, -1);
    close(fd);
    file = vqtest::readText(path);
    unlink(path);
    return written && file.size() > payload.size();
}

bool save(const std::string& path, int selector, const std::string& file) {
    return vqfuzz::writeSeed(path, std::string(1, static_cast<char>(selector)) + file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::vector<vqtest::PayloadKind>& kinds = vqtest::storedPayloadKinds();
    for (const vqtest::PayloadKind& kind : kinds) {
        if (kind.bytes.empty()) {
            fprintf(stderr, "no %s from the driver stand-in\n", kind.name.c_str());
            return 1;
        }
    }
    for (int s = 0; s < fuzzcache::kBuilds; ++s) {
        fuzzcache::Build build(s);
        for (const vqtest::PayloadKind& kind : kinds) {
            const bool first = &kind == &kinds.front();
            if (!first && s != 1 && s != 6) continue;
            std::string name = "build" + std::to_string(s);
            if (!first) {
                name += "_";
                for (char c : kind.name) name += c == ' ' ? '_' : c;
            }
            std::string file;
            if (!cacheFile(*build.cache, kind.bytes, file) || !save(std::string(argv[1]) + "/" + name, s, file)) {
                return 1;
            }
        }
    }
    return 0;
}
