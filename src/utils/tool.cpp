#include "utils/tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/log.h"

bool LoadDataFromFile(char** data, size_t* size, const char* path) {
    if (data == nullptr || size == nullptr || path == nullptr) return false;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;

    // Only a regular file has a size worth trusting: a directory or a FIFO
    // reports a meaningless position.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        fclose(file);
        return false;
    }
    size_t length = static_cast<size_t>(info.st_size);
    char* buffer = static_cast<char*>(calloc(length + 1, 1));
    if (buffer == nullptr) {
        fclose(file);
        return false;
    }
    size_t got = length == 0 ? 0 : fread(buffer, 1, length, file);
    bool complete = got == length && !ferror(file);
    fclose(file);
    if (!complete) {
        free(buffer);
        return false;
    }
    *data = buffer;
    *size = length;
    return true;
}

static bool writeWholeFile(const char* data, size_t size, const char* path, const char* mode) {
    if (path == nullptr || (data == nullptr && size != 0)) return false;
    FILE* file = fopen(path, mode);
    if (file == nullptr) return false;
    bool ok = size == 0 || fwrite(data, 1, size, file) == size;
    if (fclose(file) != 0) ok = false;
    return ok;
}

bool SaveDataToFile(const char* data, size_t size, const char* path) {
    return writeWholeFile(data, size, path, "wb");
}

bool AppendDataToFile(const char* data, size_t size, const char* path) {
    return writeWholeFile(data, size, path, "a");
}

bool IsFileExist(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    fclose(file);
    return true;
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
    char* normalized = pathNormalize(path);
    if (normalized == nullptr) return -1;
    char* parent = strdup(normalized);
    if (parent == nullptr) {
        free(normalized);
        return -1;
    }
    int result = 0;
    char* slash = strrchr(parent, '/');
    if (slash != nullptr) {
        *slash = '\0';
        if (parent[0] != '\0' && mkdir_p(parent, mode) != 0) result = -1;
    }
    if (result == 0 && mkdir(normalized, static_cast<mode_t>(mode)) != 0) {
        // An existing name is fine only when it is a directory: a file in
        // its place would make every caller write into a file path.
        struct stat info;
        if (errno != EEXIST || stat(normalized, &info) != 0 || !S_ISDIR(info.st_mode)) result = -1;
    }
    free(parent);
    free(normalized);
    return result;
}

bool deleteDir(const char* path) {
    if (path == nullptr) return false;
    DIR* dir = opendir(path);
    if (dir == nullptr) return false;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string child = std::string(path) + "/" + entry->d_name;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            // lstat, not stat: a link to a directory is removed as a link and
            // never followed out of the tree.
            struct stat info;
            isDir = lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        bool removed = isDir ? deleteDir(child.c_str()) : remove(child.c_str()) == 0;
        if (!removed) {
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    return rmdir(path) == 0;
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
    *fd = open(path, O_RDONLY);
    if (*fd < 0) {
        VQC_LOG_ERR("open file error, errno:%d\n", errno);
        return false;
    }
    struct stat info;
    if (fstat(*fd, &info) != 0) {
        close(*fd);
        *fd = -1;
        return false;
    }
    *size = static_cast<size_t>(info.st_size);
    return true;
}

bool MemoryMapFileDesc(int fd, size_t size, size_t offset, const void** address) {
    if (fd < 0 || address == nullptr) return false;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (mapped == MAP_FAILED) return false;
    *address = mapped;
    return true;
}

bool MemoryMapFile(const char* path, const void** address, size_t* size) {
    if (address == nullptr || size == nullptr) return false;
    int fd = -1;
    if (!GetFileHandle(path, &fd, size)) return false;
    bool mapped = MemoryMapFileDesc(fd, *size, 0, address);
    close(fd);
    return mapped;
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
