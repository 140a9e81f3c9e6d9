/*
 * Checks that the settings singleton reads the cache, install and clean values from the
 * environment on each call, not once: the instance is taken before the variables change, and its
 * getters still see the new values. The cache size must parse as plain decimal bytes into a 64-bit
 * number, and concurrent callers must each get it right. The file also checks removeQuotes and
 * that a device-check flag is a plain writable global.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "vqanalyzer.h"

using vqtest::ScopedEnv;

TEST(SupportLibrary, SettingsComeFromEnvironment) {
    vqSettings& s = vqSettings::getInstance();
    {
        // An empty TOVU_CACHE_CLEAN is expected to read as null, the same as an unset variable.
        ScopedEnv a("TOVU_CACHE_DISABLE", nullptr), b("TOVU_CACHE_PATH", nullptr), c("TOVU_CACHE_MAXSIZE", nullptr),
            d("TOVU_PATH", nullptr), e("TOVU_CACHE_CLEAN", "");
        EXPECT_EQ(s.getCacheDisable(), nullptr);
        EXPECT_EQ(s.getCachePath(), nullptr);
        EXPECT_EQ(s.getCacheSize(), nullptr);
        EXPECT_EQ(s.getInstalledPath(), nullptr);
        EXPECT_EQ(s.getBinaryCacheClean(), nullptr);
    }
    ScopedEnv a("TOVU_CACHE_DISABLE", "1"), b("TOVU_CACHE_PATH", "/var/cache/x"), c("TOVU_CACHE_MAXSIZE", "1048576"),
        d("TOVU_PATH", "/opt/x"), e("TOVU_CACHE_CLEAN", "ON");
    EXPECT_STREQ(s.getCacheDisable(), "1");
    EXPECT_STREQ(s.getCachePath(), "/var/cache/x");
    EXPECT_STREQ(s.getInstalledPath(), "/opt/x");
    // The size comes back as a pointer to the parsed number, null when absent or unparseable, so
    // it is checked before the dereference below.
    ASSERT_NE(s.getCacheSize(), nullptr);
    EXPECT_EQ(*s.getCacheSize(), 1048576u);
    EXPECT_STREQ(s.getBinaryCacheClean(), "ON");
    EXPECT_STREQ(s.cacheDisableName(), "TOVU_CACHE_DISABLE");
    EXPECT_STREQ(s.cachePathName(), "TOVU_CACHE_PATH");
    EXPECT_STREQ(s.installedPathName(), "TOVU_PATH");
}

TEST(SupportLibrary, CacheSizeIsDecimalBytes) {
    // Only plain decimal digits within 64 bits are accepted. UINT64_MAX passes and one more
    // overflows. A unit suffix, a sign, a leading blank or a hex prefix each gives null.
    struct Row {
        const char* text;
        bool present;
        uint64_t value;
    } rows[] = {
        {"0", true, 0},
        {"8589934592", true, 8589934592ull},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"12MB", false, 0},
        {"-1", false, 0},
        {" 5", false, 0},
        {"+5", false, 0},
        {"0x10", false, 0},
    };
    for (const Row& row : rows) {
        ScopedEnv size("TOVU_CACHE_MAXSIZE", row.text);
        const uint64_t* value = vqSettings::getInstance().getCacheSize();
        ASSERT_EQ(value != nullptr, row.present) << row.text;
        if (value != nullptr) {
            EXPECT_EQ(*value, row.value) << row.text;
        }
    }
}

// Each caller keeps its own value while others read (a race here shows under
// the thread sanitizer).
TEST(SupportLibraryThreads, CacheSizeForConcurrentCallers) {
    ScopedEnv size("TOVU_CACHE_MAXSIZE", "4096");
    std::vector<std::thread> threads;
    // One counter per thread, so the threads write separate slots and need no lock.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 1000; ++i) {
                const uint64_t* value = vqSettings::getInstance().getCacheSize();
                if (value == nullptr || *value != 4096) ++wrong[t];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

TEST(SupportLibrary, RemoveQuotes) {
    EXPECT_STREQ(removeQuotes("\"a b\""), "a b");
    EXPECT_STREQ(removeQuotes("plain"), "plain");
    // A lone quote is not a quoted pair and is returned as it is; null gives the empty string.
    EXPECT_STREQ(removeQuotes("\""), "\"");
    EXPECT_STREQ(removeQuotes(nullptr), "");
}

TEST(SupportLibrary, FlagsAreWritableGlobals) {
    // The old value is put back at the end so later tests see the flag unchanged.
    int saved = TOVU_DEVICE_IMAGE_CHECK;
    TOVU_DEVICE_IMAGE_CHECK = 1;
    EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 1);
    TOVU_DEVICE_IMAGE_CHECK = saved;
}
