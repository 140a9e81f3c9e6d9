// Kernel recompilation: the rebuild shared by the code objects, the static
// and module recompiles, and the locks a recompile runs under.
#include "vqc_recompile.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "offset_template.h"
#include "utils/log.h"
#include "utils/owners.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_code_object.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_kernel_probe.h"
#include "vqc_static_code_object.h"

namespace vqc {

namespace {

constexpr char kPageSizeOption[] = "max-page-size";

// Set by Recompile right before its first build stage; read by
// RunRecompileLocked on the same thread.
thread_local bool t_reachedFirstStage = false;

// Empties the build object's four recompile scratch fields when it goes, so
// that no later build finds a stale layout and links with a script.
class ScratchGuard {
public:
    explicit ScratchGuard(BuildProgram& build) : build_(build) {}
    ~ScratchGuard() {
        build_.tempOptions_.clear();
        build_.segment4Sections_.clear();
        build_.dataSymbolNames_.clear();
        build_.bssSymbolNames_.clear();
    }
    ScratchGuard(const ScratchGuard&) = delete;
    ScratchGuard& operator=(const ScratchGuard&) = delete;

private:
    BuildProgram& build_;
};

// The records of one build stage, destroyed with it.
class StageRecords {
public:
    explicit StageRecords(BuildProgram& build) : build_(build) {}
    ~StageRecords() {
        for (InputData*& input : inputs) build_.DestroyInputData(input);
        build_.DestroyOutputData(out);
    }
    StageRecords(const StageRecords&) = delete;
    StageRecords& operator=(const StageRecords&) = delete;

    std::vector<InputData*> inputs;
    OutputData* out = nullptr;

private:
    BuildProgram& build_;
};

// The probe mutex a recompile took for its thread: given back on every way
// out, unless the recompile reached its first build stage, after which the
// thread keeps it until it unlocks the probe itself.
class ProbeMutexHold {
public:
    explicit ProbeMutexHold(BuildProgram& build)
        : build_(build), took_(KernelProbeEnabled() && build.recompileOptionMutex_.lockForThread()) {}
    ~ProbeMutexHold() {
        if (took_ && !t_reachedFirstStage) build_.recompileOptionMutex_.unlockForThread();
    }
    ProbeMutexHold(const ProbeMutexHold&) = delete;
    ProbeMutexHold& operator=(const ProbeMutexHold&) = delete;

private:
    BuildProgram& build_;
    bool took_;
};

// Removes a fat-binary slot made for a rebuilt image (and the fat-binary
// info in it) unless the registration went through.
class SlotUndo {
public:
    SlotUndo(StaticCodeObject& co, FatBinaryInfo** slot) : co_(co), slot_(slot) {}
    ~SlotUndo() {
        if (slot_ != nullptr) co_.StatRemoveFatBinary(slot_);
    }
    SlotUndo(const SlotUndo&) = delete;
    SlotUndo& operator=(const SlotUndo&) = delete;
    void dismiss() { slot_ = nullptr; }

private:
    StaticCodeObject& co_;
    FatBinaryInfo** slot_;
};

// An err line that is dropped should it not fit in memory (it reports
// memory running out).
void logQuietly(const char* line) noexcept {
    try {
        VQC_LOG_ERR("%s", line);
    } catch (...) {
    }
}

}  // namespace

vqc_status_t RunRecompileLocked(BuildProgram& build, RwLock& registry, const std::function<vqc_status_t()>& body) {
    // The probe mutex before the registry lock; released in reverse.
    ProbeMutexHold probe(build);
    t_reachedFirstStage = false;
    RegistryWriteLock lock(registry);
    return body();
}

vqc_status_t CodeObject::Recompile(const std::vector<std::string>& options, uint64_t loadSegmentOffset_1,
                                   uint64_t loadSegmentOffset_4, int deviceId, FatBinaryInfo*& info, void*& image,
                                   size_t& imageSize) {
    image = nullptr;
    imageSize = 0;
    t_reachedFirstStage = false;
    BuildProgram& build = BuildProgram::buildProgram_;

    std::string deviceName;
    vqc_status_t status = GetDeviceName(deviceName, deviceId);
    if (status != VQC_STATUS_SUCCESS) return status;

    // The device's own bitcode: the bitcode of another architecture would
    // give code the device cannot run.
    const void* bitcode = nullptr;
    size_t bitcodeSize = 0;
    if (info == nullptr || info->GetBC(deviceId, bitcode, bitcodeSize) != VQC_STATUS_SUCCESS || bitcode == nullptr ||
        bitcodeSize == 0) {
        VQC_LOG_ERR("ErrorNoBitcodeForGpu: Couldn't find bitcode for current devices!");
        return VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU;
    }

    // The last page-size option wins; it goes to the device linker only.
    std::vector<std::string> compileOptions;
    const std::string* pageSizeOption = nullptr;
    for (const std::string& option : options) {
        if (option.find(kPageSizeOption) != std::string::npos) {
            pageSizeOption = &option;
        } else {
            compileOptions.push_back(option);
        }
    }
    // Checked before any build: the linker would refuse it after the
    // first stage had run (and been recorded).
    int32_t pageSize = 0;
    if (pageSizeOption != nullptr) {
        status = ParseRecompilePageSize(*pageSizeOption, pageSize);
        if (status != VQC_STATUS_SUCCESS) return status;
    }

    StageRecords first(build);
    InputData* input = build.CreateInputData(bitcode, bitcodeSize, "", vqcDataTypeBitcode, compileOptions);
    if (input == nullptr) {
        VQC_LOG_ERR("Recompile: out of memory for the bitcode input\n");
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    first.inputs.push_back(input);

    FatBinaryDeviceInfo* devInfo = nullptr;
    status = info->GetFatbinDevInfo(deviceId, devInfo);
    if (status != VQC_STATUS_SUCCESS) return status;

    ScratchGuard scratch(build);
    std::vector<std::string> sectionNames;
    devInfo->GetDataSegmentAllSectionName(sectionNames);
    build.segment4Sections_.clear();
    for (const std::string& name : sectionNames) {
        size_t address = 0, offset = 0, size = 0, index = 0;
        if (devInfo->GetSectionInfo(name, address, offset, size, index)) {
            build.segment4Sections_.emplace_back(name, address);
        }
    }
    build.tempOptions_ = {{"segmentOffset_1", loadSegmentOffset_1}, {"segmentOffset_4", loadSegmentOffset_4}};
    build.dataSymbolNames_.clear();
    if (!devInfo->GetSectionSymbolNames(build.dataSymbolNames_, ".data")) {
        VQC_LOG_ERR("GetAllDataSectionSymbols fail\n");
    }
    build.bssSymbolNames_.clear();
    if (!devInfo->GetSectionSymbolNames(build.bssSymbolNames_, ".bss")) {
        VQC_LOG_ERR("GetAllBssSectionSymbols fail\n");
    }

    first.out = build.CreateOutputData(vqcDataTypeDeviceObject, deviceName);
    if (first.out == nullptr) {
        VQC_LOG_ERR("Recompile: out of memory for the device-object output\n");
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    t_reachedFirstStage = true;
    if (!build.Build(first.inputs, first.out, {})) return VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID;

    StageRecords second(build);
    InputData* object = build.CreateInputData(first.out->data, first.out->dataSize, "", first.out->type, {});
    second.out = build.CreateOutputData(vqcDataTypeDeviceExecutable, deviceName);
    if (object == nullptr || second.out == nullptr) {
        build.DestroyInputData(object);
        VQC_LOG_ERR("Recompile: out of memory for the link records\n");
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    second.inputs.push_back(object);
    second.out->enableCacheBinary = false;
    if (pageSizeOption != nullptr) {
        object->originOptions = {"-Xtovu-device-linker", "-z", "-Xtovu-device-linker", *pageSizeOption};
        second.out->pageSize = pageSize;
    }
    if (!build.Build(second.inputs, second.out, {})) return VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID;

    void* result = malloc(second.out->dataSize == 0 ? 1 : second.out->dataSize);
    if (result == nullptr) {
        VQC_LOG_ERR("Recompile: out of memory for the rebuilt image of %zu bytes\n", second.out->dataSize);
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    memcpy(result, second.out->data, second.out->dataSize);
    image = result;
    imageSize = second.out->dataSize;
    return VQC_STATUS_SUCCESS;
}

FatBinaryInfo** StaticCodeObject::StatAddRecompiledImage(const void* image, size_t size, const std::string& arch) {
    FatBinaryInfo** slot = StatAddFatBinary(image, false, true, size);
    if (slot == nullptr) return nullptr;
    SlotUndo undo(*this, slot);
    // A live registration at the address: not a fresh rebuilt image.
    if (*slot != nullptr) return nullptr;
    // A bare device code object would be taken as the code of every
    // architecture: it serves only the devices it was built for.
    std::unordered_map<int, std::string> devices;
    for (const auto& device : deviceList_) {
        if (device.second == arch) devices.insert(device);
    }
    *slot = std::make_unique<FatBinaryInfo>(image, size).release();  // the slot owns it
    FatBinaryInfo* info = *slot;
    info->SetDevices(devices);
    info->isRecompiled_ = true;
    if (info->ExtractFatBinary() != VQC_STATUS_SUCCESS) return nullptr;
    RegisterToFatbinaryDevInfoMap(info, true);
    undo.dismiss();
    return slot;
}

void StaticCodeObject::StatDropRecompiledImage(const void* image) {
    // The list held the image: it goes after its slot.
    const MallocPtr<void> held(const_cast<void*>(image));
    auto it = recompleFatBinaryAddressList.find(image);
    if (it != recompleFatBinaryAddressList.end()) {
        FatBinaryInfo** slot = it->second;
        recompleFatBinaryAddressList.erase(it);
        StatRemoveFatBinary(slot);
    }
}

vqc_status_t StaticCodeObject::StatRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                                   uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                                   const void* hostFunction, int deviceId,
                                                   const std::vector<std::string>& options,
                                                   bool kernelIsDynamicParallelism) {
    if (recompileImageInfo == nullptr || recompileKernel == nullptr) {
        VQC_LOG_ERR("StatRecompileKernel input recompileImageInfo or recompileKernel is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    *recompileImageInfo = nullptr;
    *recompileKernel = nullptr;
    if (hostFunction == nullptr) {
        VQC_LOG_ERR("StatRecompileKernel input hostFunction in nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    auto stub = hostFunctions_.find(hostFunction);
    if (stub == hostFunctions_.end()) {
        VQC_LOG_ERR("StatRecompileKernel input hostFunction:%p in invalid\n", hostFunction);
        return VQC_STATUS_ERROR_INVALID_SYMBOL;
    }
    const std::string kernelName = stub->second.symbolName;

    FatBinaryInfo* source = nullptr;
    vqc_status_t status = GetFatbinaryInfo(source, hostFunction, nullptr, deviceId);
    if (status != VQC_STATUS_SUCCESS) return status;  // 209, with the selection's lines
    void* rebuilt = nullptr;
    size_t imageSize = 0;
    status = Recompile(options, loadSegmentOffset_1, loadSegmentOffset_4, deviceId, source, rebuilt, imageSize);
    // The rebuilt image's one owner until recompleFatBinaryAddressList holds
    // it (then StatDropRecompiledImage or the code object's end frees it).
    MallocPtr<void> owned(rebuilt);
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("StatRecompileKernel recompile fail\n");
        return status;
    }

    std::string arch;
    (void)GetDeviceName(arch, deviceId);  // known: the rebuild found it
    // Registering the rebuilt image: its slot, its digest and its entry in
    // the list, all or nothing. Memory running out on the way is a
    // registration that gives no slot.
    FatBinaryInfo** slot = nullptr;
    try {
        slot = StatAddRecompiledImage(owned.get(), imageSize, arch);
        if (slot != nullptr) {
            // The slot reads the image: it goes first should the list not take it.
            SlotUndo undo(*this, slot);
            recompleFatBinaryAddressList[owned.get()] = slot;
            undo.dismiss();
        }
    } catch (const std::bad_alloc&) {
        slot = nullptr;
        logQuietly("StatRecompileKernel: out of memory registering the rebuilt image\n");
    }
    if (slot == nullptr) {
        VQC_LOG_ERR("Failed to StatAddFatBinary when StatRecompileKernel\n");
        return VQC_STATUS_ERROR_UNKNOWN;
    }
    const void* image = owned.release();

    ImageInfo* imageInfo = nullptr;
    Kernel* kernel = nullptr;
    try {
        VQC_LOG_DEBUG("real RecompilekernelName:%s\n", kernelName.c_str());
        FatBinaryDeviceInfo* devInfo = nullptr;
        status = (*slot)->GetFatbinDevInfo(deviceId, devInfo);
        if (status == VQC_STATUS_SUCCESS) {
            if (!devInfo->GetImageInfo(&imageInfo) || imageInfo == nullptr) {
                VQC_LOG_ERR("GetRecompileImageInfo error \n");
                status = VQC_STATUS_ERROR_INVALID_VALUE;
            }
            if (!devInfo->GetKernel(&kernel, kernelName, kernelIsDynamicParallelism) || kernel == nullptr) {
                VQC_LOG_ERR("GetRecompileKernel error \n");
                status = VQC_STATUS_ERROR_INVALID_VALUE;
            }
        }
        VQC_LOG_DEBUG("StatRecompileKernel recompile success\n");
    } catch (...) {
        // The caller gets no image: none stays registered.
        StatDropRecompiledImage(image);
        throw;
    }
    if (status != VQC_STATUS_SUCCESS) {
        // Nothing half-registered stays: the caller gets no image to use.
        StatDropRecompiledImage(image);
        return status;
    }
    *recompileImageInfo = imageInfo;
    *recompileKernel = kernel;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::StatRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                             uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                             const void* hostFunction, int deviceId,
                                             const std::vector<std::string>& options,
                                             bool kernelIsDynamicParallelism) {
    // The rebuild runs on the library's build object, whose probe mutex its
    // first stage takes.
    return RunRecompileLocked(BuildProgram::buildProgram_, mutex_, [&]() REQUIRES(mutex_, registryLock) {
        DigestPendingSlotsWithoutLock();
        return statCO_.StatRecompileKernel(recompileImageInfo, recompileKernel, loadSegmentOffset_1,
                                           loadSegmentOffset_4, hostFunction, deviceId, options,
                                           kernelIsDynamicParallelism);
    });
}

vqc_status_t DynamicCodeObject::ModuleRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                                      uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                                      const std::string& kernelName, int deviceId,
                                                      const std::vector<std::string>& options,
                                                      FatBinaryInfo*& fatBinary, VQmod_st* newModule) {
    DynamicCodeObject* child = reinterpret_cast<DynamicCodeObject*>(newModule);
    void* block = nullptr;
    size_t imageSize = 0;
    vqc_status_t status =
        Recompile(options, loadSegmentOffset_1, loadSegmentOffset_4, deviceId, fatBinary, block, imageSize);
    MallocPtr<void> image(block);
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("Recompile fail! status: %d\n", status);
        return status;
    }
    // The child keeps its own copy.
    const bool saved = child->ModuleSaveImage(image.get(), imageSize);
    image.reset();
    if (!saved) {
        VQC_LOG_ERR("ModuleLoad fail! status: %d\n", VQC_STATUS_ERROR_OUT_OF_MEMORY);
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    VQmod_st* key = newModule;
    try {
        status = child->ModuleLoad(&key, true);
    } catch (const std::bad_alloc&) {
        // The child goes with the caller's unique owner.
        status = VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("ModuleLoad fail! status: %d\n", status);
        return status;
    }
    FatBinaryInfo* rebuilt = nullptr;
    status = child->GetFatbinaryInfo(rebuilt, newModule);
    if (status != VQC_STATUS_SUCCESS) {
        VQC_LOG_ERR("GetFatbinaryInfo fail! status: %d\n", status);
        return status;
    }
    FatBinaryDeviceInfo* devInfo = nullptr;
    status = rebuilt->GetFatbinDevInfo(deviceId, devInfo);
    if (status == VQC_STATUS_SUCCESS) {
        if (!devInfo->GetImageInfo(recompileImageInfo) || *recompileImageInfo == nullptr) {
            VQC_LOG_ERR("GetRecompileImage error \n");
            status = VQC_STATUS_ERROR_INVALID_VALUE;
        }
        if (!devInfo->GetKernel(recompileKernel, kernelName, false) || *recompileKernel == nullptr) {
            VQC_LOG_ERR("GetRecompileKernel error \n");
            status = VQC_STATUS_ERROR_INVALID_VALUE;
        }
    }
    VQC_LOG_DEBUG("ModuleRecompileKernel recompile success\n");
    return status;
}

vqc_status_t CODatabase::ModuleRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                               uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                               const char* kernelName, int deviceId,
                                               const std::vector<std::string>& options, VQmod_st* module) {
    if (recompileImageInfo == nullptr || recompileKernel == nullptr) {
        VQC_LOG_ERR("ModuleRecompileKernel input recompileImageInfo or recompileKernel is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    *recompileImageInfo = nullptr;
    *recompileKernel = nullptr;
    if (kernelName == nullptr) {
        VQC_LOG_ERR("ModuleRecompileKernel input kernelName is nullptr\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    const std::string name(kernelName);
    auto body = [&]() REQUIRES(mutex_, registryLock) -> vqc_status_t {
        DynamicCodeObject* parent = ModuleFind(module, "when ModuleRecompileKernel");
        if (parent == nullptr) return VQC_STATUS_ERROR_NOT_FOUND;
        FatBinaryInfo* fatBinary = nullptr;
        vqc_status_t status = parent->GetFatbinaryInfo(fatBinary, module);
        if (status != VQC_STATUS_SUCCESS) return status;
        // The rebuilt image is code for the device's architecture only: the
        // child knows only that architecture's devices.
        std::string arch;
        status = parent->GetDeviceName(arch, deviceId);
        if (status != VQC_STATUS_SUCCESS) return status;
        std::unordered_map<int, std::string> devices;
        for (const auto& device : parent->deviceList_) {
            if (device.second == arch) devices.insert(device);
        }
        auto child = std::make_unique<DynamicCodeObject>(devices);
        VQmod_st* key = child->handle();
        ImageInfo* imageInfo = nullptr;
        Kernel* kernel = nullptr;
        status = parent->ModuleRecompileKernel(&imageInfo, &kernel, loadSegmentOffset_1, loadSegmentOffset_4, name,
                                               deviceId, options, fatBinary, key);
        // The new module enters the registry, and its images the parent's
        // maps, only once it is whole: a failure leaves nothing to take out.
        if (status != VQC_STATUS_SUCCESS) return status;
        dynCO_map_.emplace(key, std::move(child));
        try {
            status = ModuleAttachChildWithoutLock(module, key);
        } catch (...) {
            (void)ModuleUnloadWithoutLock(key);
            throw;
        }
        if (status != VQC_STATUS_SUCCESS) {
            (void)ModuleUnloadWithoutLock(key);
            return status;
        }
        *recompileImageInfo = imageInfo;
        *recompileKernel = kernel;
        return VQC_STATUS_SUCCESS;
    };
    return RunRecompileLocked(BuildProgram::buildProgram_, mutex_, body);
}

}  // namespace vqc
