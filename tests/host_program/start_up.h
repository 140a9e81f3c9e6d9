// What the platform's compiler generates into a host program (or a host
// library) that carries device code: the fat binary in read-only data, its
// wrapper, and start-up code that registers both with libvqcompiler.so and
// unregisters at exit. Only the public headers are used.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <vqc/vqc_api.h>

// Puts the file's bytes in .rodata under the symbol `name`.
#define VQ_EMBED_FATBIN(name, path)                                   \
    asm(".pushsection .rodata\n"                                      \
        ".balign 16\n"                                                \
        ".globl " #name "\n"                                          \
        ".hidden " #name "\n"                                         \
        #name ":\n"                                                   \
        ".incbin \"" path "\"\n"                                      \
        ".popsection\n");                                             \
    extern "C" const unsigned char name[]

// The host-side stubs of the kernels of kernels.cpp (a launch would push a
// configuration and hand the stub to the runtime).
inline void scale(float*, float, int) {}
template <typename T>
void fill(T*, T, unsigned) {}

constexpr const char kScaleName[] = "_Z5scalePffi";
constexpr const char kFillName[] = "_Z4fillIiEvPT_S0_j";
constexpr const char kCounterName[] = "counter";

// The registration a host program's start-up code makes for one embedded
// fat binary with the stubs and variable above. Constant-initialised, so a
// global one is ready before any constructor function runs (and is not
// reset by a dynamic initialiser after it).
struct StartUp {
    __TovuFatBinaryWrapper wrapper{};
    vqc::FatBinaryInfo** handle = nullptr;

    void registerAll(const void* bundle, const void* scaleStub, const void* fillStub, void* counterVar) {
        wrapper = {0x544F5655u, 1u, bundle, nullptr};
        handle = __vqRegisterFatBinary(&wrapper);
        __vqRegisterFunction(handle, scaleStub, const_cast<char*>(kScaleName), kScaleName, -1u, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
        __vqRegisterFunction(handle, fillStub, const_cast<char*>(kFillName), kFillName, -1u, nullptr, nullptr,
                             nullptr, nullptr, nullptr);
        __vqRegisterVar(handle, counterVar, const_cast<char*>(kCounterName), const_cast<char*>(kCounterName), 0,
                        4 * sizeof(int), 0, 0);
    }
};
