// The binary cache: a hit (look-up of a stored small-kernel bitcode) next to
// a miss (one real compile by the driver stand-in, started from its argument
// vector, plus the save); and a hit in folders holding 1,000, 10,000 and
// 100,000 other cache and lock files, next to a listing of the same folders
// (what a look-up would pay if it listed the folder). Prints the ratios
// hit/miss (target <= 0.02) and hit among N files / hit among 1,000 (target
// <= 1.2), from the medians of 5 repetitions. Folders live under the build
// tree; the compiler-version memo is warmed before timing.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "utils/binaryCache.h"
#include "utils/programRunner.h"
#include "utils/tool.h"
#include "vqanalyzer.h"

namespace {

const std::string kRoot = std::string(VQC_BINARY_DIR) + "/bench/binary_cache";
const std::string kZado = std::string(VQC_TOOLCHAIN_DIR) + "/pzgpu_llvm/bin/zado";
const size_t kFileCounts[] = {1000, 10000, 100000};

// The settings that turn the cache on, writing into `folder`.
void useFolder(const std::string& folder) {
    unsetenv("TOVU_CACHE_DISABLE");
    unsetenv("TOVU_CLANG_PATH");
    unsetenv("TOVU_CACHE_CLEAN");
    setenv("TOVU_PATH", VQC_TOOLCHAIN_DIR, 1);
    setenv("TOVU_CACHE_PATH", folder.c_str(), 1);
    setenv("HOME", kRoot.c_str(), 1);
}

// One build of a small kernel: its source as a memory input and the route's
// command; the record frees its bytes.
struct SmallKernel {
    vqc::InputData input;
    std::vector<vqc::InputData*> inputs{&input};
    std::vector<std::string> command{kZado, "-x", "tovu", "--device-bc"};

    explicit SmallKernel(const std::string& name) {
        const std::string source = "__global__ void " + name + "(float* p, float f) { p[threadIdx.x] *= f; }\n";
        input.data = static_cast<char*>(malloc(source.size()));
        memcpy(input.data, source.data(), source.size());
        input.dataSize = source.size();
        input.dataName = name + ".cu";
        input.type = vqcDataTypeSourceCode;
    }
    ~SmallKernel() { free(input.data); }
};

// Compiles the kernel with the stand-in into `work`; the bitcode, or empty.
std::string compile(SmallKernel& kernel, const std::string& work) {
    const std::string source = work + "/" + kernel.input.dataName, output = work + "/out.bc";
    FILE* f = fopen(source.c_str(), "wb");
    if (f == nullptr) return std::string();
    fwrite(kernel.input.data, 1, kernel.input.dataSize, f);
    fclose(f);
    std::vector<std::string> argv = kernel.command;
    argv.insert(argv.end(), {source, "-o", output});
    std::string log;
    if (!runProgram(argv, 1 << 20, log)) return std::string();
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, output.c_str())) return std::string();
    std::string bytes(data, size);
    free(data);
    return bytes;
}

bool store(SmallKernel& kernel, const std::string& result) {
    BinaryCache cache(kernel.inputs, kernel.command);
    vqc::OutputData out;
    vqc::OutputData* ptr = &out;
    if (!cache.isEnabled()) return false;
    cache.findBinaryCache(ptr);  // makes the folder
    out.data = static_cast<char*>(malloc(result.size()));
    memcpy(out.data, result.data(), result.size());
    out.dataSize = result.size();
    bool saved = cache.saveBinaryCache(ptr);
    free(out.data);
    return saved;
}

bool lookUp(SmallKernel& kernel) {
    BinaryCache cache(kernel.inputs, kernel.command);
    vqc::OutputData out;
    vqc::OutputData* ptr = &out;
    bool hit = cache.findBinaryCache(ptr);
    free(out.data);
    return hit;
}

// A folder holding `count` other files, half cache files and half lock
// files, made once and kept for later runs.
std::string crowdedFolder(size_t count) {
    const std::string folder = kRoot + "/files_" + std::to_string(count);
    const std::string done = kRoot + "/files_" + std::to_string(count) + ".done";
    if (access(done.c_str(), F_OK) == 0) return folder;
    mkdir_p(folder.c_str(), 0755);
    char digest[40];
    for (size_t i = 0; i < count / 2; ++i) {
        snprintf(digest, sizeof(digest), "%032zx", i * 2654435761u);
        const std::string name = folder + "/" + digest + "_1.0.0-llvm-14.0.6.cache";
        if (FILE* f = fopen(name.c_str(), "wb")) {
            fputs("x", f);
            fclose(f);
        }
        if (FILE* f = fopen((name + ".lock").c_str(), "wb")) fclose(f);
    }
    if (FILE* f = fopen(done.c_str(), "wb")) fclose(f);
    return folder;
}

// Times look-ups of the stored kernel, each a hit.
void timeHits(benchmark::State& state, SmallKernel& kernel) {
    for (auto _ : state) {
        if (!lookUp(kernel)) {
            state.SkipWithError("miss");
            break;
        }
    }
}

void BM_Hit(benchmark::State& state) {
    const std::string folder = kRoot + "/hit";
    useFolder(folder);
    SmallKernel kernel("stored");
    mkdir_p((kRoot + "/work").c_str(), 0755);
    const std::string result = compile(kernel, kRoot + "/work");
    if (result.empty() || !store(kernel, result)) {
        state.SkipWithError("could not compile and store the kernel");
        return;
    }
    timeHits(state, kernel);
}
BENCHMARK(BM_Hit)->Unit(benchmark::kMicrosecond);

void BM_MissCompileSave(benchmark::State& state) {
    const std::string folder = kRoot + "/miss";
    useFolder(folder);
    mkdir_p((kRoot + "/work").c_str(), 0755);
    static int fresh = 0;
    const std::string run = std::to_string(getpid());
    for (auto _ : state) {
        SmallKernel kernel("fresh_" + run + "_" + std::to_string(++fresh));
        if (lookUp(kernel)) {
            state.SkipWithError("unexpected hit");
            break;
        }
        const std::string result = compile(kernel, kRoot + "/work");
        if (result.empty() || !store(kernel, result)) {
            state.SkipWithError("compile or save failed");
            break;
        }
    }
}
BENCHMARK(BM_MissCompileSave)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_HitAmongFiles(benchmark::State& state) {
    const std::string folder = crowdedFolder(static_cast<size_t>(state.range(0)));
    useFolder(folder);
    SmallKernel kernel("crowded");
    if (!store(kernel, std::string(2000, 'r'))) {
        state.SkipWithError("could not store");
        return;
    }
    timeHits(state, kernel);
}
BENCHMARK(BM_HitAmongFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_ListFolder(benchmark::State& state) {
    const std::string folder = crowdedFolder(static_cast<size_t>(state.range(0)));
    std::vector<std::string> names;
    for (auto _ : state) {
        getAssignDirAllFilesName(folder.c_str(), ".cache", names);
        benchmark::DoNotOptimize(names.data());
    }
    state.counters["names"] = static_cast<double>(names.size());
}
BENCHMARK(BM_ListFolder)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's real time per iteration (the
// median of its repetitions), for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double seconds = run.GetAdjustedRealTime() * multiplier(run.time_unit);
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = seconds;
            } else if (run.run_type == Run::RT_Iteration) {
                times[name] = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration: the median when there were repetitions.
    const double* seconds(const std::string& name) const {
        auto m = medians.find(name);
        if (m != medians.end()) return &m->second;
        auto t = times.find(name);
        return t != times.end() ? &t->second : nullptr;
    }
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kMillisecond: return 1e-3;
            case benchmark::kMicrosecond: return 1e-6;
            case benchmark::kNanosecond: return 1e-9;
            default: return 1.0;
        }
    }
    std::map<std::string, double> times, medians;
};

}  // namespace

int main(int argc, char** argv) {
    vqlog::api::setCaptureHook([](int level, const std::string&, const std::string& text) {
        if (level >= vqlog::err) fprintf(stderr, "%s", text.c_str());
    });
    // Unless told otherwise: medians of 5 repetitions, interleaved at random,
    // so that a busy moment of the machine does not land on one benchmark.
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i) repetitions = repetitions || strstr(argv[i], "--benchmark_repetitions") == argv[i];
    char repeat[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!repetitions) {
        args.insert(args.begin() + 1, {repeat, interleave});
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Warm the process memo (compiler version, library digests) untimed.
    useFolder(kRoot + "/warm");
    {
        SmallKernel kernel("warm");
        lookUp(kernel);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A target below zero: the ratio is shown for information.
    bool met = true;
    auto ratio = [&](const char* name, const std::string& a, const std::string& b, double target) {
        const double *sa = reporter.seconds(a), *sb = reporter.seconds(b);
        if (sa == nullptr || sb == nullptr || *sb <= 0) {
            printf("%-40s not measured\n", name);
            met = false;
            return;
        }
        const double r = *sa / *sb;
        if (target < 0) {
            printf("%-40s %10.4f\n", name, r);
            return;
        }
        printf("%-40s %10.4f  (target <= %.2f: %s)\n", name, r, target, r <= target ? "met" : "MISSED");
        met = met && r <= target;
    };
    printf("\n");
    ratio("hit / miss", "BM_Hit", "BM_MissCompileSave/iterations:10", 0.02);
    ratio("hit among 10,000 / among 1,000", "BM_HitAmongFiles/10000", "BM_HitAmongFiles/1000", 1.2);
    ratio("hit among 100,000 / among 1,000", "BM_HitAmongFiles/100000", "BM_HitAmongFiles/1000", 1.2);
    ratio("listing of 1,000 / hit among 1,000", "BM_ListFolder/1000", "BM_HitAmongFiles/1000", -1);
    ratio("listing of 100,000 / hit among 100,000", "BM_ListFolder/100000", "BM_HitAmongFiles/100000", -1);
    return met ? 0 : 1;
}
