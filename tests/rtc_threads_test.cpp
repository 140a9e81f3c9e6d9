// Runtime compilation from several threads at once on one registry: each
// thread's program, bitcode, log and lowered names stay its own.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/registry.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"

namespace {

// failure is empty when every step succeeded; otherwise it names the first step that failed. The
// two name pointers are read after the thread has destroyed its program.
struct Outcome {
    std::string failure;
    const char* kName = nullptr;
    const char* gName = nullptr;
    std::string bitcode;
};

// Thread i: k takes i extra int parameters, and g is instantiated with i.
void compileAndLook(vqc::CODatabase& db, int i, Outcome& outcome) {
    std::string params;
    for (int p = 0; p < i; ++p) params += ", int";
    const std::string source = "template<typename T> __global__ void k(T* p" + params +
                               ") { p[0] = T(1); }\n"
                               "template<int I> __global__ void g(int* p) { p[0] = I; }\n";
    const std::string gExpression = "&g<" + std::to_string(i) + ">";
    // fail returns void, so "return fail(...)" records the step and leaves the function.
    auto fail = [&](const std::string& what) { outcome.failure = what; };
    vqrtcProgram_t prog = nullptr;
    if (db.RtcCreateProgram(&prog, source.c_str(), "k.cu", 0, nullptr, nullptr) != VQCRTC_RESULT_SUCCESS)
        return fail("create");
    if (db.RtcAddNameExpression(prog, "&k<float>") != VQCRTC_RESULT_SUCCESS ||
        db.RtcAddNameExpression(prog, gExpression.c_str()) != VQCRTC_RESULT_SUCCESS)
        return fail("add");
    if (db.RtcCompileProgram(prog, 0, nullptr) != VQCRTC_RESULT_SUCCESS) return fail("compile");
    size_t bitcodeSize = 0, logSize = 0;
    if (db.RtcGetBitcodeSize(prog, &bitcodeSize) != VQCRTC_RESULT_SUCCESS ||
        db.RtcGetProgramLogSize(prog, &logSize) != VQCRTC_RESULT_SUCCESS)
        return fail("sizes");
    outcome.bitcode.assign(bitcodeSize, '\0');
    // The buffer is exactly the reported size, which includes the terminating NUL.
    std::string log(logSize, 'x');
    if (db.RtcGetBitcode(prog, outcome.bitcode.data()) != VQCRTC_RESULT_SUCCESS ||
        db.RtcGetProgramLog(prog, log.data()) != VQCRTC_RESULT_SUCCESS)
        return fail("bitcode and log");
    if (db.RtcGetLoweredName(prog, "&k<float>", &outcome.kName) != VQCRTC_RESULT_SUCCESS ||
        db.RtcGetLoweredName(prog, gExpression.c_str(), &outcome.gName) != VQCRTC_RESULT_SUCCESS)
        return fail("lowered names");
    if (db.RtcDestroyProgram(&prog) != VQCRTC_RESULT_SUCCESS) return fail("destroy");
}

TEST(RtcThreads, ProgramsOfEightThreadsAtOnce) {
    // This object lives until the end of the test, after every thread is joined.
    vqtest::OnlineBuilds builds;
    vqtest::Registry registry({"vorta1000"});
    vqc::CODatabase& db = registry.db;
    db.Init();

    constexpr int kThreads = 8;
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    // std::ref is needed because std::thread copies its arguments. outcomes is fully sized first,
    // so the references never move.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(compileAndLook, std::ref(db), i, std::ref(outcomes[i]));
    for (std::thread& thread : threads) thread.join();

    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = outcomes[i];
        ASSERT_EQ(o.failure, "");
        // "&k<float>" is one entry of the registry's table for all eight.
        EXPECT_STREQ(o.kName, ("_Z1kIfEvPT_" + std::string(static_cast<size_t>(i), 'i')).c_str());
        EXPECT_STREQ(o.gName, ("_Z1gILi" + std::to_string(i) + "EEvPi").c_str());
        EXPECT_TRUE(vqc::BuildProgram::IsBitCodeWithWrapper(o.bitcode.data(), o.bitcode.size()));
        // Pairwise, no two threads' bitcode matches.
        for (int j = 0; j < i; ++j) EXPECT_NE(o.bitcode, outcomes[j].bitcode) << j;
    }
}

}  // namespace
