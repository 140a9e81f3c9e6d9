// A host program as the platform's compiler builds one: its fat binary sits
// in its read-only data and its start-up code registers it with
// libvqcompiler.so, the only library of the platform it links. main plays
// the host runtime: it adds devices, initialises and looks everything up,
// printing what it finds; it exits 0 when every check held.
//
//   vqc_host_program                 devices vorta1002 and vorta1503
//   vqc_host_program missing         vorta1002 and vorta2000 (not in the fat binary)
//   vqc_host_program library PATH    also dlopens the host library PATH after
//                                    initialisation, looks up its stub, dlcloses it
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "start_up.h"

VQ_EMBED_FATBIN(vqHostFatbin, VQ_FATBIN);

int counter[4];

namespace {

StartUp startUp;

__attribute__((constructor)) void registerDeviceCode() {
    startUp.registerAll(vqHostFatbin, reinterpret_cast<const void*>(&scale),
                        reinterpret_cast<const void*>(&fill<int>), counter);
    std::atexit([] { __vqUnregisterFatBinary(startUp.handle); });
}

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("failed: %s\n", what.c_str());
        ++failures;
    }
}

struct Device {
    int id;
    std::string arch;
};

void addDevices(const std::vector<Device>& devices) {
    for (Device d : devices) {
        check(vqcAddDevice(d.id, d.arch) == VQC_STATUS_SUCCESS, "vqcAddDevice " + d.arch);
        check(vqcSetDeviceIsa(d.arch, d.arch) == VQC_STATUS_SUCCESS, "vqcSetDeviceIsa " + d.arch);
    }
    check(vqcInit() == VQC_STATUS_SUCCESS, "vqcInit");
}

// Prints the kernel of one stub on one device and checks its handle: the
// same one on every call, and the stub again from the handle.
vqFunction_t showKernel(const char* name, const void* stub, int device) {
    vqFunction_t function = nullptr, again = nullptr;
    vqc_status_t status = vqcStatGetFunc(&function, stub, device);
    if (status != VQC_STATUS_SUCCESS) {
        std::printf("  stub %s: %d\n", name, status);
        return nullptr;
    }
    check(vqcStatGetFunc(&again, stub, device) == VQC_STATUS_SUCCESS && again == function, "same handle");
    void* back = nullptr;
    check(vqcStatGetSymbol(&back, function) == VQC_STATUS_SUCCESS && back == stub, "vqcStatGetSymbol round trip");

    vqc::Kernel* kernel = nullptr;
    check(vqcStatGetKernel(&kernel, stub, device) == VQC_STATUS_SUCCESS && kernel != nullptr, "vqcStatGetKernel");
    if (kernel == nullptr) return function;
    std::printf("  kernel %s args", kernel->kernelName.c_str());
    for (const vqc::KernelParameterDescriptor* arg : kernel->kernelSignature) {
        if (arg->param_type < vqc::HIDDEN_NONE) std::printf(" %zu@%zu", size_t(arg->size), size_t(arg->offset));
    }
    std::printf("\n");
    return function;
}

void showDevice(const Device& d, std::set<vqFunction_t>& handles) {
    std::printf("device %d %s\n", d.id, d.arch.c_str());
    const std::pair<const char*, const void*> stubs[] = {{"scale", reinterpret_cast<const void*>(&scale)},
                                                          {"fill<int>", reinterpret_cast<const void*>(&fill<int>)}};
    for (const auto& [name, stub] : stubs) {
        if (vqFunction_t f = showKernel(name, stub, d.id)) {
            check(handles.insert(f).second, "one handle per stub and device");
        }
    }
    vqDeviceptr_t address = nullptr;
    size_t size = 0;
    vqc_status_t status = vqcStatGetGlobalVar(&address, &size, counter, d.id);
    if (status == VQC_STATUS_SUCCESS) {
        std::printf("  variable counter size %zu\n", size);
    } else {
        std::printf("  variable counter: %d\n", status);
    }
}

// A host library loaded after initialisation registers its own fat binary,
// which is digested at once; once unloaded its stub is unknown.
void hostLibrary(const char* path, int device) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    check(library != nullptr, std::string("dlopen: ") + (library ? "" : dlerror()));
    if (library == nullptr) return;
    auto stubOf = reinterpret_cast<const void* (*)()>(dlsym(library, "vqHostLibraryStub"));
    check(stubOf != nullptr, "vqHostLibraryStub");
    if (stubOf == nullptr) return;
    const void* stub = stubOf();
    vqFunction_t function = nullptr;
    std::printf("library stub: %d\n", vqcStatGetFunc(&function, stub, device));
    vqc::Kernel* kernel = nullptr;
    if (vqcStatGetKernel(&kernel, stub, device) == VQC_STATUS_SUCCESS) {
        std::printf("library kernel %s\n", kernel->kernelName.c_str());
    }
    check(dlclose(library) == 0, "dlclose");
    std::printf("library stub after dlclose: %d\n", vqcStatGetFunc(&function, stub, device));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::vector<Device> devices =
        mode == "missing" ? std::vector<Device>{{0, "vorta1002"}, {1, "vorta2000"}}
                          : std::vector<Device>{{0, "vorta1002"}, {1, "vorta1503"}};
    addDevices(devices);
    std::set<vqFunction_t> handles;
    for (const Device& d : devices) showDevice(d, handles);
    if (mode == "library" && argc > 2) hostLibrary(argv[2], 0);
    return failures == 0 ? 0 : 1;
}
