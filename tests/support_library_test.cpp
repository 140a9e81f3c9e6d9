#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vqanalyzer.h"

using vqtest::ScopedEnv;

TEST(SupportLibrary, SettingsComeFromEnvironment) {
    vqSettings& s = vqSettings::getInstance();
    {
        ScopedEnv a("VQ_CACHE_DISABLE", nullptr), b("VQ_CACHE_PATH", nullptr), c("VQ_CACHE_SIZE", nullptr),
            d("VQ_INSTALLED_PATH", nullptr), e("VQ_BINARY_CACHE_CLEAN", nullptr);
        EXPECT_EQ(s.getCacheDisable(), nullptr);
        EXPECT_EQ(s.getCachePath(), nullptr);
        EXPECT_EQ(s.getCacheSize(), nullptr);
        EXPECT_EQ(s.getInstalledPath(), nullptr);
        EXPECT_EQ(s.getBinaryCacheClean(), nullptr);
    }
    ScopedEnv a("VQ_CACHE_DISABLE", "1"), b("VQ_CACHE_PATH", "/var/cache/x"), c("VQ_CACHE_SIZE", "1048576"),
        e("VQ_BINARY_CACHE_CLEAN", "ON");
    EXPECT_STREQ(s.getCacheDisable(), "1");
    EXPECT_STREQ(s.getCachePath(), "/var/cache/x");
    ASSERT_NE(s.getCacheSize(), nullptr);
    EXPECT_EQ(*s.getCacheSize(), 1048576u);
    EXPECT_STREQ(s.getBinaryCacheClean(), "ON");
    EXPECT_STREQ(s.cacheDisableName(), "VQ_CACHE_DISABLE");
    EXPECT_STREQ(s.cachePathName(), "VQ_CACHE_PATH");
    EXPECT_STREQ(s.installedPathName(), "VQ_INSTALLED_PATH");
    {
        ScopedEnv bad("VQ_CACHE_SIZE", "12MB");
        EXPECT_EQ(s.getCacheSize(), nullptr);
    }
}

TEST(SupportLibrary, RemoveQuotes) {
    EXPECT_STREQ(removeQuotes("\"a b\""), "a b");
    EXPECT_STREQ(removeQuotes("plain"), "plain");
    EXPECT_STREQ(removeQuotes("\""), "\"");
    EXPECT_STREQ(removeQuotes(nullptr), "");
}

TEST(SupportLibrary, FlagsAreWritableGlobals) {
    int saved = TOVU_DEVICE_IMAGE_CHECK;
    TOVU_DEVICE_IMAGE_CHECK = 1;
    EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 1);
    TOVU_DEVICE_IMAGE_CHECK = saved;
}
