// Run-time modules. The cached vqcModuleGetFunction path (registry lock
// shared, the module's table, its code object, the handle cache under the
// code object's lock) on 1 and 8 threads, next to an unlocked
// std::unordered_map find of the kernel name; and the load and unload of
// a one-architecture fat binary of 100 generated kernels, next to building
// its code object alone (FatBinaryDeviceInfo::Build and its teardown).
// Each benchmark runs five times and the ratios use the best run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "generated_code_object.h"
#include "ratio_reporter.h"
#include "vqanalyzer.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_fatbinary_dev_info.h"

namespace {

// Both the generated code object and the name list hold this many kernels, and every index into
// the names is taken modulo it.
constexpr size_t kKernels = 100;

// Appends the eight bytes of value in host byte order, the width of each header field of the
// bundle below.
void put64(std::string& out, uint64_t value) {
    char bytes[8];
    memcpy(bytes, &value, sizeof(bytes));
    out.append(bytes, sizeof(bytes));
}

// An offload bundle of one vorta1000 entry.
std::string oneArchitectureBundle(const vqtest::Bytes& code) {
    const std::string triple = "tovu-pzc-quorv-tovuhca--vorta1000";
    // The header is the 24-byte magic, an 8-byte entry count, then 24 bytes of offset, size and
    // triple length plus the triple, rounded up to 16: for this 33-byte triple, 32 + 24 + 33 = 89,
    // and (89 + 15) / 16 * 16 = 96.
    const uint64_t offset = (32 + 24 + triple.size() + 15) / 16 * 16;
    std::string out = "__CLANG_OFFLOAD_BUNDLE__";
    put64(out, 1);
    put64(out, offset);
    put64(out, code.size());
    put64(out, triple.size());
    out += triple;
    // Zero-pads the header up to the entry's 16-aligned offset, so the code object starts exactly
    // where its offset field says.
    out.resize(offset, '\0');
    out.append(reinterpret_cast<const char*>(code.data()), code.size());
    return out;
}

// The state shared by every benchmark: a loaded module whose kernels were all resolved once, plus
// an unlocked map from the same names to the same handles as the baseline.
struct Setup {
    vqtest::Bytes code = vqbench::generatedCodeObject(kKernels);
    std::string bundle = oneArchitectureBundle(code);
    std::vector<std::string> names;
    vqc::BuildProgram build;
    vqc::CODatabase db{build};
    VQmod_st* module = nullptr;
    std::unordered_map<std::string, void*> plain;

    Setup() {
        TOVU_DEVICE_IMAGE_CHECK = 1;  // the generated object names a made-up linker version
        TOVU_HOST_MEMORY_POLICY = 0;
        vqlog::api::setLogLevel(vqlog::err);
        std::string arch = "vorta1000";
        db.AddDevice(0, arch);
        db.Init();
        // Any failure to load or resolve aborts, because every benchmark assumes a module in which
        // each kernel_<i> exists.
        if (db.ModuleLoadDataWithLength(&module, bundle.data(), bundle.size()) != VQC_STATUS_SUCCESS) abort();
        for (size_t i = 0; i < kKernels; ++i) {
            names.push_back("kernel_" + std::to_string(i));
            VQfunc_st* f = nullptr;
            if (db.ModuleGetFunction(&f, module, names.back().c_str(), 0) != VQC_STATUS_SUCCESS) abort();
            plain.emplace(names.back(), f);
        }
    }
};

Setup& setup() {
    // Built once on first use and never deleted, so all threads and all benchmarks share one
    // database and one module, which are never torn down.
    static Setup* s = new Setup();
    return *s;
}

void BM_MapFind(benchmark::State& state) {
    Setup& s = setup();
    // Each thread starts at its own offset into the names (thread 2 at kernel_14) and cycles
    // through all kKernels of them.
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        auto it = s.plain.find(s.names[i++ % kKernels]);
        benchmark::DoNotOptimize(it->second);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ModuleGetFunction(benchmark::State& state) {
    Setup& s = setup();
    size_t i = static_cast<size_t>(state.thread_index()) * 7;
    for (auto _ : state) {
        VQfunc_st* f = nullptr;
        // The status is not checked; Setup already resolved every name, so each call repeats a
        // look-up that has succeeded before.
        s.db.ModuleGetFunction(&f, s.module, s.names[i++ % kKernels].c_str(), 0);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LoadUnload(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        VQmod_st* m = nullptr;
        // A failed load ends the benchmark with an error, so no run reports a rate for loads that
        // did not happen.
        if (s.db.ModuleLoadDataWithLength(&m, s.bundle.data(), s.bundle.size()) != VQC_STATUS_SUCCESS) {
            state.SkipWithError("load failed");
            break;
        }
        s.db.ModuleUnload(m);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Build(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        // Builds the same code object for vorta1000 directly, without the bundle or the database,
        // and destroys it at the end of each iteration.
        vqc::FatBinaryDeviceInfo info(s.code.data(), s.code.size(), "vorta1000", false);
        if (!info.Build()) {
            state.SkipWithError("build failed");
            break;
        }
        benchmark::DoNotOptimize(info.elf_obj_);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// One and eight threads with wall-clock timing, so items per second at 8 threads measure real
// throughput.
void threads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5); }
BENCHMARK(BM_MapFind)->Apply(threads);
BENCHMARK(BM_ModuleGetFunction)->Apply(threads);
BENCHMARK(BM_Build)->Repetitions(5);
BENCHMARK(BM_LoadUnload)->Repetitions(5);

}  // namespace

// Each ratio is its first benchmark's best items per second over its second's; with one thread
// that is the second's time per item over the first's, so the last entry reads load plus unload
// time over build time.
int main(int argc, char** argv) {
    return vqbench::runWithRatios(
        argc, argv,
        {{"vqcModuleGetFunction / map find, 1 thread (target <= 2)", "BM_MapFind/threads:1",
          "BM_ModuleGetFunction/threads:1"},
         {"vqcModuleGetFunction, 8 threads / 1 thread, items/s (target >= 6)", "BM_ModuleGetFunction/threads:8",
          "BM_ModuleGetFunction/threads:1"},
         {"map find, 8 threads / 1 thread, items/s", "BM_MapFind/threads:8", "BM_MapFind/threads:1"},
         {"load + unload / code object build (target <= 1.3)", "BM_Build/threads:1", "BM_LoadUnload/threads:1"}});
}
