// The build driver (BuildProgram::Build) next to a bare run of the compiler
// driver stand-in, for four builds with the cache off: source -> bitcode,
// bitcode -> device object, bitcode -> fat binary, and a link of an archive
// of 64 host objects -> bitcode. The bare run spawns the very argument vector
// a warm-up build ran (from the stand-in's trace), in that build's folder,
// kept with its input files, standard output and error to files. Build pays
// for the folder, the input processing, the writes, the read-back and the
// clean-up on top. Prints Build / bare from the medians of 20 repetitions,
// interleaved at random (target <= 1.05).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "utils/programRunner.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_build_program.h"

namespace {

const std::string kRoot = std::string(VQC_BINARY_DIR) + "/bench/build_driver";
const std::string kBin = std::string(VQC_TOOLCHAIN_DIR) + "/pzgpu_llvm/bin";
constexpr int kArchiveMembers = 64;

std::string readFile(const std::string& path) {
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, path.c_str())) return std::string();
    std::string bytes(data, size);
    free(data);
    return bytes;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    return SaveDataToFile(bytes.data(), bytes.size(), path.c_str());
}

std::string kernelSource(const std::string& name) {
    return "extern \"C\" __global__ void " + name +
           "(float* out, const float* in, int n, float s) {\n"
           "    int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
           "    if (i < n) out[i] = in[i] * s + out[i];\n"
           "}\n";
}

// Runs a program of the system or the tree from its argument vector.
bool tool(const std::vector<std::string>& argv) {
    std::string output;
    return runProgram(argv, 1 << 20, output);
}

// The inputs made once and kept under the build tree: a kernel's bitcode and
// an archive of 64 host objects, each carrying the bitcode of its own kernel
// in its bundle section.
bool prepareInputs(std::string& bitcode, std::string& archive) {
    const std::string dir = kRoot + "/inputs", done = dir + "/.done";
    if (access(done.c_str(), F_OK) != 0) {
        mkdir_p(dir.c_str(), 0755);
        if (!writeFile(dir + "/k.cpp", kernelSource("k")) || !writeFile(dir + "/h.c", "int h(int v) { return v; }\n") ||
            !tool({kBin + "/zado", "-x", "tovu", "-fgpu-rdc", "--device-bc", dir + "/k.cpp", "-o", dir + "/k.bc"}) ||
            !tool({"/usr/bin/clang-14", "-c", dir + "/h.c", "-o", dir + "/h.o"})) {
            return false;
        }
        std::vector<std::string> ar = {"/usr/bin/ar", "q", dir + "/lib.a"};
        unlink((dir + "/lib.a").c_str());
        for (int i = 0; i < kArchiveMembers; ++i) {
            const std::string m = dir + "/m" + std::to_string(i);
            if (!writeFile(m + ".cpp", kernelSource("member" + std::to_string(i))) ||
                !tool({kBin + "/zado", "-x", "tovu", "-fgpu-rdc", "--device-bc", m + ".cpp", "-o", m + ".bc"}) ||
                !tool({"/usr/bin/llvm-objcopy-14", "--add-section",
                       std::string(vqc::BuildProgram::BC_PZC_DATA_SECTION_NAME) + "--vorta1000=" + m + ".bc",
                       dir + "/h.o", m + ".o"})) {
                return false;
            }
            ar.push_back(m + ".o");
        }
        if (!tool(ar) || !writeFile(done, "")) return false;
    }
    bitcode = readFile(dir + "/k.bc");
    archive = readFile(dir + "/lib.a");
    return !bitcode.empty() && !archive.empty();
}

struct Scenario {
    const char* name;
    vqcDataType from;
    vqcDataType to;
    std::string bytes;
    Language language = TOVU;
    // From the warm-up build: its folder (kept, with its inputs) and argv.
    std::string folder;
    std::vector<std::string> argv;
};

vqc::BuildProgram& builder() {
    static vqc::BuildProgram build;
    return build;
}

// One build of the scenario; the records are the caller's and made outside
// the timed part when `state` is given.
bool buildOnce(Scenario& s, benchmark::State* state, std::string* folder = nullptr) {
    vqc::BuildProgram& build = builder();
    if (state != nullptr) state->PauseTiming();
    std::vector<vqc::InputData*> inputs = {build.CreateInputData(s.bytes.data(), s.bytes.size(),
                                                                 s.from == vqcDataTypeSourceCode ? "k.cpp" : "",
                                                                 s.from, {})};
    vqc::OutputData* out = build.CreateOutputData(s.to, "vorta1000");
    out->enableCacheBinary = false;
    if (state != nullptr) state->ResumeTiming();
    const bool built = build.Build(inputs, out, {}) && out->dataSize != 0;
    if (state != nullptr) state->PauseTiming();
    if (folder != nullptr) *folder = out->tmpFolder;
    for (vqc::InputData*& input : inputs) build.DestroyInputData(input);
    build.DestroyOutputData(out);
    if (state != nullptr) state->ResumeTiming();
    return built;
}

// The warm-up build: its folder is kept and its call read from the trace
// (tab-separated fields; nothing here needs unescaping).
bool warmUp(Scenario& s) {
    const std::string trace = kRoot + "/trace.txt";
    unlink(trace.c_str());
    setenv("ZADO_TRACE_FILE", trace.c_str(), 1);
    setenv("JIT_SAVE_TEMPS_DIR", "1", 1);
    const bool built = buildOnce(s, nullptr, &s.folder);
    unsetenv("ZADO_TRACE_FILE");
    unsetenv("JIT_SAVE_TEMPS_DIR");
    std::istringstream lines(readFile(trace));
    std::string line;
    if (!built || !std::getline(lines, line)) return false;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() < 2 || fields[0] != s.folder) return false;
    s.argv.assign(fields.begin() + 1, fields.end());
    return true;
}

// The bare run: the argv spawned in the folder, logs to files.
bool bareRun(const Scenario& s) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, s.folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "bare_info.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "bare_error.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argp;
    for (const std::string& arg : s.argv) argp.push_back(const_cast<char*>(arg.c_str()));
    argp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

// Prints as usual and keeps each benchmark's median, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    vqlog::api::setCaptureHook([](int level, const std::string&, const std::string& text) {
        if (level >= vqlog::err) fprintf(stderr, "%s", text.c_str());
    });
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions = repetitions || strstr(argv[i], "--benchmark_repetitions") == argv[i];
    char repeat[] = "--benchmark_repetitions=20", interleave[] = "--benchmark_enable_random_interleaving=true",
         aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) args.insert(args.begin() + 1, {repeat, interleave, aggregates});
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    setenv("TOVU_PATH", VQC_TOOLCHAIN_DIR, 1);
    setenv("TOVU_CACHE_DISABLE", "1", 1);
    unsetenv("TOVU_CLANG_PATH");
    unsetenv("ZADO_FORCE_FAIL");
    std::string bitcode, archive;
    if (!prepareInputs(bitcode, archive)) {
        fprintf(stderr, "could not make the inputs under %s\n", kRoot.c_str());
        return 1;
    }
    static std::vector<Scenario> scenarios = {
        {"source_to_bitcode", vqcDataTypeSourceCode, vqcDataTypeBitcode, kernelSource("k"), TOVU, {}, {}},
        {"bitcode_to_device_object", vqcDataTypeBitcode, vqcDataTypeDeviceObject, bitcode, TOVU, {}, {}},
        {"bitcode_to_fat_binary", vqcDataTypeBitcode, vqcDataTypeFatbinary, bitcode, TOVU, {}, {}},
        {"link_archive_of_64", vqcDataTypeLibrary, vqcDataTypeBitcode, archive, TOVU, {}, {}},
    };
    for (Scenario& s : scenarios) {
        if (!warmUp(s)) {
            fprintf(stderr, "warm-up build %s failed\n", s.name);
            return 1;
        }
        benchmark::RegisterBenchmark((std::string("Build/") + s.name).c_str(), [&s](benchmark::State& state) {
            for (auto _ : state) {
                if (!buildOnce(s, &state)) state.SkipWithError("build failed");
            }
        })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string("Bare/") + s.name).c_str(), [&s](benchmark::State& state) {
            for (auto _ : state) {
                if (!bareRun(s)) state.SkipWithError("bare run failed");
            }
        })->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    }

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (Scenario& s : scenarios) deleteDir(s.folder.c_str());

    bool met = true;
    printf("\n%-28s %12s %12s %8s\n", "build", "Build (ms)", "bare (ms)", "ratio");
    for (const Scenario& s : scenarios) {
        const std::string suffix = std::string(s.name) + "/iterations:1/real_time";
        auto build = reporter.medians.find("Build/" + suffix), bare = reporter.medians.find("Bare/" + suffix);
        if (build == reporter.medians.end() || bare == reporter.medians.end() || bare->second <= 0) {
            printf("%-28s not measured\n", s.name);
            met = false;
            continue;
        }
        const double ratio = build->second / bare->second;
        printf("%-28s %12.2f %12.2f %8.3f  (target <= 1.05: %s)\n", s.name, build->second, bare->second, ratio,
               ratio <= 1.05 ? "met" : "MISSED");
        met = met && ratio <= 1.05;
    }
    return met ? 0 : 1;
}
