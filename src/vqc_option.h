// Compiler options of online programs and runtime compilation: the three
// translation tables (long and short option forms to the compiler driver's
// form, or to nothing), the two operations that apply them, and the steps
// that turn the option texts of a program build into the driver's list.
//
// Everything here works only on the list it is given and on the tables,
// which are built at load time and only read afterwards; no operation takes
// a lock or logs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vqc/vqc_global.h"

namespace vqc {

// One row of a table: the long form ("--define-macro"), the short form
// ("-D") and the form handed to the driver ("-D"; empty in the tables of
// removed options).
class CompilerOption {
public:
    CompilerOption(std::string longOptionName, std::string shortOptionName, std::string zadoOptionName)
        : longOptionName_(std::move(longOptionName)),
          shortOptionName_(std::move(shortOptionName)),
          zadoOptionName_(std::move(zadoOptionName)) {}

    std::string longOptionName_;
    std::string shortOptionName_;
    std::string zadoOptionName_;
};

// Runtime-compilation options rewritten for the driver (17 rows).
extern const std::vector<CompilerOption> transformedRtcCompilerOptions;
// Runtime-compilation options the driver must not see (21 rows).
extern const std::vector<CompilerOption> filteredRtcCompilerOptions;
// OpenCL program-build options the driver must not see (one row).
extern const std::vector<CompilerOption> filteredCLCompilerOptions;

// Removes, in place, every option that begins with the long or the short
// form of some row of `table` (a case-sensitive prefix test); the others
// keep their order.
void FilterOptions(std::vector<std::string>& options, const std::vector<CompilerOption>& table);

// Rewrites runtime-compilation options into the driver's form, in place.
// Each option present at the start, in order: leading spaces (' ' only) are
// removed; exactly "--device-c" or "-dc" becomes "-fgpu-rdc" and appends one
// "-c" at the end of the list; otherwise the first row (table order, long
// form before short form) whose form begins the option has that leading part
// replaced by its driver form, the rest kept. When the long form of a row
// whose driver form is "-D", "-U", "-I" or "-include" is followed by "=",
// that "=" goes too ("--define-macro=N=1" gives "-DN=1", not "-D=N=1", which
// a compiler would read as a macro N defined as "=1").
void TransformOptions(std::vector<std::string>& options);

// What a program build is asked to do.
enum CL_OPERATION_TYPE {
    OPERATION_TYPE_BUILD = 0,
    OPERATION_TYPE_COMPILE = 1,
    OPERATION_TYPE_LINK = 2,
};

// Copies the first numOptions option texts. False when numOptions is
// negative, when options is null while numOptions is positive, or when one
// of those texts is null; `out` is then left empty.
bool CopyOptions(int numOptions, const char* const* options, std::vector<std::string>& out);

// The option steps of a program build, each in place:
// trims blanks, tabs, line feeds and carriage returns from both ends of
// every option;
void TrimOptions(std::vector<std::string>& options);
// replaces an option holding a blank by its non-empty pieces between blanks;
void SplitOption(std::vector<std::string>& options);
// appends "-cl-std=CL1.2" for a build or compile of an OpenCL program made
// from source alone (no added binary), unless some option contains
// "-cl-std"; a C++-dialect program never gets it, since a compiler given it
// reads the source as OpenCL C;
void AddOptionsForCL(std::vector<std::string>& options, CL_OPERATION_TYPE operation, Language language,
                     bool fromSourceOnly);
// drops empty options and joins an option that is exactly "-I" with the one
// after it ("-I" as the last option stays as it is).
void ParseOptions(std::vector<std::string>& options);

// All the steps in order: trim, split, remove the OpenCL table's options,
// the default language standard, "-I" joining. `fromSourceOnly`: the
// program has source text and no added binary (none, or a first one of
// size 0).
std::vector<std::string> PrepareProgramOptions(std::vector<std::string> options, CL_OPERATION_TYPE operation,
                                               Language language, bool fromSourceOnly);

}  // namespace vqc
