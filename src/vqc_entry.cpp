// Start-up entry points called by the code that the platform's compiler
// generates into host programs.
#include <exception>
#include <new>
#include <stack>

#include "utils/log.h"
#include "utils/threadLocal.h"
#include "vqc/vqc_launch.h"

namespace vqc {

// Each thread's pending launch configurations. No lock: only the owning
// thread touches its stack.
ThreadLocal<std::stack<ivqExec_t>> execStack_;

namespace {

void ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, VQstream_st* stream) {
    ivqExec_t exec;
    exec.gridDim_ = gridDim;
    exec.blockDim_ = blockDim;
    exec.sharedMem_ = sharedMem;
    exec.hStream_ = stream;
    execStack_.instance().push(std::move(exec));
}

// Moves the newest record into `exec`; an empty stack leaves `exec` as it is.
void PopExec(ivqExec_t& exec) {
    std::stack<ivqExec_t>& stack = execStack_.instance();
    if (stack.empty()) return;
    exec = std::move(stack.top());
    stack.pop();
}

// Logs an exception that reached an entry point's guard. Logging allocates:
// if that throws too, the line is lost and the entry point still returns.
void logEscaped(const char* entry) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc&) {
            VQC_LOG_ERR("%s: out of memory\n", entry);
        } catch (const std::exception& e) {
            VQC_LOG_ERR("%s: %s\n", entry, e.what());
        } catch (...) {
            VQC_LOG_ERR("%s: unknown exception\n", entry);
        }
    } catch (...) {
    }
}

}  // namespace
}  // namespace vqc

extern "C" uint32_t __vqPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                              vqStream_t stream) noexcept {
    try {
        vqc::ConfigureCall(gridDim, blockDim, sharedMem, stream);
    } catch (...) {
        vqc::logEscaped("__vqPushCallConfiguration");
    }
    return 0;
}

extern "C" uint32_t __vqPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                             vqStream_t* stream) noexcept {
    try {
        vqc::ivqExec_t exec;
        vqc::PopExec(exec);
        if (gridDim) *gridDim = exec.gridDim_;
        if (blockDim) *blockDim = exec.blockDim_;
        if (sharedMem) *sharedMem = exec.sharedMem_;
        if (stream) *stream = exec.hStream_;
    } catch (...) {
        vqc::logEscaped("__vqPopCallConfiguration");
    }
    return 0;
}
