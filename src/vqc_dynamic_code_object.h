// A module loaded at run time: its staged bytes, the one fat-binary info
// made from them, and the function handles made for its kernels. The module
// handle (VQmod_st*) is the object's own address.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/handleIndex.h"
#include "utils/owners.h"
#include "vqc_code_object.h"

namespace vqc {

class DynamicCodeObject : public CodeObject {
public:
    // Copies the device list: devices added later are not seen by this
    // module (their look-ups answer 209).
    explicit DynamicCodeObject(const std::unordered_map<int, std::string>& devices);
    ~DynamicCodeObject() override;

    VQmod_st* handle() { return reinterpret_cast<VQmod_st*>(this); }

    // ---- The staging slot ----

    // Copies `size` bytes of `image` when nothing is staged; false only
    // when memory runs out.
    bool ModuleSaveImage(const void* image, size_t size);
    // Reads the whole file when nothing is staged; false when it cannot be
    // read (nothing staged then).
    bool ModuleSaveFile(const char* fileName);
    // Stages `image`, a malloc'd block of `size` bytes that it now owns,
    // when nothing is staged; otherwise frees it.
    void ModuleTakeImage(MallocPtr<unsigned char> image, size_t size);
    // Frees the staged copy; true when one was held.
    bool ModuleFreeImage();
    // Whether nothing loaded points into the staged copy: true only for a
    // module expanded from a compressed artifact (its code objects live in
    // the expanded copy). Freeing the staged copy of any other module would
    // leave its readers, its bitcode and (memory policy -1) its host images
    // dangling.
    bool StagedImageUnused() const;

    // ---- Loading ----

    // Reads the staged bytes into a fat-binary info filed under `handle`.
    // 1003 when one is filed already, 1 when nothing is staged, the
    // extraction's status otherwise (209 with the ErrorNoBinaryForGpu lines
    // when no device is served). Devices the image does not serve answer
    // 209 at look-up.
    vqc_status_t ModuleLoad(VQmod_st** handle, bool isRecompiled) REQUIRES(registryLock);
    // A fat-binary info over the `size` bytes at `image`, registered in the
    // image maps under the module's own recompiled flag. On failure `info`
    // is null and nothing is registered.
    vqc_status_t LoadCodeObject(FatBinaryInfo*& info, const void* image, size_t size, bool isRecompiled)
        REQUIRES(registryLock);
    // 1004 with "Can not find fatBinaryInfo by module:%p\n" when missing.
    vqc_status_t GetFatbinaryInfo(FatBinaryInfo*& info, VQmod_st* handle);

    // ---- Recompilation (under the registry's exclusive hold) ----

    // Rebuilds `kernelName` for `deviceId` from `fatBinary` (this module's)
    // and loads the image, marked recompiled, into the new module
    // `newModule` (a DynamicCodeObject not yet in the registry), then fills
    // the outputs from it. The registry files the new module on success.
    vqc_status_t ModuleRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                       uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                       const std::string& kernelName, int deviceId,
                                       const std::vector<std::string>& options, FatBinaryInfo*& fatBinary,
                                       VQmod_st* newModule) REQUIRES(registryLock);
    // 0 when the function handle is one of this module's, else 500.
    vqc_status_t ModuleIsFunctionContain(VQfunc_st* function);
    // Every function handle of the module.
    std::vector<VQfunc_st*> ModuleFunctionHandles();

    // ---- Look-ups (under the registry's shared hold) ----

    vqc_status_t ModuleGetImageInfo(ImageInfo** imageInfo, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetDynGlobalVar(void** devPtr, size_t* size, VQmod_st* module, const char* name, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetManagedVarInfoList(VQmod_st* module,
                                             std::unordered_map<std::string, std::pair<size_t, size_t>>& list,
                                             int deviceId) REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetDataSegmentInfo(size_t& offset, size_t& size, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetDeviceMallocHeapInfo(size_t& heapSize, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleCleanManagedVarInfo(VQmod_st* module, int deviceId) REQUIRES(registryLock);
    vqc_status_t ModuleGetAllKernelNames(std::vector<std::string>& names, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetAllVariableNames(std::vector<std::string>& names, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetAllGlobalVariableNames(std::vector<std::string>& names, VQmod_st* module, int deviceId)
        REQUIRES_SHARED(registryLock);
    // The cached handle of (kernel, device), made on first use under
    // code_object_mutex_ so that racing callers get one handle.
    vqc_status_t ModuleGetFunction(VQfunc_st** function, VQmod_st* module, const char* kernelName, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetDynGlobalVarByHostImage(void** devPtr, size_t* size, VQmod_st* module, const char* name,
                                                  int deviceId, ivqImage_t* image) REQUIRES_SHARED(registryLock);
    vqc_status_t ModuleGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image, const char* kernelName)
        REQUIRES_SHARED(registryLock);
    // Takes the module's images out of the image maps; 1004 for a handle
    // without a fat-binary info.
    vqc_status_t ModuleUnLoad(VQmod_st* handle) REQUIRES(registryLock);

    // ---- Runtime compilation (defined in vqc_rtc.cpp) ----

    // The name of the symbol whose address is the addend of the first
    // relocation at the address of `symbol`, in the device's code object
    // of the module. 1004 (logged) for a module not held, the device's
    // status, or 13 when the symbol, the relocation or the named symbol is
    // missing.
    vqc_status_t ModuleGetRelocationKernelName(std::string& name, const std::string& symbol, VQmod_st* module,
                                               int deviceId) REQUIRES_SHARED(registryLock);

    // The loaded fat-binary info under the module's handle (owned).
    std::unordered_map<VQmod_st*, FatBinaryInfo*> module_fatBinaryInfo_map_;
    // Kernel name -> its handles, at most one per device (owned). The keys
    // view the names kept in functionNames_ (a deque: they never move), so
    // a look-up makes no string. Both written with the registry lock held
    // and code_object_mutex_ held exclusively.
    std::unordered_map<std::string_view, std::vector<VQfunc_st*>> functions_ GUARDED_BY(code_object_mutex_);
    std::deque<std::string> functionNames_ GUARDED_BY(code_object_mutex_);
    // In front of functions_: (functionKey of the name, device) -> the
    // handle, one probe and one comparison of the name for a hit. Every
    // handle is entered when made, unless another name of the same key
    // holds the slot; such a name misses here and is found in functions_.
    // Entries leave only with the module.
    HandleIndex functionIndex_ GUARDED_BY(code_object_mutex_);
    // The key of a kernel name in functionIndex_: a hash of its bytes.
    static const void* functionKey(std::string_view name);
    // Modules recompiled from this one, and the module this one was
    // recompiled from (null for a load). Kept by the registry.
    std::vector<VQmod_st*> recompile_module_list;
    VQmod_st* parent_ = nullptr;
    // The staged copy (malloc or calloc; freed with free).
    void* image_ = nullptr;
    size_t imageSize_ = 0;
    bool isReleaseImage = true;
    // The flag the module was loaded with.
    bool isRecompiled_ = false;

private:
    // The cached handle of (name, device) or null: the index, then on its
    // miss the table.
    VQfunc_st* cachedFunction(const void* key, std::string_view name, int deviceId) const
        REQUIRES_SHARED(code_object_mutex_);
    // The table's part of it.
    VQfunc_st* tabledFunction(std::string_view name, int deviceId) const REQUIRES_SHARED(code_object_mutex_);
    // The device's code object for a getter: 1004 (with the info line and
    // "<operation> input module:%p is invalid\n") or the 209 of the info.
    vqc_status_t deviceInfo(FatBinaryDeviceInfo*& devInfo, VQmod_st* module, int deviceId, const char* operation)
        REQUIRES_SHARED(registryLock);
};

}  // namespace vqc
