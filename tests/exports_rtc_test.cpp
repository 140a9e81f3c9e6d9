// The runtime-compilation exports as a host program sees them.
#include <gtest/gtest.h>

#include "vqc/vqc_api.h"

namespace {

TEST(ExportsRtc, FixedAnswersAndErrorStrings) {
    int major = 0, minor = 7, count = 0;
    int archs[2] = {0, 0};
    EXPECT_EQ(vqcrtcVersion(&major, &minor), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(vqcrtcGetNumSupportedArchs(&count), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(vqcrtcGetSupportedArchs(archs), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(archs[0], 500);
    EXPECT_EQ(archs[1], 1100);
    EXPECT_EQ(vqcrtcVersion(nullptr, &minor), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_STREQ(vqcrtcGetErrorString(VQCRTC_RESULT_ERROR_COMPILATION), "VQCRTC_RESULT_ERROR_COMPILATION");
    EXPECT_EQ(vqcrtcGetErrorString(static_cast<vqcrtc_result_t>(12)), nullptr);
}

}  // namespace
