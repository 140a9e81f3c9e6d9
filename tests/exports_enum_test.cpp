// Enumeration arguments out of their range, as a C program may pass them
// (exports_enum_callers.c): each export refuses the value with its
// invalid-value result and an err line, before anything changes: the
// program and the link state its caller's variables name stay live and
// unchanged, the link state gets no input, no module is loaded. The value
// is judged after the handle and the output it comes with, and only where
// it is used: the options of a module load reach only the link of bitcode
// and device objects.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <vqc/vqc_api.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

extern "C" {
vqc_status_t cProgramCreate(vqcProgram_t* prog, int language);
vqc_status_t cLinkCreate(int code, void* value, vqLinkState_t* stateOut);
vqc_status_t cLinkAddData(vqLinkState_t state, int type, int code, void* data, size_t size);
vqc_status_t cLinkAddFile(vqLinkState_t state, int type, int code, const char* path);
vqc_status_t cModuleLoadData(vqModule_t* module, const void* image, int code);
const char* cRtcGetErrorString(int result);
}

namespace {

using vqtest::LogCapture;

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host programs' fat binary (vorta1000 and vorta1500), which loads as a
// module once device 0 is there, and the wrapped bitcode it was built from.
const std::string kFatBinary = readFile(VQC_HOST_FATBIN);
const std::string kBitcode = readFile(VQC_HOST_BITCODE);

// The bytes of the bundle entry whose triple ends in `arch`: after the
// magic and the entry count, each entry is its offset, size and triple
// length (64 bits each, little-endian) and the triple. Empty when absent.
std::string bundleEntry(const std::string& bundle, const std::string& arch) {
    const std::string magic = "__CLANG_OFFLOAD_BUNDLE__";
    auto u64 = [&](size_t at) {
        uint64_t value = 0;
        for (size_t i = 8; i > 0; --i) value = (value << 8) | static_cast<unsigned char>(bundle[at + i - 1]);
        return value;
    };
    if (bundle.compare(0, magic.size(), magic) != 0 || bundle.size() < magic.size() + 8) return "";
    size_t at = magic.size() + 8;
    for (uint64_t i = 0, n = u64(magic.size()); i < n && at + 24 <= bundle.size(); ++i) {
        const uint64_t offset = u64(at), size = u64(at + 8), tripleSize = u64(at + 16);
        at += 24;
        if (tripleSize > bundle.size() - at) return "";
        const std::string triple = bundle.substr(at, tripleSize);
        at += tripleSize;
        const bool match = triple.size() >= arch.size() && triple.compare(triple.size() - arch.size(), arch.size(),
                                                                          arch) == 0;
        if (match && offset <= bundle.size() && size <= bundle.size() - offset) return bundle.substr(offset, size);
    }
    return "";
}

// An empty archive: classified as a library, which a link state accepts
// under any declared type but vqcJitInputObject.
std::string archive = "!<arch>\n";

// What each row's call may touch: a live program and link state in the
// caller's variables, a module variable holding a stale value.
struct World {
    vqcProgram_t prog = nullptr;
    vqcProgram_t progBefore = nullptr;
    vqLinkState_t state = nullptr;
    vqLinkState_t stateBefore = nullptr;
    vqModule_t module = reinterpret_cast<vqModule_t>(0x10);
    vqtest::TempDir dir;
    std::string archiveFile = dir.file("empty.a");

    World() {
        EXPECT_EQ(vqcProgramCreate(&prog, OPENCL), VQC_STATUS_SUCCESS);
        EXPECT_EQ(vqcLinkCreate(0, nullptr, nullptr, &state), VQC_STATUS_SUCCESS);
        progBefore = prog;
        stateBefore = state;
        EXPECT_TRUE(vqtest::writeText(archiveFile, archive));
    }

    // Both still live, under the same handles; the state has no input (its
    // completion is immediate and empty).
    void expectUnchanged() {
        EXPECT_EQ(prog, progBefore);
        EXPECT_EQ(state, stateBefore);
        size_t size = 1;
        EXPECT_EQ(vqcProgramGetBinarySize(prog, &size), VQC_STATUS_SUCCESS);
        EXPECT_EQ(size, 0u);
        void* data = &data;
        size = 1;
        EXPECT_EQ(vqcLinkComplete(state, &data, &size), VQC_STATUS_SUCCESS);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
        std::vector<VQmod_st*> modules = {nullptr};
        EXPECT_EQ(vqcModuleGetModuleList(modules), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(modules.empty());
    }

    ~World() {
        EXPECT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_SUCCESS);
        EXPECT_EQ(vqcLinkDestroy(state), VQC_STATUS_SUCCESS);
    }
};

struct Row {
    const char* name;
    std::function<vqc_status_t(World&)> call;
    vqc_status_t status;
    std::vector<std::string> lines;  // the err lines
    bool loadsModule;                // the module variable is nulled (a refused load)
};

// The registry's devices, once per process (a repeat is refused).
void setUpDevices() {
    static const bool done = [] {
        std::string arch = "vorta1000";
        vqcAddDevice(0, arch);
        return vqcInit() == VQC_STATUS_SUCCESS;
    }();
    ASSERT_TRUE(done);
}

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        LogCapture log;
        EXPECT_EQ(row.call(world), row.status);
        EXPECT_EQ(log.at(vqlog::err), row.lines);
        EXPECT_EQ(world.module, row.loadsModule ? nullptr : reinterpret_cast<vqModule_t>(0x10));
        world.expectUnchanged();
    }
}

TEST(ExportsEnumerations, OutOfRangeValuesAreRefusedBeforeAnythingChanges) {
    ASSERT_FALSE(kFatBinary.empty());
    ASSERT_FALSE(kBitcode.empty());
    setUpDevices();
    char* bytes = &archive[0];
    const std::vector<Row> rows = {
        {"language 77", [](World& w) { return cProgramCreate(&w.prog, 77); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcProgramCreate: language 77 is out of range\n"}, false},
        {"language -1", [](World& w) { return cProgramCreate(&w.prog, -1); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcProgramCreate: language -1 is out of range\n"}, false},
        {"language 2", [](World& w) { return cProgramCreate(&w.prog, 2); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcProgramCreate: language 2 is out of range\n"}, false},
        {"input type 99 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, 99, vqcJitOptionMaxRegisters, bytes, archive.size()); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkAddData: input type 99 is out of range\n"}, false},
        {"input type 5 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, 5, vqcJitOptionMaxRegisters, bytes, archive.size()); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkAddData: input type 5 is out of range\n"}, false},
        {"input type -1 (file)",
         [](World& w) { return cLinkAddFile(w.state, -1, vqcJitOptionMaxRegisters, w.archiveFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkAddFile: input type -1 is out of range\n"}, false},
        {"option code 34 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, vqcJitInputLibrary, 34, bytes, archive.size()); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkAddData: JIT option code 34 is out of range\n"}, false},
        {"option code -1 (file)",
         [](World& w) { return cLinkAddFile(w.state, vqcJitInputLibrary, -1, w.archiveFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkAddFile: JIT option code -1 is out of range\n"}, false},
        // The live state in the handle variable is neither destroyed nor
        // replaced.
        {"option code 99 (create)", [](World& w) { return cLinkCreate(99, nullptr, &w.state); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcLinkCreate: JIT option code 99 is out of range\n"}, false},
        // The options of a module load reach the link of bitcode.
        {"option code 1000 (module load of bitcode)",
         [](World& w) { return cModuleLoadData(&w.module, kBitcode.data(), 1000); },
         VQC_STATUS_ERROR_INVALID_VALUE, {"vqcModuleLoadData: JIT option code 1000 is out of range\n"}, true},
    };
    runRows(rows);

    // The same calls with codes and types in range do what they do.
    World world;
    EXPECT_EQ(cLinkAddData(world.state, vqcJitInputLibrary, vqcJitOverrideDirectiveValues, bytes, archive.size()),
              VQC_STATUS_SUCCESS);
    EXPECT_EQ(cLinkAddFile(world.state, vqcJitInputBitcode, vqcJitOptionMaxRegisters, world.archiveFile.c_str()),
              VQC_STATUS_SUCCESS);
    vqModule_t module = nullptr;
    ASSERT_EQ(cModuleLoadData(&module, kFatBinary.data(), vqcJitOptionErrorLogBufferSizeBytes), VQC_STATUS_SUCCESS);
    EXPECT_EQ(vqcModuleUnload(module), VQC_STATUS_SUCCESS);
    vqcProgram_t prog = nullptr;
    ASSERT_EQ(cProgramCreate(&prog, TOVU), VQC_STATUS_SUCCESS);
    EXPECT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_SUCCESS);
}

// A value out of range that comes with a handle not in the table, or with
// a null output, gets the status of the handle or the output, as the same
// call with a value in range does.
TEST(ExportsEnumerations, TheHandleAndTheOutputAreJudgedBeforeTheValue) {
    ASSERT_FALSE(kBitcode.empty());
    setUpDevices();
    char* bytes = &archive[0];
    const vqLinkState_t stale = reinterpret_cast<vqLinkState_t>(0x20);
    const std::vector<Row> rows = {
        {"input type 99 (bytes)",
         [&](World&) { return cLinkAddData(stale, 99, vqcJitOptionMaxRegisters, bytes, archive.size()); },
         VQC_STATUS_ERROR_INVALID_HANDLE, {}, false},
        {"option code 34 (bytes)",
         [&](World&) { return cLinkAddData(stale, vqcJitInputLibrary, 34, bytes, archive.size()); },
         VQC_STATUS_ERROR_INVALID_HANDLE, {}, false},
        {"input type -1 (file)",
         [&](World& w) { return cLinkAddFile(stale, -1, vqcJitOptionMaxRegisters, w.archiveFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_HANDLE, {}, false},
        {"option code -1 (file)",
         [&](World& w) { return cLinkAddFile(stale, vqcJitInputLibrary, -1, w.archiveFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_HANDLE, {}, false},
        {"option code 99 (create)", [](World&) { return cLinkCreate(99, nullptr, nullptr); },
         VQC_STATUS_ERROR_INVALID_VALUE, {}, false},
        {"language 77", [](World&) { return cProgramCreate(nullptr, 77); }, VQC_STATUS_ERROR_INVALID_VALUE, {},
         false},
        {"option code 1000 (module load of bitcode)",
         [](World&) { return cModuleLoadData(nullptr, kBitcode.data(), 1000); }, VQC_STATUS_ERROR_INVALID_VALUE,
         {"ModuleLoad input module is nullptr\n"}, false},
    };
    runRows(rows);
}

// The options of a module load have no effect on a fat binary or a device
// executable: any code is accepted there, as the loads without options are.
TEST(ExportsEnumerations, ModuleLoadOptionsAreJudgedOnlyWhereTheyAreUsed) {
    ASSERT_FALSE(kFatBinary.empty());
    setUpDevices();
    const std::string executable = bundleEntry(kFatBinary, "vorta1000");
    ASSERT_FALSE(executable.empty());
    const struct {
        const char* name;
        const std::string& image;
        int code;
    } loads[] = {
        {"fat binary, code 1000", kFatBinary, 1000},
        {"fat binary, code -1", kFatBinary, -1},
        {"device executable, code 34", executable, 34},
        {"device executable, code INT_MIN", executable, INT_MIN},
    };
    for (const auto& load : loads) {
        SCOPED_TRACE(load.name);
        LogCapture log;
        vqModule_t module = nullptr;
        EXPECT_EQ(cModuleLoadData(&module, load.image.data(), load.code), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(log.at(vqlog::err).empty());
        ASSERT_NE(module, nullptr);
        std::vector<std::string> kernels;
        EXPECT_EQ(vqcModuleGetAllKernelNames(kernels, module, 0), VQC_STATUS_SUCCESS);
        EXPECT_FALSE(kernels.empty());
        EXPECT_EQ(vqcModuleUnload(module), VQC_STATUS_SUCCESS);
    }
}

// Only 0 to 11 have a name; any other value gives the err line and null.
TEST(ExportsEnumerations, ErrorStringsOfEveryInteger) {
    for (int value = 0; value <= 11; ++value) {
        EXPECT_NE(cRtcGetErrorString(value), nullptr) << value;
    }
    EXPECT_STREQ(cRtcGetErrorString(10), "VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID");
    for (int value : {-1, 12, 15, 16, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(value);
        LogCapture log;
        EXPECT_EQ(cRtcGetErrorString(value), nullptr);
        EXPECT_EQ(log.at(vqlog::err),
                  std::vector<std::string>{"Invalid VQRTC error code: " + std::to_string(value) + " \n"});
    }
}

}  // namespace
