// The LLVM-version search over linker output and ".comment" sections, and
// the pattern search it rests on, checked against std::regex on inputs
// small enough for it.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "utils/tool.h"
#include "utils/versionPattern.h"
#include "vqanalyzer.h"

namespace {

const char* const kPatterns[] = {
    // The library's own.
    "LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)",
    "Linker:\\sLLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)",
    // Other shapes the search accepts.
    "a(b*)c",
    "([0-9]*)0",
    "(x?)x",
    "([^ ]+) ",
    "(\\d+)\\D",
    "\\S+(\\.)\\S",
    "(.)b",
    "L+(D?)\\s*([0-9]+)",
    "([A-Za-z]+):\\s*(\\d?)",
};
constexpr size_t kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);
constexpr size_t kReferenceLimit = 512;

const std::vector<std::regex>& references() {
    static const std::vector<std::regex> compiled = [] {
        std::vector<std::regex> all;
        for (const char* p : kPatterns) all.emplace_back(p, std::regex::ECMAScript);
        return all;
    }();
    return compiled;
}

bool isVersionText(const std::string& text) {
    int dots = 0;
    bool digit = false;
    for (char c : text) {
        if (c == '.') {
            if (!digit) return false;
            ++dots;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    return dots == 2 && digit;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqlog::api::setCaptureHook([](int, const std::string&, const std::string&) {});
    references();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks a further pattern; the version patterns run on
    // every input.
    const size_t extra = 2 + data[0] % (kPatternCount - 2);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    for (size_t p : {size_t(0), size_t(1), extra}) {
        std::string out = "\x01unset";
        bool found = regexParsesBuffer(out, text, length, kPatterns[p]);
        if (!found && out != "\x01unset") abort();
        if (found && p < 2) {
            if (!isVersionText(out)) abort();
            LlvmVersionInfo version;
            (void)parseLlvmVersion(out, version);
        }
        if (length <= kReferenceLimit) {
            std::cmatch match;
            bool expected = std::regex_search(text, text + length, match, references()[p]);
            if (expected != found) abort();
            if (found && match[1].str() != out) abort();
        }
    }
    return 0;
}
