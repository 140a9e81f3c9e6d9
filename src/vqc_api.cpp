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
