// The registry's lock under back-to-back module loads: a thread that looks
// up while other threads load and unload modules (each load and each
// unload one exclusive hold) waits for at most one hold per loader thread,
// however long the loaders go on. Counted in holds that complete while a
// look-up waits, as the lock records them, not in time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/build_driver.h"
#include "support/module_inputs.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/rwlock_access.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "vqc_co_database.h"

namespace vqc {
struct CODatabaseTestAccess {
    static RwLock& lock(CODatabase& db) { return db.mutex_; }
};
}  // namespace vqc

namespace {

using vqtest::moduleInputs;

struct Source {
    const char* name;
    const std::string* bytes;
    int roundsPerLoader;
};

TEST(RegistryLockThreads, LookUpsWaitForAtMostOneLoadOrUnloadPerLoader) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    const vqtest::ModuleInputs& in = moduleInputs();
    ASSERT_EQ(in.failure, "");
    // Bitcode is linked by the driver stand-in; the cache makes every link
    // after the first a hit, so that the holds stay many and short.
    vqtest::DriverEnv driver;
    vqtest::TempDir cacheDir;
    vqtest::CacheSettings cache(cacheDir.path());

    const Source sources[] = {
        {"device executable from memory", &in.executable, 200},
        {"bitcode from memory", &in.bitcode, 20},
    };
    for (const Source& source : sources) {
        for (int loaders : {2, 4}) {
            SCOPED_TRACE(std::string(source.name) + ", " + std::to_string(loaders) + " loaders");
            vqtest::Registry r({"vorta1000"});
            r.db.Init();
            const std::string bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
            char stub = 0;
            ASSERT_EQ(r.db.StatRegisterFunction(&stub, "vscale", r.db.StatAddFatBinary(bundle.data())),
                      VQC_STATUS_SUCCESS);
            vqc::RwLock& lock = vqc::CODatabaseTestAccess::lock(r.db);
            (void)vqc::RwLockTestAccess::takeLongestReaderWait(lock);

            std::atomic<int> running{loaders};
            std::atomic<int> failedLoads{0}, failedLookUps{0};
            uint64_t lookUps = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < loaders; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < source.roundsPerLoader; ++i) {
                        VQmod_st* module = nullptr;
                        if (r.db.ModuleLoadData(&module, source.bytes->data(), 0, nullptr, nullptr) !=
                                VQC_STATUS_SUCCESS ||
                            r.db.ModuleUnload(module) != VQC_STATUS_SUCCESS) {
                            ++failedLoads;
                        }
                    }
                    --running;
                });
            }
            // The look-ups go on for as long as the loads do.
            while (running.load() != 0) {
                std::vector<VQmod_st*> modules;
                VQfunc_st* function = nullptr;
                if (r.db.ModuleGetModuleList(modules) != VQC_STATUS_SUCCESS ||
                    r.db.StatGetFunc(&function, &stub, 0) != VQC_STATUS_SUCCESS || function == nullptr) {
                    ++failedLookUps;
                }
                ++lookUps;
            }
            for (std::thread& thread : threads) thread.join();
            EXPECT_EQ(failedLoads.load(), 0);
            EXPECT_EQ(failedLookUps.load(), 0);
            EXPECT_GT(lookUps, 0u);
            EXPECT_LE(vqc::RwLockTestAccess::takeLongestReaderWait(lock), uint64_t(loaders));
        }
    }
}

}  // namespace
