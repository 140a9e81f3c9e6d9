/*
 * Holds the three read-only tables of option rows and the list steps that use them.
 * TransformOptions rewrites runtime-compilation options in place through the first row that
 * matches each one. FilterOptions drops every option that a row's long or short form begins.
 * PrepareProgramOptions is the program-build path: trim, split at blanks, drop the OpenCL table's
 * options, add a default language standard, then join "-I" with its directory. The tables are the
 * only state shared between calls, and all of it is read-only.
 */
#include "vqc_option.h"

#include <cstddef>

#include "utils/tool.h"

namespace vqc {

// Built at load time in this order, and only read afterwards.
const std::vector<CompilerOption> transformedRtcCompilerOptions = {
    {"--device-debug", "-G", "--device-debug"},
    {"--generate-line-info", "-lineinfo", "--generate-line-info"},
    {"--define-macro", "-D", "-D"},
    {"--undefine-macro", "-U", "-U"},
    {"--include-path", "-I", "-I"},
    {"--pre-include", "-include", "-include"},
    {"--std", "-std", "-std"},
    {"--disable-warnings", "-w", "-w"},
    {"--fmad", "-fmad", "-fmad"},
    {"--use_fast_math", "-use_fast_math", "-use-fast-math"},
    {"--ftz", "-ftz", "-ftz"},
    {"--prec-sqrt", "-prec-sqrt", "-prec-sqrt"},
    {"--prec-div", "-prec-div", "-prec-div"},
    {"--optimization-info", "-opt-info", "-opt-info"},
    {"--relocatable-device-code=true", "-rdc=true", "-fgpu-rdc"},
    {"--compile", "-c", "-c"},
    {"--device-w", "-dw", "-c"},
};

// Only the long and short forms of these rows are read, by FilterOptions, so their empty driver
// forms are never used. Matching is by prefix, so the "-rdc=false" row removes "-rdc=false" but
// leaves "-rdc=true" for the transformed table.
const std::vector<CompilerOption> filteredRtcCompilerOptions = {
    {"--gpu-architecture", "-arch", ""},
    {"--extensible-whole-program", "-ewp", ""},
    {"--dopt", "-dopt", ""},
    {"--ptxas-options", "-Xptxas", ""},
    {"--maxrregcount", "-maxrregcount", ""},
    {"--extra-device-vectorization", "-extra-device-vectorization", ""},
    {"--modify-stack-limit", "-modify-stack-limit", ""},
    {"--dlink-time-opt", "-dlto", ""},
    {"--no-source-include", "-no-source-include", ""},
    {"--builtin-move-forward", "-builtin-move-forward", ""},
    {"--builtin-initializer-list", "-builtin-initializerlist", ""},
    {"--restrict", "-restrict", ""},
    {"--device-as-default-execution-space", "-default-device", ""},
    {"--device-int128", "-device-int128", ""},
    {"--version-ident", "-dQ", ""},
    {"--display-error-number", "-err-no", ""},
    {"--no-display-error-number", "-no-err-no", ""},
    {"--diag-error", "-diag-error", ""},
    {"--diag-suppress", "-diag-suppress", ""},
    {"--diag-warn", "-diag-warn", ""},
    {"--relocatable-device-code=false", "-rdc=false", ""},
};

// The short form has no leading "-".
const std::vector<CompilerOption> filteredCLCompilerOptions = {
    {"-create-library", "create-library", ""},
};

namespace {

// The size test comes first, so compare never reads past the end of text. An empty prefix begins
// every text, so a row with an empty long or short form would match every option.
bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Driver forms that take their value joined, with no "=" between.
bool takesJoinedValue(const std::string& zadoForm) {
    // Only these four driver forms have the "=" after their long form dropped by transformOne.
    return zadoForm == "-D" || zadoForm == "-U" || zadoForm == "-I" || zadoForm == "-include";
}

// Rows are tried in table order and the first match wins, long form before short form within a
// row. For example, "-lineinfo" fails every earlier row and matches the short form of the second
// row, so it becomes "--generate-line-info". "-DFOO" matches the short form "-D" and is replaced
// by "-D", so it is unchanged. An option that matches no row, including an empty one, is left as
// it is.
void transformOne(std::string& option) {
    for (const CompilerOption& row : transformedRtcCompilerOptions) {
        size_t matched = 0;
        if (beginsWith(option, row.longOptionName_)) {
            matched = row.longOptionName_.size();
            // matched < option.size() keeps the index in range when the option is exactly the long
            // form, as in "--include-path" with nothing after it.
            if (takesJoinedValue(row.zadoOptionName_) && matched < option.size() && option[matched] == '=')
                ++matched;
        } else if (beginsWith(option, row.shortOptionName_)) {
            matched = row.shortOptionName_.size();
        } else {
            continue;
        }
        // Only the matched leading part is replaced, so any value after it stays: "-use_fast_math"
        // becomes "-use-fast-math".
        option.replace(0, matched, row.zadoOptionName_);
        return;
    }
}

}  // namespace

// Each option is tested against every row until one matches, so the cost grows with options times
// rows.
void FilterOptions(std::vector<std::string>& options, const std::vector<CompilerOption>& table) {
    // By index: the option that moves into an erased place is examined next.
    size_t i = 0;
    while (i < options.size()) {
        bool removed = false;
        for (const CompilerOption& row : table) {
            if (beginsWith(options[i], row.longOptionName_) || beginsWith(options[i], row.shortOptionName_)) {
                removed = true;
                break;
            }
        }
        if (removed)
            options.erase(options.begin() + static_cast<std::ptrdiff_t>(i));
        else
            ++i;
    }
}

// The count is taken before the loop, so the "-c" entries appended for "-dc" are never themselves
// visited.
void TransformOptions(std::vector<std::string>& options) {
    // By index, over the options present at the start: the appended "-c"
    // entries may reallocate the list and need no treatment.
    const size_t count = options.size();
    for (size_t i = 0; i < count; ++i) {
        // The reference is taken again on each pass, because an earlier push_back may have moved
        // the strings.
        std::string& option = options[i];
        // For an option made only of spaces, find_first_not_of gives npos and erase(0, npos)
        // empties it. The empty option then matches no row in transformOne and stays empty.
        option.erase(0, option.find_first_not_of(' '));
        if (option == "--device-c" || option == "-dc") {
            option = "-fgpu-rdc";
            // push_back may reallocate, so `option` must not be used after this line; continue
            // leaves the pass at once.
            options.push_back("-c");
            continue;
        }
        transformOne(option);
    }
}

bool CopyOptions(int numOptions, const char* const* options, std::vector<std::string>& out) {
    out.clear();
    // The null check on options only matters when numOptions > 0; zero options with a null array
    // is accepted and gives an empty list.
    if (numOptions < 0 || (numOptions > 0 && options == nullptr)) return false;
    // The cast is done only after the negative case has been refused, so it cannot wrap.
    out.reserve(static_cast<size_t>(numOptions));
    for (int i = 0; i < numOptions; ++i) {
        if (options[i] == nullptr) {
            out.clear();
            return false;
        }
        out.emplace_back(options[i]);
    }
    return true;
}

void TrimOptions(std::vector<std::string>& options) {
    for (std::string& option : options) deleteSpecialChar(option);
}

// Options holding no blank are moved whole. The moved-from strings left in `options` are discarded
// by the swap at the end.
void SplitOption(std::vector<std::string>& options) {
    std::vector<std::string> result;
    result.reserve(options.size());
    std::vector<std::string> pieces;
    for (std::string& option : options) {
        if (option.find(' ') == std::string::npos) {
            result.push_back(std::move(option));
            continue;
        }
        stringSpilt(option, ' ', pieces);
        for (std::string& piece : pieces) result.push_back(std::move(piece));
    }
    options.swap(result);
}

void AddOptionsForCL(std::vector<std::string>& options, CL_OPERATION_TYPE operation, Language language,
                     bool fromSourceOnly) {
    // A link never gets the default standard, whatever its language.
    if (operation != OPERATION_TYPE_BUILD && operation != OPERATION_TYPE_COMPILE) return;
    if (language != OPENCL || !fromSourceOnly) return;
    for (const std::string& option : options)
        if (option.find("-cl-std") != std::string::npos) return;
    options.push_back("-cl-std=CL1.2");
}

// Empty options are dropped before the joining pass. So {"-I", "", "inc"} becomes {"-Iinc"}, not
// {"-I", "inc"}.
void ParseOptions(std::vector<std::string>& options) {
    std::vector<std::string> kept;
    kept.reserve(options.size());
    for (std::string& option : options)
        if (!option.empty()) kept.push_back(std::move(option));
    options.clear();
    for (size_t i = 0; i < kept.size(); ++i) {
        // Only an exact "-I" joins; "-Idir" is already joined and passes through unchanged.
        if (kept[i] == "-I" && i + 1 < kept.size()) {
            options.push_back("-I" + kept[i + 1]);
            ++i;
        } else {
            options.push_back(std::move(kept[i]));
        }
    }
}

// The order matters. Splitting before filtering lets "-create-library" be found when it came
// inside a text holding several options. Joining comes last, so "-I dir", split into "-I" and
// "dir", ends as "-Idir".
std::vector<std::string> PrepareProgramOptions(std::vector<std::string> options, CL_OPERATION_TYPE operation,
                                               Language language, bool fromSourceOnly) {
    TrimOptions(options);
    SplitOption(options);
    FilterOptions(options, filteredCLCompilerOptions);
    AddOptionsForCL(options, operation, language, fromSourceOnly);
    ParseOptions(options);
    return options;
}

}  // namespace vqc
