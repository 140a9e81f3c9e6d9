// File, directory, path and naming helpers shared by the whole library.
// Buffers handed out by LoadDataFromFile are calloc'd one byte longer than
// the data (that byte is zero) and released with free().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqc/vqc_image.h"

// Files named by callers are read only when they are regular files, and are
// opened without waiting: a FIFO, a device or a folder is refused at once
// (with an err line saying so) instead of blocking the caller.

// Opens the file for reading, close-on-exec and non-blocking, and keeps it
// only when it is a regular file: its descriptor (the caller closes it),
// with `size` its length. -1 (errno set) otherwise; a file that is not
// regular is logged at err.
int OpenRegularFile(const char* path, size_t& size);

// Reads a whole regular file (OpenRegularFile). False, with nothing written
// to the outputs, when it cannot be opened or is not a regular file, when
// memory runs out, or when it ends before the length it had when opened.
bool LoadDataFromFile(char** data, size_t* size, const char* path);
// Writes the bytes into a regular file (created, mode 0666 less the umask,
// when missing), emptied first or appended to. Opened without waiting: a
// FIFO, a device or a folder at the name is refused (an err line for the
// first two). False also when a write or the close fails.
bool SaveDataToFile(const char* data, size_t size, const char* path);
bool AppendDataToFile(const char* data, size_t size, const char* path);
// Creates the file, which must not exist yet (a link in its place counts as
// existing), with mode 0600 and writes all the bytes. False (errno set)
// otherwise; a file it created but could not fill is removed.
bool SaveDataToNewFile(const char* data, size_t size, const char* path);
// True when the path can be opened for reading, whatever it names (a
// folder, a device and a FIFO too); opened without waiting, closed at once,
// and nothing logged.
bool IsFileExist(const std::string& path);

std::string GetFileAbsolutePath(const std::string& path);
std::string genPathByCurrentPathAndFilePath(const std::string& path);
std::string getCurrentDir();

int mkdir_p(const char* path, unsigned mode);
char* pathNormalize(const char* path);
bool deleteDir(const char* path);

void deleteSpecialChar(std::string& text);
bool isSpecialChar(char c);
size_t stringSpilt(std::string text, char separator, std::vector<std::string>& pieces);

bool GetURIFromMemory(const void* address, size_t size, std::string& uri);

bool CloseFileHandle(int fd);
// The descriptor of a regular file (OpenRegularFile: close-on-exec, and
// non-blocking, which changes nothing for a regular file) and its size;
// false with "open file error, errno:%d\n" at err otherwise.
bool GetFileHandle(const char* path, int* fd, size_t* size);
bool MemoryMapFile(const char* path, const void** address, size_t* size);
bool MemoryMapFileDesc(int fd, size_t size, size_t offset, const void** address);
bool MemoryUnmapFile(const void* address, size_t size);
std::string GetFileName(const std::string& path);
void SplitFileName(const std::string& name, std::string& title, std::string& extension);
std::string GetFileTitle(const std::string& path);

// ---- Whole buffers over descriptors ----

// Writes all `size` bytes, going on after short writes and EINTR. False
// (errno set) on the first failure; a write that stores nothing counts as a
// failure (ENOSPC).
bool writeAll(int fd, const void* data, size_t size);
// Reads until `size` bytes are in, the end of the file, or a failure (EINTR
// retried). `got` receives the bytes read; false (errno set) on a failure.
bool readAll(int fd, void* data, size_t size, size_t& got);

// ---- The external toolchain and its LLVM version ----

// A version that one thread stores while others read it without a lock (a
// module load checks images against it while vqcInit probes it): a reader
// gets the whole of the last version stored, or the initial zero one, never
// fields of two (a sequence count, odd while a store is under way, around
// three atomic fields; stores release, loads acquire). Nothing on the read
// path allocates or locks.
class PublishedLlvmVersion {
public:
    constexpr PublishedLlvmVersion() noexcept = default;
    PublishedLlvmVersion(const PublishedLlvmVersion&) = delete;
    PublishedLlvmVersion& operator=(const PublishedLlvmVersion&) = delete;

    LlvmVersionInfo load() const noexcept;
    void store(const LlvmVersionInfo& version) noexcept;

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> major_{0};
    std::atomic<uint32_t> minor_{0};
    std::atomic<uint32_t> patch_{0};
};

// The installed toolchain's LLVM version: all zero until
// getTovuSdkLlvmVersion succeeds, stored only there, read by
// checkLlvmVersion.
extern PublishedLlvmVersion g_tovuSdkLvmVersion;

// The toolchain's bin directory, from the first source that applies:
//  1. TOVU_CLANG_PATH, as it is (its existence is not tested);
//  2. TOVU_PATH + "/pzgpu_llvm/bin", when that exists;
//  3. "/opt/tovu/pzgpu_llvm/bin", when "/opt/tovu" and it exist.
// An empty variable counts as unset. False (with an err line) when none
// applies; the environment is read at every call.
bool getCompilerPath(std::string& path);

// Reads "major.minor.patch": three dot-separated decimal numbers (base 10,
// leading zeros allowed), each within 32 bits, and nothing else. False, with
// `version` unchanged, otherwise.
bool parseLlvmVersion(const std::string& text, LlvmVersionInfo& version);

// Runs the toolchain's "ld.lld --version" (directory from getCompilerPath)
// directly, without a shell, with its standard output read through a pipe
// (at most 64 KiB; a program that writes more is stopped and fails), finds
// "LLD\s([0-9]+\.[0-9]+\.[0-9]+)" in that output and stores the version in
// g_tovuSdkLvmVersion. True when it was stored; on any failure the stored
// version is unchanged.
//
// The registry's Init probes only while the platform flag
// TOVU_DEVICE_IMAGE_CHECK is 0; when the probe fails there it logs
// "call getTovuSdkLlvmVersion failed!\n" and
// "device image(llvm version) check function will be disabled.\n" at err and
// sets the flag to 1, so that no image is compared with a version that was
// never read. A non-zero flag means nothing is probed.
bool getTovuSdkLlvmVersion();

// True when an image linked by LLVM `image` may run with the installed
// toolchain: only the majors are compared; an older image is accepted with
// a warning, a newer one rejected with two err lines.
bool checkLlvmVersion(LlvmVersionInfo image);
