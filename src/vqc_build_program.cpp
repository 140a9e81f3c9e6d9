#include "vqc_build_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "offset_template.h"
#include "utils/binaryCache.h"
#include "utils/log.h"
#include "utils/owners.h"
#include "utils/programRunner.h"
#include "utils/tool.h"
#include "utils/uuid.h"
#include "vqanalyzer.h"

namespace vqc {

// Defined in this order on purpose (static members of one translation unit
// are built in order of definition and destroyed in reverse): the build
// object, then the hint table.
BuildProgram BuildProgram::buildProgram_;
std::unordered_map<std::string, std::string> BuildProgram::isaList_;

// ---------------------------------------------------------------------------
// Records

namespace {

// Running out of memory in the build object: `new` and the containers
// throw std::bad_alloc, which nothing here catches but this. The operations
// that answer a failure instead (a creator's null record, a failed build)
// run their work through it: empty when memory ran out before the work was
// done. (The records' byte buffers come from malloc or calloc, whose null
// result is checked where the buffer is made.)
template <typename Work, typename R = std::invoke_result_t<Work&>>
std::optional<R> unlessOutOfMemory(Work&& work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace

void ReplaceRecordBuffer(char*& field, char* block) noexcept {
    const MallocPtr<char> former(std::exchange(field, block));
}

void InputDataRelease::operator()(InputData* input) const noexcept {
    if (input == nullptr) return;
    ReplaceRecordBuffer(input->data, nullptr);
    delete input;
}

void OutputDataRelease::operator()(OutputData* output) const noexcept {
    if (output == nullptr) return;
    ReplaceRecordBuffer(output->data, nullptr);
    ReplaceRecordBuffer(output->logInfo, nullptr);
    ReplaceRecordBuffer(output->logError, nullptr);
    delete output;
}

void InputDataList::push_back(InputDataPtr record) {
    records_.push_back(record.get());
    record.release();
}

void InputDataList::append(InputDataList& other) {
    records_.insert(records_.end(), other.records_.begin(), other.records_.end());
    other.records_.clear();
}

void InputDataList::clear() noexcept {
    for (InputData* record : records_) InputDataRelease()(record);
    records_.clear();
}

InputData* BuildProgram::CreateInputData(const std::string& filePath, const std::string& dataName,
                                         const vqcDataType& type, const std::vector<std::string>& options) {
    if (filePath.empty()) return nullptr;
    std::optional<InputDataPtr> made = unlessOutOfMemory([&]() -> InputDataPtr {
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(filePath, error);
        if (error) return nullptr;
        InputDataPtr input(new InputData);
        input->filePath = absolute.string();
        input->dataName = dataName;
        input->originOptions = options;
        input->type = type;
        return input;
    });
    return made ? made->release() : nullptr;
}

InputData* BuildProgram::CreateInputData(const void* data, const size_t& size, const std::string& dataName,
                                         const vqcDataType& type, const std::vector<std::string>& options) {
    if (data == nullptr) return nullptr;
    std::optional<InputDataPtr> made = unlessOutOfMemory([&]() -> InputDataPtr {
        InputDataPtr input(new InputData);
        ReplaceRecordBuffer(input->data, static_cast<char*>(calloc(size != 0 ? size : 1, 1)));
        if (input->data == nullptr) return nullptr;
        memcpy(input->data, data, size);
        input->dataSize = size;
        input->dataName = dataName;
        input->originOptions = options;
        input->type = type;
        return input;
    });
    return made ? made->release() : nullptr;
}

OutputData* BuildProgram::CreateOutputData(const vqcDataType& type, const std::string& deviceName) {
    std::optional<OutputDataPtr> made = unlessOutOfMemory([&]() -> OutputDataPtr {
        OutputDataPtr output(new OutputData);
        output->deviceName = deviceName;
        switch (type) {
            case vqcDataTypeBitcode:
                output->fileExtension = ".bc";
                break;
            case vqcDataTypeFatbinary:
                output->fileExtension = ".vqfb";
                break;
            case vqcDataTypeDeviceExecutable:
                output->fileExtension = ".out";
                break;
            case vqcDataTypeDeviceObject:
            case vqcDataTypeObject:
                output->fileExtension = ".o";
                break;
            default:
                VQC_LOG_ERR("unsuppored OutputData %d \n", static_cast<int>(type));
                break;
        }
        output->type = type;
        return output;
    });
    return made ? made->release() : nullptr;
}

void BuildProgram::DestroyInputData(InputData*& input) { InputDataRelease()(std::exchange(input, nullptr)); }

void BuildProgram::DestroyOutputData(OutputData*& output) { OutputDataRelease()(std::exchange(output, nullptr)); }

}  // namespace vqc

// ---------------------------------------------------------------------------
// Builds

namespace vqc {

namespace {

constexpr char kDefaultTitle[] = "out_program";
constexpr char kTempRoot[] = "/tmp/";
constexpr unsigned kTempNameBytes = 16;  // 32 hexadecimal digits
// A name drawn for a folder may be taken (by chance or on purpose); a few
// more are drawn before giving up.
constexpr int kTempFolderAttempts = 8;
constexpr mode_t kFolderMode = 0700;

bool sanitizerTrapMode() { return SANITIZER_TOOL_TRAP_MODE != 0; }

bool invalidName(const std::string& name) {
    VQC_LOG_ERR("invalid BuildProgram name:%s \n", name.c_str());
    return false;
}

// The extension a written input gets by its kind; false for kinds that are
// never written.
bool inputExtension(vqcDataType type, const char*& extension) {
    switch (type) {
        case vqcDataTypeSourceCode: extension = ""; return true;
        case vqcDataTypeBitcode: extension = ".bc"; return true;
        case vqcDataTypeFatbinary: extension = ".vqfb"; return true;
        case vqcDataTypeDeviceObject:
        case vqcDataTypeObject: extension = ".o"; return true;
        default: return false;
    }
}

std::string offloadArch(const std::string& deviceName) {
    return std::string("--offload-arch=") + (deviceName == "vorta1004" ? "vorta1000" : deviceName);
}

// The toolchain's bin folder; false (getCompilerPath logs why) when none.
bool toolchainBin(std::string& bin) { return getCompilerPath(bin) && !bin.empty(); }

// Replaces a result or log buffer of the output with the file's contents
// (NUL-terminated); false, leaving it as it was, when the file can't be read.
bool readIntoOutput(const std::string& path, char*& data, size_t& size) {
    char* bytes = nullptr;
    size_t length = 0;
    if (!LoadDataFromFile(&bytes, &length, path.c_str())) return false;
    ReplaceRecordBuffer(data, bytes);
    size = length;
    return true;
}

// Inputs handed over by name go to the driver (and into the cache key) as
// names; between the input's check when it was added and this build the
// name may have come to hold something else. A FIFO would make the driver
// wait for ever, a device such as /dev/zero feed it without end: each must
// still be a regular file. Opened without waiting and closed again, nothing
// read. A name that cannot be opened at all is left to the driver, which
// reports it in its log. Inputs held in memory are written by the build
// into its own folder and need no check.
bool namedInputsAreRegularFiles(const std::vector<InputData*>& inputs) {
    for (const InputData* input : inputs) {
        if (input->data != nullptr || input->filePath.empty()) continue;
        Fd fd;
        if (openRegular(input->filePath.c_str(), O_RDONLY, 0, fd) == OpenResult::kNotRegular) {
            VQC_LOG_ERR("Build error:input %s is not a regular file\n", input->filePath.c_str());
            return false;
        }
    }
    return true;
}

void releaseBuffer(char*& data, size_t& size) {
    ReplaceRecordBuffer(data, nullptr);
    size = 0;
}

// How the command would read as one shell line; for the debug log only.
std::string renderCommand(const std::string& folder, const std::vector<std::string>& argv,
                          const std::string& infoLog, const std::string& errorLog) {
    std::string line = "cd " + folder + " && ";
    for (const std::string& arg : argv) line += "\"" + arg + "\" ";
    line += " 1>" + infoLog + " 2>" + errorLog + " ";
    return line;
}

}  // namespace

bool JoinInsideFolder(const std::string& folder, const std::string& name, std::string& path) {
    if (name.find('\0') != std::string::npos) return false;
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return false;
    path = folder;
    for (std::string_view part : parts) {
        path += '/';
        path += part;
    }
    return true;
}

BuildProgram::~BuildProgram() {
    MutexLock lock(tempFoldersMutex_);
    for (const std::string& folder : tempFolders) DeleteTempFolder(folder);
    tempFolders.clear();
}

bool BuildProgram::Build(std::vector<InputData*>& inputs, OutputData* out, const std::vector<std::string>& options) {
    if (out == nullptr) {
        VQC_LOG_ERR("Build error:output data is nullptr\n");
        return false;
    }
    if (inputs.empty()) {
        VQC_LOG_ERR("Build error:input data is empty\n");
        return false;
    }
    for (const InputData* input : inputs) {
        if (input == nullptr) {
            VQC_LOG_ERR("Build error:input data is nullptr\n");
            return false;
        }
    }
    // A record used again (a rebuild, a retried link) starts empty: nothing
    // of the earlier build may pass for this one's.
    releaseBuffer(out->data, out->dataSize);
    releaseBuffer(out->logInfo, out->logInfoSize);
    releaseBuffer(out->logError, out->logErrorSize);
    const std::optional<bool> result = unlessOutOfMemory([&]() -> bool {
        // The caller's sub-folder: what the earlier build made of it is that
        // build's folder + "/" + the sub-folder.
        std::string sub = out->fileAbsolutePath;
        if (!out->tmpFolder.empty()) {
            if (sub == out->tmpFolder) {
                sub.clear();
            } else if (sub.compare(0, out->tmpFolder.size() + 1, out->tmpFolder + "/") == 0) {
                sub.erase(0, out->tmpFolder.size() + 1);
            }
        }
        // The record names the caller's sub-folder again until this build
        // records its own working folder: a build that fails before then
        // (input processing, a name) must not leave the earlier build's
        // folder there, which the next build would take for a sub-folder of
        // its own and run the driver in a folder that does not exist.
        out->fileAbsolutePath = sub;

        std::string folder;
        if (!CreateTempFolder(folder)) return false;
        out->tmpFolder = folder;
        // Removed when the build ends, unless kept; DeleteTempFolder honours
        // a request to keep the files and logs what it cannot remove.
        TempFolder cleanup(folder, [this](const std::string& path) { DeleteTempFolder(path); });

        const InputData* first = inputs.front();
        const bool executableFromObject =
            first->type == vqcDataTypeDeviceObject && out->type == vqcDataTypeDeviceExecutable;
        if (!executableFromObject && !ProcessInputData(inputs, out->deviceName)) {
            VQC_LOG_ERR("Build error:ProcessInputData failed\n");
            return false;
        }

        if (out->fileTitle.empty()) out->fileTitle = kDefaultTitle;
        std::string workFolder = folder;
        if (!sub.empty() && !JoinInsideFolder(folder, sub, workFolder)) return invalidName(sub);
        // The output and its logs are named after the title inside the
        // working folder.
        std::string base;
        if (!JoinInsideFolder(workFolder, out->fileTitle, base)) return invalidName(out->fileTitle);
        out->fileAbsolutePath = workFolder;

        const vqcDataType from = inputs.front()->type;
        const vqcDataType to = out->type;
        bool built = false;
        if (from == vqcDataTypeSourceCode && to == vqcDataTypeBitcode) {
            built = BuildFromSourceCodeToBitcode(inputs, out, options);
            if (sanitizerTrapMode()) {
                // Kept for the sanitizer tool until the build object goes.
                cleanup.keep();
                MutexLock lock(tempFoldersMutex_);
                tempFolders.insert(folder);
            }
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeBitcode) {
            built = BuildFromBitcodeToBitcode(inputs, out);
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeDeviceObject) {
            built = BuildFromBitcodeToDeviceObject(inputs, out, options);
        } else if (from == vqcDataTypeBitcode && to == vqcDataTypeFatbinary) {
            built = BuildFromBitcodeToFatbinary(inputs.front(), out, options);
        } else if (from == vqcDataTypeDeviceObject && to == vqcDataTypeDeviceExecutable) {
            built = BuildFromDeviceObjectToExecutable(inputs.front(), out, options);
        } else {
            VQC_LOG_ERR("Unknown online build from %d to %d", static_cast<int>(from), static_cast<int>(to));
        }
        return built;
    });
    if (result) return *result;
    VQC_LOG_ERR("Build error:out of memory\n");
    return false;
}

bool BuildProgram::ProcessInputData(std::vector<InputData*>& inputs, const std::string& deviceName) {
    if (inputs.empty()) return false;
    // The members made of libraries, released if a later input fails.
    InputDataList collected;
    for (InputData*& input : inputs) {
        bool converted = true;
        switch (input->type) {
            case vqcDataTypeLibrary: {
                InputDataList members;
                converted = GetBcFromLibrary(input, members.records(), deviceName);
                collected.append(members);
                break;
            }
            case vqcDataTypeObject: converted = GetBcFromObject(input, deviceName); break;
            case vqcDataTypeFatbinary: converted = GetBcFromFatbinary(input, deviceName); break;
            case vqcDataTypeDeviceObject: converted = GetBcFromDeviceObject(input); break;
            default: break;
        }
        if (!converted) return false;
    }
    // The new list has its room before any record changes hands: running
    // out of memory here leaves every record where it was.
    std::vector<InputData*> kept;
    kept.reserve(inputs.size() + collected.size());
    for (InputData* input : inputs) {
        if (input->type != vqcDataTypeLibrary) kept.push_back(input);
    }
    const std::vector<InputData*> members = collected.release();
    kept.insert(kept.end(), members.begin(), members.end());
    for (InputData*& input : inputs) {
        if (input->type == vqcDataTypeLibrary) DestroyInputData(input);
    }
    inputs = std::move(kept);
    return true;
}

bool BuildProgram::BuildFromSourceCodeToBitcode(std::vector<InputData*>& inputs, OutputData* out,
                                                const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (inputs.front()->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--emit-bc"};
    } else {
        driver = bin + "/zado";
        args = {"-x", "tovu", "-fgpu-rdc", "--device-bc"};
    }
    if (sanitizerTrapMode()) args.push_back("--generate-line-info");
    args.insert(args.end(), options.begin(), options.end());
    return BuildComplete(inputs, out, driver, args);
}

bool BuildProgram::BuildFromBitcodeToBitcode(std::vector<InputData*>& inputs, OutputData* out) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (inputs.front()->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--link"};
    } else {
        driver = bin + "/zado";
        args = {"-tovu-link", "-input-is-device", "-device-bc", "-fgpu-rdc"};
    }
    return BuildComplete(inputs, out, driver, args);
}

bool BuildProgram::BuildFromBitcodeToDeviceObject(std::vector<InputData*>& inputs, OutputData* out,
                                                  const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args = {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc",
                                     offloadArch(out->deviceName), "-forward-unknown-to-compiler"};
    args.insert(args.end(), options.begin(), options.end());
    KernelProbe(&inputs, args, std::string(), recompileOptionMutex_);
    return BuildComplete(inputs, out, bin + "/zado", args);
}

bool BuildProgram::BuildFromBitcodeToFatbinary(InputData* input, OutputData* out,
                                               const std::vector<std::string>& options) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args;
    std::string driver;
    if (input->language == OPENCL) {
        driver = bin + "/zado-ocl";
        args = {"--fatbin"};
    } else {
        driver = bin + "/zado";
        args = {"--fatbin", "--input-is-device", "--tovu-link", offloadArch(out->deviceName)};
        args.insert(args.end(), options.begin(), options.end());
    }
    std::vector<InputData*> first = {input};
    return BuildComplete(first, out, driver, args);
}

bool BuildProgram::BuildFromDeviceObjectToExecutable(InputData* input, OutputData* out,
                                                     const std::vector<std::string>& /*options*/) {
    std::string bin;
    if (!toolchainBin(bin)) return false;
    std::vector<std::string> args = {offloadArch(out->deviceName), "-tovu-link", "-input-is-device", "-device-bin",
                                     "-fgpu-rdc"};
    // A recompile's linker script; an image linked without it would sit at
    // the wrong addresses.
    const uint64_t pageSize = out->pageSize > 0 ? static_cast<uint64_t>(out->pageSize) : 0;
    if (!GenerateSegmentOffSetTemplate(tempOptions_, segment4Sections_, dataSymbolNames_, bssSymbolNames_, args,
                                       out->fileAbsolutePath, pageSize)) {
        return false;
    }
    std::vector<InputData*> first = {input};
    return BuildComplete(first, out, bin + "/zado", args);
}

bool BuildProgram::BuildComplete(std::vector<InputData*>& inputs, OutputData* out, const std::string& driver,
                                 std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(1 + args.size() + 3 * inputs.size() + 2);
    argv.push_back(driver);
    argv.insert(argv.end(), args.begin(), args.end());
    for (const InputData* input : inputs) {
        argv.insert(argv.end(), input->originOptions.begin(), input->originOptions.end());
    }

    if (!namedInputsAreRegularFiles(inputs)) return false;

    std::unique_ptr<BinaryCache> cache;
    const bool useCache = !sanitizerTrapMode();
    if (useCache && FindBinaryCache(cache, inputs, out, argv)) return true;

    if (!SaveDataToTempFolder(inputs, out, out->tmpFolder)) return false;

    // The input paths; OpenCL bitcode linked to bitcode goes right after the
    // first route argument, so that several such inputs come out reversed.
    const bool openclLink = out->type == vqcDataTypeBitcode;
    for (const InputData* input : inputs) {
        std::string path = input->filePath;
        // The driver runs in the build's folder: a relative path must count
        // from ours.
        if (!path.empty() && path[0] != '/') {
            std::error_code error;
            const std::filesystem::path absolute = std::filesystem::absolute(path, error);
            if (!error) path = absolute.string();
        }
        if (openclLink && input->language == OPENCL && input->type == vqcDataTypeBitcode) {
            argv.insert(argv.size() > 2 ? argv.begin() + 2 : argv.end(), std::move(path));
        } else if (!input->isHeaderFile) {
            argv.push_back(std::move(path));
        }
    }

    std::string base;
    if (!JoinInsideFolder(out->fileAbsolutePath, out->fileTitle, base)) return invalidName(out->fileTitle);
    const std::string outputPath = base + out->fileExtension;
    const std::string infoLog = base + "_info.log";
    const std::string errorLog = base + "_error.log";
    argv.push_back("-o");
    argv.push_back(outputPath);
    VQC_LOG_DEBUG("cmd:%s \n", renderCommand(out->fileAbsolutePath, argv, infoLog, errorLog).c_str());

    int status = 0;
    if (!runProgramInFolder(argv, out->fileAbsolutePath, infoLog, errorLog, status)) return false;

    // Both logs, whatever the outcome: a successful compile may have warned.
    readIntoOutput(infoLog, out->logInfo, out->logInfoSize);
    readIntoOutput(errorLog, out->logError, out->logErrorSize);
    VQC_LOG_DEBUG("online build program info: %s \n", out->logInfo != nullptr ? out->logInfo : "");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        VQC_LOG_ERR("online build program ret(%d) error: %s \n", status,
                    out->logError != nullptr ? out->logError : "");
        return false;
    }
    if (!readIntoOutput(outputPath, out->data, out->dataSize) || out->dataSize == 0) {
        releaseBuffer(out->data, out->dataSize);
        VQC_LOG_ERR("online build program output not found:%s \n", outputPath.c_str());
        return false;
    }
    if (useCache) SaveBinaryCache(cache, out);
    return true;
}

bool BuildProgram::SaveDataToTempFolder(std::vector<InputData*>& inputs, OutputData* /*out*/,
                                        const std::string& folder) {
    // Every name is settled and checked before anything is written.
    std::vector<std::string> paths(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputData* input = inputs[i];
        // A file input stays where it is. An input that holds bytes is
        // written, also when an earlier build of the same records wrote it
        // into that build's folder (its name is then settled already).
        if (input->data == nullptr) {
            if (!input->filePath.empty()) continue;
            VQC_LOG_ERR("Build error:input data is nullptr\n");
            return false;
        }
        const char* extension = nullptr;
        if (!inputExtension(input->type, extension)) {
            VQC_LOG_ERR("unsupported BuildProgram type:%d \n", static_cast<int>(input->type));
            return false;
        }
        if (input->filePath.empty()) {
            if (input->dataName.empty()) input->dataName = "in_program" + std::to_string(i) + "_" + generate_hex(3);
            input->dataName += extension;
        }
        if (!JoinInsideFolder(folder, input->dataName, paths[i])) return invalidName(input->dataName);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        InputData* input = inputs[i];
        if (paths[i].empty()) continue;
        const std::string& path = paths[i];
        // A name with folders in it gets them, inside our folder.
        const size_t slash = path.rfind('/');
        if (slash > folder.size() && mkdir_p(path.substr(0, slash).c_str(), kFolderMode) != 0) {
            VQC_LOG_ERR("save BuildProgram data %s failed, errno:%d\n", path.c_str(), errno);
            return false;
        }
        if (!SaveDataToNewFile(input->data, input->dataSize, path.c_str())) {
            VQC_LOG_ERR("save BuildProgram data %s failed, errno:%d\n", path.c_str(), errno);
            return false;
        }
        input->filePath = path;
    }
    return true;
}

bool BuildProgram::CreateTempFolder(std::string& folder) {
    for (int attempt = 0; attempt < kTempFolderAttempts; ++attempt) {
        std::string name = kTempRoot + generate_hex(kTempNameBytes);
        // mkdir makes a new folder or fails: whatever is at the name already
        // (a folder, a file, a link) is never taken over.
        if (mkdir(name.c_str(), kFolderMode) == 0) {
            folder = std::move(name);
            return true;
        }
        if (errno != EEXIST) break;
    }
    VQC_LOG_WARN("Create temps dir failed\n");
    return false;
}

void BuildProgram::DeleteTempFolder(const std::string& folder) {
    const char* keep = getenv("JIT_SAVE_TEMPS_DIR");
    if (keep != nullptr && strcmp(keep, "1") == 0) return;
    struct stat info;
    if (folder.empty() || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    if (!deleteDir(folder.c_str())) VQC_LOG_ERR("Delete temps dir failed\n");
}

bool BuildProgram::FindBinaryCache(std::unique_ptr<BinaryCache>& cache, std::vector<InputData*>& inputs,
                                   OutputData* out, std::vector<std::string>& command) {
    cache.reset();
    if (!out->enableCacheBinary) return false;
    cache = std::make_unique<BinaryCache>(inputs, command);
    if (!cache->isEnabled()) return false;
    if (!cache->findBinaryCache(out)) return false;
    cache.reset();
    return true;
}

void BuildProgram::SaveBinaryCache(std::unique_ptr<BinaryCache>& cache, OutputData*& out) {
    if (cache == nullptr) return;
    if (cache->isEnabled()) {
        if (out->dataSize > cache->getCacheFileMaxSize()) {
            VQC_LOG_WARN("BinaryCache:cache data is too large(cacheDataSize=%lu). Adjust the size of "
                         "TOVU_CACHE_MAXSIZE.\n",
                         static_cast<unsigned long>(out->dataSize));
        }
        if (!cache->saveBinaryCache(out)) VQC_LOG_ERR("build:saveBinaryCache failed\n");
    }
    cache.reset();
}

}  // namespace vqc
