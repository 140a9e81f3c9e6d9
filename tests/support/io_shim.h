// Fault injection for file I/O, for programs linked with
// -Wl,--wrap=read,--wrap=write,--wrap=fsync,--wrap=rename,--wrap=flock,--wrap=unlink
// and -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc (the cache's fault
// test and its worker program, and the suites that count what reading a
// caller's file costs). Disarmed, every call goes straight through;
// armed, calls on descriptors above 2 get the faults below, and allocation
// requests are measured.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>

namespace vqtest::io {

struct Faults {
    size_t maxChunk = 0;          // > 0: a read or write moves at most this many bytes per call
    int eintrEvery = 0;           // > 0: every n-th read or write fails with EINTR before doing anything
    long long writeFailAt = -1;   // >= 0: writes stop at this many bytes written, then fail with writeErrno
    int writeErrno = ENOSPC;
    int fsyncErrno = 0;           // != 0: fsync fails with it
    int renameErrno = 0;          // != 0: rename fails with it
    int flockErrno = 0;           // != 0: every flock that takes a lock fails with it (unlocks pass)
    long long killAtByte = -1;    // >= 0: SIGKILL once this many bytes are written, or at the rename
    long long readChangedFrom = -1;  // >= 0: bytes read past this many come back inverted (rewritten meanwhile)
    bool checkDescriptors = false;  // at each call, count descriptors opened since arm() that a program would inherit
    long long readFailAt = -1;    // >= 0: reads stop at this many bytes read, then fail with readErrno
    int readErrno = EIO;          // 0: they return 0 instead, as at the end of the file (a read that comes short)
    size_t beforeReadAt = 0;      // > 0: beforeRead runs once, just before the n-th read call since arm()
    std::function<void()> beforeRead;
};

struct Counters {
    size_t reads = 0, writes = 0, fsyncs = 0, renames = 0, eintrs = 0, flocks = 0;
    size_t unlinks = 0;
    size_t unlinksUnderLock = 0;  // unlinks of a path whose "<path>.lock" some descriptor held locked
    long long bytesRead = 0;
    long long bytesWritten = 0;
    size_t inheritable = 0;  // with checkDescriptors: descriptors seen without close-on-exec
    // The largest malloc, calloc or realloc request (in bytes) of the code
    // linked into the program; shared libraries' own requests (operator
    // new's among them) are not seen. Taken from the request, it shows
    // memory never touched too, and reads the same under a sanitizer's
    // allocator or an emulator, where the resident size does not.
    size_t largestAllocation = 0;
};

void arm(const Faults& faults);
void disarm();
Counters counters();

// Armed for the object's life.
class Armed {
public:
    explicit Armed(const Faults& faults) { arm(faults); }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace vqtest::io
