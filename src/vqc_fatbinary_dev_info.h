// The device code object of one architecture inside a fat binary or a
// loaded module, with the reader that loads it into host memory.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vqc/vqc_image.h"
#include "vqc/vqc_kernel.h"

namespace vqc {

class ElfObject;

class FatBinaryDeviceInfo {
public:
    FatBinaryDeviceInfo(void* image, size_t size, std::string devModuleName, bool isRecompiled);
    ~FatBinaryDeviceInfo();
    FatBinaryDeviceInfo(const FatBinaryDeviceInfo&) = delete;
    FatBinaryDeviceInfo& operator=(const FatBinaryDeviceInfo&) = delete;

    // Reads and loads the code object; true once it is built. A failed
    // build leaves nothing behind, so a later call starts afresh.
    bool Build();
    bool isBuilt() const { return is_built_; }

    // Queries answer false until the object is built.
    bool GetKernel(Kernel** kernel, const std::string& name, bool isDynamicParallelism);
    bool GetDeviceVar(void** address, size_t* size, std::string& name);
    bool GetManagedVarInfoList(std::unordered_map<std::string, std::pair<size_t, size_t>>& list);
    bool CleanManagedVarInfo();
    bool GetImageInfo(ImageInfo** imageInfo);
    bool GetDataSegmentInfo(size_t& offset, size_t& size);
    bool GetDataSegmentAllSectionName(std::vector<std::string>& names);
    bool GetSectionInfo(const std::string& name, size_t& address, size_t& offset, size_t& size, size_t& index);
    bool GetDeviceMallocHeapInfo(size_t& heapSize);
    bool GetRelocationSectionCount(size_t& count);
    bool GetRelocationEntryCount(size_t& count, size_t relocationIndex);
    bool GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t relocationIndex);
    bool GetAllKernelNames(std::vector<std::string>& names);
    bool GetSymbolOffsetBySymbolName(size_t& offset, std::string name);
    bool GetSymbolNameBySymbolOffset(std::string& name, size_t offset);
    bool GetAllVariableNames(std::vector<std::string>& names);
    bool GetAllGlobalVariableNames(std::vector<std::string>& names);
    bool GetSectionSymbolNames(std::vector<std::string>& names, const char* sectionName);
    bool GetRuntimeHandle(std::unordered_map<std::string, dynamicParallelismKernelinfo>& handles);

    void* binary_image_;
    size_t binary_size_;
    ElfObject* elf_obj_ = nullptr;
    bool is_built_ = false;
    bool is_recompiled_;
    std::string dev_module_name_;

private:
    bool ready() const { return elf_obj_ != nullptr && is_built_; }
};

}  // namespace vqc
