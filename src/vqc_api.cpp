// The exported functions of the host runtime: each forwards to the registry
// inside its export guard.
#include "vqc/vqc_api.h"

#include "utils/log.h"
#include "vqc_co_database.h"

using vqc::callRegistry;
using vqc::CODatabase;

namespace {

// A null output the operation would write: an err line naming the export.
bool nullOutput(const char* exportName, const void* output) {
    if (output != nullptr) return false;
    VQC_LOG_ERR("%s: output pointer is nullptr\n", exportName);
    return true;
}

}  // namespace

// ---- Set-up -----------------------------------------------------------------

// Success whatever Init met (its failures are logged where they happen),
// unless an exception reached the guard.
extern "C" vqc_status_t vqcInit() noexcept {
    return callRegistry("vqcInit", [](CODatabase& db) {
        db.Init();
        return VQC_STATUS_SUCCESS;
    });
}

extern "C" vqc_status_t vqcAddDevice(int deviceId, std::string& moduleName) noexcept {
    return callRegistry("vqcAddDevice", [&](CODatabase& db) { return db.AddDevice(deviceId, moduleName); });
}

extern "C" vqc_status_t vqcSetDeviceIsa(std::string& moduleName, std::string& isaName) noexcept {
    return callRegistry("vqcSetDeviceIsa", [&](CODatabase& db) { return db.SetDeviceIsa(moduleName, isaName); });
}

extern "C" vqc_status_t vqcSetCurrentDevice(int deviceId) noexcept {
    return callRegistry("vqcSetCurrentDevice", [&](CODatabase& db) { return db.SetCurrentDevice(deviceId); });
}

// ---- Library kernels --------------------------------------------------------

extern "C" vqc_status_t vqcRegisterLibraryKernel(const vqKernel_t kernel, const vqLibrary_t lib) noexcept {
    return callRegistry("vqcRegisterLibraryKernel",
                        [&](CODatabase& db) { return db.RegisterLibraryKernel(kernel, lib); });
}

extern "C" vqc_status_t vqcUnregisterLibraryKernel(const vqKernel_t kernel) noexcept {
    return callRegistry("vqcUnregisterLibraryKernel",
                        [&](CODatabase& db) { return db.UnregisterLibraryKernel(kernel); });
}

extern "C" vqc_status_t vqcGetKernelLibrary(const vqKernel_t kernel, vqLibrary_t* lib) noexcept {
    return callRegistry("vqcGetKernelLibrary", [&](CODatabase& db) {
        if (nullOutput("vqcGetKernelLibrary", lib)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.GetKernelLibrary(kernel, lib);
    });
}

// ---- JIT link states (no registry lock) ------------------------------------

extern "C" vqc_status_t vqcLinkCreate(unsigned int numOptions, vqcJitOption* options, void** optionValues,
                                      vqLinkState_t* stateOut) noexcept {
    return callRegistry("vqcLinkCreate",
                        [&](CODatabase& db) { return db.LinkCreate(numOptions, options, optionValues, stateOut); });
}

extern "C" vqc_status_t vqcLinkAddData(vqLinkState_t state, vqcJitInputType type, void* data, size_t size,
                                       const char* name, unsigned int numOptions, vqcJitOption* options,
                                       void** optionValues) noexcept {
    return callRegistry("vqcLinkAddData", [&](CODatabase& db) {
        return db.LinkAddData(state, type, data, size, name, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcLinkAddFile(vqLinkState_t state, vqcJitInputType type, const char* path,
                                       unsigned int numOptions, vqcJitOption* options, void** optionValues) noexcept {
    return callRegistry("vqcLinkAddFile", [&](CODatabase& db) {
        return db.LinkAddFile(state, type, path, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcLinkComplete(vqLinkState_t state, void** dataOut, size_t* sizeOut) noexcept {
    return callRegistry("vqcLinkComplete", [&](CODatabase& db) { return db.LinkComplete(state, dataOut, sizeOut); });
}

extern "C" vqc_status_t vqcLinkDestroy(vqLinkState_t state) noexcept {
    return callRegistry("vqcLinkDestroy", [&](CODatabase& db) { return db.LinkDestroy(state); });
}

// ---- Online programs --------------------------------------------------------

extern "C" vqc_status_t vqcProgramCreate(vqcProgram_t* prog, Language language) noexcept {
    return callRegistry("vqcProgramCreate", [&](CODatabase& db) { return db.ProgramCreate(prog, language); });
}

extern "C" vqc_status_t vqcProgramAddSourceCode(vqcProgram_t prog, const char* src, const size_t length) noexcept {
    return callRegistry("vqcProgramAddSourceCode",
                        [&](CODatabase& db) { return db.ProgramAddSourceCode(prog, src, length); });
}

extern "C" vqc_status_t vqcProgramAddBinary(vqcProgram_t prog, const void* binary, const size_t binarySize) noexcept {
    return callRegistry("vqcProgramAddBinary",
                        [&](CODatabase& db) { return db.ProgramAddBinary(prog, binary, binarySize); });
}

extern "C" vqc_status_t vqcProgramAddLinkData(vqcProgram_t prog, const void* data, const size_t dataSize) noexcept {
    return callRegistry("vqcProgramAddLinkData",
                        [&](CODatabase& db) { return db.ProgramAddLinkData(prog, data, dataSize); });
}

extern "C" vqc_status_t vqcProgramBuild(vqcProgram_t prog, int numOptions, const char* const* options,
                                        std::string& moduleName) noexcept {
    return callRegistry("vqcProgramBuild", [&](CODatabase& db) {
        const std::vector<std::string> none;
        return db.ProgramBuild(prog, numOptions, options, none, none, moduleName, vqc::OPERATION_TYPE_BUILD);
    });
}

extern "C" vqc_status_t vqcProgramCompile(vqcProgram_t prog, int numOptions, const char* const* options,
                                          std::vector<std::string>& headers, std::vector<std::string>& headerNames,
                                          std::string& moduleName) noexcept {
    return callRegistry("vqcProgramCompile", [&](CODatabase& db) {
        return db.ProgramBuild(prog, numOptions, options, headers, headerNames, moduleName,
                               vqc::OPERATION_TYPE_COMPILE);
    });
}

extern "C" vqc_status_t vqcProgramLink(vqcProgram_t prog, int numOptions, const char* const* options,
                                       std::string& moduleName) noexcept {
    return callRegistry("vqcProgramLink", [&](CODatabase& db) {
        const std::vector<std::string> none;
        return db.ProgramBuild(prog, numOptions, options, none, none, moduleName, vqc::OPERATION_TYPE_LINK);
    });
}

extern "C" vqc_status_t vqcProgramGetBinary(vqcProgram_t prog, char** binary) noexcept {
    return callRegistry("vqcProgramGetBinary", [&](CODatabase& db) { return db.ProgramGetBinary(prog, binary); });
}

extern "C" vqc_status_t vqcProgramGetBinarySize(vqcProgram_t prog, size_t* binarySize) noexcept {
    return callRegistry("vqcProgramGetBinarySize",
                        [&](CODatabase& db) { return db.ProgramGetBinarySize(prog, binarySize); });
}

extern "C" vqc_status_t vqcProgramDestroy(vqcProgram_t* prog) noexcept {
    return callRegistry("vqcProgramDestroy", [&](CODatabase& db) { return db.ProgramDestroy(prog); });
}
