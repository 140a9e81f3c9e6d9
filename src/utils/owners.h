// Owners of what the library holds: descriptors, directory streams,
// mappings, malloc'd blocks, lock files, temporary files and temporary
// folders. Each one releases what it holds when it goes away, so a failure
// path needs no cleanup block of its own, and none is released twice.
//
// They log nothing: a result says which step failed and errno says why, so
// that each caller keeps its own lines. errno survives their clean-up (a
// descriptor closed or a file unlinked on the way out does not change it).
//
// Every descriptor they open is close-on-exec: another thread may be
// starting a program at that moment. They need nothing but the C library
// (the compiler driver's stand-in builds them in too).
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace vqc {

// ---- Memory from malloc, calloc or realloc ----

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
// A block the C allocator gave, released with free. Records that hand
// their bytes on (an output's data, a loaded file) take them with release().
template <typename T = void>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// ---- Objects a record holds through a plain pointer ----

// Some records keep what they own in a plain pointer member, because the
// member's type is part of the record (a reader, a fat-binary info in its
// slot). That member is then the object's one owner, and the object leaves
// it only here: the member is null first, then the object is deleted, so
// that nothing reaches it through the record while it goes and nothing
// deletes it a second time. A null member is left as it is.
template <typename T>
void dropOwned(T*& member) noexcept {
    const std::unique_ptr<T> owned(member);
    member = nullptr;
}

// ---- Descriptors ----

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Compared with a descriptor number (-1: none held).
    bool operator==(int fd) const noexcept { return fd_ == fd; }
    bool operator!=(int fd) const noexcept { return fd_ != fd; }
    // The caller closes it from now on.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now and reports whether close succeeded (errno set when not):
    // for a file whose last writes close may still report.
    bool close() noexcept;

private:
    int fd_ = -1;
};

// Whether the descriptor names a regular file.
bool isRegularFile(int fd) noexcept;

enum class OpenResult {
    kOpened,
    kFailed,      // open failed; errno tells why
    kNotRegular,  // something is there, but no regular file (a FIFO, a device, a folder)
};

// Opens `path` with `flags` | O_CLOEXEC | O_NONBLOCK | O_NOCTTY (and `mode`
// when it creates), and keeps the descriptor only when it names a regular
// file: opening never waits on a FIFO or a device, never takes a terminal
// as the controlling one, and nothing but a file is read or written. Add
// O_NOFOLLOW where a link has no business.
OpenResult openRegular(const char* path, int flags, mode_t mode, Fd& fd);

// ---- Directory streams ----

class Dir {
public:
    Dir() noexcept = default;
    // opendir (close-on-exec); check with operator bool, errno tells why.
    explicit Dir(const char* path);
    // Takes over a descriptor of a folder (fdopendir); it is closed with
    // the stream, or at once when no stream can be made over it.
    explicit Dir(Fd fd);
    ~Dir() { reset(); }
    Dir(Dir&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
    Dir& operator=(Dir&& other) noexcept;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    explicit operator bool() const noexcept { return dir_ != nullptr; }
    DIR* get() const noexcept { return dir_; }
    // The next entry ("." and ".." included), or null at the end.
    struct dirent* next();
    void reset() noexcept;

private:
    DIR* dir_ = nullptr;
};

// ---- Mappings ----

class Mapping {
public:
    Mapping() noexcept = default;
    // Private, zero-filled, read-write pages. Empty for size 0 or when
    // mmap fails (errno set).
    static Mapping anonymous(size_t size);
    // A shared read-only view of `size` bytes of the file at `offset`.
    // Empty when mmap fails (errno set).
    static Mapping ofFile(int fd, size_t size, size_t offset = 0);
    // Pages mapped earlier and given out with release().
    static Mapping adopt(void* address, size_t size) noexcept { return Mapping(address, size); }

    ~Mapping() { reset(); }
    Mapping(Mapping&& other) noexcept : address_(other.address_), size_(other.size_) { other.address_ = nullptr; }
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    explicit operator bool() const noexcept { return address_ != nullptr; }
    void* data() const noexcept { return address_; }
    size_t size() const noexcept { return size_; }
    // The pages stay mapped; whoever takes them unmaps them (adopt).
    void* release() noexcept;
    void reset() noexcept;

private:
    Mapping(void* address, size_t size) noexcept : address_(address), size_(size) {}

    void* address_ = nullptr;
    size_t size_ = 0;
};

// ---- Lock files ----

// An exclusive flock on "<name>.lock", released when the object goes away.
// The lock file is created (mode 0666 less the umask) when missing and never
// removed: removing it would let two processes lock two different files
// under one name.
class LockFile {
public:
    enum Result {
        kLocked,
        kBusy,        // another holder has it, and the caller would not wait
        kOpenFailed,  // errno tells why
        kNotRegular,  // the name holds a FIFO, a device, a folder
        kLockFailed,  // errno tells why
    };

    LockFile() = default;
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    // Takes the lock of the file `name`. wait: blocks until the lock is
    // free (EINTR retried); otherwise kBusy when someone holds it. Opening
    // never waits and never follows a link: a FIFO or a link at the lock
    // file's name fails here.
    Result acquire(const std::string& name, bool wait);
    // "<name>.lock" of the last acquire.
    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    bool locked() const noexcept { return locked_; }

private:
    std::string path_;
    Fd fd_;
    bool locked_ = false;
};

// ---- Temporary files ----

// New contents of a file, written under another name beside it and renamed
// onto it: a reader sees the former file or the whole new one, never a
// part. Unlinked when the object goes away uncommitted.
class TemporaryFile {
public:
    enum Result {
        kDone,
        kOpenFailed,    // errno tells why
        kNotRegular,    // what open found is no regular file
        kWriteFailed,   // fsync or close failed (errno); the file is unlinked
        kRenameFailed,  // errno tells why; the file is unlinked
    };

    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Whatever stands at the name (a crashed writer's leftover, a FIFO, a
    // link) is unlinked first and the file is made new (O_EXCL, no link
    // followed, mode 0666 less the umask), so nothing planted there is ever
    // written through. What cannot be unlinked (a folder) makes the
    // create fail. Call it with the target's lock held.
    Result open();
    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }

    // Syncs, closes and renames onto `target`. Without a file made by
    // open(), kWriteFailed (EBADF) and nothing is unlinked.
    Result commit(const std::string& target);

private:
    std::string path_;
    Fd fd_;
    bool committed_ = false;
};

// ---- Temporary folders ----

// Removes the folder and everything below it; links are removed, never
// followed. False (errno set) when something stayed.
bool removeTree(const std::string& path);

// A folder of our own, removed with its contents when the object goes away
// unless it was kept on purpose (for a tool that reads it later, or on a
// user's request).
class TempFolder {
public:
    // How the folder goes; removeTree unless the owner names its own way
    // (one that logs, or that honours a request to keep the files).
    using Remover = std::function<void(const std::string& path)>;

    TempFolder() = default;
    // Takes over a folder made by the caller.
    explicit TempFolder(std::string path, Remover remover = nullptr)
        : path_(std::move(path)), remover_(std::move(remover)) {}
    ~TempFolder() { remove(); }
    TempFolder(TempFolder&& other) noexcept;
    TempFolder& operator=(TempFolder&& other) noexcept;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Makes a new folder from `pattern`, whose last six characters are
    // "XXXXXX" (mkdtemp: mode 0700, a name nobody holds). False (errno
    // set) when it cannot; a folder held before is removed first.
    bool create(const std::string& pattern);
    const std::string& path() const noexcept { return path_; }
    // Left in place when the object goes.
    void keep() noexcept { kept_ = true; }
    // Removes the folder now (unless kept); the object then holds none.
    void remove() noexcept;

private:
    std::string path_;
    Remover remover_;
    bool kept_ = false;
};

}  // namespace vqc
