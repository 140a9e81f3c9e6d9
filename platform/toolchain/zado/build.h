// The build steps of the driver: compiling sources to bitcode, linking
// bitcode, generating device objects and linking device executables.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "util.h"

namespace zado {

struct Tools {
    std::string clang, llvmLink, llc, llvmMc, lld, objcopy, llvmDis;
    std::string prelude;  // the dialect's prelude header
};

class Builder {
public:
    Builder(const Options& options, const Tools& tools, WorkDir& work, int codeObjectVersion)
        : o_(options), tools_(tools), work_(work), codeObjectVersion_(codeObjectVersion) {}

    // Runs the whole build and leaves the output's bytes in result.
    bool run(std::string& result);

private:
    std::string temp(const std::string& stem, const std::string& extension);
    bool compileSource(const std::string& path, std::vector<std::string>& modulePaths);
    bool linkBitcode(const std::vector<std::string>& inputs, std::string& linkedPath);
    bool gatherBitcode(std::string& linkedPath);
    bool buildObject(const std::string& linkedPath, std::string& objectBytes);
    bool buildExecutable(const std::vector<std::string>& objectBytes, std::string& executableBytes);
    bool readInput(const std::string& path, std::string& bytes);

    const Options& o_;
    const Tools& tools_;
    WorkDir& work_;
    int codeObjectVersion_;
    unsigned counter_ = 0;
};

}  // namespace zado
