/*
 * Wraps the open family and fopen through the linker's --wrap renaming, so a test can see which
 * files under chosen folders some code opens and with what flags. A Watch stores the path prefixes
 * and sets an atomic flag. Each wrapper hands its flags to admit, which makes the path absolute,
 * records the open when it lies under a watched prefix, and refuses it with EWOULDBLOCK when it
 * would wait on a FIFO. faults() turns the record into one line for each open without O_CLOEXEC
 * and each that would wait.
 */
#include "support/open_shim.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_openat(int dirfd, const char* path, int flags, ...);
int __real_openat64(int dirfd, const char* path, int flags, ...);
int __real___open_2(const char* path, int flags);
int __real___open64_2(const char* path, int flags);
int __real___openat_2(int dirfd, const char* path, int flags);
int __real___openat64_2(int dirfd, const char* path, int flags);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
}

namespace vqtest::opens {
namespace {

// Read without the lock on every open of the program; the rest only while
// a watch lives, under the lock.
std::atomic<bool> g_watching{false};
std::mutex g_mutex;
std::vector<std::string> g_paths;
std::vector<Open> g_opens;

// The path as the kernel takes it: relative to the folder `dirfd` names,
// or to the working folder.
std::string resolve(int dirfd, const char* path) {
    // When the base folder cannot be found, the relative path comes back as given, so it matches
    // only a prefix written the same way.
    if (path[0] == '/') return path;
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof(base)) == nullptr) return path;
        return std::string(base) + "/" + path;
    }
    char link[64];
    // readlink does not terminate the name, and a result that fills the buffer may be cut short,
    // so that case counts as unknown.
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
    const ssize_t length = readlink(link, base, sizeof(base));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(base)) return path;
    return std::string(base, static_cast<size_t>(length)) + "/" + path;
}

bool watched(const std::string& path) {
    for (const std::string& p : g_paths) {
        // Matches the prefix itself or anything below it at a '/' boundary: with /tmp/a watched,
        // /tmp/a and /tmp/a/x match, but /tmp/ab does not.
        if (path.compare(0, p.size(), p) == 0 && (path.size() == p.size() || path[p.size()] == '/')) return true;
    }
    return false;
}

// Opening one end of a FIFO waits for the other unless O_NONBLOCK is
// given; both ends at once (O_RDWR) never wait.
bool waitsOnFifo(int dirfd, const char* path, int flags) {
    const int access = flags & O_ACCMODE;
    if ((flags & O_NONBLOCK) != 0 || (access != O_RDONLY && access != O_WRONLY)) return false;
    struct stat info;
    // O_NOFOLLOW makes the check look at a link itself, as the open would.
    const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    // A path that cannot be stat'ed counts as not waiting.
    return fstatat(dirfd, path, &info, follow) == 0 && S_ISFIFO(info.st_mode);
}

// Records the open when its path is watched; false when it must not be
// made because it would wait.
bool admit(const char* call, int dirfd, const char* path, int flags) {
    // The lock-free flag check keeps opens outside a watch cheap; a null path is left to the real
    // call.
    if (!g_watching.load(std::memory_order_acquire) || path == nullptr) return true;
    // Saved because resolve and fstatat may change errno, and an open that is let through must see
    // the errno it came in with.
    const int saved = errno;
    const std::string full = resolve(dirfd, path);
    bool made = true;
    {
        std::lock_guard<std::mutex> hold(g_mutex);
        if (watched(full)) {
            const bool wouldWait = waitsOnFifo(dirfd, path, flags);
            g_opens.push_back(Open{call, full, flags, wouldWait});
            // An open that would wait is still recorded before it is refused, so faults() reports
            // it.
            made = !wouldWait;
        }
    }
    // Refused opens make the wrappers return -1, or null for fopen, instead of blocking the test.
    errno = made ? saved : EWOULDBLOCK;
    return made;
}

// The open flags fopen uses for `mode`.
int fopenFlags(const char* mode) {
    if (mode == nullptr) return 0;
    int flags = 0;
    // Only the first letter sets the access mode; a null mode or an unknown letter gives 0, which
    // reads as O_RDONLY without O_CLOEXEC.
    switch (mode[0]) {
        case 'r': flags = O_RDONLY; break;
        case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        default: return 0;
    }
    // Modifiers stop at ',' (glibc's ccs= extension) and letters other than these are ignored;
    // e.g. "r+e" gives O_RDWR | O_CLOEXEC.
    for (const char* c = mode + 1; *c != '\0' && *c != ','; ++c) {
        if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
        if (*c == 'e') flags |= O_CLOEXEC;
        if (*c == 'x') flags |= O_EXCL;
    }
    return flags;
}

// O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared to keep plain O_DIRECTORY
// from matching.
bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

Watch::Watch(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> hold(g_mutex);
    // Checked under the lock, so two watches cannot both start; the second throws and the first
    // keeps its paths.
    if (g_watching.load()) throw std::logic_error("one open watch at a time");
    g_paths = std::move(paths);
    g_opens.clear();
    // Release pairs with admit's acquire load, so a wrapper that sees the flag set also sees the
    // new paths and the cleared record.
    g_watching.store(true, std::memory_order_release);
}

Watch::~Watch() {
    std::lock_guard<std::mutex> hold(g_mutex);
    // An admit that saw the flag set but takes the lock after this finds no paths and records
    // nothing.
    g_watching.store(false, std::memory_order_release);
    g_paths.clear();
}

std::vector<Open> Watch::opens() const {
    std::lock_guard<std::mutex> hold(g_mutex);
    return g_opens;
}

std::vector<std::string> Watch::faults() const {
    std::vector<std::string> lines;
    for (const Open& open : opens()) {
        const std::string what = open.call + " of " + open.path;
        if ((open.flags & O_CLOEXEC) == 0) lines.push_back(what + " without O_CLOEXEC");
        if (open.wouldWait) lines.push_back(what + " would wait on a FIFO (no O_NONBLOCK)");
    }
    return lines;
}

}  // namespace vqtest::opens

using vqtest::opens::admit;
using vqtest::opens::fopenFlags;
using vqtest::opens::takesMode;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // The mode argument exists only with O_CREAT or O_TMPFILE, so it is read only then; it arrives
    // promoted to int.
    const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (!admit("open", AT_FDCWD, path, flags)) return -1;
    return __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (!admit("open64", AT_FDCWD, path, flags)) return -1;
    return __real_open64(path, flags, mode);
}

int __wrap_openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (!admit("openat", dirfd, path, flags)) return -1;
    return __real_openat(dirfd, path, flags, mode);
}

int __wrap_openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = takesMode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    if (!admit("openat64", dirfd, path, flags)) return -1;
    return __real_openat64(dirfd, path, flags, mode);
}

// The __open_2 forms carry no mode argument, so the flags go straight to admit and the real call.
int __wrap___open_2(const char* path, int flags) {
    if (!admit("__open_2", AT_FDCWD, path, flags)) return -1;
    return __real___open_2(path, flags);
}

int __wrap___open64_2(const char* path, int flags) {
    if (!admit("__open64_2", AT_FDCWD, path, flags)) return -1;
    return __real___open64_2(path, flags);
}

int __wrap___openat_2(int dirfd, const char* path, int flags) {
    if (!admit("__openat_2", dirfd, path, flags)) return -1;
    return __real___openat_2(dirfd, path, flags);
}

int __wrap___openat64_2(int dirfd, const char* path, int flags) {
    if (!admit("__openat64_2", dirfd, path, flags)) return -1;
    return __real___openat64_2(dirfd, path, flags);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
    // fopen is checked with the open flags its mode implies, so an 'e' in the mode decides the
    // O_CLOEXEC report.
    if (!admit("fopen", AT_FDCWD, path, fopenFlags(mode))) return nullptr;
    return __real_fopen(path, mode);
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
    if (!admit("fopen64", AT_FDCWD, path, fopenFlags(mode))) return nullptr;
    return __real_fopen64(path, mode);
}

}  // extern "C"
