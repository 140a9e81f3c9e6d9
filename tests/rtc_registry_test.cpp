// The registry's runtime-compilation operations: results, fixed answers and
// the process-wide numbering of name expressions.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/registry.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"

using vqc::CODatabase;
using vqtest::LogCapture;

namespace {

using vqtest::Registry;

// Each result names its own enumerator, the same static text every time.
TEST(RtcRegistry, ErrorStringsAndFixedAnswers) {
    // Valid codes log nothing; each invalid code logs one err line.
    LogCapture log;
    // The enumerators of the public header with their own spelling.
#define VQC_NAMED(enumerator) {enumerator, #enumerator}
    // Stringizing pairs each enumerator with its own spelling.
    const std::pair<vqcrtc_result_t, const char*> named[] = {
        VQC_NAMED(VQCRTC_RESULT_SUCCESS),
        VQC_NAMED(VQCRTC_RESULT_ERROR_OUT_OF_MEMORY),
        VQC_NAMED(VQCRTC_RESULT_ERROR_PROGRAM_CREATION_FAILURE),
        VQC_NAMED(VQCRTC_RESULT_ERROR_INVALID_INPUT),
        VQC_NAMED(VQCRTC_RESULT_ERROR_INVALID_PROGRAM),
        VQC_NAMED(VQCRTC_RESULT_ERROR_INVALID_OPTION),
        VQC_NAMED(VQCRTC_RESULT_ERROR_COMPILATION),
        VQC_NAMED(VQCRTC_RESULT_ERROR_BUILTIN_OPERATION_FAILURE),
        VQC_NAMED(VQCRTC_RESULT_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION),
        VQC_NAMED(VQCRTC_RESULT_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION),
        VQC_NAMED(VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID),
        VQC_NAMED(VQCRTC_RESULT_ERROR_INTERNAL_ERROR),
    };
#undef VQC_NAMED
    for (const auto& [value, name] : named) {
        const char* text = CODatabase::RtcGetErrorString(value);
        EXPECT_STREQ(text, name);
        // A second call returns the same pointer, so the text is static, not built per call.
        EXPECT_EQ(CODatabase::RtcGetErrorString(value), text) << name;
    }
    // The cast integer 6 names the compilation error, matching that enumerator's position in the
    // list from 0.
    EXPECT_STREQ(CODatabase::RtcGetErrorString(static_cast<vqcrtc_result_t>(6)), "VQCRTC_RESULT_ERROR_COMPILATION");
    EXPECT_TRUE(log.lines().empty());
    // 12, one past the last of the twelve listed values, and -1 both give nullptr. Each logs the
    // code followed by a space.
    for (int value : {12, -1}) EXPECT_EQ(CODatabase::RtcGetErrorString(static_cast<vqcrtc_result_t>(value)), nullptr);
    EXPECT_EQ(log.at(vqlog::err),
              (std::vector<std::string>{"Invalid VQRTC error code: 12 \n", "Invalid VQRTC error code: -1 \n"}));
    log.clear();

    // The -1 values show which outputs a call leaves unwritten.
    int major = -1, minor = -1, count = -1;
    int archs[3] = {-1, -1, -1};
    EXPECT_EQ(CODatabase::RtcVersion(nullptr, &minor), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(CODatabase::RtcVersion(&major, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    // A refused call writes neither output, so major keeps its -1.
    EXPECT_EQ(major, -1);
    EXPECT_EQ(CODatabase::RtcGetNumSupportedArchs(nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(CODatabase::RtcGetSupportedArchs(nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(CODatabase::RtcVersion(&major, &minor), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(CODatabase::RtcGetNumSupportedArchs(&count), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(CODatabase::RtcGetSupportedArchs(archs), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(archs[0], 500);
    EXPECT_EQ(archs[1], 1100);
    // Exactly count values are written, so the third slot keeps -1.
    EXPECT_EQ(archs[2], -1) << "two values written, no more";
    EXPECT_TRUE(log.lines().empty());
}

TEST(RtcRegistry, NameExpressionsAreNumberedPerRegistry) {
    Registry a, b;
    // A repeated text gets its first number back. The second registry counts from 0 on its own.
    EXPECT_EQ(a.db.AddNameExpression("&k<float>"), 0u);
    EXPECT_EQ(a.db.AddNameExpression("k<int>"), 1u);
    EXPECT_EQ(a.db.AddNameExpression("&k<float>"), 0u);
    EXPECT_EQ(b.db.AddNameExpression("k<int>"), 0u);
}

}  // namespace
