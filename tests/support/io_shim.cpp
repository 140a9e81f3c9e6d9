/*
 * Intercepts read, write, fsync, rename, flock and unlink through the linker's --wrap renaming,
 * and watches malloc, calloc and realloc only to measure them. arm() copies the Faults, optionally
 * snapshots the inheritable descriptors, resets the Counters and then sets the armed flag. Each
 * wrapped call checks injected() or the flag, counts itself, compares descriptors against the
 * snapshot, and applies its faults before or instead of calling the matching __real_ function. The
 * state is plain globals, so arming, the calls and counters() belong on one thread; disarm() only
 * clears the flag, so the counters stay readable afterwards.
 */
#include "support/io_shim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

extern "C" {
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_flock(int fd, int operation);
int __real_unlink(const char* path);
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* block, size_t size);
}

namespace vqtest::io {
namespace {

// Armed around one call of a single-threaded test: plain state will do,
// guarded by the armed flag.
std::atomic<bool> g_armed{false};
Faults g_faults;
Counters g_counters;

std::set<int> g_inheritableAtArm;

// Descriptors 0 to 2 always pass straight through, so standard input, output and error work
// normally even while armed.
bool injected(int fd) { return g_armed.load() && fd > 2; }

// Descriptors above 2 without close-on-exec (the listing's own has it).
std::set<int> inheritableDescriptors() {
    std::set<int> fds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (struct dirent* entry = readdir(dir)) {
            const int fd = atoi(entry->d_name);
            // atoi gives 0 for the "." and ".." entries, which the fd > 2 test drops.
            if (fd > 2 && fd != dirfd(dir) && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
        }
        closedir(dir);
    }
    return fds;
}

void checkDescriptors() {
    if (!g_faults.checkDescriptors) return;
    for (int fd : inheritableDescriptors()) {
        // Only descriptors absent at arm() count, and a leaked one counts again at every later
        // call, so the total counts sightings rather than distinct descriptors.
        if (g_inheritableAtArm.count(fd) == 0) ++g_counters.inheritable;
    }
}

void noteAllocation(size_t size) {
    // Requests made while disarmed are ignored, so the maximum covers only the armed span.
    if (g_armed.load() && size > g_counters.largestAllocation) g_counters.largestAllocation = size;
}

bool takeEintr() {
    if (g_faults.eintrEvery <= 0) return false;
    // The current call is already counted, so with eintrEvery 3 the third, sixth, ... combined
    // read or write fails; e.g. reads 2 plus writes 1 gives 3. The failed call stays counted, so
    // its retry moves on.
    const size_t calls = g_counters.reads + g_counters.writes;
    if (calls % static_cast<size_t>(g_faults.eintrEvery) != 0) return false;
    ++g_counters.eintrs;
    errno = EINTR;
    return true;
}

}  // namespace

void arm(const Faults& faults) {
    g_faults = faults;
    // Taken before arming, so descriptors already open at this point never count as inheritable.
    if (faults.checkDescriptors) g_inheritableAtArm = inheritableDescriptors();
    g_counters = Counters{};
    g_armed = true;
}

void disarm() { g_armed = false; }

Counters counters() { return g_counters; }

}  // namespace vqtest::io

using namespace vqtest::io;

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    if (!injected(fd)) return __real_read(fd, buf, count);
    ++g_counters.reads;
    checkDescriptors();
    // Runs at most once, since reads only grows; with beforeReadAt 0 it never runs, because reads
    // is already at least 1.
    if (g_counters.reads == g_faults.beforeReadAt && g_faults.beforeRead) g_faults.beforeRead();
    if (takeEintr()) return -1;
    // The chunk cap comes first and the read limit after it, so both apply: with maxChunk 4096 and
    // 100 bytes left before readFailAt, the call moves at most 100.
    if (g_faults.maxChunk > 0) count = std::min(count, g_faults.maxChunk);
    const long long before = g_counters.bytesRead;
    if (g_faults.readFailAt >= 0) {
        // Once the limit is reached, every later read fails, or reports end of file when readErrno
        // is 0. Before that, the request is cut so the total lands exactly on readFailAt: 10 read,
        // limit 16 and request 100 give 6.
        if (before >= g_faults.readFailAt) {
            if (g_faults.readErrno == 0) return 0;
            errno = g_faults.readErrno;
            return -1;
        }
        count = std::min(count, static_cast<size_t>(g_faults.readFailAt - before));
    }
    const ssize_t n = __real_read(fd, buf, count);
    if (n > 0) g_counters.bytesRead += n;
    if (g_faults.readChangedFrom >= 0) {
        unsigned char* bytes = static_cast<unsigned char*>(buf);
        // Flips only the bytes of this call at or past readChangedFrom: with 8 bytes read before,
        // readChangedFrom 10 and n 5, indices 2 to 4 flip; when n is 0 or -1, nothing changes.
        for (long long i = std::max(before, g_faults.readChangedFrom) - before; i < n; ++i) bytes[i] ^= 0xFF;
    }
    return n;
}

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    if (!injected(fd)) return __real_write(fd, buf, count);
    ++g_counters.writes;
    checkDescriptors();
    if (takeEintr()) return -1;
    if (g_faults.maxChunk > 0) count = std::min(count, g_faults.maxChunk);
    const long long written = g_counters.bytesWritten;
    // Writes exactly the bytes up to killAtByte, then kills the process, leaving the file cut at
    // that byte; e.g. 90 written, killAtByte 100 and count 50 send 10 bytes, then SIGKILL.
    if (g_faults.killAtByte >= 0 && written + static_cast<long long>(count) >= g_faults.killAtByte) {
        const size_t part = static_cast<size_t>(g_faults.killAtByte - written);
        if (part > 0) __real_write(fd, buf, part);
        raise(SIGKILL);
    }
    if (g_faults.writeFailAt >= 0) {
        // Same shape as the read limit: past writeFailAt every write fails with writeErrno, and
        // before it each request is cut to end there.
        if (written >= g_faults.writeFailAt) {
            errno = g_faults.writeErrno;
            return -1;
        }
        count = std::min(count, static_cast<size_t>(g_faults.writeFailAt - written));
    }
    const ssize_t n = __real_write(fd, buf, count);
    // Only bytes really written advance the count, so short or failed writes do not move the
    // limits.
    if (n > 0) g_counters.bytesWritten += n;
    return n;
}

extern "C" int __wrap_fsync(int fd) {
    if (!injected(fd)) return __real_fsync(fd);
    ++g_counters.fsyncs;
    checkDescriptors();
    if (g_faults.fsyncErrno != 0) {
        errno = g_faults.fsyncErrno;
        return -1;
    }
    return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    // rename takes paths, not descriptors, so only the armed flag filters it.
    if (!g_armed.load()) return __real_rename(from, to);
    ++g_counters.renames;
    checkDescriptors();
    // With killAtByte set, reaching a rename is fatal even when the byte limit was never hit, so
    // no rename completes in that mode.
    if (g_faults.killAtByte >= 0) raise(SIGKILL);
    if (g_faults.renameErrno != 0) {
        errno = g_faults.renameErrno;
        return -1;
    }
    return __real_rename(from, to);
}

extern "C" int __wrap_flock(int fd, int operation) {
    if (!injected(fd)) return __real_flock(fd, operation);
    ++g_counters.flocks;
    checkDescriptors();
    // Requests that include LOCK_UN always pass, so releasing a lock is never refused.
    if (g_faults.flockErrno != 0 && (operation & LOCK_UN) == 0) {
        errno = g_faults.flockErrno;
        return -1;
    }
    return __real_flock(fd, operation);
}

extern "C" int __wrap_unlink(const char* path) {
    // A null path goes straight through, since the lock name below is built from it.
    if (!g_armed.load() || path == nullptr) return __real_unlink(path);
    ++g_counters.unlinks;
    checkDescriptors();
    // A lock held through another open file, ours or another process's,
    // refuses this one.
    const std::string lock = std::string(path) + ".lock";
    // O_NONBLOCK and O_NOFOLLOW keep the probe from waiting on a FIFO or following a link; when
    // there is no lock file, the check is skipped.
    const int fd = open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Only EWOULDBLOCK means some other open file holds the lock; other errors are not
        // counted.
        if (__real_flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) ++g_counters.unlinksUnderLock;
        } else {
            // The probe's own lock is released at once, before close, so it never holds anything
            // the code under test waits for.
            __real_flock(fd, LOCK_UN);
        }
        close(fd);
    }
    return __real_unlink(path);
}

extern "C" void* __wrap_malloc(size_t size) {
    noteAllocation(size);
    return __real_malloc(size);
}

extern "C" void* __wrap_calloc(size_t count, size_t size) {
    size_t total = 0;
    // An overflowing count times size is recorded as SIZE_MAX, so such a request still shows as
    // the largest.
    noteAllocation(__builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total);
    return __real_calloc(count, size);
}

extern "C" void* __wrap_realloc(void* block, size_t size) {
    noteAllocation(size);
    return __real_realloc(block, size);
}
