/*
 * Holds the fat binaries of statically built programs and resolves host stubs and variables to
 * device kernels, variables and images. Each registration gets a slot, a FatBinaryInfo* in
 * address_fatBinaryInfo_map_ keyed by data address; the slot's address is the "modules" handle
 * callers pass back. slots_ keeps per-slot bookkeeping and slotOrder_ keeps first-registration
 * order. An empty slot is not digested yet and is treated as code for no device. hostFunctions_
 * and hostVars_ map each symbol to its name and slots, and functions_ owns the handle records that
 * handleIndex_ caches.
 */
#include "vqc_static_code_object.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "utils/log.h"
#include "utils/owners.h"
#include "vqanalyzer.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"

namespace vqc {

namespace {

// Suffixes stripped from runtime-handle names to recover kernel names.
constexpr char kRuntimeHandleSuffix[] = ".runtime_handle";
constexpr char kDynamicParallelismSuffix[] = ".pzc.dynamic.parallelism";

// The suffix is removed only when it ends the name. For example,
// "k.pzc.dynamic.parallelism.runtime_handle" loses ".runtime_handle" and then
// ".pzc.dynamic.parallelism", giving "k".
void cutSuffix(std::string& name, const char* suffix) {
    const size_t n = strlen(suffix);
    if (name.size() >= n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
}

// functions_ owns the records behind a stub's handles; they go only here.
void dropHandleRecords(std::vector<VQfunc_st*>& handles) noexcept {
    // Each handle is turned back into its record, destroyed and nulled. The list keeps its length,
    // so callers clear or erase it afterwards.
    for (VQfunc_st*& handle : handles) {
        DeviceFunction* record = DeviceFunction::fromHandle(handle);
        dropOwned(record);
        handle = nullptr;
    }
}

}  // namespace

// The loop ends only because each StatDropRecompiledImage call removes the front entry of the
// list.
StaticCodeObject::~StaticCodeObject() {
    // Rebuilt images go with their slots (the list owns the images).
    while (!recompleFatBinaryAddressList.empty()) {
        StatDropRecompiledImage(recompleFatBinaryAddressList.begin()->first);
    }
    // Records are dropped before handleIndex_ is cleared; the index holds only borrowed pointers
    // to them.
    for (auto& entry : functions_) dropHandleRecords(entry.second);
    functions_.clear();
    handleIndex_.clear();
    hostManagedVars_.clear();
    // Fat binaries their programs never unregistered: each slot owns its info.
    for (auto& entry : address_fatBinaryInfo_map_) dropOwned(entry.second);
}

// ---------------------------------------------------------------------------
// Slots

StaticCodeObject::SlotRecord* StaticCodeObject::liveSlot(const void* modules, const char* operation) {
    // A handle is live only while it is a key of slots_, meaning a slot address from
    // StatAddFatBinary that has not been removed. A null or stale handle logs and gives null.
    auto it = slots_.find(static_cast<FatBinaryInfo**>(const_cast<void*>(modules)));
    if (modules == nullptr || it == slots_.end()) {
        VQC_LOG_ERR("%s input modules:%p is not a registered fat binary\n", operation, modules);
        return nullptr;
    }
    return &it->second;
}

// Registering the same data again reuses its slot and raises its count. For example, after two
// registrations, the first StatRemoveFatBinary only lowers the count to 1.
FatBinaryInfo** StaticCodeObject::StatAddFatBinary(const void* data, bool initialized, bool isRecompiled,
                                                   size_t size) {
    // A new slot is made whole or not at all: memory running out leaves no
    // entry behind (and nothing counted) for the exception to forget.
    auto entry = address_fatBinaryInfo_map_.try_emplace(data, nullptr);
    // The returned handle is the address of this map value, so it stays usable only while the
    // entry exists.
    FatBinaryInfo** slot = &entry.first->second;
    auto record = slots_.find(slot);
    if (record == slots_.end()) {
        try {
            record = slots_.try_emplace(slot).first;
            record->second.data = data;
            record->second.size = size;
            // nextSlotOrder_ advances only after the record and its order entry exist. Orders
            // therefore increase in registration order, and a failed attempt uses none.
            record->second.order = nextSlotOrder_;
            slotOrder_.emplace(nextSlotOrder_, slot);
        } catch (...) {
            slots_.erase(slot);
            // The data entry is erased only when this call created it; an existing entry belongs
            // to earlier registrations.
            if (entry.second) address_fatBinaryInfo_map_.erase(entry.first);
            throw;
        }
        ++nextSlotOrder_;
    }
    ++record->second.registrations;
    // The handle is the caller's whatever the digest gives (it may be left
    // empty, to be digested again).
    if (initialized) StatDigestFatBinary(data, *slot, isRecompiled);
    return slot;
}

namespace {

// The line of a digest that ran out of memory; dropped should the line
// itself not fit.
void logDigestOutOfMemory(const void* data, const void* slot) noexcept {
    // This function is noexcept, so a logging failure is swallowed here.
    try {
        VQC_LOG_ERR("StatDigestFatBinary: out of memory digesting fat binary %p (slot %p); the slot stays empty "
                    "until it is used again\n",
                    data, slot);
    } catch (...) {
    }
}

}  // namespace

vqc_status_t StaticCodeObject::StatDigestFatBinary(const void* data, FatBinaryInfo*& slot, bool isRecompiled) {
    // A slot that is already filled makes the digest a no-op.
    if (slot != nullptr) return VQC_STATUS_SUCCESS;
    try {
        auto rec = slots_.find(&slot);
        // The size recorded for the slot is used, or 0 when the slot has no record.
        const size_t held = rec == slots_.end() ? 0 : rec->second.size;
        slot = std::make_unique<FatBinaryInfo>(data, held).release();  // the slot owns it
        FatBinaryInfo* info = slot;
        info->SetDevices(deviceList_);
        info->isRecompiled_ = isRecompiled;
        vqc_status_t status = info->ExtractFatBinary();
        if (status != VQC_STATUS_SUCCESS) return status;
        // Device infos are registered only after extraction succeeds.
        RegisterToFatbinaryDevInfoMap(info, isRecompiled);
        return VQC_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        // Nothing of the attempt stays: the slot is empty again, as before
        // initialisation, and is digested when it is next used.
        if (slot != nullptr) {
            UnRegisterFromFatbinaryDevInfoMap(slot);
            dropOwned(slot);
        }
        // Asks StatDigestPendingSlots to retry every empty slot later.
        digestPending_ = true;
        logDigestOutOfMemory(data, &slot);
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
}

// Always reports success; individual digest failures are not reported here.
vqc_status_t StaticCodeObject::StatDigestAllFatBinary() {
    // Digesting fills slots and adds none: the order can be walked as is.
    for (const auto& entry : slotOrder_) {
        FatBinaryInfo** slot = entry.second;
        // Only empty slots are digested, using the data their record kept.
        if (*slot == nullptr) StatDigestFatBinary(slots_.at(slot).data, *slot, false);
    }
    return VQC_STATUS_SUCCESS;
}

void StaticCodeObject::StatDigestPendingSlots() {
    if (!digestPending_) return;
    // Cleared before the retry, so a slot that runs out of memory again sets it anew.
    digestPending_ = false;  // set again by a slot that runs out once more
    StatDigestAllFatBinary();
}

void StaticCodeObject::StatGetSlots(std::vector<std::pair<const void*, FatBinaryInfo**>>& slots) {
    // Any previous contents are discarded, and the output follows registration order.
    slots.clear();
    slots.reserve(slotOrder_.size());
    for (const auto& entry : slotOrder_) slots.emplace_back(slots_.at(entry.second).data, entry.second);
}

// Index entries are erased before the records are destroyed, so the cache never returns a freed
// handle.
void StaticCodeObject::dropHandles(const void* hostFunction) {
    auto it = functions_.find(hostFunction);
    if (it == functions_.end()) return;
    for (VQfunc_st* handle : it->second) {
        handleIndex_.erase(hostFunction, DeviceFunction::fromHandle(handle)->deviceId);
    }
    dropHandleRecords(it->second);
    functions_.erase(it);
}

// For each symbol the departing slot registered, the slot leaves the symbol's set, and a symbol
// left with no slot is removed. Functions also lose every cached handle, even when other slots
// still hold them.
void StaticCodeObject::unregisterSymbols(std::unordered_map<const void*, SymbolInfo>& table,
                                         const std::unordered_map<const void*, const char*>& symbols,
                                         FatBinaryInfo** modules, bool dropHandlesToo) {
    for (const auto& symbol : symbols) {
        auto it = table.find(symbol.first);
        if (it == table.end()) continue;
        if (dropHandlesToo) dropHandles(symbol.first);
        SymbolInfo& info = it->second;
        info.fatBinaryInfoAddrs.erase(modules);
        if (info.fatBinaryInfoAddrs.empty()) {
            table.erase(it);
            continue;
        }
        // The name may live in the departing program's image: keep one
        // that a remaining registration gave.
        if (info.symbolName == symbol.second) {
            for (FatBinaryInfo** other : info.fatBinaryInfoAddrs) {
                auto rec = slots_.find(other);
                if (rec == slots_.end()) continue;
                // Stubs are searched for functions and vars for variables, matching the table
                // being cleaned.
                const auto& names = dropHandlesToo ? rec->second.stubs : rec->second.vars;
                auto name = names.find(symbol.first);
                if (name != names.end()) {
                    info.symbolName = name->second;
                    break;
                }
            }
        }
    }
}

// Symbol tables change under the code object's write lock, because StatGetFunc reads them under
// that lock.
void StaticCodeObject::removeSlot(FatBinaryInfo** modules, SlotRecord& record) {
    {
        WriteLock lock(code_object_mutex_);
        unregisterSymbols(hostFunctions_, record.stubs, modules, true);
        unregisterSymbols(hostVars_, record.vars, modules, false);
    }
    for (const void* key : record.managedVars) hostManagedVars_.erase(key);
    if (FatBinaryInfo* info = *modules) {
        UnRegisterFromFatbinaryDevInfoMap(info);
        dropOwned(*modules);
    }
    // The data address is copied out before slots_.erase destroys the record that holds it.
    const void* data = record.data;
    slotOrder_.erase(record.order);
    slots_.erase(modules);
    // Erased last, since `modules` points into this entry.
    address_fatBinaryInfo_map_.erase(data);
}

vqc_status_t StaticCodeObject::StatRemoveFatBinary(FatBinaryInfo** modules) {
    SlotRecord* rec = liveSlot(modules, "StatRemoveFatBinary");
    if (rec == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    // The slot survives until its last registration is removed.
    if (--rec->registrations > 0) return VQC_STATUS_SUCCESS;
    removeSlot(modules, *rec);
    return VQC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Symbols

namespace {

// Adds `modules` to a symbol's slots, recording the symbol (under `name`)
// when it is new; the recorded name stays the first one given. True when
// the symbol was registered already.
bool addSymbol(std::unordered_map<const void*, StaticCodeObject::SymbolInfo>& table, const void* symbol,
               const char* name, FatBinaryInfo** modules, const char*& recordedName) {
    // try_emplace builds an entry only for a new symbol, so a symbol's recorded name stays the
    // first one given.
    auto inserted = table.try_emplace(symbol);
    StaticCodeObject::SymbolInfo& info = inserted.first->second;
    if (inserted.second) info.symbolName = name;
    info.fatBinaryInfoAddrs.insert(modules);
    recordedName = info.symbolName;
    return !inserted.second;
}

}  // namespace

vqc_status_t StaticCodeObject::StatRegisterFunction(const void* hostFunction, const char* deviceName,
                                                    FatBinaryInfo** modules) {
    SlotRecord* rec = liveSlot(modules, "StatRegisterFunction");
    if (rec == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    if (deviceName == nullptr) {
        VQC_LOG_ERR("StatRegisterFunction input deviceName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const char* recorded = nullptr;
    if (addSymbol(hostFunctions_, hostFunction, deviceName, modules, recorded)) {
        VQC_LOG_VERBOSE("hostFunctionPtr: %p already exists \r\n", hostFunction);
        VQC_LOG_VERBOSE("the old deviceFuncName is: %s\r\n", recorded);
        VQC_LOG_VERBOSE("the new deviceFuncName is: %s\r\n", deviceName);
    }
    // Within one slot a stub keeps the first device name it was given.
    rec->stubs.try_emplace(hostFunction, deviceName);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatRegisterGlobalVar(const void* var, const char* deviceVar, FatBinaryInfo** modules) {
    SlotRecord* rec = liveSlot(modules, "StatRegisterGlobalVar");
    if (rec == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    if (deviceVar == nullptr) {
        VQC_LOG_ERR("StatRegisterGlobalVar input deviceVar is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const char* recorded = nullptr;
    // A variable registered again keeps its first name, with no log line.
    addSymbol(hostVars_, var, deviceVar, modules, recorded);
    rec->vars.try_emplace(var, deviceVar);
    return VQC_STATUS_SUCCESS;
}

namespace {

// Writes the 8-byte value into the loaded image at the variable's address
// (a virtual address of the code object): in the image copy, or under host
// policy -1 in the separate copy of the data and bss (the image is then the
// caller's own bytes). False, with an err line, when 8 bytes do not fit.
bool writeManagedValue(ImageInfo& image, uint64_t address, size_t size, uint64_t value, const char* name) {
    if (size < sizeof(value)) {
        VQC_LOG_ERR("managed variable %s has %zu bytes, the device pointer needs %zu\n", name, size, sizeof(value));
        return false;
    }
    // The image is addressed relative to the first segment. For example, segments starting at
    // 0x1000 and a variable at 0x1040 give offset 0x40.
    if (image.segments_offset_.empty() || address < image.segments_offset_[0]) {
        VQC_LOG_ERR("managed variable %s at 0x%llx lies before the image\n", name,
                    static_cast<unsigned long long>(address));
        return false;
    }
    uint64_t at = address - image.segments_offset_[0];
    char* memory = static_cast<char*>(image.memory_);
    size_t room = image.memory_size_;
    // Under host policy -1 the offset is rebased into the data-and-bss copy. With that copy at
    // 0x30, offset 0x40 becomes 0x10.
    if (TOVU_HOST_MEMORY_POLICY == -1) {
        if (at < image.dataAndBss_offset_) {
            // UINT64_MAX cannot pass the bounds check below.
            at = UINT64_MAX;  // below the copy: refused below
        } else {
            at -= image.dataAndBss_offset_;
        }
        memory = static_cast<char*>(image.dataAndBss_memory_);
        room = image.dataAndBss_size_;
    }
    // room is checked against 8 first, so room - sizeof(value) cannot wrap.
    if (memory == nullptr || room < sizeof(value) || at > room - sizeof(value)) {
        VQC_LOG_ERR("managed variable %s at 0x%llx lies outside the %zu bytes loaded\n", name,
                    static_cast<unsigned long long>(address), room);
        return false;
    }
    memcpy(memory + at, &value, sizeof(value));
    return true;
}

}  // namespace

vqc_status_t StaticCodeObject::StatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size,
                                                      void* modules) {
    SlotRecord* rec = liveSlot(modules, "StatRegisterManagedVar");
    if (rec == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    FatBinaryInfo** slot = static_cast<FatBinaryInfo**>(modules);
    FatBinaryInfo* info = *slot;
    if (info == nullptr) {
        VQC_LOG_ERR("StatRegisterManagedVar input modules:%p is not digested yet\n", modules);
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (managedVarName == nullptr || managedVarPtr == nullptr) {
        VQC_LOG_ERR("StatRegisterManagedVar input managedVarName or managedVarPtr is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The key is the name pointer itself, not its text. The same pointer given twice is refused,
    // while equal text at another address is not.
    const void* key = managedVarName;
    // A key already used by a plain variable is refused as well.
    if (hostManagedVars_.count(key) != 0 || hostVars_.count(key) != 0) return VQC_STATUS_ERROR_INVALID_SYMBOL;
    hostManagedVars_.emplace(key, std::make_pair(managedVarPtr, size));
    SymbolInfo symbol;
    symbol.symbolName = managedVarName;
    symbol.fatBinaryInfoAddrs.insert(slot);
    hostVars_.emplace(key, std::move(symbol));
    rec->vars.emplace(key, managedVarName);
    rec->managedVars.insert(key);

    // The first 8 bytes at managedVarPtr are copied raw and written into every device's image.
    uint64_t value;
    memcpy(&value, managedVarPtr, sizeof(value));
    std::vector<int> ids;
    ids.reserve(deviceList_.size());
    for (const auto& device : deviceList_) ids.push_back(device.first);
    // Devices are visited in ascending id order. A device with no device info is skipped, but its
    // status remains the result if it is the last one visited.
    std::sort(ids.begin(), ids.end());
    vqc_status_t status = VQC_STATUS_SUCCESS;
    std::string name(managedVarName);
    for (int id : ids) {
        FatBinaryDeviceInfo* devInfo = nullptr;
        status = info->GetFatbinDevInfo(id, devInfo);
        if (status != VQC_STATUS_SUCCESS) continue;
        ImageInfo* image = nullptr;
        if (!devInfo->GetImageInfo(&image) || image == nullptr) {
            VQC_LOG_ERR("StatGetImageInfo error\n");
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        void* address = nullptr;
        size_t varSize = 0;
        if (!devInfo->GetDeviceVar(&address, &varSize, name)) {
            VQC_LOG_ERR("StatGetGlobalVar error \n");
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        if (!writeManagedValue(*image, reinterpret_cast<uintptr_t>(address), varSize, value, managedVarName)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
    }
    return status;
}

// ---------------------------------------------------------------------------
// Selection and handles

vqc_status_t StaticCodeObject::GetFatbinaryInfo(FatBinaryInfo*& info, const void* hostFunction, const void* hostVar,
                                                int deviceId) {
    // Exactly one of hostFunction and hostVar must be given.
    if (hostFunction == nullptr && hostVar == nullptr) {
        VQC_LOG_ERR("hostFunction and hostVar should not be both nullptr \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (hostFunction != nullptr && hostVar != nullptr) {
        VQC_LOG_ERR("hostFunction and hostVar should not be both null nullptr \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const SymbolInfo* symbol = nullptr;
    if (hostFunction != nullptr) {
        auto it = hostFunctions_.find(hostFunction);
        if (it == hostFunctions_.end()) {
            VQC_LOG_DEBUG("Input hostFunction:%p is invalid\n", hostFunction);
            return VQC_STATUS_ERROR_INVALID_SYMBOL;
        }
        symbol = &it->second;
    } else {
        auto it = hostVars_.find(hostVar);
        if (it == hostVars_.end()) {
            VQC_LOG_DEBUG("Input hostVar:%p is invalid\n", hostVar);
            return VQC_STATUS_ERROR_INVALID_SYMBOL;
        }
        symbol = &it->second;
    }
    // The first slot in the set's own iteration order whose info targets the device is chosen.
    for (FatBinaryInfo** slot : symbol->fatBinaryInfoAddrs) {
        // An empty slot (not digested yet) holds code for no device.
        if (*slot != nullptr && (*slot)->checkFatBinaryInfoTargetPlatform(deviceId)) {
            info = *slot;
            return VQC_STATUS_SUCCESS;
        }
    }
    LogNoBinaryForGpu(deviceList_);
    return VQC_STATUS_ERROR_NO_BINARY_FOR_GPU;
}

vqc_status_t StaticCodeObject::StatGetFunc(VQfunc_st** function, const void* hostFunction, int deviceId) {
    if (function == nullptr) {
        VQC_LOG_ERR("StatGetFunc input function is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    {
        // A handle lives only while its stub's slots do, so a cached one
        // needs no selection.
        ReadLock lock(code_object_mutex_);
        // Fast path under the shared lock: a handle cached for this stub and device.
        if (void* cached = handleIndex_.find(hostFunction, deviceId)) {
            *function = static_cast<VQfunc_st*>(cached);
            return VQC_STATUS_SUCCESS;
        }
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    // Selection runs without the code object's lock.
    vqc_status_t status = deviceInfoOf(devInfo, hostFunction, nullptr, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_DEBUG("StatGetFunc input hostFunction:%p is invalid\n", hostFunction);
        }
        return status;
    }

    // Takes the lock exclusively and checks the cache again before creating a handle.
    WriteLock lock(code_object_mutex_);
    // Another thread may have made it meanwhile.
    if (void* made = handleIndex_.find(hostFunction, deviceId)) {
        *function = static_cast<VQfunc_st*>(made);
        return VQC_STATUS_SUCCESS;
    }
    Kernel* kernel = nullptr;
    if (!devInfo->GetKernel(&kernel, hostFunctions_.at(hostFunction).symbolName, false)) {
        VQC_LOG_ERR("StatGetFunc error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The record holds the kernel, a null second field and the device id.
    auto record = std::make_unique<DeviceFunction>(DeviceFunction{kernel, nullptr, deviceId});
    VQfunc_st* handle = record->asHandle();
    // Room in both tables first: memory running out stores no handle (at
    // most an empty list for the stub).
    std::vector<VQfunc_st*>& handles = functions_[hostFunction];
    handles.reserve(handles.size() + 1);
    handleIndex_.insert(hostFunction, deviceId, handle);
    handles.push_back(record.release()->asHandle());  // functions_ owns it now
    *function = handle;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetSymbol(void** hostFunction, VQfunc_st* function) {
    if (function == nullptr) {
        VQC_LOG_ERR("StatGetSymbol input function is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (hostFunction == nullptr) {
        VQC_LOG_ERR("StatGetSymbol input hostFunction is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    ReadLock lock(code_object_mutex_);
    // A linear search over every stub's handles.
    for (const auto& entry : functions_) {
        if (std::find(entry.second.begin(), entry.second.end(), function) != entry.second.end()) {
            *hostFunction = const_cast<void*>(entry.first);
            return VQC_STATUS_SUCCESS;
        }
    }
    VQC_LOG_ERR("StatGetSymbol input function:%p not found\n", static_cast<void*>(function));
    return VQC_STATUS_ERROR_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Look-ups by stub or variable

vqc_status_t StaticCodeObject::deviceInfoOf(FatBinaryDeviceInfo*& devInfo, const void* hostFunction,
                                            const void* hostVar, int deviceId, bool& selected) {
    FatBinaryInfo* info = nullptr;
    vqc_status_t status = GetFatbinaryInfo(info, hostFunction, hostVar, deviceId);
    // selected tells callers whether a failure came from symbol selection, which has already
    // logged, or from the device-info lookup.
    selected = status == VQC_STATUS_SUCCESS;
    if (!selected) return status;
    return info->GetFatbinDevInfo(deviceId, devInfo);
}

vqc_status_t StaticCodeObject::StatGetKernel(Kernel** kernel, const void* hostFunction, int deviceId,
                                             bool kernelIsDynamicParallelism) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    vqc_status_t status = deviceInfoOf(devInfo, hostFunction, nullptr, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_ERR("StatGetKernel input hostFunction:%p is invalid\n", hostFunction);
        }
        return status;
    }
    if (!devInfo->GetKernel(kernel, hostFunctions_.at(hostFunction).symbolName, kernelIsDynamicParallelism)) {
        VQC_LOG_ERR("StatGetKernel error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetGlobalVar(void** devPtr, size_t* size, const void* hostVar, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    vqc_status_t status = deviceInfoOf(devInfo, nullptr, hostVar, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_ERR("StatGetGlobalVar input hostVar:%p is invalid\n", hostVar);
        }
        return status;
    }
    // The name is copied because GetDeviceVar takes a std::string.
    std::string name(hostVars_.at(hostVar).symbolName);
    VQC_LOG_DEBUG("real varName:%s\n", name.c_str());
    if (!devInfo->GetDeviceVar(devPtr, size, name)) {
        VQC_LOG_ERR("StatGetGlobalVar error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetImageInfo(ImageInfo** imageInfo, const void* hostFunction, const void* hostVar,
                                                int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    vqc_status_t status = deviceInfoOf(devInfo, hostFunction, hostVar, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_ERR("StatGetImageInfo input hostFunction:%p and hostVar:%p are invalid, deviceId is:%d\n",
                        hostFunction, hostVar, deviceId);
        }
        return status;
    }
    if (!devInfo->GetImageInfo(imageInfo)) {
        VQC_LOG_ERR("StatGetImageInfo error\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetAllImageInfo(int deviceId, std::vector<ImageInfo*>& imageInfos) {
    vqc_status_t status = VQC_STATUS_SUCCESS;
    // Every slot is visited in registration order. Each slot overwrites status, so the result is
    // the last visited slot's outcome.
    for (const auto& entry : slotOrder_) {
        FatBinaryInfo* info = *entry.second;
        FatBinaryDeviceInfo* devInfo = nullptr;
        if (info == nullptr) {
            // Not digested: code for no device.
            LogNoBinaryForGpu(deviceList_);
            status = VQC_STATUS_ERROR_NO_BINARY_FOR_GPU;
            continue;
        }
        // A rebuilt image holds code for its own architecture only.
        if (info->isRecompiled_ && !info->checkFatBinaryInfoTargetPlatform(deviceId)) continue;
        status = info->GetFatbinDevInfo(deviceId, devInfo);
        if (status != VQC_STATUS_SUCCESS) continue;
        ImageInfo* image = nullptr;
        if (!devInfo->GetImageInfo(&image)) {
            VQC_LOG_ERR("StatGetImageInfo error\n");
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        imageInfos.push_back(image);
    }
    return status;
}

vqc_status_t StaticCodeObject::StatGetAllHostFunctions(int /*deviceId*/, std::vector<const void*>& hostFunctions) {
    // The device id is ignored. Every registered stub is appended, and the caller's earlier
    // entries are kept.
    hostFunctions.reserve(hostFunctions.size() + hostFunctions_.size());
    for (const auto& entry : hostFunctions_) hostFunctions.push_back(entry.first);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetKernelName(const char** kernelName, const void* hostFunction) {
    if (kernelName == nullptr) {
        VQC_LOG_ERR("StatGetKernelName input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    auto it = hostFunctions_.find(hostFunction);
    if (it == hostFunctions_.end()) {
        VQC_LOG_ERR("StatGetKernelName input hostFunction:%p is invalid\n", hostFunction);
        return VQC_STATUS_ERROR_INVALID_HANDLE;
    }
    *kernelName = it->second.symbolName;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetDataSegmentInfo(size_t& offset, size_t& size, const void* hostFunction,
                                                      int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    vqc_status_t status = deviceInfoOf(devInfo, hostFunction, nullptr, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_ERR("StatGetDataSegmentInfo input hostFunction:%p is invalid\n", hostFunction);
        }
        return status;
    }
    if (!devInfo->GetDataSegmentInfo(offset, size)) {
        VQC_LOG_ERR("StatGetDataSegmentInfo error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetDeviceMallocHeapInfo(size_t& heapSize, const void* hostFunction, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    bool selected = false;
    vqc_status_t status = deviceInfoOf(devInfo, hostFunction, nullptr, deviceId, selected);
    if (status != VQC_STATUS_SUCCESS) {
        if (!selected) {
            VQC_LOG_ERR("StatGetDeviceMallocHeapInfo input hostFunction:%p is invalid\n", hostFunction);
        }
        return status;
    }
    if (!devInfo->GetDeviceMallocHeapInfo(heapSize)) {
        VQC_LOG_ERR("StatGetDeviceMallocHeapInfo error \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetManagedVarsInfo(
    std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars) {
    // The caller receives a copy of the whole table.
    hostManagedVars = hostManagedVars_;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t StaticCodeObject::StatGetDynamicParallelismKernelInfo(
    std::unordered_map<std::string, dynamicParallelismKernelinfo>& dynamicParallelismKernelInfos, int deviceId,
    ivqImage_t* image) {
    // Cleared first, so every return leaves only this call's entries.
    dynamicParallelismKernelInfos.clear();
    if (image == nullptr) {
        VQC_LOG_ERR("StatGetDynamicParallelismKernelRuntimeHandle error: hostImageInfo should not be 0\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    std::string arch;
    if (GetDeviceName(arch, deviceId) != VQC_STATUS_SUCCESS) return VQC_STATUS_ERROR_INVALID_DEVICE;
    auto it = fatBinaryDeviceInfo_all_map_.find(image);
    if (it == fatBinaryDeviceInfo_all_map_.end()) {
        VQC_LOG_ERR("StatGetDynamicParallelismKernelRuntimeHandle input hostImageInfo invalid \n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* devInfo = it->second;
    // An image built for another architecture gives success with an empty map.
    if (devInfo->dev_module_name_ != arch) return VQC_STATUS_SUCCESS;
    vqc_status_t status = VQC_STATUS_SUCCESS;
    if (!devInfo->GetRuntimeHandle(dynamicParallelismKernelInfos)) {
        VQC_LOG_ERR("StatGetDynamicParallelismKernelRuntimeHandle error \n");
        status = VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // Each runtime-handle name is reduced to its kernel name; for example, "k.runtime_handle"
    // becomes "k".
    for (auto& entry : dynamicParallelismKernelInfos) {
        std::string name = entry.first;
        cutSuffix(name, kRuntimeHandleSuffix);
        cutSuffix(name, kDynamicParallelismSuffix);
        Kernel* kernel = nullptr;
        if (devInfo->GetKernel(&kernel, name, true)) {
            // The kernel shares the runtime handle's host image.
            entry.second.kernelHostImageInfo = entry.second.runtimeHandleHostImageInfo;
            entry.second.kernelInfo = kernel;
            VQC_LOG_DEBUG("StatGetDynamicParallelismKernel %s info success\n", name.c_str());
        } else {
            VQC_LOG_ERR("StatGetDynamicParallelismKernel %s info error \n", name.c_str());
            // A failed entry sets the error, and the remaining entries are still filled.
            status = VQC_STATUS_ERROR_INVALID_VALUE;
        }
    }
    return status;
}

vqc_status_t StaticCodeObject::StatGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image,
                                                                 const void* hostFunction,
                                                                 bool kernelIsDynamicParallelism) {
    auto it = hostFunctions_.find(hostFunction);
    if (it == hostFunctions_.end()) {
        VQC_LOG_ERR("StatGetRecompileKernelByHostImage input hostFunction:%p is invalid\n", hostFunction);
        return VQC_STATUS_ERROR_INVALID_SYMBOL;
    }
    // The kernel is looked up by the stub's recorded device name within the given image.
    return GetRecompileKernelByHostImage(kernel, it->second.symbolName, image, kernelIsDynamicParallelism);
}

vqc_status_t StaticCodeObject::StatGetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName,
                                                        int deviceId, ivqImage_t* image) {
    // Forwards directly; no slot or symbol lookup is involved.
    return GetGlobalByHostImage(devPtr, size, globalName, deviceId, image);
}

}  // namespace vqc
