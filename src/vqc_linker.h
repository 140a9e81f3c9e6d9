// JIT link states: a caller collects bitcode, device objects, host objects,
// static libraries and fat binaries, as bytes or files, and links them once
// into one wrapped-bitcode result; the driver's logs go into buffers the
// caller handed over when the state was made.
//
// The registry keeps the live states (CODatabase::linkers_map_) and offers
// LinkCreate, LinkAddData, LinkAddFile, LinkComplete and LinkDestroy; the
// state itself is the Linker below.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vqc/vqc_global.h"
#include "vqc_build_data.h"
#include "vqc_registry_lock.h"

namespace vqc {

class BuildProgram;

// The options of a link state. Only the four log-buffer codes have an
// effect; every other code is accepted and ignored. The buffers are the
// caller's, never owned.
class JitOptions {
public:
    JitOptions() = default;
    ~JitOptions();
    JitOptions(const JitOptions&) = delete;
    JitOptions& operator=(const JitOptions&) = delete;

    // False, with an err line, when `numOptions` is not 0 and either array
    // is null: entries that are not there are never read.
    static bool HasArrays(unsigned numOptions, const vqcJitOption* options, void* const* optionValues);

    // Reads the `numOptions` entries: code 3 and 5 take entry i as the info
    // and error buffer, codes 4 and 6 the entry's own pointer-sized value as
    // their capacity; a later entry replaces an earlier one. False (nothing
    // stored) when HasArrays refuses.
    bool AddOptions(unsigned numOptions, vqcJitOption* options, void** optionValues);

    // Copy a log into the buffer of that kind. A null buffer or a capacity
    // of 0 gets nothing; otherwise the buffer always ends up a C string: at
    // most capacity - 1 bytes of the log, then a zero byte. A null log
    // counts as an empty one.
    void SaveToInfoLogBuffer(const void* log, size_t length);
    void SaveToErrorLogBuffer(const void* log, size_t length);

    unsigned numOptions_ = 0;
    vqcJitOption* options_ = nullptr;
    void** optionValues_ = nullptr;
    void* infoLogBuffer_ = nullptr;
    size_t infoLogBufferSizeBytes_ = 0;
    void* errorLogBuffer_ = nullptr;
    size_t errorLogBufferSizeBytes_ = 0;
    const char** globalSymbolNames_ = nullptr;
    void** globalSymbolAddresses_ = nullptr;
    size_t globalSymbolCount_ = 0;
    const char** referencedKernelNames_ = nullptr;
    size_t referencedKernelCount_ = 0;
    const char** referencedVariableNames_ = nullptr;
    size_t referencedVariableCount_ = 0;
    int unusedDeviceVariables_ = 0;
    // Handed to the build; always empty.
    std::vector<std::string> compilerOptions_;
};

// One link state. Its handle (ivqLinkState_t*) is its own address. Not for
// use from two threads at once; distinct states may link at the same time.
class Linker {
public:
    // The result record (kind bitcode, no device yet) and the options; the
    // arrays must have passed JitOptions::HasArrays. Throws std::bad_alloc
    // when memory runs out.
    Linker(BuildProgram& build, unsigned numOptions, vqcJitOption* options, void** optionValues);
    // The inputs and the result record go with their owners, with the
    // result bytes that Complete handed out.
    ~Linker();
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;

    // The classification of the input (its status when it fails), then the
    // declared type against the classified kind: 200 for an unknown kind, a
    // host object declared as anything but vqcJitInputObject, anything else
    // declared as vqcJitInputObject, and bitcode or a fat binary declared
    // as vqcJitInputDeviceObject. `kind` is the classified kind. The
    // classification reads the build object's device and ISA tables: the
    // registry lock is held, shared at least.
    vqc_status_t IsDataTypeValid(vqcJitInputType type, const void* data, size_t size, vqcDataType& kind)
        REQUIRES_SHARED(registryLock);
    vqc_status_t IsDataTypeValid(vqcJitInputType type, const char* path, vqcDataType& kind)
        REQUIRES_SHARED(registryLock);

    // Add one input (a file is read by the build; bytes are copied, named
    // `name` + "_" + six hexadecimal digits). A refused input leaves the
    // state as it was. The per-input options have no effect. Like every
    // operation of the state, they throw std::bad_alloc when memory runs
    // out (the export turns it into VQC_STATUS_ERROR_OUT_OF_MEMORY), the
    // state as it was.
    vqc_status_t AddFile(vqcJitInputType type, const char* path, unsigned numOptions, vqcJitOption* options,
                         void** optionValues) REQUIRES_SHARED(registryLock);
    vqc_status_t AddData(vqcJitInputType type, void* data, size_t size, const char* name, unsigned numOptions,
                         vqcJitOption* options, void** optionValues) REQUIRES_SHARED(registryLock);

    // Links the inputs into bitcode for `deviceName` and copies the build's
    // logs into the caller's buffers. Each attempt builds from fresh copies
    // of the inputs as added (the build converts its inputs in place), so a
    // failed attempt (VQC_STATUS_ERROR_INVALID_SOURCE) may be repeated.
    // Without inputs: success with null and 0. The outputs may be null.
    // Runs under no registry lock.
    vqc_status_t Complete(void** data, size_t* size, std::string deviceName) EXCLUDES(registryLock);

    bool IsCompleted() const { return isCompleted_; }
    const std::vector<InputData*>& Inputs() const { return linkedDatas_.records(); }

private:
    // Appends a record the build object just made (null: memory ran out).
    vqc_status_t append(InputData* input);

    BuildProgram& build_;
    InputDataList linkedDatas_;
    OutputDataPtr outData_;
    JitOptions jitOptions_;
    bool isCompleted_ = false;
};

}  // namespace vqc
