// The kernel probe, which records for outside tools how kernels are
// recompiled, and the recompile-probe mutex that goes with it.
//
// The probe is on for the life of the process when KERNEL_PROBE_ENABLE is
// exactly "1" at its first use. It writes the text file "kernelProbe" in the
// current directory (getcwd), made of records one after the other:
//   recompile record: "\nrecompile:\n", each driver argument of a
//     bitcode-to-device-object step followed by one blank, then each option
//     of each input followed by one blank, then "\nelipmocer\n";
//   link record: "link:\n", each driver argument of the link step followed
//     by one blank, "\nknil\n", "lds:\n", the linker script, "\nsdl\n".
// The first recompile record of a process starts the file afresh (so does
// any recompile record when the file is missing); everything else is
// appended. A file that cannot be written is not reported: the build goes on.
//
// A thread that writes a recompile record holds the recompile-probe mutex
// from then on, until it gives it back (vqcUnLockRecompileProbe), so that no
// other thread's recompile is recorded in between.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vqc_build_data.h"

namespace vqc {

// A non-recursive mutex held by a thread across calls into the library.
// Each thread knows whether it holds it (the per-thread "kernelProbeFlag_"),
// so a second lock by the holder does nothing and only the holder can unlock.
// A thread that ends while holding it gives it back.
//
// Lock order: this mutex before the registry lock, which is before a code
// object's lock. A thread that waits here must hold neither.
class RecompileProbeMutex {
public:
    RecompileProbeMutex() = default;
    // A mutex still held by the calling thread is given back; one held by
    // another thread must not be destroyed.
    ~RecompileProbeMutex();
    RecompileProbeMutex(const RecompileProbeMutex&) = delete;
    RecompileProbeMutex& operator=(const RecompileProbeMutex&) = delete;

    // Takes the mutex for the calling thread, waiting while another thread
    // holds it. Returns true when this call took it, false when the thread
    // held it already (nothing done). A caller that took it and ends early
    // gives back exactly what it took:
    //     const bool took = mutex.lockForThread();
    //     ...
    //     if (took && failed) mutex.unlockForThread();
    bool lockForThread();

    // Gives the mutex back when the calling thread holds it; otherwise does
    // nothing.
    void unlockForThread();

    bool heldByThisThread() const;

private:
    struct ThreadEnd;

    // The mutexes the calling thread holds, linked through nextHeld_ (a
    // mutex has one holder at a time, so it sits in at most one list).
    // Plain pointers, so they stay readable while a thread is ending.
    static thread_local RecompileProbeMutex* firstHeld_;

    std::mutex mutex_;
    RecompileProbeMutex* nextHeld_ = nullptr;  // written only by the holder
};

// Whether the probe is on: KERNEL_PROBE_ENABLE read once, on the first call
// of the process, and equal to exactly "1".
bool KernelProbeEnabled();

// The probe of one build step. A non-empty script makes a link record; an
// empty one a recompile record of `args` and of the options of `inputs`
// (which may be null), for which the calling thread first takes `mutex` as
// lockForThread does and keeps it. Does nothing when the probe is off or the
// current directory cannot be had (then no lock is taken either).
void KernelProbe(const std::vector<InputData*>* inputs, const std::vector<std::string>& args,
                 const std::string& script, RecompileProbeMutex& mutex);

// The link record alone; it takes no lock.
void KernelProbeLink(const std::vector<std::string>& args, const std::string& script);

}  // namespace vqc
