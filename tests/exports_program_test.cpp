// Online programs through the exports, as the host runtime uses them: the
// devices set up with vqcAddDevice, vqcInit and vqcSetCurrentDevice, real
// builds by this build's toolchain stand-in, the binary cache in a folder of
// the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <vqc/vqc_api.h>

#include "support/bitcode_text.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Strings = std::vector<std::string>;
using vqtest::ScopedEnv;

// The one device name used throughout: it is registered as device 0, and every compile, build and
// link in these tests targets it.
std::string device = "vorta1000";

class ExportsProgram : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The statuses of vqcAddDevice and vqcInit are not
    // checked, since a repeat is refused; only making device 0 current has to succeed.
    static void SetUpTestSuite() {
        vqcAddDevice(0, device);  // once per process; a repeat is refused
        vqcInit();
        ASSERT_EQ(vqcSetCurrentDevice(0), VQC_STATUS_SUCCESS);
    }

    // EXPECT rather than ASSERT, so a failed create or add is reported and the handle is still
    // returned; later calls on it then show the failure as well.
    vqcProgram_t withSource(Language language, const std::string& source) {
        vqcProgram_t prog = nullptr;
        EXPECT_EQ(vqcProgramCreate(&prog, language), VQC_STATUS_SUCCESS);
        EXPECT_EQ(vqcProgramAddSourceCode(prog, source.c_str(), source.size()), VQC_STATUS_SUCCESS);
        return prog;
    }
    // Copies size bytes from the program's binary into a string, or returns an empty string when
    // no binary pointer is given back, so a failed build compares equal to "".
    static std::string binary(vqcProgram_t prog) {
        char* bytes = nullptr;
        size_t size = 0;
        EXPECT_EQ(vqcProgramGetBinary(prog, &bytes), VQC_STATUS_SUCCESS);
        EXPECT_EQ(vqcProgramGetBinarySize(prog, &size), VQC_STATUS_SUCCESS);
        return bytes == nullptr ? std::string() : std::string(bytes, size);
    }
    // The trace lines (one per driver call) that hold this argument.
    Strings callsWith(const std::string& argument) const {
        Strings lines;
        std::istringstream in(vqtest::readText(trace_));
        for (std::string line; std::getline(in, line);) {
            // A tab is appended to the line, so the argument must be a whole tab-separated field,
            // including the last field. For example, "zado\t-c\t--link" becomes
            // "zado\t-c\t--link\t", which contains "\t--link\t". The first field has no tab before
            // it and never matches.
            if ((line + "\t").find("\t" + argument + "\t") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // Members are initialised in declaration order, so dir_ must come before trace_ and the
    // ScopedEnv members that use its path.
    vqtest::TempDir dir_;
    // Declared before traceFile_, whose value is this string's c_str().
    std::string trace_ = dir_.file("trace.txt");
    ScopedEnv toolchain_{"TOVU_PATH", VQC_BINARY_DIR "/toolchain"};
    ScopedEnv clang_{"TOVU_CLANG_PATH", nullptr};
    ScopedEnv cacheOn_{"TOVU_CACHE_DISABLE", nullptr};
    ScopedEnv cachePath_{"TOVU_CACHE_PATH", dir_.path().c_str()};
    ScopedEnv home_{"HOME", dir_.path().c_str()};
    ScopedEnv traceFile_{"ZADO_TRACE_FILE", trace_.c_str()};
    ScopedEnv noFailure_{"ZADO_FORCE_FAIL", nullptr};
};

using vqtest::disassemble;
using vqtest::isWrappedBitcode;

TEST_F(ExportsProgram, CompiledWithAHeaderThenLinked) {
    std::vector<std::string> results;
    // Two separate programs, each compiled alone to wrapped bitcode, become the two inputs of the
    // link below.
    for (const char* kernel : {"first_k", "second_k"}) {
        vqcProgram_t prog = withSource(OPENCL, std::string("#include \"inc/value.h\"\n__kernel void ") + kernel +
                                                   "(__global int* p) { p[0] = VALUE; }\n");
        // headers and names are parallel vectors: the source's #include "inc/value.h" is served
        // from memory with the first header's text.
        std::vector<std::string> headers = {"#define VALUE 41\n"}, names = {"inc/value.h"};
        ASSERT_EQ(vqcProgramCompile(prog, 0, nullptr, headers, names, device), VQC_STATUS_SUCCESS);
        results.push_back(binary(prog));
        EXPECT_TRUE(isWrappedBitcode(results.back()));
        ASSERT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_SUCCESS);
        // vqcProgramDestroy clears the caller's handle as well as freeing the program.
        EXPECT_EQ(prog, nullptr);
    }
    // Compiles get the default OpenCL standard.
    EXPECT_EQ(callsWith("-cl-std=CL1.2").size(), 2u);

    vqcProgram_t linked = nullptr;
    ASSERT_EQ(vqcProgramCreate(&linked, OPENCL), VQC_STATUS_SUCCESS);
    for (const std::string& bitcode : results)
        ASSERT_EQ(vqcProgramAddLinkData(linked, bitcode.data(), bitcode.size()), VQC_STATUS_SUCCESS);
    // The link gets only the two bitcodes added as link data, not any source.
    ASSERT_EQ(vqcProgramLink(linked, 0, nullptr, device), VQC_STATUS_SUCCESS);
    const std::string ir = disassemble(binary(linked));
    for (const char* kernel : {"first_k", "second_k"}) {
        EXPECT_NE(ir.find(std::string("@") + kernel + "("), std::string::npos) << kernel << "\n" << ir;
    }
    // 41 can only come from VALUE in the in-memory header, so this store proves the header reached
    // both compiles.
    EXPECT_NE(ir.find("store i32 41,"), std::string::npos) << "the header was used";
    EXPECT_EQ(callsWith("--link").size(), 1u);
    EXPECT_EQ(vqcProgramDestroy(&linked), VQC_STATUS_SUCCESS);
}

TEST_F(ExportsProgram, ACppDialectProgramBuilds) {
    vqcProgram_t prog = withSource(TOVU, "extern \"C\" __global__ void built_k(int* p) { p[threadIdx.x] = 1; }\n");
    // TOVU programs are built without the OpenCL standard flag, which the empty callsWith result
    // below checks.
    ASSERT_EQ(vqcProgramBuild(prog, 0, nullptr, device), VQC_STATUS_SUCCESS);
    EXPECT_NE(disassemble(binary(prog)).find("@built_k("), std::string::npos);
    EXPECT_TRUE(callsWith("-cl-std=CL1.2").empty());
    EXPECT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_SUCCESS);
}

TEST_F(ExportsProgram, FailuresAndRefusals) {
    // nowhere is never declared, so this source cannot build.
    vqcProgram_t prog = withSource(OPENCL, "__kernel void bad(__global int* p) { p[0] = nowhere; }\n");
    const char* options[] = {"-DX=1"};
    // The build fails with INVALID_VALUE and leaves no binary, so binary() returns "".
    EXPECT_EQ(vqcProgramBuild(prog, 1, options, device), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(binary(prog), "");

    EXPECT_EQ(vqcProgramCreate(nullptr, OPENCL), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(vqcProgramGetBinary(prog, nullptr), VQC_STATUS_ERROR_INVALID_VALUE);
    // A count of 2 with a null options array is refused.
    EXPECT_EQ(vqcProgramBuild(prog, 2, nullptr, device), VQC_STATUS_ERROR_INVALID_VALUE);
    ASSERT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_SUCCESS);
    // After the first destroy prog is nullptr, so the second destroy and the source add both
    // receive a null handle and are refused.
    EXPECT_EQ(vqcProgramDestroy(&prog), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(vqcProgramAddSourceCode(prog, "x", 1), VQC_STATUS_ERROR_INVALID_VALUE);
}

}  // namespace
