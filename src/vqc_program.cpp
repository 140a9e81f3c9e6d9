/*
 * Keeps a program's source, headers, added binaries and link data, plus one device program per
 * device name, and builds one of them on request. The registry functions find a program by handle
 * in program_map_common_ under mutex_. Create, build and destroy take the write lock; adding input
 * and reading results take the read lock. A handle is the Program's own address.
 * BuildProgramWithoutLock is a separate path: it builds one device object or wrapped-bitcode image
 * for the current device, with no Program involved, and hands the result bytes to the caller.
 */
#include "vqc_program.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"
#include "vqc_co_database.h"
#include "vqc_elf_image.h"
#include "vqc_option.h"

namespace vqc {

// ---------------------------------------------------------------------------
// Program

Program::Program(Language language, BuildProgram& build) : language_(language), build_(build) {}

Program::Program(const std::string& fileName, const std::string& sourceCode, Language language,
                 const std::vector<std::string>& headers, const std::vector<std::string>& headerNames,
                 BuildProgram& build)
    : headers_(headers),
      headerNames_(headerNames),
      fileName_(fileName),
      sourceCode_(sourceCode),
      language_(language),
      build_(build) {}

// The program is the one owner of the blocks its two lists hold (plain
// pointers: the lists are read as they are, by GetImage and the device
// builds); each leaves through a MallocPtr. The device programs go with
// their map.
Program::~Program() {
    for (void* block : imageArray_) {
        const MallocPtr<void> owned(block);
    }
    for (void* block : linkDataArray_) {
        const MallocPtr<void> owned(block);
    }
}

// Reserving first means the two push_backs below cannot allocate or throw. So either both lists
// gain the block and its size, or, on a failed malloc, neither list changes and nothing is leaked.
bool Program::addCopy(std::vector<void*>& blocks, std::vector<uint64_t>& sizes, const void* bytes, size_t size) {
    // Room first: the block and its size join their lists together.
    blocks.reserve(blocks.size() + 1);
    sizes.reserve(sizes.size() + 1);
    // malloc(0) may give null, which would read as failure; asking for 1 byte keeps null meaning
    // only out of memory.
    MallocPtr<void> copy(malloc(size != 0 ? size : 1));
    if (copy == nullptr) return false;
    memcpy(copy.get(), bytes, size);
    blocks.push_back(copy.release());
    sizes.push_back(size);
    return true;
}

// An existing device program is kept with its log and data; a new one is made only for an unseen
// name. moduleName_ is set either way, so the last device named is the one programBinary reads
// from. The result is always true.
bool Program::AddDeviceProgram(const std::string& deviceName, Language language) {
    auto found = devicePrograms_.find(deviceName);
    if (found == devicePrograms_.end()) {
        auto made = std::make_unique<DevProgram>(fileName_, language, build_);
        made->moduleName_ = deviceName;
        devicePrograms_.emplace(deviceName, std::move(made));
    }
    moduleName_ = deviceName;
    return true;
}

DevProgram* Program::GetDevProgram(const std::string& deviceName) const {
    auto found = devicePrograms_.find(deviceName);
    return found == devicePrograms_.end() ? nullptr : found->second.get();
}

// Inputs are chosen by priority: added binaries, then link data, then source. A program holding
// both binaries and source builds from the binaries. isBuilt_ is only ever set here, so a later
// failed build leaves an earlier success in place.
bool Program::Build(const std::string& deviceName, const std::vector<std::string>& options) {
    DevProgram* device = GetDevProgram(deviceName);
    if (device == nullptr) return false;
    bool built = false;
    if (!imageArray_.empty()) {
        built = device->Build(imageArray_, imageSizeArray_, options);
    } else if (!linkDataArray_.empty()) {
        built = device->Build(linkDataArray_, linkDataSizeArray_, options);
    } else if (!sourceCode_.empty()) {
        built = device->Build(sourceCode_, headers_, headerNames_, options);
    } else {
        // Nothing to build: a C++-dialect program has nothing to do.
        built = language_ == TOVU;
    }
    if (built) isBuilt_ = true;
    return built;
}

// This getter and the three below give null or 0 for a device name that has no device program.
const char* Program::GetDevProgramLog(const std::string& deviceName) const {
    DevProgram* device = GetDevProgram(deviceName);
    return device != nullptr ? device->GetBuildLog() : nullptr;
}

size_t Program::GetDevProgramLogSize(const std::string& deviceName) const {
    DevProgram* device = GetDevProgram(deviceName);
    return device != nullptr ? device->GetBuildLogSize() : 0;
}

const char* Program::GetDevProgramBitcode(const std::string& deviceName) const {
    DevProgram* device = GetDevProgram(deviceName);
    return device != nullptr ? device->GetData() : nullptr;
}

size_t Program::GetDevProgramBitcodeSize(const std::string& deviceName) const {
    DevProgram* device = GetDevProgram(deviceName);
    return device != nullptr ? device->GetDataSize() : 0;
}

// ---------------------------------------------------------------------------
// The registry's program operations

namespace {

// The header that wrapped bitcode starts with. Its bcDataSize field gives the length of the
// bitcode after it.
constexpr size_t kWrapperSize = sizeof(TovuBitCodeWrapper);

// What ProgramGetBinary hands out: the latest build for the program's
// device once built, else the first added binary.
void programBinary(const Program& program, const char*& bytes, size_t& size) {
    // Once built, the binary comes from the device program of the last device passed to
    // AddDeviceProgram.
    if (program.IsBuilt()) {
        bytes = program.GetDevProgramBitcode(program.GetModuleName());
        size = program.GetDevProgramBitcodeSize(program.GetModuleName());
    } else if (!program.GetImage().empty()) {
        // This is the program's own first block, not a copy; ~Program frees it.
        bytes = static_cast<const char*>(program.GetImage().front());
        size = static_cast<size_t>(program.GetImageSize().front());
    } else {
        bytes = nullptr;
        size = 0;
    }
    // Keeps the size at 0 whenever there are no bytes, so ProgramGetBinary and
    // ProgramGetBinarySize agree.
    if (bytes == nullptr) size = 0;
}

}  // namespace

// Expects mutex_ to be held by the caller. Gives null for a handle that is not registered.
Program* CODatabase::findProgramWithoutLock(vqcProgram_t prog) const {
    auto found = program_map_common_.find(prog);
    return found == program_map_common_.end() ? nullptr : found->second;
}

vqc_status_t CODatabase::ProgramCreate(vqcProgram_t* prog, const Language& language) {
    if (prog == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    // Refused before anything changes: the program the variable names stays.
    long long value = 0;
    // value receives the language as a number; the new program takes it cast back to Language.
    if (!enumInRange("vqcProgramCreate", "language", language, TOVU, OPENCL, value)) {
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    RegistryWriteLock lock(mutex_);
    // Only a value that is registered names a program; anything else the
    // variable holds is overwritten untouched.
    auto old = program_map_common_.find(*prog);
    if (old != program_map_common_.end()) {
        // The old program is destroyed when this scope ends, after its entry has been erased.
        const std::unique_ptr<Program> replaced(old->second);
        program_map_common_.erase(old);
    }
    auto program = std::make_unique<Program>(static_cast<Language>(value), buildProgram_);
    vqcProgram_t handle = reinterpret_cast<vqcProgram_t>(program.get());
    // The map takes the pointer before release(). If emplace throws, the unique_ptr still owns the
    // program and frees it.
    program_map_common_.emplace(handle, program.get());
    program.release();
    *prog = handle;
    VQC_LOG_INFO("Create Program Success\n");
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ProgramAddSourceCode(vqcProgram_t prog, const char* source, size_t length) {
    RegistryReadLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr || source == nullptr || length == 0) return VQC_STATUS_ERROR_INVALID_VALUE;
    // The text ends at its first NUL, and never past `length` bytes.
    program->AddSourceCode(std::string(source, strnlen(source, length)));
    program->SetFileName("default.cl");
    VQC_LOG_INFO("Program Add Source Code Success\n");
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ProgramAddBinary(vqcProgram_t prog, const void* binary, size_t size) {
    RegistryReadLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr || binary == nullptr || size == 0) return VQC_STATUS_ERROR_INVALID_VALUE;
    // A false from AddBinary is reported as out of memory.
    if (!program->AddBinary(binary, size)) {
        VQC_LOG_ERR("Program Add Binary: out of memory\n");
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    VQC_LOG_INFO("Program Add Binary Success\n");
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ProgramAddLinkData(vqcProgram_t prog, const void* data, size_t size) {
    RegistryReadLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr || data == nullptr || size == 0) return VQC_STATUS_ERROR_INVALID_VALUE;
    if (!program->AddLinkData(data, size)) {
        VQC_LOG_ERR("Program Add Link Data: out of memory\n");
        return VQC_STATUS_ERROR_OUT_OF_MEMORY;
    }
    VQC_LOG_INFO("Program Add Link Data Success\n");
    return VQC_STATUS_SUCCESS;
}

// Every check is made before the program changes: handle, option array, then matching header
// counts. A failed build still leaves the device program, and its log, registered under
// deviceName.
vqc_status_t CODatabase::ProgramBuild(vqcProgram_t prog, int numOptions, const char* const* options,
                                      const std::vector<std::string>& headers,
                                      const std::vector<std::string>& headerNames, const std::string& deviceName,
                                      CL_OPERATION_TYPE operation) {
    RegistryWriteLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    std::vector<std::string> copied;
    if (!CopyOptions(numOptions, options, copied)) return VQC_STATUS_ERROR_INVALID_VALUE;
    if (headers.size() != headerNames.size()) return VQC_STATUS_ERROR_INVALID_VALUE;

    // The options are prepared from the program's language and inputs as they stand before this
    // call's headers are added. Only the OpenCL table's filter applies here, not the
    // runtime-compilation tables.
    const std::vector<std::string> list = PrepareProgramOptions(std::move(copied), operation,
                                                                program->GetLanguage(), program->BuildsFromSourceOnly());
    // The result is not checked, since AddDeviceProgram always gives true.
    program->AddDeviceProgram(deviceName, program->GetLanguage());
    program->AddHeaders(headers);
    program->AddHeaderNames(headerNames);
    if (!program->Build(deviceName, list)) return VQC_STATUS_ERROR_INVALID_VALUE;
    VQC_LOG_INFO("Build Program Success\n");
    return VQC_STATUS_SUCCESS;
}

// The pointer handed out refers to bytes held by the program or its device program, so it is valid
// only while the program lives.
vqc_status_t CODatabase::ProgramGetBinary(vqcProgram_t prog, char** binary) {
    RegistryReadLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr || binary == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    const char* bytes = nullptr;
    size_t size = 0;
    programBinary(*program, bytes, size);
    *binary = const_cast<char*>(bytes);
    VQC_LOG_INFO("Get Binary Success\n");
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ProgramGetBinarySize(vqcProgram_t prog, size_t* size) {
    RegistryReadLock lock(mutex_);
    Program* program = findProgramWithoutLock(prog);
    if (program == nullptr || size == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    const char* bytes = nullptr;
    // Only the size is wanted; bytes is discarded.
    programBinary(*program, bytes, *size);
    VQC_LOG_INFO("Get Bitcode Size Success\n");
    return VQC_STATUS_SUCCESS;
}

vqc_status_t CODatabase::ProgramDestroy(vqcProgram_t* prog) {
    if (prog == nullptr) return VQC_STATUS_ERROR_INVALID_VALUE;
    RegistryWriteLock lock(mutex_);
    auto found = program_map_common_.find(*prog);
    if (found == program_map_common_.end()) return VQC_STATUS_ERROR_INVALID_VALUE;
    // The Program is deleted at the end of this function, after its entry is gone. A second
    // destroy through another copy of the same handle finds nothing and fails.
    const std::unique_ptr<Program> destroyed(found->second);
    program_map_common_.erase(found);
    *prog = nullptr;
    VQC_LOG_INFO("Destroy Program Success\n");
    return VQC_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Single images built for the current device

vqc_status_t CODatabase::BuildProgramWithLock(const void* image, const char* fileName, vqcDataType type, void** out,
                                              size_t* outSize, size_t imageLength) {
    // With zero options and null arrays, wrapped bitcode built through this path is always marked
    // TOVU.
    RegistryWriteLock lock(mutex_);
    return BuildProgramWithoutLock(image, fileName, type, out, outSize, 0, nullptr, nullptr, imageLength);
}

vqc_status_t CODatabase::BuildProgramWithoutLock(const void* image, const char* fileName, vqcDataType type,
                                                 void** out, size_t* outSize, uint32_t numOptions,
                                                 vqcJitOption* options, void** optionValues, size_t imageLength) {
    lockHeldAsRegistryLock();
    const std::string arch = CurrentDeviceNameWithoutLock();
    // A non-null *out is refused, so a buffer the caller still holds is never overwritten.
    if (out == nullptr || *out != nullptr || outSize == nullptr) {
        VQC_LOG_ERR("BuildProgram: output buffer must be given and empty\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }

    // Bytes read from the file are ours, and their length is known.
    MallocPtr<char> loaded;
    const unsigned char* bytes = static_cast<const unsigned char*>(image);
    size_t held = imageLength;
    if (bytes == nullptr) {
        char* data = nullptr;
        size_t size = 0;
        if (fileName == nullptr || !LoadDataFromFile(&data, &size, fileName)) {
            VQC_LOG_ERR("BuildProgram: cannot read %s\n", fileName != nullptr ? fileName : "(null)");
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        loaded.reset(data);
        bytes = reinterpret_cast<const unsigned char*>(data);
        held = size;
    }
    const bool lengthKnown = held != kLengthUnknown;

    // The input's bytes: what the image's headers say it occupies, never
    // more than is held. Bitcode is rounded up to 4 bytes with zeros.
    std::vector<unsigned char> copy;
    vqcDataType inputType = type;
    vqcDataType outputType = vqcDataUnknown;
    Language language = TOVU;
    if (type == vqcDataTypeDeviceObject) {
        // Without a known length the size comes from the ELF headers alone. With one, a size of
        // 0x2000 bytes in 0x1800 held is refused.
        const uint64_t size = lengthKnown ? elf::ElfSize(bytes, held) : elf::ElfSize(bytes);
        if (size == 0 || (lengthKnown && size > held)) {
            VQC_LOG_ERR("BuildProgram: device object of %llu bytes in %llu held\n",
                        static_cast<unsigned long long>(size), static_cast<unsigned long long>(held));
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        copy.assign(bytes, bytes + size);
        outputType = vqcDataTypeDeviceExecutable;
    } else if (type == vqcDataTypeBitcode) {
        // The length test runs first, so a known-short image is refused before its wrapper is
        // read.
        if ((lengthKnown && held < kWrapperSize) || !BuildProgram::IsBitCodeWithWrapper(bytes, held)) {
            VQC_LOG_ERR("BuildProgram: image is not wrapped bitcode\n");
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        TovuBitCodeWrapper wrapper;
        memcpy(&wrapper, bytes, sizeof(wrapper));
        // The field is widened to 64 bits before the header size is added.
        const uint64_t size = uint64_t(wrapper.bcDataSize) + kWrapperSize;
        if (lengthKnown && size > held) {
            VQC_LOG_ERR("BuildProgram: bitcode of %llu bytes in %llu held\n", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(held));
            return VQC_STATUS_ERROR_INVALID_VALUE;
        }
        // assign zero-fills before the copy, so the padding is zeros. A size of 4101 gives a
        // buffer of 4104 with the last 3 bytes zero.
        copy.assign((size + 3) & ~uint64_t(3), 0);
        memcpy(copy.data(), bytes, size);
        // Only exactly one option with both arrays null marks the bitcode as OpenCL.
        if (numOptions == 1 && options == nullptr && optionValues == nullptr) language = OPENCL;
        outputType = vqcDataTypeFatbinary;
    } else {
        VQC_LOG_ERR("BuildProgram: unsupported input type %d\n", static_cast<int>(type));
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The file's bytes are freed here, since copy now holds everything the build reads.
    loaded.reset();

    // The records go on every return; the result bytes are handed over.
    InputDataPtr input(buildProgram_.CreateInputData(copy.data(), copy.size(), "", inputType, {}));
    const OutputDataPtr output(buildProgram_.CreateOutputData(outputType, arch));
    // A failed record allocation is reported as an invalid value, not out of memory.
    if (input == nullptr || output == nullptr) {
        VQC_LOG_ERR("BuildProgram: out of memory\n");
        return VQC_STATUS_ERROR_INVALID_VALUE;
    }
    // The language must be set before the record moves into the list.
    input->language = language;
    InputDataList inputs;
    inputs.push_back(std::move(input));
    // On failure the output keeps its bytes, and they go with the record. On success, data and
    // size are moved to the caller and the record's fields are set to null and 0.
    if (!buildProgram_.Build(inputs.records(), output.get(), {})) return VQC_STATUS_ERROR_INVALID_VALUE;
    *out = std::exchange(output->data, nullptr);
    *outSize = std::exchange(output->dataSize, 0);
    return VQC_STATUS_SUCCESS;
}

}  // namespace vqc
