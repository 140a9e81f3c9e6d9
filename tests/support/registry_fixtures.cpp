/*
 * Makes the device code, bundles and fat binaries that the registry tests feed to the library, and
 * readies the library's own registry once. deviceCode describes a code object with CodeObjectSpec
 * and turns it into bytes; bundleOf names each entry by pzcTriple of its target id;
 * driverFatBinary runs zado once per architecture list and keeps the result; libraryDevicesReady
 * remembers the status of its single attempt.
 */
#include "support/registry_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "support/bundle_writer.h"
#include "support/code_object_builder.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc/vqc_api.h"

namespace vqtest {

std::string deviceCode(const std::string& kernel) {
    CodeObjectSpec spec;
    spec.addKernel(kernel);
    spec.addDynamicParallelismKernel(kernel);
    spec.addRuntimeHandle(kernel);
    spec.addData("counter", ".data", 4);
    spec.addManaged("mv", 8);
    spec.addData("tiny", ".data", 4);
    spec.addRela(".data", {Rela(0, "counter", 1, 2)});
    Metadata md;
    md.version = std::vector<uint64_t>{2, 1};
    KernelMeta k;
    k.name = kernel;
    k.kernarg_size = 16;
    // The offsets and sizes fit kernarg_size 16: p at 0 takes 8 bytes, s at 8 takes 4.
    k.args = {{"p", "float*", 8, 0, "global_buffer"}, {"s", "float", 4, 8, "by_value"}};
    md.kernels.push_back(k);
    spec.addMetadata(md);
    // Load segments at 0x1000, 0x4000 and 0x8000, so none starts at address 0; the writable one
    // holds both .data and .bss.
    spec.segments = std::vector<Segment>{loadSegment(PF_R, {".note", ".rodata"}, 0x1000),
                                         loadSegment(PF_R | PF_X, {".text"}, 0x4000),
                                         loadSegment(PF_R | PF_W, {".data", ".bss"}, 0x8000)};
    const Bytes bytes = buildCodeObject(spec);
    return std::string(bytes.begin(), bytes.end());
}

std::string bundleOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<BundleEntry> list;
    for (const auto& entry : entries) list.emplace_back(pzcTriple(entry.first), entry.second);
    return writeBundle(list);
}

const std::string& driverFatBinary(const std::vector<std::string>& archs) {
    static std::mutex mutex;
    static std::map<std::vector<std::string>, std::string> made;
    static TempDir folder;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = made.find(archs);
    // A failed build leaves an empty entry, which is found here and returned again without a new
    // attempt.
    if (it != made.end()) return it->second;
    const std::string dir = folder.path();
    setenv("TOVU_PATH", toolchainDir().c_str(), 1);
    writeText(dir + "/k.cpp", "extern \"C\" __global__ void vscale(float* p, float s) { p[threadIdx.x] *= s; }\n");
    std::string& out = made[archs];
    RunResult bc = runDriver(dir, "zado", {"-x", "tovu", "--device-bc", dir + "/k.cpp", "-o", dir + "/k.bc"});
    if (bc.status != 0) {
        ADD_FAILURE() << "zado --device-bc: " << bc.out << bc.err;
        return out;
    }
    std::vector<std::string> args = {"--fatbin", dir + "/k.bc"};
    for (const std::string& arch : archs) args.push_back("--offload-arch=" + arch);
    // All lists share one folder: k.cpp and k.bc are rewritten each time, while the output is
    // numbered by the map's size after insertion, so the first list keeps k1.vqfb.
    const std::string file = dir + "/k" + std::to_string(made.size()) + ".vqfb";
    args.insert(args.end(), {"-o", file});
    RunResult fb = runDriver(dir, "zado", args);
    if (fb.status != 0) {
        ADD_FAILURE() << "zado --fatbin: " << fb.out << fb.err;
        return out;
    }
    out = readText(file);
    return out;
}

vqc_status_t libraryDevicesReady() {
    // Set once, thread-safely, on the first call; vqcInit runs only when vqcAddDevice succeeded,
    // and that one status is returned to every later call.
    static const vqc_status_t ready = [] {
        std::string arch = "vorta1000";
        const vqc_status_t added = vqcAddDevice(0, arch);
        return added != VQC_STATUS_SUCCESS ? added : vqcInit();
    }();
    return ready;
}

}  // namespace vqtest
