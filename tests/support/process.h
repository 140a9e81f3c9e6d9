// Runs programs for tests, straight from an argument vector (never through a
// shell), and looks at what they printed.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vqtest {

struct RunOptions {
    std::string cwd;               // working folder of the program; empty: the test's own
    std::vector<std::string> env;  // "NAME=value" sets, a bare "NAME" removes; on top of the test's environment
};

// When the program cannot be started, status is -1 and the reason is where
// its standard error would have gone.
struct RunResult {
    int status = -1;  // exit status; -1 when the program did not start or did not exit normally
    std::string out;  // standard output (with standard error interleaved, for runMerged)
    std::string err;  // standard error, when kept apart
};

// Runs argv[0] (looked up on PATH when it holds no slash; a relative path
// counts from the working folder) with standard input from /dev/null, and
// waits for it. Standard output and standard error are kept apart.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The same, with standard error going into `out` in the order it was written
// (as "2>&1" would); `err` stays empty.
RunResult runMerged(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started without waiting for it: argv and options as for run(),
// standard input from /dev/null, standard output and error appended to
// `outputPath` (or /dev/null when empty).
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const RunOptions& options = {},
                   const std::string& outputPath = "");
    // A child still running is killed (SIGKILL) and reaped.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }  // why it did not start
    // Sends the signal while the child has not been waited for.
    bool signal(int sig);
    // Waits for the end: the exit status, 128 + the signal that ended it, or
    // -1 when it never started.
    int wait();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string error_;
};

// Writes the image to a temporary file and runs llvm-readelf-14 with the
// options followed by the file's path, standard error merged.
RunResult readelf(const std::vector<uint8_t>& image, std::vector<std::string> options);

// True when some line of the text holds the words of `want` in a row
// (spacing ignored).
bool hasLine(const std::string& text, const std::string& want);

}  // namespace vqtest

#define EXPECT_LINE(text, want) \
    EXPECT_TRUE(::vqtest::hasLine(text, want)) << "missing: " << (want) << "\n" << (text)
