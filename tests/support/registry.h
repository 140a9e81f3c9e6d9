// A registry of a test's own, apart from the library's single one, and the
// setting its programs are built in for real.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/build_driver.h"
#include "support/temp_dir.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"

namespace vqtest {

// The registry object over a build object of its own (which Init fills).
// Init is left to the test: it runs once per registry.
struct Registry {
    Registry() = default;
    // With these architectures added as devices 0, 1, ... in order; a
    // refusal fails the test.
    explicit Registry(const std::vector<std::string>& archs) {
        for (size_t i = 0; i < archs.size(); ++i) {
            EXPECT_EQ(add(static_cast<int>(i), archs[i]), VQC_STATUS_SUCCESS) << archs[i];
        }
    }
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    vqc_status_t add(int id, std::string arch) { return db.AddDevice(id, arch); }

    vqc::BuildProgram build;
    vqc::CODatabase db{build};
};

// Programs built for real: the driver stand-in's environment (DriverEnv)
// and the binary cache on, in a folder of the object's own.
struct OnlineBuilds {
    // The driver's arguments of the last build; none before the first.
    std::vector<std::string> lastArgv() const {
        const std::vector<DriverCall> calls = env.calls();
        return calls.empty() ? std::vector<std::string>() : calls.back().argv;
    }

    DriverEnv env;
    TempDir cacheDir;
    CacheSettings cache{cacheDir.path()};
};

}  // namespace vqtest
