/*
 * Implements JIT link states and the registry exports that drive them. LinkCreate makes a Linker
 * and files it in linkers_map_ under its own address; LinkAddData and LinkAddFile find it, check
 * the enum codes, then classify and append the input under the shared registry lock. LinkComplete
 * reads the current device name under that lock, and Complete builds fresh copies of the inputs
 * with no lock held. LinkDestroy takes the state out of the table and deletes it. Each export runs
 * inside guardExport, which turns a std::bad_alloc thrown here into a status.
 */
#include "vqc_linker.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "utils/log.h"
#include "utils/uuid.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_export_guard.h"

namespace vqc {

// ---------------------------------------------------------------------------
// Options

namespace {

// The caller reads the buffer as a C string: it always gets its zero byte,
// even when the log is cut short.
void copyLog(void* buffer, size_t capacity, const void* log, size_t length) {
    // A null buffer or a capacity of 0 gets nothing, not even a zero byte, because there is no
    // room for one.
    if (buffer == nullptr || capacity == 0) return;
    if (log == nullptr) length = 0;
    // Capacity 8 with a 20-byte log copies 7 bytes and puts the zero at index 7. A 5-byte log
    // copies 5 bytes with the zero at index 5. An 8-byte log still copies only 7, since 8 < 8 is
    // false.
    const size_t copied = length < capacity ? length : capacity - 1;
    if (copied != 0) memcpy(buffer, log, copied);
    static_cast<char*>(buffer)[copied] = '\0';
}

}  // namespace

// The buffers belong to the caller, so the destructor only forgets them and frees nothing.
JitOptions::~JitOptions() {
    infoLogBuffer_ = nullptr;
    errorLogBuffer_ = nullptr;
}

bool JitOptions::HasArrays(unsigned numOptions, const vqcJitOption* options, void* const* optionValues) {
    // With numOptions 0, null arrays pass, and AddOptions then reads no entries.
    if (numOptions == 0 || (options != nullptr && optionValues != nullptr)) return true;
    VQC_LOG_ERR("JitOptions: %u options given without the options or optionValues array\n", numOptions);
    return false;
}

bool JitOptions::AddOptions(unsigned numOptions, vqcJitOption* options, void** optionValues) {
    if (!HasArrays(numOptions, options, optionValues)) return false;
    for (unsigned i = 0; i < numOptions; ++i) {
        void* value = optionValues[i];
        // Size codes take the pointer's own bits as a number: an entry of (void*)256 gives a
        // capacity of 256.
        const size_t number = static_cast<size_t>(reinterpret_cast<uintptr_t>(value));
        // The caller's code may lie outside the enumeration: read as a number.
        std::underlying_type_t<vqcJitOption> code;
        // The raw underlying value is copied out, so a code outside the enumeration is read as a
        // number and falls to the default case.
        memcpy(&code, &options[i], sizeof(code));
        switch (code) {
            case vqcJitOptionInfoLogBuffer: infoLogBuffer_ = value; break;
            case vqcJitOptionInfoLogBufferSizeBytes: infoLogBufferSizeBytes_ = number; break;
            case vqcJitOptionErrorLogBuffer: errorLogBuffer_ = value; break;
            case vqcJitOptionErrorLogBufferSizeBytes: errorLogBufferSizeBytes_ = number; break;
            default: break;
        }
    }
    return true;
}

void JitOptions::SaveToInfoLogBuffer(const void* log, size_t length) {
    copyLog(infoLogBuffer_, infoLogBufferSizeBytes_, log, length);
}

void JitOptions::SaveToErrorLogBuffer(const void* log, size_t length) {
    copyLog(errorLogBuffer_, errorLogBufferSizeBytes_, log, length);
}

// ---------------------------------------------------------------------------
// Link states

namespace {

// A record the build object made; its creators answer null when memory
// runs out, which a link state reports as the exception the export turns
// into its status.
InputDataPtr made(InputData* record) {
    // The creators report a lack of memory as null. It is raised here before any ownership is
    // taken, so nothing is appended or replaced.
    if (record == nullptr) throw std::bad_alloc();
    return InputDataPtr(record);
}

OutputDataPtr made(OutputData* record) {
    if (record == nullptr) throw std::bad_alloc();
    return OutputDataPtr(record);
}

// A fresh copy of an input as it was added (the build converts its inputs
// in place).
InputDataPtr copyOf(BuildProgram& build, const InputData& input) {
    // Inputs added as bytes are copied from their bytes and the others from their file path.
    // isHeaderFile and language are set afterwards because neither creator takes them.
    InputDataPtr copy = made(input.data != nullptr ? build.CreateInputData(input.data, input.dataSize, input.dataName,
                                                                           input.type, input.originOptions)
                                                   : build.CreateInputData(input.filePath, input.dataName,
                                                                           input.type, input.originOptions));
    copy->isHeaderFile = input.isHeaderFile;
    copy->language = input.language;
    return copy;
}

// Whether the declared type admits the classified kind.
vqc_status_t acceptKind(vqcJitInputType type, vqcDataType kind) {
    // Worked case: a host object declared as vqcJitInputBitcode makes the left side true and the
    // right side false, which gives the invalid-image status. An unknown kind never reaches the
    // later checks.
    if (kind == vqcDataUnknown) return VQC_STATUS_ERROR_INVALID_IMAGE;
    if ((kind == vqcDataTypeObject) != (type == vqcJitInputObject)) return VQC_STATUS_ERROR_INVALID_IMAGE;
    if ((kind == vqcDataTypeBitcode || kind == vqcDataTypeFatbinary) && type == vqcJitInputDeviceObject) {
        return VQC_STATUS_ERROR_INVALID_IMAGE;
    }
    return VQC_STATUS_SUCCESS;
}

}  // namespace

Linker::Linker(BuildProgram& build, unsigned numOptions, vqcJitOption* options, void** optionValues)
    : build_(build), outData_(made(build.CreateOutputData(vqcDataTypeBitcode, ""))) {
    // The result is ignored: LinkCreate has already checked the arrays with HasArrays before
    // constructing.
    jitOptions_.AddOptions(numOptions, options, optionValues);
}

Linker::~Linker() { isCompleted_ = false; }

vqc_status_t Linker::IsDataTypeValid(vqcJitInputType type, const void* data, size_t size, vqcDataType& kind) {
    size_t objectSize = 0;
    // Only the kind is used; the object size the build reports is dropped.
    const vqc_status_t status = build_.GetDataType(data, size, kind, objectSize);
    return status != VQC_STATUS_SUCCESS ? status : acceptKind(type, kind);
}

vqc_status_t Linker::IsDataTypeValid(vqcJitInputType type, const char* path, vqcDataType& kind) {
    size_t objectSize = 0;
    // The kind starts unknown, so it holds no stale value when GetFileType fails.
    kind = vqcDataUnknown;
    const vqc_status_t status = build_.GetFileType(path, kind, objectSize);
    return status != VQC_STATUS_SUCCESS ? status : acceptKind(type, kind);
}

vqc_status_t Linker::append(InputData* input) {
    // A null record throws before push_back, which leaves the list as it was.
    linkedDatas_.push_back(made(input));
    return VQC_STATUS_SUCCESS;
}

vqc_status_t Linker::AddFile(vqcJitInputType type, const char* path, unsigned numOptions, vqcJitOption* options,
                             void** optionValues) {
    vqcDataType kind = vqcDataUnknown;
    const vqc_status_t status = IsDataTypeValid(type, path, kind);
    if (status != VQC_STATUS_SUCCESS) return status;
    JitOptions perInput;
    // Classification comes first, so its failure status wins over bad option arrays. The per-input
    // options are only checked, then discarded with the local.
    if (!perInput.AddOptions(numOptions, options, optionValues)) return VQC_STATUS_ERROR_INVALID_VALUE;
    // File inputs are stored with an empty name and no options, under the classified kind.
    return append(build_.CreateInputData(std::string(path), "", kind, {}));
}

vqc_status_t Linker::AddData(vqcJitInputType type, void* data, size_t size, const char* name, unsigned numOptions,
                             vqcJitOption* options, void** optionValues) {
    // A null name counts as empty, which gives a name that starts with the underscore. The name is
    // built before classification, so refused inputs also generate a suffix.
    const std::string dataName = std::string(name != nullptr ? name : "") + "_" + generate_hex(3);
    vqcDataType kind = vqcDataUnknown;
    const vqc_status_t status = IsDataTypeValid(type, data, size, kind);
    if (status != VQC_STATUS_SUCCESS) return status;
    JitOptions perInput;
    if (!perInput.AddOptions(numOptions, options, optionValues)) return VQC_STATUS_ERROR_INVALID_VALUE;
    return append(build_.CreateInputData(data, size, dataName, kind, {}));
}

vqc_status_t Linker::Complete(void** data, size_t* size, std::string deviceName) {
    // Without inputs no build runs, and the record made by the constructor is returned.
    if (!linkedDatas_.empty()) {
        // The inputs of this attempt, released when it ends (the build may
        // have replaced some of them by others).
        InputDataList inputs;
        // All copies are made before outData_ is touched, so running out of memory here leaves the
        // previous result in place.
        for (const InputData* input : linkedDatas_.records()) inputs.push_back(copyOf(build_, *input));
        // A fresh record per attempt: nothing of a failed attempt (its
        // folder, its logs) carries over.
        outData_ = made(build_.CreateOutputData(vqcDataTypeBitcode, deviceName));
        const bool built = build_.Build(inputs.records(), outData_.get(), jitOptions_.compilerOptions_);
        // Both logs are copied whether or not the build succeeded, so a failed attempt's error log
        // reaches the caller.
        jitOptions_.SaveToInfoLogBuffer(outData_->logInfo, outData_->logInfoSize);
        jitOptions_.SaveToErrorLogBuffer(outData_->logError, outData_->logErrorSize);
        // isCompleted_ stays false, so the caller may try again.
        if (!built) return VQC_STATUS_ERROR_INVALID_SOURCE;
    }
    if (data != nullptr) *data = outData_->data;
    if (size != nullptr) *size = outData_->dataSize;
    // Set only on success; LinkComplete then refuses this state.
    isCompleted_ = true;
    return VQC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The registry's table of link states

namespace {

// A handle is only turned back into a Linker after findLinker or takeOutLinker has found it in the
// table, so an unknown pointer is never dereferenced.
ivqLinkState_t* handleOf(Linker* linker) { return reinterpret_cast<ivqLinkState_t*>(linker); }

}  // namespace

// The table lock covers only the look-up; the pointer is used after the lock is given back.
Linker* CODatabase::findLinker(ivqLinkState_t* state) {
    MutexLock lock(linkers_mutex_);
    auto it = linkers_map_.find(state);
    return it != linkers_map_.end() ? it->second : nullptr;
}

// Removal under the lock lets exactly one caller take ownership, and a second destroy of the same
// handle finds nothing.
Linker* CODatabase::takeOutLinker(ivqLinkState_t* state) {
    MutexLock lock(linkers_mutex_);
    auto it = linkers_map_.find(state);
    if (it == linkers_map_.end()) return nullptr;
    Linker* linker = it->second;
    linkers_map_.erase(it);
    return linker;
}

vqc_status_t CODatabase::LinkCreate(unsigned numOptions, vqcJitOption* options, void** optionValues,
                                    ivqLinkState_t** stateOut) {
    return guardExport("LinkCreate", [&] {
        // Every argument is checked before the Linker is allocated, so a refused call makes
        // nothing.
        if (stateOut == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
        if (!JitOptions::HasArrays(numOptions, options, optionValues)) return VQC_STATUS_ERROR_INVALID_VALUE;
        if (!jitOptionCodesInRange("vqcLinkCreate", numOptions, options, optionValues)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        auto linker = std::make_unique<Linker>(buildProgram_, numOptions, options, optionValues);
        // A live state named by *stateOut is destroyed and replaced: calling LinkCreate twice with
        // the same variable frees the first state.
        ivqLinkState_t* const previous = *stateOut;
        // Goes once the table lock is given back.
        std::unique_ptr<Linker> replaced;
        {
            // The new state is in the table before the one it replaces goes:
            // a call that runs out of memory changes nothing.
            MutexLock lock(linkers_mutex_);
            linkers_map_.emplace(handleOf(linker.get()), linker.get());
            auto it = linkers_map_.find(previous);
            // The guard keeps the state just filed from being deleted.
            if (it != linkers_map_.end() && it->second != linker.get()) {
                replaced.reset(it->second);
                linkers_map_.erase(it);
            }
        }
        // Destroyed after the table lock is given back, so the Linker's destructor never runs
        // under linkers_mutex_.
        replaced.reset();
        *stateOut = handleOf(linker.release());
        return VQC_STATUS_SUCCESS;
    });
}

vqc_status_t CODatabase::LinkAddData(ivqLinkState_t* state, const vqcJitInputType& type, void* data, size_t size,
                                     const char* name, unsigned numOptions, vqcJitOption* options,
                                     void** optionValues) {
    return guardExport("LinkAddData", [&] {
        Linker* linker = findLinker(state);
        if (linker == nullptr) return VQC_STATUS_ERROR_INVALID_HANDLE;
        long long kind = 0;
        // enumInRange limits the type to the range from bitcode to library and gives its value in
        // `kind`, which is cast back only after that check.
        if (!enumInRange("vqcLinkAddData", "input type", type, vqcJitInputBitcode, vqcJitInputLibrary, kind) ||
            !jitOptionCodesInRange("vqcLinkAddData", numOptions, options, optionValues)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        // The input's classification reads the build object's device and
        // ISA tables, which vqcInit and vqcSetDeviceIsa write under the
        // exclusive hold.
        RegistryReadLock lock(mutex_);
        return linker->AddData(static_cast<vqcJitInputType>(kind), data, size, name, numOptions, options,
                               optionValues);
    });
}

vqc_status_t CODatabase::LinkAddFile(ivqLinkState_t* state, const vqcJitInputType& type, const char* path,
                                     unsigned numOptions, vqcJitOption* options, void** optionValues) {
    return guardExport("LinkAddFile", [&] {
        Linker* linker = findLinker(state);
        if (linker == nullptr) return VQC_STATUS_ERROR_INVALID_HANDLE;
        long long kind = 0;
        if (!enumInRange("vqcLinkAddFile", "input type", type, vqcJitInputBitcode, vqcJitInputLibrary, kind) ||
            !jitOptionCodesInRange("vqcLinkAddFile", numOptions, options, optionValues)) {
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        // As LinkAddData. The file is opened non-blocking and must be a
        // regular file: nothing waits on it under the hold.
        RegistryReadLock lock(mutex_);
        return linker->AddFile(static_cast<vqcJitInputType>(kind), path, numOptions, options, optionValues);
    });
}

vqc_status_t CODatabase::LinkComplete(ivqLinkState_t* state, void** dataOut, size_t* sizeOut) {
    return guardExport("LinkComplete", [&] {
        if (dataOut == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
        Linker* linker = findLinker(state);
        // A completed state answers INVALID_HANDLE, so the result of the first completion is never
        // rebuilt.
        if (linker == nullptr || linker->IsCompleted()) return VQC_STATUS_ERROR_INVALID_HANDLE;
        std::string device;
        {
            RegistryReadLock lock(mutex_);
            // The name is copied under the shared lock, which is given back before the long build.
            device = CurrentDeviceNameWithoutLock();
        }
        // The link runs the compiler for long: under no lock at all.
        return linker->Complete(dataOut, sizeOut, device);
    });
}

vqc_status_t CODatabase::LinkDestroy(ivqLinkState_t* state) {
    return guardExport("LinkDestroy", [&] {
        // A null handle skips the look-up; the unique_ptr deletes the state after it has left the
        // table, outside the table lock.
        const std::unique_ptr<Linker> linker(state != nullptr ? takeOutLinker(state) : nullptr);
        return linker != nullptr ? VQC_STATUS_SUCCESS : VQC_STATUS_ERROR_INVALID_HANDLE;
    });
}

}  // namespace vqc
