// Kernel recompilation: the locks a recompile runs under.
//
// The rebuild itself is CodeObject::Recompile; the static and module code
// objects register what it returns (StaticCodeObject::StatRecompileKernel).
#pragma once

#include <functional>

#include "utils/rwlock.h"
#include "utils/threadSafety.h"
#include "vqc_registry_lock.h"
#include "vqc/vqc_global.h"

namespace vqc {

class BuildProgram;

// Runs `body` (a recompile) with the registry lock `registry` held
// exclusively. When the kernel probe is on, the calling thread first takes
// the build object's recompile-probe mutex, before the registry lock: a
// recompile's first stage takes that mutex anyway, and waiting for it with
// the registry lock held would stop every thread whose holder makes a
// registry call before unlocking. Order everywhere: probe mutex, then the
// registry lock.
//
// The mutex stays held once the recompile reached its first build stage
// (the probe then recorded it, until vqcUnLockRecompileProbe); a recompile
// that ended before that gives back a mutex this call took.
//
// The analysis does not follow the hold into `body`: a body that uses the
// registry declares it, as in [&]() REQUIRES(mutex_, registryLock) { ... }.
vqc_status_t RunRecompileLocked(BuildProgram& build, RwLock& registry, const std::function<vqc_status_t()>& body)
    EXCLUDES(registry, registryLock);

}  // namespace vqc
