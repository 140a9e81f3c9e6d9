// The registry's own state: devices, initialisation, library kernels. Init
// runs once per registry, so every test builds its own CODatabase (and a
// build object of its own for Init to fill).
#include "vqc_co_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "utils/tool.h"
#include "vqc_build_program.h"

namespace vqc {
struct CODatabaseTestAccess {
    static RwLock& lock(CODatabase& db) { return db.mutex_; }
};
}  // namespace vqc

using vqc::CODatabase;
using vqtest::LogCapture;

namespace {

using vqtest::Registry;

const std::vector<std::string> kProbeFailed = {"call getTovuSdkLlvmVersion failed!\n",
                                               "device image(llvm version) check function will be disabled.\n"};

// The err lines of the probe, whatever else was logged at err.
std::vector<std::string> probeLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.at(vqlog::err)) {
        if (line == kProbeFailed[0] || line == kProbeFailed[1]) lines.push_back(line);
    }
    return lines;
}

// A toolchain folder without ld.lld: the probe fails there.
struct BrokenToolchain {
    vqtest::TempDir dir;
    vqtest::ScopedEnv clangPath{"TOVU_CLANG_PATH", dir.path().c_str()};
};

}  // namespace

TEST(CODatabase, DeviceIdsAndCurrentDevice) {
    Registry r;
    LogCapture log;
    EXPECT_EQ(r.add(-1, "vorta1000"), VQC_STATUS_ERROR_INVALID_DEVICE);
    EXPECT_TRUE(log.lines().empty()) << "a refused id is not logged";

    EXPECT_EQ(r.add(3, "vorta1000"), VQC_STATUS_SUCCESS);
    EXPECT_EQ(log.at(vqlog::info), std::vector<std::string>{"AddDevice device_id:3, arch:vorta1000 \n"});
    log.clear();
    EXPECT_EQ(r.add(3, "vorta1500"), VQC_STATUS_ERROR_DUPLICATE_DEVICE);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(r.db.SetCurrentDevice(3), VQC_STATUS_SUCCESS);
    EXPECT_EQ(r.db.CurrentDeviceId(), 3);
    for (int id : {7, -2}) {
        log.clear();
        EXPECT_EQ(r.db.SetCurrentDevice(id), VQC_STATUS_ERROR_INVALID_DEVICE);
        EXPECT_EQ(log.at(vqlog::debug), std::vector<std::string>{"SetCurrentDevice device_id:" + std::to_string(id) + "\n"});
        EXPECT_EQ(r.db.CurrentDeviceId(), 3);
    }
    // The first architecture stayed.
    r.db.Init();
    EXPECT_EQ(r.build.deviceList_.at(3), "vorta1000");
}

TEST(CODatabase, SetDeviceIsaRecordsTheHintName) {
    Registry r;
    std::string arch = "vorta1777", isa = "vorta1777-hint";
    EXPECT_EQ(r.db.SetDeviceIsa(arch, isa), VQC_STATUS_SUCCESS);
    EXPECT_EQ(vqc::BuildProgram::isaList_.at("vorta1777"), "vorta1777-hint");
    isa = "second";
    EXPECT_EQ(r.db.SetDeviceIsa(arch, isa), VQC_STATUS_SUCCESS);
    EXPECT_EQ(vqc::BuildProgram::isaList_.at("vorta1777"), "second");
    vqc::BuildProgram::isaList_.erase("vorta1777");
}

// Init makes device 0 current only when it was added, copies the device
// list once, and later calls change nothing.
TEST(CODatabase, InitRunsOnce) {
    vqtest::SavedFlags flags;
    TOVU_DEVICE_IMAGE_CHECK = 1;
    {
        Registry r;
        r.add(1, "vorta1000");
        r.add(2, "vorta1500");
        EXPECT_FALSE(r.db.Initialized());
        r.db.Init();
        EXPECT_TRUE(r.db.Initialized());
        EXPECT_EQ(r.db.CurrentDeviceId(), 0);
        EXPECT_EQ(r.build.deviceList_.size(), 2u);
        r.add(4, "vorta1002");
        r.db.Init();
        EXPECT_EQ(r.build.deviceList_.size(), 2u) << "the build object keeps the copy Init made";
    }
    {
        Registry r;
        r.add(2, "vorta1500");
        r.add(0, "vorta1000");
        ASSERT_EQ(r.db.SetCurrentDevice(2), VQC_STATUS_SUCCESS);
        r.db.Init();
        EXPECT_EQ(r.db.CurrentDeviceId(), 0);
    }
}

// The LLVM version is probed only while the image check is on (0); a failed
// probe switches the check off.
TEST(CODatabase, ImageCheckDecidesTheProbe) {
    vqtest::SavedFlags flags;
    BrokenToolchain broken;
    const struct {
        int32_t flag;
        bool probed;
    } rows[] = {{0, true}, {1, false}, {2, false}, {-1, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.flag);
        TOVU_DEVICE_IMAGE_CHECK = row.flag;
        Registry r;
        LogCapture log;
        r.db.Init();
        EXPECT_EQ(probeLines(log), row.probed ? kProbeFailed : std::vector<std::string>{});
        EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, row.probed ? 1 : row.flag);
    }

    // With the build's toolchain the probe succeeds and the check stays on.
    vqtest::ScopedEnv clangPath("TOVU_CLANG_PATH", vqtest::toolchainBin().c_str());
    TOVU_DEVICE_IMAGE_CHECK = 0;
    Registry r;
    LogCapture log;
    r.db.Init();
    EXPECT_TRUE(log.at(vqlog::err).empty());
    EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0);
}

TEST(CODatabase, LibraryKernels) {
    Registry r;
    auto kernel = reinterpret_cast<VQfunc_st*>(0x1000);
    auto libA = reinterpret_cast<VQlibrary_st*>(0xa), libB = reinterpret_cast<VQlibrary_st*>(0xb);
    VQlibrary_st* got = nullptr;
    EXPECT_EQ(r.db.GetKernelLibrary(kernel, &got), VQC_STATUS_ERROR_INVALID_VALUE);

    LogCapture log;
    EXPECT_EQ(r.db.RegisterLibraryKernel(kernel, libA), VQC_STATUS_SUCCESS);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(r.db.RegisterLibraryKernel(kernel, libB), VQC_STATUS_SUCCESS);
    EXPECT_EQ(log.at(vqlog::info), std::vector<std::string>{"Already registered: 0x1000\n"});
    EXPECT_EQ(r.db.GetKernelLibrary(kernel, &got), VQC_STATUS_SUCCESS);
    EXPECT_EQ(got, libA) << "the first library stays";

    EXPECT_EQ(r.db.UnregisterLibraryKernel(kernel), VQC_STATUS_SUCCESS);
    EXPECT_EQ(r.db.UnregisterLibraryKernel(kernel), VQC_STATUS_SUCCESS) << "twice is harmless";
    got = libB;
    EXPECT_EQ(r.db.GetKernelLibrary(kernel, &got), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(got, libB) << "untouched";
}

// Racing Inits probe once (one pair of lines) and all return initialised.
TEST(CODatabaseThreads, RacingInitsProbeOnce) {
    vqtest::SavedFlags flags;
    BrokenToolchain broken;
    for (int round = 0; round < 5; ++round) {
        TOVU_DEVICE_IMAGE_CHECK = 0;
        Registry r;
        r.add(0, "vorta1000");
        LogCapture log;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&r] {
                r.db.Init();
                EXPECT_TRUE(r.db.Initialized());
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(probeLines(log), kProbeFailed);
    }
}

// A toolchain folder whose ld.lld reports LLD 14.0.6 only once release()
// has been called: a probe started before that waits in the linker. The
// line travels through a FIFO held open here, so release() never waits.
struct HeldLinker {
    HeldLinker() {
        const std::string script = dir.file("ld.lld");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(held, 0);
        EXPECT_TRUE(vqtest::writeText(script, "#!/bin/sh\nread line < '" + fifo + "'\necho 'LLD 14.0.6'\n"));
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
    }
    ~HeldLinker() {
        if (held >= 0) close(held);
    }
    void release() { EXPECT_EQ(write(held, "go\n", 3), 3); }

    vqtest::TempDir dir;
    vqtest::ScopedEnv clangPath{"TOVU_CLANG_PATH", dir.path().c_str()};
    std::string fifo = dir.file("go");
    int held = -1;
};

// Module loads on one thread while Init probes the installed LLVM version
// on another: each load of a device executable compares the image's linker
// version with the installed one, which the probe stores outside the
// registry lock. The loads of the first rounds run while the probe waits in
// the linker: the version is still zero, so the image (linked by LLD
// 14.0.6) is newer and refused, as before. Then the linker is let go, and
// the loads of the next rounds meet the probe's store: each sees the whole
// version or none, refused until the store and accepted from then on.
// Under TSan a version stored as plain fields shows as a race.
TEST(CODatabaseThreads, ModuleLoadsWhileInitProbesTheLlvmVersion) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    TOVU_DEVICE_IMAGE_CHECK = 0;
    g_tovuSdkLvmVersion.store(LlvmVersionInfo{});
    HeldLinker linker;
    const std::string image = vqtest::deviceCode();
    Registry r({"vorta1000"});
    constexpr int kRounds = 50;
    std::vector<vqc_status_t> before(kRounds, VQC_STATUS_ERROR_UNKNOWN), during(kRounds, VQC_STATUS_ERROR_UNKNOWN);
    const LogCapture log;
    auto load = [&](vqc_status_t& result) {
        VQmod_st* module = nullptr;
        result = r.db.ModuleLoadData(&module, image.data(), 0, nullptr, nullptr);
        if (module != nullptr) {
            EXPECT_EQ(r.db.ModuleUnload(module), VQC_STATUS_SUCCESS);
        }
    };
    std::thread loader([&] {
        for (vqc_status_t& result : before) load(result);
        linker.release();
        for (vqc_status_t& result : during) load(result);
    });
    r.db.Init();
    loader.join();

    EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0) << "the probe failed";
    const LlvmVersionInfo installed = g_tovuSdkLvmVersion.load();
    EXPECT_EQ(std::vector<uint32_t>({installed.major, installed.minor, installed.patch}),
              std::vector<uint32_t>({14, 0, 6}));
    // The refusal: the version check's, against the zero version.
    EXPECT_TRUE(log.contains(vqlog::err, "Installed TOVU LLVM Version (0.0.0) is lower than ELF LLVM "
                                         "Version(14.0.6)"));
    EXPECT_EQ(before, std::vector<vqc_status_t>(kRounds, VQC_STATUS_ERROR_INVALID_VALUE));
    const auto firstLoaded = std::find(during.begin(), during.end(), VQC_STATUS_SUCCESS);
    for (auto it = during.begin(); it != during.end(); ++it) {
        EXPECT_EQ(*it, it < firstLoaded ? VQC_STATUS_ERROR_INVALID_VALUE : VQC_STATUS_SUCCESS)
            << "load " << it - during.begin() << " after the linker was let go";
    }
    vqc_status_t after = VQC_STATUS_ERROR_UNKNOWN;
    load(after);
    EXPECT_EQ(after, VQC_STATUS_SUCCESS);
}

// ---- Fat binaries and their handles ----

namespace {

// A registry with device 0 of vorta1000 and readers that skip the image
// check (the fixtures carry a made-up linker version).
struct Loaded : Registry {
    vqtest::SavedFlags flags;
    std::string bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    char stub = 0;
    int counter[4] = {};

    Loaded() {
        vqtest::setReaderFlags();
        add(0, "vorta1000");
    }
    vqc::FatBinaryInfo** addBundle() { return db.StatAddFatBinary(bundle.data()); }
    size_t hostFunctions() {
        std::vector<const void*> stubs;
        db.StatGetAllHostFunctions(0, stubs);
        return stubs.size();
    }
};

}  // namespace

// Before Init a slot stays empty and Init digests it; after Init a fat
// binary is digested as it is registered. One bundle address, one handle.
TEST(CODatabase, DigestedAtInitOrAtRegistration) {
    Loaded r;
    vqc::FatBinaryInfo** early = r.addBundle();
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(r.addBundle(), early);
    EXPECT_EQ(*early, nullptr);
    EXPECT_EQ(r.db.StatRegisterFunction(&r.stub, "vscale", early), VQC_STATUS_SUCCESS);
    r.db.Init();
    EXPECT_NE(*early, nullptr);
    VQfunc_st* function = nullptr;
    EXPECT_EQ(r.db.StatGetFunc(&function, &r.stub, 0), VQC_STATUS_SUCCESS);

    const std::string later = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode("other")}});
    vqc::FatBinaryInfo** late = r.db.StatAddFatBinary(later.data());
    ASSERT_NE(late, nullptr);
    EXPECT_NE(late, early);
    EXPECT_NE(*late, nullptr);
}

// A null handle, one that names no slot, one already removed, a null stub,
// variable or name: an err line naming the operation, result 1, nothing
// registered or removed.
TEST(CODatabase, RegistrationsRefuseWhatNamesNoSlot) {
    Loaded r;
    vqc::FatBinaryInfo** live = r.addBundle();
    r.db.Init();
    ASSERT_EQ(r.db.StatRegisterFunction(&r.stub, "vscale", live), VQC_STATUS_SUCCESS);
    ASSERT_EQ(r.db.StatRegisterGlobalVar(r.counter, "counter", live), VQC_STATUS_SUCCESS);
    const std::string otherBundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    vqc::FatBinaryInfo** removed = r.db.StatAddFatBinary(otherBundle.data());
    ASSERT_EQ(r.db.StatRemoveFatBinary(removed), VQC_STATUS_SUCCESS);
    vqc::FatBinaryInfo* notASlot = nullptr;
    char otherStub = 0;
    int otherVar = 0;
    static const char kManaged[] = "managed";
    uint64_t managedValue = 0;

    struct Row {
        const char* name;
        std::function<vqc_status_t()> call;
        std::string errLine;
    };
    const std::string noSlot = "is not a registered fat binary\n";
    const std::vector<Row> rows = {
        {"function, null handle", [&] { return r.db.StatRegisterFunction(&otherStub, "vscale", nullptr); },
         "StatRegisterFunction input modules:(nil) is not a registered fat binary\n"},
        {"function, not a slot", [&] { return r.db.StatRegisterFunction(&otherStub, "vscale", &notASlot); }, noSlot},
        {"function, removed slot", [&] { return r.db.StatRegisterFunction(&otherStub, "vscale", removed); }, noSlot},
        {"function, null stub", [&] { return r.db.StatRegisterFunction(nullptr, "vscale", live); },
         "StatRegisterFunction: hostFunction is nullptr\n"},
        {"function, null name", [&] { return r.db.StatRegisterFunction(&otherStub, nullptr, live); },
         "StatRegisterFunction input deviceName is nullptr\n"},
        {"variable, null handle", [&] { return r.db.StatRegisterGlobalVar(&otherVar, "counter", nullptr); }, noSlot},
        {"variable, not a slot", [&] { return r.db.StatRegisterGlobalVar(&otherVar, "counter", &notASlot); }, noSlot},
        {"variable, null variable", [&] { return r.db.StatRegisterGlobalVar(nullptr, "counter", live); },
         "StatRegisterGlobalVar: var is nullptr\n"},
        {"variable, null name", [&] { return r.db.StatRegisterGlobalVar(&otherVar, nullptr, live); },
         "StatRegisterGlobalVar input deviceVar is nullptr\n"},
        {"remove, null handle", [&] { return r.db.StatRemoveFatBinary(nullptr); }, noSlot},
        {"remove, not a slot", [&] { return r.db.StatRemoveFatBinary(&notASlot); }, noSlot},
        {"remove, twice", [&] { return r.db.StatRemoveFatBinary(removed); }, noSlot},
        {"managed, not a slot", [&] { return r.db.StatRegisterManagedVar(kManaged, &managedValue, 8, &notASlot); },
         noSlot},
        {"null bundle", [&] { return r.db.StatAddFatBinary(nullptr) == nullptr ? VQC_STATUS_ERROR_INVALID_VALUE
                                                                                : VQC_STATUS_SUCCESS; },
         "StatAddFatBinary: fat binary is nullptr\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.call(), VQC_STATUS_ERROR_INVALID_VALUE);
        const auto errs = log.at(vqlog::err);
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_NE(errs[0].find(row.errLine), std::string::npos) << errs[0];
    }
    // Nothing changed: the one stub and variable still resolve.
    EXPECT_EQ(r.hostFunctions(), 1u);
    VQfunc_st* function = nullptr;
    EXPECT_EQ(r.db.StatGetFunc(&function, &r.stub, 0), VQC_STATUS_SUCCESS);
    void* address = nullptr;
    size_t size = 0;
    EXPECT_EQ(r.db.StatGetGlobalVar(&address, &size, r.counter, 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(size, 4u);
}

// When removing a fat binary deletes a function handle, its library goes
// too: a handle made later at the same address starts without one.
TEST(CODatabase, LibraryOfADeletedHandleIsDropped) {
    Loaded r;
    vqc::FatBinaryInfo** slot = r.addBundle();
    r.db.StatRegisterFunction(&r.stub, "vscale", slot);
    r.db.Init();
    VQfunc_st* function = nullptr;
    ASSERT_EQ(r.db.StatGetFunc(&function, &r.stub, 0), VQC_STATUS_SUCCESS);
    auto lib = reinterpret_cast<VQlibrary_st*>(0xa);
    auto unrelated = reinterpret_cast<VQfunc_st*>(0x1000);
    r.db.RegisterLibraryKernel(function, lib);
    r.db.RegisterLibraryKernel(unrelated, lib);

    ASSERT_EQ(r.db.StatRemoveFatBinary(slot), VQC_STATUS_SUCCESS);
    VQlibrary_st* got = nullptr;
    EXPECT_EQ(r.db.GetKernelLibrary(function, &got), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(r.db.GetKernelLibrary(unrelated, &got), VQC_STATUS_SUCCESS) << "other kernels keep theirs";
}

// Registrations racing Init: each fat binary is digested by one or the
// other, and every one resolves afterwards.
TEST(CODatabaseThreads, InitRacingRegistrations) {
    for (int round = 0; round < 5; ++round) {
        Loaded r;
        constexpr int kThreads = 4, kEach = 4;
        std::vector<std::string> bundles(kThreads * kEach, vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}}));
        std::vector<char> stubs(bundles.size());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                    vqc::FatBinaryInfo** slot = r.db.StatAddFatBinary(bundles[i].data());
                    r.db.StatRegisterFunction(&stubs[i], "vscale", slot);
                }
            });
        }
        threads.emplace_back([&] { r.db.Init(); });
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < stubs.size(); ++i) {
            VQfunc_st* function = nullptr;
            EXPECT_EQ(r.db.StatGetFunc(&function, &stubs[i], 0), VQC_STATUS_SUCCESS) << i;
        }
    }
}

// A writer is not starved: while a reader holds the registry lock and a writer
// waits for it, new readers are turned away until the writer is done.
TEST(CODatabaseThreads, WaitingWriterTurnsReadersAway) {
    Registry r;
    vqc::RwLock& lock = vqc::CODatabaseTestAccess::lock(r.db);
    lock.lock_shared();
    std::atomic<bool> added{false};
    std::thread writer([&] {
        EXPECT_EQ(r.add(5, "vorta1000"), VQC_STATUS_SUCCESS);
        added = true;
    });
    // A second reader (a thread of its own: the lock is not re-entrant)
    // is turned away once the writer has announced itself.
    std::thread([&] {
        while (lock.try_lock_shared()) {
            lock.unlock_shared();
            std::this_thread::yield();
        }
        EXPECT_FALSE(added);
        EXPECT_FALSE(lock.try_lock_shared());
    }).join();
    lock.unlock_shared();
    writer.join();
    EXPECT_TRUE(added);
    ASSERT_TRUE(lock.try_lock_shared());
    lock.unlock_shared();
}
