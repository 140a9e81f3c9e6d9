// A program whose own exit handler runs after libvqcompiler.so's: it
// registers the handler first, then loads the library with dlopen and
// registers a fat binary through it. At exit the registry is destroyed
// first; the handler's unregistration then does nothing (and nothing
// leaks: the registry deleted what was still registered).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <vqc/vqc_api.h>

#include "start_up.h"

VQ_EMBED_FATBIN(vqLateFatbin, VQ_FATBIN);

namespace {

using RegisterFatBinary = vqc::FatBinaryInfo** (*)(const void*);
using UnregisterFatBinary = void (*)(vqc::FatBinaryInfo**);
using AddDevice = vqc_status_t (*)(int, std::string&);
using Init = vqc_status_t (*)();

UnregisterFatBinary unregisterFatBinary = nullptr;
vqc::FatBinaryInfo** handle = nullptr;
__TovuFatBinaryWrapper wrapper{0x544F5655u, 1u, vqLateFatbin, nullptr};

template <typename F>
F symbol(void* library, const char* name) {
    F f = reinterpret_cast<F>(dlsym(library, name));
    if (f == nullptr) {
        std::printf("failed: dlsym %s\n", name);
        std::exit(1);
    }
    return f;
}

}  // namespace

int main() {
    std::atexit([] {
        unregisterFatBinary(handle);
        std::printf("unregistered after the library's exit handler\n");
    });
    void* library = dlopen(VQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("failed: dlopen: %s\n", dlerror());
        return 1;
    }
    unregisterFatBinary = symbol<UnregisterFatBinary>(library, "__vqUnregisterFatBinary");
    std::string arch = "vorta1000";
    symbol<AddDevice>(library, "vqcAddDevice")(0, arch);
    symbol<Init>(library, "vqcInit")();
    handle = symbol<RegisterFatBinary>(library, "__vqRegisterFatBinary")(&wrapper);
    std::printf("registered: %s\n", handle != nullptr ? "yes" : "no");
    return handle != nullptr ? 0 : 1;
}
