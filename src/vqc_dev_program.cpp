/*
 * Each build of one device's program runs the same way: leftover inputs are destroyed, the output
 * record is replaced, the inputs are made (bitcode buffers, or source text plus headers),
 * BuildProgram::Build runs over them into the output, and the inputs are destroyed again whatever
 * the result. Only the output record outlives a build, and it lasts until the next one.
 * ParseBuildLog is a separate static helper that edits a heap-held log in place.
 */
#include "vqc_dev_program.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "utils/log.h"
#include "utils/tool.h"
#include "vqc_build_program.h"

namespace vqc {

DevProgram::DevProgram(const std::string& fileName, Language language, BuildProgram& build)
    : fileName_(fileName), outData_(build.CreateOutputData(vqcDataTypeBitcode, "")), language_(language),
      build_(build) {}

// The inputs, then the output, go with their owners.
DevProgram::~DevProgram() = default;

void DevProgram::ClearInputDataArray(std::vector<InputData*>& inputs) {
    // The inputs are handed to the build object that made them; the vector is emptied afterwards,
    // so it never holds stale pointers.
    for (InputData*& input : inputs) build_.DestroyInputData(input);
    inputs.clear();
}

bool DevProgram::freshOutput() {
    // The former output is released before the new one is made, so when creation fails outData_
    // stays null and the getters report null and 0 rather than the old build's results.
    outData_.reset();
    outData_.reset(build_.CreateOutputData(vqcDataTypeBitcode, ""));
    if (outData_ != nullptr) return true;
    VQC_LOG_ERR("DevProgram build: out of memory\n");
    return false;
}

void DevProgram::setErrorLog(const std::string& text) {
    char* log = static_cast<char*>(malloc(text.size() + 1));
    // When malloc fails, the error log is simply left as it was.
    if (log == nullptr) return;
    memcpy(log, text.c_str(), text.size() + 1);
    ReplaceRecordBuffer(outData_->logError, log);
    outData_->logErrorSize = text.size();
}

bool DevProgram::Build(const std::vector<void*>& buffers, const std::vector<uint64_t>& sizes,
                       const std::vector<std::string>& options) {
    ClearInputDataArray(inputDataArray_.records());
    if (!freshOutput()) return false;
    // Buffers and sizes pair by position; any extra entry on the longer list is ignored.
    const size_t count = std::min(buffers.size(), sizes.size());
    inputDataArray_.records().reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t size = static_cast<size_t>(sizes[i]);
        InputDataPtr input(build_.CreateInputData(buffers[i], size, "", vqcDataTypeBitcode, options));
        if (input == nullptr) {
            VQC_LOG_ERR("DevProgram build: out of memory\n");
            // The inputs made so far are destroyed, so a failed build leaves no inputs behind.
            ClearInputDataArray(inputDataArray_.records());
            return false;
        }
        input->language = language_;
        inputDataArray_.push_back(std::move(input));
    }
    outData_->enableCacheBinary = true;
    const bool built = build_.Build(inputDataArray_.records(), outData_.get(), {});
    ClearInputDataArray(inputDataArray_.records());
    return built;
}

bool DevProgram::sourceInputs(const std::string& source, const std::vector<std::string>& headers,
                              const std::vector<std::string>& headerNames, const std::vector<std::string>& options) {
    // Every name is checked, and its path in the folder settled, before any
    // input is made. Paths are normalised from the folder ("" here, so they
    // read "/sub/name").
    auto leaves = [this](const std::string& name) {
        // It writes the same reason both to the log stream and to the output's error log, so the
        // caller can tell a refused name from an out-of-memory failure.
        VQC_LOG_ERR("DevProgram build: name %s leaves the build folder\n", name.c_str());
        setErrorLog("DevProgram build: name " + name + " leaves the build folder\n");
        return false;
    };
    std::string filePath;
    // An empty file name skips the check and leaves filePath empty, so later no path is reserved
    // for the main file.
    if (!fileName_.empty() && !JoinInsideFolder("", fileName_, filePath)) return leaves(fileName_);
    // Headers and names pair by position; one without the other is unused.
    const size_t count = std::min(headers.size(), headerNames.size());
    std::vector<std::string> headerPaths(count);
    for (size_t i = 0; i < count; ++i) {
        if (!JoinInsideFolder("", headerNames[i], headerPaths[i])) return leaves(headerNames[i]);
    }

    inputDataArray_.records().reserve(1 + count);
    InputDataPtr main(
        build_.CreateInputData(source.data(), source.size(), fileName_, vqcDataTypeSourceCode, options));
    // No error log is written here; Build then reports this case as out of memory.
    if (main == nullptr) return false;
    main->language = language_;
    inputDataArray_.push_back(std::move(main));
    // The first of several names for one path wins; the file's own path is
    // taken first.
    std::set<std::string> used;
    if (!filePath.empty()) used.insert(filePath);
    for (size_t i = 0; i < count; ++i) {
        // insert returns false for a path already taken, so the later header is dropped.
        if (!used.insert(headerPaths[i]).second) continue;
        InputDataPtr header(
            build_.CreateInputData(headers[i].data(), headers[i].size(), headerNames[i], vqcDataTypeSourceCode, {}));
        if (header == nullptr) return false;
        header->language = language_;
        header->isHeaderFile = true;
        inputDataArray_.push_back(std::move(header));
    }
    // The driver works in the file's own sub-folder, where the file is.
    const std::string folder = GetFileAbsolutePath(filePath);
    // The first character is stripped, which is the '/' that paths joined from "" begin with.
    outData_->fileAbsolutePath = folder.empty() ? std::string() : folder.substr(1);
    outData_->enableCacheBinary = true;
    return true;
}

bool DevProgram::Build(const std::string& source, const std::vector<std::string>& headers,
                       const std::vector<std::string>& headerNames, const std::vector<std::string>& options) {
    ClearInputDataArray(inputDataArray_.records());
    if (!freshOutput()) return false;
    bool built = false;
    if (sourceInputs(source, headers, headerNames, options)) {
        built = build_.Build(inputDataArray_.records(), outData_.get(), {});
    } else if (outData_->logError == nullptr) {
        VQC_LOG_ERR("DevProgram build: out of memory\n");
    }
    ClearInputDataArray(inputDataArray_.records());
    return built;
}

bool DevProgram::ParseBuildLog(char** log, size_t* size, const std::string& from, const std::string& to) {
    if (log == nullptr || *log == nullptr || size == nullptr) return false;
    // strnlen stops at *size, so a log without a NUL is never read past its recorded size.
    std::string text(*log, strnlen(*log, *size));
    // An empty `from` gives position 0, and replacing zero characters there puts `to` in front.
    // For example, "a.cu: err" with from "a.cu" and to "prog" becomes "prog: err", and *size
    // becomes 10.
    const size_t at = from.empty() ? 0 : text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    char* replaced = static_cast<char*>(realloc(*log, text.size() + 1));
    // realloc leaves the original block intact when it fails, so *log and *size are untouched.
    if (replaced == nullptr) return false;
    memcpy(replaced, text.c_str(), text.size() + 1);
    *log = replaced;
    *size = text.size() + 1;
    return true;
}

}  // namespace vqc
