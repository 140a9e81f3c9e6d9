// Helpers for tests of the build driver: the environment it runs the
// toolchain stand-in in, the calls the stand-in recorded, and one build's
// records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vqc_build_program.h"

namespace vqtest {

// One call of the driver stand-in, as its trace file recorded it.
struct DriverCall {
    std::string cwd;
    std::vector<std::string> argv;
};

// The calls recorded in the trace file, in order, fields unescaped; none
// when the file does not exist.
std::vector<DriverCall> readDriverTrace(const std::string& path);

// Builds run the stand-in of this build's tree (TOVU_PATH, no
// TOVU_CLANG_PATH) with its trace in a folder of the object's own; no forced
// failure or junk output, no kept folders, no sanitizer trap mode. Restored
// afterwards.
class DriverEnv {
public:
    DriverEnv();
    ~DriverEnv();
    DriverEnv(const DriverEnv&) = delete;
    DriverEnv& operator=(const DriverEnv&) = delete;

    std::vector<DriverCall> calls() const { return readDriverTrace(trace_); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string trace_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    int sanitizer_;
};

// The records of one build, released at the end; the cache is off unless
// asked for.
class BuildRecords {
public:
    BuildRecords(vqc::BuildProgram& build, vqcDataType outputType, const std::string& device = "vorta1000");
    ~BuildRecords();
    BuildRecords(const BuildRecords&) = delete;
    BuildRecords& operator=(const BuildRecords&) = delete;

    vqc::InputData* add(const std::string& bytes, vqcDataType type, const std::string& name = "",
                        const std::vector<std::string>& options = {}, Language language = TOVU);
    vqc::InputData* addFile(const std::string& path, vqcDataType type, const std::vector<std::string>& options = {});
    bool build(const std::vector<std::string>& options = {});

    std::vector<vqc::InputData*> inputs;
    vqc::OutputData* out = nullptr;
    std::string result() const;
    std::string logInfo() const;
    std::string logError() const;

private:
    vqc::BuildProgram& build_;
};

// Wrapped bitcode of one kernel named `kernel` (C++ dialect), made once per
// name and program by the stand-in.
const std::string& kernelBitcode(const std::string& kernel);
// A host object carrying that bitcode in its "<family section>--vorta1000"
// bundle section.
std::string hostObjectCarrying(const std::string& bitcode);

}  // namespace vqtest
