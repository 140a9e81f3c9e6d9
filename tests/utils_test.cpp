/*
 * Unit tests for the utils helpers: folder creation, slash collapsing, recursive folder removal,
 * string splitting and trimming, path and file-name splitting, memory URIs, random hex, whole-file
 * load, save and append, memory mapping, the VQC_ASSERT macro and the VQC logger. Each file-system
 * test builds its own fixtures under a TempDir. Table-driven tests stream the failing input into
 * the message. The assertion and logger tests change global settings and put them back before they
 * end, so later tests see the old state.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/log.h"
#include "utils/tool.h"
#include "utils/uuid.h"

using vqtest::LogCapture;
using vqtest::TempDir;
using vqtest::writeText;

namespace {

// True only when stat succeeds and the entry is a folder; stat follows links, so a link to a
// folder also counts, and a missing path gives false.
bool isDir(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

TEST(MkdirP, CreatesChainsAndRejectsFilesInTheWay) {
    TempDir tmp;
    writeText(tmp.file("plain"), "x");
    struct Case {
        std::string path;
        int expected;
    } cases[] = {
        {tmp.path() + "/a//b///c/", 0},
        {tmp.path() + "/a//b///c/", 0},   // again: already there
        {tmp.path() + "/a/b", 0},
        {tmp.path() + "/plain", -1},      // a file holds the full name
        {tmp.path() + "/plain/sub", -1},  // a file holds a parent's name
    };
    // The cases run in order, so the repeated path checks that an existing chain returns 0, and
    // the last two rely on the plain file written above.
    for (const Case& c : cases) {
        EXPECT_EQ(mkdir_p(c.path.c_str(), 0777), c.expected) << c.path;
    }
    // Doubled and trailing slashes in the first case must still yield the nested c folder.
    EXPECT_TRUE(isDir(tmp.path() + "/a/b/c"));
    EXPECT_EQ(mkdir_p(nullptr, 0777), -1);
}

TEST(PathNormalize, CollapsesSlashRuns) {
    // Each run of slashes becomes one, so "//a///b/c//" gives "/a/b/c/"; the result is heap memory
    // the caller frees.
    char* out = pathNormalize("//a///b/c//");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "/a/b/c/");
    free(out);
    EXPECT_EQ(pathNormalize(nullptr), nullptr);
}

TEST(DeleteDir, RemovesTreesAndStopsAtFirstFailure) {
    TempDir tmp;
    std::string root = tmp.file("tree");
    ASSERT_EQ(mkdir_p((root + "/x/y").c_str(), 0777), 0);
    writeText(root + "/x/y/f", "1");
    writeText(root + "/g", "2");
    // Files at two depths and their folders all go; the second call on the now missing root must
    // report false.
    EXPECT_TRUE(deleteDir(root.c_str()));
    EXPECT_FALSE(isDir(root));
    EXPECT_FALSE(deleteDir(root.c_str()));  // missing
}

TEST(DeleteDir, PartialFailureLeavesTheRest) {
    TempDir tmp;
    std::string root = tmp.file("tree");
    ASSERT_EQ(mkdir_p((root + "/locked").c_str(), 0777), 0);
    writeText(root + "/locked/f", "1");
    // The unprivileged child must be able to search the temp folder to reach the tree.
    chmod(tmp.path().c_str(), 0755);
    // Root may remove entries of a read-only folder; run the removal as an
    // unprivileged user that owns the tree.
    const uid_t nobody = 65534;
    bool asRoot = geteuid() == 0;
    if (asRoot) {
        for (const std::string& p : {root, root + "/locked", root + "/locked/f"}) {
            ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
        }
    }
    // Mode 0500 lets the owner list the folder but not remove its entries, so removing f fails.
    chmod((root + "/locked").c_str(), 0500);
    // The removal runs in a child so dropping privileges leaves the test process unchanged.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Status 2 marks a failed privilege drop, apart from both deleteDir outcomes.
        if (asRoot && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(2);
        // Inverted status: 0 means deleteDir reported the failure, as expected; 1 means it claimed
        // success.
        _exit(deleteDir(root.c_str()) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "deleteDir must report the failure";
    EXPECT_TRUE(isDir(root));
    EXPECT_TRUE(IsFileExist(root + "/locked/f"));
}

TEST(DeleteDir, NeverFollowsLinksOutOfTheTree) {
    TempDir tmp;
    std::string outside = tmp.file("outside");
    std::string root = tmp.file("tree");
    ASSERT_EQ(mkdir_p(outside.c_str(), 0777), 0);
    writeText(outside + "/keep", "k");
    ASSERT_EQ(mkdir_p(root.c_str(), 0777), 0);
    // The link inside the tree points at a folder holding keep; removing the tree must unlink it
    // without descending.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    EXPECT_TRUE(deleteDir(root.c_str()));
    EXPECT_TRUE(IsFileExist(outside + "/keep"));
}

// What is named must itself be a folder: a link to one (also a folder
// elsewhere) and a file are refused, and nothing is removed through them.
TEST(DeleteDir, RefusesALinkOrAFileAtTheTop) {
    TempDir tmp;
    std::string outside = tmp.file("outside");
    ASSERT_EQ(mkdir_p(outside.c_str(), 0777), 0);
    writeText(outside + "/keep", "k");
    ASSERT_EQ(symlink(outside.c_str(), tmp.file("link").c_str()), 0);
    writeText(tmp.file("file"), "f");
    // For both names deleteDir must return false with ENOTDIR, and lstat must still find the entry
    // itself, not only its target.
    for (const char* name : {"link", "file"}) {
        SCOPED_TRACE(name);
        // Cleared first so a stale ENOTDIR cannot satisfy the check.
        errno = 0;
        EXPECT_FALSE(deleteDir(tmp.file(name).c_str()));
        EXPECT_EQ(errno, ENOTDIR);
        struct stat info;
        EXPECT_EQ(lstat(tmp.file(name).c_str(), &info), 0) << "left in place";
    }
    EXPECT_TRUE(IsFileExist(outside + "/keep"));
}

TEST(StringSpilt, DropsEmptyPiecesAndClearsOutput) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"1.2.3", {"1", "2", "3"}}, {"a..b.", {"a", "b"}}, {"", {}}, {".", {}}, {"abc", {"abc"}}, {"..x", {"x"}},
    };
    // The vector starts with "stale" and is reused, so each call must clear it; "a..b." gives 2,
    // as empty pieces between and after dots are dropped.
    std::vector<std::string> out = {"stale"};
    for (const Case& c : cases) {
        EXPECT_EQ(stringSpilt(c.text, '.', out), c.pieces.size()) << c.text;
        EXPECT_EQ(out, c.pieces) << c.text;
    }
}

TEST(DeleteSpecialChar, TrimsBlanksTabsAndLineEnds) {
    struct Case {
        std::string in, out;
    } cases[] = {{" \t-O2 \r\n", "-O2"}, {"", ""}, {" \n\t\r", ""}, {"a b", "a b"}, {"x\n", "x"}};
    // Only the ends are trimmed: the inner blank in "a b" stays.
    for (Case c : cases) {
        std::string text = c.in;
        deleteSpecialChar(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(Paths, AbsolutePathAndCurrentDir) {
    struct Case {
        std::string in, out;
    } cases[] = {{"name", ""}, {"/name", ""}, {"a\\b", "a"}, {"a/b\\c", "a"}, {"/x/y/z.cu", "/x/y"}};
    // The text before the last separator of either kind, with no trailing slash: "a/b\\c" gives
    // "a", "/x/y/z.cu" gives "/x/y", and "/name" gives "".
    for (const Case& c : cases) EXPECT_EQ(GetFileAbsolutePath(c.in), c.out) << c.in;

    std::string exeDir = getCurrentDir();
    ASSERT_FALSE(exeDir.empty());
    EXPECT_EQ(exeDir.back(), '/');
    // An absolute path gives its folder with a trailing slash; a relative folder is appended to
    // the current-directory string, and a bare or empty name gives that string alone.
    EXPECT_EQ(genPathByCurrentPathAndFilePath("/x/y/z.cu"), "/x/y/");
    EXPECT_EQ(genPathByCurrentPathAndFilePath("src/z.cu"), exeDir + "src/");
    EXPECT_EQ(genPathByCurrentPathAndFilePath("z.cu"), exeDir);
    EXPECT_EQ(genPathByCurrentPathAndFilePath(""), exeDir);
}

TEST(FileNames, SplitTitleAndName) {
    TempDir tmp;
    writeText(tmp.file("k.tar.gz"), "x");
    EXPECT_EQ(GetFileName(tmp.file("k.tar.gz")), "k.tar.gz");
    // Only the last extension is stripped: "k.tar.gz" gives "k.tar".
    EXPECT_EQ(GetFileTitle(tmp.file("k.tar.gz")), "k.tar");
    EXPECT_EQ(GetFileName(tmp.file("missing")), "");
    // A missing path and a folder both give "", so only regular files yield a name.
    EXPECT_EQ(GetFileName(tmp.path()), "");  // not a regular file
    std::string title, ext;
    // With no dot the whole name is the title and the extension is empty.
    SplitFileName("noext", title, ext);
    EXPECT_EQ(title, "noext");
    EXPECT_EQ(ext, "");
}

TEST(MemoryUri, Format) {
    std::string uri;
    // The address is only formatted, never read: pid, then the offset in lowercase hex with 0x,
    // then the size in decimal; a size of 0 is formatted the same way.
    EXPECT_TRUE(GetURIFromMemory(reinterpret_cast<const void*>(0xa000), 4096, uri));
    EXPECT_EQ(uri, "memory://" + std::to_string(getpid()) + "#offset=0xa000&size=4096");
    GetURIFromMemory(reinterpret_cast<const void*>(0x1000), 0, uri);
    EXPECT_EQ(uri, "memory://" + std::to_string(getpid()) + "#offset=0x1000&size=0");
}

TEST(GenerateHex, LengthAndDigits) {
    // n bytes give 2n lowercase digits, so 3 gives 6.
    EXPECT_EQ(generate_hex(0), "");
    std::regex hex("^[0-9a-f]{6}$");
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::regex_match(generate_hex(3), hex));
    // Over many draws, small bytes show up and keep their leading zero.
    bool sawLeadingZero = false;
    // Each even index is a byte's high digit; a byte below 16 must still print two digits, and
    // with 16 bytes a draw and a 1-in-16 chance per byte a zero shows up almost at once.
    for (int i = 0; i < 200 && !sawLeadingZero; ++i) {
        std::string h = generate_hex(16);
        ASSERT_EQ(h.size(), 32u);
        for (size_t j = 0; j < h.size(); j += 2) sawLeadingZero |= h[j] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);
    // Two 16-byte draws must differ.
    EXPECT_NE(generate_hex(16), generate_hex(16));
}

TEST(LoadDataFromFile, ReadsRegularFilesOnly) {
    TempDir tmp;
    // Five bytes with an inner NUL, so the size cannot come from strlen.
    std::string content("ab\0cd", 5);
    writeText(tmp.file("f"), content);
    writeText(tmp.file("empty"), "");
    char* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(LoadDataFromFile(&data, &size, tmp.file("f").c_str()));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::string(data, size), content);
    // One NUL follows the data, so data[size] is readable; an empty file still gets a one-byte
    // buffer.
    EXPECT_EQ(data[5], '\0');
    free(data);

    ASSERT_TRUE(LoadDataFromFile(&data, &size, tmp.file("empty").c_str()));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], '\0');
    free(data);

    // A FIFO, a device and a folder are refused without waiting: see
    // caller_files_test.
    const std::string rejected[] = {tmp.path(), tmp.file("missing")};
    for (const std::string& path : rejected) {
        // Reset before each call, so the check shows a failed load leaves the pointer null.
        data = nullptr;
        EXPECT_FALSE(LoadDataFromFile(&data, &size, path.c_str())) << path;
        EXPECT_EQ(data, nullptr);
    }
}

TEST(SaveDataToFile, ReportsWriteFailures) {
    TempDir tmp;
    std::string path = tmp.file("out");
    EXPECT_TRUE(SaveDataToFile("abc", 3, path.c_str()));
    EXPECT_TRUE(AppendDataToFile("de", 2, path.c_str()));
    char* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(LoadDataFromFile(&data, &size, path.c_str()));
    EXPECT_EQ(std::string(data, size), "abcde");
    free(data);

    // Missing parent folders are not created.
    EXPECT_FALSE(SaveDataToFile("abc", 3, tmp.file("no/such/dir").c_str()));
    // Files that may not grow past 1 KiB, as on a full disk: the write or
    // the close fails, and that must show. (A device such as /dev/full is
    // no regular file, and refused before anything is written.)
    struct rlimit old;
    // The soft RLIMIT_FSIZE of 1024 bytes makes writes past 1 KiB fail, and SIGXFSZ, which would
    // end the process, is ignored so the write fails with EFBIG.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore = {}, oldAction = {};
    ignore.sa_handler = SIG_IGN;  // the write fails with EFBIG instead
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &oldAction), 0);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 64 KiB is well past the limit, tried both as a new file and as an append to the existing
    // one.
    const std::string big(1 << 16, 'x');
    const bool saved = SaveDataToFile(big.data(), big.size(), tmp.file("big").c_str());
    const bool appended = AppendDataToFile(big.data(), big.size(), path.c_str());
    // Limit and handler are restored right after the two calls, before any check, so the rest of
    // the run writes without the limit.
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(sigaction(SIGXFSZ, &oldAction, nullptr), 0);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(appended);
    // The failed append must not remove the file it appended to.
    EXPECT_TRUE(IsFileExist(path));
    EXPECT_FALSE(IsFileExist(tmp.file("none")));
}

TEST(MemoryMapFile, MapsWholeFile) {
    TempDir tmp;
    writeText(tmp.file("m"), "mapped");
    const void* address = nullptr;
    size_t size = 0;
    ASSERT_TRUE(MemoryMapFile(tmp.file("m").c_str(), &address, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(address), size), "mapped");
    // Unmapped with the same address and size the map returned.
    EXPECT_TRUE(MemoryUnmapFile(address, size));
    EXPECT_FALSE(MemoryMapFile(tmp.file("missing").c_str(), &address, &size));
    EXPECT_FALSE(MemoryMapFileDesc(-1, 10, 0, &address));
}

TEST(Assertions, LogOnlyInLaunchModeZeroAndGoOn) {
    LogCapture capture;
    // The global mode is saved and restored at the end for the tests that follow.
    int saved = TOVU_LAUNCH_MODE;
    TOVU_LAUNCH_MODE = 0;
    int align = 0;
    // In mode 0 a false condition returns false and logs one error line of the expression text and
    // the enclosing function, here gtest's TestBody; a true one logs nothing.
    bool passed = VQC_ASSERT(0 != align);
    EXPECT_FALSE(passed);
    EXPECT_TRUE(VQC_ASSERT(1 + 1 == 2));
    auto errs = capture.at(vqlog::err);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], "ASSERT: 0 != align TestBody\n");

    capture.clear();
    // In mode 1 the result is still false but nothing is logged.
    TOVU_LAUNCH_MODE = 1;
    EXPECT_FALSE(VQC_ASSERT(0 != align));
    EXPECT_TRUE(capture.lines().empty());
    TOVU_LAUNCH_MODE = saved;
}

TEST(Logger, RegisteredUnderVqcWithThreshold) {
    ASSERT_TRUE(g_vqCompilerLogger);
    EXPECT_EQ(g_vqCompilerLogger->name(), "VQC");
    // setLogLevel returns the previous level, kept to restore at the end; at err, warn is dropped,
    // err kept and off never logged.
    const int saved = vqlog::api::setLogLevel(vqlog::err);
    EXPECT_FALSE(g_vqCompilerLogger->shouldLog(vqlog::warn));
    EXPECT_TRUE(g_vqCompilerLogger->shouldLog(vqlog::err));
    EXPECT_FALSE(g_vqCompilerLogger->shouldLog(vqlog::off));
    // A level outside verbose..off changes nothing.
    EXPECT_EQ(vqlog::api::setLogLevel(42), vqlog::err);
    EXPECT_EQ(vqlog::api::setLogLevel(-1), vqlog::err);
    EXPECT_EQ(vqlog::api::setLogLevel(saved), vqlog::err);
}

TEST(Logger, LogsOnlyWhatIsWanted) {
    LogCapture capture;
    // Exactly two captured lines are expected, each with its level and its printf-formatted text.
    VQC_LOG_DEBUG("value %d\n", 42);
    VQC_LOG_ERR("close file error, errno:%d\n", 9);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, vqlog::debug);
    EXPECT_EQ(lines[0].text, "value 42\n");
    EXPECT_EQ(lines[1].text, "close file error, errno:9\n");
}
