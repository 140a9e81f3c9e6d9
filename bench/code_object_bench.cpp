// Building a per-architecture code object (read, load into host memory,
// decode symbols and metadata notes) from generated code objects of 1, 100
// and 10,000 kernels, next to a plain copy of the same bytes; and looking
// every kernel up by name once built.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "generated_code_object.h"
#include "vqanalyzer.h"
#include "vqc_fatbinary_dev_info.h"

namespace {

const vqtest::Bytes& codeObject(size_t kernels) {
    static std::map<size_t, vqtest::Bytes> cache;
    auto it = cache.find(kernels);
    if (it == cache.end()) it = cache.emplace(kernels, vqbench::generatedCodeObject(kernels)).first;
    return it->second;
}

void quietFlags() {
    TOVU_DEVICE_IMAGE_CHECK = 1;  // the generated objects name a made-up linker version
    TOVU_HOST_MEMORY_POLICY = 0;
    TOVU_TRAP_HANDLER = 0;
}

void BM_Build(benchmark::State& state) {
    quietFlags();
    const vqtest::Bytes& bytes = codeObject(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        vqc::FatBinaryDeviceInfo dev(const_cast<uint8_t*>(bytes.data()), bytes.size(), "bench", false);
        if (!dev.Build()) {
            state.SkipWithError("Build failed");
            break;
        }
        benchmark::DoNotOptimize(dev.elf_obj_);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["image_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Build)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_CopyBytes(benchmark::State& state) {
    const vqtest::Bytes& bytes = codeObject(static_cast<size_t>(state.range(0)));
    std::vector<uint8_t> copy(bytes.size());
    for (auto _ : state) {
        memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["image_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_CopyBytes)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_GetKernel(benchmark::State& state) {
    quietFlags();
    const size_t kernels = static_cast<size_t>(state.range(0));
    const vqtest::Bytes& bytes = codeObject(kernels);
    vqc::FatBinaryDeviceInfo dev(const_cast<uint8_t*>(bytes.data()), bytes.size(), "bench", false);
    if (!dev.Build()) {
        state.SkipWithError("Build failed");
        return;
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < kernels; ++i) names.push_back("kernel_" + std::to_string(i));
    for (auto _ : state) {
        for (const std::string& name : names) {
            vqc::Kernel* k = nullptr;
            dev.GetKernel(&k, name, false);
            benchmark::DoNotOptimize(k);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_GetKernel)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
