// libvqcompiler.so defines, for the dynamic linker, exactly its exports:
// every other symbol of the library is local.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

// The exports built so far. Grows with src/vqcompiler_exports.cmake.
std::set<std::string> exportsBuilt() {
    // The set is compared as a whole with the library's defined dynamic symbols. A name exported
    // but missing here fails the test, and so does any listed name the library no longer defines.
    // Order does not matter, and a duplicate entry would collapse.
    return {
        "vqcInit", "vqcAddDevice", "vqcSetDeviceIsa", "vqcSetCurrentDevice",
        "vqcStatGetTotalImageSize", "vqcStatGetImageInfo", "vqcStatGetAllImageInfo",
        "vqcStatGetAllHostFunctions", "vqcStatGetKernelName", "vqcStatGetFunc", "vqcStatGetSymbol",
        "vqcStatGetKernel", "vqcStatGetDynamicParallelismKernel", "vqcStatGetGlobalVar",
        "vqcStatGetGlobalByHostImage", "vqcStatRegisterManagedVar", "vqcStatGetManagedVarsInfo",
        "vqcStatGetDataSegmentInfo", "vqcStatGetDeviceMallocHeapInfo", "vqcStatGetRelocationSectionCount",
        "vqcStatGetRelocationEntryCount", "vqcStatGetRelocationEntryValue",
        "vqcStatGetDynamicParallelismKernelInfo", "vqcStatGetRecompileKernelByHostImage", "vqcStatRecompileKernel",
        "vqcRegisterLibraryKernel", "vqcUnregisterLibraryKernel", "vqcGetKernelLibrary",
        "__vqRegisterFatBinary", "__vqRegisterFunction", "__vqRegisterVar", "__vqUnregisterFatBinary",
        "__vqPushCallConfiguration", "__vqPopCallConfiguration",
        "vqcModuleLoadFile", "vqcModuleLoadFatBinary", "vqcModuleLoadData", "vqcModuleUnload",
        "vqcModuleUnloadImage", "vqcModuleGetImageInfo", "vqcModuleGetFunction", "vqcModuleGetAllKernelNames",
        "vqcModuleGetModule", "vqcModuleGetGlobal", "vqcModuleGetGlobalByHostImage", "vqcModuleGetDataSegmentInfo",
        "vqcModuleGetDeviceMallocHeapInfo", "vqcModuleGetManagedVarInfoList", "vqcModuleGetModuleList",
        "vqcModuleRecompileKernel",
        "vqcModuleCleanManagedVarInfo", "vqcModuleGetRelocationSectionCount", "vqcModuleGetRelocationEntryCount",
        "vqcModuleGetRelocationEntryValue", "vqcModuleGetRecompileKernelByHostImage", "vqcModuleGetTotalImageSize",
        "vqcLinkCreate", "vqcLinkAddData", "vqcLinkAddFile", "vqcLinkComplete", "vqcLinkDestroy",
        "vqcrtcGetErrorString", "vqcrtcVersion", "vqcrtcGetNumSupportedArchs", "vqcrtcGetSupportedArchs",
        "vqcrtcCreateProgram", "vqcrtcDestroyProgram", "vqcrtcAddNameExpression", "vqcrtcCompileProgram", "vqcrtcGetLoweredName",
        "vqcrtcGetBitcode", "vqcrtcGetBitcodeSize", "vqcrtcGetProgramLog", "vqcrtcGetProgramLogSize",
        "vqcProgramCreate", "vqcProgramAddSourceCode", "vqcProgramAddBinary", "vqcProgramAddLinkData",
        "vqcProgramBuild", "vqcProgramCompile", "vqcProgramLink", "vqcProgramGetBinary", "vqcProgramGetBinarySize",
        "vqcProgramDestroy",
        "vqcLockRecompileProbe", "vqcUnLockRecompileProbe",
    };
}

TEST(ExportedSymbols, TheLibraryDefinesExactlyItsExports) {
    // With -D, nm reads the dynamic symbol table, which is what the dynamic linker resolves
    // against. --defined-only drops the undefined entries the library imports from other
    // libraries, and --format=posix puts the name first on each line.
    const vqtest::RunResult r =
        vqtest::run({"nm", "-D", "--defined-only", "--format=posix", VQC_BINARY_DIR "/libvqcompiler.so"});
    // A nonzero exit means nm could not run or read the file. The test stops there and shows nm's
    // stderr.
    ASSERT_EQ(r.status, 0) << r.err;
    // A line is "name type value [size]".
    std::set<std::string> defined;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        // Only the first whitespace-separated field is kept. A blank line yields no name and adds
        // nothing.
        if (fields >> name) defined.insert(name);
    }
    // On a mismatch the full nm listing is printed, showing each symbol and its type letter.
    EXPECT_EQ(defined, exportsBuilt()) << r.out;
}

}  // namespace
