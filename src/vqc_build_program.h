// The build object: classifies the inputs of a build, takes device bitcode
// out of the containers that carry it, and (with the build driver) turns a
// list of inputs into one output by running the platform's compiler driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "utils/mutex.h"
#include "utils/owners.h"
#include "utils/threadSafety.h"
#include "vqc/vqc_global.h"
#include "vqc_build_data.h"
#include "vqc_kernel_probe.h"
#include "vqc_registry_lock.h"

class BinaryCache;

namespace vqc {

class BoundedBytes;
class ElfObject;

// The check of every name that becomes a path in a build folder: `name`
// joined to `folder` and normalised lexically ("." and empty parts dropped,
// ".." taking back the part before it); a leading "/" counts from the
// folder. The result must lie strictly inside the folder: a ".." that would
// leave it, a name that comes back to the folder itself, and a NUL byte
// (which would cut the path short) are refused (false, `path` untouched).
bool JoinInsideFolder(const std::string& folder, const std::string& name, std::string& path);

class BuildProgram {
public:
    // Host objects keep device bitcode in an offload-bundle section named
    // after the device family, alone or joined to an architecture by "--".
    static constexpr char BC_PZC_DATA_SECTION_NAME[] = "__CLANG_OFFLOAD_BUNDLE__tovu-pzc-quorv-tovuhca";
    static constexpr char BC_PZG_DATA_SECTION_NAME[] = "__CLANG_OFFLOAD_BUNDLE__tovu-pzg-quorv-tovuhca";

    // The library has one build object, buildProgram_; tests make their own.
    BuildProgram() = default;
    // Removes the folders kept in tempFolders (unless JIT_SAVE_TEMPS_DIR is
    // "1").
    ~BuildProgram();
    BuildProgram(const BuildProgram&) = delete;
    BuildProgram& operator=(const BuildProgram&) = delete;

    // ---- Records ----

    // A file input; the path is stored made absolute (the compiler driver
    // runs in the build's own folder, and a link state's file is read
    // later). Null for an empty path or when memory runs out. The file is
    // not opened here.
    InputData* CreateInputData(const std::string& filePath, const std::string& dataName, const vqcDataType& type,
                               const std::vector<std::string>& options);
    // A memory input holding its own copy of the `size` bytes. Null for a
    // null pointer or when memory runs out.
    InputData* CreateInputData(const void* data, const size_t& size, const std::string& dataName,
                               const vqcDataType& type, const std::vector<std::string>& options);
    // An output of this kind for the device; the file extension follows the
    // kind (a kind that has none is logged and gets an empty extension).
    // Null only when memory runs out.
    OutputData* CreateOutputData(const vqcDataType& type, const std::string& deviceName);
    // Release a record and its buffers and null the caller's pointer; null
    // is ignored.
    void DestroyInputData(InputData*& input);
    void DestroyOutputData(OutputData*& output);

    // ---- Classification ----
    //
    // Every form that is given a length reads nothing past it and never
    // answers a size above it. The forms without a length are for callers
    // handed a bare address: they compare magics byte by byte (so a short
    // NUL-terminated text is not read past its end) and trust the headers
    // they read.

    // "!<arch>" (the archive magic without its line feed).
    static bool IsLibrary(const void* data);
    static bool IsLibrary(const void* data, size_t length);
    // The first little-endian 32-bit word is 0x0B17C0DE.
    static bool IsBitCodeWithWrapper(const void* data);
    static bool IsBitCodeWithWrapper(const void* data, size_t length);

    // What the bytes are: a device object or executable, a host object, a
    // library, wrapped bitcode, a compressed artifact or an offload bundle,
    // and how many bytes the object occupies where its format tells (else
    // 0). A bundle must hold code for a registered device (deviceList_),
    // else VQC_STATUS_ERROR_NO_BINARY_FOR_GPU with one err line per
    // distinct isaList_ hint name.
    // The registry lock is held, shared at least, for the tables.
    vqc_status_t GetDataType(const void* data, vqcDataType& type, size_t& size) REQUIRES_SHARED(registryLock);
    vqc_status_t GetDataType(const void* data, size_t length, vqcDataType& type, size_t& size)
        REQUIRES_SHARED(registryLock);
    // The same for a regular file, with the same results and lines as its
    // bytes would give, read through bounded reads of the fields the rules
    // look at (the ELF header and section headers, the magics and the
    // wrapper's and the compressed artifact's headers, a bundle's entry
    // table), never mapped and never read whole. A file that cannot be
    // opened is VQC_STATUS_ERROR_FILE_NOT_FOUND, `type` untouched; one that
    // is empty, is no regular file, or cannot be read as far as its length
    // said (cut short meanwhile) is VQC_STATUS_ERROR_INVALID_KERNEL_FILE.
    vqc_status_t GetFileType(const char* path, vqcDataType& type, size_t& size) REQUIRES_SHARED(registryLock);
    // The same; a file classified as one of `wholeKinds` is then read
    // whole, once, through the descriptor it was classified through, into
    // `copy` (`length` bytes, malloc'd; null otherwise), for a load to
    // stage. That copy is classified again: when it is not what the bounded
    // reads found (the file changed meanwhile), the result is
    // VQC_STATUS_ERROR_INVALID_KERNEL_FILE with "GetFileType input file
    // changed while it was read\n" at err.
    vqc_status_t GetFileType(const char* path, vqcDataType& type, size_t& size,
                             std::initializer_list<vqcDataType> wholeKinds, MallocPtr<unsigned char>& copy,
                             size_t& length) REQUIRES_SHARED(registryLock);

    // ---- Bitcode extraction ----
    //
    // The record forms first read a file input into memory (clearing its
    // path). On success the record becomes a bitcode input holding exactly
    // the extracted bytes; on failure it keeps its bytes and its kind, and
    // a debug line says why (the build that asked reports the failure; the
    // ELF reader keeps its own lines, and the bundle walker's line naming a
    // bad field goes to debug as well). The memory forms, with which
    // callers probe, add no message of their own. Objects are read without
    // a linker-version check.

    // The ".llvmbc" section of a device object; `bitcode` points into the
    // caller's `imageSize` bytes (0: a bare address, whose size the ELF
    // headers give).
    bool GetBcFromDeviceObject(const void*& image, size_t imageSize, const void*& bitcode, size_t& bitcodeSize);
    bool GetBcFromDeviceObject(InputData*& input);
    // The section of a host object that holds bitcode for `arch`: the
    // family section alone, then joined to `arch`, to each compatible
    // architecture, then the other family's section joined to `arch`. The
    // first candidate present decides; it is used only when it has
    // contents and they lie in the object's bytes.
    bool GetBcSectionFromElfObject(ElfObject& object, size_t& offset, size_t& size, size_t& address, size_t& index,
                                   const std::string& arch);
    bool GetBcFromObject(InputData*& input, const std::string& arch);
    // The bitcode entry ("<arch>-bc") of an offload bundle held in `length`
    // bytes: the architecture's own, else that of the first architecture
    // of its compatibility row that has one; of duplicates the last. An
    // architecture without a triple prefix, or a compressed bundle, fails.
    bool GetBcFromFatbinary(const void*& bundle, size_t length, const std::string& arch, const void*& bitcode,
                            size_t& bitcodeSize);
    bool GetBcFromFatbinary(InputData*& input, const std::string& arch);
    // One new bitcode input per "*.o" member of an "ar" archive, in archive
    // order (same-named members each on their own), read in memory. GNU
    // and BSD names are read: a BSD "#1/<n>" member holds its name in its
    // first n bytes and the object after them (n a decimal above 0, at
    // most the member's size, else the archive is refused). A thin archive
    // is not an archive here. The list is emptied first; on failure it is
    // left empty.
    bool GetBcFromLibrary(InputData*& input, std::vector<InputData*>& members, const std::string& arch);

    // ---- Builds ----
    //
    // A build turns the inputs into one output of out->type by running the
    // platform's compiler driver (zado, or zado-ocl for OpenCL) in a fresh
    // temporary folder "/tmp/" + 32 hexadecimal digits (mode 0700), which is
    // removed afterwards unless JIT_SAVE_TEMPS_DIR is "1" or the build was
    // a source build under SANITIZER_TOOL_TRAP_MODE (then it stays in
    // tempFolders until the build object goes). The driver is started from
    // an argument vector, never through a shell, with its standard output
    // and error in the logs "<title>_info.log" and "<title>_error.log" of
    // the working folder; both are read back into out after every run.
    //
    // The routes, by the kind of the first input (after ProcessInputData)
    // and the output's kind:
    //   source   -> bitcode        BuildFromSourceCodeToBitcode
    //   bitcode  -> bitcode        BuildFromBitcodeToBitcode
    //   bitcode  -> device object  BuildFromBitcodeToDeviceObject
    //   bitcode  -> fat binary     BuildFromBitcodeToFatbinary (first input only)
    //   device object -> device executable
    //                              BuildFromDeviceObjectToExecutable (first input only)
    //
    // Build first releases what an earlier build left in out (result and
    // logs); a fileAbsolutePath still equal to what that build set names
    // the same sub-folder, and is set back to that sub-folder until this
    // build sets its own (so a build that fails before leaves the caller's
    // sub-folder there, never another build's folder). The caller's sub-folder (fileAbsolutePath), the
    // title and the inputs' dataName must stay strictly inside the folder
    // once joined to it and normalised ("invalid BuildProgram name:%s \n").
    // Builds may run on several threads at once (JIT link completion takes
    // no registry lock): each has its own folder.
    bool Build(std::vector<InputData*>& inputs, OutputData* out, const std::vector<std::string>& options);
    // Turns libraries, host objects, fat binaries and device objects into
    // bitcode for `deviceName`; archive members replace their library at the
    // end of the list, in order. On failure the members made are destroyed.
    bool ProcessInputData(std::vector<InputData*>& inputs, const std::string& deviceName);

    bool BuildFromSourceCodeToBitcode(std::vector<InputData*>& inputs, OutputData* out,
                                      const std::vector<std::string>& options);
    bool BuildFromBitcodeToBitcode(std::vector<InputData*>& inputs, OutputData* out);
    bool BuildFromBitcodeToDeviceObject(std::vector<InputData*>& inputs, OutputData* out,
                                        const std::vector<std::string>& options);
    bool BuildFromBitcodeToFatbinary(InputData* input, OutputData* out, const std::vector<std::string>& options);
    // The caller's options are not passed; the linker script of a recompile
    // (the scratch fields below) is.
    bool BuildFromDeviceObjectToExecutable(InputData* input, OutputData* out, const std::vector<std::string>& options);

    // Runs the driver with the route's arguments: consults the binary cache
    // (unless SANITIZER_TOOL_TRAP_MODE), writes the memory inputs into the
    // folder, runs, reads back the result and both logs, fills the cache.
    // Exit status 0 without a non-empty output file is a failure.
    bool BuildComplete(std::vector<InputData*>& inputs, OutputData* out, const std::string& driver,
                       std::vector<std::string>& args);
    // Writes every input that holds bytes into `folder` under its dataName
    // (made up when empty, with the kind's extension), each file created
    // anew: two inputs with one path fail.
    bool SaveDataToTempFolder(std::vector<InputData*>& inputs, OutputData* out, const std::string& folder);
    // A new folder of our own: a name already taken by anything is never
    // used, a new one is drawn.
    bool CreateTempFolder(std::string& folder);
    void DeleteTempFolder(const std::string& folder);
    // True when a cached result is in out. Otherwise `cache` holds the
    // cache object to save the result with (null when the output does not
    // use the cache).
    bool FindBinaryCache(std::unique_ptr<BinaryCache>& cache, std::vector<InputData*>& inputs, OutputData* out,
                         std::vector<std::string>& command);
    // Stores out's result and releases the cache object.
    void SaveBinaryCache(std::unique_ptr<BinaryCache>& cache, OutputData*& out);

    // ---- State ----

    // Held while a recompile probe is recorded (the kernel probe,
    // vqcLockRecompileProbe / vqcUnLockRecompileProbe); each thread knows
    // whether it holds it. Lock order: this mutex first, then the registry
    // lock, then a code object's lock.
    RecompileProbeMutex recompileOptionMutex_;
    // Architecture name -> the name shown in the "--offload-arch=" hint;
    // grows with vqcSetDeviceIsa under the registry's exclusive lock and is
    // read under its shared hold at least (classification, the JIT link's
    // input check included).
    static std::unordered_map<std::string, std::string> isaList_ GUARDED_BY(registryLock);
    // Device index -> architecture name of the registered devices; replaced
    // by vqcInit under the exclusive lock, read like isaList_.
    std::unordered_map<int32_t, std::string> deviceList_ GUARDED_BY(registryLock);
    // Recompile scratch, written by a recompile before its build and read
    // by the linker-script step: "segmentOffset_1" and "segmentOffset_4".
    std::unordered_map<std::string, uint64_t> tempOptions_;
    std::vector<std::pair<std::string, uint64_t>> segment4Sections_;
    std::vector<std::string> dataSymbolNames_;
    std::vector<std::string> bssSymbolNames_;
    // Temporary folders that stay until the build object goes (builds run
    // on several threads).
    std::unordered_set<std::string> tempFolders GUARDED_BY(tempFoldersMutex_);
    Mutex tempFoldersMutex_;

    static BuildProgram buildProgram_;

private:
    // The rules of GetDataType over `bytes` (their size the length, or
    // SIZE_MAX when none is known), of which the first `headLength` are at
    // `head` (all of them, or the first kHeadSize). A read of `bytes` that
    // fails ends the classification without a line; bytes.failed() says so.
    vqc_status_t classify(const unsigned char* head, size_t headLength, BoundedBytes& bytes, bool lengthKnown,
                          vqcDataType& type, size_t& size) REQUIRES_SHARED(registryLock);
    vqc_status_t classifyBundle(BoundedBytes& bytes, vqcDataType& type, size_t& size) REQUIRES_SHARED(registryLock);
    // GetFileType, leaving the file open in `file` (with its `length`) once
    // it was found to be a regular file that is not empty.
    vqc_status_t classifyFile(const char* path, vqcDataType& type, size_t& size, Fd& file, size_t& length)
        REQUIRES_SHARED(registryLock);
};

}  // namespace vqc
