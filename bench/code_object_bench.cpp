// Building a per-architecture code object (read, load into host memory,
// decode symbols and metadata notes) from generated code objects of 1 to
// 100,000 kernels, next to two baselines measured in the same run: a plain
// copy of the same bytes, and the floor of the work itself (map and copy
// the load segments, one walk of ".symtab" with names from its string
// table, one MessagePack decode of every metadata note record). The
// BuildOverFloor benchmarks alternate the floor and Build() in one loop and
// report build/floor as the counter "ratio". Also: looking every kernel up
// by name once built.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.h>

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

template <typename T>
bool readAt(const vqtest::Bytes& b, uint64_t offset, T& out) {
    if (offset > b.size() || sizeof(T) > b.size() - offset) return false;
    memcpy(&out, b.data() + offset, sizeof(T));
    return true;
}

// The least any reader of these objects has to do, written straight over
// the bytes (the generated objects are well formed; the checks only keep
// the floor honest about bounds). Returns a value that depends on all of
// it, so none of it can be left out.
uint64_t floorRead(const vqtest::Bytes& b) {
    uint64_t sink = 0;
    Elf64_Ehdr eh;
    if (!readAt(b, 0, eh)) return 0;

    // Map and copy the load segments.
    std::vector<Elf64_Phdr> loads;
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (readAt(b, eh.e_phoff + uint64_t(i) * sizeof(ph), ph) && ph.p_type == PT_LOAD) loads.push_back(ph);
    }
    void* memory = nullptr;
    size_t span = 0;
    if (!loads.empty()) {
        uint64_t base = loads.front().p_vaddr;
        span = loads.back().p_vaddr + loads.back().p_memsz - base;
        memory = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return 0;
        for (const Elf64_Phdr& ph : loads) {
            if (ph.p_offset <= b.size() && ph.p_filesz <= b.size() - ph.p_offset)
                memcpy(static_cast<char*>(memory) + (ph.p_vaddr - base), b.data() + ph.p_offset, ph.p_filesz);
        }
    }

    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (uint16_t i = 0; i < eh.e_shnum; ++i) readAt(b, eh.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), sections[i]);
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_offset > b.size() || sh.sh_size > b.size() - sh.sh_offset) continue;
        const char* bytes = reinterpret_cast<const char*>(b.data()) + sh.sh_offset;
        if (sh.sh_type == SHT_SYMTAB && sh.sh_link < sections.size()) {
            // One walk of the symbols, each name a view into the string table.
            const Elf64_Shdr& st = sections[sh.sh_link];
            const char* strings = reinterpret_cast<const char*>(b.data()) + st.sh_offset;
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                memcpy(&sym, bytes + off, sizeof(sym));
                if (sym.st_name >= st.sh_size) continue;
                std::string_view name(strings + sym.st_name, strnlen(strings + sym.st_name, st.sh_size - sym.st_name));
                sink += name.size() + sym.st_value + (name.empty() ? 0 : uint8_t(name.back()));
            }
        } else if (sh.sh_type == SHT_NOTE) {
            // One decode of every note record's descriptor.
            uint64_t off = 0;
            while (sh.sh_size - off >= 12) {
                uint32_t hdr[3];
                memcpy(hdr, bytes + off, sizeof(hdr));
                uint64_t desc = off + 12 + ((uint64_t(hdr[0]) + 3) & ~uint64_t(3));
                if (desc > sh.sh_size || hdr[1] > sh.sh_size - desc) break;
                msgpack_unpacked unpacked;
                msgpack_unpacked_init(&unpacked);
                size_t used = 0;
                if (msgpack_unpack_next(&unpacked, bytes + desc, hdr[1], &used) == MSGPACK_UNPACK_SUCCESS)
                    sink += unpacked.data.type + used;
                msgpack_unpacked_destroy(&unpacked);
                off = desc + ((uint64_t(hdr[1]) + 3) & ~uint64_t(3));
            }
        }
    }
    if (memory != nullptr) {
        sink += static_cast<unsigned char>(static_cast<char*>(memory)[span - 1]);
        munmap(memory, span);
    }
    return sink;
}

bool buildOnce(const vqtest::Bytes& bytes) {
    vqc::FatBinaryDeviceInfo dev(const_cast<uint8_t*>(bytes.data()), bytes.size(), "bench", false);
    bool ok = dev.Build();
    benchmark::DoNotOptimize(dev.elf_obj_);
    return ok;
}

void kernelCounts(benchmark::internal::Benchmark* b) {
    for (int n : {1, 100, 1000, 10000, 100000}) b->Arg(n);
    b->Unit(benchmark::kMicrosecond);
}

void BM_Build(benchmark::State& state) {
    quietFlags();
    const vqtest::Bytes& bytes = codeObject(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (!buildOnce(bytes)) {
            state.SkipWithError("Build failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["image_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Build)->Apply(kernelCounts);

void BM_Floor(benchmark::State& state) {
    const vqtest::Bytes& bytes = codeObject(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(floorRead(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["image_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Floor)->Apply(kernelCounts);

// Floor and Build() alternate, so both see the same machine load; the
// counter "ratio" is the time of Build() over the time of the floor.
void BM_BuildOverFloor(benchmark::State& state) {
    quietFlags();
    const vqtest::Bytes& bytes = codeObject(static_cast<size_t>(state.range(0)));
    using Clock = std::chrono::steady_clock;
    Clock::duration floorTime{}, buildTime{};
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        benchmark::DoNotOptimize(floorRead(bytes));
        Clock::time_point t1 = Clock::now();
        if (!buildOnce(bytes)) {
            state.SkipWithError("Build failed");
            break;
        }
        Clock::time_point t2 = Clock::now();
        floorTime += t1 - t0;
        buildTime += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    if (n == 0 || floorTime.count() == 0) return;
    state.counters["floor_us"] = std::chrono::duration<double, std::micro>(floorTime).count() / n;
    state.counters["build_us"] = std::chrono::duration<double, std::micro>(buildTime).count() / n;
    state.counters["ratio"] = std::chrono::duration<double>(buildTime).count() /
                              std::chrono::duration<double>(floorTime).count();
}
BENCHMARK(BM_BuildOverFloor)->Apply(kernelCounts);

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
