// The exports of kernel recompilation and of the recompile-probe lock.
#include "utils/log.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_export_guard.h"

using vqc::BuildProgram;
using vqc::CODatabase;

// Forwards a static kernel's rebuild to the registry's StatRecompileKernel through callRegistry,
// under the export name "vqcStatRecompileKernel". The lambda captures every argument by reference,
// so the options vector and the output pointers are used in place, not copied.
extern "C" vqc_status_t vqcStatRecompileKernel(vqc::ImageInfo** recompileImageInfo, vqc::Kernel** recompileKernel,
                                               const size_t loadSegmentOffset_1, const size_t loadSegmentOffset_4,
                                               const void* hostFunction, const int deviceId,
                                               const std::vector<std::string>& options,
                                               const bool kernelIsDynamicParallelism) noexcept {
    return vqc::callRegistry("vqcStatRecompileKernel", [&](CODatabase& db) {
        return db.StatRecompileKernel(recompileImageInfo, recompileKernel, loadSegmentOffset_1, loadSegmentOffset_4,
                                      hostFunction, deviceId, options, kernelIsDynamicParallelism);
    });
}

// The module form of the rebuild. The kernel is named by its text within `module` rather than by a
// host stub; otherwise it is forwarded the same way, to ModuleRecompileKernel.
extern "C" vqc_status_t vqcModuleRecompileKernel(vqc::ImageInfo** recompileImageInfo, vqc::Kernel** recompileKernel,
                                                 const size_t loadSegmentOffset_1, const size_t loadSegmentOffset_4,
                                                 const char* kernelName, const int deviceId,
                                                 const std::vector<std::string>& options,
                                                 const vqModule_t module) noexcept {
    return vqc::callRegistry("vqcModuleRecompileKernel", [&](CODatabase& db) {
        return db.ModuleRecompileKernel(recompileImageInfo, recompileKernel, loadSegmentOffset_1, loadSegmentOffset_4,
                                        kernelName, deviceId, options, module);
    });
}

// Neither takes the registry lock: the probe mutex comes before it.
extern "C" void vqcLockRecompileProbe() noexcept {
    // Takes the build object's recompile-probe mutex for the calling thread. The result of
    // lockForThread is discarded, so this export reports nothing back to its caller.
    vqc::guardExport("vqcLockRecompileProbe",
                     [] { (void)BuildProgram::buildProgram_.recompileOptionMutex_.lockForThread(); });
}

extern "C" void vqcUnLockRecompileProbe() noexcept {
    // Gives the probe mutex back for this thread. This is the release that ends a hold
    // RunRecompileLocked kept once a recompile reached its first build stage.
    vqc::guardExport("vqcUnLockRecompileProbe",
                     [] { BuildProgram::buildProgram_.recompileOptionMutex_.unlockForThread(); });
}
