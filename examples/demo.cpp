// Demo of libvqcompiler as the platform uses it, through its exports only:
// compiles device code with the platform's compiler driver into a fat
// binary for vorta1000 and vorta1500, registers it as a host program's
// start-up code would, adds a vorta1002 and a vorta1503 device, and prints
// per device the kernels with their arguments, the image segments and the
// total image size.
//
// usage: vqc_demo [SOURCE]   (default: examples/demo_kernels.cpp)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <vqc/vqc_api.h>

extern char** environ;

namespace {

const char* paramKind(vqc::param_type_t t) {
    switch (t) {
        case vqc::BY_VALUE: return "by value";
        case vqc::GLOBAL_BUFFER: return "global buffer";
        case vqc::DYNAMIC_SHARED_POINTER: return "dynamic shared pointer";
        case vqc::IMAGE: return "image";
        case vqc::SAMPLER: return "sampler";
        default: return "hidden";
    }
}

// Runs the program (no shell) and tells whether it exited 0.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fat binary of the source, built in a temporary folder that is removed
// afterwards; empty on failure.
std::vector<char> buildFatBinary(const std::string& source) {
    const std::string zado = std::string(std::getenv("TOVU_PATH")) + "/pzgpu_llvm/bin/zado";
    char dirTemplate[] = "/tmp/vqc_demo_XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) return {};
    const std::string dir = dirTemplate, bc = dir + "/kernels.bc", fatbin = dir + "/kernels.fatbin";
    std::vector<char> bytes;
    if (run({zado, "-x", "tovu", "--device-bc", source, "-o", bc}) &&
        run({zado, "--fatbin", "--offload-arch=vorta1000", "--offload-arch=vorta1500", bc, "-o", fatbin})) {
        std::ifstream in(fatbin, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::remove(bc.c_str());
    std::remove(fatbin.c_str());
    rmdir(dir.c_str());
    return bytes;
}

struct Device {
    int id;
    std::string arch;
};

void showDevice(const Device& device, const std::vector<const char*>& stubs) {
    printf("\ndevice %d (%s)\n", device.id, device.arch.c_str());
    std::vector<vqc::ImageInfo*> images;
    if (vqc_status_t status = vqcStatGetAllImageInfo(device.id, images); status != VQC_STATUS_SUCCESS) {
        printf("  no image: status %d\n", status);
        return;
    }
    for (const vqc::ImageInfo* image : images) {
        printf("  image of %zu bytes in host memory at %p\n", image->memory_size_, image->memory_);
        for (size_t i = 0; i < image->segments_size_.size() && image->segments_size_[i] != 0; ++i) {
            printf("    segment %zu: offset 0x%zx, %zu bytes, align 0x%zx\n", i, image->segments_offset_[i],
                   image->segments_size_[i], image->segments_align_[i]);
        }
    }
    for (const char* stub : stubs) {
        vqc::Kernel* kernel = nullptr;
        if (vqcStatGetKernel(&kernel, stub, device.id) != VQC_STATUS_SUCCESS) continue;
        printf("  kernel %s: %u explicit arguments (%u bytes), max block %u\n", kernel->kernelName.c_str(),
               kernel->explicit_kernelarg_count, kernel->explicit_kernelarg_size, kernel->max_block_size);
        for (const vqc::KernelParameterDescriptor* a : kernel->kernelSignature) {
            printf("    %-10s offset %2llu size %2llu  %s\n", a->name.c_str(),
                   static_cast<unsigned long long>(a->offset), static_cast<unsigned long long>(a->size),
                   paramKind(a->param_type));
        }
    }
    size_t total = 0;
    if (vqcStatGetTotalImageSize(device.id, total) == VQC_STATUS_SUCCESS) printf("  total image size %zu bytes\n", total);
}

}  // namespace

int main(int argc, char** argv) {
    // The toolchain: TOVU_PATH, or the tree this build laid out.
    setenv("TOVU_PATH", VQC_TOOLCHAIN_DIR, 0);
    const std::string source = argc > 1 ? argv[1] : VQC_DEMO_KERNELS;
    std::vector<char> fatbin = buildFatBinary(source);
    if (fatbin.empty()) {
        fprintf(stderr, "compiling %s failed\n", source.c_str());
        return 1;
    }
    printf("compiled %s into a %zu-byte fat binary for vorta1000 and vorta1500\n", source.c_str(), fatbin.size());

    // What a host program's start-up code does, then the host runtime's set-up.
    __TovuFatBinaryWrapper wrapper{0x544F5655u, 1u, fatbin.data(), nullptr};
    vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&wrapper);
    if (handle == nullptr) return 1;
    const std::vector<Device> devices = {{0, "vorta1002"}, {1, "vorta1503"}};
    for (Device d : devices) {
        vqcAddDevice(d.id, d.arch);
        vqcSetDeviceIsa(d.arch, d.arch);
    }
    vqcInit();

    // One stub per kernel name the images hold (a host program has one
    // function of its own per kernel; here, one byte each).
    std::set<std::string> names;
    for (const Device& d : devices) {
        std::vector<vqc::ImageInfo*> images;
        vqcStatGetAllImageInfo(d.id, images);
        for (const vqc::ImageInfo* image : images) names.insert(image->kernel_names_.begin(), image->kernel_names_.end());
    }
    std::unique_ptr<char[]> stubBytes(new char[names.size() + 1]);
    std::vector<const char*> stubs;
    for (const std::string& name : names) {
        const char* stub = &stubBytes[stubs.size()];
        __vqRegisterFunction(handle, stub, const_cast<char*>(name.c_str()), name.c_str(), -1u, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
        stubs.push_back(stub);
    }
    printf("registered %zu kernels\n", stubs.size());
    for (const Device& d : devices) showDevice(d, stubs);
    __vqUnregisterFatBinary(handle);
    return 0;
}
