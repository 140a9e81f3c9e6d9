// The fat binaries host programs register from their start-up code, with
// their kernel stubs, host variables and managed variables, and the device
// function handles made for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/handleIndex.h"
#include "vqc_code_object.h"

namespace vqc {

class StaticCodeObject : public CodeObject {
public:
    // A registered stub or variable: its name (the caller's string, not
    // copied) and the slots it was registered under, ascending by address.
    struct SymbolInfo {
        const char* symbolName = nullptr;
        std::set<FatBinaryInfo**> fatBinaryInfoAddrs;
    };

    StaticCodeObject() = default;
    ~StaticCodeObject() override;

    // ---- Registration (under the registry's exclusive hold) ----

    // The slot of `data` (made empty when new, digested now when
    // `initialized`); the same bundle again gets the same slot and one
    // more registration. `size`: the bytes held at `data` when the caller
    // knows them (a rebuilt image), else 0. Memory running out while the
    // slot is made throws and leaves nothing; while it is digested, the
    // slot is returned all the same (left empty, see StatDigestFatBinary).
    FatBinaryInfo** StatAddFatBinary(const void* data, bool initialized, bool isRecompiled, size_t size = 0)
        REQUIRES(registryLock);
    // Fills an empty slot with the fat binary's code objects; a slot that
    // holds a fat-binary info is left alone (0). Memory running out is
    // logged and gives 2, with the slot empty again and marked for
    // StatDigestPendingSlots; it never throws std::bad_alloc.
    vqc_status_t StatDigestFatBinary(const void* data, FatBinaryInfo*& slot, bool isRecompiled) REQUIRES(registryLock);
    // Digests every empty slot, in registration order (recompiled flag
    // false); 0. Allocates nothing of its own.
    vqc_status_t StatDigestAllFatBinary() REQUIRES(registryLock);
    // Whether a digest ran out of memory and left its slot empty since the
    // last StatDigestPendingSlots.
    bool StatDigestPending() const REQUIRES_SHARED(registryLock) { return digestPending_; }
    // Digests the slots that a digest left empty (every empty slot: after
    // initialisation no other slot is empty).
    void StatDigestPendingSlots() REQUIRES(registryLock);
    // The slots in registration order, with their bundle addresses (for
    // the registry's initialisation).
    void StatGetSlots(std::vector<std::pair<const void*, FatBinaryInfo**>>& slots) REQUIRES(registryLock);
    // Drops one registration of the slot; the last one removes the slot
    // with its stubs, variables, managed variables and handles. 0.
    vqc_status_t StatRemoveFatBinary(FatBinaryInfo** modules) REQUIRES(registryLock);
    // 0, or 1 with an err line (nothing changed) for a slot not registered.
    vqc_status_t StatRegisterFunction(const void* hostFunction, const char* deviceName, FatBinaryInfo** modules)
        REQUIRES(registryLock);
    vqc_status_t StatRegisterGlobalVar(const void* var, const char* deviceVar, FatBinaryInfo** modules)
        REQUIRES(registryLock);
    // Writes the host value into every device image; 13 when the name was
    // registered already; 1 for a slot not registered or not digested.
    vqc_status_t StatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size,
                                        void* modules) REQUIRES(registryLock);

    // ---- Look-ups (under the registry's shared hold) ----

    // The fat binary that serves a stub or variable on a device: the
    // registered slot of lowest address that holds code for the device.
    vqc_status_t GetFatbinaryInfo(FatBinaryInfo*& info, const void* hostFunction, const void* hostVar, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetFunc(VQfunc_st** function, const void* hostFunction, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetSymbol(void** hostFunction, VQfunc_st* function) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetKernel(Kernel** kernel, const void* hostFunction, int deviceId,
                               bool kernelIsDynamicParallelism) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetGlobalVar(void** devPtr, size_t* size, const void* hostVar, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetImageInfo(ImageInfo** imageInfo, const void* hostFunction, const void* hostVar,
                                  int deviceId) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetAllImageInfo(int deviceId, std::vector<ImageInfo*>& imageInfos) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetAllHostFunctions(int deviceId, std::vector<const void*>& hostFunctions)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetKernelName(const char** kernelName, const void* hostFunction) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetDataSegmentInfo(size_t& offset, size_t& size, const void* hostFunction, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetDeviceMallocHeapInfo(size_t& heapSize, const void* hostFunction, int deviceId)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetManagedVarsInfo(std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars)
        REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetDynamicParallelismKernelInfo(
        std::unordered_map<std::string, dynamicParallelismKernelinfo>& dynamicParallelismKernelInfos, int deviceId,
        ivqImage_t* image) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image, const void* hostFunction,
                                                   bool kernelIsDynamicParallelism) REQUIRES_SHARED(registryLock);
    vqc_status_t StatGetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName, int deviceId,
                                          ivqImage_t* image) REQUIRES_SHARED(registryLock);

    // ---- Recompilation (under the registry's exclusive hold) ----

    // Rebuilds the stub's kernel for `deviceId` (CodeObject::Recompile) from
    // the first of its slots that holds code for the device, registers the
    // rebuilt image as a recompiled fat binary serving only the devices of
    // that architecture, and returns its image info and the kernel's record.
    // 1 for a null stub or output, 13 for a stub never registered, 209 when
    // no slot serves the device, the rebuild's status, 999 when the image
    // gets no slot, 1 when the look-ups in it fail. On any failure both
    // outputs are null and nothing stays registered.
    vqc_status_t StatRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                     uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                     const void* hostFunction, int deviceId, const std::vector<std::string>& options,
                                     bool kernelIsDynamicParallelism) REQUIRES(registryLock);
    // The slot of a rebuilt image of `size` bytes, digested for the devices
    // of architecture `arch` only; null when it does not digest (nothing
    // then stays). The image stays the caller's until it is entered in
    // recompleFatBinaryAddressList.
    FatBinaryInfo** StatAddRecompiledImage(const void* image, size_t size, const std::string& arch)
        REQUIRES(registryLock);
    // Removes a rebuilt image's slot and list entry and frees the image.
    void StatDropRecompiledImage(const void* image) REQUIRES(registryLock);

    // Bundle address -> slot (empty until digested). The slot's address is
    // the fat-binary handle; entries never move. The slot owns its info.
    std::unordered_map<const void*, FatBinaryInfo*> address_fatBinaryInfo_map_;
    std::unordered_map<const void*, SymbolInfo> hostFunctions_;
    std::unordered_map<const void*, SymbolInfo> hostVars_;
    // Stub -> its function handles, at most one per device. Written with
    // the registry lock held and code_object_mutex_ held exclusively.
    std::unordered_map<const void*, std::vector<VQfunc_st*>> functions_ GUARDED_BY(code_object_mutex_);
    // Managed variable key (the name string's address) -> (host pointer, size).
    std::unordered_map<const void*, std::pair<void*, size_t>> hostManagedVars_;
    // Rebuilt image -> the slot it was registered under (recompilation).
    std::unordered_map<const void*, FatBinaryInfo**> recompleFatBinaryAddressList;

private:
    // What a slot carries besides its info: its bundle and the bytes held
    // there (0: implied by its headers), its place in registration order,
    // how often it was registered, and the stubs, variables and managed
    // variables registered against it, each with the name given with this
    // slot.
    struct SlotRecord {
        const void* data = nullptr;
        size_t size = 0;
        uint64_t order = 0;
        size_t registrations = 0;
        std::unordered_map<const void*, const char*> stubs;
        std::unordered_map<const void*, const char*> vars;
        std::unordered_set<const void*> managedVars;
    };

    // The record of a live slot; null (after an err line naming `operation`)
    // for a null or unknown handle.
    SlotRecord* liveSlot(const void* modules, const char* operation);
    // The code object that serves a stub or variable on a device;
    // `selected` tells whether the fat binary was found (callers name the
    // symbol when it was not).
    vqc_status_t deviceInfoOf(FatBinaryDeviceInfo*& devInfo, const void* hostFunction, const void* hostVar,
                              int deviceId, bool& selected) REQUIRES_SHARED(registryLock);
    void dropHandles(const void* hostFunction) REQUIRES(code_object_mutex_);
    // Removes `modules` from the symbols of `table` it carries; a symbol
    // left with other slots takes the name one of them gave.
    void unregisterSymbols(std::unordered_map<const void*, SymbolInfo>& table,
                           const std::unordered_map<const void*, const char*>& symbols, FatBinaryInfo** modules,
                           bool dropHandlesToo) REQUIRES(code_object_mutex_);
    void removeSlot(FatBinaryInfo** modules, SlotRecord& record);

    // (stub, device) -> its handle in functions_: the look-up of a cached
    // handle is one find. Guarded like functions_.
    HandleIndex handleIndex_ GUARDED_BY(code_object_mutex_);

    std::unordered_map<FatBinaryInfo**, SlotRecord> slots_;
    std::map<uint64_t, FatBinaryInfo**> slotOrder_;
    uint64_t nextSlotOrder_ = 0;
    bool digestPending_ = false;
};

}  // namespace vqc
