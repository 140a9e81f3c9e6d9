// The kernel probe's record file and the recompile-probe mutex.
//
// The probe's switch and its first-call flag are settled once per process
// and it writes into the current directory, so its tests run this executable
// again as a child (VQC_PROBE_CHILD names what the child does), each in a
// folder of its own (support/child_process.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "offset_template.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "vqc_kernel_probe.h"

namespace {

using Names = std::vector<std::string>;

// Names the scenario a child run of this executable plays.
const char kChildVariable[] = "VQC_PROBE_CHILD";

// ---- The child's side ----

// The worked example's scratch fields, linked in folder/build.
bool writeLinkRecord(const std::string& folder) {
    const std::string build = folder + "/build";
    mkdir(build.c_str(), 0755);
    Names args = {"-o", "out"};
    return vqc::GenerateSegmentOffSetTemplate({{"segmentOffset_1", 0x200}, {"segmentOffset_4", 0x800}},
                                              {{".data", 0x500}, {".bss", 0x540}}, {"g1", "g2"}, {"g3"}, args, build,
                                              0x100);
}

// Prints what the parent checks besides the file: whether the thread holds
// the mutex after each recompile record.
int runChild(const std::string& scenario) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
    vqc::RecompileProbeMutex mutex;
    vqc::InputData a, b;
    a.originOptions = {"-O0", "-g"};
    b.originOptions = {"-DX=1"};
    std::vector<vqc::InputData*> inputs = {&a, nullptr, &b};

    if (scenario == "recompile-link-recompile") {
        vqc::KernelProbe(&inputs, {"-c", "in.bc"}, "", mutex);
        printf("held=%d\n", mutex.heldByThisThread());
        if (!writeLinkRecord(cwd)) return 3;
        // The thread holds the mutex already: no wait.
        vqc::KernelProbe(nullptr, {"again"}, "", mutex);
        printf("held=%d\n", mutex.heldByThisThread());
    } else if (scenario == "link-recompile") {
        if (!writeLinkRecord(cwd)) return 3;
        vqc::KernelProbe(&inputs, {"-c", "in.bc"}, "", mutex);
        printf("held=%d\n", mutex.heldByThisThread());
    } else if (scenario == "cwd-gone") {
        const std::string gone = std::string(cwd) + "/gone";
        if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0) return 4;
        vqc::KernelProbe(&inputs, {"-c", "in.bc"}, "", mutex);
        printf("held=%d\n", mutex.heldByThisThread());
    } else {
        return 5;
    }
    return 0;
}

// ---- The parent's side ----

// enable: the value of KERNEL_PROBE_ENABLE, null for unset.
vqtest::RunResult runScenario(const std::string& scenario, const std::string& folder, const char* enable) {
    vqtest::RunOptions options;
    options.cwd = folder;
    options.env = {enable != nullptr ? std::string("KERNEL_PROBE_ENABLE=") + enable : "KERNEL_PROBE_ENABLE"};
    return vqtest::runSelf(kChildVariable, scenario, options);
}

std::string recompileRecord(const std::string& body) { return "\nrecompile:\n" + body + "\nelipmocer\n"; }

// The child names the script by its current directory, links resolved.
std::string linkRecord(const std::string& folder) {
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return "<no folder>";
    const std::string script = std::string(resolved) + "/build/offset.lds";
    return "link:\n-o out -Xtovu-device-linker " + script + " \nknil\nlds:\n" + vqtest::readText(script) + "\nsdl\n";
}

TEST(KernelProbe, OnlyExactlyOneSwitchesItOn) {
    struct Case {
        const char* enable;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}, {nullptr, false}};
    for (const Case& c : cases) {
        const std::string label = c.enable != nullptr ? std::string("\"") + c.enable + "\"" : "unset";
        vqtest::TempDir dir;
        // Left by an earlier process: replaced by the first recompile record.
        ASSERT_TRUE(vqtest::writeText(dir.file("kernelProbe"), "old record\n"));
        const vqtest::RunResult r = runScenario("recompile-link-recompile", dir.path(), c.enable);
        ASSERT_EQ(r.status, 0) << label << r.out;
        ASSERT_TRUE(vqtest::pathExists(dir.file("build/offset.lds"))) << label;
        if (c.on) {
            EXPECT_EQ(r.out, "held=1\nheld=1\n") << label;
            EXPECT_EQ(vqtest::readText(dir.file("kernelProbe")),
                      recompileRecord("-c in.bc -O0 -g -DX=1 ") + linkRecord(dir.path()) + recompileRecord("again "));
        } else {
            EXPECT_EQ(r.out, "held=0\nheld=0\n") << label;
            EXPECT_EQ(vqtest::readText(dir.file("kernelProbe")), "old record\n") << label;
        }
    }
}

TEST(KernelProbe, FirstLinkRecordKeepsAnOldFile) {
    vqtest::TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("kernelProbe"), "old record\n"));
    const vqtest::RunResult r = runScenario("link-recompile", dir.path(), "1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "held=1\n");
    EXPECT_EQ(vqtest::readText(dir.file("kernelProbe")),
              "old record\n" + linkRecord(dir.path()) + recompileRecord("-c in.bc -O0 -g -DX=1 "));
}

TEST(KernelProbe, NoCurrentDirectoryNoRecordNoLock) {
    vqtest::TempDir dir;
    const vqtest::RunResult r = runScenario("cwd-gone", dir.path(), "1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "held=0\n");
    EXPECT_FALSE(vqtest::pathExists(dir.file("kernelProbe")));
}

// ---- The mutex ----

// Runs f on a thread of its own; false when it has not ended within a
// minute (it is then left behind, blocked).
bool endsInTime(std::function<void()> f) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([f = std::move(f), done] {
        f();
        done->set_value();
    }).detach();
    return ended.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

TEST(RecompileProbeMutexThreads, OnlyTheHolderUnlocksAndOnce) {
    vqc::RecompileProbeMutex mutex;
    EXPECT_FALSE(mutex.heldByThisThread());
    mutex.unlockForThread();  // holds nothing: nothing happens
    EXPECT_TRUE(mutex.lockForThread());
    EXPECT_FALSE(mutex.lockForThread());  // held already
    EXPECT_TRUE(mutex.heldByThisThread());

    // A stray unlock on another thread leaves it held.
    std::thread([&] {
        mutex.unlockForThread();
        EXPECT_FALSE(mutex.heldByThisThread());
    }).join();

    std::mutex eventsMutex;
    Names events;
    auto note = [&](const char* e) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(e);
    };
    vqtest::ThreadIdHandoff waiterId;
    std::thread waiter([&] {
        // Its first lock sets up the thread's state; after this the lock
        // below can only wait.
        vqc::RecompileProbeMutex own;
        own.lockForThread();
        own.unlockForThread();
        waiterId.publish();
        EXPECT_TRUE(mutex.lockForThread());
        note("waiter locked");
        mutex.unlockForThread();
    });
    // The waiter is blocked in the lock before the holder unlocks.
    const bool blocked = vqtest::waitUntilAsleep(waiterId.wait());
    EXPECT_TRUE(blocked) << "the waiter did not wait for the lock";
    note("holder unlocks");
    mutex.unlockForThread();
    EXPECT_FALSE(mutex.heldByThisThread());
    mutex.unlockForThread();  // a second unlock does nothing
    waiter.join();
    EXPECT_EQ(events, (Names{"holder unlocks", "waiter locked"}));
    EXPECT_TRUE(mutex.lockForThread());
    mutex.unlockForThread();
}

TEST(RecompileProbeMutexThreads, AThreadThatEndsHoldingItGivesItBack) {
    // Lives on: should the test fail, a thread is left blocked on it.
    static vqc::RecompileProbeMutex mutex;
    std::thread([] {
        ASSERT_TRUE(mutex.lockForThread());
        // A second mutex, still held when it goes away before the thread ends.
        vqc::RecompileProbeMutex local;
        ASSERT_TRUE(local.lockForThread());
    }).join();
    EXPECT_TRUE(endsInTime([] {
        EXPECT_TRUE(mutex.lockForThread());
        mutex.unlockForThread();
    }));
}

}  // namespace

int main(int argc, char** argv) { return vqtest::childOrTestsMain(argc, argv, kChildVariable, runChild); }
