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
    // A non-null output returns false without logging.
    if (output != nullptr) return false;
    VQC_LOG_ERR("%s: output pointer is nullptr\n", exportName);
    // True only after the err line, so each caller can return its invalid-value status at once.
    return true;
}

}  // namespace

// ---- Set-up -----------------------------------------------------------------

// Success whatever Init met (its failures are logged where they happen),
// unless an exception reached the guard.
extern "C" vqc_status_t vqcInit() noexcept {
    // The lambda receives the database from callRegistry under this export name. What it returns
    // is the export's status.
    return callRegistry("vqcInit", [](CODatabase& db) {
        // Any result of Init is ignored here.
        db.Init();
        return VQC_STATUS_SUCCESS;
    });
}

extern "C" vqc_status_t vqcAddDevice(int deviceId, std::string& moduleName) noexcept {
    // [&] captures moduleName as a reference to the caller's string; no copy is made here.
    return callRegistry("vqcAddDevice", [&](CODatabase& db) { return db.AddDevice(deviceId, moduleName); });
}

extern "C" vqc_status_t vqcSetDeviceIsa(std::string& moduleName, std::string& isaName) noexcept {
    // Both strings are passed through as the caller's references.
    return callRegistry("vqcSetDeviceIsa", [&](CODatabase& db) { return db.SetDeviceIsa(moduleName, isaName); });
}

extern "C" vqc_status_t vqcSetCurrentDevice(int deviceId) noexcept {
    // The device id is passed on with no range check here.
    return callRegistry("vqcSetCurrentDevice", [&](CODatabase& db) { return db.SetCurrentDevice(deviceId); });
}

// ---- Run-time modules ---------------------------------------------------------

extern "C" vqc_status_t vqcModuleLoadFile(vqModule_t* module, const char* fileName) noexcept {
    // Neither the module pointer nor the file name is checked here; any check belongs to
    // ModuleLoadFile.
    return callRegistry("vqcModuleLoadFile", [&](CODatabase& db) { return db.ModuleLoadFile(module, fileName); });
}

extern "C" vqc_status_t vqcModuleLoadFatBinary(vqModule_t* module, const void* fatbinary) noexcept {
    // The fat binary pointer is passed on without a null check.
    return callRegistry("vqcModuleLoadFatBinary",
                        [&](CODatabase& db) { return db.ModuleLoadFatBinary(module, fatbinary); });
}

extern "C" vqc_status_t vqcModuleLoadData(vqModule_t* module, const void* image, unsigned int numOptions,
                                          vqcJitOption* options, void** optionValues) noexcept {
    // The option count and both option arrays go through as given. Matching the count to the
    // arrays is left to ModuleLoadData.
    return callRegistry("vqcModuleLoadData", [&](CODatabase& db) {
        return db.ModuleLoadData(module, image, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcModuleUnload(vqModule_t module) noexcept {
    // Unloading the module and unloading only its image are separate database operations.
    return callRegistry("vqcModuleUnload", [&](CODatabase& db) { return db.ModuleUnload(module); });
}

extern "C" vqc_status_t vqcModuleUnloadImage(vqModule_t module) noexcept {
    // This is ModuleUnloadImage, not ModuleUnload.
    return callRegistry("vqcModuleUnloadImage", [&](CODatabase& db) { return db.ModuleUnloadImage(module); });
}

extern "C" vqc_status_t vqcModuleGetImageInfo(vqc::ImageInfo** imageInfo, vqModule_t module, int deviceId) noexcept {
    return callRegistry("vqcModuleGetImageInfo", [&](CODatabase& db) {
        // The null check sits inside the lambda, so it runs inside callRegistry and the database
        // is not reached for a null output.
        if (nullOutput("vqcModuleGetImageInfo", imageInfo)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetImageInfo(imageInfo, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetFunction(vqFunction_t* function, vqModule_t module, const char* kernelName,
                                             int deviceId) noexcept {
    return callRegistry("vqcModuleGetFunction", [&](CODatabase& db) {
        // A null function output is refused before the lookup.
        if (nullOutput("vqcModuleGetFunction", function)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetFunction(function, module, kernelName, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetAllKernelNames(std::vector<std::string>& functions, vqModule_t module,
                                                   int deviceId) noexcept {
    // The names are written into the caller's vector. A reference cannot be null, so there is no
    // output check.
    return callRegistry("vqcModuleGetAllKernelNames",
                        [&](CODatabase& db) { return db.ModuleGetAllKernelNames(functions, module, deviceId); });
}

extern "C" vqc_status_t vqcModuleGetModule(vqModule_t* module, vqFunction_t function) noexcept {
    return callRegistry("vqcModuleGetModule", [&](CODatabase& db) {
        // Checks the module output before resolving the function's module.
        if (nullOutput("vqcModuleGetModule", module)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.ModuleGetModule(module, function);
    });
}

extern "C" vqc_status_t vqcModuleGetGlobal(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                           const char* globalName) noexcept {
    // Forwards to ModuleDynGlobalVar. Unlike vqcStatGetGlobalVar, neither dptr nor bytes is
    // checked for null here.
    return callRegistry("vqcModuleGetGlobal",
                        [&](CODatabase& db) { return db.ModuleDynGlobalVar(dptr, bytes, module, globalName); });
}

extern "C" vqc_status_t vqcModuleGetGlobalByHostImage(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                                      const char* globalName, vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetGlobalByHostImage", [&](CODatabase& db) {
        // Same lookup as vqcModuleGetGlobal, narrowed by the host image information.
        return db.ModuleDynGlobalVarByHostImage(dptr, bytes, module, globalName, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetDataSegmentInfo(size_t& dataSegmentOffset, size_t& dataSegmentSize,
                                                    vqModule_t module, int deviceId) noexcept {
    return callRegistry("vqcModuleGetDataSegmentInfo", [&](CODatabase& db) {
        // Both results are reference outputs, so no null check is needed.
        return db.ModuleGetDataSegmentInfo(dataSegmentOffset, dataSegmentSize, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetDeviceMallocHeapInfo(size_t& deviceMallocHeapSize, vqModule_t module,
                                                         int deviceId) noexcept {
    return callRegistry("vqcModuleGetDeviceMallocHeapInfo", [&](CODatabase& db) {
        // The heap size is written through the caller's reference.
        return db.ModuleGetDeviceMallocHeapInfo(deviceMallocHeapSize, module, deviceId);
    });
}

extern "C" vqc_status_t vqcModuleGetManagedVarInfoList(
    vqModule_t module, std::unordered_map<std::string, std::pair<size_t, size_t>>& managedVarInfoList) noexcept {
    return callRegistry("vqcModuleGetManagedVarInfoList",
                        [&](CODatabase& db) { return db.ModuleGetManagedVarInfoList(module, managedVarInfoList); });
}

extern "C" vqc_status_t vqcModuleGetModuleList(std::vector<VQmod_st*>& moduleList) noexcept {
    // The module list is written into the caller's vector.
    return callRegistry("vqcModuleGetModuleList", [&](CODatabase& db) { return db.ModuleGetModuleList(moduleList); });
}

extern "C" vqc_status_t vqcModuleCleanManagedVarInfo(vqModule_t module) noexcept {
    // The module handle is passed on unchecked.
    return callRegistry("vqcModuleCleanManagedVarInfo",
                        [&](CODatabase& db) { return db.ModuleCleanManagedVarInfo(module); });
}

extern "C" vqc_status_t vqcModuleGetRelocationSectionCount(size_t& sectionCount, vqModule_t module,
                                                           const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationSectionCount", [&](CODatabase& db) {
        // The section count for a module and host image. It gives the range for sectionIndex in
        // the two calls below.
        return db.ModuleGetRelocationSectionCount(sectionCount, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRelocationEntryCount(size_t& entryCount, size_t sectionIndex, vqModule_t module,
                                                         const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationEntryCount", [&](CODatabase& db) {
        // Entry count of one section, picked by sectionIndex. Bounds are left to the database.
        return db.ModuleGetRelocationEntryCount(entryCount, sectionIndex, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRelocationEntryValue(vqc::RelocationEntry& entry, size_t entryIndex,
                                                         size_t sectionIndex, vqModule_t module,
                                                         const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcModuleGetRelocationEntryValue", [&](CODatabase& db) {
        // One entry, picked by both indexes and written into the caller's entry.
        return db.ModuleGetRelocationEntryValue(entry, entryIndex, sectionIndex, module, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcModuleGetRecompileKernelByHostImage(vqc::Kernel** recompiledKernel,
                                                               const vqImageInfo_t hostImageInfo,
                                                               const char* kernelName,
                                                               const vqModule_t module) noexcept {
    return callRegistry("vqcModuleGetRecompileKernelByHostImage", [&](CODatabase& db) {
        // A null output is refused before any lookup or recompilation.
        if (nullOutput("vqcModuleGetRecompileKernelByHostImage", recompiledKernel)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        return db.ModuleGetRecompileKernelByHostImage(recompiledKernel, hostImageInfo, kernelName, module);
    });
}

extern "C" vqc_status_t vqcModuleGetTotalImageSize(int deviceId, size_t& totalSize) noexcept {
    // Total image size for one device, written through the reference.
    return callRegistry("vqcModuleGetTotalImageSize",
                        [&](CODatabase& db) { return db.ModuleGetTotalImageSize(deviceId, totalSize); });
}

// ---- Library kernels --------------------------------------------------------

extern "C" vqc_status_t vqcRegisterLibraryKernel(const vqKernel_t kernel, const vqLibrary_t lib) noexcept {
    // Records which library the kernel belongs to.
    return callRegistry("vqcRegisterLibraryKernel",
                        [&](CODatabase& db) { return db.RegisterLibraryKernel(kernel, lib); });
}

extern "C" vqc_status_t vqcUnregisterLibraryKernel(const vqKernel_t kernel) noexcept {
    // Removes a registration made by vqcRegisterLibraryKernel.
    return callRegistry("vqcUnregisterLibraryKernel",
                        [&](CODatabase& db) { return db.UnregisterLibraryKernel(kernel); });
}

extern "C" vqc_status_t vqcGetKernelLibrary(const vqKernel_t kernel, vqLibrary_t* lib) noexcept {
    return callRegistry("vqcGetKernelLibrary", [&](CODatabase& db) {
        // The library output must be non-null before the lookup.
        if (nullOutput("vqcGetKernelLibrary", lib)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.GetKernelLibrary(kernel, lib);
    });
}

// ---- Look-ups in fat binaries registered at start-up --------------------------

extern "C" vqc_status_t vqcStatGetTotalImageSize(int deviceId, size_t& totalSize) noexcept {
    // The static counterpart of vqcModuleGetTotalImageSize.
    return callRegistry("vqcStatGetTotalImageSize",
                        [&](CODatabase& db) { return db.StatGetTotalImageSize(deviceId, totalSize); });
}

extern "C" vqc_status_t vqcStatGetImageInfo(vqc::ImageInfo** imageInfo, const void* hostFunction,
                                            const void* hostVar, int deviceId) noexcept {
    return callRegistry("vqcStatGetImageInfo", [&](CODatabase& db) {
        // hostFunction and hostVar go through unchecked; only the output is checked.
        if (nullOutput("vqcStatGetImageInfo", imageInfo)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.StatGetImageInfo(imageInfo, hostFunction, hostVar, deviceId);
    });
}

extern "C" vqc_status_t vqcStatGetAllImageInfo(int deviceId, std::vector<vqc::ImageInfo*>& imageInfos) noexcept {
    // Appends or writes the image infos into the caller's vector.
    return callRegistry("vqcStatGetAllImageInfo",
                        [&](CODatabase& db) { return db.StatGetAllImageInfo(deviceId, imageInfos); });
}

extern "C" vqc_status_t vqcStatGetAllHostFunctions(int deviceId, std::vector<const void*>& hostFunctions) noexcept {
    // The host function pointers go into the caller's vector.
    return callRegistry("vqcStatGetAllHostFunctions",
                        [&](CODatabase& db) { return db.StatGetAllHostFunctions(deviceId, hostFunctions); });
}

// The static code object checks the output itself (its own message).
extern "C" vqc_status_t vqcStatGetKernelName(const char** kernelName, const void* hostFunction) noexcept {
    // No nullOutput here; the output is passed straight on.
    return callRegistry("vqcStatGetKernelName",
                        [&](CODatabase& db) { return db.StatGetKernelName(kernelName, hostFunction); });
}

extern "C" vqc_status_t vqcStatGetFunc(vqFunction_t* function, const void* hostFunction, int deviceId) noexcept {
    return callRegistry("vqcStatGetFunc", [&](CODatabase& db) {
        // The function output is checked before the lookup.
        if (nullOutput("vqcStatGetFunc", function)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.StatGetFunc(function, hostFunction, deviceId);
    });
}

extern "C" vqc_status_t vqcStatGetSymbol(void** hostFunction, vqFunction_t function) noexcept {
    return callRegistry("vqcStatGetSymbol", [&](CODatabase& db) {
        // The reverse lookup, from a device function back to its host symbol. The output must be
        // non-null.
        if (nullOutput("vqcStatGetSymbol", hostFunction)) return VQC_STATUS_ERROR_INVALID_VALUE;
        return db.StatGetSymbol(hostFunction, function);
    });
}

extern "C" vqc_status_t vqcStatGetKernel(vqc::Kernel** kernel, const void* hostFunction, int deviceId) noexcept {
    return callRegistry("vqcStatGetKernel", [&](CODatabase& db) {
        if (nullOutput("vqcStatGetKernel", kernel)) return VQC_STATUS_ERROR_INVALID_VALUE;
        // false selects the ordinary kernel; vqcStatGetDynamicParallelismKernel passes true to the
        // same operation.
        return db.StatGetKernel(kernel, hostFunction, deviceId, false);
    });
}

extern "C" vqc_status_t vqcStatGetDynamicParallelismKernel(vqc::Kernel** kernel, const void* hostFunction,
                                                           int deviceId) noexcept {
    return callRegistry("vqcStatGetDynamicParallelismKernel", [&](CODatabase& db) {
        if (nullOutput("vqcStatGetDynamicParallelismKernel", kernel)) return VQC_STATUS_ERROR_INVALID_VALUE;
        // Same operation as vqcStatGetKernel with the flag set to true.
        return db.StatGetKernel(kernel, hostFunction, deviceId, true);
    });
}

extern "C" vqc_status_t vqcStatGetGlobalVar(vqDeviceptr_t* dev_ptr, size_t* size_ptr, const void* hostVar,
                                            int deviceId) noexcept {
    return callRegistry("vqcStatGetGlobalVar", [&](CODatabase& db) {
        // || short-circuits, so when both outputs are null only the first gets an err line. The
        // status is the same either way.
        if (nullOutput("vqcStatGetGlobalVar", dev_ptr) || nullOutput("vqcStatGetGlobalVar", size_ptr)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        return db.StatGetGlobalVar(dev_ptr, size_ptr, hostVar, deviceId);
    });
}

extern "C" vqc_status_t vqcStatGetGlobalByHostImage(vqDeviceptr_t* devPtr, size_t* sizePtr, const char* globalName,
                                                    int deviceId, vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcStatGetGlobalByHostImage", [&](CODatabase& db) {
        // As in vqcStatGetGlobalVar, devPtr is checked before sizePtr, and only the first null one
        // is logged.
        if (nullOutput("vqcStatGetGlobalByHostImage", devPtr) || nullOutput("vqcStatGetGlobalByHostImage", sizePtr)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        return db.StatGetGlobalByHostImage(devPtr, sizePtr, globalName, deviceId, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcStatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size,
                                                  void* modules) noexcept {
    return callRegistry("vqcStatRegisterManagedVar", [&](CODatabase& db) {
        // The name, pointer, size and modules pointer all go through unchecked.
        return db.StatRegisterManagedVar(managedVarName, managedVarPtr, size, modules);
    });
}

extern "C" vqc_status_t vqcStatGetManagedVarsInfo(
    std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars) noexcept {
    // Fills the caller's map, keyed by host variable address.
    return callRegistry("vqcStatGetManagedVarsInfo",
                        [&](CODatabase& db) { return db.StatGetManagedVarsInfo(hostManagedVars); });
}

extern "C" vqc_status_t vqcStatGetDataSegmentInfo(size_t& dataSegmentOffset, size_t& dataSegmentSize,
                                                  const void* hostFunction, int deviceId) noexcept {
    return callRegistry("vqcStatGetDataSegmentInfo", [&](CODatabase& db) {
        // Written through two references, so no null check is needed.
        return db.StatGetDataSegmentInfo(dataSegmentOffset, dataSegmentSize, hostFunction, deviceId);
    });
}

extern "C" vqc_status_t vqcStatGetDeviceMallocHeapInfo(size_t& deviceMallocHeapSize, const void* hostFunction,
                                                       int deviceId) noexcept {
    return callRegistry("vqcStatGetDeviceMallocHeapInfo", [&](CODatabase& db) {
        // The static counterpart of vqcModuleGetDeviceMallocHeapInfo.
        return db.StatGetDeviceMallocHeapInfo(deviceMallocHeapSize, hostFunction, deviceId);
    });
}

extern "C" vqc_status_t vqcStatGetRelocationSectionCount(size_t& sectionCount,
                                                         const vqImageInfo_t hostImageInfo) noexcept {
    // Takes no module: the sections come from the host image alone.
    return callRegistry("vqcStatGetRelocationSectionCount",
                        [&](CODatabase& db) { return db.StatGetRelocationSectionCount(sectionCount, hostImageInfo); });
}

extern "C" vqc_status_t vqcStatGetRelocationEntryCount(size_t& entryCount, const size_t sectionIndex,
                                                       const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcStatGetRelocationEntryCount", [&](CODatabase& db) {
        // sectionIndex is passed on; its range is checked, if at all, by the database.
        return db.StatGetRelocationEntryCount(entryCount, sectionIndex, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcStatGetRelocationEntryValue(vqc::RelocationEntry& entry, const size_t entryIndex,
                                                       const size_t sectionIndex,
                                                       const vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcStatGetRelocationEntryValue", [&](CODatabase& db) {
        // Index order is entry first, then section, matching the database call.
        return db.StatGetRelocationEntryValue(entry, entryIndex, sectionIndex, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcStatGetDynamicParallelismKernelInfo(
    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo>& dynamicParallelismKernelInfos, int deviceId,
    vqImageInfo_t hostImageInfo) noexcept {
    return callRegistry("vqcStatGetDynamicParallelismKernelInfo", [&](CODatabase& db) {
        // Fills the caller's map, keyed by kernel name.
        return db.StatGetDynamicParallelismKernelInfo(dynamicParallelismKernelInfos, deviceId, hostImageInfo);
    });
}

extern "C" vqc_status_t vqcStatGetRecompileKernelByHostImage(vqc::Kernel** recompiledKernel,
                                                             const vqImageInfo_t hostImageInfo,
                                                             const void* hostFunction,
                                                             const bool kernelIsDynamicParallelism) noexcept {
    return callRegistry("vqcStatGetRecompileKernelByHostImage", [&](CODatabase& db) {
        // Checked inside the lambda, like the other pointer outputs.
        if (nullOutput("vqcStatGetRecompileKernelByHostImage", recompiledKernel)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        // The flag picks between the dynamic-parallelism kernel and the ordinary one.
        return db.StatGetRecompileKernelByHostImage(recompiledKernel, hostImageInfo, hostFunction,
                                                    kernelIsDynamicParallelism);
    });
}

// ---- JIT link states (no registry lock) ------------------------------------
// The input type and the option codes are handed on unread: the operations
// judge them as integers once the state and the outputs have passed.

extern "C" vqc_status_t vqcLinkCreate(unsigned int numOptions, vqcJitOption* options, void** optionValues,
                                      vqLinkState_t* stateOut) noexcept {
    // stateOut is not checked here; LinkCreate receives it as given.
    return callRegistry("vqcLinkCreate",
                        [&](CODatabase& db) { return db.LinkCreate(numOptions, options, optionValues, stateOut); });
}

extern "C" vqc_status_t vqcLinkAddData(vqLinkState_t state, vqcJitInputType type, void* data, size_t size,
                                       const char* name, unsigned int numOptions, vqcJitOption* options,
                                       void** optionValues) noexcept {
    return callRegistry("vqcLinkAddData", [&](CODatabase& db) {
        // The data pointer, size and name are passed through unchanged.
        return db.LinkAddData(state, type, data, size, name, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcLinkAddFile(vqLinkState_t state, vqcJitInputType type, const char* path,
                                       unsigned int numOptions, vqcJitOption* options, void** optionValues) noexcept {
    return callRegistry("vqcLinkAddFile", [&](CODatabase& db) {
        // The path goes through unchecked; reading the file is left to LinkAddFile.
        return db.LinkAddFile(state, type, path, numOptions, options, optionValues);
    });
}

extern "C" vqc_status_t vqcLinkComplete(vqLinkState_t state, void** dataOut, size_t* sizeOut) noexcept {
    // dataOut and sizeOut are passed on without null checks.
    return callRegistry("vqcLinkComplete", [&](CODatabase& db) { return db.LinkComplete(state, dataOut, sizeOut); });
}

extern "C" vqc_status_t vqcLinkDestroy(vqLinkState_t state) noexcept {
    // The state handle is passed on; any check of it is left to LinkDestroy.
    return callRegistry("vqcLinkDestroy", [&](CODatabase& db) { return db.LinkDestroy(state); });
}

// ---- Runtime compilation ----------------------------------------------------

// The fixed answers use no registry state, so they stay available to exit
// code that runs after the registry is gone.
// The result is read as the integer a C caller passed: any value outside
// the enumeration gets its err line and null, never a load of the
// enumeration.
extern "C" const char* vqcrtcGetErrorString(vqcrtc_result_t result) noexcept {
    // The value goes through enumArgument before RtcGetErrorString sees it. guardExport is used
    // here, not callRegistry.
    return vqc::guardExport("vqcrtcGetErrorString",
                            [&] { return CODatabase::RtcGetErrorString(vqc::enumArgument(result)); });
}

extern "C" vqcrtc_result_t vqcrtcVersion(int* major, int* minor) noexcept {
    // A static member reached through guardExport alone; no database instance is involved.
    return vqc::guardExport("vqcrtcVersion", [&] { return CODatabase::RtcVersion(major, minor); });
}

extern "C" vqcrtc_result_t vqcrtcGetNumSupportedArchs(int* numArchs) noexcept {
    // Also static: no registry state is used.
    return vqc::guardExport("vqcrtcGetNumSupportedArchs", [&] { return CODatabase::RtcGetNumSupportedArchs(numArchs); });
}

extern "C" vqcrtc_result_t vqcrtcGetSupportedArchs(int* supportArchs) noexcept {
    // supportArchs is passed straight on; its size is presumably set by the count from
    // vqcrtcGetNumSupportedArchs.
    return vqc::guardExport("vqcrtcGetSupportedArchs",
                            [&] { return CODatabase::RtcGetSupportedArchs(supportArchs); });
}

extern "C" vqcrtc_result_t vqcrtcCreateProgram(vqrtcProgram_t* prog, const char* src, const char* name, int numHeaders,
                                               const char* const* headers, const char* const* includeNames) noexcept {
    // Header and include-name arrays go through with numHeaders; matching them up is left to
    // RtcCreateProgram.
    return callRegistry("vqcrtcCreateProgram", [&](CODatabase& db) {
        return db.RtcCreateProgram(prog, src, name, numHeaders, headers, includeNames);
    });
}

extern "C" vqcrtc_result_t vqcrtcDestroyProgram(vqrtcProgram_t* prog) noexcept {
    // Takes the handle's address, unlike the other program calls, which take the handle.
    return callRegistry("vqcrtcDestroyProgram", [&](CODatabase& db) { return db.RtcDestroyProgram(prog); });
}

extern "C" vqcrtc_result_t vqcrtcAddNameExpression(vqrtcProgram_t prog, const char* const name_expression) noexcept {
    // The name expression is passed on unchanged.
    return callRegistry("vqcrtcAddNameExpression",
                        [&](CODatabase& db) { return db.RtcAddNameExpression(prog, name_expression); });
}

extern "C" vqcrtc_result_t vqcrtcCompileProgram(vqrtcProgram_t prog, int numOptions,
                                                const char* const* options) noexcept {
    // Options are handed on as a count and an array.
    return callRegistry("vqcrtcCompileProgram",
                        [&](CODatabase& db) { return db.RtcCompileProgram(prog, numOptions, options); });
}

extern "C" vqcrtc_result_t vqcrtcGetLoweredName(vqrtcProgram_t prog, const char* const name_expression,
                                                const char** lowered_name) noexcept {
    // The lowered name is written through the caller's pointer.
    return callRegistry("vqcrtcGetLoweredName",
                        [&](CODatabase& db) { return db.RtcGetLoweredName(prog, name_expression, lowered_name); });
}

extern "C" vqcrtc_result_t vqcrtcGetBitcode(vqrtcProgram_t prog, char* bitcode) noexcept {
    // The buffer's size is not known here; vqcrtcGetBitcodeSize reports the size needed.
    return callRegistry("vqcrtcGetBitcode", [&](CODatabase& db) { return db.RtcGetBitcode(prog, bitcode); });
}

extern "C" vqcrtc_result_t vqcrtcGetBitcodeSize(vqrtcProgram_t prog, size_t* bitcodeSizeRet) noexcept {
    // Reports the size for the buffer passed to vqcrtcGetBitcode.
    return callRegistry("vqcrtcGetBitcodeSize",
                        [&](CODatabase& db) { return db.RtcGetBitcodeSize(prog, bitcodeSizeRet); });
}

extern "C" vqcrtc_result_t vqcrtcGetProgramLog(vqrtcProgram_t prog, char* log) noexcept {
    // As with the bitcode, the buffer size comes from vqcrtcGetProgramLogSize.
    return callRegistry("vqcrtcGetProgramLog", [&](CODatabase& db) { return db.RtcGetProgramLog(prog, log); });
}

extern "C" vqcrtc_result_t vqcrtcGetProgramLogSize(vqrtcProgram_t prog, size_t* logSizeRet) noexcept {
    // Size of the log that vqcrtcGetProgramLog copies out.
    return callRegistry("vqcrtcGetProgramLogSize",
                        [&](CODatabase& db) { return db.RtcGetProgramLogSize(prog, logSizeRet); });
}

// ---- Online programs --------------------------------------------------------

// The language is handed on unread: the operation judges it as an integer
// once the handle variable has passed.
extern "C" vqc_status_t vqcProgramCreate(vqcProgram_t* prog, Language language) noexcept {
    // The program output pointer is passed on as given.
    return callRegistry("vqcProgramCreate", [&](CODatabase& db) { return db.ProgramCreate(prog, language); });
}

extern "C" vqc_status_t vqcProgramAddSourceCode(vqcProgram_t prog, const char* src, const size_t length) noexcept {
    // The source and its explicit length are passed on together.
    return callRegistry("vqcProgramAddSourceCode",
                        [&](CODatabase& db) { return db.ProgramAddSourceCode(prog, src, length); });
}

extern "C" vqc_status_t vqcProgramAddBinary(vqcProgram_t prog, const void* binary, const size_t binarySize) noexcept {
    // The binary and its size go through unchanged.
    return callRegistry("vqcProgramAddBinary",
                        [&](CODatabase& db) { return db.ProgramAddBinary(prog, binary, binarySize); });
}

extern "C" vqc_status_t vqcProgramAddLinkData(vqcProgram_t prog, const void* data, const size_t dataSize) noexcept {
    // Link data is added with its size, like a binary.
    return callRegistry("vqcProgramAddLinkData",
                        [&](CODatabase& db) { return db.ProgramAddLinkData(prog, data, dataSize); });
}

extern "C" vqc_status_t vqcProgramBuild(vqcProgram_t prog, int numOptions, const char* const* options,
                                        std::string& moduleName) noexcept {
    return callRegistry("vqcProgramBuild", [&](CODatabase& db) {
        // Empty header lists. They outlive the call because ProgramBuild returns before the lambda
        // ends.
        const std::vector<std::string> none;
        // Build, compile and link share ProgramBuild; the operation type tells them apart.
        return db.ProgramBuild(prog, numOptions, options, none, none, moduleName, vqc::OPERATION_TYPE_BUILD);
    });
}

extern "C" vqc_status_t vqcProgramCompile(vqcProgram_t prog, int numOptions, const char* const* options,
                                          std::vector<std::string>& headers, std::vector<std::string>& headerNames,
                                          std::string& moduleName) noexcept {
    return callRegistry("vqcProgramCompile", [&](CODatabase& db) {
        // Compile is the only one of the three that passes the caller's header lists.
        return db.ProgramBuild(prog, numOptions, options, headers, headerNames, moduleName,
                               vqc::OPERATION_TYPE_COMPILE);
    });
}

extern "C" vqc_status_t vqcProgramLink(vqcProgram_t prog, int numOptions, const char* const* options,
                                       std::string& moduleName) noexcept {
    return callRegistry("vqcProgramLink", [&](CODatabase& db) {
        const std::vector<std::string> none;
        // Same empty lists as in vqcProgramBuild, but with the link operation type.
        return db.ProgramBuild(prog, numOptions, options, none, none, moduleName, vqc::OPERATION_TYPE_LINK);
    });
}

extern "C" vqc_status_t vqcProgramGetBinary(vqcProgram_t prog, char** binary) noexcept {
    // The binary pointer goes to the caller through `binary`.
    return callRegistry("vqcProgramGetBinary", [&](CODatabase& db) { return db.ProgramGetBinary(prog, binary); });
}

extern "C" vqc_status_t vqcProgramGetBinarySize(vqcProgram_t prog, size_t* binarySize) noexcept {
    // Reports the size of the binary returned by vqcProgramGetBinary.
    return callRegistry("vqcProgramGetBinarySize",
                        [&](CODatabase& db) { return db.ProgramGetBinarySize(prog, binarySize); });
}

extern "C" vqc_status_t vqcProgramDestroy(vqcProgram_t* prog) noexcept {
    // Takes the handle's address, as vqcrtcDestroyProgram does.
    return callRegistry("vqcProgramDestroy", [&](CODatabase& db) { return db.ProgramDestroy(prog); });
}
