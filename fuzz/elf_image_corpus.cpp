// Writes the seed corpus of elf_image_fuzz into a folder (committed under
// fuzz/corpus/elf_image_fuzz/). Not part of the build; from the source root:
//   c++ -std=c++17 -Itests fuzz/elf_image_corpus.cpp tests/support/elf_writer.cpp \
//       tests/support/elf_image_samples.cpp -o /tmp/elf_image_corpus
//   /tmp/elf_image_corpus fuzz/corpus/elf_image_fuzz
// The folder also holds a small object from clang-14 -c and its ld.lld-14
// shared link (seed_clang.o, seed_lld.so).
#include <cstdio>
#include <string>

#include "corpus_seed.h"
#include "support/elf_image_samples.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const auto& seed : vqtest::elfImageSeeds()) {
        const std::string path = std::string(argv[1]) + "/seed_" + seed.first;
        if (!vqfuzz::writeSeed(path, seed.second.data(), seed.second.size())) return 1;
    }
    return 0;
}
