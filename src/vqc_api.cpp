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

// ---- Runtime compilation ----------------------------------------------------

// The fixed answers use no registry state, so they stay available to exit
// code that runs after the registry is gone.
extern "C" const char* vqcrtcGetErrorString(vqcrtc_result_t result) noexcept {
    return vqc::guardExport("vqcrtcGetErrorString", [&] { return CODatabase::RtcGetErrorString(result); });
}

extern "C" vqcrtc_result_t vqcrtcVersion(int* major, int* minor) noexcept {
    return vqc::guardExport("vqcrtcVersion", [&] { return CODatabase::RtcVersion(major, minor); });
}

extern "C" vqcrtc_result_t vqcrtcGetNumSupportedArchs(int* numArchs) noexcept {
    return vqc::guardExport("vqcrtcGetNumSupportedArchs", [&] { return CODatabase::RtcGetNumSupportedArchs(numArchs); });
}

extern "C" vqcrtc_result_t vqcrtcGetSupportedArchs(int* supportArchs) noexcept {
    return vqc::guardExport("vqcrtcGetSupportedArchs",
                            [&] { return CODatabase::RtcGetSupportedArchs(supportArchs); });
}
