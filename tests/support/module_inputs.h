// Device code for the run-time module tests, made once per test program by
// the compiler-driver stand-in from one kernel source: a plain kernel
// "vscale" and a template kernel, a ".data" variable "counter" (4 bytes), a
// ".bss" array "zeros", the managed pair "mv" (8 bytes) and "mv.managed"
// (asm labels), and the heap array "vqDeviceMemoryInfo" (64 bytes).
#pragma once

#include <string>

namespace vqtest {

struct ModuleInputs {
    std::string failure;        // empty when every input was made
    std::string dir;            // kept for the whole run
    std::string fatbinFile;     // fat binary for vorta1000 and vorta1500
    std::string fatbin;         // its bytes
    std::string fatbin1000;     // fat binary for vorta1000 only
    std::string compressed;     // the two-architecture fat binary, "CCOB"-wrapped
    std::string compressedFile;
    std::string reversed;       // the fat binary re-packed with its entries' bytes in reverse order
    std::string executableFile; // device executable (vorta1000 code)
    std::string executable;
    std::string deviceObjectFile;
    std::string bitcodeFile;    // wrapped bitcode
    std::string deviceObject;
    std::string bitcode;
    std::string openclBitcodeFile;  // wrapped bitcode of an OpenCL C kernel "vfill" (zado-ocl)
    std::string openclBitcode;
    std::string hostObjectFile; // clang-14
    std::string archiveFile;    // llvm-ar-14 of the host object
};

const ModuleInputs& moduleInputs();

// The mangled name of the template kernel's float instance.
inline constexpr char kTemplateKernel[] = "_Z6tscaleIfEvPT_S0_";

}  // namespace vqtest
