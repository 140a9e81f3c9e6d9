// The name utilities of runtime compilation and the reduction of name
// expressions on arbitrary texts (the whole input is one text, NUL bytes
// included), with the properties each of them promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vqc_rtc.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool isSubstring(const std::string& part, const std::string& whole) { return whole.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The value is what follows the first "=".
    const std::string value = vqc::GetValueOf(text);
    const size_t equals = text.find('=');
    check(equals == std::string::npos ? value.empty() : value == text.substr(equals + 1));

    // The reduced expression is a piece of the expression.
    const std::string normalised = vqc::NormaliseNameExpression(text);
    check(isSubstring(normalised, text));

    // The name stops at the first NUL, as a C text would.
    const std::string name(text.c_str());
    char* demangled = vqc::Demangle(name.c_str());
    const std::string reduced = vqc::HandleMangledName(text);
    if (demangled == nullptr) {
        check(reduced == text);
        return 0;
    }
    std::string full(demangled);
    free(demangled);
    if (full.find(".kd") != std::string::npos) {
        check(reduced.empty());
        return 0;
    }
    if (full.compare(0, 5, "void ") == 0) full.erase(0, 5);
    // A front part of the demangled text, ending before a "(" or on a ">".
    check(full.compare(0, reduced.size(), reduced) == 0);
    check(reduced == full || full[reduced.size()] == '(' || (!reduced.empty() && reduced.back() == '>'));
    return 0;
}
