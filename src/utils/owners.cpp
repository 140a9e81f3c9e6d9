/*
 * Implements the owners declared in utils/owners.h. Every clean-up step (close, closedir, munmap,
 * unlink, a folder's remover) runs under KeepErrno, so the errno a caller reads is still the one
 * from the step that failed. Files are opened through openRegular, which also drops anything that
 * is not a regular file. Folder removal walks by descriptors relative to the parent (openat,
 * fstatat, unlinkat), so a link is removed as a link and never followed.
 */
#include "utils/owners.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vqc {

namespace {

// Keeps errno across a clean-up step, so that the caller still reads the
// failure that made it clean up.
class KeepErrno {
public:
    KeepErrno() noexcept : saved_(errno) {}
    ~KeepErrno() { errno = saved_; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    int saved_;
};

}  // namespace

// ---- Descriptors ----

void Fd::reset(int fd) noexcept {
    // Resetting to the descriptor already held closes nothing, so reset(get()) keeps it open.
    if (fd_ >= 0 && fd_ != fd) {
        KeepErrno keep;
        ::close(fd_);
    }
    fd_ = fd;
}

bool Fd::close() noexcept {
    // The descriptor is released before close, so a failed close is never retried by the
    // destructor; with none held, the result is false and errno is left alone.
    const int fd = release();
    return fd >= 0 && ::close(fd) == 0;
}

bool isRegularFile(int fd) noexcept {
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

OpenResult openRegular(const char* path, int flags, mode_t mode, Fd& fd) {
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once; the check below then
    // drops it, as it drops a device or a folder.
    fd.reset(::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) return OpenResult::kFailed;
    if (!isRegularFile(fd.get())) {
        fd.reset();
        return OpenResult::kNotRegular;
    }
    return OpenResult::kOpened;
}

// ---- Directory streams ----

Dir::Dir(const char* path) : dir_(opendir(path)) {}

Dir::Dir(Fd fd) : dir_(fdopendir(fd.get())) {
    // Only a stream that was made owns the descriptor; on failure, `fd` closes it as the
    // constructor returns.
    if (dir_ != nullptr) fd.release();  // the stream closes it now
}

Dir& Dir::operator=(Dir&& other) noexcept {
    if (this != &other) {
        reset();
        dir_ = other.dir_;
        other.dir_ = nullptr;
    }
    return *this;
}

struct dirent* Dir::next() { return dir_ != nullptr ? readdir(dir_) : nullptr; }

void Dir::reset() noexcept {
    if (dir_ == nullptr) return;
    KeepErrno keep;
    closedir(dir_);
    dir_ = nullptr;
}

// ---- Mappings ----

Mapping Mapping::anonymous(size_t size) {
    if (size == 0) return Mapping();
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? Mapping() : Mapping(p, size);
}

Mapping Mapping::ofFile(int fd, size_t size, size_t offset) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? Mapping() : Mapping(p, size);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        reset();
        address_ = other.address_;
        size_ = other.size_;
        other.address_ = nullptr;
    }
    return *this;
}

void* Mapping::release() noexcept {
    void* p = address_;
    address_ = nullptr;
    size_ = 0;
    return p;
}

void Mapping::reset() noexcept {
    if (address_ == nullptr) return;
    KeepErrno keep;
    // munmap is given the same size that was mapped.
    munmap(address_, size_);
    address_ = nullptr;
    size_ = 0;
}

// ---- Lock files ----

LockFile::~LockFile() {
    if (locked_) flock(fd_.get(), LOCK_UN);
}

LockFile::Result LockFile::acquire(const std::string& name, bool wait) {
    // A second acquire drops the earlier lock first; openRegular's reset then closes the earlier
    // descriptor.
    if (locked_) {
        flock(fd_.get(), LOCK_UN);
        locked_ = false;
    }
    path_ = name + ".lock";
    switch (openRegular(path_.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW, 0666, fd_)) {
        case OpenResult::kOpened: break;
        case OpenResult::kFailed: return kOpenFailed;
        case OpenResult::kNotRegular: return kNotRegular;
    }
    int rc;
    // Only a blocking wait retries EINTR. Example: with wait false and another holder, flock fails
    // with EWOULDBLOCK, the loop stops, and the result below is kBusy.
    while ((rc = flock(fd_.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && wait && errno == EINTR) {
    }
    if (rc == 0) {
        locked_ = true;
        return kLocked;
    }
    return !wait && errno == EWOULDBLOCK ? kBusy : kLockFailed;
}

// ---- Temporary files ----

TemporaryFile::~TemporaryFile() {
    // A name this object never opened is left alone: what stands there is not ours.
    if (!committed_ && fd_) {
        fd_.reset();
        unlink(path_.c_str());
    }
}

TemporaryFile::Result TemporaryFile::open() {
    // A failed unlink is ignored: a missing name is the usual case, and a folder there makes the
    // O_EXCL open fail.
    unlink(path_.c_str());
    switch (openRegular(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666, fd_)) {
        case OpenResult::kOpened: return kDone;
        case OpenResult::kFailed: return kOpenFailed;
        case OpenResult::kNotRegular: return kNotRegular;
    }
    return kOpenFailed;
}

TemporaryFile::Result TemporaryFile::commit(const std::string& target) {
    if (!fd_) {  // never made: nothing of ours stands at the name
        errno = EBADF;
        return kWriteFailed;
    }
    // From here, commit itself unlinks on failure, and the destructor unlinks nothing.
    committed_ = true;  // from here on, every way out leaves nothing behind
    Result result = kDone;
    if (fsync(fd_.get()) != 0) {
        fd_.reset();
        result = kWriteFailed;
    } else if (!fd_.close()) {
        result = kWriteFailed;
    } else if (rename(path_.c_str(), target.c_str()) != 0) {
        result = kRenameFailed;
    }
    if (result != kDone) {
        // Keeps the errno of the fsync, close or rename that failed.
        KeepErrno keep;
        unlink(path_.c_str());
    }
    return result;
}

// ---- Temporary folders ----

namespace {

// Removes `name` in the folder open at `parent`; a folder with its contents.
bool removeAt(int parent, const char* name, bool isFolder) {
    if (!isFolder) return unlinkat(parent, name, 0) == 0;
    // O_NOFOLLOW with O_DIRECTORY makes a link at this name fail to open, so the walk never enters
    // what a link points to.
    Fd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    Dir dir(std::move(fd));
    if (!dir) return false;
    bool removed = true;
    while (struct dirent* entry = dir.next()) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        bool childIsFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type to be asked for; a link is
            // removed as a link.
            struct stat info;
            childIsFolder = fstatat(dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISDIR(info.st_mode);
        }
        // Stops at the first child that stays; the folder then cannot be removed anyway.
        if (!removeAt(dirfd(dir.get()), entry->d_name, childIsFolder)) {
            removed = false;
            break;
        }
    }
    dir.reset();
    return removed && unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

}  // namespace

bool removeTree(const std::string& path) {
    struct stat info;
    // lstat, so a link at `path` counts as a file and only the link is unlinked.
    if (path.empty() || lstat(path.c_str(), &info) != 0) return false;
    return removeAt(AT_FDCWD, path.c_str(), S_ISDIR(info.st_mode));
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : path_(std::move(other.path_)), remover_(std::move(other.remover_)), kept_(other.kept_) {
    // A moved-from string is not guaranteed to be empty; clearing it keeps the source's destructor
    // from removing the folder.
    other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        remover_ = std::move(other.remover_);
        kept_ = other.kept_;
        other.path_.clear();
    }
    return *this;
}

bool TempFolder::create(const std::string& pattern) {
    remove();
    std::string name = pattern;
    // mkdtemp fills in the name in place, so it works on a copy; after a failure the object holds
    // no folder, since remove() ran first.
    if (mkdtemp(&name[0]) == nullptr) return false;
    path_ = std::move(name);
    kept_ = false;
    return true;
}

void TempFolder::remove() noexcept {
    if (path_.empty()) return;
    if (!kept_) {
        KeepErrno keep;
        // A remover that cannot run (it ran out of memory) leaves the folder.
        try {
            if (remover_) {
                remover_(path_);
            } else {
                removeTree(path_);
            }
        } catch (...) {
        }
    }
    // Cleared for a kept folder too: the object no longer answers for it.
    path_.clear();
}

}  // namespace vqc
