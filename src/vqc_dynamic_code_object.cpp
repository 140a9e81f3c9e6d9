/*
 * Manages a module loaded at run time, from its raw bytes to the function handles made for its
 * kernels. A staging slot holds one copy of the module's bytes: copied, read from a file or
 * adopted. ModuleLoad turns that copy into a FatBinaryInfo, filed under the module handle and
 * registered in the image maps. Each getter routes its query through that info to the device's
 * FatBinaryDeviceInfo. ModuleGetFunction makes function handles lazily: functions_ owns them,
 * keyed by name views whose strings live in functionNames_, and functionIndex_ sits in front,
 * keyed by a hash of the name and the device. Bytes must be staged before ModuleLoad, and the
 * destructor frees the infos, then the handle records, then the staged copy.
 */
#include "vqc_dynamic_code_object.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"

namespace vqc {

namespace {

// The record behind a module's function handle: the handle's record, then
// the name it was made for (viewing functionNames_), which a hit of the
// index must match.
struct ModuleFunction {
    // Must stay the first member: a handle is the address of this record, and fromHandle turns it
    // back into the whole ModuleFunction.
    DeviceFunction record;
    // Points at the key string of functions_, which lives in functionNames_; a deque never moves
    // its elements on emplace_back, so this pointer stays valid for the module's life.
    const char* name;
    // Byte count of name, checked first by isNamed so that sameBytes never reads past either
    // string.
    size_t length;

    // Valid only for handles made by ModuleGetFunction, since only those point at the first member
    // of a ModuleFunction.
    static ModuleFunction* fromHandle(VQfunc_st* handle) { return reinterpret_cast<ModuleFunction*>(handle); }
    bool isNamed(std::string_view other) const;
};
// A handle is the address of the record, and so of the whole.
static_assert(std::is_standard_layout<ModuleFunction>::value, "the record must stay the first member");

}  // namespace

// The list is copied once here; LoadCodeObject hands this copy to every FatBinaryInfo it makes.
DynamicCodeObject::DynamicCodeObject(const std::unordered_map<int, std::string>& devices) {
    deviceList_ = devices;
}

DynamicCodeObject::~DynamicCodeObject() {
    // Each FatBinaryInfo in the map is owned here, including those whose images ModuleUnLoad
    // already took out of the image maps.
    for (auto& entry : module_fatBinaryInfo_map_) dropOwned(entry.second);
    module_fatBinaryInfo_map_.clear();
    for (auto& entry : functions_) {
        for (VQfunc_st*& function : entry.second) {
            // Turned back into the whole record so that the name fields are freed with the
            // DeviceFunction, not only the first member.
            ModuleFunction* record = ModuleFunction::fromHandle(function);
            // The slot is cleared before the record goes, so the vector never holds a freed
            // address.
            function = nullptr;
            dropOwned(record);
        }
    }
    functions_.clear();
    // Last, because loaded infos may point into the staged copy; when nothing is staged this call
    // does nothing and returns false.
    ModuleFreeImage();
}

// ---------------------------------------------------------------------------
// The staging slot

bool DynamicCodeObject::ModuleSaveImage(const void* image, size_t size) {
    // isReleaseImage true means the slot is empty. A second save while something is staged is
    // ignored and still reports success, as is a null or empty image, which stages nothing.
    if (image == nullptr || size == 0 || !isReleaseImage) return true;
    // malloc, not new, because ModuleFreeImage releases the slot with free.
    void* copy = malloc(size);
    if (copy == nullptr) {
        VQC_LOG_ERR("ModuleSaveImage: cannot allocate %zu bytes\n", size);
        return false;
    }
    memcpy(copy, image, size);
    image_ = copy;
    imageSize_ = size;
    // Marks the slot full; until ModuleFreeImage runs, later saves and takes are ignored.
    isReleaseImage = false;
    return true;
}

bool DynamicCodeObject::ModuleSaveFile(const char* fileName) {
    // Same rule as ModuleSaveImage: a null name, or an already full slot, is a successful no-op.
    if (fileName == nullptr || !isReleaseImage) return true;
    char* data = nullptr;
    size_t size = 0;
    // On failure the slot stays empty and isReleaseImage stays true.
    if (!LoadDataFromFile(&data, &size, fileName)) {
        VQC_LOG_ERR("ModuleSaveFile: cannot read %s\n", fileName);
        return false;
    }
    image_ = data;
    imageSize_ = size;
    isReleaseImage = false;
    return true;
}

// size is taken as given and not checked against the block.
void DynamicCodeObject::ModuleTakeImage(MallocPtr<unsigned char> image, size_t size) {
    if (image == nullptr || !isReleaseImage) return;
    imageSize_ = size;
    // The slot now owns the block, and ModuleFreeImage frees it; release keeps the MallocPtr from
    // freeing it on return.
    image_ = image.release();
    isReleaseImage = false;
}

bool DynamicCodeObject::ModuleFreeImage() {
    // False when the slot is already empty, so a second call frees nothing twice.
    if (isReleaseImage) return false;
    free(image_);
    image_ = nullptr;
    imageSize_ = 0;
    // Back to empty: the next save or take is accepted again.
    isReleaseImage = true;
    return true;
}

// With no info loaded, nothing can point into the staged copy.
bool DynamicCodeObject::StagedImageUnused() const {
    if (module_fatBinaryInfo_map_.empty()) return true;
    for (const auto& entry : module_fatBinaryInfo_map_) {
        // An info without an expanded image reads straight from the staged copy, so freeing it
        // would leave that info dangling.
        if (entry.second->decompressed_image_ == nullptr) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading

vqc_status_t DynamicCodeObject::ModuleLoad(VQmod_st** handle, bool isRecompiled) {
    // Keyed by the caller's module pointer; a duplicate is refused before any bytes are read.
    if (module_fatBinaryInfo_map_.find(*handle) != module_fatBinaryInfo_map_.end()) {
        return VQC_STATUS_ERROR_DUPLICATE_LOAD_MODULE;
    }
    // Nothing staged, or a zero size staged by ModuleTakeImage.
    if (image_ == nullptr || imageSize_ == 0) return VQC_STATUS_ERROR_INVALID_VALUE;
    FatBinaryInfo* info = nullptr;
    // On success info is already in the image maps; on failure it is null and nothing was
    // registered.
    vqc_status_t status = LoadCodeObject(info, image_, imageSize_, isRecompiled);
    if (status == VQC_STATUS_SUCCESS) {
        // Owned here until the map holds it: memory running out takes it
        // and its images out again.
        std::unique_ptr<FatBinaryInfo> owned(info);
        // emplace may throw bad_alloc: the catch takes the images out of the maps again, and owned
        // deletes info while the exception unwinds.
        try {
            module_fatBinaryInfo_map_.emplace(*handle, info);
        } catch (...) {
            UnRegisterFromFatbinaryDevInfoMap(info);
            throw;
        }
        // The map holds the pointer now, so owned must not delete it.
        owned.release();
        return VQC_STATUS_SUCCESS;
    }
    // The only status that logs the device list, to show which devices found no code.
    if (status == VQC_STATUS_ERROR_NO_BINARY_FOR_GPU) LogNoBinaryForGpu(deviceList_);
    return status;
}

vqc_status_t DynamicCodeObject::LoadCodeObject(FatBinaryInfo*& info, const void* image, size_t size,
                                               bool isRecompiled) {
    // Null on every failure path, so the caller never sees a half-made info.
    info = nullptr;
    // Owned by the unique_ptr until success, so a failed extraction deletes it on return.
    std::unique_ptr<FatBinaryInfo> made(new FatBinaryInfo(image, size));
    made->SetDevices(deviceList_);
    made->isRecompiled_ = isRecompiled;
    made->keepServed_ = true;
    vqc_status_t status = made->ExtractFatBinary();
    if (status != VQC_STATUS_SUCCESS) return status;
    // The module's flag changes only after a successful extraction.
    isRecompiled_ = isRecompiled;
    // Registered before release, so the info is handed over only once it is in the maps.
    RegisterToFatbinaryDevInfoMap(made.get(), isRecompiled);
    info = made.release();
    return VQC_STATUS_SUCCESS;
}

vqc_status_t DynamicCodeObject::GetFatbinaryInfo(FatBinaryInfo*& info, VQmod_st* handle) {
    auto it = module_fatBinaryInfo_map_.find(handle);
    if (it == module_fatBinaryInfo_map_.end()) {
        VQC_LOG_ERR("Can not find fatBinaryInfo by module:%p\n", static_cast<void*>(handle));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    // The pointer stays owned by the map; callers must not free it.
    info = it->second;
    return VQC_STATUS_SUCCESS;
}

// A linear scan of every handle of every name, under a shared hold of code_object_mutex_.
vqc_status_t DynamicCodeObject::ModuleIsFunctionContain(VQfunc_st* function) {
    ReadLock lock(code_object_mutex_);
    for (const auto& entry : functions_) {
        if (std::find(entry.second.begin(), entry.second.end(), function) != entry.second.end()) {
            return VQC_STATUS_SUCCESS;
        }
    }
    return VQC_STATUS_ERROR_NOT_FOUND;
}

// Copies the handles under the lock, so the caller can iterate without holding it.
std::vector<VQfunc_st*> DynamicCodeObject::ModuleFunctionHandles() {
    std::vector<VQfunc_st*> handles;
    ReadLock lock(code_object_mutex_);
    for (const auto& entry : functions_) handles.insert(handles.end(), entry.second.begin(), entry.second.end());
    return handles;
}

// Only takes the images out of the image maps; the info stays in module_fatBinaryInfo_map_ and the
// destructor frees it.
vqc_status_t DynamicCodeObject::ModuleUnLoad(VQmod_st* handle) {
    auto it = module_fatBinaryInfo_map_.find(handle);
    if (it == module_fatBinaryInfo_map_.end()) {
        VQC_LOG_ERR("ModuleUnLoad input module:%p is invalid\n", static_cast<void*>(handle));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    // The status is that of the unregistering step.
    return UnRegisterFromFatbinaryDevInfoMap(it->second);
}

// ---------------------------------------------------------------------------
// Look-ups

vqc_status_t DynamicCodeObject::deviceInfo(FatBinaryDeviceInfo*& devInfo, VQmod_st* module, int deviceId,
                                           const char* operation) {
    // Two steps: the module's info, then that info's code object for the device.
    FatBinaryInfo* info = nullptr;
    if (GetFatbinaryInfo(info, module) != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("%s input module:%p is invalid\n", operation, static_cast<void*>(module));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    return info->GetFatbinDevInfo(deviceId, devInfo);
}

namespace {

// The last step of every per-device getter: the query's answer, or the
// operation's error line and status.
vqc_status_t answer(bool ok, const char* failureLine, vqc_status_t failure) {
    // Every getter ends here: success, or the getter's own log line and failure status.
    if (ok) return VQC_STATUS_SUCCESS;
    VQC_LOG_ERR("%s", failureLine);
    return failure;
}

}  // namespace

vqc_status_t DynamicCodeObject::ModuleGetImageInfo(ImageInfo** imageInfo, VQmod_st* module, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetImageInfo");
    if (status != VQC_STATUS_SUCCESS) return status;
    // The status on failure is chosen per getter: INVALID_VALUE here, NOT_FOUND for name look-ups.
    return answer(devInfo->GetImageInfo(imageInfo), "ModuleGetImageInfo error\n", VQC_STATUS_ERROR_INVALID_VALUE);
}

vqc_status_t DynamicCodeObject::ModuleGetDynGlobalVar(void** devPtr, size_t* size, VQmod_st* module,
                                                      const char* name, int deviceId) {
    // Checked before the module look-up, so a null name never logs a module error.
    if (name == nullptr) {
        VQC_LOG_ERR("ModuleGetDynGlobalVar input hostVar is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // One output may be null, so the caller can ask for the address or the size alone; both null
    // is refused.
    if (devPtr == nullptr && size == nullptr) {
        VQC_LOG_ERR("ModuleGetDynGlobalVar input dev_ptr and size_ptr are both nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetDynGlobalVar");
    if (status != VQC_STATUS_SUCCESS) return status;
    // A string copy, because GetDeviceVar takes std::string.
    std::string variable(name);
    return answer(devInfo->GetDeviceVar(devPtr, size, variable), "ModuleGetDynGlobalVar error \n",
                  VQC_STATUS_ERROR_NOT_FOUND);
}

vqc_status_t DynamicCodeObject::ModuleGetManagedVarInfoList(
    VQmod_st* module, std::unordered_map<std::string, std::pair<size_t, size_t>>& list, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetManagedVarInfoList");
    if (status != VQC_STATUS_SUCCESS) return status;
    // The reader guards its list with a mutex of its own: callers hold the
    // registry only shared here.
    return answer(devInfo->GetManagedVarInfoList(list), "ModuleGetManagedVarInfoList error \n",
                  VQC_STATUS_ERROR_NOT_FOUND);
}

vqc_status_t DynamicCodeObject::ModuleGetDataSegmentInfo(size_t& offset, size_t& size, VQmod_st* module,
                                                         int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetDataSegmentInfo");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetDataSegmentInfo(offset, size), "ModuleGetDataSegmentInfo error \n",
                  VQC_STATUS_ERROR_INVALID_VALUE);
}

vqc_status_t DynamicCodeObject::ModuleGetDeviceMallocHeapInfo(size_t& heapSize, VQmod_st* module, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetDeviceMallocHeapInfo");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetDeviceMallocHeapInfo(heapSize), "ModuleGetDeviceMallocHeapInfo error \n",
                  VQC_STATUS_ERROR_INVALID_VALUE);
}

vqc_status_t DynamicCodeObject::ModuleCleanManagedVarInfo(VQmod_st* module, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleCleanManagedVarInfo");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->CleanManagedVarInfo(), "ModuleCleanManagedVarInfo error \n", VQC_STATUS_ERROR_NOT_FOUND);
}

vqc_status_t DynamicCodeObject::ModuleGetAllKernelNames(std::vector<std::string>& names, VQmod_st* module,
                                                        int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetAllKernelNames");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetAllKernelNames(names), "ModuleGetAllKernelNames error \n", VQC_STATUS_ERROR_NOT_FOUND);
}

vqc_status_t DynamicCodeObject::ModuleGetAllVariableNames(std::vector<std::string>& names, VQmod_st* module,
                                                          int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetAllVariableNames");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetAllVariableNames(names), "ModuleGetAllVariableNames error \n",
                  VQC_STATUS_ERROR_NOT_FOUND);
}

vqc_status_t DynamicCodeObject::ModuleGetAllGlobalVariableNames(std::vector<std::string>& names, VQmod_st* module,
                                                                int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetAllGlobalVariableNames");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetAllGlobalVariableNames(names), "ModuleGetAllGlobalVariableNames error \n",
                  VQC_STATUS_ERROR_NOT_FOUND);
}

namespace {

// memcpy allows any alignment and reads in host byte order, the same for both sides of a
// comparison.
uint64_t load64(const char* p) {
    uint64_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

// Widened to 64 bits so that keyOf can shift it left by 32 without loss.
uint64_t load32(const char* p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return value;
}

// One multiply and one xor-shift, spreading the high bits of the product into the low half.
uint64_t mix(uint64_t h) {
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

// Whether the n bytes at a and b are equal, read as the key reads them.
inline bool sameBytes(const char* a, const char* b, size_t n) {
    // Reads exactly the words keyOf reads. For n = 13 it compares bytes 0–7, then 5–12; for n =
    // 16, bytes 0–7, then 8–15; for n = 8 it falls to the two 32-bit halves.
    if (n > 8) {
        for (size_t at = 0; n - at > 8; at += 8) {
            if (load64(a + at) != load64(b + at)) return false;
        }
        // The last word ends at the last byte and may overlap the previous one, so no load runs
        // past n.
        return load64(a + n - 8) == load64(b + n - 8);
    }
    // For 4 ≤ n ≤ 8, two 4-byte loads from each end: n = 5 compares bytes 0–3 and 1–4, together
    // covering every byte.
    if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
    for (size_t at = 0; at < n; ++at) {
        if (a[at] != b[at]) return false;
    }
    return true;
}

inline bool ModuleFunction::isNamed(std::string_view other) const {
    // Length first, so sameBytes runs only on strings of equal size.
    return other.size() == length && sameBytes(other.data(), name, length);
}

inline const void* keyOf(std::string_view name) {
    // Whole words only, the last one overlapping the one before (a short
    // name: two halves, or three single bytes), so that no load is
    // assembled from narrower stores. Between them the loads cover every
    // byte, and the length is in the seed. HandleIndex mixes the key again
    // to find its slot.
    const char* p = name.data();
    const size_t n = name.size();
    // The length is mixed into the seed, so names differing only in length start apart; an empty
    // name keys to the seed alone.
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    if (n > 8) {
        for (size_t at = 0; n - at > 8; at += 8) h = mix(h ^ load64(p + at));
        h = mix(h ^ load64(p + n - 8));
    } else if (n >= 4) {
        // The two halves go into one 64-bit word; for n = 4 both loads read the same four bytes.
        h = mix(h ^ (load32(p) << 32 | load32(p + n - 4)));
    } else if (n > 0) {
        const auto byte = [p](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(p[at])); };
        // For n = 1 all three are byte 0; for n = 2, bytes 0, 1, 1; for n = 3, bytes 0, 1, 2.
        h = mix(h ^ (byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1)));
    }
    // The hash travels as a pointer-sized value; it is only ever compared as a key here.
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(h));
}

}  // namespace

// Exposes the key computation, so that other code computes the same keys ModuleGetFunction stores.
const void* DynamicCodeObject::functionKey(std::string_view name) { return keyOf(name); }

namespace {

// A linear scan; a name's vector holds at most one handle per device, so it stays short.
DeviceFunction* findHandle(const std::vector<VQfunc_st*>& handles, int deviceId) {
    for (VQfunc_st* handle : handles) {
        DeviceFunction* function = DeviceFunction::fromHandle(handle);
        if (function->deviceId == deviceId) return function;
    }
    return nullptr;
}

}  // namespace

inline VQfunc_st* DynamicCodeObject::cachedFunction(const void* key, std::string_view name, int deviceId) const {
    // A hit only means some name with this key and device; the name check below rejects a
    // different name that hashed alike.
    if (void* indexed = functionIndex_.find(key, deviceId)) {
        VQfunc_st* handle = static_cast<VQfunc_st*>(indexed);
        if (ModuleFunction::fromHandle(handle)->isNamed(name)) return handle;
    }
    // The table has what the index misses when another name of the same
    // key took the slot first.
    return tabledFunction(name, deviceId);
}

VQfunc_st* DynamicCodeObject::tabledFunction(std::string_view name, int deviceId) const {
    // Looked up by string_view, so no std::string is made on this path.
    auto it = functions_.find(name);
    if (it == functions_.end()) return nullptr;
    DeviceFunction* found = findHandle(it->second, deviceId);
    return found == nullptr ? nullptr : found->asHandle();
}

vqc_status_t DynamicCodeObject::ModuleGetFunction(VQfunc_st** function, VQmod_st* module, const char* kernelName,
                                                  int deviceId) {
    if (kernelName == nullptr) {
        VQC_LOG_ERR("ModuleGetFunction input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The name is measured once here; every later step uses this view.
    const std::string_view name(kernelName);
    // Computed before taking any lock, so the hashing is not done under code_object_mutex_.
    const void* key = keyOf(name);
    {
        // A handle exists only once its module and device were found, and
        // lives as long as the module: a cached one needs no other check.
        ReadLock lock(code_object_mutex_);
        // Fast path under the shared hold: a handle already made for this name and device.
        if (VQfunc_st* cached = cachedFunction(key, name, deviceId)) {
            *function = cached;
            return VQC_STATUS_SUCCESS;
        }
    }
    FatBinaryInfo* info = nullptr;
    // The module and device look-ups run without code_object_mutex_; the registry lock guards
    // module_fatBinaryInfo_map_.
    if (GetFatbinaryInfo(info, module) != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("ModuleGetFunction input module:%p is invalid\n", static_cast<void*>(module));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = info->GetFatbinDevInfo(deviceId, devInfo);
    if (status != VQC_STATUS_SUCCESS) return status;

    // Exclusive hold; the shared hold above was dropped, so another caller may have added the
    // handle in between.
    WriteLock lock(code_object_mutex_);
    // Another caller may have made it meanwhile.
    if (VQfunc_st* cached = cachedFunction(key, name, deviceId)) {
        *function = cached;
        return VQC_STATUS_SUCCESS;
    }
    Kernel* kernel = nullptr;
    // The kernel is searched only after the second cache check fails; on failure the output is
    // cleared.
    if (!devInfo->GetKernel(&kernel, std::string(name), false)) {
        *function = nullptr;
        VQC_LOG_ERR("ModuleGetFunction error \n");
        return VQC_STATUS_ERROR_NOT_FOUND;
    }
    // Made only once the kernel is found; the vector entry and the index
    // entry only once the record exists and every allocation is done, so
    // a failure leaves the cache as it was.
    std::unique_ptr<ModuleFunction> made(new ModuleFunction{DeviceFunction{kernel, module, deviceId}, nullptr, 0});
    auto it = functions_.find(name);
    if (it == functions_.end()) {
        // Only a new name adds a string; the map key then views that stored string, so the key
        // stays valid.
        functionNames_.emplace_back(name);
        it = functions_.try_emplace(functionNames_.back()).first;
    }
    // The record's name points at the map key itself, the same bytes cachedFunction compares
    // against.
    made->name = it->first.data();
    made->length = it->first.size();
    std::vector<VQfunc_st*>& handles = it->second;
    // Reserved now so that the push_back below cannot allocate after the index has taken the
    // handle.
    handles.reserve(handles.size() + 1);
    VQfunc_st* handle = made->record.asHandle();
    // A slot another name of the same key holds stays with it.
    if (functionIndex_.find(key, deviceId) == nullptr) functionIndex_.insert(key, deviceId, handle);
    handles.push_back(handle);
    // Ownership passes to the vector; the destructor frees the record through fromHandle.
    made.release();
    *function = handle;
    return VQC_STATUS_SUCCESS;
}

// The module is not used: the variable is found through the host image.
vqc_status_t DynamicCodeObject::ModuleGetDynGlobalVarByHostImage(void** devPtr, size_t* size, VQmod_st* /*module*/,
                                                                 const char* name, int deviceId, ivqImage_t* image) {
    if (name == nullptr) {
        VQC_LOG_ERR("ModuleDynGlobalVarByHostImage input globalName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return GetGlobalByHostImage(devPtr, size, name, deviceId, image);
}

vqc_status_t DynamicCodeObject::ModuleGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image,
                                                                    const char* kernelName) {
    // A null name is refused here, before the host image is searched.
    if (kernelName == nullptr) {
        VQC_LOG_ERR("ModuleGetRecompileKernelByHostImage input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return GetRecompileKernelByHostImage(kernel, std::string(kernelName), image, false);
}

}  // namespace vqc
