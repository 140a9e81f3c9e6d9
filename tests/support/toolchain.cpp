/*
 * Gives the toolchain's folders, fixed from the VQC_TOOLCHAIN_DIR macro on first use, and runs one
 * of its drivers with run() from a given working folder.
 */
#include "support/toolchain.h"

namespace vqtest {

const std::string& toolchainDir() {
    static const std::string dir = VQC_TOOLCHAIN_DIR;
    return dir;
}

const std::string& toolchainBin() {
    static const std::string bin = toolchainDir() + "/pzgpu_llvm/bin";
    return bin;
}

RunResult runDriver(const std::string& dir, const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {toolchainProgram(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.cwd = dir;
    return run(argv, options);
}

}  // namespace vqtest
