// The build driver with the real binary cache: TOVU_PATH at this build's
// toolchain tree, the cache in a folder of the test's own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/build_driver.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vqanalyzer.h"

namespace {

using vqtest::BuildRecords;
using vqtest::ScopedEnv;

const char kSource[] = "extern \"C\" __global__ void cached(float* p) { p[threadIdx.x] += 1.0f; }\n";

class BuildDriverCache : public ::testing::Test {
protected:
    // One source build with the cache asked for; the result and whether a
    // log came back.
    bool build(std::string& result, bool& logs, bool useCache = true) {
        BuildRecords records(build_, vqcDataTypeBitcode);
        records.out->enableCacheBinary = useCache;
        records.add(kSource, vqcDataTypeSourceCode, "cached.cpp");
        const bool built = records.build({"-DCALLER=1"});
        result = records.result();
        logs = records.out->logInfo != nullptr || records.out->logError != nullptr;
        return built;
    }

    // The driver's runs other than the cache's version query.
    size_t builds() const {
        size_t count = 0;
        for (const vqtest::DriverCall& call : env_.calls()) count += call.argv.size() != 2 || call.argv[1] != "--version";
        return count;
    }

    size_t cacheFiles() const {
        size_t count = 0;
        DIR* dir = opendir(cacheDir_.path().c_str());
        if (dir == nullptr) return 0;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".cache") == 0) ++count;
        }
        closedir(dir);
        return count;
    }

    vqtest::DriverEnv env_;
    vqtest::TempDir cacheDir_;
    vqtest::CacheSettings settings_{cacheDir_.path()};
    vqc::BuildProgram build_;
};

TEST_F(BuildDriverCache, ASecondIdenticalBuildRunsNoDriverAndGivesNoLogs) {
    std::string first, second;
    bool logs = false;
    ASSERT_TRUE(build(first, logs));
    EXPECT_TRUE(logs);
    EXPECT_EQ(cacheFiles(), 1u);
    ASSERT_TRUE(build(second, logs));
    EXPECT_FALSE(logs);
    EXPECT_EQ(second, first);
    EXPECT_EQ(builds(), 1u);
}

TEST_F(BuildDriverCache, AFailedBuildSavesNothing) {
    // Only the builds fail (they carry the caller's option); the cache's
    // version query does not.
    ScopedEnv fail("ZADO_FORCE_FAIL", "-DCALLER=1");
    std::string result;
    bool logs = false;
    EXPECT_FALSE(build(result, logs));
    EXPECT_TRUE(logs);
    EXPECT_FALSE(build(result, logs));
    EXPECT_EQ(cacheFiles(), 0u);
    EXPECT_EQ(builds(), 2u);
}

TEST_F(BuildDriverCache, AResultAboveTheSizeSettingIsStoredWithAWarning) {
    ScopedEnv size("TOVU_CACHE_MAXSIZE", "1");
    vqtest::LogCapture log;
    std::string first, second;
    bool logs = false;
    ASSERT_TRUE(build(first, logs));
    EXPECT_EQ(log.at(vqlog::warn),
              std::vector<std::string>{"BinaryCache:cache data is too large(cacheDataSize=" +
                                       std::to_string(first.size()) + "). Adjust the size of TOVU_CACHE_MAXSIZE.\n"});
    ASSERT_TRUE(build(second, logs));
    EXPECT_EQ(second, first);
    EXPECT_EQ(builds(), 1u);
}

TEST_F(BuildDriverCache, NeverUsedWhenTheOutputDeclinesOrUnderTheSanitizer) {
    for (bool sanitizer : {false, true}) {
        SCOPED_TRACE(sanitizer ? "sanitizer trap mode" : "cache flag off");
        SANITIZER_TOOL_TRAP_MODE = sanitizer ? 1 : 0;
        const size_t before = builds();
        std::string result;
        bool logs = false;
        // Under the sanitizer the output asks for the cache in vain.
        EXPECT_TRUE(build(result, logs, sanitizer));
        EXPECT_TRUE(build(result, logs, sanitizer));
        EXPECT_EQ(builds(), before + 2);
        EXPECT_EQ(cacheFiles(), 0u);
    }
}

}  // namespace
