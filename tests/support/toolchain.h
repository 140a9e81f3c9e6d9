// The toolchain tree this build lays out (the compiler driver and its
// companions), for tests that run the driver; and the outside tools the
// tests run, which scripts/install-deps.sh installs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace vqtest {

// The tree's root (what TOVU_PATH names) and its pzgpu_llvm/bin folder.
const std::string& toolchainDir();
const std::string& toolchainBin();
// A program of that folder ("zado", "zado-ocl", "ld.lld").
inline std::string toolchainProgram(const std::string& name) { return toolchainBin() + "/" + name; }

// Runs a driver of the tree (program "zado" or "zado-ocl") the way the build
// pipeline does: from the working folder, with both streams captured.
RunResult runDriver(const std::string& dir, const std::string& program, const std::vector<std::string>& args);

// The outside tools, found on PATH. A test that needs one fails when it is
// missing; it never skips.
inline const char kClang[] = "clang-14";
inline const char kLld[] = "ld.lld-14";
inline const char kReadelf[] = "llvm-readelf-14";
inline const char kLlvmDis[] = "llvm-dis-14";
inline const char kObjcopy[] = "llvm-objcopy-14";
inline const char kGnuObjcopy[] = "objcopy";  // GNU binutils
inline const char kLlvmAr[] = "llvm-ar-14";

// Success when the tool runs ("--version"); otherwise a failure that names
// it and what installs it. ASSERT_TRUE(toolRuns(kClang)).
inline ::testing::AssertionResult toolRuns(const char* tool) {
    if (run({tool, "--version"}).status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << tool << " is missing (scripts/install-deps.sh installs it)";
}

}  // namespace vqtest
