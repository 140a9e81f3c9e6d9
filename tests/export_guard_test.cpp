// The try block around every export: what an escaping exception becomes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "support/log_capture.h"
#include "vqc_export_guard.h"

using vqtest::LogCapture;

namespace {

// One row per way a guarded body can end, used for every result family below. The normal value is
// an error code rather than success, so the "returns" row shows that the guard passes the body's
// own result through unchanged instead of substituting one.
struct Thrown {
    const char* name;
    std::function<void()> raise;  // empty: the body returns normally
    vqc_status_t status;          // what a status export gives
    vqcrtc_result_t rtc;          // what a runtime-compilation export gives
    const char* errLine;          // the err line; null: none
};

// std::bad_array_new_length derives from std::bad_alloc, so its row checks that a derived
// allocation failure still maps to out of memory. Any other std::exception logs its what() text
// ("map::at"), and a thrown non-exception (the int 42) logs "unknown exception".
const Thrown kThrown[] = {
    {"returns", {}, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, VQCRTC_RESULT_ERROR_INVALID_PROGRAM, nullptr},
    {"bad_alloc", [] { throw std::bad_alloc(); }, VQC_STATUS_ERROR_OUT_OF_MEMORY,
     VQCRTC_RESULT_ERROR_OUT_OF_MEMORY, "vqcExport failed: out of memory\n"},
    {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, VQC_STATUS_ERROR_OUT_OF_MEMORY,
     VQCRTC_RESULT_ERROR_OUT_OF_MEMORY, "vqcExport failed: out of memory\n"},
    {"std_exception", [] { throw std::out_of_range("map::at"); }, VQC_STATUS_ERROR_UNKNOWN,
     VQCRTC_RESULT_ERROR_INTERNAL_ERROR, "vqcExport failed: map::at\n"},
    {"not_an_exception", [] { throw 42; }, VQC_STATUS_ERROR_UNKNOWN, VQCRTC_RESULT_ERROR_INTERNAL_ERROR,
     "vqcExport failed: unknown exception\n"},
};

// A null errLine means no err line at all. errs.front() is streamed only when the expectation
// fails, that is when errs is non-empty.
void expectErrLine(const LogCapture& capture, const Thrown& row) {
    const auto errs = capture.at(vqlog::err);
    if (row.errLine == nullptr) {
        EXPECT_TRUE(errs.empty()) << errs.front();
    } else {
        // ASSERT returns from this helper, so errs[0] is never read when the count is wrong.
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0], row.errLine);
    }
}

}  // namespace

TEST(ExportGuard, EachResultFamilyMapsWhatEscapes) {
    for (const Thrown& row : kThrown) {
        SCOPED_TRACE(row.name);
        // The generic parameter fixes the return type of each guarded lambda, so one raise
        // exercises the failure mapping of every result type in turn.
        auto body = [&](auto normal) {
            if (row.raise) row.raise();
            return normal;
        };
        {
            LogCapture capture;
            EXPECT_EQ(vqc::guardExport("vqcExport", [&] { return body(VQC_STATUS_ERROR_NO_BINARY_FOR_GPU); }),
                      row.status);
            expectErrLine(capture, row);
        }
        {
            LogCapture capture;
            EXPECT_EQ(vqc::guardExport("vqcExport", [&] { return body(VQCRTC_RESULT_ERROR_INVALID_PROGRAM); }),
                      row.rtc);
            expectErrLine(capture, row);
        }
        // A fat-binary handle is null and the launch-configuration pair
        // answers 0 whatever went wrong.
        int slot = 0;
        // On a throw, a pointer result becomes nullptr and a uint32_t becomes 0. The value 7 and
        // &slot tell a passed-through result apart from those failure values.
        int* const handle = vqc::guardExport("vqcExport", [&] { return body(&slot); });
        EXPECT_EQ(handle, row.raise ? nullptr : &slot);
        EXPECT_EQ(vqc::guardExport("vqcExport", [&] { return body(uint32_t{7}); }), row.raise ? 0u : 7u);
    }
}

TEST(ExportGuard, ExportsThatReturnNothingSwallowTheException) {
    for (const Thrown& row : kThrown) {
        SCOPED_TRACE(row.name);
        LogCapture capture;
        int steps = 0;
        // The void body counts its steps. A count of 1 means the throw skipped the second
        // increment, and the test reaching the next line means the exception did not leave
        // guardExport.
        vqc::guardExport("vqcExport", [&] {
            ++steps;
            if (row.raise) row.raise();
            ++steps;
        });
        EXPECT_EQ(steps, row.raise ? 1 : 2);
        expectErrLine(capture, row);
    }
}

TEST(ExportGuard, OwnFailureResults) {
    LogCapture capture;
    // The first string answers std::bad_alloc and the second any other throw; a normal return
    // ("fine") passes through untouched.
    const vqc::ExportFailure<const char*> failure{"out of memory", "internal error"};
    EXPECT_STREQ(vqc::guardExport("vqcrtcGetErrorString", [] () -> const char* { throw std::bad_alloc(); }, failure),
                 "out of memory");
    EXPECT_STREQ(vqc::guardExport("vqcrtcGetErrorString", [] () -> const char* { throw 1; }, failure),
                 "internal error");
    EXPECT_STREQ(vqc::guardExport("vqcrtcGetErrorString", [] { return "fine"; }, failure), "fine");
}

// Writing the err line may itself run out of memory; the export still
// returns its result instead of ending the process.
TEST(ExportGuard, ALogLineThatCannotBeWrittenIsDropped) {
    // Every log write now throws std::bad_alloc, so the guard meets a second exception while
    // reporting the first. The hook is reset before the expectation so later log lines are
    // captured normally again.
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) { throw std::bad_alloc(); });
    const vqc_status_t status = vqc::guardExport("vqcExport", []() -> vqc_status_t { throw std::bad_alloc(); });
    vqlog::api::setCaptureHook({});
    EXPECT_EQ(status, VQC_STATUS_ERROR_OUT_OF_MEMORY);
}
