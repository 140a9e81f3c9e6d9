// The start-up path of a host program's fat binary, at 1 MB and 100 MB:
// registering it before initialisation (a slot, nothing read), and after it
// with one vorta1000 device (digested at once) where the bundle holds the
// same small code object plus other architectures' entries as filler, so
// that only the table and the chosen entry should be read; the compressed
// copies of the same bundles (the whole is expanded, reported only). And a
// StatGetFunc that hits the handle cache (under the code object's own lock,
// without the registry's) against an unlocked unordered_map find of the
// same (stub, device) keys. Each runs five times; the ratios printed at the
// end use each benchmark's best run.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "generated_code_object.h"
#include "vqanalyzer.h"
#include "vqc_fatbinary_info.h"
#include "vqc_static_code_object.h"

namespace {

constexpr size_t kMB = 1 << 20;

void put(std::string& out, uint64_t value, size_t width = 8) {
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An offload bundle of (triple, bytes) entries, bytes 16-aligned.
std::string bundle(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = "__CLANG_OFFLOAD_BUNDLE__";
    put(out, entries.size());
    uint64_t at = 32;
    for (const auto& e : entries) at += 24 + e.first.size();
    std::vector<uint64_t> offsets;
    for (const auto& e : entries) {
        at = (at + 15) / 16 * 16;
        offsets.push_back(at);
        at += e.second.size();
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        put(out, offsets[i]);
        put(out, entries[i].second.size());
        put(out, entries[i].first.size());
        out += entries[i].first;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        out.resize(offsets[i], '\0');
        out += entries[i].second;
    }
    return out;
}

// Bytes that do not compress to nothing.
std::string filler(size_t size, uint64_t seed) {
    std::string out(size, '\0');
    uint64_t x = seed | 1;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const uint64_t v = x & 0x0f0f0f0f0f0f0f0full;  // half the entropy
        memcpy(&out[i], &v, 8);
    }
    return out;
}

std::string compressed(const std::string& data) {
    std::string payload(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(&payload[0], payload.size(), data.data(), data.size(), 1);
    payload.resize(ZSTD_isError(n) ? 0 : n);
    std::string out = "CCOB";
    put(out, 3, 2);
    put(out, 1, 2);
    put(out, 32 + payload.size());
    put(out, data.size());
    put(out, 0);
    return out + payload;
}

// The vorta1000 code object, then filler for other architectures up to
// about `total` bytes.
const std::string& fatBinary(size_t megabytes, bool compress) {
    static std::map<std::pair<size_t, bool>, std::string> made;
    auto it = made.find({megabytes, compress});
    if (it != made.end()) return it->second;
    const vqtest::Bytes code = vqbench::generatedCodeObject(1);
    std::vector<std::pair<std::string, std::string>> entries = {
        {"tovu-pzc-quorv-tovuhca--vorta1000", std::string(code.begin(), code.end())}};
    const char* others[] = {"vorta1500", "vorta2500", "vorta1600", "vorta1700"};
    for (size_t i = 0; i < 4; ++i) {
        entries.emplace_back(std::string("tovu-pzc-quorv-tovuhca--") + others[i], filler(megabytes * kMB / 4, i + 1));
    }
    std::string bytes = bundle(entries);
    if (compress) bytes = compressed(bytes);
    return made.emplace(std::make_pair(megabytes, compress), std::move(bytes)).first->second;
}

void quietFlags() {
    TOVU_DEVICE_IMAGE_CHECK = 1;  // the generated object names a made-up linker version
    TOVU_HOST_MEMORY_POLICY = 0;
    TOVU_TRAP_HANDLER = 0;
}

void BM_AddBeforeInit(benchmark::State& state) {
    quietFlags();
    const std::string& bytes = fatBinary(static_cast<size_t>(state.range(0)), false);
    std::string arch = "vorta1000";
    for (auto _ : state) {
        vqc::StaticCodeObject co;
        co.AddDevice(0, arch);
        benchmark::DoNotOptimize(co.StatAddFatBinary(bytes.data(), false, false));
    }
}

// `initialized`: digested at registration, as after vqcInit.
void addAfterInit(benchmark::State& state, bool compress) {
    quietFlags();
    const std::string& bytes = fatBinary(static_cast<size_t>(state.range(0)), compress);
    std::string arch = "vorta1000";
    for (auto _ : state) {
        vqc::StaticCodeObject co;
        co.AddDevice(0, arch);
        vqc::FatBinaryInfo** slot = co.StatAddFatBinary(bytes.data(), true, false);
        if (*slot == nullptr || !(*slot)->checkFatBinaryInfoTargetPlatform(0)) {
            state.SkipWithError("not digested");
            break;
        }
    }
    state.counters["bundle_MB"] = static_cast<double>(bytes.size()) / kMB;
}

void BM_AddAfterInit(benchmark::State& state) { addAfterInit(state, false); }
void BM_AddCompressedAfterInit(benchmark::State& state) { addAfterInit(state, true); }

// 256 stubs on 4 devices: 1024 (stub, device) keys, as in the lock benchmark.
constexpr size_t kKeys = 1024;
char gStubs[kKeys / 4];

struct Key {
    const void* stub;
    int device;
    bool operator==(const Key& other) const { return stub == other.stub && device == other.device; }
};
struct KeyHash {
    size_t operator()(const Key& key) const {
        return std::hash<const void*>()(key.stub) ^ (static_cast<size_t>(key.device) * 0x9e3779b97f4a7c15ull);
    }
};

void BM_UnlockedMapFind(benchmark::State& state) {
    std::unordered_map<Key, void*, KeyHash> map;
    std::vector<Key> keys;
    for (size_t i = 0; i < kKeys; ++i) {
        keys.push_back({&gStubs[i / 4], static_cast<int>(i % 4)});
        map.emplace(keys.back(), &gStubs[i / 4]);
    }
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(keys[i++ & (kKeys - 1)]);
        void* found = it == map.end() ? nullptr : it->second;
        benchmark::DoNotOptimize(found);
    }
}

void BM_StatGetFuncHit(benchmark::State& state) {
    quietFlags();
    const vqtest::Bytes code = vqbench::generatedCodeObject(1);
    const std::string bytes = bundle({{"tovu-pzc-quorv-tovuhca--vorta1000", std::string(code.begin(), code.end())}});
    vqc::StaticCodeObject co;
    for (int d = 0; d < 4; ++d) {
        std::string arch = "vorta1000";
        co.AddDevice(d, arch);
    }
    vqc::FatBinaryInfo** slot = co.StatAddFatBinary(bytes.data(), true, false);
    for (char& stub : gStubs) co.StatRegisterFunction(&stub, "kernel_0", slot);
    for (size_t i = 0; i < kKeys; ++i) {
        vqFunction_t f = nullptr;
        if (co.StatGetFunc(&f, &gStubs[i / 4], static_cast<int>(i % 4)) != VQC_STATUS_SUCCESS) {
            state.SkipWithError("StatGetFunc failed");
            return;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ & (kKeys - 1);
        vqFunction_t f = nullptr;
        co.StatGetFunc(&f, &gStubs[k / 4], static_cast<int>(k % 4));
        benchmark::DoNotOptimize(f);
    }
}

void settings(benchmark::internal::Benchmark* b) { b->Repetitions(5)->Unit(benchmark::kMicrosecond); }
BENCHMARK(BM_AddBeforeInit)->Arg(1)->Arg(100)->Apply(settings);
BENCHMARK(BM_AddAfterInit)->Arg(1)->Arg(100)->Apply(settings);
BENCHMARK(BM_AddCompressedAfterInit)->Arg(1)->Arg(100)->Apply(settings);
BENCHMARK(BM_UnlockedMapFind)->Repetitions(5);
BENCHMARK(BM_StatGetFuncHit)->Repetitions(5);

// Prints the aggregates, then the ratios of the best (least disturbed) runs'
// times per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
        }
        ConsoleReporter::ReportRuns(shown);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate || run.iterations == 0) continue;
            const double time = run.GetAdjustedRealTime();
            auto it = best_.try_emplace(run.run_name.str(), time).first;
            it->second = std::min(it->second, time);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nRatios (time per iteration):\n");
        ratio("add before init, 100 MB / 1 MB (target <= 1.1)", "BM_AddBeforeInit/100", "BM_AddBeforeInit/1");
        ratio("add after init, 100 MB / 1 MB (target <= 1.1)", "BM_AddAfterInit/100", "BM_AddAfterInit/1");
        ratio("compressed add after init, 100 MB / 1 MB", "BM_AddCompressedAfterInit/100",
              "BM_AddCompressedAfterInit/1");
        ratio("StatGetFunc hit / unlocked map find (target <= 2)", "BM_StatGetFuncHit", "BM_UnlockedMapFind");
    }

private:
    void ratio(const char* what, const std::string& a, const std::string& b) {
        auto ra = find(a), rb = find(b);
        if (ra > 0 && rb > 0) std::printf("  %-60s %8.2f\n", what, ra / rb);
    }
    // The best time of the runs named `name` (repetitions carry a suffix).
    double find(const std::string& name) const {
        double best = 0;
        for (const auto& entry : best_) {
            if (entry.first == name || entry.first.rfind(name + "/repeats:", 0) == 0) {
                best = best == 0 ? entry.second : std::min(best, entry.second);
            }
        }
        return best;
    }
    std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
