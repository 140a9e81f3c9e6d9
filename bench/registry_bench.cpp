// A cached function look-up through the export vqcStatGetFunc, as the host
// runtime makes one per kernel launch, on 1 and 8 threads, beside a bare
// unordered_map find of a (stub, device) key (the baseline of what the
// machine gives 8 threads in the same run). This program links only
// libvqcompiler.so (and the platform's support library, for the image-check
// flag); its fat binary comes from the fixture builders. Each benchmark
// runs five times; the ratios use the best runs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include <vqc/vqc_api.h>

#include "ratio_reporter.h"
#include "support/registry_fixtures.h"
#include "vqanalyzer.h"

namespace {

constexpr size_t kStubs = 64;  // a power of two
constexpr int kDevices = 2;

// Registered like a host program's fat binary: kStubs stubs (all of the
// fixture's one kernel), devices 0 and 1, every handle made once before the
// timing.
struct Program {
    std::string bundle;
    __TovuFatBinaryWrapper wrapper{};
    char stubs[kStubs] = {};

    Program() {
        TOVU_DEVICE_IMAGE_CHECK = 1;  // the fixtures carry a made-up linker version
        bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
        wrapper = {0x544F5655u, 1u, bundle.data(), nullptr};
        vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&wrapper);
        for (size_t i = 0; i < kStubs; ++i) {
            __vqRegisterFunction(handle, &stubs[i], nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        for (int d = 0; d < kDevices; ++d) {
            std::string arch = "vorta1000";
            vqcAddDevice(d, arch);
        }
        vqcInit();
        for (size_t i = 0; i < kStubs; ++i) {
            for (int d = 0; d < kDevices; ++d) {
                vqFunction_t f = nullptr;
                if (vqcStatGetFunc(&f, &stubs[i], d) != VQC_STATUS_SUCCESS) {
                    std::fprintf(stderr, "look-up of stub %zu on device %d failed\n", i, d);
                    std::exit(1);
                }
            }
        }
    }
};

Program& program() {
    static Program p;
    return p;
}

struct Key {
    const void* stub;
    int device;
    bool operator==(const Key& o) const { return stub == o.stub && device == o.device; }
};
struct KeyHash {
    size_t operator()(const Key& k) const {
        return std::hash<const void*>()(k.stub) ^ (static_cast<size_t>(k.device) * 0x9e3779b97f4a7c15ull);
    }
};

// Each thread walks the stubs from its own start.
void BM_StatGetFunc(benchmark::State& state) {
    Program& p = program();
    size_t i = static_cast<size_t>(state.thread_index()) * 17;
    for (auto _ : state) {
        vqFunction_t f = nullptr;
        const size_t n = i++;
        vqcStatGetFunc(&f, &p.stubs[n & (kStubs - 1)], static_cast<int>(n / kStubs) % kDevices);
        benchmark::DoNotOptimize(f);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BareFind(benchmark::State& state) {
    static const std::unordered_map<Key, void*, KeyHash> table = [] {
        std::unordered_map<Key, void*, KeyHash> t;
        for (size_t i = 0; i < kStubs; ++i) {
            for (int d = 0; d < kDevices; ++d) t.emplace(Key{&program().stubs[i], d}, &program().stubs[i]);
        }
        return t;
    }();
    Program& p = program();
    size_t i = static_cast<size_t>(state.thread_index()) * 17;
    for (auto _ : state) {
        const size_t n = i++;
        auto it = table.find(Key{&p.stubs[n & (kStubs - 1)], static_cast<int>(n / kStubs) % kDevices});
        benchmark::DoNotOptimize(it);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void settings(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5); }
BENCHMARK(BM_StatGetFunc)->Apply(settings);
BENCHMARK(BM_BareFind)->Apply(settings);

}  // namespace

int main(int argc, char** argv) {
    program();
    return vqbench::runWithRatios(
        argc, argv,
        {{"vqcStatGetFunc, 8 threads / 1 thread, items/s (target >= 6)", "BM_StatGetFunc/threads:8",
          "BM_StatGetFunc/threads:1"},
         {"bare find, 8 threads / 1 thread, items/s (same runs)", "BM_BareFind/threads:8", "BM_BareFind/threads:1"},
         {"vqcStatGetFunc scaling / bare find scaling", "BM_StatGetFunc/threads:8", "BM_StatGetFunc/threads:1",
          "BM_BareFind/threads:8", "BM_BareFind/threads:1"},
         {"bare find / vqcStatGetFunc, 1 thread (time per call)", "BM_BareFind/threads:1",
          "BM_StatGetFunc/threads:1"}});
}
