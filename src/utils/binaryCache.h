// The on-disk binary cache: a repeated build (same inputs, same command, same
// compiler version, same dependency libraries) returns its stored result
// instead of running the compiler driver.
//
// One folder is shared by every process of the user. Each result is one file
// "<digest>_<version>.cache" beside its lock file "<name>.lock" (mode 0666,
// never removed). The cache file is a header followed by the payload, the
// build's result bytes:
//
//   count field: number of dependency libraries L
//   L times: count field n, then the library's digest text (n bytes)
//   count field: number of inputs N
//   N times: the first 128 bytes of the input (zero-filled)
//   count field: length S of the joined command text, then its S bytes
//   the payload, to the end of the file
//
// A count field is 8 bytes: 1 to 7 decimal digits without leading zeros,
// then zero bytes. With two 32-digit library digests the header is
// H = 104 + 128*N + S bytes.
//
// Nothing in the file records the payload's length: a payload counts only
// when its own size fields say it has the length it has
// (cachePayloadSize), so a file cut short or grown is never a hit. A
// look-up reads those fields first, a few bytes at a time, and reads the
// payload only when the file's length agrees with them.
//
// Readers and writers of a cache file hold an exclusive flock on its lock
// file. A writer writes "<name>.tmp", syncs it and renames it onto the cache
// file, so a crash at any moment leaves either the former file or the new
// one, never a part of one. A look-up takes the lock only of a file that
// exists: names never saved leave no lock file behind. Every file of the
// folder is opened without blocking and refused unless it is a regular
// file: a FIFO planted at a name is a failure of that step, never a wait.
//
// What the key does not cover: headers that the compiler finds on disk
// through include options; only the headers handed in as inputs count.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqc_build_data.h"

// One dependency library's digest text (owned, NUL-terminated).
struct LibInfoData {
    char* md5Data = nullptr;
    int dataSize = 0;
};

// The head of one input: its first 128 bytes, zero-filled.
struct CodeData {
    static constexpr size_t kSize = 128;
    char code[kSize];
    int index;
};

// What the header of this build's cache file holds.
struct BinaryCacheData {
    int libCount = 0;
    LibInfoData* libDatas = nullptr;  // libCount entries, calloc'd
    int codeCount = 0;
    char* compileOption = nullptr;    // the joined command, calloc'd, NUL-terminated
    int compileOptionSize = 0;
    std::vector<CodeData> codeDataArray;
};

class BinaryCache {
public:
    // Reads the settings and, when they allow the cache, describes the build:
    // reads file inputs into memory (clearing their filePath), joins the
    // command, takes the library digests and the compiler version (each
    // determined once per process) and computes the key.
    BinaryCache(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command);

    // Describes the build from the given library digests alone, without
    // settings, toolchain or files: the object is not enabled and serves
    // only headerBytes, headerValidation and splitCacheFile (format checks,
    // the fuzz target). File inputs are not read.
    BinaryCache(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command,
                const std::vector<std::string>& libDigests);

    ~BinaryCache();
    BinaryCache(const BinaryCache&) = delete;
    BinaryCache& operator=(const BinaryCache&) = delete;

    bool isEnabled() const { return enabled; }
    size_t getCacheFileMaxSize() const { return cacheFileMaxSize; }

    // True on a hit: out's data (malloc'd, owned by out) and dataSize hold
    // the stored result. Every failure is a miss.
    bool findBinaryCache(vqc::OutputData*& out);
    // Stores out's result; true when the cache file was replaced whole.
    bool saveBinaryCache(vqc::OutputData*& out);

    // Writes the cache file (header and payload) through a temporary file
    // renamed into place, under the file's lock.
    bool saveBinaryDataToCacheFile(void*& data, size_t& size);
    // Writes header and payload to `fd` (the temporary file) while the
    // caller holds the lock on `lockFd`; true when every byte was written.
    bool saveBinaryDataToCacheFileWithLock(void*& data, size_t& size, int fd, int lockFd);
    // True when the header (its first `size` bytes) matches this build.
    bool headerValidation(char*& header, size_t& size);

    // The header this build writes; false (with the write-fail message and
    // EOVERFLOW) when a count does not fit in its field.
    bool headerBytes(std::string& header) const;
    // The header size H of this build (0 when a count does not fit).
    size_t expectedHeaderSize() const;
    // Validates a whole cache file held in memory: true when its header
    // matches this build and a whole payload follows (at least one byte,
    // with the length its own size fields give); the payload then starts
    // at `payloadOffset`. The same checks decide a hit.
    bool splitCacheFile(const char* bytes, size_t size, size_t& payloadOffset);

    const std::string& getCompoundMd5() const { return compoundMd5; }
    const std::string& getCacheFileName() const { return cacheFileName; }
    const std::string& getBinaryFilePath() const { return binaryFilePath; }
    // The full path of this build's cache file (empty before its name is known).
    std::string cacheFilePath() const;

    // Forgets the process-wide compiler version and library digests, as at
    // load time. For tests only: no build may run meanwhile.
    static void resetProcessMemo();

private:
    void checkEnv();
    void init(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command);
    bool describeInputs(std::vector<vqc::InputData*>& inputs, bool readFiles);
    void joinCommand(const std::vector<std::string>& command);
    void setLibDatas(const std::vector<std::string>& digests);
    void setDependencyLibInfo();
    void setBinaryFilePath();
    void setZadoVersion();
    void setCompoundMd5(const std::vector<vqc::InputData*>& inputs, const std::vector<std::string>& command);
    void setCacheFileMaxSize();
    bool setCacheFileName();
    // Removes the other files of this build's digest (other compiler
    // versions), each only while its own lock can be taken at once.
    void removeStaleFiles();

    BinaryCacheData cacheData;
    std::string binaryFilePath;
    std::string compoundMd5;
    std::string cacheFileName;
    size_t cacheFileMaxSize = 0;
    const char* installedPath = nullptr;
    const char* binaryFilePathEnv = nullptr;
    const char* userHomePathEnv = nullptr;
    const char* cleanCacheFile = nullptr;
    bool enabled = false;
    // Set when the joined command does not fit the header: nothing is
    // looked up or saved.
    bool oversized = false;
};

// ---- The compiler version ----

// The version written in a version file: the first line (cut at the first
// line feed) and, when it holds a ":", only the text after the first ":"
// (nothing trimmed). False for an empty file.
bool parseVersionFileText(const char* data, size_t size, std::string& version);
// The version in the output of "zado --version": on its first line, within
// the first 64 characters, the text after the first "(" up to the next ")"
// (or up to the 64-character limit); empty when no "(" is there.
std::string parseZadoVersionOutput(const std::string& output);
// The version as it appears in cache file names: every byte outside
// [A-Za-z0-9._+-] written as "%XX" (upper-case hexadecimal), so different
// versions never share a name and no name leaves the folder.
std::string cacheFileVersionName(const std::string& version);

// ---- Count fields ----

constexpr size_t kCountFieldSize = 8;
constexpr uint64_t kCountFieldMax = 9999999;
// Reads an 8-byte count field: 1 to 7 decimal digits without leading zeros
// (a lone "0" apart), then zero bytes only. False for anything else.
bool parseCountField(const char* field, uint64_t& value);

// ---- Payloads ----

// The number of bytes the build result at `data` occupies by its own size
// fields, read within the `length` bytes held: wrapped bitcode 20 + the
// wrapper's bitcode size, and the zero bytes after it up to a multiple of 16
// when they are held (LLVM's writer pads wrapped bitcode so); an ELF image its size from the section headers
// (vqc::elf::ElfSize); an offload bundle its extent; a compressed artifact
// its total size; raw LLVM bitcode the end of its string-table block, the
// last of its top-level blocks. 0 for anything else (an archive, bytes of
// no known kind, headers that do not fit in `length`). The result may
// exceed `length` when the fields claim more bytes than are held.
uint64_t cachePayloadSize(const char* data, size_t length);

// ---- File and folder helpers ----

// Reads the whole file under the exclusive lock of path + ".lock" into a
// calloc'd buffer of size + 1 bytes (the last one zero), owned by the caller.
// Only a regular file is read, and only a file that exists gets a lock
// file; a FIFO at either name never blocks the caller.
bool LoadDataFromFileWithLock(char** data, size_t* size, const char* path);
// Empties `names`, then appends the names of the folder's entries other than
// folders whose names end in `suffix`; false when the folder can't be opened.
bool getAssignDirAllFilesName(const char* dir, const char* suffix, std::vector<std::string>& names);
// True when the path can be opened as a folder.
bool checkDir(std::string& path);
// 1 when the folder exists, 0 when it was created (mode 0755, with its
// missing parents), -1 otherwise.
int createDir(std::string& path);
// 0 when the file was removed.
int deleteFile(std::string path);
// Exclusive blocking lock (EINTR retried), unlock, exclusive non-blocking lock.
bool waitlock_fd(int fd);
bool unlock_fd(int fd);
bool trylock_fd(int fd);
// The file's size from its status; false unless it is a regular file.
bool getFileSize(const char* path, size_t& size);
// The leading decimal digits of the text; false for an empty text, one that
// does not begin with a digit, or a number beyond 64 bits.
bool memorySizeConversion(const char* text, uint64_t& value);
// The current user's login name from the password database.
bool getUserName(std::string& name);
// The MD5 of the file's bytes as 32 lower-case hexadecimal digits; false
// unless it is a regular file.
bool getFileMd5(const char* path, std::string& md5);
