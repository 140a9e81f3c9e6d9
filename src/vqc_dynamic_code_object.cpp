#include "vqc_dynamic_code_object.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"

namespace vqc {

DynamicCodeObject::DynamicCodeObject(const std::unordered_map<int, std::string>& devices) {
    deviceList_ = devices;
}

DynamicCodeObject::~DynamicCodeObject() {
    for (auto& entry : module_fatBinaryInfo_map_) delete entry.second;
    module_fatBinaryInfo_map_.clear();
    for (auto& entry : functions_) {
        for (VQfunc_st* function : entry.second) delete DeviceFunction::fromHandle(function);
    }
    functions_.clear();
    ModuleFreeImage();
}

// ---------------------------------------------------------------------------
// The staging slot

bool DynamicCodeObject::ModuleSaveImage(const void* image, size_t size) {
    if (image == nullptr || size == 0 || !isReleaseImage) return true;
    void* copy = malloc(size);
    if (copy == nullptr) {
        VQC_LOG_ERR("ModuleSaveImage: cannot allocate %zu bytes\n", size);
        return false;
    }
    memcpy(copy, image, size);
    image_ = copy;
    imageSize_ = size;
    isReleaseImage = false;
    return true;
}

bool DynamicCodeObject::ModuleSaveFile(const char* fileName) {
    if (fileName == nullptr || !isReleaseImage) return true;
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, fileName)) {
        VQC_LOG_ERR("ModuleSaveFile: cannot read %s\n", fileName);
        return false;
    }
    image_ = data;
    imageSize_ = size;
    isReleaseImage = false;
    return true;
}

bool DynamicCodeObject::ModuleFreeImage() {
    if (isReleaseImage) return false;
    free(image_);
    image_ = nullptr;
    imageSize_ = 0;
    isReleaseImage = true;
    return true;
}

bool DynamicCodeObject::StagedImageUnused() const {
    if (module_fatBinaryInfo_map_.empty()) return true;
    for (const auto& entry : module_fatBinaryInfo_map_) {
        if (entry.second->decompressed_image_ == nullptr) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Loading

vqc_status_t DynamicCodeObject::ModuleLoad(VQmod_st** handle, bool isRecompiled) {
    if (module_fatBinaryInfo_map_.find(*handle) != module_fatBinaryInfo_map_.end()) {
        return VQC_STATUS_ERROR_DUPLICATE_LOAD_MODULE;
    }
    if (image_ == nullptr || imageSize_ == 0) return VQC_STATUS_ERROR_INVALID_VALUE;
    FatBinaryInfo* info = nullptr;
    vqc_status_t status = LoadCodeObject(info, image_, imageSize_, isRecompiled);
    if (status == VQC_STATUS_SUCCESS) {
        module_fatBinaryInfo_map_.emplace(*handle, info);
        return VQC_STATUS_SUCCESS;
    }
    if (status == VQC_STATUS_ERROR_NO_BINARY_FOR_GPU) LogNoBinaryForGpu(deviceList_);
    return status;
}

vqc_status_t DynamicCodeObject::LoadCodeObject(FatBinaryInfo*& info, const void* image, size_t size,
                                               bool isRecompiled) {
    info = nullptr;
    std::unique_ptr<FatBinaryInfo> made(new FatBinaryInfo(image, size));
    made->SetDevices(deviceList_);
    made->isRecompiled_ = isRecompiled;
    made->keepServed_ = true;
    vqc_status_t status = made->ExtractFatBinary();
    if (status != VQC_STATUS_SUCCESS) return status;
    isRecompiled_ = isRecompiled;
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
    info = it->second;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t DynamicCodeObject::ModuleIsFunctionContain(VQfunc_st* function) {
    ReadLock lock(code_object_mutex_);
    for (const auto& entry : functions_) {
        if (std::find(entry.second.begin(), entry.second.end(), function) != entry.second.end()) {
            return VQC_STATUS_SUCCESS;
        }
    }
    return VQC_STATUS_ERROR_NOT_FOUND;
}

std::vector<VQfunc_st*> DynamicCodeObject::ModuleFunctionHandles() {
    std::vector<VQfunc_st*> handles;
    ReadLock lock(code_object_mutex_);
    for (const auto& entry : functions_) handles.insert(handles.end(), entry.second.begin(), entry.second.end());
    return handles;
}

vqc_status_t DynamicCodeObject::ModuleUnLoad(VQmod_st* handle) {
    auto it = module_fatBinaryInfo_map_.find(handle);
    if (it == module_fatBinaryInfo_map_.end()) {
        VQC_LOG_ERR("ModuleUnLoad input module:%p is invalid\n", static_cast<void*>(handle));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    return UnRegisterFromFatbinaryDevInfoMap(it->second);
}

// ---------------------------------------------------------------------------
// Look-ups

vqc_status_t DynamicCodeObject::deviceInfo(FatBinaryDeviceInfo*& devInfo, VQmod_st* module, int deviceId,
                                           const char* operation) {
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
    if (ok) return VQC_STATUS_SUCCESS;
    VQC_LOG_ERR("%s", failureLine);
    return failure;
}

}  // namespace

vqc_status_t DynamicCodeObject::ModuleGetImageInfo(ImageInfo** imageInfo, VQmod_st* module, int deviceId) {
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetImageInfo");
    if (status != VQC_STATUS_SUCCESS) return status;
    return answer(devInfo->GetImageInfo(imageInfo), "ModuleGetImageInfo error\n", VQC_STATUS_ERROR_INVALID_VALUE);
}

vqc_status_t DynamicCodeObject::ModuleGetDynGlobalVar(void** devPtr, size_t* size, VQmod_st* module,
                                                      const char* name, int deviceId) {
    if (name == nullptr) {
        VQC_LOG_ERR("ModuleGetDynGlobalVar input hostVar is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (devPtr == nullptr && size == nullptr) {
        VQC_LOG_ERR("ModuleGetDynGlobalVar input dev_ptr and size_ptr are both nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = deviceInfo(devInfo, module, deviceId, "ModuleGetDynGlobalVar");
    if (status != VQC_STATUS_SUCCESS) return status;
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

DeviceFunction* findHandle(const std::vector<VQfunc_st*>& handles, int deviceId) {
    for (VQfunc_st* handle : handles) {
        DeviceFunction* function = DeviceFunction::fromHandle(handle);
        if (function->deviceId == deviceId) return function;
    }
    return nullptr;
}

}  // namespace

vqc_status_t DynamicCodeObject::ModuleGetFunction(VQfunc_st** function, VQmod_st* module, const char* kernelName,
                                                  int deviceId) {
    if (kernelName == nullptr) {
        VQC_LOG_ERR("ModuleGetFunction input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const std::string_view name(kernelName);
    {
        // A handle exists only once its module and device were found, and
        // lives as long as the module: a cached one needs no other check.
        ReadLock lock(code_object_mutex_);
        auto it = functions_.find(name);
        if (it != functions_.end()) {
            if (DeviceFunction* found = findHandle(it->second, deviceId)) {
                *function = found->asHandle();
                return VQC_STATUS_SUCCESS;
            }
        }
    }
    FatBinaryInfo* info = nullptr;
    if (GetFatbinaryInfo(info, module) != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("ModuleGetFunction input module:%p is invalid\n", static_cast<void*>(module));
        return VQC_STATUS_ERROR_MODULE_NOT_FOUND;
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    vqc_status_t status = info->GetFatbinDevInfo(deviceId, devInfo);
    if (status != VQC_STATUS_SUCCESS) return status;

    WriteLock lock(code_object_mutex_);
    auto it = functions_.find(name);
    if (it != functions_.end()) {
        if (DeviceFunction* found = findHandle(it->second, deviceId)) {
            *function = found->asHandle();
            return VQC_STATUS_SUCCESS;
        }
    }
    Kernel* kernel = nullptr;
    if (!devInfo->GetKernel(&kernel, std::string(name), false)) {
        *function = nullptr;
        VQC_LOG_ERR("ModuleGetFunction error \n");
        return VQC_STATUS_ERROR_NOT_FOUND;
    }
    // Made only once the kernel is found; the vector entry only once the
    // record exists, so a failure leaves the cache as it was.
    std::unique_ptr<DeviceFunction> made(new DeviceFunction{kernel, module, deviceId});
    if (it == functions_.end()) {
        functionNames_.emplace_back(name);
        it = functions_.try_emplace(functionNames_.back()).first;
    }
    it->second.push_back(made->asHandle());
    *function = made.release()->asHandle();
    return VQC_STATUS_SUCCESS;
}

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
    if (kernelName == nullptr) {
        VQC_LOG_ERR("ModuleGetRecompileKernelByHostImage input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    return GetRecompileKernelByHostImage(kernel, std::string(kernelName), image, false);
}

}  // namespace vqc
