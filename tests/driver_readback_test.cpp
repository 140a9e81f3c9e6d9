// Our own code-object reader over what the compiler driver stand-in writes.
// Each route's device executable (C++ dialect and OpenCL C; code-object
// versions 2, 3 and 4; linked as is, and with a recompile linker script that
// moves the first and fourth load segments) is read by
// FatBinaryDeviceInfo::Build with the linker-version check on, and its
// kernels, arguments, variables and segments are checked against the source.
// llvm-readelf-14 only confirms the program headers. The device objects are
// read as relocatable objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_elf_object.h"
#include "vqc_fatbinary_dev_info.h"

using vqtest::RunResult;
using vqtest::ScopedEnv;
using vqtest::TempDir;

namespace {

// Source for the C++ dialect: two kernels, three device variables and one shared array, whose
// sizes and layout `kCxx` restates as expectations (the 32-float tile is 128 bytes of shared
// memory, and the launch bound gives a maximum block size of 128).
const char* kCxxSource = R"(
__device__ int counter;
__device__ int table[4] = {1, 2, 3, 4};
__constant__ float coeffs[2] = {0.5f, 2.0f};

extern "C" __global__ __launch_bounds__(128) void axpy(float a, const float* x, float* y, int n) {
    __shared__ float tile[32];
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    tile[threadIdx.x & 31] = x[i];
    __syncthreads();
    if (i < n) y[i] = a * tile[i & 31] + y[i] * coeffs[i & 1];
}

extern "C" __global__ void tally(int* out, char tag, double weight) {
    out[0] = counter + table[tag & 3] + (int)weight;
}
)";

// OpenCL C source: `gather` declares a required work-group width of 32 and a 16-int local array
// (64 bytes), and takes a `__local` pointer argument; `scale` declares neither.
const char* kOpenclSource = R"(
__constant int lut[4] = {5, 6, 7, 8};

__kernel void scale(__global float* data, float factor, uint n) {
    size_t i = get_global_id(0);
    if (i < n) data[i] = data[i] * factor + lut[i & 3];
}

__kernel __attribute__((reqd_work_group_size(32, 1, 1)))
void gather(__global const int* idx, __global int* out, __local int* tmp) {
    __local int partial[16];
    partial[get_local_id(0) & 15] = idx[get_global_id(0)];
    tmp[0] = partial[3];
    out[get_group_id(0)] = tmp[0];
}
)";

// What kernel recompilation hands the device linker: the first load segment
// at 0x20000, the fourth (data and bss) at 0x90000.
const char* kLinkerScript = R"(SECTIONS{
  . = SEGMENT_START("text-segment", 0) + SIZEOF_HEADERS;
  . = 0x20000;
  .note : { *(.note) }
  .dynsym : { *(.dynsym) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .dynstr : { *(.dynstr) }
  .rela.dyn ALIGN(8) : { *(.rela.dyn) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x10000);
  .text : { *(.text .text.*) }
  . = ALIGN(0x10000);
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) }
  . = 0x90000;
  .data : { *(.data .data.*) }
  .bss ALIGN(16) : { *(.bss .bss.*) }
})";

// One expected explicit argument: its name, its byte size and offset within the argument block,
// and the class the reader must give it.
struct ArgExpect {
    const char* name;
    uint64_t size, offset;
    vqc::param_type_t type;
};

struct KernelExpect {
    std::string name;
    std::vector<ArgExpect> args;
    uint32_t explicitSize;  // end of the last argument
    // 1024 for kernels that declare no bound, as the rows for `tally` and `scale` show.
    uint32_t maxBlockSize;
    uint32_t sharedMemory;
    // Zero where the kernel declares no required work-group size.
    uint64_t reqdWorkgroupX;
};

struct VariableExpect {
    std::string name;
    size_t size;
    std::vector<uint8_t> init;  // empty: all zero
};

// Concatenates the host-order bytes of each value, so `bytesOf<int32_t>({1, 2, 3, 4})` yields 16
// bytes; `memcpy` copies each value into a byte buffer before appending it.
template <typename T>
std::vector<uint8_t> bytesOf(std::initializer_list<T> values) {
    std::vector<uint8_t> out;
    for (T v : values) {
        uint8_t b[sizeof(T)];
        memcpy(b, &v, sizeof(T));
        out.insert(out.end(), b, b + sizeof(T));
    }
    return out;
}

// Everything one dialect needs: how to compile and link its source to bitcode, and what the reader
// must then find in every executable built from it.
struct Language {
    const char* what;
    const char* sourceName;
    const char* source;
    std::vector<std::string> compile;  // program and switches, before the input
    std::vector<std::string> link;
    // Must already be in sorted order, because `checkExecutable` compares these names, as listed,
    // against the reader's sorted names; the same holds for `variables`.
    std::vector<KernelExpect> kernels;  // by name
    std::vector<VariableExpect> variables;
};

// `tally` shows the alignment rule: `tag` is 1 byte at offset 8, so the 8-byte `weight` starts at
// 16 and the block ends at 24. The kernel-local shared tile is listed as a variable under its
// mangled name, 128 bytes with no initial value.
const Language kCxx = {
    "C++",
    "kernels.cu",
    kCxxSource,
    {"zado", "-x", "tovu", "-fgpu-rdc", "--device-bc"},
    {"zado", "-tovu-link", "-input-is-device", "-device-bc", "-fgpu-rdc"},
    {{"axpy",
      {{"a", 4, 0, vqc::BY_VALUE}, {"x", 8, 8, vqc::GLOBAL_BUFFER}, {"y", 8, 16, vqc::GLOBAL_BUFFER},
       {"n", 4, 24, vqc::BY_VALUE}},
      28, 128, 128, 0},
     {"tally", {{"out", 8, 0, vqc::GLOBAL_BUFFER}, {"tag", 1, 8, vqc::BY_VALUE}, {"weight", 8, 16, vqc::BY_VALUE}},
      24, 1024, 0, 0}},
    {{"_ZZ4axpyE4tile", 128, {}},
     {"coeffs", 8, bytesOf<float>({0.5f, 2.0f})},
     {"counter", 4, {}},
     {"table", 16, bytesOf<int32_t>({1, 2, 3, 4})}},
};

// The `__local` pointer `tmp` is expected as a dynamic shared pointer, and the function-local
// `partial` as the variable "gather.partial" (16 ints, 64 bytes).
const Language kOpencl = {
    "OpenCL",
    "kernels.cl",
    kOpenclSource,
    {"zado-ocl", "--emit-bc", "-cl-std=CL1.2"},
    {"zado-ocl", "--link", "-cl-std=CL1.2"},
    {{"gather",
      {{"idx", 8, 0, vqc::GLOBAL_BUFFER}, {"out", 8, 8, vqc::GLOBAL_BUFFER},
       {"tmp", 8, 16, vqc::DYNAMIC_SHARED_POINTER}},
      24, 32, 64, 32},
     {"scale", {{"data", 8, 0, vqc::GLOBAL_BUFFER}, {"factor", 4, 8, vqc::BY_VALUE}, {"n", 4, 12, vqc::BY_VALUE}},
      16, 1024, 0, 0}},
    {{"gather.partial", 64, {}}, {"lut", 16, bytesOf<int32_t>({5, 6, 7, 8})}},
};

// One load segment as llvm-readelf-14 prints it.
struct Load {
    // Virtual address, size in memory and alignment: the three columns the reader's segment table
    // is compared with.
    uint64_t vaddr, memsz, align;
};

// Runs readelf on the file and matches every LOAD line. The regex skips the offset, physical
// address and file size columns and captures the virtual address, memory size and alignment, which
// are parsed as hex. Segments keep readelf's order, and output with no LOAD lines yields an empty
// vector.
std::vector<Load> readelfLoads(const std::string& path) {
    const std::string text = vqtest::runMerged({vqtest::kReadelf, "--wide", "-l", path}).out;
    std::vector<Load> loads;
    const std::regex line("\\n\\s+LOAD\\s+0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ 0x[0-9a-f]+ 0x([0-9a-f]+) [RWE ]+ 0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        loads.push_back({std::stoull((*it)[1].str(), nullptr, 16), std::stoull((*it)[2].str(), nullptr, 16),
                         std::stoull((*it)[3].str(), nullptr, 16)});
    }
    return loads;
}

// Takes its argument by value and returns the sorted copy, leaving the caller's vector as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class DriverReadBack : public ::testing::Test {
protected:
    // `TOVU_PATH` points at the tree's toolchain and `TOVU_CLANG_PATH` is cleared only while this
    // function runs, so `getTovuSdkLlvmVersion` takes the version from the tree's linker. The
    // global result is copied into `installed_`, which each image's recorded version must then
    // match.
    void SetUp() override {
        vqtest::setReaderFlags();
        // The installed version comes from the tree's linker, as at start-up.
        ScopedEnv tree("TOVU_PATH", vqtest::toolchainDir().c_str());
        ScopedEnv clang("TOVU_CLANG_PATH", nullptr);
        ASSERT_TRUE(getTovuSdkLlvmVersion());
        installed_ = g_tovuSdkLvmVersion.load();
    }

    // Runs the driver in the folder; false with the reason recorded when it fails.
    bool drive(const std::vector<std::string>& argv) {
        RunResult run = vqtest::runDriver(dir_.path(), argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
        // Reads `argv[1]`, so every call must pass the program and at least one switch.
        if (run.status != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << ": " << run.err;
        return run.status == 0;
    }

    // Source to linked bitcode, in the test's folder ("linked.bc").
    bool bitcode(const Language& lang) {
        // Writes the source, compiles it to "k.bc" and links that to "linked.bc". `&&` skips the
        // link once the compile has failed. Each call overwrites the files of the previous one in
        // the shared folder.
        const std::string source = dir_.file(lang.sourceName);
        if (!vqtest::writeText(source, lang.source)) return false;
        std::vector<std::string> compile = lang.compile, link = lang.link;
        compile.insert(compile.end(), {source, "-o", dir_.file("k.bc")});
        link.insert(link.end(), {dir_.file("k.bc"), "-o", dir_.file("linked.bc")});
        return drive(compile) && drive(link);
    }

    void readBackEveryRoute(const Language& lang);
    void checkExecutable(const Language& lang, const std::string& path, bool recompiled);

    TempDir dir_;
    LlvmVersionInfo installed_{};

private:
    vqtest::SavedFlags saved_;
};

void DriverReadBack::checkExecutable(const Language& lang, const std::string& path, bool recompiled) {
    std::string bytes = vqtest::readText(path);
    ASSERT_FALSE(bytes.empty());
    // Cleared before `Build` so that the check after it sees only what this build did to the flag.
    TOVU_DEVICE_IMAGE_CHECK = 0;
    vqc::FatBinaryDeviceInfo dev(&bytes[0], bytes.size(), "vorta1000", recompiled);
    ASSERT_TRUE(dev.Build());
    // Linked by the installed linker: the check passes and stays on.
    EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0);
    vqc::ImageInfo* info = nullptr;
    ASSERT_TRUE(dev.GetImageInfo(&info));
    EXPECT_EQ(info->llvmVersion.major, installed_.major);
    EXPECT_EQ(info->llvmVersion.minor, installed_.minor);
    EXPECT_EQ(info->llvmVersion.patch, installed_.patch);

    // Segments: a recompiled image loads three of its four.
    const std::vector<Load> loads = readelfLoads(path);
    ASSERT_EQ(loads.size(), 4u);
    // With the script, the fourth segment (data and bss, placed at 0x90000) is not loaded, so only
    // the first three entries carry values and the fourth must be all zero.
    const size_t loaded = recompiled ? 3 : 4;
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info->segments_offset_[i], i < loaded ? loads[i].vaddr : 0);
        EXPECT_EQ(info->segments_size_[i], i < loaded ? loads[i].memsz : 0);
        EXPECT_EQ(info->segments_align_[i], i < loaded ? loads[i].align : 0);
    }
    const uint64_t base = loads[0].vaddr;
    // The host image spans from the first segment's address to the end of the last loaded one. For
    // a recompiled image, that is `loads[2].vaddr + loads[2].memsz - 0x20000`.
    ASSERT_EQ(info->memory_size_, loads[loaded - 1].vaddr + loads[loaded - 1].memsz - base);
    ASSERT_NE(info->memory_, nullptr);
    const uint8_t* host = static_cast<const uint8_t*>(info->memory_);

    // Kernels: arguments from the metadata, the descriptor's entry leads to
    // the kernel's code.
    std::vector<std::string> names, expectedNames;
    for (const KernelExpect& k : lang.kernels) expectedNames.push_back(k.name);
    ASSERT_TRUE(dev.GetAllKernelNames(names));
    // The reader's names are sorted before comparison because their order is not part of the
    // contract, while the expected names are taken as listed.
    EXPECT_EQ(sorted(names), expectedNames);
    for (const KernelExpect& want : lang.kernels) {
        SCOPED_TRACE(want.name);
        vqc::Kernel* k = nullptr;
        ASSERT_TRUE(dev.GetKernel(&k, want.name, false));
        EXPECT_EQ(k->kernelName, want.name);
        ASSERT_EQ(k->kernelSignature.size(), want.args.size());
        for (size_t i = 0; i < want.args.size(); ++i) {
            SCOPED_TRACE(want.args[i].name);
            EXPECT_EQ(k->kernelSignature[i]->name, want.args[i].name);
            EXPECT_EQ(k->kernelSignature[i]->size, want.args[i].size);
            EXPECT_EQ(k->kernelSignature[i]->offset, want.args[i].offset);
            EXPECT_EQ(k->kernelSignature[i]->param_type, want.args[i].type);
        }
        EXPECT_EQ(k->explicit_kernelarg_count, want.args.size());
        EXPECT_EQ(k->explicit_kernelarg_size, want.explicitSize);
        EXPECT_EQ(k->max_block_size, want.maxBlockSize);
        EXPECT_EQ(k->share_memory_size, want.sharedMemory);
        EXPECT_EQ(k->reqd_workgroup_size[0], want.reqdWorkgroupX);
        std::string code;
        // The kernel's offset plus its entry byte offset must land on a symbol that carries the
        // kernel's own name.
        EXPECT_TRUE(dev.GetSymbolNameBySymbolOffset(code, k->offset + k->kernel_code_entry_byte_offset));
        EXPECT_EQ(code, want.name);
    }

    // Variables: sizes, and the initial values in the host image wherever
    // it holds them (all of them unless recompiled).
    std::vector<std::string> expectedVariables;
    for (const VariableExpect& v : lang.variables) expectedVariables.push_back(v.name);
    ASSERT_TRUE(dev.GetAllVariableNames(names));
    EXPECT_EQ(sorted(names), expectedVariables);
    for (const VariableExpect& want : lang.variables) {
        SCOPED_TRACE(want.name);
        std::string name = want.name;
        void* address = nullptr;
        size_t size = 0;
        ASSERT_TRUE(dev.GetDeviceVar(&address, &size, name));
        EXPECT_EQ(size, want.size);
        const uint64_t at = reinterpret_cast<uintptr_t>(address);
        // The address must lie within the host image and the variable must fit after it. The terms
        // are ordered so that `at - base` is only computed once `at >= base`, and `memory_size_ -
        // (at - base)` only once that difference is at most `memory_size_`, so neither subtraction
        // wraps.
        const bool held = at >= base && at - base <= info->memory_size_ && size <= info->memory_size_ - (at - base);
        // Only a recompiled image may place a variable outside the host copy, since its data
        // segment is not loaded; such variables have no initial values to check.
        EXPECT_TRUE(held || recompiled) << "0x" << std::hex << at;
        if (!held) continue;
        // An expectation with no listed bytes stands for `want.size` zero bytes.
        std::vector<uint8_t> init = want.init.empty() ? std::vector<uint8_t>(want.size, 0) : want.init;
        EXPECT_EQ(std::vector<uint8_t>(host + (at - base), host + (at - base) + size), init);
    }
}

// Each row: a code-object version, and whether the executable is linked with
// the recompile linker script (and then read as a recompiled image).
void DriverReadBack::readBackEveryRoute(const Language& lang) {
    ASSERT_TRUE(vqtest::writeText(dir_.file("offset.lds"), kLinkerScript));
    struct Row {
        const char* version;
        // Expected value of ELF header byte 8 (the ABI version): code-object versions 2, 3 and 4
        // give 0, 1 and 2.
        uint8_t abiByte;
    } const rows[] = {{"2", 0}, {"3", 1}, {"4", 2}};
    for (const Row& row : rows) {
        // Scoped to one row, so each iteration's object is generated with only that row's
        // code-object version set.
        ScopedEnv version("ZADO_CODE_OBJECT_VERSION", row.version);
        const std::string obj = dir_.file(std::string("v") + row.version + ".o");
        // Both link variants of this row reuse the one object.
        ASSERT_TRUE(drive({"zado", "-device-obj", dir_.file("linked.bc"), "-o", obj}));
        for (bool script : {false, true}) {
            SCOPED_TRACE(testing::Message() << lang.what << ", version " << row.version
                                            << (script ? ", linker script" : ""));
            const std::string exe = obj + (script ? ".placed" : ".out");
            std::vector<std::string> argv = {"zado", "-device-bin", obj, "-o", exe};
            if (script) {
                // Passes the 0x10000 maximum page size and the script through to the device
                // linker; the script's `ALIGN(0x10000)` steps match that page size.
                argv.insert(argv.end(), {"-Xtovu-device-linker", "-z", "-Xtovu-device-linker", "max-page-size=0x10000",
                                         "-Xtovu-device-linker", dir_.file("offset.lds")});
            }
            ASSERT_TRUE(drive(argv));
            const std::string bytes = vqtest::readText(exe);
            ASSERT_GT(bytes.size(), 8u);
            EXPECT_EQ(static_cast<uint8_t>(bytes[8]), row.abiByte);
            if (script) {
                const std::vector<Load> loads = readelfLoads(exe);
                ASSERT_EQ(loads.size(), 4u);
                // The first and fourth segments must sit where the script puts them before the
                // reader's own segment table is compared.
                EXPECT_EQ(loads[0].vaddr, 0x20000u);
                EXPECT_EQ(loads[3].vaddr, 0x90000u);
            }
            checkExecutable(lang, exe, script);
        }
    }
}

// Builds the C++ bitcode once, then reads back all six routes built from it.
TEST_F(DriverReadBack, CxxExecutables) {
    ASSERT_TRUE(bitcode(kCxx));
    readBackEveryRoute(kCxx);
}

// Same six routes for the OpenCL C source.
TEST_F(DriverReadBack, OpenclExecutables) {
    ASSERT_TRUE(bitcode(kOpencl));
    readBackEveryRoute(kOpencl);
}

// A device object's ".comment" names the compiler: read as a relocatable
// object it is accepted and leaves the linker-version check on.
TEST_F(DriverReadBack, DeviceObjectsLeaveTheLinkerCheckOn) {
    // Both dialects share the fixture's folder, so the second pass overwrites the first pass's
    // "k.bc", "linked.bc" and "k.o".
    for (const Language* lang : {&kCxx, &kOpencl}) {
        SCOPED_TRACE(lang->what);
        ASSERT_TRUE(bitcode(*lang));
        const std::string obj = dir_.file("k.o");
        ASSERT_TRUE(drive({"zado", "-device-obj", dir_.file("linked.bc"), "-o", obj}));
        std::string bytes = vqtest::readText(obj);
        // The object has to carry the compiler's name and no linker tag, which is the case this
        // test exercises.
        ASSERT_NE(bytes.find("clang version"), std::string::npos);
        ASSERT_EQ(bytes.find("Linker: LLD"), std::string::npos);

        TOVU_DEVICE_IMAGE_CHECK = 0;
        vqc::ElfObject reader(false);
        ASSERT_TRUE(reader.Init(bytes.data(), bytes.size()));
        // Read as a relocatable object, it must be accepted and must leave the flag cleared above
        // unchanged.
        EXPECT_TRUE(reader.PullElf(vqc::OBJ_TYPE));
        EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0);
        size_t address = 0, offset = 0, size = 0, index = 0;
        // The object must also hold a ".llvmbc" section of more than 20 bytes.
        EXPECT_TRUE(reader.GetSectionInfo(".llvmbc", address, offset, size, index));
        EXPECT_GT(size, 20u);
    }
}

}  // namespace
