/*
 * FatBinaryDeviceInfo wraps one architecture's code-object bytes, which it never frees, together
 * with an ElfObject reader that it creates on demand. Build runs Init, PullElf and LoadSegments as
 * steps that must all succeed, then LoadSymbols, LoadNotes and SetBinaryImageInfo. After that,
 * every query passes straight to the reader. Each query first checks ready(), which needs both a
 * reader and a finished build, so a query made before Build or after a failed build answers false.
 */
#include "vqc_fatbinary_dev_info.h"

#include <memory>

#include "utils/log.h"
#include "utils/owners.h"
#include "vqc_elf_object.h"

namespace vqc {

FatBinaryDeviceInfo::FatBinaryDeviceInfo(void* image, size_t size, std::string devModuleName, bool isRecompiled)
    : binary_image_(image), binary_size_(size), is_recompiled_(isRecompiled), dev_module_name_(std::move(devModuleName)) {}

// The reader is released through dropOwned, but the code-object bytes are only forgotten, since
// they belong to the caller.
FatBinaryDeviceInfo::~FatBinaryDeviceInfo() {
    dropOwned(elf_obj_);
    binary_image_ = nullptr;
    binary_size_ = 0;
}

bool FatBinaryDeviceInfo::Build() {
    // The reader is kept as a raw pointer. make_unique followed by release means a constructor
    // that throws leaves nothing allocated. Because the reader is made only when elf_obj_ is null,
    // a reader dropped by a failed build is replaced with a new one on the next call.
    if (elf_obj_ == nullptr) elf_obj_ = std::make_unique<ElfObject>(is_recompiled_).release();  // owned by elf_obj_
    // Once a build has succeeded, further calls return true without reading the bytes again.
    if (is_built_) return true;
    // The reader takes a size of 0 as "read the size from the ELF header",
    // which would trust bytes nobody has measured.
    if (binary_image_ == nullptr || binary_size_ == 0) {
        VQC_LOG_DEBUG("the %s code object has no bytes\n", dev_module_name_.c_str());
        return false;
    }
    // Every step must succeed: a code object without a host image cannot be
    // launched, and a half-read reader is not reused.
    bool ok = elf_obj_->Init(binary_image_, binary_size_) && elf_obj_->PullElf(OTHER_TYPE) &&
              elf_obj_->LoadSegments();
    if (!ok) {
        VQC_LOG_DEBUG("cannot load the %s code object\n", dev_module_name_.c_str());
        dropOwned(elf_obj_);
        return false;
    }
    // The results of these three steps are not checked; from this point the build counts as done.
    elf_obj_->LoadSymbols();
    elf_obj_->LoadNotes();
    elf_obj_->SetBinaryImageInfo(binary_image_, binary_size_);
    is_built_ = true;
    return true;
}

bool FatBinaryDeviceInfo::GetKernel(Kernel** kernel, const std::string& name, bool isDynamicParallelism) {
    // Because ready() short-circuits, elf_obj_ is never dereferenced before a successful build.
    return ready() && elf_obj_->GetKernelInfo(kernel, name, isDynamicParallelism);
}

bool FatBinaryDeviceInfo::GetDeviceVar(void** address, size_t* size, std::string& name) {
    return ready() && elf_obj_->GetVarInfo(address, size, name);
}

bool FatBinaryDeviceInfo::GetManagedVarInfoList(std::unordered_map<std::string, std::pair<size_t, size_t>>& list) {
    return ready() && elf_obj_->GetManagedVarInfoList(list);
}

bool FatBinaryDeviceInfo::CleanManagedVarInfo() { return ready() && elf_obj_->CleanManagedVarInfo(); }

// A null out-pointer is refused. The ImageInfo handed out belongs to the reader and is valid only
// while the reader lives.
bool FatBinaryDeviceInfo::GetImageInfo(ImageInfo** imageInfo) {
    if (!ready() || imageInfo == nullptr) return false;
    *imageInfo = elf_obj_->imageInfo();
    return true;
}

bool FatBinaryDeviceInfo::GetDataSegmentInfo(size_t& offset, size_t& size) {
    return ready() && elf_obj_->GetDataSegmentInfo(offset, size);
}

bool FatBinaryDeviceInfo::GetDataSegmentAllSectionName(std::vector<std::string>& names) {
    return ready() && elf_obj_->GetDataSegmentAllSectionName(names);
}

bool FatBinaryDeviceInfo::GetSectionInfo(const std::string& name, size_t& address, size_t& offset, size_t& size,
                                         size_t& index) {
    return ready() && elf_obj_->GetSectionInfo(name, address, offset, size, index);
}

bool FatBinaryDeviceInfo::GetDeviceMallocHeapInfo(size_t& heapSize) {
    return ready() && elf_obj_->GetDeviceMallocHeapInfo(heapSize);
}

// Once the object is built, this query cannot fail: the count is the size of the reader's
// relocation-section list.
bool FatBinaryDeviceInfo::GetRelocationSectionCount(size_t& count) {
    if (!ready()) return false;
    count = elf_obj_->GetRelocationSectionCount();
    return true;
}

bool FatBinaryDeviceInfo::GetRelocationEntryCount(size_t& count, size_t relocationIndex) {
    return ready() && elf_obj_->GetRelocationEntryCount(count, relocationIndex);
}

bool FatBinaryDeviceInfo::GetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t relocationIndex) {
    return ready() && elf_obj_->GetRelocationEntryValue(entry, entryIndex, relocationIndex);
}

bool FatBinaryDeviceInfo::GetAllKernelNames(std::vector<std::string>& names) {
    return ready() && elf_obj_->GetAllKernelNames(names);
}

// The name is taken by value and moved on, so the reader gets its own copy without another
// allocation.
bool FatBinaryDeviceInfo::GetSymbolOffsetBySymbolName(size_t& offset, std::string name) {
    return ready() && elf_obj_->GetSymbolOffsetBySymbolName(offset, std::move(name));
}

bool FatBinaryDeviceInfo::GetSymbolNameBySymbolOffset(std::string& name, size_t offset) {
    return ready() && elf_obj_->GetSymbolNameBySymbolOffset(name, offset);
}

bool FatBinaryDeviceInfo::GetAllVariableNames(std::vector<std::string>& names) {
    return ready() && elf_obj_->GetAllVariableNames(names);
}

bool FatBinaryDeviceInfo::GetAllGlobalVariableNames(std::vector<std::string>& names) {
    return ready() && elf_obj_->GetAllGlobalVariableNames(names);
}

bool FatBinaryDeviceInfo::GetSectionSymbolNames(std::vector<std::string>& names, const char* sectionName) {
    return ready() && elf_obj_->GetSectionSymbolNames(names, sectionName);
}

bool FatBinaryDeviceInfo::GetRuntimeHandle(std::unordered_map<std::string, dynamicParallelismKernelinfo>& handles) {
    return ready() && elf_obj_->GetRuntimeHandleinfo(handles);
}

}  // namespace vqc
