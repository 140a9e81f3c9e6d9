// One device's build of an online or runtime-compilation program: its inputs
// while a build runs and the output of its latest build (bitcode and logs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqc/vqc_global.h"
#include "vqc_build_data.h"
#include "vqc_registry_lock.h"

namespace vqc {

class BuildProgram;
class CODatabase;

class DevProgram {
public:
    // `fileName` is the program's file name at creation.
    DevProgram(const std::string& fileName, Language language, BuildProgram& build);
    ~DevProgram();
    DevProgram(const DevProgram&) = delete;
    DevProgram& operator=(const DevProgram&) = delete;

    // Each build starts from a new output record and releases the former
    // one: what an earlier build gave (bytes, logs, its folder) never passes
    // for this one's, and bytes handed out stay valid until the next build.

    // Links in-memory buffers (added binaries or link data), each an input
    // of kind bitcode carrying the options.
    bool Build(const std::vector<void*>& buffers, const std::vector<uint64_t>& sizes,
               const std::vector<std::string>& options);
    // Compiles the source text with its headers (paired with their names by
    // position). The file name and every header name become paths in the
    // build folder: one that leaves it fails the build, with the reason in
    // the error log; headers whose names come to one path as the file's or
    // an earlier header's are dropped.
    bool Build(const std::string& source, const std::vector<std::string>& headers,
               const std::vector<std::string>& headerNames, const std::vector<std::string>& options);

    // The latest build's output bytes and error log (NUL-terminated; the
    // size leaves the NUL out); null and 0 before any build.
    const char* GetData() const { return outData_ != nullptr ? outData_->data : nullptr; }
    size_t GetDataSize() const { return outData_ != nullptr ? outData_->dataSize : 0; }
    const char* GetBuildLog() const { return outData_ != nullptr ? outData_->logError : nullptr; }
    size_t GetBuildLogSize() const { return outData_ != nullptr ? outData_->logErrorSize : 0; }

    // Destroys every input of the list and empties it.
    void ClearInputDataArray(std::vector<InputData*>& inputs);

    // Replaces the first `from` in the heap-held log (calloc/malloc'd, NUL
    // terminated, `*size` bytes) by `to`; an empty `from` puts `to` in
    // front. `*size` becomes the new length plus one. False, the log as it
    // was, when `from` is not there or memory runs out.
    static bool ParseBuildLog(char** log, size_t* size, const std::string& from, const std::string& to);

    bool isBuilt_ = false;
    std::string fileName_;
    std::string moduleName_;
    OutputDataPtr outData_;
    std::vector<std::string> mangledNames_;
    Language language_;
    InputDataList inputDataArray_;

    // ---- Runtime compilation (defined in vqc_rtc.cpp) ----

    // Loads this build's output (bitcode is first made into a fat binary
    // for the registry's current device, with the registry's lock already
    // held) into a module of its own and reads the lowered name behind
    // `symbol`. The module and everything it loaded go on every return.
    bool GetLoweredNames(const std::string& symbol, std::string& result, CODatabase& registry)
        REQUIRES(registryLock);

private:
    // Releases the former output and makes the new one; false when memory
    // runs out.
    bool freshOutput();
    // Puts the text (and a NUL) in the output's error log.
    void setErrorLog(const std::string& text);
    // Checks the file and header names, and makes the inputs of a source
    // build; false when a name leaves the build folder.
    bool sourceInputs(const std::string& source, const std::vector<std::string>& headers,
                      const std::vector<std::string>& headerNames, const std::vector<std::string>& options);

    BuildProgram& build_;
};

}  // namespace vqc
