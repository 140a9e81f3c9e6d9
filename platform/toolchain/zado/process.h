// Running the LLVM tools: fork/exec through posix_spawn with an argument
// vector, never through a shell. The child shares our standard output and
// standard error, so its messages reach the caller's logs unchanged.
#pragma once

#include <string>
#include <vector>

namespace zado {

// Runs argv[0] (a path) with argv; true when it ran and exited with status 0.
// Any other outcome is reported on standard error.
bool runTool(const std::vector<std::string>& argv);

}  // namespace zado
