// The exported functions of libvqcompiler.so.
//
// The platform's host runtime calls the vqc* functions; code generated into
// host programs calls the __vq* start-up entry points from its start-up and
// exit code and from its kernel launch stubs. Every function has C linkage
// and throws nothing: failures come back as the result and are logged.
// Several functions fill standard containers, so this header is C++ only.
//
// The launch-configuration pair, __vqPushCallConfiguration and
// __vqPopCallConfiguration, is declared in vqc_launch.h with dim3.
#pragma once

#ifndef __cplusplus
#error "vqc/vqc_api.h is a C++ header"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vqc_global.h"
#include "vqc_image.h"
#include "vqc_kernel.h"

#include "vqc_launch.h"

namespace vqc {
// Only pointers to this type appear in this header (the handle `FatBinaryInfo**`), so a forward
// declaration is enough and callers never need its definition.
class FatBinaryInfo;
}

// The record a host program hands to __vqRegisterFatBinary; laid out by the
// host compiler (24 bytes, little-endian).
struct __TovuFatBinaryWrapper {
    uint32_t magic;     // 0x544F5655
    uint32_t version;   // 1
    const void* binary; // the fat binary (an offload bundle, possibly compressed)
    void* dummy1;       // reserved, never read
};
// Two 32-bit fields and two pointers come to 24 bytes only where pointers are 8 bytes wide. This
// assert therefore stops the build for narrower pointers, for added fields and for padding
// changes, any of which would make the library misread the host compiler's record.
static_assert(sizeof(__TovuFatBinaryWrapper) == 24, "the wrapper's layout is fixed");

extern "C" {

// ---- Set-up -----------------------------------------------------------------
vqc_status_t vqcInit() noexcept;
// `moduleName` is a non-const reference, so callers must pass a named `std::string` rather than a
// literal or a temporary.
vqc_status_t vqcAddDevice(int deviceId, std::string& moduleName) noexcept;
// Both strings are non-const references, so neither argument can be a literal or a temporary.
vqc_status_t vqcSetDeviceIsa(std::string& moduleName, std::string& isaName) noexcept;
vqc_status_t vqcSetCurrentDevice(int deviceId) noexcept;

// ---- Look-ups in fat binaries registered at start-up --------------------------
vqc_status_t vqcStatGetTotalImageSize(int deviceId, size_t& totalSize) noexcept;
// The image comes back through the pointer-to-pointer. The look-up is keyed by a host function
// address or a host variable address, together with the device id.
vqc_status_t vqcStatGetImageInfo(vqc::ImageInfo** imageInfo, const void* hostFunction, const void* hostVar,
                                 int deviceId) noexcept;
// The caller's vector is filled in place, and its elements are raw `ImageInfo` pointers handed out
// by the library.
vqc_status_t vqcStatGetAllImageInfo(int deviceId, std::vector<vqc::ImageInfo*>& imageInfos) noexcept;
// The vector is filled with host stub addresses for the given device, the same kind of key the
// other look-ups take as `hostFunction`.
vqc_status_t vqcStatGetAllHostFunctions(int deviceId, std::vector<const void*>& hostFunctions) noexcept;
// No device id is taken, so the kernel name depends only on the host stub. It is returned as a C
// string through the out-pointer.
vqc_status_t vqcStatGetKernelName(const char** kernelName, const void* hostFunction) noexcept;
vqc_status_t vqcStatGetFunc(vqFunction_t* function, const void* hostFunction, int deviceId) noexcept;
// This is the reverse of `vqcStatGetFunc`: it goes from a device function handle back to the host
// stub address.
vqc_status_t vqcStatGetSymbol(void** hostFunction, vqFunction_t function) noexcept;
vqc_status_t vqcStatGetKernel(vqc::Kernel** kernel, const void* hostFunction, int deviceId) noexcept;
// This has the same shape as `vqcStatGetKernel`, but it is reached through its own entry point.
vqc_status_t vqcStatGetDynamicParallelismKernel(vqc::Kernel** kernel, const void* hostFunction,
                                                int deviceId) noexcept;
// The options vector is read through a const reference. The recompiled image and kernel come back
// as a pair through two out-pointers.
vqc_status_t vqcStatRecompileKernel(vqc::ImageInfo** recompileImageInfo, vqc::Kernel** recompileKernel,
                                    const size_t loadSegmentOffset_1, const size_t loadSegmentOffset_4,
                                    const void* hostFunction, const int deviceId,
                                    const std::vector<std::string>& options,
                                    const bool kernelIsDynamicParallelism) noexcept;
// The device address and the size are returned through raw pointers, unlike the look-ups that fill
// references.
vqc_status_t vqcStatGetGlobalVar(vqDeviceptr_t* dev_ptr, size_t* size_ptr, const void* hostVar,
                                 int deviceId) noexcept;
// The global is looked up by its name in a given host image instead of by a host variable address.
vqc_status_t vqcStatGetGlobalByHostImage(vqDeviceptr_t* devPtr, size_t* sizePtr, const char* globalName,
                                         int deviceId, vqImageInfo_t hostImageInfo) noexcept;
// `modules` is a fat-binary handle (the result of __vqRegisterFatBinary).
vqc_status_t vqcStatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size,
                                       void* modules) noexcept;
// The map is filled in place, keyed by `const void*`, with a pointer and a size for each entry.
vqc_status_t vqcStatGetManagedVarsInfo(
    std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars) noexcept;
// Offset and size come back together through references for the given host stub and device.
vqc_status_t vqcStatGetDataSegmentInfo(size_t& dataSegmentOffset, size_t& dataSegmentSize,
                                       const void* hostFunction, int deviceId) noexcept;
vqc_status_t vqcStatGetDeviceMallocHeapInfo(size_t& deviceMallocHeapSize, const void* hostFunction,
                                            int deviceId) noexcept;
// The relocation calls work from outside in: a section count for an image, then an entry count for
// each section index, then each entry by its entry index and section index.
vqc_status_t vqcStatGetRelocationSectionCount(size_t& sectionCount, const vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcStatGetRelocationEntryCount(size_t& entryCount, const size_t sectionIndex,
                                            const vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcStatGetRelocationEntryValue(vqc::RelocationEntry& entry, const size_t entryIndex,
                                            const size_t sectionIndex, const vqImageInfo_t hostImageInfo) noexcept;
// The map is keyed by name, with one `dynamicParallelismKernelinfo` per entry, for the given
// device and host image.
vqc_status_t vqcStatGetDynamicParallelismKernelInfo(
    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo>& dynamicParallelismKernelInfos,
    int deviceId, vqImageInfo_t hostImageInfo) noexcept;
// This takes a host image and a host stub but no device id.
vqc_status_t vqcStatGetRecompileKernelByHostImage(vqc::Kernel** recompiledKernel, const vqImageInfo_t hostImageInfo,
                                                  const void* hostFunction,
                                                  const bool kernelIsDynamicParallelism) noexcept;

// ---- Run-time modules -------------------------------------------------------
vqc_status_t vqcModuleLoadFile(vqModule_t* module, const char* fileName) noexcept;
// `fatbinary` has the same type as a wrapper's `binary` field.
vqc_status_t vqcModuleLoadFatBinary(vqModule_t* module, const void* fatbinary) noexcept;
// JIT options are passed as a count together with an array of option kinds and an array of values.
vqc_status_t vqcModuleLoadData(vqModule_t* module, const void* image, unsigned int numOptions,
                               vqcJitOption* options, void** optionValues) noexcept;
vqc_status_t vqcModuleUnload(vqModule_t module) noexcept;
// This is a second unload entry, separate from `vqcModuleUnload`, that takes the same module
// handle.
vqc_status_t vqcModuleUnloadImage(vqModule_t module) noexcept;
vqc_status_t vqcModuleGetImageInfo(vqc::ImageInfo** imageInfo, vqModule_t module, int deviceId) noexcept;
// A kernel is found by name within a module for one device, whereas `vqcStatGetFunc` finds it by
// host stub.
vqc_status_t vqcModuleGetFunction(vqFunction_t* function, vqModule_t module, const char* kernelName,
                                  int deviceId) noexcept;
vqc_status_t vqcModuleGetAllKernelNames(std::vector<std::string>& functions, vqModule_t module,
                                        int deviceId) noexcept;
// This is the reverse of `vqcModuleGetFunction`: it goes from a function handle back to the module
// holding it.
vqc_status_t vqcModuleGetModule(vqModule_t* module, vqFunction_t function) noexcept;
vqc_status_t vqcModuleRecompileKernel(vqc::ImageInfo** recompileImageInfo, vqc::Kernel** recompileKernel,
                                      const size_t loadSegmentOffset_1, const size_t loadSegmentOffset_4,
                                      const char* kernelName, const int deviceId,
                                      const std::vector<std::string>& options, const vqModule_t module) noexcept;
vqc_status_t vqcModuleGetGlobal(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                const char* globalName) noexcept;
// This is like `vqcModuleGetGlobal` but also takes a host image to look in.
vqc_status_t vqcModuleGetGlobalByHostImage(vqDeviceptr_t* dptr, size_t* bytes, vqModule_t module,
                                           const char* globalName, vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcModuleGetDataSegmentInfo(size_t& dataSegmentOffset, size_t& dataSegmentSize, vqModule_t module,
                                         int deviceId) noexcept;
vqc_status_t vqcModuleGetDeviceMallocHeapInfo(size_t& deviceMallocHeapSize, vqModule_t module,
                                              int deviceId) noexcept;
// The map is keyed by variable name, with a pair of sizes for each entry, and is filled in place.
vqc_status_t vqcModuleGetManagedVarInfoList(
    vqModule_t module, std::unordered_map<std::string, std::pair<size_t, size_t>>& managedVarInfoList) noexcept;
// The vector is filled with raw `VQmod_st` pointers.
vqc_status_t vqcModuleGetModuleList(std::vector<VQmod_st*>& moduleList) noexcept;
vqc_status_t vqcModuleCleanManagedVarInfo(vqModule_t module) noexcept;
vqc_status_t vqcModuleGetRelocationSectionCount(size_t& sectionCount, vqModule_t module,
                                                const vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcModuleGetRelocationEntryCount(size_t& entryCount, size_t sectionIndex, vqModule_t module,
                                              const vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcModuleGetRelocationEntryValue(vqc::RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                              vqModule_t module, const vqImageInfo_t hostImageInfo) noexcept;
vqc_status_t vqcModuleGetRecompileKernelByHostImage(vqc::Kernel** recompiledKernel,
                                                    const vqImageInfo_t hostImageInfo, const char* kernelName,
                                                    const vqModule_t module) noexcept;
// This has the same shape as `vqcStatGetTotalImageSize`, for run-time modules.
vqc_status_t vqcModuleGetTotalImageSize(int deviceId, size_t& totalSize) noexcept;

// ---- JIT link states --------------------------------------------------------
vqc_status_t vqcLinkCreate(unsigned int numOptions, vqcJitOption* options, void** optionValues,
                           vqLinkState_t* stateOut) noexcept;
// The state is the one returned through `stateOut` by `vqcLinkCreate`. Each added input carries
// its own option count and arrays.
vqc_status_t vqcLinkAddData(vqLinkState_t state, vqcJitInputType type, void* data, size_t size, const char* name,
                            unsigned int numOptions, vqcJitOption* options, void** optionValues) noexcept;
vqc_status_t vqcLinkAddFile(vqLinkState_t state, vqcJitInputType type, const char* path, unsigned int numOptions,
                            vqcJitOption* options, void** optionValues) noexcept;
// The linked result is handed back as a data pointer with a size through the two out-pointers.
vqc_status_t vqcLinkComplete(vqLinkState_t state, void** dataOut, size_t* sizeOut) noexcept;
// This takes the state by value, so the caller's handle is left as it was.
vqc_status_t vqcLinkDestroy(vqLinkState_t state) noexcept;

// ---- Library kernels --------------------------------------------------------
vqc_status_t vqcRegisterLibraryKernel(const vqKernel_t kernel, const vqLibrary_t lib) noexcept;
// This is the counterpart of `vqcRegisterLibraryKernel`, keyed by the kernel alone.
vqc_status_t vqcUnregisterLibraryKernel(const vqKernel_t kernel) noexcept;
vqc_status_t vqcGetKernelLibrary(const vqKernel_t kernel, vqLibrary_t* lib) noexcept;

// ---- Runtime compilation ----------------------------------------------------
// The result's own enumerator name, as text.
const char* vqcrtcGetErrorString(vqcrtc_result_t result) noexcept;
vqcrtc_result_t vqcrtcGetNumSupportedArchs(int* numArchs) noexcept;
// No length is passed, so the array must hold at least the count reported by
// `vqcrtcGetNumSupportedArchs`.
vqcrtc_result_t vqcrtcGetSupportedArchs(int* supportArchs) noexcept;
vqcrtc_result_t vqcrtcVersion(int* major, int* minor) noexcept;
// `numHeaders` counts the entries of both `headers` and `includeNames`.
vqcrtc_result_t vqcrtcCreateProgram(vqrtcProgram_t* prog, const char* src, const char* name, int numHeaders,
                                    const char* const* headers, const char* const* includeNames) noexcept;
vqcrtc_result_t vqcrtcDestroyProgram(vqrtcProgram_t* prog) noexcept;
// A name expression is registered on the program before compiling, and `vqcrtcGetLoweredName`
// looks it up again by the same text.
vqcrtc_result_t vqcrtcAddNameExpression(vqrtcProgram_t prog, const char* const name_expression) noexcept;
vqcrtc_result_t vqcrtcCompileProgram(vqrtcProgram_t prog, int numOptions, const char* const* options) noexcept;
vqcrtc_result_t vqcrtcGetLoweredName(vqrtcProgram_t prog, const char* const name_expression,
                                     const char** lowered_name) noexcept;
// No buffer size is passed, so `bitcode` must hold at least the size reported by
// `vqcrtcGetBitcodeSize`.
vqcrtc_result_t vqcrtcGetBitcode(vqrtcProgram_t prog, char* bitcode) noexcept;
vqcrtc_result_t vqcrtcGetBitcodeSize(vqrtcProgram_t prog, size_t* bitcodeSizeRet) noexcept;
// Like `vqcrtcGetBitcode`, this writes into a buffer with no size argument, so size it from
// `vqcrtcGetProgramLogSize` first.
vqcrtc_result_t vqcrtcGetProgramLog(vqrtcProgram_t prog, char* log) noexcept;
vqcrtc_result_t vqcrtcGetProgramLogSize(vqrtcProgram_t prog, size_t* logSizeRet) noexcept;

// ---- Online programs --------------------------------------------------------
vqc_status_t vqcProgramCreate(vqcProgram_t* prog, Language language) noexcept;
// The length is passed explicitly instead of being taken from a terminator.
vqc_status_t vqcProgramAddSourceCode(vqcProgram_t prog, const char* src, const size_t length) noexcept;
vqc_status_t vqcProgramAddBinary(vqcProgram_t prog, const void* binary, const size_t binarySize) noexcept;
vqc_status_t vqcProgramAddLinkData(vqcProgram_t prog, const void* data, const size_t dataSize) noexcept;
vqc_status_t vqcProgramBuild(vqcProgram_t prog, int numOptions, const char* const* options,
                             std::string& moduleName) noexcept;
// Unlike build and link, compile also fills header texts and header names into the caller's
// vectors.
vqc_status_t vqcProgramCompile(vqcProgram_t prog, int numOptions, const char* const* options,
                               std::vector<std::string>& headers, std::vector<std::string>& headerNames,
                               std::string& moduleName) noexcept;
vqc_status_t vqcProgramLink(vqcProgram_t prog, int numOptions, const char* const* options,
                            std::string& moduleName) noexcept;
// The binary comes back through a `char**`. Its size comes from `vqcProgramGetBinarySize`.
vqc_status_t vqcProgramGetBinary(vqcProgram_t prog, char** binary) noexcept;
vqc_status_t vqcProgramGetBinarySize(vqcProgram_t prog, size_t* binarySize) noexcept;
// This takes the handle's address, as `vqcrtcDestroyProgram` does, rather than the handle itself.
vqc_status_t vqcProgramDestroy(vqcProgram_t* prog) noexcept;

// ---- Recompile probe --------------------------------------------------------
// Takes the build pipeline's recompile-probe mutex for the calling thread,
// which keeps it across calls until it calls vqcUnLockRecompileProbe.
void vqcLockRecompileProbe() noexcept;
// This must come from the thread that called `vqcLockRecompileProbe`, because that thread holds
// the mutex.
void vqcUnLockRecompileProbe() noexcept;

// ---- Start-up entry points of host programs ---------------------------------
// `data` is a __TovuFatBinaryWrapper. The result is the fat binary's handle
// (the same one for the same bundle), or null when the wrapper is refused.
vqc::FatBinaryInfo** __vqRegisterFatBinary(const void* data) noexcept;
// Registers the stub `hostFunction` under `deviceName`; the other arguments
// are accepted and not read.
void __vqRegisterFunction(vqc::FatBinaryInfo** modules, const void* hostFunction, char* deviceFunction,
                          const char* deviceName, unsigned int threadLimit, uint3* tid, uint3* bid,
                          dim3* blockDim, dim3* gridDim, int* wSize) noexcept;
// Registers the host variable `var` under `deviceVar`; the other arguments
// are accepted and not read.
void __vqRegisterVar(vqc::FatBinaryInfo** modules, void* var, char* hostVar, char* deviceVar, int ext,
                     size_t size, int constant, int global) noexcept;
// This takes the handle that `__vqRegisterFatBinary` returned.
void __vqUnregisterFatBinary(vqc::FatBinaryInfo** modules) noexcept;

}  // extern "C"
