// The build's temporary folder: a name already taken (by a folder or a
// symbolic link someone put there) is never used. mkdir is wrapped here
// (-Wl,--wrap=mkdir): while armed, the wrapper occupies each name the build
// draws before the real mkdir runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "support/build_driver.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/tool.h"

// Resolves to the real mkdir under the linker's wrapping, so calls through it skip __wrap_mkdir
// and create the folder directly.
extern "C" int __real_mkdir(const char* path, mode_t mode);

namespace {

enum class Occupant { kFolder, kLink };

// Counts down once per occupied name; TearDown sets it back to zero so later tests get the real
// mkdir unaltered.
int g_occupy = 0;  // names still to occupy
Occupant g_occupant = Occupant::kFolder;
// Where each symbolic link occupant points; read only when g_occupant is kLink.
std::string g_linkTarget;
// Every path the wrapper occupied, in order; TearDown removes each one and clears the list.
std::vector<std::string> g_taken;

// "/tmp/" and 32 lower-case hexadecimal digits.
bool isDrawnName(const char* path) {
    // Exactly 37 characters, 5 for the prefix plus 32 digits, or the name is rejected before the
    // digit scan.
    if (strncmp(path, "/tmp/", 5) != 0 || strlen(path) != 5 + 32) return false;
    for (const char* c = path + 5; *c != '\0'; ++c) {
        // The cast keeps isdigit defined for bytes above 127; upper-case hex digits fail here, so
        // only lower-case names count as drawn.
        if (!isdigit(static_cast<unsigned char>(*c)) && (*c < 'a' || *c > 'f')) return false;
    }
    return true;
}

}  // namespace

extern "C" int __wrap_mkdir(const char* path, mode_t mode) {
    // Any other mkdir call, or any call once the count is spent, passes straight through
    // untouched.
    if (g_occupy > 0 && isDrawnName(path)) {
        --g_occupy;
        if (g_occupant == Occupant::kFolder) {
            // The occupant gets its own mode; the real call below then finds the name taken and
            // fails with EEXIST, which the build has to notice.
            __real_mkdir(path, 0755);
        } else {
            (void)symlink(g_linkTarget.c_str(), path);
        }
        // Recorded even if symlink failed; TearDown's lstat check skips names that never appeared.
        g_taken.push_back(path);
    }
    // Always runs with the caller's own mode, so unoccupied names are created exactly as asked.
    return __real_mkdir(path, mode);
}

namespace {

// A one-line kernel, enough for a source-to-bitcode build to run the driver once.
const char kSource[] = "extern \"C\" __global__ void k(float* p) { p[threadIdx.x] = 1.0f; }\n";

class BuildDriverFolders : public ::testing::Test {
protected:
    void TearDown() override {
        // Disarmed first, so nothing drawn while cleaning up gets occupied.
        g_occupy = 0;
        for (const std::string& path : g_taken) {
            struct stat info;
            // lstat does not follow links, so a link occupant is unlinked and the folder it points
            // to is left alone.
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                deleteDir(path.c_str());
            } else {
                unlink(path.c_str());
            }
        }
        g_taken.clear();
    }
};

TEST_F(BuildDriverFolders, ATakenNameIsNeverUsed) {
    for (Occupant occupant : {Occupant::kFolder, Occupant::kLink}) {
        SCOPED_TRACE(occupant == Occupant::kFolder ? "folder" : "link");
        vqtest::DriverEnv env;
        vqtest::TempDir target;
        // Links point to a fresh folder, so the test can check afterwards that nothing was written
        // through them.
        g_linkTarget = target.path();
        g_occupant = occupant;
        // Two occupied names make the build draw at least three times; the assert below checks
        // that exactly two were taken.
        g_occupy = 2;
        vqc::BuildProgram build;
        vqtest::BuildRecords records(build, vqcDataTypeBitcode);
        records.add(kSource, vqcDataTypeSourceCode, "k.cpp");
        ASSERT_TRUE(records.build()) << records.logError();
        ASSERT_EQ(g_taken.size(), 2u);
        // The build's folder has to be a third name, not either of the occupied ones.
        for (const std::string& taken : g_taken) EXPECT_NE(records.out->tmpFolder, taken);
        // The driver ran in the folder the build finally got.
        EXPECT_EQ(env.calls().at(0).cwd, records.out->tmpFolder);
        // Nothing was written through the occupants, nothing removed.
        for (const std::string& taken : g_taken) {
            struct stat info;
            ASSERT_EQ(lstat(taken.c_str(), &info), 0);
            EXPECT_EQ(S_ISLNK(info.st_mode), occupant == Occupant::kLink);
        }
        EXPECT_FALSE(vqtest::pathExists(target.file("k.cpp")));
        if (occupant == Occupant::kFolder) {
            // Only a folder occupant can hold files, so only that kind is searched for a stray
            // source.
            EXPECT_FALSE(vqtest::pathExists(g_taken[0] + "/k.cpp"));
        }
        // Called by hand so each pass starts with no occupants and an empty g_taken; gtest calls
        // it again at the end, and then the list is already empty.
        TearDown();
    }
}

TEST_F(BuildDriverFolders, EveryNameTakenFailsWithAWarning) {
    vqtest::DriverEnv env;
    g_occupant = Occupant::kFolder;
    // Far more names than the build will draw, so every attempt meets an occupant and the build
    // gives up.
    g_occupy = 1000;
    vqtest::LogCapture log;
    vqc::BuildProgram build;
    vqtest::BuildRecords records(build, vqcDataTypeBitcode);
    records.add(kSource, vqcDataTypeSourceCode, "k.cpp");
    EXPECT_FALSE(records.build());
    // Exactly one warn line, no folder recorded and no driver run.
    EXPECT_EQ(log.at(vqlog::warn), std::vector<std::string>{"Create temps dir failed\n"});
    EXPECT_TRUE(records.out->tmpFolder.empty());
    EXPECT_TRUE(env.calls().empty());
    // At least one name was drawn and occupied before the build gave up.
    EXPECT_FALSE(g_taken.empty());
}

}  // namespace
