/*
 * Turns the driver's argument vector into an Options record, stopping at the first argument it
 * cannot use and leaving the message in why. A first pass only looks for
 * -forward-unknown-to-compiler, so that switch applies wherever it stands. The main pass then
 * matches each argument against fixed tables. Output switches set the output kind, tolerated
 * switches are dropped, and source switches collect in sourceFlags for clang. Optimisation levels
 * go to optLevel, linker values to linkerFlags, and forwarded unknown options to codegenFlags.
 * Arguments without a leading dash are inputs.
 */
#include "options.h"

#include <algorithm>
#include <cstring>

#include "arch.h"

namespace zado {

namespace {

// A string shorter than the prefix compares unequal, so "-D" does not count as starting with
// "-include".
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// Switches that are accepted and change nothing in this toolchain: relocatable
// device code is always on, inputs are always device code, and the numeric
// switches select code generation details the stand-in target does not have.
const char* const kAccepted[] = {
    "-fgpu-rdc",      "-tovu-link",    "--tovu-link", "-input-is-device", "--input-is-device",
    "-forward-unknown-to-compiler", "-c", "--static-var-no-mangle", "-use-fast-math",
};
// These match either bare or as "name=value". A bare match consumes no following argument.
const char* const kAcceptedWithValue[] = {"-fmad", "-ftz", "-prec-sqrt", "-prec-div", "-opt-info"};

// OpenCL C build options, handed to clang with every source as they are: as
// with a clang-based driver, they make clang read C++ as OpenCL C.
const char* const kOpenclOptions[] = {
    "-cl-opt-disable",         "-cl-strict-aliasing",       "-cl-single-precision-constant",
    "-cl-finite-math-only",    "-cl-kernel-arg-info",       "-cl-unsafe-math-optimizations",
    "-cl-fast-relaxed-math",   "-cl-mad-enable",            "-cl-no-signed-zeros",
    "-cl-denorms-are-zero",    "-cl-fp32-correctly-rounded-divide-sqrt", "-cl-uniform-work-group-size",
    "-cl-no-stdinc",
};

// Several spellings share one kind, so repeating Bitcode switches such as "--device-bc --link" is
// allowed.
struct OutputSwitch {
    const char* name;
    OutputKind kind;
};
const OutputSwitch kOutputs[] = {
    {"--device-bc", OutputKind::Bitcode}, {"--emit-bc", OutputKind::Bitcode}, {"-device-bc", OutputKind::Bitcode},
    {"--link", OutputKind::Bitcode},      {"-device-obj", OutputKind::Object}, {"-device-bin", OutputKind::Executable},
    {"--fatbin", OutputKind::Fatbin},
};

// N is deduced from the array, so the lists need no terminating entry; the comparison is exact,
// not by prefix.
template <size_t N>
bool inList(const std::string& a, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* s) { return a == s; });
}

}  // namespace

// o.opencl must be set before the call, because it picks the default language. On failure o is
// left partly filled.
bool parseOptions(int argc, char** argv, Options& o, std::string& why) {
    // Scanned ahead of the main loop so that unknown options placed before this switch are also
    // forwarded rather than rejected.
    bool forwardUnknown = false;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "-forward-unknown-to-compiler") == 0) forwardUnknown = true;
    // Only a default: any later -x replaces it, and the last -x wins for all inputs.
    o.language = o.opencl ? Language::OpenCL : Language::Tovu;

    // Spelling of the last output switch seen, used only to name both switches in the conflict
    // message.
    const char* outputSwitch = nullptr;
    // Advances i past the value so the main loop does not read it again. Fails only when the
    // switch is the last argument; an empty value is accepted here and checked by callers.
    auto value = [&](int& i, const std::string& name, std::string& out) {
        if (i + 1 >= argc) {
            why = "missing value after '" + name + "'";
            return false;
        }
        out = argv[++i];
        return true;
    };

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.empty()) continue;  // left over from option rewriting; means nothing
        if (a == "--version") {
            o.version = true;
            continue;
        }
        if (a == "-o") {
            // A second -o is an error even when it names the same path.
            if (!o.outputPath.empty()) {
                why = "more than one '-o'";
                return false;
            }
            if (!value(i, a, o.outputPath)) return false;
            if (o.outputPath.empty()) {
                why = "empty output path";
                return false;
            }
            continue;
        }
        if (a == "-x") {
            std::string lang;
            if (!value(i, a, lang)) return false;
            if (lang == "tovu") o.language = Language::Tovu;
            else if (lang == "cl") o.language = Language::OpenCL;
            else {
                why = "unsupported language '" + lang + "' after -x (expected tovu or cl)";
                return false;
            }
            continue;
        }
        const OutputSwitch* out = nullptr;
        for (const OutputSwitch& s : kOutputs)
            if (a == s.name) out = &s;
        if (out) {
            // Example: "--link -device-obj" asks for Bitcode then Object and fails here;
            // "--emit-bc --device-bc" passes.
            if (o.output != OutputKind::None && o.output != out->kind) {
                why = std::string("'") + outputSwitch + "' and '" + a + "' ask for different outputs";
                return false;
            }
            o.output = out->kind;
            outputSwitch = out->name;
            // Only these two spellings allow source inputs; "-device-bc" and "--link" produce
            // Bitcode from existing device code. Once set, the flag stays set.
            if (a == "--device-bc" || a == "--emit-bc") o.compileSources = true;
            continue;
        }
        if (inList(a, kAccepted)) continue;
        bool acceptedValue = false;
        for (const char* s : kAcceptedWithValue)
            if (a == s || (startsWith(a, s) && a[strlen(s)] == '=')) acceptedValue = true;
        if (acceptedValue) continue;

        if (a == "--generate-line-info") {
            o.sourceFlags.push_back("-gline-tables-only");
        } else if (a == "--device-debug" || a == "-g") {
            o.sourceFlags.push_back("-g");
        } else if (a == "-w" || a == "-Werror") {
            o.sourceFlags.push_back(a);
        } else if (startsWith(a, "--offload-arch=")) {
            // 15 is the length of "--offload-arch=".
            std::string arch = a.substr(15);
            if (!triplePrefixOf(arch)) {
                why = "unknown offload architecture '" + arch + "'";
                return false;
            }
            // Repeats are dropped and the first-seen order is kept.
            if (std::find(o.archs.begin(), o.archs.end(), arch) == o.archs.end()) o.archs.push_back(arch);
        } else if (a == "-Xtovu-device-linker") {
            std::string v;
            if (!value(i, a, v)) return false;
            o.linkerFlags.push_back(v);
        } else if (startsWith(a, "-D") || startsWith(a, "-U") || startsWith(a, "-I") || startsWith(a, "-include")) {
            // Handed to clang as given, joined value and all: "-D=N=1"
            // defines N as "=1" there, and "-include=a.h" names "=a.h".
            size_t nameLength = startsWith(a, "-include") ? 8 : 2;
            // Joined form: "-DN=1" or "-Ifoo" is passed on as one argument. A bare "-D" takes the
            // next argument instead, giving "-D", "N=1".
            if (a.size() > nameLength) {
                o.sourceFlags.push_back(a);
                continue;
            }
            std::string v;
            if (!value(i, a, v)) return false;
            // The separate form must carry a non-empty value; "-I ''" is rejected.
            if (v.empty()) {
                why = "missing value after '" + a + "'";
                return false;
            }
            o.sourceFlags.push_back(a);
            o.sourceFlags.push_back(v);
        } else if (startsWith(a, "-std=") || startsWith(a, "-cl-std=") || inList(a, kOpenclOptions)) {
            o.sourceFlags.push_back(a);
        } else if (a == "-O0" || a == "-O1" || a == "-O2" || a == "-O3" || a == "-Os" || a == "-Oz") {
            // The last level given wins; a bare "-O" means "-O1".
            o.optLevel = a;
        } else if (a == "-O") {
            o.optLevel = "-O1";
        } else if (a[0] == '-') {
            // a[0] is safe to read because empty arguments were skipped at the top of the loop.
            if (!forwardUnknown) {
                why = "unknown argument '" + a + "'";
                return false;
            }
            o.codegenFlags.push_back(a);
        } else {
            // Inputs are only recorded here; nothing checks that the files exist.
            o.inputs.push_back(a);
        }
    }
    return true;
}

}  // namespace zado
