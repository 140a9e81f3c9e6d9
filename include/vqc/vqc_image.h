// Records that describe device images loaded into host memory.
#pragma once

#include <cstdint>

// Version of the LLVM toolchain, as printed by its linker ("LLD 17.0.6") or
// recorded in an image's ".comment" section. All zero until read.
struct LlvmVersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
};
