/*
 * Builds device code for the recompilation tests and reads it back. fatBinaryOf runs the zado
 * driver twice, from source to device bitcode and from bitcode to a fat binary, in a numbered
 * subfolder of one temporary folder that lasts the whole test program, and keeps each result under
 * a mutex. bundleEntries and loadSegments take such outputs apart through the library's bundle and
 * ELF readers.
 */
#include "support/recompile_fixtures.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"

namespace vqtest {

const char kRecompileSource[] =
    "extern \"C\" { __device__ int counter = 5; __device__ long table[4] = {1, 2, 3, 4};\n"
    "__device__ int zeroed; __device__ float big[64]; }\n"
    "extern \"C\" __global__ void vscale(float* p, float s) {\n"
    "  p[threadIdx.x] *= s * counter + table[threadIdx.x & 3]; zeroed += 1; big[threadIdx.x & 63] = s; }\n";

const std::string& fatBinaryOf(const std::string& source, const std::vector<std::string>& archs) {
    static std::mutex mutex;
    // Keyed by source and architecture list; std::map keeps returned references valid as entries
    // are added.
    static std::map<std::pair<std::string, std::vector<std::string>>, std::string> made;
    static TempDir folder;
    std::lock_guard<std::mutex> lock(mutex);
    std::string& out = made[{source, archs}];
    // An entry left empty, as after a failed build, is built again on the next call.
    if (!out.empty()) return out;
    // Numbered by the map's size after the entry is added, so the first pair builds in <folder>/1.
    const std::string dir = folder.path() + "/" + std::to_string(made.size());
    mkdir(dir.c_str(), 0755);
    // TOVU_PATH is set for the whole process, and the drivers started below inherit it.
    setenv("TOVU_PATH", toolchainDir().c_str(), 1);
    EXPECT_TRUE(writeText(dir + "/k.cpp", source));
    // EXPECT rather than ASSERT: a failed step is recorded and the rest still runs.
    RunResult bc = runDriver(dir, "zado", {"-x", "tovu", "--device-bc", "k.cpp", "-o", "k.bc"});
    EXPECT_EQ(bc.status, 0) << bc.out << bc.err;
    std::vector<std::string> args = {"--fatbin", "k.bc"};
    for (const std::string& arch : archs) args.push_back("--offload-arch=" + arch);
    args.insert(args.end(), {"-o", "k.vqfb"});
    RunResult fb = runDriver(dir, "zado", args);
    EXPECT_EQ(fb.status, 0) << fb.out << fb.err;
    out = readText(dir + "/k.vqfb");
    return out;
}

std::map<std::string, std::string> bundleEntries(const std::string& bundle) {
    vqc::OffloadBundle read;
    EXPECT_EQ(vqc::CodeObject::ReadOffloadBundle(bundle.data(), bundle.size(), read), VQC_STATUS_SUCCESS);
    std::map<std::string, std::string> entries;
    for (const auto& entry : read.entries) {
        std::string_view id;
        if (vqc::CodeObject::TripleTargetId(entry.triple, id)) {
            // Entries whose triple yields no target id are left out; a repeated id keeps the last
            // entry.
            entries[std::string(id)] = bundle.substr(entry.offset, entry.size);
        }
    }
    return entries;
}

std::vector<std::pair<uint64_t, uint64_t>> loadSegments(const void* data, size_t size) {
    std::unique_ptr<vqc::elf::Image> elf(vqc::elf::NewElf64Image());
    std::vector<std::pair<uint64_t, uint64_t>> loads;
    if (elf == nullptr || !elf->initAsBuffer(data, size)) {
        ADD_FAILURE() << "not an ELF image";
        return loads;
    }
    for (size_t i = 0; i < elf->segmentCount(); ++i) {
        vqc::elf::Segment* segment = elf->segment(i);
        // Only PT_LOAD segments, in program-header order.
        if (segment->type() == PT_LOAD) loads.emplace_back(segment->vaddr(), segment->align());
    }
    return loads;
}

}  // namespace vqtest
