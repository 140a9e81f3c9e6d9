// The registry's own state: devices, initialisation, library kernels. Init
// runs once per registry, so every test builds its own CODatabase (and a
// build object of its own for Init to fill).
#include "vqc_co_database.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc_build_program.h"

using vqc::CODatabase;
using vqtest::LogCapture;

namespace {

struct Registry {
    vqc::BuildProgram build;
    CODatabase db{build};

    vqc_status_t add(int id, std::string arch) { return db.AddDevice(id, arch); }
};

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
