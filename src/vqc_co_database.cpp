/*
 * Puts a read/write-locked registry around a static code-object store (statCO_). It covers device
 * registration, start-up registration of fat binaries, functions and variables, look-ups, a map
 * from kernel handles to their libraries, and a per-thread stack of launch configurations. Init
 * probes the toolchain once, copies the device list into the build object, digests every
 * registered fat binary and makes device 0 current. Slots left undigested set digestPending_.
 * Several look-ups then digest them under the write lock before they query under the read lock.
 */
#include "vqc_co_database.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <stack>

#include "utils/log.h"
#include "utils/threadLocal.h"
#include "utils/tool.h"
#include "vqc_build_program.h"

namespace vqc {

// Built before the registry (same unit, earlier definition), so destroyed
// after it; a pop from a later exit handler still works (the holder then
// answers from a thread_local stack).
ThreadLocal<std::stack<ivqExec_t>> execStack_;

// Only the destructor of coDatabase_ itself sets this; destroying any other CODatabase instance
// leaves it false.
std::atomic<bool> CODatabase::gone_{false};
// The constructor only stores a reference to BuildProgram::buildProgram_; Init later writes that
// object's device list.
CODatabase CODatabase::coDatabase_(BuildProgram::buildProgram_);

namespace {

// The platform flag is written without a lock by Init and by the code-object
// reader; both sides touch it atomically.
int32_t imageCheckFlag() { return __atomic_load_n(&TOVU_DEVICE_IMAGE_CHECK, __ATOMIC_ACQUIRE); }
// Any nonzero value switches the check off, so after this store a later ProbeLlvmVersion returns
// at its first test without probing again.
void disableImageCheck() { __atomic_store_n(&TOVU_DEVICE_IMAGE_CHECK, 1, __ATOMIC_RELEASE); }

}  // namespace

namespace detail {
// Any exception from formatting or writing the log line is swallowed, so a late call can still
// return normally through this noexcept function.
void logLateCall(const char* exportName) noexcept {
    try {
        VQC_LOG_ERR("%s: called after the library's registry was destroyed\n", exportName);
    } catch (...) {
    }
}
}  // namespace detail

CODatabase::CODatabase(BuildProgram& buildProgram) : buildProgram_(buildProgram) {}

// Fat binaries their programs never unregistered go with the static code
// object.
CODatabase::~CODatabase() {
    if (this == &coDatabase_) gone_.store(true, std::memory_order_release);
}

// A negative id fails before the lock is taken. A second AddDevice(2, ...) finds id 2 already
// listed and returns the duplicate status without touching either list.
vqc_status_t CODatabase::AddDevice(int deviceId, std::string& moduleName) {
    if (deviceId < 0) return VQC_STATUS_ERROR_INVALID_DEVICE;
    RegistryWriteLock lock(mutex_);
    if (deviceList_.find(deviceId) != deviceList_.end()) return VQC_STATUS_ERROR_DUPLICATE_DEVICE;
    VQC_LOG_INFO("AddDevice device_id:%d, arch:%s \n", deviceId, moduleName.c_str());
    // Both lists take the device or neither does: memory running out in the
    // second takes it out of the first again.
    const auto it = deviceList_.try_emplace(deviceId, moduleName).first;
    // The status from statCO_ is ignored; only an exception takes the device back out of
    // deviceList_, and it is rethrown to the caller.
    try {
        (void)statCO_.AddDevice(deviceId, moduleName);
    } catch (...) {
        // The iterator from try_emplace stays valid here because no other insertion happened in
        // between.
        deviceList_.erase(it);
        throw;
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::SetCurrentDevice(int deviceId) {
    RegistryWriteLock lock(mutex_);
    return SetCurrentDeviceWithoutLock(deviceId);
}

// The caller must hold mutex_ for writing, as Init does at its call site.
vqc_status_t CODatabase::SetCurrentDeviceWithoutLock(int deviceId) {
    // A debug line that cannot be allocated is dropped: it must not keep
    // Init from making device 0 current.
    try {
        VQC_LOG_DEBUG("SetCurrentDevice device_id:%d\n", deviceId);
    } catch (const std::bad_alloc&) {
    }
    // On failure currentDeviceId_ keeps its previous value.
    if (deviceId < 0 || deviceList_.find(deviceId) == deviceList_.end()) return VQC_STATUS_ERROR_INVALID_DEVICE;
    currentDeviceId_ = deviceId;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::SetDeviceIsa(std::string& moduleName, std::string& isaName) {
    RegistryWriteLock lock(mutex_);
    // isaList_ is reached through the class, so one map serves every BuildProgram; a second call
    // for the same module name overwrites its ISA.
    BuildProgram::isaList_[moduleName] = isaName;
    return VQC_STATUS_SUCCESS;
}

void CODatabase::ProbeLlvmVersion() {
    // Only 0 means "check images": any other value switches the check off.
    if (imageCheckFlag() != 0) return;
    // A true result leaves the check enabled; only a failed probe logs and disables it.
    if (getTovuSdkLlvmVersion()) return;
    VQC_LOG_ERR("call getTovuSdkLlvmVersion failed!\n");
    VQC_LOG_ERR("device image(llvm version) check function will be disabled.\n");
    disableImageCheck();
}

void CODatabase::Init() {
    // The unlocked test is a fast path. The test repeated under the lock catches an Init that
    // finished while this one waited.
    if (Initialized()) return;
    // The probe runs the toolchain's linker: not under the registry lock,
    // and once even when Inits race (the installed version is written
    // without a lock).
    std::call_once(probeOnce_, [this] { ProbeLlvmVersion(); });

    RegistryWriteLock lock(mutex_);
    if (Initialized()) return;
    // The build object's copy is made first: memory running out here
    // changes nothing, and a later Init does it all. Nothing below throws
    // std::bad_alloc.
    std::unordered_map<int32_t, std::string> buildDevices(deviceList_.begin(), deviceList_.end());
    // Slots are digested once: one registered while this Init waited for
    // the lock was digested at registration only if Init had finished. A
    // slot whose digest runs out of memory is left empty, logged, and
    // digested when it is next used.
    (void)statCO_.StatDigestAllFatBinary();
    // Stored after the digest so that it reflects only the slots that are still left, for example
    // those whose digest ran out of memory.
    digestPending_.store(statCO_.StatDigestPending(), std::memory_order_release);
    // Device 0 becomes current only if it was registered; with devices {1, 2} the call fails and
    // the current device stays as it was.
    if (!deviceList_.empty()) (void)SetCurrentDeviceWithoutLock(0);
    // The swap installs the copy without allocating; the build object's old list ends up in
    // buildDevices and is freed when Init returns.
    buildProgram_.deviceList_.swap(buildDevices);
    // Stored last with release order, so an acquire load that sees true also sees the list, the
    // digest state and the current device written above.
    initialized_.store(true, std::memory_order_release);
}

void CODatabase::DigestPendingSlots() {
    // The unlocked test spares look-ups the write lock when nothing is pending; a slot added after
    // this load is handled by a later call.
    if (!digestPending_.load(std::memory_order_acquire)) return;
    RegistryWriteLock lock(mutex_);
    DigestPendingSlotsWithoutLock();
}

void CODatabase::DigestPendingSlotsWithoutLock() {
    // Before Init nothing is digested here; Init digests every slot itself.
    if (!Initialized()) return;
    statCO_.StatDigestPendingSlots();
    digestPending_.store(statCO_.StatDigestPending(), std::memory_order_release);
}

// Returns an empty string when the current id is not among the registered devices.
std::string CODatabase::CurrentDeviceNameWithoutLock() const {
    auto it = deviceList_.find(currentDeviceId_);
    return it == deviceList_.end() ? std::string() : it->second;
}

int CODatabase::CurrentDeviceId() const {
    RegistryReadLock lock(mutex_);
    return currentDeviceId_;
}

// ---- Start-up registration ----

namespace {

// Logs the missing argument under the operation's name and reports false so the caller can return
// its own error.
bool given(const char* operation, const char* what, const void* value) {
    if (value != nullptr) return true;
    VQC_LOG_ERR("%s: %s is nullptr\n", operation, what);
    return false;
}

}  // namespace

FatBinaryInfo** CODatabase::StatAddFatBinary(const void* data) {
    if (!given("StatAddFatBinary", "fat binary", data)) return nullptr;
    RegistryWriteLock lock(mutex_);
    // digestPending_ is refreshed under the same lock, so a slot this call could not digest is
    // retried by the next look-up that digests.
    FatBinaryInfo** slot = statCO_.StatAddFatBinary(data, Initialized(), false);
    digestPending_.store(statCO_.StatDigestPending(), std::memory_order_release);
    return slot;
}

// Takes no registry lock; the store's own call is relied on for ordering.
vqc_status_t CODatabase::StatDigestFatBinary(const void* data, FatBinaryInfo*& slot) {
    return statCO_.StatDigestFatBinary(data, slot, false);
}

// The caller holds mutex_. The function collects each (stub, handle) pair whose host symbol refers
// to modules and whose handle is registered to a library; it returns empty at once when no library
// kernels exist.
std::vector<std::pair<const void*, VQfunc_st*>> CODatabase::LibraryKernelsOf(FatBinaryInfo** modules) const {
    std::vector<std::pair<const void*, VQfunc_st*>> kernels;
    if (library_kernels_.empty()) return kernels;
    ReadLock cache(statCO_.code_object_mutex_);
    for (const auto& [stub, symbol] : statCO_.hostFunctions_) {
        if (symbol.fatBinaryInfoAddrs.count(modules) == 0) continue;
        auto handles = statCO_.functions_.find(stub);
        if (handles == statCO_.functions_.end()) continue;
        for (VQfunc_st* handle : handles->second) {
            if (library_kernels_.count(handle) != 0) kernels.emplace_back(stub, handle);
        }
    }
    return kernels;
}

vqc_status_t CODatabase::StatRemoveFatBinary(FatBinaryInfo** modules) {
    RegistryWriteLock lock(mutex_);
    // Gathered before statCO_ removes the fat binary, so the loop below can tell which of these
    // handles survived the removal.
    const auto kernels = LibraryKernelsOf(modules);
    const vqc_status_t status = statCO_.StatRemoveFatBinary(modules);
    // A handle the removal deleted loses its library: its address may be
    // handed out again.
    ReadLock cache(statCO_.code_object_mutex_);
    // A handle still listed under its stub keeps its library entry; only handles gone from
    // functions_ are erased.
    for (const auto& [stub, handle] : kernels) {
        auto handles = statCO_.functions_.find(stub);
        if (handles == statCO_.functions_.end() ||
            std::find(handles->second.begin(), handles->second.end(), handle) == handles->second.end()) {
            library_kernels_.erase(handle);
        }
    }
    return status;
}

vqc_status_t CODatabase::StatRegisterFunction(const void* hostFunction, const char* deviceName,
                                              FatBinaryInfo** modules) {
    // A null host function yields INVALID_VALUE before the lock is taken.
    if (!given("StatRegisterFunction", "hostFunction", hostFunction)) return VQC_STATUS_ERROR_INVALID_VALUE;
    RegistryWriteLock lock(mutex_);
    return statCO_.StatRegisterFunction(hostFunction, deviceName, modules);
}

vqc_status_t CODatabase::StatRegisterGlobalVar(const void* var, const char* deviceVar, FatBinaryInfo** modules) {
    if (!given("StatRegisterGlobalVar", "var", var)) return VQC_STATUS_ERROR_INVALID_VALUE;
    RegistryWriteLock lock(mutex_);
    return statCO_.StatRegisterGlobalVar(var, deviceVar, modules);
}

vqc_status_t CODatabase::StatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size,
                                                void* modules) {
    RegistryWriteLock lock(mutex_);
    // Pending slots are digested first under the write lock already held, hence the WithoutLock
    // form.
    DigestPendingSlotsWithoutLock();
    return statCO_.StatRegisterManagedVar(managedVarName, managedVarPtr, size, modules);
}

// ---- Look-ups ----

vqc_status_t CODatabase::StatGetTotalImageSize(int deviceId, size_t& totalSize) {
    // The digest takes and releases the write lock by itself; the read lock below is taken only
    // afterwards, because digesting cannot run under a read lock.
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.GetTotalImageSize(deviceId, totalSize);
}

vqc_status_t CODatabase::StatGetImageInfo(ImageInfo** imageInfo, const void* hostFunction, const void* hostVar,
                                          int deviceId) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetImageInfo(imageInfo, hostFunction, hostVar, deviceId);
}

vqc_status_t CODatabase::StatGetAllImageInfo(int deviceId, std::vector<ImageInfo*>& imageInfos) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetAllImageInfo(deviceId, imageInfos);
}

// Unlike the device-image look-ups, this one runs without digesting pending slots first.
vqc_status_t CODatabase::StatGetAllHostFunctions(int deviceId, std::vector<const void*>& hostFunctions) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetAllHostFunctions(deviceId, hostFunctions);
}

vqc_status_t CODatabase::StatGetKernelName(const char** kernelName, const void* hostFunction) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetKernelName(kernelName, hostFunction);
}

vqc_status_t CODatabase::StatGetFunc(VQfunc_st** function, const void* hostFunction, int deviceId) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetFunc(function, hostFunction, deviceId);
}

vqc_status_t CODatabase::StatGetSymbol(void** hostFunction, VQfunc_st* function) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetSymbol(hostFunction, function);
}

vqc_status_t CODatabase::StatGetKernel(Kernel** kernel, const void* hostFunction, int deviceId,
                                       bool kernelIsDynamicParallelism) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetKernel(kernel, hostFunction, deviceId, kernelIsDynamicParallelism);
}

vqc_status_t CODatabase::StatGetGlobalVar(void** devPtr, size_t* size, const void* hostVar, int deviceId) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetGlobalVar(devPtr, size, hostVar, deviceId);
}

vqc_status_t CODatabase::StatGetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName, int deviceId,
                                                  ivqImage_t* image) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetGlobalByHostImage(devPtr, size, globalName, deviceId, image);
}

vqc_status_t CODatabase::StatGetDataSegmentInfo(size_t& offset, size_t& size, const void* hostFunction,
                                                int deviceId) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetDataSegmentInfo(offset, size, hostFunction, deviceId);
}

vqc_status_t CODatabase::StatGetDeviceMallocHeapInfo(size_t& heapSize, const void* hostFunction, int deviceId) {
    DigestPendingSlots();
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetDeviceMallocHeapInfo(heapSize, hostFunction, deviceId);
}

vqc_status_t CODatabase::StatGetManagedVarsInfo(
    std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetManagedVarsInfo(hostManagedVars);
}

vqc_status_t CODatabase::StatGetRelocationSectionCount(size_t& count, ivqImage_t* image) {
    RegistryReadLock lock(mutex_);
    return statCO_.GetRelocationSectionCount(count, image);
}

vqc_status_t CODatabase::StatGetRelocationEntryCount(size_t& count, size_t sectionIndex, ivqImage_t* image) {
    RegistryReadLock lock(mutex_);
    return statCO_.GetRelocationEntryCount(count, sectionIndex, image);
}

vqc_status_t CODatabase::StatGetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                                     ivqImage_t* image) {
    RegistryReadLock lock(mutex_);
    return statCO_.GetRelocationEntryValue(entry, entryIndex, sectionIndex, image);
}

vqc_status_t CODatabase::StatGetDynamicParallelismKernelInfo(
    std::unordered_map<std::string, dynamicParallelismKernelinfo>& infos, int deviceId, ivqImage_t* image) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetDynamicParallelismKernelInfo(infos, deviceId, image);
}

vqc_status_t CODatabase::StatGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image,
                                                           const void* hostFunction,
                                                           bool kernelIsDynamicParallelism) {
    RegistryReadLock lock(mutex_);
    return statCO_.StatGetRecompileKernelByHostImage(kernel, image, hostFunction, kernelIsDynamicParallelism);
}

// ---- Library kernels ----

vqc_status_t CODatabase::RegisterLibraryKernel(VQfunc_st* kernel, VQlibrary_st* lib) {
    RegistryWriteLock lock(mutex_);
    // A duplicate registration keeps the first library and still reports success.
    if (!library_kernels_.try_emplace(kernel, lib).second) {
        VQC_LOG_INFO("Already registered: %p\n", static_cast<void*>(kernel));
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::UnregisterLibraryKernel(VQfunc_st* kernel) {
    RegistryWriteLock lock(mutex_);
    library_kernels_.erase(kernel);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::GetKernelLibrary(VQfunc_st* kernel, VQlibrary_st** lib) {
    RegistryWriteLock lock(mutex_);
    auto it = library_kernels_.find(kernel);
    // An unknown kernel returns INVALID_VALUE and leaves *lib unchanged.
    if (it == library_kernels_.end()) return VQC_STATUS_ERROR_INVALID_VALUE;
    *lib = it->second;
    return VQC_STATUS_SUCCESS;
}

void CODatabase::ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, VQstream_st* stream) {
    // Every call pushes onto the calling thread's own stack, and PopExec takes the most recent
    // entry, so nested configure and pop pairs match in last-in, first-out order.
    ivqExec_t exec;
    exec.gridDim_ = gridDim;
    exec.blockDim_ = blockDim;
    exec.sharedMem_ = sharedMem;
    exec.hStream_ = stream;
    execStack_.instance().push(std::move(exec));
}

void CODatabase::PopExec(ivqExec_t& exec) {
    std::stack<ivqExec_t>& stack = execStack_.instance();
    // With no configuration pushed on this thread, exec keeps whatever the caller put in it.
    if (stack.empty()) return;
    exec = std::move(stack.top());
    stack.pop();
}

}  // namespace vqc
