// Writes the seed corpus of fatbinary_info_fuzz into a folder (committed
// under fuzz/corpus/fatbinary_info_fuzz/): the selector byte, then bundles
// from the tests' bundle writer, a bare device code object and a small
// stand-in fat binary. Not part of the build; from the source root, after
// `make build`:
//   c++ -std=c++17 -Itests -Isrc -Iinclude -Iplatform/vqanalyzer fuzz/fatbinary_info_corpus.cpp \
//       build/tests/libvqc_test_support.a build/libvqc_core.a build/libvqanalyzer.so \
//       -DVQC_TOOLCHAIN_DIR='"'$PWD/build/toolchain'"' -lgtest -lelf -lzstd -lcryptopp -lmsgpackc -pthread \
//       -o /tmp/fatbinary_info_corpus
//   LD_LIBRARY_PATH=build /tmp/fatbinary_info_corpus fuzz/corpus/fatbinary_info_fuzz
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "corpus_seed.h"
#include "support/bundle_writer.h"
#include "support/registry_fixtures.h"

namespace {

bool save(const std::string& folder, const std::string& name, char mode, const std::string& bytes) {
    return vqfuzz::writeSeed(folder + "/" + name, std::string(1, mode) + bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::string code = vqtest::deviceCode();
    std::vector<vqtest::BundleEntry> compatible = {{"host-x86_64-unknown-linux-gnu", "host"},
                                                   {vqtest::pzcTriple("vorta1000"), code},
                                                   {vqtest::pzcTriple("vorta1501"), code},
                                                   {vqtest::pzcTriple("vorta1000-bc"), "BC\xc0\xde"}};
    const std::string own = vqtest::bundleOf({{"vorta1000", code}, {"vorta1000-bc", "BC\xc0\xde"}});
    const std::string& standIn = vqtest::driverFatBinary({"vorta1000", "vorta1500"});
    bool ok = save(folder, "bundle_own", 0, own) && save(folder, "bundle_compatible", 1, writeBundle(compatible)) &&
              save(folder, "bundle_policy_in_place", 4, own) && save(folder, "bundle_compressed", 8, own) &&
              save(folder, "device_code", 0, code) && !standIn.empty() &&
              save(folder, "stand_in_fat_binary", 1, standIn);
    return ok ? 0 : 1;
}
