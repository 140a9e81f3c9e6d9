#include "vqc_co_database.h"

#include <iostream>
#include <shared_mutex>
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

std::atomic<bool> CODatabase::gone_{false};
CODatabase CODatabase::coDatabase_(BuildProgram::buildProgram_);

namespace {

// The platform flag is written without a lock by Init and by the code-object
// reader; both sides touch it atomically.
int32_t imageCheckFlag() { return __atomic_load_n(&TOVU_DEVICE_IMAGE_CHECK, __ATOMIC_ACQUIRE); }
void disableImageCheck() { __atomic_store_n(&TOVU_DEVICE_IMAGE_CHECK, 1, __ATOMIC_RELEASE); }

}  // namespace

namespace detail {
void logLateCall(const char* exportName) noexcept {
    try {
        VQC_LOG_ERR("%s: called after the library's registry was destroyed\n", exportName);
    } catch (...) {
    }
}
}  // namespace detail

CODatabase::CODatabase(BuildProgram& buildProgram) : buildProgram_(buildProgram) {}

CODatabase::~CODatabase() {
    if (this == &coDatabase_) gone_.store(true, std::memory_order_release);
}

vqc_status_t CODatabase::AddDevice(int deviceId, std::string& moduleName) {
    if (deviceId < 0) return VQC_STATUS_ERROR_INVALID_DEVICE;
    std::unique_lock<RwLock> lock(mutex_);
    auto [it, added] = deviceList_.try_emplace(deviceId, moduleName);
    if (!added) return VQC_STATUS_ERROR_DUPLICATE_DEVICE;
    VQC_LOG_INFO("AddDevice device_id:%d, arch:%s \n", deviceId, moduleName.c_str());
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::SetCurrentDevice(int deviceId) {
    std::unique_lock<RwLock> lock(mutex_);
    return SetCurrentDeviceWithoutLock(deviceId);
}

vqc_status_t CODatabase::SetCurrentDeviceWithoutLock(int deviceId) {
    VQC_LOG_DEBUG("SetCurrentDevice device_id:%d\n", deviceId);
    if (deviceId < 0 || deviceList_.find(deviceId) == deviceList_.end()) return VQC_STATUS_ERROR_INVALID_DEVICE;
    currentDeviceId_ = deviceId;
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::SetDeviceIsa(std::string& moduleName, std::string& isaName) {
    std::unique_lock<RwLock> lock(mutex_);
    BuildProgram::isaList_[moduleName] = isaName;
    return VQC_STATUS_SUCCESS;
}

void CODatabase::ProbeLlvmVersion() {
    // Only 0 means "check images": any other value switches the check off.
    if (imageCheckFlag() != 0) return;
    if (getTovuSdkLlvmVersion()) return;
    VQC_LOG_ERR("call getTovuSdkLlvmVersion failed!\n");
    VQC_LOG_ERR("device image(llvm version) check function will be disabled.\n");
    disableImageCheck();
}

void CODatabase::Init() {
    if (Initialized()) return;
    // The probe runs the toolchain's linker: not under the registry lock,
    // and once even when Inits race (the installed version is written
    // without a lock).
    std::call_once(probeOnce_, [this] { ProbeLlvmVersion(); });

    std::unique_lock<RwLock> lock(mutex_);
    if (Initialized()) return;
    if (!deviceList_.empty()) (void)SetCurrentDeviceWithoutLock(0);
    buildProgram_.deviceList_.clear();
    for (const auto& [id, arch] : deviceList_) buildProgram_.deviceList_.emplace(id, arch);
    initialized_.store(true, std::memory_order_release);
}

std::string CODatabase::CurrentDeviceNameWithoutLock() const {
    auto it = deviceList_.find(currentDeviceId_);
    return it == deviceList_.end() ? std::string() : it->second;
}

int CODatabase::CurrentDeviceId() const {
    std::shared_lock<RwLock> lock(mutex_);
    return currentDeviceId_;
}

vqc_status_t CODatabase::RegisterLibraryKernel(VQfunc_st* kernel, VQlibrary_st* lib) {
    std::unique_lock<RwLock> lock(mutex_);
    if (!library_kernels_.try_emplace(kernel, lib).second) {
        VQC_LOG_INFO("Already registered: %p\n", static_cast<void*>(kernel));
    }
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::UnregisterLibraryKernel(VQfunc_st* kernel) {
    std::unique_lock<RwLock> lock(mutex_);
    library_kernels_.erase(kernel);
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::GetKernelLibrary(VQfunc_st* kernel, VQlibrary_st** lib) {
    std::unique_lock<RwLock> lock(mutex_);
    auto it = library_kernels_.find(kernel);
    if (it == library_kernels_.end()) return VQC_STATUS_ERROR_INVALID_VALUE;
    *lib = it->second;
    return VQC_STATUS_SUCCESS;
}

void CODatabase::ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, VQstream_st* stream) {
    ivqExec_t exec;
    exec.gridDim_ = gridDim;
    exec.blockDim_ = blockDim;
    exec.sharedMem_ = sharedMem;
    exec.hStream_ = stream;
    execStack_.instance().push(std::move(exec));
}

void CODatabase::PopExec(ivqExec_t& exec) {
    std::stack<ivqExec_t>& stack = execStack_.instance();
    if (stack.empty()) return;
    exec = std::move(stack.top());
    stack.pop();
}

}  // namespace vqc
