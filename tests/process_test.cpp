// The test helpers that run programs and handle whole files.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/waiting.h"

using vqtest::RunOptions;
using vqtest::RunResult;
using vqtest::ScopedEnv;
using vqtest::TempDir;

namespace {

TEST(Process, StreamsApartOrMergedAndTheExitStatus) {
    // run keeps standard output and standard error apart and returns the exit status.
    RunResult r = vqtest::run({"sh", "-c", "printf out; printf err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");

    // runMerged sends both streams to out in the order they were written and leaves err empty.
    r = vqtest::runMerged({"sh", "-c", "printf a; printf b >&2; printf c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "abc");
    EXPECT_EQ(r.err, "");

    // Far more than a pipe holds, on standard error first: both pipes are
    // read together or this never ends.
    r = vqtest::run({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.size(), 300000u);
    EXPECT_EQ(r.out.size(), 200000u);

    // No shell in between: arguments arrive as given; standard input is empty.
    r = vqtest::run({"printf", "%s|", "a b", "", "$HOME", "*", "x\ty", ";echo"});
    EXPECT_EQ(r.out, "a b||$HOME|*|x\ty|;echo|");
    EXPECT_EQ(vqtest::run({"cat"}).out, "");
}

TEST(Process, WorkingFolderAndEnvironment) {
    TempDir dir;
    char real[PATH_MAX];
    // pwd -P prints the path with links resolved, so the expected text uses the resolved path,
    // which may differ from dir.path().
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    RunOptions options;
    options.cwd = dir.path();
    RunResult r = vqtest::run({"pwd", "-P"}, options);
    EXPECT_EQ(r.out, std::string(real) + "\n") << r.err;
    vqtest::writeText(dir.file("script"), "printf here\n");
    EXPECT_EQ(vqtest::run({"sh", "script"}, options).out, "here");  // relative paths count from there

    ScopedEnv a("VQTEST_A", "outer");
    ScopedEnv c("VQTEST_C", "gone");
    ScopedEnv d("VQTEST_D", "kept");
    // An entry NAME=value sets a variable, split at the first =, and a bare NAME unsets it.
    // VQTEST_D is not listed, so it is inherited from the test process.
    options.env = {"VQTEST_A=inner", "VQTEST_B=x=y", "VQTEST_C"};
    r = vqtest::run({"sh", "-c", "echo \"$VQTEST_A $VQTEST_B ${VQTEST_C-unset} $VQTEST_D\""}, options);
    EXPECT_EQ(r.out, "inner x=y unset kept\n") << r.err;
}

TEST(Process, ProgramsThatDoNotRunOrDoNotExit) {
    RunResult r = vqtest::run({"/nonexistent/program", "x"});
    // Each way of failing gives status -1: a missing program, whether named by path or found
    // through PATH, a missing working folder, an empty argument list, and death by a signal. The
    // cannot-run message lands in err, or in out when the streams are merged.
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.err.find("cannot run /nonexistent/program"), std::string::npos) << r.err;
    r = vqtest::runMerged({"vqtest-no-such-program"});
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.out.find("cannot run vqtest-no-such-program"), std::string::npos) << r.out;
    RunOptions missing;
    missing.cwd = "/nonexistent/folder";
    EXPECT_EQ(vqtest::run({"pwd"}, missing).status, -1);
    EXPECT_EQ(vqtest::run({}).status, -1);
    EXPECT_EQ(vqtest::run({"sh", "-c", "kill -9 $$"}).status, -1);
}

TEST(Process, ChildRunsWithoutBlockingTheTest) {
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    options.env = {"VQTEST_CHILD=set"};
    // Both children run at once: the second one ends the first.
    vqtest::Child first({"sh", "-c", "echo $VQTEST_CHILD; pwd; exec sleep 30"}, options, dir.file("log"));
    ASSERT_TRUE(first.started()) << first.error();
    // The first child has written both lines before the second ends it.
    EXPECT_TRUE(vqtest::whenWritten(dir.path(), [&] {
        const std::string written = vqtest::readText(dir.file("log"));
        return std::count(written.begin(), written.end(), '\n') >= 2;
    }));
    vqtest::Child second({"sh", "-c", "kill -TERM " + std::to_string(first.pid()) + "; exit 7"});
    EXPECT_EQ(second.wait(), 7);
    // Child::wait reports death by a signal as 128 plus the signal number, whereas run gives -1
    // for the same case.
    EXPECT_EQ(first.wait(), 128 + SIGTERM);
    EXPECT_EQ(first.wait(), 128 + SIGTERM);  // reaped once, remembered
    // A child that has been reaped can no longer be signalled, so signal returns false.
    EXPECT_FALSE(first.signal(SIGKILL));
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(vqtest::readText(dir.file("log")), "set\n" + std::string(real) + "\n");

    vqtest::Child missing({"/nonexistent/program"});
    EXPECT_FALSE(missing.started());
    EXPECT_NE(missing.error().find("cannot run /nonexistent/program"), std::string::npos);
    // A child that never started returns -1 from wait.
    EXPECT_EQ(missing.wait(), -1);

    // One left running is killed and reaped when it goes away.
    pid_t pid;
    {
        vqtest::Child sleeper({"sleep", "30"});
        ASSERT_TRUE(sleeper.started());
        pid = sleeper.pid();
    }
    // kill with signal 0 also succeeds on an unreaped zombie, so its failure here shows the child
    // was both killed and reaped.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(Process, HasLineMatchesWholeWordsInARowOnOneLine) {
    // hasLine treats a run of blanks as one and ignores leading blanks, but it needs whole words,
    // in a row, on one line. ype: DYN starts mid-word, file) [ 1] crosses a line break, and the
    // last line matches without a newline.
    const std::string text = "  Type:   DYN (Shared object file)\n[ 1] .text  PROGBITS\nlast";
    struct Case {
        const char* want;
        bool found;
    } cases[] = {
        {"Type: DYN", true},        {"DYN (Shared object file)", true}, {"[ 1] .text PROGBITS", true},
        {"last", true},             {"Type: (Shared", false},           {"ype: DYN", false},
        {"file) [ 1]", false},      {".text PROGBITS last", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vqtest::hasLine(text, c.want), c.found) << c.want;
}

TEST(TextFiles, WholeContentsByteForByte) {
    TempDir dir;
    const std::string path = dir.file("f");
    EXPECT_FALSE(vqtest::pathExists(path));
    // A missing file reads as empty.
    EXPECT_EQ(vqtest::readText(path), "");
    // The NUL and the CR LF survive both ways, so neither call stops at a NUL or translates line
    // ends.
    ASSERT_TRUE(vqtest::writeText(path, std::string("a\0b\r\n", 5)));
    EXPECT_TRUE(vqtest::pathExists(path));
    EXPECT_EQ(vqtest::readText(path), std::string("a\0b\r\n", 5));
    ASSERT_TRUE(vqtest::writeText(path, "c"));  // replaces, not appends
    EXPECT_EQ(vqtest::readText(path), "c");
    EXPECT_FALSE(vqtest::writeText(dir.file("no/such/folder"), "x"));
    EXPECT_TRUE(vqtest::pathExists(dir.path()));
}

}  // namespace
