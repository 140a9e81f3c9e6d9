// Online programs on many threads at once: whole lifecycles with real
// builds beside a thread that keeps creating, filling, reading and
// destroying programs of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/registry.h"
#include "vqc_co_database.h"

namespace {

// Eight threads build at once, three rounds each, while one more thread churns.
constexpr int kBuilders = 8;
constexpr int kRounds = 3;
constexpr int kChurnRounds = 300;
const char kDevice[] = "vorta1000";

// Unique per thread and round: thread 2, round 1 gives k_2_1, whose kernel stores 21.
std::string kernelName(int thread, int round) { return "k_" + std::to_string(thread) + "_" + std::to_string(round); }

TEST(ProgramThreads, LifecyclesBesideCreatesAndDestroys) {
    vqtest::OnlineBuilds builds;
    vqtest::Registry registry({kDevice});
    vqc::CODatabase& db = registry.db;

    // Counts failures from every thread; it is read only after all threads have been joined.
    std::atomic<int> failures{0};
    auto fail = [&failures](const std::string& what) {
        ADD_FAILURE() << what;
        ++failures;
    };

    auto builder = [&](int thread) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string name = kernelName(thread, round);
            const std::string source = "__kernel void " + name + "(__global int* p) { p[0] = " +
                                       std::to_string(thread * 10 + round) + "; }\n";
            vqcProgram_t prog = nullptr;
            // Any failing step ends the round: the handle is destroyed (still null if creation
            // failed) and the next round starts.
            if (db.ProgramCreate(&prog, OPENCL) != VQC_STATUS_SUCCESS ||
                db.ProgramAddSourceCode(prog, source.c_str(), source.size()) != VQC_STATUS_SUCCESS ||
                db.ProgramBuild(prog, 0, nullptr, {}, {}, kDevice, vqc::OPERATION_TYPE_COMPILE) !=
                    VQC_STATUS_SUCCESS) {
                fail("build of " + name);
                db.ProgramDestroy(&prog);
                continue;
            }
            char* bytes = nullptr;
            size_t size = 0;
            if (db.ProgramGetBinary(prog, &bytes) != VQC_STATUS_SUCCESS ||
                db.ProgramGetBinarySize(prog, &size) != VQC_STATUS_SUCCESS || bytes == nullptr) {
                fail("read-back of " + name);
            } else {
                // Its own kernel, and nobody else's.
                const std::string bitcode(bytes, size);
                // Each binary must name its own kernel and no other thread's kernel of the same
                // round, so builds running together cannot mix their outputs.
                if (bitcode.find(name) == std::string::npos) fail(name + " missing");
                for (int other = 0; other < kBuilders; ++other) {
                    if (other != thread && bitcode.find(kernelName(other, round)) != std::string::npos)
                        fail(kernelName(other, round) + " in " + name);
                }
            }
            if (db.ProgramDestroy(&prog) != VQC_STATUS_SUCCESS) fail("destroy of " + name);
        }
    };

    auto churn = [&] {
        // sizeof includes the NUL, so six bytes go in, and std::string(got) stops at that NUL and
        // equals "bytes".
        const char binary[] = "bytes";
        for (int round = 0; round < kChurnRounds; ++round) {
            vqcProgram_t prog = nullptr;
            char* got = nullptr;
            // Even rounds make TOVU programs and odd ones OpenCL; nothing is built, so the churn
            // only runs the registry's handle operations against the builders.
            if (db.ProgramCreate(&prog, round % 2 ? OPENCL : TOVU) != VQC_STATUS_SUCCESS ||
                db.ProgramAddSourceCode(prog, "x", 1) != VQC_STATUS_SUCCESS ||
                db.ProgramAddBinary(prog, binary, sizeof binary) != VQC_STATUS_SUCCESS ||
                db.ProgramAddLinkData(prog, binary, sizeof binary) != VQC_STATUS_SUCCESS ||
                db.ProgramGetBinary(prog, &got) != VQC_STATUS_SUCCESS || got == nullptr ||
                std::string(got) != binary || db.ProgramDestroy(&prog) != VQC_STATUS_SUCCESS) {
                fail("churn round " + std::to_string(round));
            }
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kBuilders; ++t) threads.emplace_back(builder, t);
    std::thread churner(churn);
    for (std::thread& t : threads) t.join();
    churner.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
