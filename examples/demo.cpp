// Demo of libvqcompiler: compiles a few kernels with the platform's compiler
// driver into a device code object, then reads it back with the library and
// prints what it finds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/tool.h"
#include "utils/uuid.h"
#include "vqc_code_object.h"
#include "vqc_fatbinary_dev_info.h"

extern char** environ;

namespace {

const char* paramKind(vqc::param_type_t t) {
    switch (t) {
        case vqc::BY_VALUE: return "by value";
        case vqc::GLOBAL_BUFFER: return "global buffer";
        case vqc::DYNAMIC_SHARED_POINTER: return "dynamic shared pointer";
        case vqc::IMAGE: return "image";
        case vqc::SAMPLER: return "sampler";
        default: return "hidden/other";
    }
}

bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    printf("libvqcompiler demo\n");
    printf("  logger registered: \"%s\"\n", g_vqCompilerLogger ? g_vqCompilerLogger->name().c_str() : "(none)");
    printf("  architectures known: %zu (%zu with compatible fall-backs)\n", vqc::CodeObject::nameTripleList.size(),
           vqc::CodeObject::isaCompatibleList.size());

    // The toolchain: TOVU_PATH, or the tree this build laid out.
    if (getenv("TOVU_PATH") == nullptr) setenv("TOVU_PATH", VQC_TOOLCHAIN_DIR, 1);
    std::string bin;
    if (!getCompilerPath(bin)) return 1;
    printf("  toolchain: %s\n", bin.c_str());
    if (getTovuSdkLlvmVersion()) {
        printf("  installed LLVM: %u.%u.%u\n", g_tovuSdkLvmVersion.major, g_tovuSdkLvmVersion.minor,
               g_tovuSdkLvmVersion.patch);
    }

    std::string source = argc > 1 ? argv[1] : VQC_DEMO_KERNELS;
    std::string dir = "/tmp/vqc_demo_" + generate_hex(8);
    if (mkdir_p(dir.c_str(), 0700) != 0) return 1;
    std::string zado = bin + "/zado";
    bool built = run({zado, "-x", "tovu", "--device-bc", source, "-o", dir + "/k.bc"}) &&
                 run({zado, "-device-obj", dir + "/k.bc", "-o", dir + "/k.o"}) &&
                 run({zado, "-device-bin", dir + "/k.o", "-o", dir + "/k.so"});
    char* image = nullptr;
    size_t size = 0;
    bool loaded = built && LoadDataFromFile(&image, &size, (dir + "/k.so").c_str());
    deleteDir(dir.c_str());
    if (!loaded) {
        fprintf(stderr, "compiling %s failed\n", source.c_str());
        return 1;
    }
    printf("\ncompiled %s into a %zu-byte device code object\n", source.c_str(), size);

    vqc::FatBinaryDeviceInfo code(image, size, "vorta1000", false);
    if (!code.Build()) {
        fprintf(stderr, "the code object could not be read\n");
        free(image);
        return 1;
    }
    vqc::ImageInfo* info = nullptr;
    code.GetImageInfo(&info);
    printf("loaded into host memory: %zu bytes at %p, linked by LLD %u.%u.%u\n", info->memory_size_, info->memory_,
           info->llvmVersion.major, info->llvmVersion.minor, info->llvmVersion.patch);
    for (size_t i = 0; i < 4 && info->segments_size_[i] != 0; ++i) {
        printf("  segment %zu: vaddr 0x%zx, %zu bytes, align 0x%zx\n", i, info->segments_offset_[i],
               info->segments_size_[i], info->segments_align_[i]);
    }

    std::vector<std::string> names;
    code.GetAllKernelNames(names);
    printf("\n%zu kernels\n", names.size());
    for (const std::string& name : names) {
        vqc::Kernel* k = nullptr;
        if (!code.GetKernel(&k, name, false)) continue;
        printf("  %s: descriptor at 0x%zx, %u explicit arguments (%u bytes), max block %u, private %u, shared %u\n",
               name.c_str(), k->offset, k->explicit_kernelarg_count, k->explicit_kernelarg_size, k->max_block_size,
               k->private_segment_size, k->share_memory_size);
        for (const vqc::KernelParameterDescriptor* a : k->kernelSignature) {
            printf("    %-10s offset %2llu size %2llu  %s\n", a->name.c_str(), static_cast<unsigned long long>(a->offset),
                   static_cast<unsigned long long>(a->size), paramKind(a->param_type));
        }
    }

    code.GetAllVariableNames(names);
    printf("\n%zu variables\n", names.size());
    for (std::string& name : names) {
        void* address = nullptr;
        size_t bytes = 0;
        if (code.GetDeviceVar(&address, &bytes, name)) printf("  %s at %p, %zu bytes\n", name.c_str(), address, bytes);
    }
    size_t dataOffset = 0, dataSize = 0;
    code.GetDataSegmentInfo(dataOffset, dataSize);
    printf("data segment: vaddr 0x%zx, %zu bytes\n", dataOffset, dataSize);
    free(image);
    return 0;
}
