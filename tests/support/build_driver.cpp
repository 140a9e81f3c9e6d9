#include "support/build_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support/build_inputs.h"
#include "support/files.h"
#include "support/toolchain.h"
#include "vqanalyzer.h"

namespace vqtest {

namespace {

std::string unescape(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash escapes the next character: "\t" and "\n" become a tab and a newline, and
        // any other character, such as a second backslash, stands for itself. A lone trailing
        // backslash is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            text += field[i];
            continue;
        }
        const char c = field[++i];
        text += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return text;
}

}  // namespace

std::vector<DriverCall> readDriverTrace(const std::string& path) {
    std::vector<DriverCall> calls;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            // When no tab is left, tab is npos and substr takes the rest of the line.
            fields.push_back(unescape(line.substr(start, tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        DriverCall call;
        // Every line yields at least one field, so front() exists. The first field is the working
        // folder and the rest are the arguments; an empty line gives an empty cwd and no
        // arguments.
        call.cwd = fields.front();
        call.argv.assign(fields.begin() + 1, fields.end());
        calls.push_back(std::move(call));
    }
    return calls;
}

// trace_ is built from dir_, which the class declares first and so is constructed first.
DriverEnv::DriverEnv() : trace_(dir_.file("trace.txt")), sanitizer_(SANITIZER_TOOL_TRAP_MODE) {
    env_.push_back(std::make_unique<ScopedEnv>("TOVU_PATH", toolchainDir().c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("TOVU_CLANG_PATH", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("ZADO_TRACE_FILE", trace_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("ZADO_FORCE_FAIL", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("ZADO_JUNK_OUTPUT", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("JIT_SAVE_TEMPS_DIR", nullptr));
    // The previous mode is kept in sanitizer_ and put back by the destructor.
    SANITIZER_TOOL_TRAP_MODE = 0;
}

DriverEnv::~DriverEnv() { SANITIZER_TOOL_TRAP_MODE = sanitizer_; }

BuildRecords::BuildRecords(vqc::BuildProgram& build, vqcDataType outputType, const std::string& device)
    : out(build.CreateOutputData(outputType, device)), build_(build) {
    out->enableCacheBinary = false;
}

BuildRecords::~BuildRecords() {
    // Each input is destroyed before the output record.
    for (vqc::InputData*& input : inputs) build_.DestroyInputData(input);
    build_.DestroyOutputData(out);
}

vqc::InputData* BuildRecords::add(const std::string& bytes, vqcDataType type, const std::string& name,
                                  const std::vector<std::string>& options, Language language) {
    vqc::InputData* input = build_.CreateInputData(bytes.data(), bytes.size(), name, type, options);
    input->language = language;
    inputs.push_back(input);
    return input;
}

vqc::InputData* BuildRecords::addFile(const std::string& path, vqcDataType type,
                                      const std::vector<std::string>& options) {
    vqc::InputData* input = build_.CreateInputData(path, "", type, options);
    inputs.push_back(input);
    return input;
}

bool BuildRecords::build(const std::vector<std::string>& options) { return build_.Build(inputs, out, options); }

std::string BuildRecords::result() const {
    return out->data == nullptr ? std::string() : std::string(out->data, out->dataSize);
}
std::string BuildRecords::logInfo() const {
    return out->logInfo == nullptr ? std::string() : std::string(out->logInfo, out->logInfoSize);
}
std::string BuildRecords::logError() const {
    return out->logError == nullptr ? std::string() : std::string(out->logError, out->logErrorSize);
}

const std::string& kernelBitcode(const std::string& kernel) {
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    static TempDir dir;
    // The lock covers lookup, build and insert, so concurrent callers make each kernel only once.
    // Returned references stay valid, since std::map entries never move.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = made.find(kernel);
    if (found != made.end()) return found->second;
    const std::string source = dir.file(kernel + ".cpp"), output = dir.file(kernel + ".bc");
    writeText(source, "extern \"C\" __global__ void " + kernel + "(float* p, float s) { p[threadIdx.x] *= s; }\n");
    // Made outside the trace of the test that asks.
    ScopedEnv trace("ZADO_TRACE_FILE", nullptr), fail("ZADO_FORCE_FAIL", nullptr);
    RunResult r = runDriver(dir.path(), "zado", {"-x", "tovu", "-fgpu-rdc", "--device-bc", source, "-o", output});
    if (r.status != 0) ADD_FAILURE() << "zado: " << r.out << r.err;
    // On failure the test is marked failed, yet whatever readText gives for the output is stored
    // and served for this name from then on.
    return made[kernel] = readText(output);
}

std::string hostObjectCarrying(const std::string& bitcode) {
    {
        // The shared inputs, made once, outside the trace of the test that asks.
        ScopedEnv trace("ZADO_TRACE_FILE", nullptr), fail("ZADO_FORCE_FAIL", nullptr);
        if (!buildInputs().failure.empty()) ADD_FAILURE() << buildInputs().failure;
    }
    return hostObjectWith({{std::string(vqc::BuildProgram::BC_PZC_DATA_SECTION_NAME) + "--vorta1000", bitcode}});
}

}  // namespace vqtest
