// Suites whose subject is settled once per process (a switch read on the
// first call, the current directory) run their own executable again as a
// child: an environment variable names the scenario the child plays, and
// the program's main hands over to it instead of running the tests.
//
//   int main(int argc, char** argv) {
//       return vqtest::childOrTestsMain(argc, argv, "VQC_PROBE_CHILD", runChild);
//   }
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/process.h"

namespace vqtest {

// This executable's path.
inline std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Runs this executable as a child playing `scenario` (variable=scenario,
// set before options.env), standard error merged into the output.
inline RunResult runSelf(const std::string& variable, const std::string& scenario, RunOptions options = {}) {
    options.env.insert(options.env.begin(), variable + "=" + scenario);
    return runMerged({selfPath()}, options);
}

// The child's part when `variable` is set: `child` gets the scenario and
// its result is the exit status; a child stops itself with an alarm should
// it block for a minute. Otherwise the tests run.
inline int childOrTestsMain(int argc, char** argv, const char* variable, int (*child)(const std::string& scenario)) {
    if (const char* scenario = getenv(variable)) {
        alarm(60);
        return child(scenario);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace vqtest
