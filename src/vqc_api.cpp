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

// ---- Run-time modules ---------------------------------------------------------

extern "C" vqc_status_t vqcModuleLoadFile(vqModule_t* module, const char* fileName) noexcept {
    return callRegistry("vqcModuleLoadFile", [&](CODatabase& db) { return db.ModuleLoadFile(module, fileName); });
}

extern "C" vqc_status_t vqcModuleLoadFatBinary(vqModule_t* module, const void* fatbinary) noexcept {
    return callRegistry("vqcModuleLoadFatBinary",
                        [&](CODatabase& db) { return db.ModuleLoadFatBinary(module, fatbinary); });
}

extern "C" vqc_status_t vqcModuleLoadData(vqModule_t* module, const void* image, unsigned int numOptions,
                                          vqcJitOption* options, void** optionValues) noexcept {
    return callRegistry("vqcModuleLoadData", [&](CODatabase& db) {
        return db.ModuleLoadData(module, image, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcModuleUnload(vqModule_t module) noexcept {
    return callRegistry("vqcModuleUnload", [&](CODatabase& db) { return db.ModuleUnload(module); });
}

extern "C" vqc_status_t vqcModuleUnloadImage(vqModule_t module) noexcept {
    return callRegistry("vqcModuleUnloadImage", [&](CODatabase& db) { return db.ModuleUnloadImage(module); });
}

extern "C" vqc_status_t vqcModuleGetImageInfo(vqc::ImageInfo** imageInfo, vqModule_t module, int deviceId) noexcept {
    return callRegistry("vqcModuleGetImageInfo", [&](CODatabase& db) {
        if (nullOutput("vqcModuleGetImageInfo", imageInfo)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetImageInfo(imageInfo, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetFunction(vqFunction_t* function, vqModule_t module, const char* kernelName,
                                             int deviceId) noexcept {
    return callRegistry("vqcModuleGetFunction", [&](CODatabase& db) {
        if (nullOutput("vqcModuleGetFunction", function)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetFunction(function, module, kernelName, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetAllKernelNames(std::vector<std::string>& functions, vqModule_t module,
                                                   int deviceId) noexcept {
    return callRegistry("vqcModuleGetAllKernelNames",
                        [&](CODatabase& db) { return db.ModuleGetAllKernelNames(functions, module, deviceId); });
}

extern "C" vqc_status_t vqcModuleGetModule(vqModule_t* module, vqFunction_t function) noexcept {
    return callRegistry("vqcModuleGetModule", [&](CODatabase& db) {
        if (nullOutput("vqcModuleGetModule", module)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetModule(module, function);
    });
}

extern "C" vqc_status_t vqcModuleGetGlobal(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                           const char* globalName) noexcept {
    return callRegistry("vqcModuleGetGlobal",
                        [&](CODatabase& db) { return db.ModuleDynGlobalVar(dptr, bytes, module, globalName); });
}

extern "C" vqc_status_t vqcModuleGetGlobalByHostImage(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                                      const char* globalName, vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetGlobalByHostImage", [&](CODatabase& db) {
        return db.ModuleDynGlobalVarByHostImage(dptr, bytes, module, globalName, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetDataSegmentInfo(size_t& dataSegmentOffset, size_t& dataSegmentSize,
                                                    vqModule_t module, int deviceId) noexcept {
    return callRegistry("vqcModuleGetDataSegmentInfo", [&](CODatabase& db) {
        return db.ModuleGetDataSegmentInfo(dataSegmentOffset, dataSegmentSize, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetDeviceMallocHeapInfo(size_t& deviceMallocHeapSize, vqModule_t module,
                                                         int deviceId) noexcept {
    return callRegistry("vqcModuleGetDeviceMallocHeapInfo", [&](CODatabase& db) {
        return db.ModuleGetDeviceMallocHeapInfo(deviceMallocHeapSize, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetManagedVarInfoList(
    vqModule_t module, std::unordered_map<std::string, std::pair<size_t, size_t>>& managedVarInfoList) noexcept {
    return callRegistry("vqcModuleGetManagedVarInfoList",
                        [&](CODatabase& db) { return db.ModuleGetManagedVarInfoList(module, managedVarInfoList); });
}

extern "C" vqc_status_t vqcModuleGetModuleList(std::vector<VQmod_st*>& moduleList) noexcept {
    return callRegistry("vqcModuleGetModuleList", [&](CODatabase& db) { return db.ModuleGetModuleList(moduleList); });
}

extern "C" vqc_status_t vqcModuleCleanManagedVarInfo(vqModule_t module) noexcept {
    return callRegistry("vqcModuleCleanManagedVarInfo",
                        [&](CODatabase& db) { return db.ModuleCleanManagedVarInfo(module); });
}

extern "C" vqc_status_t vqcModuleGetRelocationSectionCount(size_t& sectionCount, vqModule_t module,
                                                           const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationSectionCount", [&](CODatabase& db) {
        return db.ModuleGetRelocationSectionCount(sectionCount, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRelocationEntryCount(size_t& entryCount, size_t sectionIndex, vqModule_t module,
                                                         const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationEntryCount", [&](CODatabase& db) {
        return db.ModuleGetRelocationEntryCount(entryCount, sectionIndex, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRelocationEntryValue(vqc::RelocationEntry& entry, size_t entryIndex,
                                                         size_t sectionIndex, vqModule_t module,
                                                         const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationEntryValue", [&](CODatabase& db) {
        return db.ModuleGetRelocationEntryValue(entry, entryIndex, sectionIndex, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRecompileKernelByHostImage(vqc::Kernel** recompiledKernel,
                                                               const vqImageInfo_t hostImageInfo,
                                                               const char* kernelName,
                                                               const vqModule_t module) noexcept {
    return callRegistry("vqcModuleGetRecompileKernelByHostImage", [&](CODatabase& db) {
        if (nullOutput("vqcModuleGetRecompileKernelByHostImage", recompiledKernel)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        return db.ModuleGetRecompileKernelByHostImage(recompiledKernel, hostImageInfo, kernelName, module);
    });
}

extern "C" vqc_status_t vqcModuleGetTotalImageSize(int deviceId, size_t& totalSize) noexcept {
    return callRegistry("vqcModuleGetTotalImageSize",
                        [&](CODatabase& db) { return db.ModuleGetTotalImageSize(deviceId, totalSize); });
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
