// Compiler option handling on arbitrary option texts: the option steps of a
// program build and both table operations, with the properties each of them
// promises, the option list of a runtime compile, and the same texts as
// names that become paths in a build folder (a program's file and header
// names). The first byte chooses the operation, the language and whether
// the program is built from source alone, and (above those) the runtime
// compile's devices and current device; the rest is split at NUL bytes into
// option texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqc_build_program.h"
#include "vqc_option.h"
#include "vqc_rtc.h"

namespace {

using Options = std::vector<std::string>;

void check(bool condition) {
    if (!condition) abort();
}

bool beginsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0 && text.size() >= prefix.size();
}

bool matchesTable(const std::string& option, const std::vector<vqc::CompilerOption>& table) {
    for (const vqc::CompilerOption& row : table)
        if (beginsWith(option, row.longOptionName_) || beginsWith(option, row.shortOptionName_)) return true;
    return false;
}

bool anyContains(const Options& options, const char* text) {
    for (const std::string& option : options)
        if (option.find(text) != std::string::npos) return true;
    return false;
}

// The options that remain are the ones matching no row, in their order.
void checkFilter(const Options& in, const std::vector<vqc::CompilerOption>& table) {
    Options expected;
    for (const std::string& option : in)
        if (!matchesTable(option, table)) expected.push_back(option);
    Options out = in;
    vqc::FilterOptions(out, table);
    check(out == expected);
}

void checkTransform(const Options& in) {
    Options out = in;
    vqc::TransformOptions(out);
    size_t appended = 0;
    for (const std::string& option : in) {
        size_t start = option.find_first_not_of(' ');
        std::string stripped = start == std::string::npos ? std::string() : option.substr(start);
        if (stripped == "-dc" || stripped == "--device-c") ++appended;
    }
    check(out.size() == in.size() + appended);
    for (size_t i = 0; i < in.size(); ++i) check(out[i].empty() || out[i][0] != ' ');
    for (size_t i = in.size(); i < out.size(); ++i) check(out[i] == "-c");
    // Driver forms are final: a second pass changes nothing.
    Options again(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(in.size()));
    vqc::TransformOptions(again);
    check(std::equal(again.begin(), again.end(), out.begin()));
}

void checkProgramSteps(const Options& in, vqc::CL_OPERATION_TYPE operation, Language language, bool fromSourceOnly) {
    Options out = vqc::PrepareProgramOptions(in, operation, language, fromSourceOnly);
    for (const std::string& option : out) {
        check(!option.empty());
        check(option.find(' ') == std::string::npos);
        check(!matchesTable(option, vqc::filteredCLCompilerOptions));
    }
    bool wantsDefault = operation != vqc::OPERATION_TYPE_LINK && language == OPENCL && fromSourceOnly;
    if (wantsDefault) check(anyContains(out, "-cl-std"));
    if (!anyContains(in, "-cl-std")) check(anyContains(out, "-cl-std") == wantsDefault);
}

// A runtime compile's list: "-I.", the caller's options trimmed, filtered
// and rewritten, the three macros, the architecture when the current id is
// a device and no option names one, "--static-var-no-mangle", then the
// include folders.
void checkRtcList(const Options& in, unsigned choice) {
    static const std::unordered_map<int, std::string> deviceSets[] = {
        {}, {{0, "vorta1500"}}, {{1, "vorta1000"}, {2, "vorta1500"}}, {{0, "vorta1004"}}};
    const auto& devices = deviceSets[choice % 4];
    const int current = static_cast<int>((choice / 4) % 4) - 1;
    const bool withPaths = (choice / 16) % 2 != 0;
    Options rewritten = in;
    vqc::TrimOptions(rewritten);
    vqc::FilterOptions(rewritten, vqc::filteredRtcCompilerOptions);
    vqc::TransformOptions(rewritten);
    Options out = vqc::RtcCompileOptions(in, devices, current, withPaths ? "/src/" : "", withPaths ? "" : nullptr,
                                         "/t");

    check(out.size() >= rewritten.size() + 6);
    check(out[0] == "-I.");
    check(std::equal(rewritten.begin(), rewritten.end(), out.begin() + 1));
    size_t at = rewritten.size() + 1;
    check(out[at++] == "-D__TOVUCC_RTC__");
    check(out[at++] == "-D__TOVUCC_VER_MAJOR__=1");
    check(out[at++] == "-D__TOVUCC_VER_MINOR__=0");
    bool named = false;
    for (const std::string& option : rewritten) named = named || beginsWith(option, "--offload-arch");
    auto device = devices.find(current);
    if (!named && device != devices.end()) {
        check(out[at++] == "--offload-arch=" + (device->second == "vorta1004" ? "vorta1000" : device->second));
    }
    check(out[at++] == "--static-var-no-mangle");
    const Options folders = withPaths ? Options{"-I/src/", "-I/include"} : Options{"-I/t/tools/lomavrent/include"};
    check(Options(out.begin() + static_cast<std::ptrdiff_t>(at), out.end()) == folders);
}

// A name is accepted exactly when no ".." climbs above the folder and
// something is left; the path it gives is the folder, then the name's parts
// with "." and empty ones gone, none of them "..".
void checkName(const std::string& name) {
    static const std::string folder = "/build";
    long depth = 0;
    bool climbs = false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/') continue;
        const std::string part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) climbs = true;
    }
    std::string path;
    const bool accepted = vqc::JoinInsideFolder(folder, name, path);
    check(accepted == (!climbs && depth > 0));
    if (!accepted) return;
    check(path.compare(0, folder.size() + 1, folder + "/") == 0);
    start = folder.size() + 1;
    for (size_t i = start; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(start, i - start);
        check(!part.empty() && part != "." && part != "..");
        start = i + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const auto operation = static_cast<vqc::CL_OPERATION_TYPE>(choice % 3);
    const Language language = (choice / 3) % 2 ? OPENCL : TOVU;
    const bool fromSourceOnly = (choice / 6) % 2 != 0;

    Options options;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == '\0') {
            options.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }

    checkProgramSteps(options, operation, language, fromSourceOnly);
    checkFilter(options, vqc::filteredRtcCompilerOptions);
    checkFilter(options, vqc::filteredCLCompilerOptions);
    checkTransform(options);
    // Runtime compilation's order: remove, then rewrite.
    Options rtc = options;
    vqc::FilterOptions(rtc, vqc::filteredRtcCompilerOptions);
    checkTransform(rtc);
    checkRtcList(options, choice / 12);
    for (const std::string& option : options) checkName(option);
    return 0;
}
