// The runtime-compilation exports as a host program sees them.
#include <gtest/gtest.h>

#include "vqc/vqc_api.h"

namespace {

TEST(ExportsRtc, FixedAnswersAndErrorStrings) {
    // minor starts at 7 so that the assertion below shows the call wrote 0 into it.
    int major = 0, minor = 7, count = 0;
    // Two slots, which matches the count of 2 checked below.
    int archs[2] = {0, 0};
    EXPECT_EQ(vqcrtcVersion(&major, &minor), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(vqcrtcGetNumSupportedArchs(&count), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(vqcrtcGetSupportedArchs(archs), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(archs[0], 500);
    EXPECT_EQ(archs[1], 1100);
    // A null major pointer is refused even though minor is valid.
    EXPECT_EQ(vqcrtcVersion(nullptr, &minor), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_STREQ(vqcrtcGetErrorString(VQCRTC_RESULT_ERROR_COMPILATION), "VQCRTC_RESULT_ERROR_COMPILATION");
    // A value with no name gets a null pointer, not text.
    EXPECT_EQ(vqcrtcGetErrorString(static_cast<vqcrtc_result_t>(12)), nullptr);
}

// The program exports reach the registry's table: a handle made by one is
// known to the others, and gone after its destruction.
TEST(ExportsRtc, ProgramsThroughTheExports) {
    vqrtcProgram_t prog = nullptr;
    // Without an out pointer there is nothing to return a program in, so the result is
    // INVALID_PROGRAM.
    EXPECT_EQ(vqcrtcCreateProgram(nullptr, "x", nullptr, 0, nullptr, nullptr), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    ASSERT_EQ(vqcrtcCreateProgram(&prog, "__global__ void k(int* p) {}\n", "k.cu", 0, nullptr, nullptr),
              VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(vqcrtcAddNameExpression(prog, "&k"), VQCRTC_RESULT_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(vqcrtcGetBitcodeSize(prog, &size), VQCRTC_RESULT_SUCCESS);
    // An uncompiled program has no bitcode (size 0) and a log holding only its terminating NUL
    // (size 1).
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(vqcrtcGetProgramLogSize(prog, &size), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(size, 1u);
    // Filled with 'x' so that the NUL written by vqcrtcGetProgramLog shows up.
    char log[2] = {'x', 'x'};
    EXPECT_EQ(vqcrtcGetProgramLog(prog, log), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(log[0], '\0');
    EXPECT_EQ(vqcrtcGetBitcode(prog, log), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(vqcrtcCompileProgram(prog, -1, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    // copy keeps the handle's value after vqcrtcDestroyProgram sets prog to null; its later
    // refusal shows the registry has dropped the handle.
    vqrtcProgram_t copy = prog;
    EXPECT_EQ(vqcrtcDestroyProgram(&prog), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(prog, nullptr);
    EXPECT_EQ(vqcrtcAddNameExpression(copy, "&k"), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
}

}  // namespace
