// Start-up entry points called by the code that the platform's compiler
// generates into host programs.
#include "vqc/vqc_api.h"
#include "vqc_co_database.h"
#include "vqc_export_guard.h"

using vqc::CODatabase;

extern "C" uint32_t __vqPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem,
                                              vqStream_t stream) noexcept {
    return vqc::guardExport("__vqPushCallConfiguration", [&] {
        CODatabase::ConfigureCall(gridDim, blockDim, sharedMem, stream);
        return uint32_t{0};
    });
}

extern "C" uint32_t __vqPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem,
                                             vqStream_t* stream) noexcept {
    return vqc::guardExport("__vqPopCallConfiguration", [&] {
        vqc::ivqExec_t exec;
        CODatabase::PopExec(exec);
        if (gridDim) *gridDim = exec.gridDim_;
        if (blockDim) *blockDim = exec.blockDim_;
        if (sharedMem) *sharedMem = exec.sharedMem_;
        if (stream) *stream = exec.hStream_;
        return uint32_t{0};
    });
}
