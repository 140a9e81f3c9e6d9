// The build driver with the real binary cache: TOVU_PATH at this build's
// toolchain tree, the cache in a folder of the test's own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/build_driver.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/binaryCache.h"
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

    // The names in the cache folder that end in `suffix`.
    std::set<std::string> names(const std::string& suffix) const {
        std::set<std::string> found;
        DIR* dir = opendir(cacheDir_.path().c_str());
        if (dir == nullptr) return found;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.insert(name);
            }
        }
        closedir(dir);
        return found;
    }
    size_t cacheFiles() const { return names(".cache").size(); }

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
    EXPECT_EQ(names(".lock"), std::set<std::string>{});  // nothing was found or saved
    EXPECT_EQ(builds(), 2u);
}

// A cache file cut inside its payload, or with bytes after it, is a miss:
// the driver runs, the build gives a whole result of its own, and that is
// what the file holds for the next build. One row per output kind the
// pipeline stores. (The stand-in's results differ from run to run in a few
// bytes, so results are compared with the file, not with each other.)
TEST_F(BuildDriverCache, ADamagedPayloadIsAMissAndTheDriverRuns) {
    const std::string bitcode = vqtest::kernelBitcode("cache_damage");
    std::string object;
    {
        BuildRecords records(build_, vqcDataTypeDeviceObject);
        records.add(bitcode, vqcDataTypeBitcode);
        ASSERT_TRUE(records.build()) << records.logError();
        object = records.result();
    }
    struct Route {
        const char* name;
        vqcDataType from, to;
        std::string input;
    } routes[] = {
        {"source to bitcode, as runtime compilation builds", vqcDataTypeSourceCode, vqcDataTypeBitcode, kSource},
        {"bitcode to device object", vqcDataTypeBitcode, vqcDataTypeDeviceObject, bitcode},
        {"device object to executable", vqcDataTypeDeviceObject, vqcDataTypeDeviceExecutable, object},
        {"bitcode to fat binary", vqcDataTypeBitcode, vqcDataTypeFatbinary, bitcode},
    };
    struct Damage {
        const char* name;
        std::function<std::string(const std::string& file, size_t payload)> apply;
    } damages[] = {
        {"cut inside the payload", [](const std::string& f, size_t p) { return f.substr(0, f.size() - p / 2); }},
        {"last byte missing", [](const std::string& f, size_t) { return f.substr(0, f.size() - 1); }},
        {"zero bytes appended", [](const std::string& f, size_t) { return f + std::string(16, '\0'); }},
        {"the payload appended again", [](const std::string& f, size_t p) { return f + f.substr(f.size() - p); }},
    };
    for (const Route& route : routes) {
    vqtest::LogCapture quiet;  // the bundle reader names the field a cut bundle breaks
        SCOPED_TRACE(route.name);
        auto run = [&](std::string& result) {
            BuildRecords records(build_, route.to);
            records.out->enableCacheBinary = true;
            records.add(route.input, route.from, route.from == vqcDataTypeSourceCode ? "cached.cpp" : "");
            const bool built = records.build();
            result = records.result();
            return built;
        };
        const std::set<std::string> before = names(".cache");
        std::string first;
        ASSERT_TRUE(run(first));
        std::vector<std::string> added;
        for (const std::string& name : names(".cache")) {
            if (before.count(name) == 0) added.push_back(name);
        }
        ASSERT_EQ(added.size(), 1u);
        const std::string path = cacheDir_.file(added[0]);
        std::string whole = vqtest::readText(path);
        ASSERT_GT(whole.size(), first.size());
        const size_t headerSize = whole.size() - first.size();
        ASSERT_TRUE(whole.compare(headerSize, std::string::npos, first) == 0);

        for (const Damage& damage : damages) {
            SCOPED_TRACE(damage.name);
            const std::string damaged = damage.apply(whole, whole.size() - headerSize);
            ASSERT_TRUE(vqtest::writeText(path, damaged));
            const size_t runs = builds();
            std::string result;
            EXPECT_TRUE(run(result));
            EXPECT_EQ(builds(), runs + 1);
            EXPECT_EQ(cachePayloadSize(result.data(), result.size()), result.size());
            EXPECT_NE(result.size(), damaged.size() - headerSize);
            whole = vqtest::readText(path);
            EXPECT_TRUE(whole.size() == headerSize + result.size() &&
                        whole.compare(headerSize, std::string::npos, result) == 0);
        }
        const size_t runs = builds();
        std::string again;
        EXPECT_TRUE(run(again));
        EXPECT_EQ(builds(), runs);
        EXPECT_TRUE(again.size() + headerSize == whole.size() &&
                    whole.compare(headerSize, std::string::npos, again) == 0);
    }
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
