// The driver's command line.
#pragma once

#include <string>
#include <vector>

namespace zado {

enum class OutputKind { None, Bitcode, Object, Executable, Fatbin };
enum class Language { Tovu, OpenCL };

struct Options {
    bool opencl = false;       // started as zado-ocl
    bool version = false;      // --version
    OutputKind output = OutputKind::None;
    bool compileSources = false;         // --device-bc / --emit-bc: inputs may be source
    Language language = Language::Tovu;  // language of source inputs
    std::vector<std::string> archs;      // --offload-arch values, in order, without repeats
    std::vector<std::string> inputs;
    std::string outputPath;
    std::vector<std::string> sourceFlags;  // handed to clang when compiling any source
    std::string optLevel;                  // "-O0".."-O3", empty for the default
    std::vector<std::string> codegenFlags; // unknown options forwarded to the code generator
    std::vector<std::string> linkerFlags;  // -Xtovu-device-linker values, in order
};

// Parses argv[1..]; false with a message for anything not understood.
bool parseOptions(int argc, char** argv, Options& options, std::string& why);

}  // namespace zado
