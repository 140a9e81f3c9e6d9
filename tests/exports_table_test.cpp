// Every export of libvqcompiler.so called as a host program and the host
// runtime call it: this program links only the shared library and uses only
// the public headers (the fixtures are built here, by the test code and by
// this build's compiler-driver stand-in). One row per export: a call that
// succeeds on a registered fixture, and, where the export returns a status,
// a call it refuses with the status its contract gives.
//
// The list of exports comes from src/vqcompiler_exports.cmake at build time
// (VQC_EXPORT_NAMES): an export added there without a row here fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vqc/vqc_api.h>

#include "support/files.h"
#include "support/process.h"
#include "support/registry_fixtures.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqanalyzer.h"

namespace {

// The magic value carried by every __TovuFatBinaryWrapper built here.
constexpr uint32_t kMagic = 0x544F5655u;

// Device code for the modules and the recompiles: kernels, a ".data"
// variable, the managed pair "mv"/"mv.managed", the heap array and a pointer
// in ".data" (a relocation).
const char* kKernelSource = R"(
__device__ int counter = 7;
__device__ double mv asm("mv") = 1.5;
__device__ double* mv_managed asm("mv.managed") = &mv;
__device__ char vqDeviceMemoryInfo[64];
extern "C" __global__ void vscale(float* p, float s) {
    p[threadIdx.x] *= s + counter + mv + vqDeviceMemoryInfo[0];
}
template <typename T> __global__ void tscale(T* p, T s) { p[threadIdx.x] *= s; }
template __global__ void tscale<float>(float*, float);
)";

// What the rows work on, made once per program.
struct Fixture {
    // Text of the first failure during make(). After it is set, zado() runs nothing more, and
    // EveryExportSucceedsAndRefuses stops at its check of this field.
    std::string failure;
    // Holds k.cpp, k.bc and k.vqfb. The Fixture is never freed, so these files stay for the whole
    // run.
    vqtest::TempDir dir;
    std::string bitcode;          // wrapped bitcode of kKernelSource
    std::string fatbin;           // its fat binary for vorta1000 (with its bitcode entry)
    std::string fatbinFile;
    std::string builtBundle;      // a built code object with a dynamic-parallelism kernel
    // A separate copy that builtWrapper2 points at; the __vqRegisterFatBinary row expects a handle
    // other than builtHandle for it.
    std::string builtBundle2;     // the same bytes at another address
    // Start-up registration, as a host program's start-up code makes it.
    __TovuFatBinaryWrapper builtWrapper{}, driverWrapper{}, builtWrapper2{};
    // Set in make() and never unregistered. handle2 is the only handle a row unregisters.
    vqc::FatBinaryInfo** builtHandle = nullptr;
    vqc::FatBinaryInfo** driverHandle = nullptr;
    vqc::FatBinaryInfo** handle2 = nullptr;  // made by the row of __vqRegisterFatBinary
    // Only the addresses of these stubs matter, as host-side keys. builtStub is registered in
    // builtHandle, driverStub in driverHandle, and otherStub by the __vqRegisterFunction row.
    // unknownStub is never registered and serves the refusals.
    char builtStub = 0, driverStub = 0, otherStub = 0, unknownStub = 0;
    // Host shadow of the device variable "counter", registered with size 4 in builtHandle. The
    // global-variable rows expect that size back.
    int counter[4] = {};
    // Never registered. Its address is reused below as a handle the library never handed out.
    int unknownVar = 0;
    // The runtime's side.
    vqModule_t module = nullptr;
    vqc::ImageInfo* moduleImage = nullptr;
    vqc::ImageInfo* staticImage = nullptr;
    vqFunction_t function = nullptr;
    // A handle no image was made at (compared, never followed).
    vqImageInfo_t unknownImage = reinterpret_cast<vqImageInfo_t>(&unknownVar);
    vqModule_t unknownModule = reinterpret_cast<vqModule_t>(&unknownVar);
    std::string arch = "vorta1000";

    bool zado(const std::vector<std::string>& args) {
        if (!failure.empty()) return false;
        const vqtest::RunResult r = vqtest::runDriver(dir.path(), "zado", args);
        if (r.status != 0) failure = "zado: " + r.out + r.err;
        return r.status == 0;
    }

    // Order matters. The device bitcode and fat binary are built first, then read into strings
    // that the wrappers point into, then registered the way start-up code does. The device is
    // added and made current only after that, and the module load and look-ups come last.
    void make() {
        vqtest::writeText(dir.file("k.cpp"), kKernelSource);
        fatbinFile = dir.file("k.vqfb");
        zado({"-x", "tovu", "--device-bc", dir.file("k.cpp"), "-o", dir.file("k.bc")});
        zado({"--fatbin", "--offload-arch=vorta1000", dir.file("k.bc"), "-o", fatbinFile});
        // Stops before reading files that a failed build never wrote.
        if (!failure.empty()) return;
        bitcode = vqtest::readText(dir.file("k.bc"));
        fatbin = vqtest::readText(fatbinFile);
        builtBundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
        builtBundle2 = builtBundle;

        // The runtime's settings: the built code object carries a made-up
        // linker version.
        TOVU_DEVICE_IMAGE_CHECK = 1;
        TOVU_TRAP_HANDLER = 0;
        TOVU_HOST_MEMORY_POLICY = 0;

        // The wrappers point into these std::string buffers, so the strings must not be changed or
        // reassigned after this point.
        builtWrapper = {kMagic, 1, builtBundle.data(), nullptr};
        driverWrapper = {kMagic, 1, fatbin.data(), nullptr};
        builtWrapper2 = {kMagic, 1, builtBundle2.data(), nullptr};
        builtHandle = __vqRegisterFatBinary(&builtWrapper);
        driverHandle = __vqRegisterFatBinary(&driverWrapper);
        // Both handles register a kernel named vscale, under different stubs, so each stub looks
        // up in its own fat binary.
        __vqRegisterFunction(builtHandle, &builtStub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
        __vqRegisterFunction(driverHandle, &driverStub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
        __vqRegisterVar(builtHandle, counter, nullptr, const_cast<char*>("counter"), 0, 4, 0, 0);

        // Each failed step overwrites failure, so only the name of the last failed step is kept.
        // vqcInit's status is not checked.
        if (vqcAddDevice(0, arch) != VQC_STATUS_SUCCESS) failure = "vqcAddDevice";
        vqcInit();
        if (vqcSetCurrentDevice(0) != VQC_STATUS_SUCCESS) failure = "vqcSetCurrentDevice";
        // module is loaded from the file on disk, not from the fatbin string.
        if (vqcModuleLoadFile(&module, fatbinFile.c_str()) != VQC_STATUS_SUCCESS) failure = "module load";
        if (vqcModuleGetImageInfo(&moduleImage, module, 0) != VQC_STATUS_SUCCESS) failure = "module image";
        if (vqcStatGetImageInfo(&staticImage, &builtStub, nullptr, 0) != VQC_STATUS_SUCCESS) failure = "image";
        if (vqcStatGetFunc(&function, &builtStub, 0) != VQC_STATUS_SUCCESS) failure = "function";
    }
};

// Builds the Fixture on first use, which may be from either test. The function-local static
// ensures make() runs only once.
Fixture& fixture() {
    static Fixture* made = [] {
        // Builds run this build's stand-in; no binary cache.
        setenv("TOVU_PATH", vqtest::toolchainDir().c_str(), 1);
        setenv("TOVU_CACHE_DISABLE", "1", 1);
        unsetenv("TOVU_CLANG_PATH");
        unsetenv("ZADO_TRACE_FILE");
        unsetenv("ZADO_FORCE_FAIL");
        auto* f = new Fixture;  // kept to the end: the library reads its bytes
        f->make();
        return f;
    }();
    return *made;
}

// A status as an integer, 0 when a call that returns none did its work.
using Call = std::function<int()>;

// One export. success must return 0. refusal, when present, must return refused.
struct Row {
    const char* name;
    Call success;
    Call refusal;  // empty: nothing the export returns tells a refusal
    int refused;   // the refusal's status
};

// Turns a check into a value that can be added to statuses: 0 when it holds, -1 when it doesn't.
// For example, a status of 0 plus ok(false) gives -1, so the row fails.
int ok(bool done) { return done ? 0 : -1; }

// A module of its own, for the rows that unload.
vqModule_t loadOwnModule() {
    // Returns null if loading fails; unloading null then gives a non-zero status and the row
    // fails.
    vqModule_t m = nullptr;
    return vqcModuleLoadData(&m, fixture().fatbin.data(), 0, nullptr, nullptr) == VQC_STATUS_SUCCESS ? m : nullptr;
}

// Statuses are ignored here. The build or compile that follows reports any failure through its own
// status.
vqcProgram_t programWith(Language language, const std::string& source) {
    vqcProgram_t prog = nullptr;
    vqcProgramCreate(&prog, language);
    vqcProgramAddSourceCode(prog, source.c_str(), source.size());
    return prog;
}

// A runtime-compilation program with one name expression, compiled.
struct RtcProgram {
    vqrtcProgram_t prog = nullptr;
    // Result of the compile in the constructor. The vqcrtcCompileProgram row adds it to its own
    // status.
    vqcrtc_result_t compiled;
    RtcProgram() {
        vqcrtcCreateProgram(&prog, "template <typename T> __global__ void tk(T* p) { p[0] = 1; }\n", "tk.cu", 0,
                            nullptr, nullptr);
        vqcrtcAddNameExpression(prog, "&tk<int>");
        compiled = vqcrtcCompileProgram(prog, 0, nullptr);
    }
    // rtc is a static in rows(), so this runs at program exit and the program stays alive across
    // both tests.
    ~RtcProgram() { vqcrtcDestroyProgram(&prog); }
};

// Called by both tests, and the first call builds the fixture. The out-parameters are
// function-local statics so that capture-less lambdas can use them. They are shared across rows,
// so a row that checks a value resets it first when an earlier row may have left a passing one.
std::vector<Row> rows() {
    Fixture& f = fixture();
    static std::string vorta1000 = "vorta1000", isa = "vorta1000";
    static RtcProgram rtc;
    const char* source = "__kernel void ok_k(__global int* p) { p[0] = 1; }\n";
    // Left empty, so the compile rows pass no headers.
    static std::vector<std::string> headers, headerNames;
    static const std::vector<std::string> options = {"-O0"};
    // The array's address is the key a managed variable is registered under, so both calls of that
    // row use the same key.
    static char managedName[] = "mv";
    static uint64_t managedValue = 42;
    static std::vector<vqc::ImageInfo*> images;
    static std::vector<const void*> stubs;
    static std::vector<std::string> names;
    static std::vector<VQmod_st*> modules;
    static std::unordered_map<const void*, std::pair<void*, size_t>> managedVars;
    static std::unordered_map<std::string, std::pair<size_t, size_t>> moduleManaged;
    static std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> dpInfos;
    // Shared by many rows. The heap rows and the binary-size rows reset size before calling, so
    // they do not pick up an earlier row's value.
    static size_t size = 0, offset = 0, count = 0;
    static vqc::RelocationEntry entry;
    static vqc::Kernel* kernel = nullptr;
    static vqc::ImageInfo* image = nullptr;
    static vqFunction_t function = nullptr;
    static vqDeviceptr_t address = nullptr;
    static const char* text = nullptr;
    static void* pointer = nullptr;
    static vqModule_t module = nullptr;
    // 64 KiB. The vqcrtcGetBitcodeSize row checks that the bitcode fits here before
    // vqcrtcGetBitcode writes into it.
    static char buffer[1 << 16];
    // Reused in turn for the version pair, the architecture count and the two architectures.
    static int numbers[2];
    // Handle values made from integers. Here they are only passed in and compared when handed
    // back.
    auto kernelOf = reinterpret_cast<vqKernel_t>(0x4000);
    auto library = reinterpret_cast<vqLibrary_t>(0x5000);

    // Rows run in this order, and several depend on it: handle2 is made before the rows that
    // register into it and the row that unregisters it, a library kernel is registered before it
    // is looked up and unregistered, and the call configuration is pushed just before it is
    // popped.
    return {
        // ---- Set-up ----
        {"vqcInit", [] { return int(vqcInit()); }, nullptr, 0},
        {"vqcSetDeviceIsa", [] { return int(vqcSetDeviceIsa(vorta1000, isa)); }, nullptr, 0},
        {"vqcSetCurrentDevice", [] { return int(vqcSetCurrentDevice(0)); }, [] { return int(vqcSetCurrentDevice(7)); },
         VQC_STATUS_ERROR_INVALID_DEVICE},

        // ---- Look-ups in start-up fat binaries ----
        {"vqcStatGetTotalImageSize", [] { return int(vqcStatGetTotalImageSize(0, size)) + ok(size != 0); },
         [] { return int(vqcStatGetTotalImageSize(77, size)); }, VQC_STATUS_ERROR_INVALID_DEVICE},
        {"vqcStatGetImageInfo", [&f] { return int(vqcStatGetImageInfo(&image, &f.builtStub, nullptr, 0)); },
         [] { return int(vqcStatGetImageInfo(&image, nullptr, nullptr, 0)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetAllImageInfo", [] { return int(vqcStatGetAllImageInfo(0, images)) + ok(images.size() >= 2); },
         [] { return int(vqcStatGetAllImageInfo(77, images)); }, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"vqcStatGetAllHostFunctions", [] { return int(vqcStatGetAllHostFunctions(0, stubs)) + ok(stubs.size() >= 2); },
         nullptr, 0},
        {"vqcStatGetKernelName",
         [&f] { return int(vqcStatGetKernelName(&text, &f.builtStub)) + ok(text && !strcmp(text, "vscale")); },
         [&f] { return int(vqcStatGetKernelName(&text, &f.unknownStub)); }, VQC_STATUS_ERROR_INVALID_HANDLE},
        {"vqcStatGetFunc",
         [&f] { return int(vqcStatGetFunc(&function, &f.builtStub, 0)) + ok(function == f.function); },
         [&f] { return int(vqcStatGetFunc(&function, &f.unknownStub, 0)); }, VQC_STATUS_ERROR_INVALID_SYMBOL},
        {"vqcStatGetSymbol", [&f] { return int(vqcStatGetSymbol(&pointer, f.function)) + ok(pointer == &f.builtStub); },
         [&f] { return int(vqcStatGetSymbol(&pointer, reinterpret_cast<vqFunction_t>(&f.unknownVar))); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcStatGetKernel", [&f] { return int(vqcStatGetKernel(&kernel, &f.builtStub, 0)) + ok(kernel != nullptr); },
         [&f] { return int(vqcStatGetKernel(&kernel, &f.unknownStub, 0)); }, VQC_STATUS_ERROR_INVALID_SYMBOL},
        // The built code object has the kernel's dynamic-parallelism
        // variant; the stand-in's has none.
        {"vqcStatGetDynamicParallelismKernel",
         [&f] { return int(vqcStatGetDynamicParallelismKernel(&kernel, &f.builtStub, 0)) + ok(kernel != nullptr); },
         [&f] { return int(vqcStatGetDynamicParallelismKernel(&kernel, &f.driverStub, 0)); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatRecompileKernel",
         [&f] {
             return int(vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, &f.driverStub, 0, options, false)) +
                    ok(image != nullptr && kernel != nullptr);
         },
         [] { return int(vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, nullptr, 0, options, false)); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetGlobalVar",
         [&f] { return int(vqcStatGetGlobalVar(&address, &size, f.counter, 0)) + ok(address != nullptr && size == 4); },
         [&f] { return int(vqcStatGetGlobalVar(&address, &size, &f.unknownVar, 0)); }, VQC_STATUS_ERROR_INVALID_SYMBOL},
        {"vqcStatGetGlobalByHostImage",
         [&f] {
             // staticImage was looked up through builtStub in make(), so "counter" is found in the
             // built code object with its 4 bytes.
             return int(vqcStatGetGlobalByHostImage(&address, &size, "counter", 0, f.staticImage->asVqImageInfo())) +
                    ok(size == 4);
         },
         [&f] { return int(vqcStatGetGlobalByHostImage(&address, &size, "counter", 0, f.unknownImage)); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        // The key is the name string's address: a second registration of
        // it is refused.
        {"vqcStatRegisterManagedVar",
         [&f] { return int(vqcStatRegisterManagedVar(managedName, &managedValue, 8, f.builtHandle)); },
         [&f] { return int(vqcStatRegisterManagedVar(managedName, &managedValue, 8, f.builtHandle)); },
         VQC_STATUS_ERROR_INVALID_SYMBOL},
        {"vqcStatGetManagedVarsInfo",
         [] { return int(vqcStatGetManagedVarsInfo(managedVars)) + ok(managedVars.count(managedName) == 1); }, nullptr,
         0},
        {"vqcStatGetDataSegmentInfo",
         [&f] { return int(vqcStatGetDataSegmentInfo(offset, size, &f.builtStub, 0)) + ok(size != 0); },
         [&f] { return int(vqcStatGetDataSegmentInfo(offset, size, &f.unknownStub, 0)); },
         VQC_STATUS_ERROR_INVALID_SYMBOL},
        {"vqcStatGetDeviceMallocHeapInfo",
         [&f] {
             // 64 is the byte size of vqDeviceMemoryInfo in kKernelSource. size is reset first so
             // that an earlier row's 64 cannot pass the check.
             size = 0;
             return int(vqcStatGetDeviceMallocHeapInfo(size, &f.driverStub, 0)) + ok(size == 64);
         },
         [&f] { return int(vqcStatGetDeviceMallocHeapInfo(size, &f.unknownStub, 0)); },
         VQC_STATUS_ERROR_INVALID_SYMBOL},
        {"vqcStatGetRelocationSectionCount",
         [&f] { return int(vqcStatGetRelocationSectionCount(count, f.staticImage->asVqImageInfo())) + ok(count != 0); },
         [] { return int(vqcStatGetRelocationSectionCount(count, nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetRelocationEntryCount",
         [&f] {
             return int(vqcStatGetRelocationEntryCount(count, 0, f.staticImage->asVqImageInfo())) + ok(count != 0);
         },
         [] { return int(vqcStatGetRelocationEntryCount(count, 0, nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetRelocationEntryValue",
         [&f] { return int(vqcStatGetRelocationEntryValue(entry, 0, 0, f.staticImage->asVqImageInfo())); },
         [] { return int(vqcStatGetRelocationEntryValue(entry, 0, 0, nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetDynamicParallelismKernelInfo",
         [&f] {
             // Exactly one entry is expected, for the built code object's single
             // dynamic-parallelism kernel.
             return int(vqcStatGetDynamicParallelismKernelInfo(dpInfos, 0, f.staticImage->asVqImageInfo())) +
                    ok(dpInfos.size() == 1);
         },
         [&f] { return int(vqcStatGetDynamicParallelismKernelInfo(dpInfos, 0, f.unknownImage)); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcStatGetRecompileKernelByHostImage",
         [&f] {
             return int(vqcStatGetRecompileKernelByHostImage(&kernel, f.staticImage->asVqImageInfo(), &f.builtStub,
                                                             false)) +
                    ok(kernel != nullptr);
         },
         [&f] {
             return int(vqcStatGetRecompileKernelByHostImage(&kernel, f.unknownImage, &f.builtStub,
                                                             false));
         },
         VQC_STATUS_ERROR_INVALID_VALUE},

        // ---- Library kernels ----
        {"vqcRegisterLibraryKernel", [=] { return int(vqcRegisterLibraryKernel(kernelOf, library)); }, nullptr, 0},
        {"vqcGetKernelLibrary",
         [=] {
             // The same pair registered by the row above, so the lookup must return library.
             vqLibrary_t got = nullptr;
             return int(vqcGetKernelLibrary(kernelOf, &got)) + ok(got == library);
         },
         [] {
             vqLibrary_t got = nullptr;
             // One past the registered handle value, so nothing is registered under it.
             return int(vqcGetKernelLibrary(reinterpret_cast<vqKernel_t>(0x4001), &got));
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcUnregisterLibraryKernel", [=] { return int(vqcUnregisterLibraryKernel(kernelOf)); }, nullptr, 0},

        // ---- Start-up entry points (no status: their effect is looked up) ----
        {"__vqRegisterFatBinary",
         [&f] {
             // builtWrapper2 points at different bytes from builtWrapper, so a new handle is
             // expected rather than builtHandle again.
             f.handle2 = __vqRegisterFatBinary(&f.builtWrapper2);
             return ok(f.handle2 != nullptr && f.handle2 != f.builtHandle);
         },
         nullptr, 0},
        {"__vqRegisterFunction",
         [&f] {
             __vqRegisterFunction(f.handle2, &f.otherStub, nullptr, "vscale", 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr);
             // The name lookup succeeds only if otherStub was registered.
             return int(vqcStatGetKernelName(&text, &f.otherStub));
         },
         nullptr, 0},
        {"__vqRegisterVar",
         [&f] {
             // Static, so the registered address stays valid after the lambda returns and the
             // lookup can find it.
             static int other[4];
             __vqRegisterVar(f.handle2, other, nullptr, const_cast<char*>("tiny"), 0, 4,
                             0, 0);
             return int(vqcStatGetGlobalVar(&address, &size, other, 0)) + ok(size == 4);
         },
         nullptr, 0},
        {"__vqUnregisterFatBinary",
         [&f] {
             __vqUnregisterFatBinary(f.handle2);
             // Once handle2 is gone, otherStub no longer resolves, which is why this row follows
             // the two that register into it.
             return ok(vqcStatGetKernelName(&text, &f.otherStub) == VQC_STATUS_ERROR_INVALID_HANDLE);
         },
         nullptr, 0},
        {"__vqPushCallConfiguration",
         [] { return int(__vqPushCallConfiguration(dim3(2, 3, 4), dim3(5, 6, 7), 128, nullptr)); }, nullptr, 0},
        {"__vqPopCallConfiguration",
         [] {
             dim3 grid, block;
             size_t shared = 0;
             // stream starts non-null, so the check below sees the nullptr pushed by the row above
             // overwrite it.
             vqStream_t stream = reinterpret_cast<vqStream_t>(&shared);
             // Reads back what the previous row pushed: 3 comes from the grid, 7 from the block
             // and 128 from the shared size.
             const uint32_t result = __vqPopCallConfiguration(&grid, &block, &shared, &stream);
             return int(result) + ok(grid.y == 3 && block.z == 7 && shared == 128 && stream == nullptr);
         },
         nullptr, 0},

        // ---- Online programs ----
        {"vqcProgramCreate",
         [] {
             vqcProgram_t prog = nullptr;
             const int status = vqcProgramCreate(&prog, OPENCL);
             // The destroy status is added so that a program that could not be freed also fails
             // the row.
             return status + int(vqcProgramDestroy(&prog));
         },
         [] { return int(vqcProgramCreate(nullptr, OPENCL)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramAddSourceCode",
         [=] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             const int status = vqcProgramAddSourceCode(prog, source, strlen(source));
             return status + int(vqcProgramDestroy(&prog));
         },
         [=] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             // A length of 0 is refused even with valid text.
             const int status = vqcProgramAddSourceCode(prog, source, 0);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramAddBinary",
         [&f] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, TOVU);
             int status = vqcProgramAddBinary(prog, f.bitcode.data(), f.bitcode.size());
             char* bytes = nullptr;
             // Only the first four bytes are compared to show that the returned binary is the
             // added bitcode.
             status += int(vqcProgramGetBinary(prog, &bytes)) + ok(bytes && !memcmp(bytes, f.bitcode.data(), 4));
             return status + int(vqcProgramDestroy(&prog));
         },
         [&f] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, TOVU);
             const int status = vqcProgramAddBinary(prog, nullptr, f.bitcode.size());
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramAddLinkData",
         [&f] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, TOVU);
             const int status = vqcProgramAddLinkData(prog, f.bitcode.data(), f.bitcode.size());
             return status + int(vqcProgramDestroy(&prog));
         },
         [&f] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, TOVU);
             // Bitcode of length 0 is refused.
             const int status = vqcProgramAddLinkData(prog, f.bitcode.data(), 0);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramBuild",
         [=] {
             vqcProgram_t prog = programWith(OPENCL, source);
             int status = vqcProgramBuild(prog, 0, nullptr, vorta1000);
             size = 0;
             status += int(vqcProgramGetBinarySize(prog, &size)) + ok(size != 0);
             return status + int(vqcProgramDestroy(&prog));
         },
         [=] {
             vqcProgram_t prog = programWith(OPENCL, source);
             // A count of 2 with a null options array is refused before any build starts.
             const int status = vqcProgramBuild(prog, 2, nullptr, vorta1000);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramCompile",
         [=] {
             vqcProgram_t prog = programWith(OPENCL, source);
             const int status = vqcProgramCompile(prog, 0, nullptr, headers, headerNames, vorta1000);
             return status + int(vqcProgramDestroy(&prog));
         },
         [=] {
             vqcProgram_t prog = programWith(OPENCL, source);
             // A negative option count is refused.
             const int status = vqcProgramCompile(prog, -1, nullptr, headers, headerNames, vorta1000);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramLink",
         [&f] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, TOVU);
             vqcProgramAddLinkData(prog, f.bitcode.data(), f.bitcode.size());
             const int status = vqcProgramLink(prog, 0, nullptr, vorta1000);
             return status + int(vqcProgramDestroy(&prog));
         },
         [] {
             // copy still holds the value of the destroyed handle, so linking through it is
             // refused.
             vqcProgram_t gone = nullptr;
             vqcProgramCreate(&gone, TOVU);
             vqcProgram_t copy = gone;
             vqcProgramDestroy(&gone);
             return int(vqcProgramLink(copy, 0, nullptr, vorta1000));
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramGetBinary",
         [] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             // bytes starts at buffer so that a fresh program's null binary pointer shows up as an
             // overwrite.
             char* bytes = &buffer[0];
             const int status = int(vqcProgramGetBinary(prog, &bytes)) + ok(bytes == nullptr);
             return status + int(vqcProgramDestroy(&prog));
         },
         [] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             const int status = vqcProgramGetBinary(prog, nullptr);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramGetBinarySize",
         [] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             // size starts at 1 so the check sees the call write 0 for a program that has no
             // binary yet.
             size = 1;
             const int status = int(vqcProgramGetBinarySize(prog, &size)) + ok(size == 0);
             return status + int(vqcProgramDestroy(&prog));
         },
         [] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             const int status = vqcProgramGetBinarySize(prog, nullptr);
             vqcProgramDestroy(&prog);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcProgramDestroy",
         [] {
             vqcProgram_t prog = nullptr;
             vqcProgramCreate(&prog, OPENCL);
             return int(vqcProgramDestroy(&prog)) + ok(prog == nullptr);
         },
         [] { return int(vqcProgramDestroy(nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},

        // ---- Run-time modules ----
        {"vqcModuleLoadFile",
         [&f] {
             vqModule_t m = nullptr;
             const int status = vqcModuleLoadFile(&m, f.fatbinFile.c_str());
             return status + int(vqcModuleUnload(m));
         },
         [&f] {
             vqModule_t m = nullptr;
             // The file is never created, so loading it reports FILE_NOT_FOUND.
             return int(vqcModuleLoadFile(&m, f.dir.file("absent.vqfb").c_str()));
         },
         VQC_STATUS_ERROR_FILE_NOT_FOUND},
        {"vqcModuleLoadFatBinary",
         [&f] {
             vqModule_t m = nullptr;
             const int status = vqcModuleLoadFatBinary(&m, f.fatbin.data());
             return status + int(vqcModuleUnload(m));
         },
         [] {
             vqModule_t m = nullptr;
             return int(vqcModuleLoadFatBinary(&m, "not a fat binary, nor anything else"));
         },
         VQC_STATUS_ERROR_INVALID_IMAGE},
        {"vqcModuleLoadData",
         [&f] {
             vqModule_t m = nullptr;
             const int status = vqcModuleLoadData(&m, f.fatbin.data(), 0, nullptr, nullptr);
             return status + int(vqcModuleUnload(m));
         },
         [] {
             vqModule_t m = nullptr;
             // A null image pointer is refused as INVALID_VALUE.
             return int(vqcModuleLoadData(&m, nullptr, 0, nullptr, nullptr));
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcModuleUnload", [] { return int(vqcModuleUnload(loadOwnModule())); },
         [&f] { return int(vqcModuleUnload(f.unknownModule)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleUnloadImage",
         [] {
             // Unloading only the image still leaves the module, which must then unload with
             // success too.
             vqModule_t m = loadOwnModule();
             const int status = vqcModuleUnloadImage(m);
             return status + int(vqcModuleUnload(m));
         },
         [&f] { return int(vqcModuleUnloadImage(f.unknownModule)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetImageInfo",
         [&f] { return int(vqcModuleGetImageInfo(&image, f.module, 0)) + ok(image == f.moduleImage); },
         [&f] { return int(vqcModuleGetImageInfo(&image, f.unknownModule, 0)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetFunction",
         [&f] { return int(vqcModuleGetFunction(&function, f.module, "vscale", 0)) + ok(function != nullptr); },
         [&f] { return int(vqcModuleGetFunction(&function, f.module, "no_such_kernel", 0)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetAllKernelNames",
         [&f] { return int(vqcModuleGetAllKernelNames(names, f.module, 0)) + ok(names.size() == 2); },
         [&f] { return int(vqcModuleGetAllKernelNames(names, f.unknownModule, 0)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetModule",
         [&f] {
             // The function comes from f.module, so the module found from it must be f.module.
             vqFunction_t own = nullptr;
             vqcModuleGetFunction(&own, f.module, "vscale", 0);
             return int(vqcModuleGetModule(&module, own)) + ok(module == f.module);
         },
         nullptr, 0},
        {"vqcModuleRecompileKernel",
         [&f] {
             return int(vqcModuleRecompileKernel(&image, &kernel, 0x20000, 0x90000, "vscale", 0, options, f.module)) +
                    ok(image != nullptr && kernel != nullptr);
         },
         [&f] {
             return int(vqcModuleRecompileKernel(&image, &kernel, 0x20000, 0x90000, "vscale", 0, options,
                                                 f.unknownModule));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetGlobal",
         [&f] { return int(vqcModuleGetGlobal(&address, &size, f.module, "counter")) + ok(size == 4); },
         [&f] { return int(vqcModuleGetGlobal(&address, &size, f.module, nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcModuleGetGlobalByHostImage",
         [&f] {
             return int(vqcModuleGetGlobalByHostImage(&address, &size, f.module, "counter",
                                                      f.moduleImage->asVqImageInfo())) +
                    ok(size == 4);
         },
         [&f] {
             return int(vqcModuleGetGlobalByHostImage(&address, &size, f.unknownModule,
                                                      "counter", f.moduleImage->asVqImageInfo()));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetDataSegmentInfo",
         [&f] { return int(vqcModuleGetDataSegmentInfo(offset, size, f.module, 0)) + ok(size != 0); },
         [&f] { return int(vqcModuleGetDataSegmentInfo(offset, size, f.unknownModule, 0)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetDeviceMallocHeapInfo",
         [&f] {
             size = 0;
             return int(vqcModuleGetDeviceMallocHeapInfo(size, f.module, 0)) + ok(size == 64);
         },
         [&f] { return int(vqcModuleGetDeviceMallocHeapInfo(size, f.unknownModule, 0)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetManagedVarInfoList",
         [&f] { return int(vqcModuleGetManagedVarInfoList(f.module, moduleManaged)) + ok(moduleManaged.size() == 1); },
         [&f] {
             return int(vqcModuleGetManagedVarInfoList(f.unknownModule, moduleManaged));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetModuleList",
         [&f] {
             // Starts with one null element. modules[0] is non-null afterwards only if the call
             // replaces the vector's contents rather than appending to them.
             modules = {nullptr};
             return int(vqcModuleGetModuleList(modules)) + ok(modules.size() >= 1 && modules[0] != nullptr);
         },
         nullptr, 0},
        {"vqcModuleCleanManagedVarInfo", [&f] { return int(vqcModuleCleanManagedVarInfo(f.module)); },
         [&f] { return int(vqcModuleCleanManagedVarInfo(f.unknownModule)); },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetRelocationSectionCount",
         [&f] {
             return int(vqcModuleGetRelocationSectionCount(count, f.module, f.moduleImage->asVqImageInfo())) +
                    ok(count != 0);
         },
         [&f] {
             return int(vqcModuleGetRelocationSectionCount(count, f.unknownModule,
                                                           f.moduleImage->asVqImageInfo()));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetRelocationEntryCount",
         [&f] {
             return int(vqcModuleGetRelocationEntryCount(count, 0, f.module, f.moduleImage->asVqImageInfo())) +
                    ok(count != 0);
         },
         [&f] {
             return int(vqcModuleGetRelocationEntryCount(count, 0, f.unknownModule,
                                                         f.moduleImage->asVqImageInfo()));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetRelocationEntryValue",
         [&f] { return int(vqcModuleGetRelocationEntryValue(entry, 0, 0, f.module, f.moduleImage->asVqImageInfo())); },
         [&f] {
             return int(vqcModuleGetRelocationEntryValue(entry, 0, 0, f.unknownModule,
                                                         f.moduleImage->asVqImageInfo()));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetRecompileKernelByHostImage",
         [&f] {
             return int(vqcModuleGetRecompileKernelByHostImage(&kernel, f.moduleImage->asVqImageInfo(), "vscale",
                                                               f.module)) +
                    ok(kernel != nullptr);
         },
         [&f] {
             return int(vqcModuleGetRecompileKernelByHostImage(&kernel, f.moduleImage->asVqImageInfo(), "vscale",
                                                               f.unknownModule));
         },
         VQC_STATUS_ERROR_NOT_FOUND},
        {"vqcModuleGetTotalImageSize", [] { return int(vqcModuleGetTotalImageSize(0, size)) + ok(size != 0); },
         nullptr, 0},

        // ---- JIT link states ----
        {"vqcLinkCreate",
         [] {
             vqLinkState_t state = nullptr;
             const int status = vqcLinkCreate(0, nullptr, nullptr, &state);
             return status + int(vqcLinkDestroy(state));
         },
         [] { return int(vqcLinkCreate(0, nullptr, nullptr, nullptr)); }, VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcLinkAddData",
         [&f] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             // The "k" and 0 arguments go with the bitcode; the refusal passes null data with a
             // non-zero size.
             const int status = vqcLinkAddData(state, vqcJitInputBitcode, const_cast<char*>(f.bitcode.data()),
                                               f.bitcode.size(), "k", 0, nullptr, nullptr);
             return status + int(vqcLinkDestroy(state));
         },
         [] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             const int status = vqcLinkAddData(state, vqcJitInputBitcode, nullptr, 16, "k", 0, nullptr, nullptr);
             vqcLinkDestroy(state);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcLinkAddFile",
         [&f] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             const int status =
                 vqcLinkAddFile(state, vqcJitInputBitcode, f.dir.file("k.bc").c_str(), 0, nullptr, nullptr);
             return status + int(vqcLinkDestroy(state));
         },
         [&f] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             const int status =
                 vqcLinkAddFile(state, vqcJitInputBitcode, f.dir.file("absent.bc").c_str(), 0, nullptr, nullptr);
             vqcLinkDestroy(state);
             return status;
         },
         VQC_STATUS_ERROR_FILE_NOT_FOUND},
        {"vqcLinkComplete",
         [&f] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             vqcLinkAddData(state, vqcJitInputBitcode, const_cast<char*>(f.bitcode.data()), f.bitcode.size(), "k", 0,
                            nullptr, nullptr);
             void* data = nullptr;
             size = 0;
             // Passes only when the link produced non-null data with a non-zero size.
             const int status = int(vqcLinkComplete(state, &data, &size)) + ok(data != nullptr && size != 0);
             return status + int(vqcLinkDestroy(state));
         },
         [] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             const int status = vqcLinkComplete(state, nullptr, &size);
             vqcLinkDestroy(state);
             return status;
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"vqcLinkDestroy",
         [] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             return int(vqcLinkDestroy(state));
         },
         [] {
             vqLinkState_t state = nullptr;
             vqcLinkCreate(0, nullptr, nullptr, &state);
             vqcLinkDestroy(state);
             // The second destroy of the same state is refused as INVALID_HANDLE.
             return int(vqcLinkDestroy(state));
         },
         VQC_STATUS_ERROR_INVALID_HANDLE},

        // ---- Runtime compilation ----
        {"vqcrtcGetErrorString",
         [] {
             return ok(!strcmp(vqcrtcGetErrorString(VQCRTC_RESULT_ERROR_COMPILATION),
                               "VQCRTC_RESULT_ERROR_COMPILATION"));
         },
         nullptr, 0},
        {"vqcrtcVersion",
         [] { return int(vqcrtcVersion(&numbers[0], &numbers[1])) + ok(numbers[0] == 1 && numbers[1] == 0); },
         [] { return int(vqcrtcVersion(nullptr, &numbers[1])); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetNumSupportedArchs",
         [] { return int(vqcrtcGetNumSupportedArchs(&numbers[0])) + ok(numbers[0] == 2); },
         [] { return int(vqcrtcGetNumSupportedArchs(nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetSupportedArchs",
         [] { return int(vqcrtcGetSupportedArchs(numbers)) + ok(numbers[0] == 500 && numbers[1] == 1100); },
         [] { return int(vqcrtcGetSupportedArchs(nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcCreateProgram",
         [] {
             vqrtcProgram_t prog = nullptr;
             const int status =
                 vqcrtcCreateProgram(&prog, "__global__ void k(int* p) {}\n", "k.cu", 0, nullptr, nullptr);
             return status + int(vqcrtcDestroyProgram(&prog));
         },
         [] { return int(vqcrtcCreateProgram(nullptr, "x", nullptr, 0, nullptr, nullptr)); },
         VQCRTC_RESULT_ERROR_INVALID_PROGRAM},
        {"vqcrtcDestroyProgram",
         [] {
             vqrtcProgram_t prog = nullptr;
             vqcrtcCreateProgram(&prog, "__global__ void k(int* p) {}\n", "k.cu", 0, nullptr, nullptr);
             return int(vqcrtcDestroyProgram(&prog)) + ok(prog == nullptr);
         },
         [] { return int(vqcrtcDestroyProgram(nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_PROGRAM},
        {"vqcrtcAddNameExpression", [] { return int(vqcrtcAddNameExpression(rtc.prog, "&tk<int>")); },
         [] { return int(vqcrtcAddNameExpression(rtc.prog, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcCompileProgram", [] { return int(rtc.compiled) + int(vqcrtcCompileProgram(rtc.prog, 0, nullptr)); },
         [] { return int(vqcrtcCompileProgram(rtc.prog, -1, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetLoweredName",
         [] {
             // The mangled name of tk<int>. The refusal asks for tk<float>, which was never added
             // as a name expression.
             return int(vqcrtcGetLoweredName(rtc.prog, "&tk<int>", &text)) + ok(text && !strcmp(text, "_Z2tkIiEvPT_"));
         },
         [] { return int(vqcrtcGetLoweredName(rtc.prog, "&tk<float>", &text)); },
         VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID},
        {"vqcrtcGetBitcodeSize",
         [] { return int(vqcrtcGetBitcodeSize(rtc.prog, &size)) + ok(size != 0 && size <= sizeof(buffer)); },
         [] { return int(vqcrtcGetBitcodeSize(rtc.prog, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetBitcode", [] { return int(vqcrtcGetBitcode(rtc.prog, buffer)); },
         [] { return int(vqcrtcGetBitcode(rtc.prog, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetProgramLogSize", [] { return int(vqcrtcGetProgramLogSize(rtc.prog, &size)) + ok(size != 0); },
         [] { return int(vqcrtcGetProgramLogSize(rtc.prog, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"vqcrtcGetProgramLog", [] { return int(vqcrtcGetProgramLog(rtc.prog, buffer)); },
         [] { return int(vqcrtcGetProgramLog(rtc.prog, nullptr)); }, VQCRTC_RESULT_ERROR_INVALID_INPUT},

        // ---- The recompile-probe lock (no status) ----
        {"vqcLockRecompileProbe", [] { return vqcLockRecompileProbe(), 0; }, nullptr, 0},
        {"vqcUnLockRecompileProbe", [] { return vqcUnLockRecompileProbe(), 0; }, nullptr, 0},

        // Last: fat binaries digested before keep their device set, so
        // look-ups that walk the device list would meet the new device.
        {"vqcAddDevice", [] { return int(vqcAddDevice(3, vorta1000)); },
         [] { return int(vqcAddDevice(-1, vorta1000)); }, VQC_STATUS_ERROR_INVALID_DEVICE},
    };
}

std::vector<std::string> exportList() {
    std::vector<std::string> list;
    // VQC_EXPORT_NAMES is one comma-separated string, and each field between commas becomes one
    // name.
    std::istringstream in(VQC_EXPORT_NAMES);
    for (std::string name; std::getline(in, name, ',');) list.push_back(name);
    return list;
}

TEST(ExportsTable, EveryExportHasOneRow) {
    const std::vector<std::string> listed = exportList();
    // The export count is pinned, so adding or removing an export also changes this number.
    EXPECT_EQ(listed.size(), 86u);
    // A multiset, so an export given two rows counts 2 and fails the check.
    std::multiset<std::string> inTable;
    // Calling rows() builds the fixture even in this test.
    for (const Row& row : rows()) inTable.insert(row.name);
    for (const std::string& name : listed) EXPECT_EQ(inTable.count(name), 1u) << name << " needs one row";
    const std::set<std::string> exported(listed.begin(), listed.end());
    // The check in the other direction: every row must name a listed export.
    for (const std::string& name : inTable) EXPECT_EQ(exported.count(name), 1u) << name << " is not an export";
}

TEST(ExportsTable, EveryExportSucceedsAndRefuses) {
    // Stops here if make() failed, since the rows would otherwise run against null handles and
    // unbuilt files.
    ASSERT_EQ(fixture().failure, "");
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.success(), 0) << "success";
        // An empty std::function tests false, so rows without a refusal only run their success
        // call.
        if (row.refusal) {
            EXPECT_EQ(row.refusal(), row.refused) << "refusal";
        }
    }
}

}  // namespace
