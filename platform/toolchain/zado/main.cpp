// zado / zado-ocl: the platform's compiler driver, built on the LLVM 14 tools.
// Device code is generated for the host's own instruction set and packaged
// the way the platform's runtime expects it: wrapped bitcode, device objects
// and executables with kernel descriptors and metadata notes, fat binaries.
//
// Environment:
//   ZADO_TRACE_FILE           append one line per call (working folder and
//                             arguments, tab-separated) to this file
//   ZADO_FORCE_FAIL           "1": every call fails; any other value: calls
//                             with an argument equal to it fail
//   ZADO_JUNK_OUTPUT          calls with an argument equal to it succeed
//                             without building: their output file holds
//                             junk bytes (no format the platform knows)
//   ZADO_CODE_OBJECT_VERSION  2, 3 or 4 (default): version of the code
//                             objects written
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build.h"
#include "options.h"
#include "util.h"

#ifndef ZADO_LLVM_VERSION
#error "ZADO_LLVM_VERSION must name the LLVM version of the tools"
#endif

namespace {

constexpr const char* kDriverVersion = "1.0.0";

std::string escapeField(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// One line per call: the working folder, then every argument (argv[0] first).
bool recordCall(int argc, char** argv) {
    const char* path = getenv("ZADO_TRACE_FILE");
    if (!path || !*path) return true;
    char cwd[PATH_MAX];
    std::string line = escapeField(getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    for (int i = 0; i < argc; ++i) line += "\t" + escapeField(argv[i]);
    line += "\n";
    vqc::Fd fd(open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) {
        zado::error("cannot open the trace file %s: %s", path, strerror(errno));
        return false;
    }
    const bool ok = write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    fd.reset();
    if (!ok) zado::error("cannot write the trace file %s", path);
    return ok;
}

bool failureForced(int argc, char** argv) {
    const char* value = getenv("ZADO_FORCE_FAIL");
    if (!value || !*value) return false;
    if (strcmp(value, "1") == 0) return true;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], value) == 0) return true;
    return false;
}

bool junkRequested(int argc, char** argv) {
    const char* value = getenv("ZADO_JUNK_OUTPUT");
    if (!value || !*value) return false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], value) == 0) return true;
    return false;
}

// Neither ELF, nor an offload bundle, nor bitcode, nor compressed.
constexpr char kJunk[] = "zado junk output: no device code in here\n";

std::string outputArgument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "-o") == 0) return argv[i + 1];
    return std::string();
}

int fail(const std::string& outputPath) {
    if (!outputPath.empty()) unlink(outputPath.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string invoked = argc > 0 && argv[0] ? argv[0] : "zado";
    size_t slash = invoked.rfind('/');
    std::string name = slash == std::string::npos ? invoked : invoked.substr(slash + 1);
    zado::Options options;
    options.opencl = name == "zado-ocl";
    zado::g_programName = options.opencl ? "zado-ocl" : "zado";

    if (!recordCall(argc, argv)) return fail(outputArgument(argc, argv));
    if (failureForced(argc, argv)) {
        printf("%s: failing on request (ZADO_FORCE_FAIL)\n", zado::g_programName.c_str());
        zado::error("forced failure (ZADO_FORCE_FAIL=%s)", getenv("ZADO_FORCE_FAIL"));
        return fail(outputArgument(argc, argv));
    }
    if (junkRequested(argc, argv)) {
        const std::string output = outputArgument(argc, argv);
        if (output.empty() || !zado::writeFile(output, std::string_view(kJunk, sizeof(kJunk) - 1))) {
            zado::error("cannot write junk output (ZADO_JUNK_OUTPUT=%s)", getenv("ZADO_JUNK_OUTPUT"));
            return fail(output);
        }
        return 0;
    }

    std::string why;
    if (!zado::parseOptions(argc, argv, options, why)) {
        zado::error("%s", why.c_str());
        return fail(outputArgument(argc, argv));
    }
    const std::string bin = zado::selfDir();
    if (options.version) {
        printf("Tovu %s version %s (%s-llvm-%s)\n", zado::g_programName.c_str(), kDriverVersion, kDriverVersion,
               ZADO_LLVM_VERSION);
        printf("LLVM version %s\n", ZADO_LLVM_VERSION);
        printf("InstalledDir: %s\n", bin.c_str());
        return 0;
    }
    if (options.output == zado::OutputKind::None) {
        zado::error("no output kind given (--device-bc, --emit-bc, -device-bc, --link, -device-obj, -device-bin "
                    "or --fatbin)");
        return fail(options.outputPath);
    }
    if (options.outputPath.empty()) {
        zado::error("no output file given (-o)");
        return 1;
    }
    if (options.inputs.empty()) {
        zado::error("no input files");
        return fail(options.outputPath);
    }

    int codeObjectVersion = 4;
    if (const char* v = getenv("ZADO_CODE_OBJECT_VERSION"); v && *v) {
        if (strcmp(v, "2") == 0 || strcmp(v, "3") == 0 || strcmp(v, "4") == 0) {
            codeObjectVersion = v[0] - '0';
        } else {
            zado::error("ZADO_CODE_OBJECT_VERSION must be 2, 3 or 4, not '%s'", v);
            return fail(options.outputPath);
        }
    }

    zado::Tools tools{ZADO_CLANG, ZADO_LLVM_LINK, ZADO_LLC, ZADO_LLVM_MC, ZADO_LD_LLD, ZADO_LLVM_OBJCOPY,
                      ZADO_LLVM_DIS, bin + "/../../include/tovu_runtime.h"};
    // The linker installed beside the driver is the one whose version the
    // runtime compares code objects with.
    if (access((bin + "/ld.lld").c_str(), X_OK) == 0) tools.lld = bin + "/ld.lld";
    if (access(tools.prelude.c_str(), R_OK) != 0) {
        zado::error("the dialect prelude %s is missing", tools.prelude.c_str());
        return fail(options.outputPath);
    }

    zado::WorkDir work;
    if (!work.create()) {
        zado::error("cannot create a work folder: %s", strerror(errno));
        return fail(options.outputPath);
    }
    std::string result;
    zado::Builder builder(options, tools, work, codeObjectVersion);
    if (!builder.run(result)) return fail(options.outputPath);
    if (!zado::writeFile(options.outputPath, result)) {
        zado::error("cannot write %s: %s", options.outputPath.c_str(), strerror(errno));
        return fail(options.outputPath);
    }
    return 0;
}
