// Start-up when memory runs out while fat binaries are digested: at Init,
// at a registration after Init, in a module load, and in the entry points
// that digest a slot Init left pending. This program's global operator new
// fails the n-th request of the calling thread, for the library's
// allocations too; most tests fail the first, the second, ... request of
// the operation in turn, until a run where none failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/build_driver.h"
#include "support/bundle_writer.h"
#include "support/failing_new.h"
#include "support/log_capture.h"
#include "support/recompile_fixtures.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_export_guard.h"
#include "vqc_static_code_object.h"

namespace vqc {
struct CODatabaseTestAccess {
    static StaticCodeObject& statCO(CODatabase& db) { return db.statCO_; }
};
}  // namespace vqc

namespace {

using vqc::CODatabase;
using vqc::FatBinaryInfo;
using vqc::ImageInfo;
using vqc::Kernel;
using vqtest::LogCapture;
using vqtest::failing_new::FailNth;

// The start of the line that reports the digest of `data` running out.
std::string digestOutOfMemoryLine(const void* data) {
    char address[32];
    snprintf(address, sizeof address, "%p", data);
    return std::string("StatDigestFatBinary: out of memory digesting fat binary ") + address + " ";
}

char stub;
char var;

// The line of an expansion whose array of `size` bytes cannot be had.
std::string expansionOutOfMemoryLine(size_t size) {
    return "uncompress compiled artifacts erro: cannot allocate " + std::to_string(size) + " bytes\n";
}

const std::string& plainBundle() {
    static const std::string bundle =
        vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}, {"vorta1500", vqtest::deviceCode()}});
    return bundle;
}

const std::string& compressedBundle() {
    static const std::string artifact = vqtest::compressArtifact(plainBundle());
    return artifact;
}

// Two devices of two architectures, each served by its own code object: a
// digest makes two code objects and enters two images. The fat binary
// serves both: the bundle, the bundle compressed (then the digest first
// expands it into an array of the bundle's size), or one the driver
// stand-in built.
struct StartUp {
    explicit StartUp(const std::string& bytes = plainBundle()) : fatBinary(bytes) {
        vqtest::setReaderFlags();  // also: no toolchain probe at Init
        std::string isa = "vorta1000";
        r.db.SetDeviceIsa(isa, isa);
    }

    vqc::StaticCodeObject& co() { return vqc::CODatabaseTestAccess::statCO(r.db); }
    // The slot of the fat binary; null when it is not registered.
    FatBinaryInfo** slotOf() {
        auto it = co().address_fatBinaryInfo_map_.find(fatBinary.data());
        return it == co().address_fatBinaryInfo_map_.end() ? nullptr : &it->second;
    }
    // The stub's function handle on device 1, as the runtime asks for it.
    vqc_status_t lookUp() {
        VQfunc_st* function = nullptr;
        return r.db.StatGetFunc(&function, &stub, 1);
    }
    // Init as the export runs it: what it throws is the export's result.
    vqc_status_t init() {
        return vqc::guardExport("vqcInit", [&] {
            r.db.Init();
            return VQC_STATUS_SUCCESS;
        });
    }

    vqtest::SavedFlags flags;
    const std::string fatBinary;
    vqtest::Registry r{{"vorta1000", "vorta1500"}};
};

// The fat binary registered, with the stub (vscale) and the variable
// (counter) on it, before an Init whose digest ran out of memory: Init is
// run with its first, second, ... request failing until one leaves the slot
// pending. Null, with a test failure, when none does.
std::unique_ptr<StartUp> pendingAfterInit(const std::string& fatBinary = plainBundle()) {
    for (size_t n = 1; n < 100; ++n) {
        auto s = std::make_unique<StartUp>(fatBinary);
        FatBinaryInfo** slot = s->r.db.StatAddFatBinary(s->fatBinary.data());
        EXPECT_EQ(s->r.db.StatRegisterFunction(&stub, "vscale", slot), VQC_STATUS_SUCCESS);
        EXPECT_EQ(s->r.db.StatRegisterGlobalVar(&var, "counter", slot), VQC_STATUS_SUCCESS);
        vqc_status_t status;
        {
            FailNth fail(n);
            status = s->init();
        }
        if (status == VQC_STATUS_SUCCESS && *slot == nullptr) return s;
    }
    ADD_FAILURE() << "no Init left the slot pending";
    return nullptr;
}

const std::unordered_map<int32_t, std::string> kBuildDevices = {{0, "vorta1000"}, {1, "vorta1500"}};

// Init with a fat binary registered before it, failing each of its requests
// in turn. A request of the digest: Init goes on (initialised, device 0
// current, the build object's device list copied), the slot is empty again
// with a line naming the fat binary, no image is left behind, and the next
// look-up digests the slot and succeeds. A request before the digests (the
// copy of the device list): out of memory with nothing changed, and the next
// Init does it all. For a compressed fat binary one of the digest's requests
// is the array it expands into: that one too leaves the slot to be digested
// again, not refused for good.
TEST(StartupOutOfMemory, InitGoesOnPastADigestThatRunsOut) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "bundle");
        size_t digestFailures = 0, expansionFailures = 0;
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE("request " + std::to_string(n));
            StartUp s(compressed ? compressedBundle() : plainBundle());
            FatBinaryInfo** slot = s.r.db.StatAddFatBinary(s.fatBinary.data());
            ASSERT_NE(slot, nullptr);
            ASSERT_EQ(s.r.db.StatRegisterFunction(&stub, "vscale", slot), VQC_STATUS_SUCCESS);
            ASSERT_EQ(s.r.db.SetCurrentDevice(1), VQC_STATUS_SUCCESS);

            LogCapture log;
            vqc_status_t status;
            bool fired;
            {
                FailNth fail(n);
                status = s.init();
                fired = fail.fired();
            }
            if (!fired) {
                EXPECT_EQ(status, VQC_STATUS_SUCCESS);
                EXPECT_NE(*slot, nullptr);
                EXPECT_EQ(s.lookUp(), VQC_STATUS_SUCCESS);
                break;
            }
            if (status != VQC_STATUS_SUCCESS) {
                EXPECT_EQ(status, VQC_STATUS_ERROR_OUT_OF_MEMORY);
                EXPECT_EQ(digestFailures, 0u) << "only requests before the digests may stop Init";
                EXPECT_FALSE(s.r.db.Initialized());
                EXPECT_EQ(s.r.db.CurrentDeviceId(), 1);
                EXPECT_TRUE(s.r.build.deviceList_.empty());
                EXPECT_EQ(*slot, nullptr);
                EXPECT_EQ(s.init(), VQC_STATUS_SUCCESS);
            }
            EXPECT_TRUE(s.r.db.Initialized());
            EXPECT_EQ(s.r.db.CurrentDeviceId(), 0);
            EXPECT_EQ(s.r.build.deviceList_, kBuildDevices);
            if (log.contains(vqlog::err, expansionOutOfMemoryLine(plainBundle().size()))) {
                ++expansionFailures;
                EXPECT_EQ(status, VQC_STATUS_SUCCESS);
                EXPECT_EQ(*slot, nullptr) << "the slot must stay pending";
            }
            if (status == VQC_STATUS_SUCCESS && *slot == nullptr) {
                ++digestFailures;
                EXPECT_TRUE(s.co().fatBinaryDeviceInfo_all_map_.empty());
                EXPECT_TRUE(s.co().fatBinaryDeviceInfo_original_map_.empty());
                EXPECT_TRUE(log.contains(vqlog::err, digestOutOfMemoryLine(s.fatBinary.data())));
            }
            EXPECT_EQ(s.lookUp(), VQC_STATUS_SUCCESS);
            EXPECT_NE(*slot, nullptr);
            EXPECT_EQ(s.co().fatBinaryDeviceInfo_all_map_.size(), 2u);
        }
        EXPECT_GT(digestFailures, 10u);
        EXPECT_EQ(expansionFailures, compressed ? 1u : 0u);
    }
}

// A registration after Init, failing each of its requests in turn. A
// request made while the slot is made: a null handle and nothing
// registered. A request of the digest: the slot's handle all the same (the
// host can register its stub and unregister the fat binary), the slot
// empty, and the next look-up digests it.
TEST(StartupOutOfMemory, RegistrationAfterInitReturnsItsSlot) {
    size_t nullHandles = 0, digestFailures = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        StartUp s;
        ASSERT_EQ(s.init(), VQC_STATUS_SUCCESS);
        LogCapture log;
        FatBinaryInfo** slot = nullptr;
        bool fired;
        {
            FailNth fail(n);
            slot = vqc::guardExport("__vqRegisterFatBinary", [&] { return s.r.db.StatAddFatBinary(s.fatBinary.data()); });
            fired = fail.fired();
        }
        if (slot == nullptr) {
            ++nullHandles;
            EXPECT_TRUE(fired);
            EXPECT_EQ(digestFailures, 0u) << "only requests before the digest may lose the handle";
            EXPECT_TRUE(s.co().address_fatBinaryInfo_map_.empty());
            std::vector<std::pair<const void*, FatBinaryInfo**>> slots;
            s.co().StatGetSlots(slots);
            EXPECT_TRUE(slots.empty());
            continue;
        }
        EXPECT_EQ(slot, s.slotOf());
        if (*slot == nullptr) {
            ++digestFailures;
            EXPECT_TRUE(s.co().fatBinaryDeviceInfo_all_map_.empty());
            EXPECT_TRUE(log.contains(vqlog::err, digestOutOfMemoryLine(s.fatBinary.data())));
        }
        ASSERT_EQ(s.r.db.StatRegisterFunction(&stub, "vscale", slot), VQC_STATUS_SUCCESS);
        EXPECT_EQ(s.lookUp(), VQC_STATUS_SUCCESS);
        EXPECT_NE(*slot, nullptr);
        EXPECT_EQ(s.r.db.StatRemoveFatBinary(slot), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(s.co().address_fatBinaryInfo_map_.empty());
        EXPECT_TRUE(s.co().fatBinaryDeviceInfo_all_map_.empty());
        if (!fired) break;
    }
    EXPECT_GT(nullHandles, 0u);
    EXPECT_GT(digestFailures, 10u);
}

// Look-ups racing over a slot that Init left empty: one of them digests it
// under the exclusive hold, the others wait for it, and all get the one
// handle.
TEST(StartupThreads, LookUpsRacingOverAnEmptiedSlot) {
    std::unique_ptr<StartUp> s = pendingAfterInit();
    ASSERT_NE(s, nullptr);
    FatBinaryInfo** slot = s->slotOf();

    constexpr int kThreads = 4;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<VQfunc_st*> handles(kThreads, nullptr);
    std::vector<vqc_status_t> statuses(kThreads, VQC_STATUS_ERROR_UNKNOWN);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.wait();
            statuses[i] = s->r.db.StatGetFunc(&handles[i], &stub, 1);
        });
    }
    go.set_value();
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(statuses, std::vector<vqc_status_t>(kThreads, VQC_STATUS_SUCCESS));
    EXPECT_NE(handles[0], nullptr);
    EXPECT_EQ(handles, std::vector<VQfunc_st*>(kThreads, handles[0]));
    EXPECT_NE(*slot, nullptr);
}

// Every entry point that digests pending slots before it reads one, after
// an Init whose digest ran out of memory: each finds the kernel (or does
// its job) with the slot digested and nothing left pending. The fat binary
// is the driver stand-in's, with bitcode, so that the recompile can run.
// One row first runs its look-up with the re-digest running out again: the
// slot stays pending (its line logged once more), and the look-up after it
// still digests it and finds the kernel.
TEST(StartupOutOfMemory, EveryEntryPointDigestsAPendingSlot) {
    vqtest::ScopedEnv noCache("TOVU_CACHE_DISABLE", "1");
    vqtest::DriverEnv driver;
    const std::string& fatBinary = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
    ASSERT_FALSE(fatBinary.empty());
    static char managedName[] = "table";  // the key is the string's address

    struct Row {
        const char* entryPoint;
        // Calls it on device 1; true when it served the kernel or variable.
        std::function<bool(CODatabase&, FatBinaryInfo**)> serves;
        bool redigestRunsOutFirst;
    };
    auto getFunc = [](CODatabase& db, FatBinaryInfo**) {
        VQfunc_st* function = nullptr;
        return db.StatGetFunc(&function, &stub, 1) == VQC_STATUS_SUCCESS && function != nullptr;
    };
    const Row rows[] = {
        {"StatGetFunc", getFunc, false},
        {"StatGetKernel",
         [](CODatabase& db, FatBinaryInfo**) {
             Kernel* kernel = nullptr;
             return db.StatGetKernel(&kernel, &stub, 1, false) == VQC_STATUS_SUCCESS && kernel != nullptr &&
                    kernel->kernelName == "vscale";
         },
         false},
        {"StatGetImageInfo",
         [](CODatabase& db, FatBinaryInfo**) {
             ImageInfo* image = nullptr;
             return db.StatGetImageInfo(&image, &stub, nullptr, 1) == VQC_STATUS_SUCCESS && image != nullptr;
         },
         false},
        {"StatGetAllImageInfo",
         [](CODatabase& db, FatBinaryInfo**) {
             std::vector<ImageInfo*> images;
             return db.StatGetAllImageInfo(1, images) == VQC_STATUS_SUCCESS && images.size() == 1;
         },
         false},
        {"StatGetTotalImageSize",
         [](CODatabase& db, FatBinaryInfo**) {
             size_t total = 0;
             return db.StatGetTotalImageSize(1, total) == VQC_STATUS_SUCCESS && total > 0;
         },
         false},
        {"StatGetGlobalVar",
         [](CODatabase& db, FatBinaryInfo**) {
             void* address = nullptr;
             size_t size = 0;
             return db.StatGetGlobalVar(&address, &size, &var, 1) == VQC_STATUS_SUCCESS && size == sizeof(int);
         },
         false},
        {"StatGetDataSegmentInfo",
         [](CODatabase& db, FatBinaryInfo**) {
             size_t offset = 0, size = 0;
             return db.StatGetDataSegmentInfo(offset, size, &stub, 1) == VQC_STATUS_SUCCESS && size > 0;
         },
         false},
        {"StatGetDeviceMallocHeapInfo",
         [](CODatabase& db, FatBinaryInfo**) {
             size_t heap = 0;
             return db.StatGetDeviceMallocHeapInfo(heap, &stub, 1) == VQC_STATUS_SUCCESS;
         },
         false},
        {"StatRegisterManagedVar",
         [](CODatabase& db, FatBinaryInfo** slot) {
             uint64_t value = 7;
             return db.StatRegisterManagedVar(managedName, &value, sizeof value, slot) == VQC_STATUS_SUCCESS;
         },
         false},
        {"StatRecompileKernel",
         [](CODatabase& db, FatBinaryInfo**) {
             ImageInfo* image = nullptr;
             Kernel* kernel = nullptr;
             return db.StatRecompileKernel(&image, &kernel, 0x20000, 0x90000, &stub, 1, {"-O0"}, false) ==
                        VQC_STATUS_SUCCESS &&
                    image != nullptr && kernel != nullptr && kernel->kernelName == "vscale";
         },
         false},
        {"StatGetFunc", getFunc, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.entryPoint) + (row.redigestRunsOutFirst ? ", re-digest running out" : ""));
        std::unique_ptr<StartUp> s = pendingAfterInit(fatBinary);
        ASSERT_NE(s, nullptr);
        FatBinaryInfo** slot = s->slotOf();
        ASSERT_TRUE(s->co().StatDigestPending());
        if (row.redigestRunsOutFirst) {
            LogCapture log;
            bool served;
            bool fired;
            {
                FailNth fail(1);
                // As an export runs it: what it throws is its result.
                served = vqc::guardExport(row.entryPoint, [&] { return row.serves(s->r.db, slot); });
                fired = fail.fired();
            }
            EXPECT_TRUE(fired);
            EXPECT_FALSE(served);
            EXPECT_EQ(*slot, nullptr);
            EXPECT_TRUE(s->co().StatDigestPending());
            EXPECT_TRUE(log.contains(vqlog::err, digestOutOfMemoryLine(s->fatBinary.data())));
        }
        EXPECT_TRUE(row.serves(s->r.db, slot));
        EXPECT_NE(*slot, nullptr);
        EXPECT_FALSE(s->co().StatDigestPending());
    }
}

// The process's log threshold for the life of the object.
class LogLevelHeld {
public:
    explicit LogLevelHeld(int level) : saved_(vqlog::api::setLogLevel(level)) {}
    ~LogLevelHeld() { vqlog::api::setLogLevel(saved_); }
    LogLevelHeld(const LogLevelHeld&) = delete;
    LogLevelHeld& operator=(const LogLevelHeld&) = delete;

private:
    int saved_;
};

// A module load of the same fat binary, failing each of its requests in
// turn, at the warn threshold (a load logs nothing at warn or above unless
// it fails) and with every line captured, debug lines included. Every run
// took effect whole or not at all: 0 with the handle set, the module listed
// and unloaded; or out of memory, no module and no handle, nothing it made
// left (the leak check of the sanitizer build runs at exit). Of a
// compressed fat binary, the array it expands into is one of those
// requests: out of memory too, not an image refused (999). A request of a
// log line, the debug line written after the module is filed among them,
// drops the line and nothing else: with lines captured, some runs load the
// module all the same; without, none does.
TEST(StartupOutOfMemory, ModuleLoadLeavesNothing) {
    for (bool compressed : {false, true}) {
        for (bool captured : {false, true}) {
            SCOPED_TRACE(std::string(compressed ? "compressed" : "bundle") + (captured ? ", lines captured" : ""));
            StartUp s(compressed ? compressedBundle() : plainBundle());
            ASSERT_EQ(s.init(), VQC_STATUS_SUCCESS);
            LogLevelHeld threshold(vqlog::warn);
            std::unique_ptr<LogCapture> log(captured ? new LogCapture : nullptr);
            size_t loadedAnyway = 0;
            for (size_t n = 1;; ++n) {
                SCOPED_TRACE("request " + std::to_string(n));
                VQmod_st* module = nullptr;
                vqc_status_t status;
                bool fired;
                {
                    FailNth fail(n);
                    status = vqc::guardExport("vqcModuleLoadFatBinary",
                                              [&] { return s.r.db.ModuleLoadFatBinary(&module, s.fatBinary.data()); });
                    fired = fail.fired();
                }
                if (log) log->clear();
                std::vector<VQmod_st*> modules;
                ASSERT_EQ(s.r.db.ModuleGetModuleList(modules), VQC_STATUS_SUCCESS);
                if (status == VQC_STATUS_SUCCESS) {
                    EXPECT_NE(module, nullptr);
                    EXPECT_EQ(modules, std::vector<VQmod_st*>{module});
                    EXPECT_EQ(s.r.db.ModuleUnload(module), VQC_STATUS_SUCCESS);
                    if (!fired) break;
                    ++loadedAnyway;
                    continue;
                }
                EXPECT_TRUE(fired);
                EXPECT_EQ(status, VQC_STATUS_ERROR_OUT_OF_MEMORY);
                EXPECT_EQ(module, nullptr);
                EXPECT_TRUE(modules.empty());
                for (VQmod_st* left : modules) s.r.db.ModuleUnload(left);  // the next run starts clean
            }
            if (captured) {
                EXPECT_GT(loadedAnyway, 0u);
            } else {
                EXPECT_EQ(loadedAnyway, 0u);
            }
        }
    }
}

// Adding a device, failing each of its requests in turn: the registry's
// device list and the static code object's take the device together or
// not at all, and a refused device can be added again. A request of its
// info line drops the line only: the device is added.
TEST(StartupOutOfMemory, AddDeviceIsAllOrNothing) {
    size_t refused = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE("request " + std::to_string(n));
        vqtest::Registry r;
        LogCapture log;
        vqc_status_t status;
        bool fired;
        {
            FailNth fail(n);
            status = vqc::guardExport("vqcAddDevice", [&] { return r.add(0, "vorta1000"); });
            fired = fail.fired();
        }
        std::string arch;
        const bool inRegistry = r.db.SetCurrentDevice(0) == VQC_STATUS_SUCCESS;
        const bool inCodeObject = vqc::CODatabaseTestAccess::statCO(r.db).GetDeviceName(arch, 0) == VQC_STATUS_SUCCESS;
        EXPECT_EQ(inRegistry, inCodeObject);
        if (status == VQC_STATUS_SUCCESS) {
            EXPECT_TRUE(inRegistry);
            EXPECT_EQ(arch, "vorta1000");
            if (!fired) break;
            continue;
        }
        ++refused;
        EXPECT_TRUE(fired);
        EXPECT_EQ(status, VQC_STATUS_ERROR_OUT_OF_MEMORY);
        EXPECT_FALSE(inRegistry);
        EXPECT_EQ(r.add(0, "vorta1000"), VQC_STATUS_SUCCESS);
    }
    EXPECT_GT(refused, 0u);
}

}  // namespace
