// A host library carrying device code of its own, loaded and unloaded by
// vqc_host_program: registered when loaded, unregistered when unloaded.
#include "start_up.h"

VQ_EMBED_FATBIN(vqLibraryFatbin, VQ_FATBIN);

namespace {

void libraryScale(float*, float, int) {}
void libraryFill(int*, int, unsigned) {}
int libraryCounter[4];
StartUp startUp;

__attribute__((constructor)) void registerDeviceCode() {
    startUp.registerAll(vqLibraryFatbin, reinterpret_cast<const void*>(&libraryScale),
                        reinterpret_cast<const void*>(&libraryFill), libraryCounter);
    // Runs when the library is unloaded.
    std::atexit([] { __vqUnregisterFatBinary(startUp.handle); });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const void* vqHostLibraryStub() {
    return reinterpret_cast<const void*>(&libraryScale);
}
