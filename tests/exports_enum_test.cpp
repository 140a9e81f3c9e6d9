// Enumeration arguments out of their range, as a C program may pass them
// (exports_enum_callers.c): each export refuses the value with its
// invalid-value result and an err line, before anything changes: the
// program and the link state its caller's variables name stay live and
// unchanged, the link state gets no input, no module is loaded.
#include <gtest/gtest.h>

#include <climits>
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

// The host programs' fat binary (vorta1000 and vorta1500), which loads as a
// module once device 0 is there.
const std::string kFatBinary = [] {
    std::ifstream in(VQC_HOST_FATBIN, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}();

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
    std::string line;        // the err line
    bool loadsModule;        // the module variable is nulled (a refused load)
};

TEST(ExportsEnumerations, OutOfRangeValuesAreRefusedBeforeAnythingChanges) {
    ASSERT_FALSE(kFatBinary.empty());
    std::string arch = "vorta1000";
    vqcAddDevice(0, arch);  // once per process; a repeat is refused
    ASSERT_EQ(vqcInit(), VQC_STATUS_SUCCESS);
    char* bytes = &archive[0];
    const Row rows[] = {
        {"language 77", [](World& w) { return cProgramCreate(&w.prog, 77); },
         "vqcProgramCreate: language 77 is out of range\n", false},
        {"language -1", [](World& w) { return cProgramCreate(&w.prog, -1); },
         "vqcProgramCreate: language -1 is out of range\n", false},
        {"language 2", [](World& w) { return cProgramCreate(&w.prog, 2); },
         "vqcProgramCreate: language 2 is out of range\n", false},
        {"input type 99 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, 99, vqcJitOptionMaxRegisters, bytes, archive.size()); },
         "vqcLinkAddData: input type 99 is out of range\n", false},
        {"input type 5 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, 5, vqcJitOptionMaxRegisters, bytes, archive.size()); },
         "vqcLinkAddData: input type 5 is out of range\n", false},
        {"input type -1 (file)",
         [](World& w) { return cLinkAddFile(w.state, -1, vqcJitOptionMaxRegisters, w.archiveFile.c_str()); },
         "vqcLinkAddFile: input type -1 is out of range\n", false},
        {"option code 34 (bytes)",
         [&](World& w) { return cLinkAddData(w.state, vqcJitInputLibrary, 34, bytes, archive.size()); },
         "vqcLinkAddData: JIT option code 34 is out of range\n", false},
        {"option code -1 (file)",
         [](World& w) { return cLinkAddFile(w.state, vqcJitInputLibrary, -1, w.archiveFile.c_str()); },
         "vqcLinkAddFile: JIT option code -1 is out of range\n", false},
        // The live state in the handle variable is neither destroyed nor
        // replaced.
        {"option code 99 (create)", [](World& w) { return cLinkCreate(99, nullptr, &w.state); },
         "vqcLinkCreate: JIT option code 99 is out of range\n", false},
        {"option code 1000 (module load)",
         [](World& w) { return cModuleLoadData(&w.module, kFatBinary.data(), 1000); },
         "vqcModuleLoadData: JIT option code 1000 is out of range\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        LogCapture log;
        EXPECT_EQ(row.call(world), VQC_STATUS_ERROR_INVALID_VALUE);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{row.line});
        EXPECT_EQ(world.module, row.loadsModule ? nullptr : reinterpret_cast<vqModule_t>(0x10));
        world.expectUnchanged();
    }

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
