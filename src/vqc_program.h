// Online programs: device code the host runtime builds while it runs, from
// OpenCL C or C++-dialect source with header texts, or from binaries and
// link data added in memory. A Program keeps what was added and one
// DevProgram per device name it was built for; runtime compilation uses the
// same two classes.
//
// A Program is used by one thread at a time: the registry serialises its
// builds, and its callers do not add to a program that another thread
// builds or destroys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqc/vqc_global.h"
#include "vqc_build_program.h"
#include "vqc_dev_program.h"
#include "vqc_registry_lock.h"

namespace vqc {

class CODatabase;

class Program {
public:
    // An empty program; its builds run on `build` (the library's build
    // object unless a test gives its own).
    explicit Program(Language language, BuildProgram& build = BuildProgram::buildProgram_);
    // A runtime-compilation program: file name, source and headers given.
    Program(const std::string& fileName, const std::string& sourceCode, Language language,
            const std::vector<std::string>& headers, const std::vector<std::string>& headerNames,
            BuildProgram& build = BuildProgram::buildProgram_);
    // Deletes the device programs and releases the added binaries and link
    // data.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // ---- Contents ----

    void AddSourceCode(const std::string& source) { sourceCode_ = source; }
    void AppendToSource(const std::string& text) { sourceCode_ += text; }
    // A malloc'd copy of the bytes is kept; false (nothing kept) when
    // memory runs out.
    bool AddBinary(const void* binary, size_t size) { return addCopy(imageArray_, imageSizeArray_, binary, size); }
    bool AddLinkData(const void* data, size_t size) {
        return addCopy(linkDataArray_, linkDataSizeArray_, data, size);
    }
    void AddHeaders(const std::vector<std::string>& headers) { headers_ = headers; }
    void AddHeaderNames(const std::vector<std::string>& headerNames) { headerNames_ = headerNames; }
    void SetFileName(const std::string& fileName) { fileName_ = fileName; }
    void setDefaultHeaderfilePath(const std::string& path) { defaultHeaderfilePath_ = path; }

    const std::vector<void*>& GetImage() const { return imageArray_; }
    const std::vector<uint64_t>& GetImageSize() const { return imageSizeArray_; }
    std::unordered_map<std::string, std::string>& GetRelocationSymbol() { return relocationSymbol_; }
    bool IsBuilt() const { return isBuilt_; }
    Language GetLanguage() const { return language_; }
    const std::string& GetModuleName() const { return moduleName_; }
    const std::string& GetFileName() const { return fileName_; }
    const std::string& GetSourceCode() const { return sourceCode_; }
    const std::string& GetDefaultHeaderfilePath() const { return defaultHeaderfilePath_; }
    // Source text and no added binary (none, or a first one of size 0): an
    // OpenCL build then gets the default language standard.
    bool BuildsFromSourceOnly() const {
        return !sourceCode_.empty() && (imageSizeArray_.empty() || imageSizeArray_[0] == 0);
    }

    // ---- Builds ----

    // Makes the device's DevProgram unless it has one, and makes the device
    // the program's latest. True (false only when memory runs out).
    bool AddDeviceProgram(const std::string& deviceName, Language language);
    // Builds for the device from the added binaries, else the link data,
    // else the source. True on success, which also marks the program built.
    // With nothing to build a C++-dialect program counts as built and an
    // OpenCL program fails.
    bool Build(const std::string& deviceName, const std::vector<std::string>& options);

    // The device's latest build: its error log and output bytes (null, 0
    // for a device never built).
    const char* GetDevProgramLog(const std::string& deviceName) const;
    size_t GetDevProgramLogSize(const std::string& deviceName) const;
    const char* GetDevProgramBitcode(const std::string& deviceName) const;
    size_t GetDevProgramBitcodeSize(const std::string& deviceName) const;
    DevProgram* GetDevProgram(const std::string& deviceName) const;

    // ---- Runtime compilation (defined in vqc_rtc.cpp) ----

    // The lowered name of the constant `symbol` declares, from the device's
    // latest build; false when the device was never built or the name is
    // not found. Expects the registry's lock held exclusively.
    bool GetLoweredNames(const std::string& deviceName, const std::string& symbol, std::string& result,
                         CODatabase& registry) REQUIRES(registryLock);

private:
    static bool addCopy(std::vector<void*>& blocks, std::vector<uint64_t>& sizes, const void* bytes, size_t size);

    std::vector<std::string> headers_;
    std::vector<std::string> headerNames_;
    std::string fileName_;
    std::string sourceCode_;
    std::vector<void*> imageArray_;          // malloc'd, owned
    std::vector<uint64_t> imageSizeArray_;
    Language language_;
    std::string defaultHeaderfilePath_;
    std::map<std::string, std::unique_ptr<DevProgram>> devicePrograms_;
    std::unordered_map<std::string, std::string> relocationSymbol_;
    std::string moduleName_;
    bool isBuilt_ = false;
    std::vector<void*> linkDataArray_;       // malloc'd, owned
    std::vector<uint64_t> linkDataSizeArray_;
    BuildProgram& build_;
};

}  // namespace vqc
