// The program runner of the build (runProgramInFolder) and the file helpers
// it relies on. fclose is wrapped here (-Wl,--wrap=fclose) to see whether
// each file the helpers wrote was open close-on-exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/programRunner.h"
#include "utils/tool.h"

// With --wrap=fclose the linker routes calls of fclose to __wrap_fclose, and __real_fclose reaches
// the library's own function.
extern "C" int __real_fclose(FILE* stream);

namespace {
// Counts closes whose descriptor lacked FD_CLOEXEC; the test that reads both counters resets them
// first.
int g_closedInheritable = 0;
int g_closed = 0;
}  // namespace

extern "C" int __wrap_fclose(FILE* stream) {
    // Flags are read before closing, while the descriptor still exists; a failing fcntl (-1)
    // counts as a close but not as an inheritable one.
    const int flags = fcntl(fileno(stream), F_GETFD);
    ++g_closed;
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ++g_closedInheritable;
    return __real_fclose(stream);
}

namespace {

using vqtest::readText;
using vqtest::TempDir;
using vqtest::writeText;

mode_t modeOf(const std::string& path) {
    struct stat info;
    // Keeps only the permission bits; a path that cannot be stat'ed gives 0, which no expected
    // mode matches.
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(ProgramRunner, RunsInItsFolderWithBothLogsAndNothingElseOfOurs) {
    TempDir dir;
    // A descriptor that would be inherited if the runner let it (the shell
    // names descriptors of one digit only).
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_LT(fd, 10);
    const std::string n = std::to_string(fd);
    writeText(dir.file("out.log"), "an older, longer log that must go\n");
    // The script prints its folder, copies stdin, writes to stderr, probes the descriptor by
    // reading from it in a subshell, and exits 3. The expected log shows cat added nothing, so
    // stdin is empty.
    const std::string script = "pwd; cat; echo to-stderr >&2; if ( : <&" + n + " ) 2>/dev/null; then echo fd" + n +
                               " open; else echo fd" + n + " closed; fi; exit 3";
    int status = -1;
    ASSERT_TRUE(runProgramInFolder({"/bin/sh", "-c", script}, dir.path(), dir.file("out.log"), dir.file("err.log"),
                                   status));
    close(fd);
    // This is the raw wait status: exit code 3 sits in the second byte, so 3 << 8 = 768.
    EXPECT_EQ(status, 3 << 8);
    // The whole file equals the new output, so the longer old log was truncated rather than partly
    // overwritten.
    EXPECT_EQ(readText(dir.file("out.log")), dir.path() + "\nfd" + n + " closed\n");
    EXPECT_EQ(readText(dir.file("err.log")), "to-stderr\n");
    EXPECT_EQ(modeOf(dir.file("err.log")), 0600u);
}

TEST(ProgramRunner, AProgramKilledBySignalShowsTheSignal) {
    TempDir dir;
    int status = -1;
    ASSERT_TRUE(runProgramInFolder({"/bin/sh", "-c", "kill -9 $$"}, dir.path(), dir.file("o"), dir.file("e"), status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Does nothing; it only lets SIGALRM interrupt waitpid instead of ending the process.
void onAlarm(int) {}

TEST(ProgramRunner, WaitingGoesOnAfterSignals) {
    TempDir dir;
    struct sigaction action = {}, old = {};
    action.sa_handler = onAlarm;  // no SA_RESTART: waitpid returns EINTR
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    // Fires every 20 ms, so the 0.3 s sleep is interrupted about fifteen times before the child
    // ends.
    itimerval every = {{0, 20000}, {0, 20000}}, stop = {};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    int status = -1;
    const bool ran =
        runProgramInFolder({"/bin/sleep", "0.3"}, dir.path(), dir.file("o"), dir.file("e"), status);
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, 0);
}

TEST(ProgramRunner, WhatCannotStartFailsWithItsError) {
    TempDir dir, target;
    ASSERT_EQ(symlink(target.file("log").c_str(), dir.file("link.log").c_str()), 0);
    struct Case {
        const char* name;
        std::string program, folder, out;
        int error;
    };
    // Each start failure returns false with a single error line carrying its errno. A log path
    // that is a symbolic link fails with ELOOP.
    const Case cases[] = {
        {"no program", dir.file("zado"), dir.path(), dir.file("o"), ENOENT},
        {"no working folder", "/bin/true", dir.file("gone"), dir.file("o"), ENOENT},
        {"a log in no folder", "/bin/true", dir.path(), dir.file("gone/o"), ENOENT},
        {"a log that is a link", "/bin/true", dir.path(), dir.file("link.log"), ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vqtest::LogCapture log;
        int status = -1;
        EXPECT_FALSE(runProgramInFolder({c.program}, c.folder, c.out, dir.file("e"), status));
        EXPECT_EQ(log.at(vqlog::err),
                  std::vector<std::string>{"run " + c.program + " failed, errno:" + std::to_string(c.error) + "\n"});
    }
    // The link's target was never created, so the log was not opened through the link.
    EXPECT_FALSE(vqtest::pathExists(target.file("log")));
}

TEST(FileHelpers, WrittenFilesAreCloseOnExecAndNewFilesAreNew) {
    TempDir dir;
    g_closed = g_closedInheritable = 0;
    ASSERT_TRUE(SaveDataToFile("abc", 3, dir.file("f").c_str()));
    ASSERT_TRUE(AppendDataToFile("de", 2, dir.file("f").c_str()));
    // Each helper closed its file once, and neither descriptor was inheritable.
    EXPECT_EQ(g_closed, 2);
    EXPECT_EQ(g_closedInheritable, 0);

    ASSERT_TRUE(SaveDataToNewFile("xyz", 3, dir.file("new").c_str()));
    EXPECT_EQ(readText(dir.file("new")), "xyz");
    EXPECT_EQ(modeOf(dir.file("new")), 0600u);
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
    // An existing file, an existing new file and a dangling link all count as taken, so creation
    // fails with EEXIST.
    for (const char* taken : {"f", "new", "link"}) {
        SCOPED_TRACE(taken);
        errno = 0;
        EXPECT_FALSE(SaveDataToNewFile("!", 1, dir.file(taken).c_str()));
        EXPECT_EQ(errno, EEXIST);
    }
    // The refused attempts left the existing content and the link's missing target as they were.
    EXPECT_EQ(readText(dir.file("f")), "abcde");
    EXPECT_FALSE(vqtest::pathExists(dir.file("target")));
}

}  // namespace
