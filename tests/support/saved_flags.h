// Saves the platform flags and the installed LLVM version when made, and
// puts them back when it goes: tests that change them hold one. The
// version is set with g_tovuSdkLvmVersion.store() and read with load().
#pragma once

#include <cstdint>

#include "vqc/vqc_image.h"

namespace vqtest {

class SavedFlags {
public:
    SavedFlags();
    ~SavedFlags();
    SavedFlags(const SavedFlags&) = delete;
    SavedFlags& operator=(const SavedFlags&) = delete;

private:
    int32_t imageCheck_, launchMode_, memoryPolicy_, trapHandler_, sanitizerTrap_;
    LlvmVersionInfo installed_;
};

// The flags the code-object reader's tests start from: no linker-version
// check (fixtures carry made-up versions), no trap handler, segments copied
// into a private host image.
void setReaderFlags();

}  // namespace vqtest
