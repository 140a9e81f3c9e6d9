// The exports of kernel recompilation and of the recompile-probe lock.
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"
#include "vqc_export_guard.h"

using vqc::BuildProgram;

// Neither takes the registry lock: the probe mutex comes before it.
extern "C" void vqcLockRecompileProbe() noexcept {
    vqc::guardExport("vqcLockRecompileProbe",
                     [] { (void)BuildProgram::buildProgram_.recompileOptionMutex_.lockForThread(); });
}

extern "C" void vqcUnLockRecompileProbe() noexcept {
    vqc::guardExport("vqcUnLockRecompileProbe",
                     [] { BuildProgram::buildProgram_.recompileOptionMutex_.unlockForThread(); });
}
