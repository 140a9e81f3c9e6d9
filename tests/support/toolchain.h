// The toolchain tree this build lays out (the compiler driver and its
// companions), for tests that run the driver.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace vqtest {

// The tree's root (what TOVU_PATH names) and its pzgpu_llvm/bin folder.
const std::string& toolchainDir();
const std::string& toolchainBin();

// Runs a driver of the tree (program "zado" or "zado-ocl") the way the build
// pipeline does: from the working folder, with both streams captured.
RunResult runDriver(const std::string& dir, const std::string& program, const std::vector<std::string>& args);

}  // namespace vqtest
