/*
 * Builds, once per test program, the device artifacts that the module tests load. It writes three
 * small sources into a temporary folder that lives for the whole run, then runs a chain of
 * toolchain commands over them. It reads the results back and adds a compressed copy and a copy
 * with its entries' data reversed. moduleInputs() does this on first call through a function-local
 * static; the first failing command stops the chain and keeps its output in failure, which leaves
 * the later fields empty.
 */
#include "support/module_inputs.h"

#include <vector>

#include "support/bundle_writer.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc_code_object.h"

namespace vqtest {

namespace {

const char* kModuleSource = R"(
__device__ int counter = 7;
__device__ int zeros[16];
__device__ double mv asm("mv") = 1.5;
__device__ double* mv_managed asm("mv.managed") = &mv;
__device__ char vqDeviceMemoryInfo[64];
extern "C" __global__ void vscale(float* p, float s) {
    p[threadIdx.x] *= s + counter + zeros[threadIdx.x & 15] + mv + vqDeviceMemoryInfo[0];
}
template <typename T> __global__ void tscale(T* p, T s) { p[threadIdx.x] *= s; }
template __global__ void tscale<float>(float*, float);
)";

// Runs one command in the folder with TOVU_PATH set to the toolchain folder; on a nonzero status
// it records the program name with its output and error text and returns false.
bool step(const std::string& dir, std::vector<std::string> argv, std::string& failure) {
    RunOptions options;
    options.cwd = dir;
    options.env = {"TOVU_PATH=" + toolchainDir()};
    RunResult r = run(argv, options);
    if (r.status == 0) return true;
    failure = argv[0] + " failed: " + r.out + r.err;
    return false;
}

// The bundle again, its entries' bytes laid out last entry first.
std::string reverseEntries(const std::string& bundle, std::string& failure) {
    vqc::OffloadBundle read;
    if (vqc::CodeObject::ReadOffloadBundle(bundle.data(), bundle.size(), read) != VQC_STATUS_SUCCESS) {
        failure = "the stand-in's fat binary is not a bundle";
        return std::string();
    }
    std::vector<BundleEntry> entries;
    // Each entry's bytes are cut from the original at its recorded offset and size and keep their
    // triple; they are then packed again with reverseData set.
    for (const vqc::OffloadBundleEntry& e : read.entries) {
        entries.emplace_back(std::string(e.triple), bundle.substr(e.offset, e.size));
    }
    BundleOptions options;
    options.reverseData = true;
    return writeBundle(entries, options);
}

ModuleInputs makeInputs() {
    // Static so the folder, and every file the returned paths name, outlive this call.
    static TempDir folder;
    ModuleInputs in;
    const std::string d = folder.path();
    in.dir = d;
    writeText(d + "/k.cpp", kModuleSource);
    writeText(d + "/h.c", "int host_add(int v) { return v + 1; }\n");
    writeText(d + "/v.cl", "__kernel void vfill(__global float* p, float v) { p[0] = v; }\n");
    const std::string zado = toolchainProgram("zado");
    std::string& f = in.failure;
    in.fatbinFile = d + "/k.vqfb";
    in.executableFile = d + "/k.out";
    in.deviceObjectFile = d + "/k.o";
    in.bitcodeFile = d + "/k.bc";
    in.hostObjectFile = d + "/h.o";
    in.archiveFile = d + "/libh.a";
    in.compressedFile = d + "/k.ccob";
    in.openclBitcodeFile = d + "/v.bc";
    // The && chain stops at the first failing step, so failure names that command; the order
    // matters because later steps consume the bitcode and objects made by earlier ones.
    const bool ok =
        step(d, {zado, "-x", "tovu", "--device-bc", d + "/k.cpp", "-o", in.bitcodeFile}, f) &&
        step(d, {zado, "-device-obj", "--offload-arch=vorta1000", in.bitcodeFile, "-o", in.deviceObjectFile}, f) &&
        step(d, {zado, "-device-bin", in.deviceObjectFile, "-o", in.executableFile}, f) &&
        step(d,
             {zado, "--fatbin", "--offload-arch=vorta1000", "--offload-arch=vorta1500", in.bitcodeFile, "-o",
              in.fatbinFile},
             f) &&
        step(d, {zado, "--fatbin", "--offload-arch=vorta1000", in.bitcodeFile, "-o", d + "/k1000.vqfb"}, f) &&
        step(d, {toolchainProgram("zado-ocl"), "--emit-bc", d + "/v.cl", "-o", in.openclBitcodeFile}, f) &&
        step(d, {kClang, "-c", d + "/h.c", "-o", in.hostObjectFile}, f) &&
        step(d, {kLlvmAr, "rc", in.archiveFile, in.hostObjectFile}, f);
    if (!ok) return in;
    in.fatbin = readText(in.fatbinFile);
    in.fatbin1000 = readText(d + "/k1000.vqfb");
    in.executable = readText(in.executableFile);
    in.deviceObject = readText(in.deviceObjectFile);
    in.bitcode = readText(in.bitcodeFile);
    in.openclBitcode = readText(in.openclBitcodeFile);
    // The compressed copy also goes to disk, so tests can load it by path as well as from bytes.
    in.compressed = compressArtifact(in.fatbin);
    writeText(in.compressedFile, in.compressed);
    // A fat binary that cannot be read as a bundle leaves reversed empty and sets failure, even
    // after every command succeeded.
    in.reversed = reverseEntries(in.fatbin, f);
    return in;
}

}  // namespace

const ModuleInputs& moduleInputs() {
    // Made on the first call; later calls return the same result, a failure included.
    static const ModuleInputs inputs = makeInputs();
    return inputs;
}

}  // namespace vqtest
