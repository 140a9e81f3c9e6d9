// The registry's run-time modules: loads from files, memory and fat
// binaries, unloads, and the per-module look-ups.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_fatbinary_info.h"

namespace vqc {

// Looks a handle up in dynCO_map_ and gives a non-owning pointer to its entry, or null for a
// handle the registry does not hold. The operation text only labels the log line. Every caller
// here holds the registry lock, whether read or write.
DynamicCodeObject* CODatabase::ModuleFind(VQmod_st* module, const char* operation) const {
    auto it = dynCO_map_.find(module);
    if (it != dynCO_map_.end()) return it->second.get();
    VQC_LOG_ERR("can not find module in dynCO_map_ %s, module: %p\n", operation, static_cast<void*>(module));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Loads

vqc_status_t CODatabase::ModuleLoadFile(VQmod_st** module, const char* fileName) {
    // The write lock is held across the whole load, so classifying, staging and filing the module
    // happen as one step with respect to other registry calls.
    RegistryWriteLock lock(mutex_);
    return ModuleLoadWithoutLock(module, fileName, nullptr, 0, false, 0, nullptr, nullptr);
}

// The image is classified once here with no length, and the result is only used to refuse early.
// ModuleLoadWithoutLock then classifies it again and decides the path itself.
vqc_status_t CODatabase::ModuleLoadFatBinary(VQmod_st** module, const void* fatbin) {
    RegistryWriteLock lock(mutex_);
    // As every load: the handle is null unless the module gets filed, the
    // classification's refusals included.
    if (module == nullptr) {
        VQC_LOG_ERR("ModuleLoad input module is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    *module = nullptr;
    vqcDataType type = vqcDataUnknown;
    size_t size = 0;
    vqc_status_t status = buildProgram_.GetDataType(fatbin, type, size);
    if (status != VQC_STATUS_SUCCESS) return status;
    return ModuleLoadWithoutLock(module, nullptr, fatbin, 0, false, 0, nullptr, nullptr);
}

// The JIT options pass through unchanged. They only take effect when the image turns out to be a
// device object or bitcode that has to be linked first.
vqc_status_t CODatabase::ModuleLoadData(VQmod_st** module, const void* image, unsigned int numOptions,
                                        vqcJitOption* options, void** optionValues) {
    RegistryWriteLock lock(mutex_);
    return ModuleLoadWithoutLock(module, nullptr, image, 0, false, numOptions, options, optionValues);
}

// With lengthKnown set, both the classification and the compressed-header read are bounded by
// length instead of running to an open end.
vqc_status_t CODatabase::ModuleLoadDataWithLength(VQmod_st** module, const void* image, size_t length) {
    RegistryWriteLock lock(mutex_);
    return ModuleLoadWithoutLock(module, nullptr, image, length, true, 0, nullptr, nullptr);
}

// Shared by every load, and the caller must already hold the write lock. Exactly one of fileName
// and image must be given, so each source is named by one argument.
vqc_status_t CODatabase::ModuleLoadWithoutLock(VQmod_st** module, const char* fileName, const void* image,
                                               size_t length, bool lengthKnown, unsigned int numOptions,
                                               vqcJitOption* options, void** optionValues) {
    if (module == nullptr) {
        VQC_LOG_ERR("ModuleLoad input module is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    *module = nullptr;
    if (fileName == nullptr && image == nullptr) {
        VQC_LOG_ERR("ModuleLoad input fileName and image are both nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (fileName != nullptr && image != nullptr) {
        VQC_LOG_ERR("ModuleLoad input fileName and image are both not nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    if (fileName != nullptr && !IsFileExist(fileName)) {
        VQC_LOG_ERR("ModuleLoad file:%s not found\n", fileName);
        return VQC_STATUS_ERROR_FILE_NOT_FOUND;
    }

    vqcDataType type = vqcDataUnknown;
    size_t size = 0;
    // A file is classified through bounded reads (an archive of a
    // gigabyte is refused without reading it); a kind that loads as it
    // stands is then read whole, once, and that copy, classified again, is
    // what a load stages: what loads is what was classified.
    MallocPtr<unsigned char> fileBytes;
    size_t fileLength = 0;
    vqc_status_t status = VQC_STATUS_SUCCESS;
    if (fileName != nullptr) {
        // The allowed kinds passed here are the ones GetFileType reads whole into fileBytes. Any
        // other kind comes back classified but leaves fileBytes empty.
        status = buildProgram_.GetFileType(fileName, type, size, {vqcDataTypeFatbinary, vqcDataTypeDeviceExecutable},
                                           fileBytes, fileLength);
    } else {
        // Only the overload that takes a length bounds its reads. A bare pointer is read as far as
        // its own headers say.
        status = lengthKnown ? buildProgram_.GetDataType(image, length, type, size)
                             : buildProgram_.GetDataType(image, type, size);
    }
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("ModuleLoad get input data type error\n");
        return status;
    }

    // The classified type picks the path. Every other type, including vqcDataUnknown, is refused
    // as an invalid kernel file.
    switch (type) {
        case vqcDataTypeFatbinary:
        case vqcDataTypeDeviceExecutable:
            // Classification gives a compressed artifact no extent: its own
            // header does. A file is staged whole whatever the size.
            if (fileName == nullptr && size == 0 &&
                !Decompression::compressedSize(image, lengthKnown ? length : SIZE_MAX, size)) {
                VQC_LOG_ERR("ModuleLoad data is invalid\n");
                return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
            }
            // A file's buffer moves into the staged object, so it is not read twice. An image in
            // memory goes through the copying overload instead, with size taken from
            // classification or from the compressed header.
            return fileName != nullptr ? ModuleLoadImpl(module, std::move(fileBytes), fileLength)
                                       : ModuleLoadImpl(module, image, size);
        case vqcDataTypeDeviceObject:
        case vqcDataTypeBitcode: {
            // Linked for the current device (bitcode into a fat binary, a
            // device object into a device executable), then loaded; the
            // JIT options reach only this link, so only here are their
            // codes judged.
            if (!jitOptionCodesInRange("vqcModuleLoadData", numOptions, options, optionValues)) {
                return VQC_STATUS_ERROR_INVALID_VALUE;
            }
            void* linked = nullptr;
            size_t linkedSize = 0;
            // With a file name, image is passed as null, so the build reads the file itself.
            // kLengthUnknown tells the build that the image has no bound.
            status = BuildProgramWithoutLock(fileName != nullptr ? nullptr : image, fileName, type, &linked,
                                             &linkedSize, numOptions, options, optionValues,
                                             lengthKnown ? length : kLengthUnknown);
            // owned frees the linked buffer on every return, failure included. The buffer
            // therefore lives only until ModuleLoadImpl returns, and the staged object cannot keep
            // pointing into it.
            std::unique_ptr<void, decltype(&free)> owned(linked, &free);
            if (status != VQC_STATUS_SUCCESS) return status;
            return ModuleLoadImpl(module, linked, linkedSize);
        }
        default:
            VQC_LOG_ERR("ModuleLoad data is invalid\n");
            return VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    }
}

// Takes a non-owning image. If ModuleSaveImage fails, the load reports out of memory and nothing
// is filed.
vqc_status_t CODatabase::ModuleLoadImpl(VQmod_st** module, const void* image, size_t size) {
    std::unique_ptr<DynamicCodeObject> made(new DynamicCodeObject(deviceList_));
    if (!made->ModuleSaveImage(image, size)) return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    return ModuleLoadStaged(module, std::move(made));
}

// The image buffer moves into the object, so this overload has no allocation step that can fail
// before the load.
vqc_status_t CODatabase::ModuleLoadImpl(VQmod_st** module, MallocPtr<unsigned char> image, size_t size) {
    std::unique_ptr<DynamicCodeObject> made(new DynamicCodeObject(deviceList_));
    made->ModuleTakeImage(std::move(image), size);
    return ModuleLoadStaged(module, std::move(made));
}

vqc_status_t CODatabase::ModuleLoadStaged(VQmod_st** module, std::unique_ptr<DynamicCodeObject> made) {
    // The object supplies its own handle. ModuleLoad may then rewrite it, and whatever it writes
    // is the key the module is filed under.
    VQmod_st* handle = made->handle();
    vqc_status_t status = made->ModuleLoad(&handle, false);
    if (status != VQC_STATUS_SUCCESS) return status;
    // The map takes ownership of the object, so from here on erasing the key destroys it.
    dynCO_map_.emplace(handle, std::move(made));
    // Written only now: a failed load leaves the caller's handle null.
    *module = handle;
    VQC_LOG_DEBUG("save module into dynCO_map_, module: %p\n", static_cast<void*>(handle));
    return VQC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Unloads

vqc_status_t CODatabase::ModuleUnload(VQmod_st* module) {
    // Takes the write lock once, and the recursive unload beneath it runs inside that single lock.
    RegistryWriteLock lock(mutex_);
    return ModuleUnloadWithoutLock(module);
}

// Returns NOT_FOUND only when the handle itself is unknown. The results of the children's unloads
// and of ModuleUnLoad are dropped, so a known module always reports success.
vqc_status_t CODatabase::ModuleUnloadWithoutLock(VQmod_st* module) {
    DynamicCodeObject* object = ModuleFind(module, "when ModuleUnload");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;

    // Children first (grandchildren before them). Every listed child is
    // loaded (an unloaded child leaves the list); the list is detached
    // first, so a child's unload does not change it while it is walked.
    std::vector<VQmod_st*> children;
    children.swap(object->recompile_module_list);
    // Each child repeats this whole procedure, so a child's own children are unloaded before it
    // is.
    for (VQmod_st* child : children) (void)ModuleUnloadWithoutLock(child);

    // A child leaves its parent's list and image maps, else by-image
    // look-ups in the parent would find freed images.
    if (object->parent_ != nullptr) {
        auto parent = dynCO_map_.find(object->parent_);
        if (parent != dynCO_map_.end()) {
            std::vector<VQmod_st*>& siblings = parent->second->recompile_module_list;
            // The erase-remove idiom drops every copy of this handle from the parent's list, not
            // just the first.
            siblings.erase(std::remove(siblings.begin(), siblings.end(), module), siblings.end());
            for (const auto& entry : object->module_fatBinaryInfo_map_) {
                parent->second->UnRegisterFromFatbinaryDevInfoMap(entry.second);
            }
        }
    }

    (void)object->ModuleUnLoad(module);
    // Its function handles die with it: a library kernel entry would name
    // freed memory.
    for (VQfunc_st* function : object->ModuleFunctionHandles()) library_kernels_.erase(function);
    // This destroys the DynamicCodeObject, so object must not be used after this line.
    dynCO_map_.erase(module);
    VQC_LOG_DEBUG("remove module from dynCO_map_, module: %p\n", static_cast<void*>(module));
    return VQC_STATUS_SUCCESS;
}

// Frees only the staged image bytes and leaves the module registered. It reports success whether
// or not anything was freed, for example when StagedImageUnused says the image is still needed.
vqc_status_t CODatabase::ModuleUnloadImage(VQmod_st* module) {
    RegistryWriteLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleUnload");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    if (object->StagedImageUnused() && object->ModuleFreeImage()) {
        VQC_LOG_DEBUG("remove image_ from dynCO, module: %p\n", static_cast<void*>(module));
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ModuleAttachChildWithoutLock(VQmod_st* parent, VQmod_st* child) {
    DynamicCodeObject* parentObject = ModuleFind(parent, "when ModuleAttachChild");
    // The child is looked up only when the parent exists, so a missing parent or a missing child
    // both return NOT_FOUND.
    DynamicCodeObject* childObject = parentObject == nullptr ? nullptr : ModuleFind(child, "when ModuleAttachChild");
    if (childObject == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    // A module has one parent and is never its own ancestor: an unload
    // walking a cycle would delete a module it is still unloading.
    bool cycle = false;
    // Walks up from parent through parent_ links until a null parent. Example: if B's parent is A,
    // attaching A under B visits B and then A, and A equals child, so the attach is refused.
    for (VQmod_st* up = parent; up != nullptr && !cycle; up = dynCO_map_.at(up)->parent_) cycle = up == child;
    // The parent_ test refuses a child that already has a parent, so each module has at most one
    // parent.
    if (cycle || childObject->parent_ != nullptr) {
        VQC_LOG_ERR("ModuleAttachChild: module %p cannot become a child of %p\n", static_cast<void*>(child),
                    static_cast<void*>(parent));
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    parentObject->recompile_module_list.push_back(child);
    childObject->parent_ = parent;
    for (const auto& entry : childObject->module_fatBinaryInfo_map_) {
        // The child's images are registered in the parent as recompiled, so they join its
        // all-images map but not its original map. Relocation and global look-ups by image reach
        // them, while the parent's GetTotalImageSize leaves them out.
        parentObject->RegisterToFatbinaryDevInfoMap(entry.second, true);
    }
    return VQC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Look-ups

vqc_status_t CODatabase::ModuleGetImageInfo(ImageInfo** imageInfo, VQmod_st* module, int deviceId) {
    // Look-ups take the shared read lock because they do not change the registry, so they can run
    // alongside each other but not during a load or unload.
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetImageInfo");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetImageInfo(imageInfo, module, deviceId);
}

vqc_status_t CODatabase::ModuleGetFunction(VQfunc_st** function, VQmod_st* module, const char* kernelName,
                                           int deviceId) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetFunction");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetFunction(function, module, kernelName, deviceId);
}

vqc_status_t CODatabase::ModuleGetAllKernelNames(std::vector<std::string>& names, VQmod_st* module, int deviceId) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetAllKernelNames");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetAllKernelNames(names, module, deviceId);
}

vqc_status_t CODatabase::ModuleGetAllVariableNames(std::vector<std::string>& names, VQmod_st* module,
                                                   int deviceId) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetAllVariableNames");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetAllVariableNames(names, module, deviceId);
}

// A linear scan over every module. The first module, in map order, that contains the function
// wins. An unknown function is not an error: it yields a null module and success.
vqc_status_t CODatabase::ModuleGetModule(VQmod_st** module, VQfunc_st* function) {
    RegistryReadLock lock(mutex_);
    *module = nullptr;
    for (const auto& entry : dynCO_map_) {
        if (entry.second->ModuleIsFunctionContain(function) == VQC_STATUS_SUCCESS) {
            *module = entry.first;
            break;
        }
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ModuleDynGlobalVar(void** devPtr, size_t* bytes, VQmod_st* module, const char* name) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleDynGlobalVar");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    // Uses the registry's current device, not a device passed in by the caller.
    return object->ModuleGetDynGlobalVar(devPtr, bytes, module, name, currentDeviceId_);
}

vqc_status_t CODatabase::ModuleDynGlobalVarByHostImage(void** devPtr, size_t* bytes, VQmod_st* module,
                                                       const char* name, ivqImage_t* hostImage) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "by hostImageInfo when ModuleDynGlobalVar");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetDynGlobalVarByHostImage(devPtr, bytes, module, name, currentDeviceId_, hostImage);
}

vqc_status_t CODatabase::ModuleGetDataSegmentInfo(size_t& offset, size_t& size, VQmod_st* module, int deviceId) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetDataSegmentInfo");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetDataSegmentInfo(offset, size, module, deviceId);
}

vqc_status_t CODatabase::ModuleGetDeviceMallocHeapInfo(size_t& heapSize, VQmod_st* module, int deviceId) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetDeviceMallocHeapInfo");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetDeviceMallocHeapInfo(heapSize, module, deviceId);
}

vqc_status_t CODatabase::ModuleGetManagedVarInfoList(
    VQmod_st* module, std::unordered_map<std::string, std::pair<size_t, size_t>>& list) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetManagedVarInfoList");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetManagedVarInfoList(module, list, currentDeviceId_);
}

vqc_status_t CODatabase::ModuleCleanManagedVarInfo(VQmod_st* module) {
    // Takes the write lock, unlike the other look-ups, because it changes the module's
    // managed-variable data.
    RegistryWriteLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleCleanManagedVarInfo");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleCleanManagedVarInfo(module, currentDeviceId_);
}

vqc_status_t CODatabase::ModuleGetModuleList(std::vector<VQmod_st*>& modules) {
    RegistryReadLock lock(mutex_);
    // The list is cleared first, so on return it holds exactly the registered handles, in map
    // order.
    modules.clear();
    modules.reserve(dynCO_map_.size());
    for (const auto& entry : dynCO_map_) modules.push_back(entry.first);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ModuleGetRelocationSectionCount(size_t& count, VQmod_st* module, ivqImage_t* hostImage) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetRelocationSectionCount");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->GetRelocationSectionCount(count, hostImage);
}

vqc_status_t CODatabase::ModuleGetRelocationEntryCount(size_t& count, size_t sectionIndex, VQmod_st* module,
                                                       ivqImage_t* hostImage) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetRelocationEntryCount");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->GetRelocationEntryCount(count, sectionIndex, hostImage);
}

vqc_status_t CODatabase::ModuleGetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex,
                                                       size_t sectionIndex, VQmod_st* module, ivqImage_t* hostImage) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetRelocationEntryValue");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->GetRelocationEntryValue(entry, entryIndex, sectionIndex, hostImage);
}

vqc_status_t CODatabase::ModuleGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* hostImage,
                                                             const char* kernelName, VQmod_st* module) {
    RegistryReadLock lock(mutex_);
    DynamicCodeObject* object = ModuleFind(module, "when ModuleGetRecompileKernelByHostImage");
    if (object == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
    return object->ModuleGetRecompileKernelByHostImage(kernel, hostImage, kernelName);
}

// The total is the sum over every module that knows the device. Each module's own status is
// ignored, so a module that fails adds nothing and the call still succeeds.
vqc_status_t CODatabase::ModuleGetTotalImageSize(int deviceId, size_t& totalSize) {
    RegistryReadLock lock(mutex_);
    totalSize = 0;
    for (const auto& entry : dynCO_map_) {
        DynamicCodeObject& object = *entry.second;
        // A module made before the device was added has nothing for it.
        if (object.deviceList_.find(deviceId) == object.deviceList_.end()) continue;
        size_t size = 0;
        (void)object.GetTotalImageSize(deviceId, size);
        totalSize += size;
    }
    return VQC_STATUS_SUCCESS;
}

}  // namespace vqc
