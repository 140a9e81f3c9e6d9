// The registry: the one object behind every exported function.
//
// It owns the fat binaries host programs register at start-up (through the
// static code object), the device list and the current device, the
// library-kernel table and the registry lock that orders all of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/mutex.h"
#include "utils/rwlock.h"
#include "utils/threadSafety.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_export_guard.h"
#include "vqc_rtc.h"
#include "vqc_option.h"
#include "vqc_registry_lock.h"
#include "vqc/vqc_global.h"
#include "vqc/vqc_image.h"
#include "vqc/vqc_kernel.h"
#include "vqc/vqc_launch.h"
#include "vqc_static_code_object.h"

namespace vqc {

class BuildProgram;
class Program;

class CODatabase {
public:
    // The library's registry is coDatabase_; tests make their own, each
    // copying its device list into the build object it is given.
    explicit CODatabase(BuildProgram& buildProgram);
    ~CODatabase();
    CODatabase(const CODatabase&) = delete;
    CODatabase& operator=(const CODatabase&) = delete;

    // ---- Devices (exclusive lock) ----

    // 101 for a negative id, 1005 for an id already added (its
    // architecture stays); both without a log line.
    vqc_status_t AddDevice(int deviceId, std::string& moduleName);
    // Logs the id at debug first; 101 for a negative or unknown id (the
    // current device stays).
    vqc_status_t SetCurrentDevice(int deviceId);
    // Records the name shown after "--offload-arch=" for an architecture.
    vqc_status_t SetDeviceIsa(std::string& moduleName, std::string& isaName);

    // Once per registry: probes the installed LLVM version while the image
    // check is on (TOVU_DEVICE_IMAGE_CHECK 0), then, under one exclusive
    // hold, digests every fat binary registered so far, makes device 0
    // current when devices exist, copies the device list into the build
    // object and marks the registry initialised. Later and racing calls
    // wait for the first and do nothing. A digest that runs out of memory
    // leaves its slot empty and Init goes on; memory running out before
    // the digests (the probe, the copy) throws with nothing changed.
    void Init();
    bool Initialized() const { return initialized_.load(std::memory_order_acquire); }

    // ---- Start-up registration (exclusive lock) ----
    //
    // A fat-binary handle is live from StatAddFatBinary until its last
    // StatRemoveFatBinary; the operations that take one refuse a null or
    // dead handle, and null stubs, variables and names, with an err line and
    // VQC_STATUS_ERROR_INVALID_VALUE, changing nothing.

    // The handle of the bundle (the same one for the same address),
    // digested at once after Init. Null for a null bundle.
    //
    // A slot whose digest runs out of memory (at Init or here) is left
    // empty and the handle is returned all the same; the next look-up that
    // may read a slot, a managed-variable registration or a recompile
    // digests such slots first, under the exclusive hold.
    FatBinaryInfo** StatAddFatBinary(const void* data);
    vqc_status_t StatRemoveFatBinary(FatBinaryInfo** modules);
    vqc_status_t StatRegisterFunction(const void* hostFunction, const char* deviceName, FatBinaryInfo** modules);
    vqc_status_t StatRegisterGlobalVar(const void* var, const char* deviceVar, FatBinaryInfo** modules);
    // The slot must be digested (Init has run).
    vqc_status_t StatRegisterManagedVar(const char* managedVarName, void* managedVarPtr, size_t size, void* modules);

    // ---- Recompilation (probe mutex when the probe is on, then the
    // exclusive lock; see RunRecompileLocked) ----

    vqc_status_t StatRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                     uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                     const void* hostFunction, int deviceId, const std::vector<std::string>& options,
                                     bool kernelIsDynamicParallelism);
    // Rebuilds a kernel of a loaded module into a new child module, which
    // serves only the devices of `deviceId`'s architecture, is listed and
    // leaves with its parent. 1 for a null name or output, 500 for a module
    // not loaded; on any failure the registry is as it was and both outputs
    // are null.
    vqc_status_t ModuleRecompileKernel(ImageInfo** recompileImageInfo, Kernel** recompileKernel,
                                       uint64_t loadSegmentOffset_1, uint64_t loadSegmentOffset_4,
                                       const char* kernelName, int deviceId, const std::vector<std::string>& options,
                                       VQmod_st* module);

    // ---- Look-ups in start-up fat binaries (shared lock) ----

    vqc_status_t StatGetTotalImageSize(int deviceId, size_t& totalSize);
    vqc_status_t StatGetImageInfo(ImageInfo** imageInfo, const void* hostFunction, const void* hostVar, int deviceId);
    vqc_status_t StatGetAllImageInfo(int deviceId, std::vector<ImageInfo*>& imageInfos);
    vqc_status_t StatGetAllHostFunctions(int deviceId, std::vector<const void*>& hostFunctions);
    vqc_status_t StatGetKernelName(const char** kernelName, const void* hostFunction);
    vqc_status_t StatGetFunc(VQfunc_st** function, const void* hostFunction, int deviceId);
    vqc_status_t StatGetSymbol(void** hostFunction, VQfunc_st* function);
    vqc_status_t StatGetKernel(Kernel** kernel, const void* hostFunction, int deviceId, bool kernelIsDynamicParallelism);
    vqc_status_t StatGetGlobalVar(void** devPtr, size_t* size, const void* hostVar, int deviceId);
    vqc_status_t StatGetGlobalByHostImage(void** devPtr, size_t* size, const char* globalName, int deviceId,
                                          ivqImage_t* image);
    vqc_status_t StatGetDataSegmentInfo(size_t& offset, size_t& size, const void* hostFunction, int deviceId);
    vqc_status_t StatGetDeviceMallocHeapInfo(size_t& heapSize, const void* hostFunction, int deviceId);
    vqc_status_t StatGetManagedVarsInfo(std::unordered_map<const void*, std::pair<void*, size_t>>& hostManagedVars);
    vqc_status_t StatGetRelocationSectionCount(size_t& count, ivqImage_t* image);
    vqc_status_t StatGetRelocationEntryCount(size_t& count, size_t sectionIndex, ivqImage_t* image);
    vqc_status_t StatGetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                             ivqImage_t* image);
    vqc_status_t StatGetDynamicParallelismKernelInfo(
        std::unordered_map<std::string, dynamicParallelismKernelinfo>& infos, int deviceId, ivqImage_t* image);
    vqc_status_t StatGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* image, const void* hostFunction,
                                                   bool kernelIsDynamicParallelism);

    // ---- Library kernels (exclusive lock) ----

    // A kernel registered twice keeps its first library (info line).
    vqc_status_t RegisterLibraryKernel(VQfunc_st* kernel, VQlibrary_st* lib);
    vqc_status_t UnregisterLibraryKernel(VQfunc_st* kernel);
    // 1 for a kernel not registered (`*lib` untouched).
    vqc_status_t GetKernelLibrary(VQfunc_st* kernel, VQlibrary_st** lib);

    // ---- Run-time modules (vqc_co_database_module.cpp) ----
    //
    // Loads, unloads, ModuleUnloadImage and ModuleCleanManagedVarInfo hold
    // the lock exclusively, the other look-ups shared. An operation given a
    // handle not in dynCO_map_ logs its not-found line and gives 500. A
    // failed load leaves the caller's handle null and the registry as it
    // was.

    vqc_status_t ModuleLoadFile(VQmod_st** module, const char* fileName);
    vqc_status_t ModuleLoadFatBinary(VQmod_st** module, const void* fatbin);
    // The options reach only the link of bitcode and device objects: only
    // there is a code outside the enumeration refused (1, with an err line);
    // a fat binary or a device executable loads whatever they hold.
    vqc_status_t ModuleLoadData(VQmod_st** module, const void* image, unsigned int numOptions, vqcJitOption* options,
                                void** optionValues);
    // The load from `length` bytes held at `image` (the form a file load
    // takes once the file is read): nothing past them is read.
    vqc_status_t ModuleLoadDataWithLength(VQmod_st** module, const void* image, size_t length);
    vqc_status_t ModuleUnload(VQmod_st* module);
    // Frees the staged copy of a module expanded from a compressed artifact
    // (nothing points into it); other modules keep theirs until unload. 0.
    vqc_status_t ModuleUnloadImage(VQmod_st* module);
    vqc_status_t ModuleGetImageInfo(ImageInfo** imageInfo, VQmod_st* module, int deviceId);
    vqc_status_t ModuleGetFunction(VQfunc_st** function, VQmod_st* module, const char* kernelName, int deviceId);
    vqc_status_t ModuleGetAllKernelNames(std::vector<std::string>& names, VQmod_st* module, int deviceId);
    vqc_status_t ModuleGetAllVariableNames(std::vector<std::string>& names, VQmod_st* module, int deviceId);
    vqc_status_t ModuleGetModule(VQmod_st** module, VQfunc_st* function);
    vqc_status_t ModuleDynGlobalVar(void** devPtr, size_t* bytes, VQmod_st* module, const char* name);
    vqc_status_t ModuleDynGlobalVarByHostImage(void** devPtr, size_t* bytes, VQmod_st* module, const char* name,
                                               ivqImage_t* hostImage);
    vqc_status_t ModuleGetDataSegmentInfo(size_t& offset, size_t& size, VQmod_st* module, int deviceId);
    vqc_status_t ModuleGetDeviceMallocHeapInfo(size_t& heapSize, VQmod_st* module, int deviceId);
    vqc_status_t ModuleGetManagedVarInfoList(VQmod_st* module,
                                             std::unordered_map<std::string, std::pair<size_t, size_t>>& list);
    vqc_status_t ModuleCleanManagedVarInfo(VQmod_st* module);
    vqc_status_t ModuleGetModuleList(std::vector<VQmod_st*>& modules);
    vqc_status_t ModuleGetRelocationSectionCount(size_t& count, VQmod_st* module, ivqImage_t* hostImage);
    vqc_status_t ModuleGetRelocationEntryCount(size_t& count, size_t sectionIndex, VQmod_st* module,
                                               ivqImage_t* hostImage);
    vqc_status_t ModuleGetRelocationEntryValue(RelocationEntry& entry, size_t entryIndex, size_t sectionIndex,
                                               VQmod_st* module, ivqImage_t* hostImage);
    vqc_status_t ModuleGetRecompileKernelByHostImage(Kernel** kernel, ivqImage_t* hostImage, const char* kernelName,
                                                     VQmod_st* module);
    vqc_status_t ModuleGetTotalImageSize(int deviceId, size_t& totalSize);
    // Expect the lock held exclusively. ModuleLoadWithoutLock: a file name
    // or an image (a bare address, or `length` bytes when `lengthKnown`).
    vqc_status_t ModuleLoadWithoutLock(VQmod_st** module, const char* fileName, const void* image, size_t length,
                                       bool lengthKnown, unsigned int numOptions, vqcJitOption* options,
                                       void** optionValues) REQUIRES(mutex_, registryLock);
    vqc_status_t ModuleUnloadWithoutLock(VQmod_st* module) REQUIRES(mutex_, registryLock);
    // Files `child` (loaded, recompiled from `parent`) under its parent: in
    // the parent's recompile_module_list and, as recompiled images, in the
    // parent's image maps. Unloading the child undoes both. 500 when either
    // handle is not loaded, 1 when the child has a parent already or would
    // become its own ancestor.
    vqc_status_t ModuleAttachChildWithoutLock(VQmod_st* parent, VQmod_st* child) REQUIRES(mutex_, registryLock);

private:
    // A module from a copy of `size` bytes of `image`, or from the block
    // `image` itself (a file's bytes as classification read them).
    vqc_status_t ModuleLoadImpl(VQmod_st** module, const void* image, size_t size) REQUIRES(mutex_, registryLock);
    vqc_status_t ModuleLoadImpl(VQmod_st** module, MallocPtr<unsigned char> image, size_t size)
        REQUIRES(mutex_, registryLock);
    // Loads the module whose image `made` has staged and files it.
    vqc_status_t ModuleLoadStaged(VQmod_st** module, std::unique_ptr<DynamicCodeObject> made)
        REQUIRES(mutex_, registryLock);
    // The loaded module of a handle; null after the operation's not-found
    // line.
    DynamicCodeObject* ModuleFind(VQmod_st* module, const char* operation) const REQUIRES_SHARED(mutex_);
    // Owns the modules.
    std::unordered_map<VQmod_st*, std::unique_ptr<DynamicCodeObject>> dynCO_map_ GUARDED_BY(mutex_);

public:
    // ---- Launch configurations (no lock: the calling thread's stack) ----

    // Static: they use no member, so a launch stub may still push and pop
    // from an exit handler that runs after the registry is gone.
    static void ConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, VQstream_st* stream);
    // Moves the newest record into `exec`; an empty stack leaves it as is.
    static void PopExec(ivqExec_t& exec);

    // ---- State ----

    // The current device's architecture; empty when it has none. Expects
    // the lock held.
    std::string CurrentDeviceNameWithoutLock() const REQUIRES_SHARED(mutex_);
    int CurrentDeviceId() const;

    // True once the library's registry has been destroyed (at process exit):
    // exports called later (from a host library unloaded late) do nothing.
    static bool Gone() { return gone_.load(std::memory_order_acquire); }

    static CODatabase coDatabase_;

private:
    friend struct CODatabaseTestAccess;

    vqc_status_t SetCurrentDeviceWithoutLock(int deviceId) REQUIRES(mutex_);
    void ProbeLlvmVersion();
    // Digests the slots a digest left empty for want of memory, if any:
    // the first form takes the lock exclusively when there are some (a
    // look-up calls it before its shared hold), the second expects it held.
    void DigestPendingSlots() EXCLUDES(mutex_);
    void DigestPendingSlotsWithoutLock() REQUIRES(mutex_, registryLock);
    // Expects the lock held exclusively.
    vqc_status_t StatDigestFatBinary(const void* data, FatBinaryInfo*& slot) REQUIRES(mutex_, registryLock);
    // The function handles with a library that removing the fat binary
    // may delete, with their stubs. Expects the lock held.
    std::vector<std::pair<const void*, VQfunc_st*>> LibraryKernelsOf(FatBinaryInfo** modules) const
        REQUIRES_SHARED(mutex_);

    BuildProgram& buildProgram_;
    // Set last by Init, under the exclusive hold; read without the lock.
    std::atomic<bool> initialized_{false};
    // Whether the static code object has slots left empty by a digest that
    // ran out of memory: written under the exclusive hold, read without the
    // lock by look-ups (so that they take the exclusive hold only then).
    std::atomic<bool> digestPending_{false};
    std::once_flag probeOnce_;
    // The registry lock. Lock order: the build object's recompile-probe
    // mutex, then this lock, then a code object's lock. Never taken twice
    // on one thread: operations called under it have forms that expect it
    // held ("WithoutLock", declared REQUIRES). Its guards (RegistryWriteLock,
    // RegistryReadLock) also take registryLock, the name under which the
    // tables the build object and the code objects keep for the registry
    // show this lock.
    mutable RwLock mutex_;
    // The static code object's own lock guards only its handle cache, and is
    // taken after this one.
    StaticCodeObject statCO_ GUARDED_BY(mutex_);
    std::unordered_map<int, std::string> deviceList_ GUARDED_BY(mutex_);
    int currentDeviceId_ GUARDED_BY(mutex_) = 0;
    std::unordered_map<VQfunc_st*, VQlibrary_st*> library_kernels_ GUARDED_BY(mutex_);

    static std::atomic<bool> gone_;

    // ---- JIT link states (src/vqc_linker.cpp): only the adders' input
    // check and LinkComplete's read of the current device hold the registry
    // lock, shared ----
public:
    // Arguments are judged in this order: the state (or the handle output),
    // then the option arrays, then the values: an input type or an option
    // code outside its enumeration is 1 with an err line naming the export.
    // The input type is read by reference as the integer a C caller passed,
    // never loaded as the enumeration before it is judged.
    //
    // A null handle output is 1. A live state in the output is destroyed
    // and replaced; any other value there is overwritten, never followed.
    vqc_status_t LinkCreate(unsigned numOptions, vqcJitOption* options, void** optionValues,
                            ivqLinkState_t** stateOut);
    // 400 for a state not in the table. The input is classified under a
    // shared hold of mutex_ (the device and ISA tables it reads are written
    // under the exclusive one); nothing else of the link takes it.
    vqc_status_t LinkAddData(ivqLinkState_t* state, const vqcJitInputType& type, void* data, size_t size,
                             const char* name, unsigned numOptions, vqcJitOption* options, void** optionValues);
    vqc_status_t LinkAddFile(ivqLinkState_t* state, const vqcJitInputType& type, const char* path,
                             unsigned numOptions, vqcJitOption* options, void** optionValues);
    // 1 for a null data output; 400 for a state not in the table or
    // completed. Links for the current device (its name read under a brief
    // shared hold of mutex_), then under no lock.
    vqc_status_t LinkComplete(ivqLinkState_t* state, void** dataOut, size_t* sizeOut);
    vqc_status_t LinkDestroy(ivqLinkState_t* state);

private:
    // Guards linkers_map_ only: held for a look-up, an insert or an erase,
    // never across a link, never together with mutex_ (released before an
    // adder takes mutex_). Using one state from two threads at once is the
    // caller's error. States still open at exit are not deleted (a host's
    // exit code may still read their results).
    Mutex linkers_mutex_;
    // The handle (the state's own address) to the vqc::Linker (vqc_linker.h).
    std::unordered_map<ivqLinkState_t*, class Linker*> linkers_map_ GUARDED_BY(linkers_mutex_);
    // The state behind a handle, or null; the handle is only compared,
    // never followed. takeOutLinker also takes it out of the table.
    class Linker* findLinker(ivqLinkState_t* state) EXCLUDES(linkers_mutex_);
    class Linker* takeOutLinker(ivqLinkState_t* state) EXCLUDES(linkers_mutex_);

    // ---- Online programs (defined in vqc_program.cpp) ----
public:
    // Every failure is VQC_STATUS_ERROR_INVALID_VALUE (1). Create, build and
    // destroy hold the lock exclusively; the adders and getters hold it
    // shared for their whole call, so a program is never freed under them.
    // A null handle variable is 1; then a language other than TOVU or OPENCL
    // is 1 with an err line, before anything changes. The language is read
    // by reference as the integer a C caller passed, never loaded as the
    // enumeration before it is judged.
    vqc_status_t ProgramCreate(vqcProgram_t* prog, const Language& language);
    // Keeps the text up to its first NUL byte, reading at most `length`.
    vqc_status_t ProgramAddSourceCode(vqcProgram_t prog, const char* source, size_t length);
    vqc_status_t ProgramAddBinary(vqcProgram_t prog, const void* binary, size_t size);
    vqc_status_t ProgramAddLinkData(vqcProgram_t prog, const void* data, size_t size);
    // A null among the first numOptions options, or header lists of
    // different lengths: 1, nothing built.
    vqc_status_t ProgramBuild(vqcProgram_t prog, int numOptions, const char* const* options,
                              const std::vector<std::string>& headers, const std::vector<std::string>& headerNames,
                              const std::string& deviceName, CL_OPERATION_TYPE operation);
    // The bytes stay the program's, valid until its next build for that
    // device or its destruction.
    vqc_status_t ProgramGetBinary(vqcProgram_t prog, char** binary);
    vqc_status_t ProgramGetBinarySize(vqcProgram_t prog, size_t* size);
    vqc_status_t ProgramDestroy(vqcProgram_t* prog);

    // One bitcode (to a fat binary) or device-object (to a device
    // executable) image built for the current device. The image is read
    // from `fileName` when null; `imageLength` is the number of bytes held
    // at `image` (kLengthUnknown for a bare address, whose headers then give
    // it). `*out` must be null; on success it receives a malloc'd buffer the
    // caller frees. The first form takes the lock exclusively; the second
    // expects the caller to hold it (it is called from outside the registry,
    // so it names the lock as registryLock).
    static constexpr size_t kLengthUnknown = SIZE_MAX;
    vqc_status_t BuildProgramWithLock(const void* image, const char* fileName, vqcDataType type, void** out,
                                      size_t* outSize, size_t imageLength = kLengthUnknown);
    vqc_status_t BuildProgramWithoutLock(const void* image, const char* fileName, vqcDataType type, void** out,
                                         size_t* outSize, uint32_t numOptions, vqcJitOption* options,
                                         void** optionValues, size_t imageLength = kLengthUnknown)
        REQUIRES(registryLock);

private:
    // For the analysis only, at run time nothing: a caller outside the
    // registry names its hold of mutex_ as registryLock, and this makes it
    // mutex_ again (the library has one registry).
    void lockHeldAsRegistryLock() const REQUIRES(registryLock) ASSERT_CAPABILITY(mutex_) {}
    Program* findProgramWithoutLock(vqcProgram_t prog) const REQUIRES_SHARED(mutex_);
    // The programs are owned.
    std::unordered_map<ivqcProgram_t*, Program*> program_map_common_ GUARDED_BY(mutex_);

    // ---- Runtime compilation (src/vqc_rtc.cpp) ----
public:
    // Programs (program_map_, apart from the online programs' table):
    // create, compile, destroy, adding a name expression and asking for a
    // lowered name hold the lock exclusively throughout; the four getters
    // hold it shared. The size-then-copy pairs rely on the caller not
    // compiling between them.
    vqcrtc_result_t RtcCreateProgram(vqrtcProgram_t* prog, const char* src, const char* name, int numHeaders,
                                     const char* const* headers, const char* const* includeNames);
    vqcrtc_result_t RtcAddNameExpression(vqrtcProgram_t prog, const char* name_expression);
    vqcrtc_result_t RtcCompileProgram(vqrtcProgram_t prog, int numOptions, const char* const* options);
    vqcrtc_result_t RtcGetBitcodeSize(vqrtcProgram_t prog, size_t* bitcodeSizeRet);
    vqcrtc_result_t RtcGetBitcode(vqrtcProgram_t prog, char* bitcode);
    vqcrtc_result_t RtcGetProgramLogSize(vqrtcProgram_t prog, size_t* logSizeRet);
    vqcrtc_result_t RtcGetProgramLog(vqrtcProgram_t prog, char* log);
    // The name points into storage the registry keeps for its whole life.
    vqcrtc_result_t RtcGetLoweredName(vqrtcProgram_t prog, const char* name_expression, const char** lowered_name);
    vqcrtc_result_t RtcDestroyProgram(vqrtcProgram_t* prog);
    // The enumerator's name of a result from 0 to 11; any other value is
    // logged and gives null. Takes the caller's integer: a C caller may pass
    // any value where the export declares the enumeration.
    static const char* RtcGetErrorString(long long result);
    // Fixed values, no lock, no log: version 1.0, the architectures 500
    // and 1100. A null pointer is VQCRTC_RESULT_ERROR_INVALID_INPUT.
    static vqcrtc_result_t RtcVersion(int* major, int* minor);
    static vqcrtc_result_t RtcGetNumSupportedArchs(int* numArchs);
    static vqcrtc_result_t RtcGetSupportedArchs(int* supportArchs);
    // The text's index in nameExpression_, adding an entry for a new text;
    // takes the lock exclusively.
    uint32_t AddNameExpression(const std::string& nameExpression);

private:
    Program* findRtcProgramWithoutLock(vqrtcProgram_t prog) const REQUIRES_SHARED(mutex_);
    uint32_t AddNameExpressionWithoutLock(const std::string& nameExpression) REQUIRES(mutex_);
    // Expression text -> (normalised expression, latest lowered name,
    // index), shared by every program, never shrinking.
    NameExpressionTable nameExpression_ GUARDED_BY(mutex_);
    // The lowered names handed to callers: a pointer stays valid until the
    // registry goes.
    LoweredNameStore loweredNames_ GUARDED_BY(mutex_);
    // The runtime-compilation programs, owned: the registry's destruction
    // deletes those left.
    std::unordered_map<ivqrtcProgram_t*, std::unique_ptr<Program, RtcProgramDeleter>> program_map_
        GUARDED_BY(mutex_);
};

namespace detail {
void logLateCall(const char* exportName) noexcept;
}

// The body of an export that reaches the registry, run inside the export's
// try block (guardExport). After the library's registry is destroyed the
// body does not run: the export logs and gives its unknown result (999, a
// null handle, nothing).
template <typename Body>
auto callRegistry(const char* exportName, Body&& body) noexcept {
    using R = std::invoke_result_t<Body&, CODatabase&>;
    return guardExport(exportName, [&]() -> R {
        if (CODatabase::Gone()) {
            detail::logLateCall(exportName);
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return defaultExportFailure<R>().unknown;
            }
        }
        return body(CODatabase::coDatabase_);
    });
}

}  // namespace vqc
