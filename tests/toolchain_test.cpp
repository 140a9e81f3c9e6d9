/*
 * Tests how the toolchain is found and its LLVM version read and compared. getCompilerPath picks a
 * compiler folder from TOVU_CLANG_PATH, then TOVU_PATH's pzgpu_llvm/bin, then a fixed default.
 * getTovuSdkLlvmVersion runs ld.lld from the TOVU_CLANG_PATH folder, takes an "LLD x.y.z" string
 * from its output, parses it into three 32-bit numbers and stores them in the shared
 * g_tovuSdkLvmVersion. checkLlvmVersion then compares that stored value with an image's version.
 * Fake linkers are shell scripts in temporary folders, so each case sets the output and exit
 * status; the pattern tests pin down the regex subset regexParsesBuffer accepts.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "utils/tool.h"
#include "utils/versionPattern.h"

using vqtest::LogCapture;
using vqtest::ScopedEnv;
using vqtest::TempDir;

namespace {

bool sameVersion(const LlvmVersionInfo& a, const LlvmVersionInfo& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

// Renders a version as "major.minor.patch" so a failing comparison prints readably.
std::string text(const LlvmVersionInfo& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

// Names of every entry in a folder, "." and ".." included; a folder that cannot be opened gives an
// empty set.
std::set<std::string> listDir(const std::string& path) {
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) names.insert(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Every test starts with both toolchain variables unset and the installed
// version zero, and gets them back as they were.
class Toolchain : public ::testing::Test {
protected:
    void SetUp() override { g_tovuSdkLvmVersion.store(LlvmVersionInfo{}); }

    // A folder holding an executable "ld.lld" that runs `body` under /bin/sh.
    std::string fakeLinkerDir(const std::string& dir, const std::string& body) {
        EXPECT_EQ(mkdir_p(dir.c_str(), 0755), 0) << dir;
        std::string script = dir + "/ld.lld";
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // makes the script executable.
        std::ofstream(script, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        return dir;
    }
    // ... that prints `output` and exits with `status`.
    std::string printingLinkerDir(const std::string& dir, const std::string& output, int status) {
        // The output goes in its own numbered file that the script cats. Bytes such as NUL then
        // reach the reader as they are, instead of passing through shell quoting.
        std::string file = tmp_.file("output" + std::to_string(++outputs_));
        std::ofstream(file, std::ios::binary) << output;
        return fakeLinkerDir(dir, "cat '" + file + "'\nexit " + std::to_string(status));
    }

    ScopedEnv clangPath_{"TOVU_CLANG_PATH", nullptr};
    ScopedEnv tovuPath_{"TOVU_PATH", nullptr};
    TempDir tmp_;
    int outputs_ = 0;
    vqtest::SavedFlags saved_;
};

}  // namespace

TEST_F(Toolchain, CompilerPathSources) {
    LogCapture log;
    std::string path;
    // TOVU_CLANG_PATH wins and is not checked.
    setenv("TOVU_CLANG_PATH", "/no/such dir/bin", 1);
    setenv("TOVU_PATH", tmp_.path().c_str(), 1);
    ASSERT_TRUE(getCompilerPath(path));
    EXPECT_EQ(path, "/no/such dir/bin");
    EXPECT_EQ(log.at(vqlog::info),
              std::vector<std::string>{"Get compiler from environment variable TOVU_CLANG_PATH: /no/such dir/bin.\n"});

    // Empty counts as unset: TOVU_PATH's bin folder, when it exists.
    setenv("TOVU_CLANG_PATH", "", 1);
    // TOVU_PATH is used only when <root>/pzgpu_llvm/bin exists, so creating it here is what makes
    // this source win.
    std::string bin = tmp_.path() + "/pzgpu_llvm/bin";
    ASSERT_EQ(mkdir_p(bin.c_str(), 0755), 0);
    log.clear();
    ASSERT_TRUE(getCompilerPath(path));
    EXPECT_EQ(path, bin);
    EXPECT_EQ(log.at(vqlog::info),
              std::vector<std::string>{"Get compiler from environment variable TOVU_PATH: " + bin + ".\n"});
}

TEST_F(Toolchain, CompilerPathFallsThroughToTheDefault) {
    // The expected outcome follows whether the fixed default folder exists on this machine, so the
    // test holds either way.
    const bool haveDefault = access("/opt/tovu/pzgpu_llvm/bin", F_OK) == 0;
    for (const char* root : {"missing-root", ""}) {
        // A TOVU_PATH root that does not exist and an empty TOVU_PATH must both fall through to
        // the default.
        std::string value = root[0] == '\0' ? std::string() : tmp_.file(root);
        setenv("TOVU_PATH", value.c_str(), 1);
        LogCapture log;
        std::string path;
        EXPECT_EQ(getCompilerPath(path), haveDefault) << value;
        if (haveDefault) {
            EXPECT_EQ(path, "/opt/tovu/pzgpu_llvm/bin");
            EXPECT_EQ(log.at(vqlog::info), std::vector<std::string>{"Get compiler from path: /opt/tovu/pzgpu_llvm/bin.\n"});
        } else {
            EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"Tovu compiler path not found!\n"});
        }
    }
}

TEST_F(Toolchain, ReadsTheLinkerVersion) {
    const std::set<std::string> tmpBefore = listDir("/tmp");
    const LlvmVersionInfo sentinel{1, 2, 3};
    // The version comes from the first "LLD" followed by one whitespace character and three
    // dot-separated numbers. Leading NUL bytes and a fourth component are tolerated, and leading
    // zeros read as decimal. Each number must fit 32 bits: 4294967295 passes and 4294967296 fails.
    // A non-zero exit status fails even when the output is good.
    struct Case {
        const char* name;
        std::string output;
        int status;
        bool ok;
        LlvmVersionInfo expected;
        std::vector<std::string> errors;  // each err line must contain its text, in order
    } cases[] = {
        {"lld banner", "Debian LLD 14.0.6 (compatible with GNU linkers)\n", 0, true, {14, 0, 6}, {}},
        {"after zero bytes", std::string("\0\0noise\0LLD\t17.0.6\n", 19), 0, true, {17, 0, 6}, {}},
        {"first of two", "LLD 1.2.3 LLD 4.5.6", 0, true, {1, 2, 3}, {}},
        {"more components", "LLD 17.0.6.1", 0, true, {17, 0, 6}, {}},
        {"base ten", "LLD 010.08.09", 0, true, {10, 8, 9}, {}},
        {"largest", "LLD 4294967295.0.4294967295", 0, true, {4294967295u, 0, 4294967295u}, {}},
        {"beyond 32 bits", "LLD 4294967296.0.0", 0, false, {},
         {"getTovuSdkLlvmVersion failed,llvmVersionStr=4294967296.0.0\n"}},
        {"no whitespace", "LLD17.0.6", 0, false, {}, {"call extractLlvmVersionStr failed.\n"}},
        {"two components", "LLD 17.0\n", 0, false, {}, {"call extractLlvmVersionStr failed.\n"}},
        {"lower case", "lld 17.0.6", 0, false, {}, {"call extractLlvmVersionStr failed.\n"}},
        {"empty", "", 0, false, {}, {"call extractLlvmVersionStr failed.\n"}},
        {"failing status", "LLD 17.0.6\n", 3, false, {}, {"/ld.lld failed, status:"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder (bin1, bin2, ...) and output file, so no case runs an
        // earlier case's linker.
        std::string dir = printingLinkerDir(tmp_.file("bin" + std::to_string(++n)), c.output, c.status);
        setenv("TOVU_CLANG_PATH", dir.c_str(), 1);
        // The sentinel 1.2.3 is stored first, so a failure can be seen to leave the stored version
        // untouched.
        g_tovuSdkLvmVersion.store(sentinel);
        LogCapture log;
        EXPECT_EQ(getTovuSdkLlvmVersion(), c.ok);
        EXPECT_EQ(text(g_tovuSdkLvmVersion.load()), text(c.ok ? c.expected : sentinel));
        std::vector<std::string> errors = log.at(vqlog::err);
        ASSERT_EQ(errors.size(), c.errors.size());
        // Error lines are matched by substring, since some also carry a path or a status.
        for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
    }
    // The output travels through a pipe: nothing appears under /tmp.
    std::set<std::string> added;
    for (const std::string& name : listDir("/tmp")) {
        // Only new names containing "llvmVersion" count, so files other processes add to /tmp do
        // not fail the test.
        if (!tmpBefore.count(name) && name.find("llvmVersion") != std::string::npos) added.insert(name);
    }
    EXPECT_TRUE(added.empty());
}

TEST_F(Toolchain, LinkerThatCannotRunOrWritesTooMuch) {
    const LlvmVersionInfo sentinel{1, 2, 3};
    // A missing program fails to start with errno 2. Output beyond 65536 bytes fails whether the
    // program never stops or stops after 70000 bytes, even though a valid version line would
    // follow.
    struct Case {
        const char* name;
        std::string dir;
        std::string error;
    } cases[] = {
        {"missing program", tmp_.file("nothing here"), "ld.lld failed, errno:2\n"},
        {"endless output", fakeLinkerDir(tmp_.file("endless"), "exec yes 'LLD 17.0.6'"), "exceeds 65536 bytes\n"},
        {"too much output", fakeLinkerDir(tmp_.file("long"), "head -c 70000 /dev/zero\necho 'LLD 17.0.6'"),
         "exceeds 65536 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("TOVU_CLANG_PATH", c.dir.c_str(), 1);
        g_tovuSdkLvmVersion.store(sentinel);
        LogCapture log;
        EXPECT_FALSE(getTovuSdkLlvmVersion());
        EXPECT_TRUE(sameVersion(g_tovuSdkLvmVersion.load(), sentinel));
        std::vector<std::string> errors = log.at(vqlog::err);
        // Each failure gives exactly one error line, and the stored version keeps the sentinel.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
}

TEST_F(Toolchain, ShellCharactersInThePathRunNothing) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Working inside the temporary folder means any file a shell command created by relative name
    // would land there and be counted below.
    ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
    // The folder name holds a space, semicolons, command substitution, backquotes, a pipe, an
    // ampersand, quotes, redirections and a glob; the linker in it must still run, and none of the
    // embedded commands may.
    const std::string tricky = "bin dir;touch pwned1;$(touch pwned2)`touch pwned3`|touch pwned4&'\"<>*";
    // The folder exists and holds a linker: it runs, and nothing else does.
    std::string dir = printingLinkerDir(tmp_.file(tricky), "LLD 15.0.7\n", 0);
    setenv("TOVU_CLANG_PATH", dir.c_str(), 1);
    EXPECT_TRUE(getTovuSdkLlvmVersion());
    EXPECT_EQ(text(g_tovuSdkLvmVersion.load()), "15.0.7");
    // A path that names nothing.
    std::string missing = tmp_.file("x';touch pwned5;'$(touch pwned6)");
    setenv("TOVU_CLANG_PATH", missing.c_str(), 1);
    EXPECT_FALSE(getTovuSdkLlvmVersion());
    // The old working folder is restored before listing the temporary one.
    EXPECT_EQ(chdir(cwd), 0);
    const std::set<std::string> names = listDir(tmp_.path());
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(names.count("pwned" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(names.size(), 4u);  // ".", "..", the output file and the linker's folder
}

TEST_F(Toolchain, RealLinker) {
    std::string real;
    // Tries the plain name, then the versioned one; the first executable one is linked in as
    // bin/ld.lld.
    for (const char* candidate : {"/usr/bin/ld.lld", "/usr/bin/ld.lld-14"}) {
        if (access(candidate, X_OK) == 0) {
            real = candidate;
            break;
        }
    }
    ASSERT_FALSE(real.empty()) << "no ld.lld installed (scripts/install-deps.sh installs ld.lld-14)";
    std::string bin = tmp_.file("bin");
    ASSERT_EQ(mkdir_p(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(real.c_str(), (bin + "/ld.lld").c_str()), 0);
    setenv("TOVU_CLANG_PATH", bin.c_str(), 1);
    ASSERT_TRUE(getTovuSdkLlvmVersion());
    EXPECT_GT(g_tovuSdkLvmVersion.load().major, 0u);
    // The stored version is compared with itself, so equal majors must be accepted.
    EXPECT_TRUE(checkLlvmVersion(g_tovuSdkLvmVersion.load()));
}

TEST_F(Toolchain, VersionComparisonUsesMajorsOnly) {
    const std::string lower =
        "Installed TOVU LLVM Version (17.0.6) is lower than ELF LLVM Version(18.0.0), please use LLVM with the same "
        "major version (either upgrade TOVU or recompile the ELF)\n";
    const std::string skipHint =
        "If you want to skip this check and continue running, try: export TOVU_DEVICE_IMAGE_CHECK=1.\n";
    // Only majors decide. A newer image minor passes, and a lower installed major fails with an
    // error and a hint. A higher installed major passes with a warning, and all-zero versions
    // pass.
    struct Case {
        LlvmVersionInfo installed, image;
        bool ok;
        std::vector<std::string> warnings, errors;
    } cases[] = {
        {{17, 0, 6}, {17, 1, 0}, true, {}, {}},
        {{17, 9, 9}, {17, 0, 0}, true, {}, {}},
        {{17, 0, 6}, {18, 0, 0}, false, {}, {lower, skipHint}},
        {{18, 1, 0}, {17, 0, 6}, true,
         {"Installed TOVU LLVM Version (18.1.0) is higher than ELF LLVM Version(17.0.6).\n"}, {}},
        {{0, 0, 0}, {0, 0, 0}, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text(c.installed) + " vs " + text(c.image));
        g_tovuSdkLvmVersion.store(c.installed);
        LogCapture log;
        EXPECT_EQ(checkLlvmVersion(c.image), c.ok);
        EXPECT_EQ(log.at(vqlog::warn), c.warnings);
        EXPECT_EQ(log.at(vqlog::err), c.errors);
        // Every call logs one debug line with both versions, whatever the outcome.
        EXPECT_EQ(log.at(vqlog::debug),
                  std::vector<std::string>{"Installed TOVU LLVM Version is " + text(c.installed) +
                                           " , ELF LLVM  Version is " + text(c.image) + ".\n"});
    }
}

// Two threads store versions whose three numbers are equal while a third
// reads: every reading is one stored version whole (or the zero one),
// never the fields of two.
TEST(InstalledVersionThreads, ReadWholeWhileStoresRace) {
    vqtest::SavedFlags saved;
    // Zeroed first, so readings taken before any store are all-zero, which also counts as whole.
    g_tovuSdkLvmVersion.store(LlvmVersionInfo{});
    constexpr uint32_t kRounds = 20000;
    std::vector<std::thread> writers;
    for (uint32_t first : {1u, 2u}) {
        writers.emplace_back([first] {
            for (uint32_t round = 0; round < kRounds; ++round) {
                const uint32_t n = first + 2 * round;  // odd from one thread, even from the other
                g_tovuSdkLvmVersion.store(LlvmVersionInfo{n, n, n});
            }
        });
    }
    // A reading is torn when its fields differ; each store writes three equal numbers, so only a
    // mix of two stores can make them differ.
    uint32_t torn = 0;
    for (uint32_t round = 0; round < kRounds; ++round) {
        const LlvmVersionInfo v = g_tovuSdkLvmVersion.load();
        torn += v.major != v.minor || v.minor != v.patch;
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(torn, 0u);
    const LlvmVersionInfo last = g_tovuSdkLvmVersion.load();
    // The odd writer ends at 2*kRounds-1 = 39999 and the even one at 2*kRounds = 40000; which one
    // lands last depends on which finished last.
    EXPECT_TRUE(last.major == 2 * kRounds - 1 || last.major == 2 * kRounds) << text(last);
    EXPECT_TRUE(sameVersion(last, {last.major, last.major, last.major})) << text(last);
}

TEST(PatternSearch, VersionPatterns) {
    // "LLD", one whitespace character and three dot-separated digit runs, optionally preceded by
    // "Linker:" and one whitespace character.
    const std::string lld = "LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)";
    const std::string linker = "Linker:\\sLLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)";
    // Buffers carry explicit lengths, so embedded NUL bytes are searched past rather than ending
    // the text.
    struct Case {
        std::string pattern;
        std::string buffer;
        bool found;
        std::string group;
    } cases[] = {
        {lld, "LLD 17.0.6", true, "17.0.6"},
        {lld, std::string("\0\0\0LLD\n1.22.333x", 16), true, "1.22.333"},
        {lld, "LLLD  1.2.3 LLD\f4.5.6", true, "4.5.6"},  // two blanks do not match one \s
        {lld, "LLD 1.2.", false, ""},
        {lld, "LLD 1..2.3", false, ""},
        {linker, std::string("clang version 17\0Linker: LLD 17.0.6 (git)", 41), true, "17.0.6"},
        {linker, std::string("clang\0Linker: LLD 14.0.6\0", 25), true, "14.0.6"},
        {linker, "Linker:  LLD 17.0.6", false, ""},
        {linker, "LLD 17.0.6", false, ""},
    };
    for (const Case& c : cases) {
        // Starts as "unchanged", so a failed search can be seen not to write it.
        std::string out = "unchanged";
        EXPECT_EQ(regexParsesBuffer(out, c.buffer.data(), c.buffer.size(), c.pattern), c.found) << c.buffer;
        EXPECT_EQ(out, c.found ? c.group : "unchanged") << c.buffer;
    }
}

TEST(PatternSearch, OtherShapesFollowLeftmostGreedyRules) {
    // The search takes the leftmost match. Quantifiers take all they can and give back only what
    // the rest needs. \d, \D, \S, bracket sets and ranges are supported, and the first group's
    // text is the result.
    struct Case {
        const char* pattern;
        std::string buffer;
        bool found;
        std::string group;
    } cases[] = {
        {"a(b*)c", "xxabbbc", true, "bbb"},
        {"([0-9]*)0", "1000", true, "100"},      // greedy, then backs off one
        {"(x?)x", "xx", true, "x"},
        {"([^ ]+) ", "ab cd ef", true, "ab"},
        {"(\\d+)\\D", "12a", true, "12"},
        {"\\S+(\\.)\\S", "a.b", true, "."},
        {"(.)b", "\nab", true, "a"},             // "." skips line ends
        {"[a\\-z]+(.)", "a-z!", true, "!"},
        {"abc", "ab", false, ""},
        {"a+", "bab", true, ""},                 // no group: empty
        {"", "anything", true, ""},
    };
    for (const Case& c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(regexParsesBuffer(out, c.buffer.data(), c.buffer.size(), c.pattern), c.found) << c.pattern;
        EXPECT_EQ(out, c.found ? c.group : "unchanged") << c.pattern;
    }
}

TEST(PatternSearch, UnsupportedPatternsAreRefused) {
    // Alternation, anchors, counted repeats, quantified or nested groups, lazy or doubled
    // quantifiers, non-capturing groups, reversed ranges, \w and back-references are each refused.
    // So are unbalanced brackets, a leading quantifier and a trailing backslash, each with one
    // error line and out left as it was.
    for (const char* pattern : {"a|b", "^a", "a$", "a{2}", "(a)+", "((a))", "a+?", "a**", "(?:a)", "[z-a]", "\\w",
                                "\\1", "(a", "a)", "[ab", "*a", "\\"}) {
        LogCapture log;
        std::string out = "unchanged";
        EXPECT_FALSE(regexParsesBuffer(out, "aaa", 3, pattern)) << pattern;
        EXPECT_EQ(out, "unchanged");
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{std::string("unsupported search pattern: ") + pattern +
                                                               "\n"});
    }
    LogCapture log;
    std::string out;
    // A pattern of 257 characters is refused as well, with a single error line.
    EXPECT_FALSE(regexParsesBuffer(out, "a", 1, std::string(257, 'a')));
    EXPECT_EQ(log.at(vqlog::err).size(), 1u);
}

TEST(PatternSearch, LongDigitRunsAreSafe) {
    // A general backtracking engine recurses once per digit here.
    std::string buffer = "LLD " + std::string(2 << 20, '7') + ".1.1";
    std::string out;
    ASSERT_TRUE(regexParsesBuffer(out, buffer.data(), buffer.size(), "LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)"));
    // The group is 2 << 20 = 2097152 sevens plus ".1.1", four more characters.
    EXPECT_EQ(out.size(), (2u << 20) + 4);
    LlvmVersionInfo version{5, 6, 7};
    // Parsing fails because the major is far beyond 32 bits, and the version keeps its earlier
    // 5.6.7.
    EXPECT_FALSE(parseLlvmVersion(out, version));
    EXPECT_EQ(text(version), "5.6.7");
}

TEST(PatternSearch, ParseVersionText) {
    // Exactly three dot-separated decimal numbers, each within 32 bits and leading zeros allowed,
    // are accepted. A hex prefix, sign, blank, empty part, two or four parts, or overflow fails.
    struct Case {
        const char* text;
        bool ok;
        LlvmVersionInfo expected;
    } cases[] = {
        {"17.0.6", true, {17, 0, 6}},
        {"010.0.0", true, {10, 0, 0}},
        {"0x11.0.0", false, {}},
        {"4294967295.4294967295.4294967295", true, {4294967295u, 4294967295u, 4294967295u}},
        {"4294967296.0.0", false, {}},
        {"99999999999999999999.0.0", false, {}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"1..3", false, {}},
        {"+1.2.3", false, {}},
        {" 1.2.3", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // Starts as 9.9.9 so a failing parse can be checked to write nothing.
        LlvmVersionInfo version{9, 9, 9};
        EXPECT_EQ(parseLlvmVersion(c.text, version), c.ok) << c.text;
        EXPECT_EQ(text(version), text(c.ok ? c.expected : LlvmVersionInfo{9, 9, 9})) << c.text;
    }
}
