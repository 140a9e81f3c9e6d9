#include "utils/tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/programRunner.h"
#include "utils/versionPattern.h"

namespace {

using vqc::Fd;
using vqc::MallocPtr;

// A stream over a descriptor, closed with it.
class FileStream {
public:
    FileStream(Fd& fd, const char* mode) : file_(fdopen(fd.get(), mode)) {
        if (file_ != nullptr) fd.release();
    }
    ~FileStream() {
        if (file_ != nullptr) fclose(file_);
    }
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    FILE* get() const { return file_; }
    // fclose's result; the stream is gone either way.
    bool close() {
        FILE* file = file_;
        file_ = nullptr;
        return file != nullptr && fclose(file) == 0;
    }

private:
    FILE* file_;
};

// True when the descriptor is that of a regular file; anything else is
// logged at err, with errno set.
bool isRegularFile(int fd, const char* path, struct stat& info) {
    if (fstat(fd, &info) != 0) return false;
    if (S_ISREG(info.st_mode)) return true;
    VQC_LOG_ERR("open %s refused: not a regular file (mode 0%o)\n", path, static_cast<unsigned>(info.st_mode));
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return false;
}

}  // namespace

int OpenRegularFile(const char* path, size_t& size) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking: opening a FIFO for reading would otherwise wait for a
    // writer, for ever if none comes (and a caller may hold the registry
    // lock meanwhile). Only a regular file is read afterwards, where the
    // flag changes nothing. O_NOCTTY: a process that leads a session
    // without a terminal would otherwise take a terminal named here as its
    // controlling one, by merely opening it.
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat info;
    if (!isRegularFile(fd.get(), path, info)) return -1;
    size = static_cast<size_t>(info.st_size);
    return fd.release();
}

bool LoadDataFromFile(char** data, size_t* size, const char* path) {
    if (data == nullptr || size == nullptr || path == nullptr) return false;
    size_t length = 0;
    Fd fd(OpenRegularFile(path, length));
    if (!fd) return false;
    FileStream file(fd, "rb");
    if (file.get() == nullptr) return false;
    MallocPtr<char> buffer(static_cast<char*>(calloc(length + 1, 1)));
    if (buffer == nullptr) return false;
    // A file that shrank meanwhile ends early: that is a failure, not data.
    size_t got = length == 0 ? 0 : fread(buffer.get(), 1, length, file.get());
    if (got != length || ferror(file.get())) return false;
    *data = buffer.release();
    *size = length;
    return true;
}

// Opens the file for writing the way the flags say (created with mode 0666
// less the umask), without waiting, and writes the bytes only when it is a
// regular file: a FIFO without a reader would make a blocking open wait,
// and a device or a FIFO would take bytes meant for a file.
static bool writeWholeFile(const char* data, size_t size, const char* path, int flags, const char* mode) {
    if (path == nullptr || (data == nullptr && size != 0)) return false;
    Fd fd(open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags, 0666));
    if (!fd) return false;
    struct stat info;
    if (!isRegularFile(fd.get(), path, info)) return false;
    FileStream file(fd, mode);
    if (file.get() == nullptr) return false;
    bool ok = size == 0 || fwrite(data, 1, size, file.get()) == size;
    if (!file.close()) ok = false;
    return ok;
}

bool SaveDataToFile(const char* data, size_t size, const char* path) {
    return writeWholeFile(data, size, path, O_TRUNC, "wb");
}

bool AppendDataToFile(const char* data, size_t size, const char* path) {
    return writeWholeFile(data, size, path, O_APPEND, "ab");
}

bool SaveDataToNewFile(const char* data, size_t size, const char* path) {
    if (path == nullptr || (data == nullptr && size != 0)) {
        errno = EINVAL;
        return false;
    }
    Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    bool ok = writeAll(fd.get(), data, size);
    if (ok) {
        ok = fd.close();  // close may still report a write that failed
    } else {
        fd.reset();  // errno still says why the write failed
    }
    if (!ok) {
        const int saved = errno;
        unlink(path);
        errno = saved;
    }
    return ok;
}

bool IsFileExist(const std::string& path) {
    // Whatever opens counts, as with fopen's "rb": a folder, a device, a
    // FIFO. Telling a file from the rest is the reader's part. Non-blocking,
    // so that a FIFO without a writer is not waited on, and never taking a
    // terminal as the controlling one.
    const Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return static_cast<bool>(fd);
}

std::string GetFileAbsolutePath(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) pos = path.rfind('\\');
    if (pos == std::string::npos) return std::string();
    return path.substr(0, pos);
}

std::string getCurrentDir() {
    char target[1024];
    ssize_t length = readlink("/proc/self/exe", target, sizeof(target));
    // A result that fills the whole area may have been cut short.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target)) return std::string();
    std::string dir(target, static_cast<size_t>(length));
    size_t pos = dir.rfind('/');
    if (pos == std::string::npos) return std::string();
    return dir.substr(0, pos + 1);
}

std::string genPathByCurrentPathAndFilePath(const std::string& path) {
    size_t pos = path.rfind('/');
    if (!path.empty() && path[0] == '/') return path.substr(0, pos + 1);
    std::string dir = getCurrentDir();
    if (dir.empty()) return dir;
    if (pos == std::string::npos) return dir;
    return dir + path.substr(0, pos + 1);
}

char* pathNormalize(const char* path) {
    if (path == nullptr) return nullptr;
    char* copy = static_cast<char*>(malloc(strlen(path) + 1));
    if (copy == nullptr) return nullptr;
    char* out = copy;
    for (const char* in = path; *in != '\0'; ++in) {
        if (*in == '/' && out != copy && out[-1] == '/') continue;
        *out++ = *in;
    }
    *out = '\0';
    return copy;
}

int mkdir_p(const char* path, unsigned mode) {
    const MallocPtr<char> normalized(pathNormalize(path));
    if (normalized == nullptr) return -1;
    const MallocPtr<char> parent(strdup(normalized.get()));
    if (parent == nullptr) return -1;
    char* slash = strrchr(parent.get(), '/');
    if (slash != nullptr) {
        *slash = '\0';
        if (parent.get()[0] != '\0' && mkdir_p(parent.get(), mode) != 0) return -1;
    }
    if (mkdir(normalized.get(), static_cast<mode_t>(mode)) != 0) {
        // An existing name is fine only when it is a directory: a file in
        // its place would make every caller write into a file path.
        struct stat info;
        if (errno != EEXIST || stat(normalized.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return -1;
    }
    return 0;
}

bool deleteDir(const char* path) {
    if (path == nullptr) return false;
    // Only a folder is removed. A link is not followed, not even at the top:
    // a link to a folder elsewhere is refused like a file, and that folder
    // keeps what it holds.
    struct stat info;
    if (lstat(path, &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // Entries in listing order; the first that cannot be removed ends the
    // removal and leaves the rest, the folder included.
    return vqc::removeTree(path);
}

bool isSpecialChar(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void deleteSpecialChar(std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && isSpecialChar(text[begin])) ++begin;
    size_t end = text.size();
    while (end > begin && isSpecialChar(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

size_t stringSpilt(std::string text, char separator, std::vector<std::string>& pieces) {
    pieces.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t pos = text.find(separator, start);
        if (pos == std::string::npos) pos = text.size();
        if (pos > start) pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    return pieces.size();
}

bool GetURIFromMemory(const void* address, size_t size, std::string& uri) {
    char text[96];
    snprintf(text, sizeof(text), "memory://%d#offset=0x%" PRIxPTR "&size=%zu", static_cast<int>(getpid()),
             reinterpret_cast<uintptr_t>(address), size);
    uri = text;
    return true;
}

bool CloseFileHandle(int fd) {
    if (close(fd) != 0) {
        VQC_LOG_ERR("close file error, errno:%d\n", errno);
        return false;
    }
    return true;
}

bool GetFileHandle(const char* path, int* fd, size_t* size) {
    if (path == nullptr || fd == nullptr || size == nullptr) return false;
    size_t length = 0;
    *fd = OpenRegularFile(path, length);
    if (*fd < 0) {
        VQC_LOG_ERR("open file error, errno:%d\n", errno);
        return false;
    }
    *size = length;
    return true;
}

bool MemoryMapFileDesc(int fd, size_t size, size_t offset, const void** address) {
    if (fd < 0 || address == nullptr) return false;
    vqc::Mapping view = vqc::Mapping::ofFile(fd, size, offset);
    if (!view) return false;
    // The caller unmaps it (MemoryUnmapFile).
    *address = view.release();
    return true;
}

bool MemoryMapFile(const char* path, const void** address, size_t* size) {
    if (address == nullptr || size == nullptr) return false;
    int opened = -1;
    if (!GetFileHandle(path, &opened, size)) return false;
    const Fd fd(opened);  // the view stays when the descriptor goes
    return MemoryMapFileDesc(fd.get(), *size, 0, address);
}

bool MemoryUnmapFile(const void* address, size_t size) {
    return munmap(const_cast<void*>(address), size) == 0;
}

std::string GetFileName(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) pos = path.rfind('\\');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

void SplitFileName(const std::string& name, std::string& title, std::string& extension) {
    size_t pos = name.rfind('.');
    if (pos == std::string::npos) {
        title = name;
        extension.clear();
        return;
    }
    title = name.substr(0, pos);
    extension = name.substr(pos);
}

std::string GetFileTitle(const std::string& path) {
    std::string title, extension;
    SplitFileName(GetFileName(path), title, extension);
    return title;
}

// ---- The external toolchain and its LLVM version ----

PublishedLlvmVersion g_tovuSdkLvmVersion;

LlvmVersionInfo PublishedLlvmVersion::load() const noexcept {
    for (;;) {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1) == 0) {
            // Acquire loads: a field a store under way has written makes
            // that store's odd count visible to the check below.
            LlvmVersionInfo version;
            version.major = major_.load(std::memory_order_acquire);
            version.minor = minor_.load(std::memory_order_acquire);
            version.patch = patch_.load(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == before) return version;
        }
        std::this_thread::yield();
    }
}

void PublishedLlvmVersion::store(const LlvmVersionInfo& version) noexcept {
    // One store at a time: the count is made odd by the store that goes
    // ahead, and even again when its fields are all written.
    uint32_t count;
    for (;;) {
        count = sequence_.load(std::memory_order_relaxed);
        if ((count & 1) == 0 &&
            sequence_.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
            break;
        }
        std::this_thread::yield();
    }
    // Release stores: a reader that sees one of these fields also sees the
    // odd count written before it.
    major_.store(version.major, std::memory_order_release);
    minor_.store(version.minor, std::memory_order_release);
    patch_.store(version.patch, std::memory_order_release);
    sequence_.store(count + 2, std::memory_order_release);
}

bool getCompilerPath(std::string& path) {
    const char* clangPath = getenv("TOVU_CLANG_PATH");
    if (clangPath != nullptr && clangPath[0] != '\0') {
        path = clangPath;
        VQC_LOG_INFO("Get compiler from environment variable TOVU_CLANG_PATH: %s.\n", path.c_str());
        return true;
    }
    const char* root = getenv("TOVU_PATH");
    if (root != nullptr && root[0] != '\0') {
        path = std::string(root) + "/pzgpu_llvm/bin";
        if (access(path.c_str(), F_OK) == 0) {
            VQC_LOG_INFO("Get compiler from environment variable TOVU_PATH: %s.\n", path.c_str());
            return true;
        }
    }
    if (access("/opt/tovu", F_OK) == 0) {
        path = "/opt/tovu/pzgpu_llvm/bin";
        if (access(path.c_str(), F_OK) == 0) {
            VQC_LOG_INFO("Get compiler from path: %s.\n", path.c_str());
            return true;
        }
    }
    VQC_LOG_ERR("Tovu compiler path not found!\n");
    return false;
}

namespace {

const char kLldVersionPattern[] = "LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)";
const size_t kMaxVersionOutput = 64 * 1024;

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size, size_t& got) {
    char* p = static_cast<char*>(data);
    got = 0;
    while (got < size) {
        ssize_t n = read(fd, p + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return true;
}

namespace {

bool parseDecimal32(const char* begin, const char* end, uint32_t& value) {
    if (begin == end) return false;
    uint64_t result = 0;
    for (const char* c = begin; c != end; ++c) {
        if (*c < '0' || *c > '9') return false;
        result = result * 10 + static_cast<uint64_t>(*c - '0');
        if (result > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(result);
    return true;
}

}  // namespace

bool parseLlvmVersion(const std::string& text, LlvmVersionInfo& version) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* firstDot = std::find(begin, end, '.');
    if (firstDot == end) return false;
    const char* secondDot = std::find(firstDot + 1, end, '.');
    if (secondDot == end) return false;
    LlvmVersionInfo parsed;
    if (!parseDecimal32(begin, firstDot, parsed.major) || !parseDecimal32(firstDot + 1, secondDot, parsed.minor) ||
        !parseDecimal32(secondDot + 1, end, parsed.patch)) {
        return false;
    }
    version = parsed;
    return true;
}

bool getTovuSdkLlvmVersion() {
    std::string dir;
    if (!getCompilerPath(dir)) return false;
    std::string output;
    if (!runProgram({dir + "/" + "ld.lld", "--version"}, kMaxVersionOutput, output)) return false;
    std::string versionText;
    if (!regexParsesBuffer(versionText, output.data(), output.size(), kLldVersionPattern)) {
        VQC_LOG_ERR("call extractLlvmVersionStr failed.\n");
        return false;
    }
    LlvmVersionInfo version;
    if (!parseLlvmVersion(versionText, version)) {
        VQC_LOG_ERR("getTovuSdkLlvmVersion failed,llvmVersionStr=%s\n", versionText.c_str());
        return false;
    }
    g_tovuSdkLvmVersion.store(version);
    return true;
}

bool checkLlvmVersion(LlvmVersionInfo image) {
    // One reading for the decision and its messages.
    const LlvmVersionInfo installed = g_tovuSdkLvmVersion.load();
    VQC_LOG_DEBUG("Installed TOVU LLVM Version is %u.%u.%u , ELF LLVM  Version is %u.%u.%u.\n", installed.major,
                  installed.minor, installed.patch, image.major, image.minor, image.patch);
    if (installed.major > image.major) {
        VQC_LOG_WARN("Installed TOVU LLVM Version (%u.%u.%u) is higher than ELF LLVM Version(%u.%u.%u).\n",
                     installed.major, installed.minor, installed.patch, image.major, image.minor, image.patch);
        return true;
    }
    if (installed.major < image.major) {
        VQC_LOG_ERR("Installed TOVU LLVM Version (%u.%u.%u) is lower than ELF LLVM Version(%u.%u.%u), please use "
                    "LLVM with the same major version (either upgrade TOVU or recompile the ELF)\n",
                    installed.major, installed.minor, installed.patch, image.major, image.minor, image.patch);
        VQC_LOG_ERR("If you want to skip this check and continue running, try: export TOVU_DEVICE_IMAGE_CHECK=1.\n");
        return false;
    }
    return true;
}
