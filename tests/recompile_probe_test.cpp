// Recompiles recorded by the kernel probe, and the order of the locks a
// recompile takes: the recompile-probe mutex before the registry lock.
//
// The probe's switch is settled once per process and it writes into the
// current directory, so these tests run this executable again as a child
// (VQC_RECOMPILE_CHILD names what it does; support/child_process.h) in a
// folder of its own, with the stand-in fat binary the parent wrote there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_driver.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/process.h"
#include "support/recompile_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "support/waiting.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"

namespace {

using Names = std::vector<std::string>;

// Names the scenario a child run of this executable plays.
const char kChildVariable[] = "VQC_RECOMPILE_CHILD";

// ---- The child's side ----

char stub, unknownStub;

// The library's registry with one fat binary ("fb.vqfb" in the current
// folder) registered as a host program does, with the stub of vscale.
struct ChildRegistry {
    ChildRegistry() : fatBinary(vqtest::readText("fb.vqfb")) {
        vqtest::setReaderFlags();
        std::string a = "vorta1000", b = "vorta1500";
        vqcAddDevice(0, a);
        vqcAddDevice(1, b);
        wrapper = {0x544F5655, 1, fatBinary.data(), nullptr};
        static char name[] = "vscale";  // the registry keeps the pointer
        __vqRegisterFunction(__vqRegisterFatBinary(&wrapper), &stub, name, name, 0, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
        vqcInit();
    }

    // The same fat binary loaded as a module: recompiles and look-ups then
    // go through the module's entry points.
    void useModule() { vqcModuleLoadData(&module, fatBinary.data(), 0, nullptr, nullptr); }

    vqc_status_t recompile(const Names& options, const void* hostStub = &stub) {
        vqc::ImageInfo* image = nullptr;
        vqc::Kernel* kernel = nullptr;
        if (module != nullptr) {
            return vqcModuleRecompileKernel(&image, &kernel, 0x20000, 0x90000, "vscale", 1, options, module);
        }
        return vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, hostStub, 1, options, false);
    }

    // A look-up: the registry's shared hold.
    vqc_status_t lookUp() {
        vqFunction_t function = nullptr;
        if (module != nullptr) return vqcModuleGetFunction(&function, module, "vscale", 1);
        return vqcStatGetFunc(&function, &stub, 1);
    }

    bool held() const { return vqc::BuildProgram::buildProgram_.recompileOptionMutex_.heldByThisThread(); }

    std::string fatBinary;
    __TovuFatBinaryWrapper wrapper;
    vqModule_t module = nullptr;
};

int runChild(const std::string& scenario) {
    ChildRegistry r;
    // Prints the status, then whether the thread holds the mutex afterwards.
    auto report = [&](const Names& options, const void* hostStub = &stub) {
        const vqc_status_t status = r.recompile(options, hostStub);
        printf("status=%d held=%d\n", status, r.held());
    };
    if (scenario == "record") {
        // Two recompiles on one thread: the second neither waits nor
        // starts the file afresh.
        report({"-O0", "max-page-size=0x10000"});
        report({"-O1"});
    } else if (scenario == "early") {
        // Recompiles that end before their first stage give the mutex back.
        report({}, &unknownStub);
        report({"max-page-size=0x3000"});
        // One that the probe recorded keeps it, until the unlock.
        report({});
        vqcUnLockRecompileProbe();
        printf("held=%d\n", r.held());
    } else if (scenario == "order" || scenario == "order-module") {
        if (scenario == "order-module") r.useModule();
        // A holds the mutex; B's recompile waits for it without the registry
        // lock, so A's look-up goes through; A unlocks and B finishes.
        std::atomic<bool> locked{false};
        std::atomic<bool> aDone{false};
        std::mutex printing;
        const pid_t b = vqtest::threadId();
        std::thread a([&] {
            vqcLockRecompileProbe();
            locked = true;
            // B has reached the locks and waits there before A looks up.
            if (!vqtest::waitUntilAsleep(b)) {
                std::lock_guard<std::mutex> lock(printing);
                printf("B never waited\n");
            }
            const vqc_status_t status = r.lookUp();
            {
                std::lock_guard<std::mutex> lock(printing);
                printf("A looked up: %d\n", status);
            }
            aDone = true;
            vqcUnLockRecompileProbe();
        });
        while (!locked) std::this_thread::yield();
        const vqc_status_t status = r.recompile({});
        {
            std::lock_guard<std::mutex> lock(printing);
            printf("B recompiled: %d after A: %d\n", status, aDone.load());
        }
        a.join();
        vqcUnLockRecompileProbe();
    } else {
        return 5;
    }
    return 0;
}

// ---- The parent's side ----

// A folder with the fat binary, where the child runs; the driver's kept
// folders are removed with it.
class ChildFolder {
public:
    ChildFolder() {
        vqtest::writeText(dir_.file("fb.vqfb"),
                          vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"}));
    }
    ~ChildFolder() {
        for (const vqtest::DriverCall& call : vqtest::readDriverTrace(dir_.file("trace"))) {
            std::filesystem::remove_all(call.cwd);
        }
    }

    // enable: KERNEL_PROBE_ENABLE, null for unset.
    // extra: more "NAME=value" (or bare "NAME") settings, applied last.
    vqtest::RunResult run(const std::string& scenario, const char* enable = "1", const Names& extra = {}) {
        vqtest::RunOptions options;
        options.cwd = dir_.path();
        options.env = {enable != nullptr ? std::string("KERNEL_PROBE_ENABLE=") + enable : "KERNEL_PROBE_ENABLE",
                       "TOVU_PATH=" + vqtest::toolchainDir(),
                       "TOVU_CLANG_PATH",
                       "TOVU_CACHE_DISABLE=1",
                       "JIT_SAVE_TEMPS_DIR=1",
                       "ZADO_FORCE_FAIL",
                       "ZADO_TRACE_FILE=" + dir_.file("trace")};
        options.env.insert(options.env.end(), extra.begin(), extra.end());
        return vqtest::runSelf(kChildVariable, scenario, options);
    }

    std::string probe() const { return vqtest::readText(dir_.file("kernelProbe")); }
    bool hasProbe() const { return vqtest::pathExists(dir_.file("kernelProbe")); }
    const vqtest::TempDir& dir() const { return dir_; }

private:
    vqtest::TempDir dir_;
};

size_t count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// A recompile with the probe on: the file, left over from an earlier process,
// is started afresh with the compile's record (driver arguments and the
// compile options), then the link's record holding the script that the
// linker was given, byte for byte; the page-size option and the linker
// options made from it are in neither. A second recompile on the same thread
// appends its records without waiting.
TEST(RecompileProbe, RecordsTheCompileAndTheLink) {
    ChildFolder folder;
    vqtest::writeText(folder.dir().file("kernelProbe"), "left by an earlier process\n");
    const vqtest::RunResult r = folder.run("record");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_LINE(r.out, "status=0 held=1");
    EXPECT_EQ(count(r.out, "status=0 held=1"), 2u) << r.out;

    const std::string probe = folder.probe();
    ASSERT_EQ(probe.rfind("\nrecompile:\n", 0), 0u) << probe;
    EXPECT_EQ(count(probe, "\nrecompile:\n"), 2u);
    EXPECT_EQ(count(probe, "\nelipmocer\n"), 2u);
    EXPECT_EQ(count(probe, "link:\n"), 2u);
    const size_t compileEnd = probe.find("\nelipmocer\n");
    const std::string compile = probe.substr(0, compileEnd);
    EXPECT_NE(compile.find("-device-obj "), std::string::npos);
    EXPECT_NE(compile.find("--offload-arch=vorta1500 "), std::string::npos);
    EXPECT_NE(compile.find(" -O0 "), std::string::npos);

    // The link record follows at once; its last argument is the script.
    const size_t linkAt = compileEnd + std::string("\nelipmocer\n").size();
    ASSERT_EQ(probe.compare(linkAt, 6, "link:\n"), 0) << probe;
    const size_t argsEnd = probe.find(" \nknil\nlds:\n", linkAt);
    ASSERT_NE(argsEnd, std::string::npos);
    const std::string args = probe.substr(linkAt + 6, argsEnd - linkAt - 6);
    EXPECT_NE(args.find("-device-bin "), std::string::npos);
    const std::string scriptPath = args.substr(args.rfind(' ') + 1);
    EXPECT_EQ(args.substr(args.rfind(' ') - 20, 20), "-Xtovu-device-linker");
    const std::string script = vqtest::readText(scriptPath);
    ASSERT_FALSE(script.empty()) << scriptPath;
    const size_t scriptAt = argsEnd + std::string(" \nknil\nlds:\n").size();
    EXPECT_EQ(probe.substr(scriptAt, script.size() + 5), script + "\nsdl\n");
    EXPECT_EQ(probe.find("max-page-size"), std::string::npos);
    EXPECT_EQ(probe.find(" -z "), std::string::npos);
    EXPECT_NE(probe.find(" -O1 "), std::string::npos);  // the second recompile, appended
}

// A first stage whose result comes from the binary cache is recorded all
// the same (the record is written before the cache is consulted); the
// second process starts the file afresh.
TEST(RecompileProbe, ACachedFirstStageIsRecorded) {
    ChildFolder folder;
    const Names cache = {"TOVU_CACHE_DISABLE", "TOVU_CACHE_PATH=" + folder.dir().file("cache")};
    ASSERT_EQ(folder.run("record", "1", cache).status, 0);
    const size_t calls = vqtest::readDriverTrace(folder.dir().file("trace")).size();
    const vqtest::RunResult r = folder.run("record", "1", cache);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "status=0 held=1"), 2u) << r.out;
    const std::vector<vqtest::DriverCall> trace = vqtest::readDriverTrace(folder.dir().file("trace"));
    size_t compiles = 0, links = 0;
    for (size_t i = calls; i < trace.size(); ++i) {
        for (const std::string& arg : trace[i].argv) {
            compiles += arg == "-device-obj";
            links += arg == "-device-bin";
        }
    }
    EXPECT_EQ(compiles, 0u);  // both from the cache
    EXPECT_EQ(links, 2u);
    EXPECT_EQ(count(folder.probe(), "\nrecompile:\n"), 2u);
}

// Only exactly "1" switches the probe on; off, nothing is recorded and the
// mutex is never taken.
TEST(RecompileProbe, OnlyOneSwitchesItOn) {
    for (const char* value : {"true", "01", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(value != nullptr ? value : "unset");
        ChildFolder folder;
        const vqtest::RunResult r = folder.run("record", value);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(count(r.out, "status=0 held=0"), 2u) << r.out;
        EXPECT_FALSE(folder.hasProbe());
    }
}

// A recompile that ends before its first stage (an unknown stub, a page
// size the linker would refuse) gives back the mutex it took; one that the
// probe recorded keeps it until the thread unlocks.
TEST(RecompileProbe, AnEarlyFailureGivesTheMutexBack) {
    ChildFolder folder;
    const vqtest::RunResult r = folder.run("early");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_LINE(r.out, "status=13 held=0");
    EXPECT_LINE(r.out, "status=1008 held=0");
    EXPECT_LINE(r.out, "status=0 held=1");
    EXPECT_LINE(r.out, "held=0");
    EXPECT_EQ(count(folder.probe(), "\nrecompile:\n"), 1u);
}

// Thread A holds the probe mutex and looks a function up before unlocking;
// thread B recompiles meanwhile. B waits for the mutex without the registry
// lock, so both finish, B after A. (Waiting with the registry lock held, B
// would block A's look-up for good, and the child's alarm would end it.)
// Both entry points: a kernel of a start-up fat binary, and of a module.
TEST(RecompileProbeThreads, ALookUpWhileAnotherThreadHoldsTheMutex) {
    for (const char* scenario : {"order", "order-module"}) {
        SCOPED_TRACE(scenario);
        ChildFolder folder;
        const vqtest::RunResult r = folder.run(scenario);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("B never waited"), std::string::npos) << r.out;
        EXPECT_LINE(r.out, "A looked up: 0");
        EXPECT_LINE(r.out, "B recompiled: 0 after A: 1");
        EXPECT_LT(r.out.find("A looked up"), r.out.find("B recompiled")) << r.out;
    }
}

}  // namespace

int main(int argc, char** argv) { return vqtest::childOrTestsMain(argc, argv, kChildVariable, runChild); }
