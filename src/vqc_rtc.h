// Runtime compilation: the pieces that need no program object. The symbol
// declared for each name expression, the process-wide table of name
// expressions and the storage the lowered names handed out live in, the
// option list of a runtime compile, and the name utilities.
//
// Nothing here takes a lock or logs; the registry guards the table and the
// storage with its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vqc {

class Program;

// Deletes a runtime-compilation program (the registry's table owns them).
struct RtcProgramDeleter {
    void operator()(Program* program) const;
};

// ---- Name expressions ----

// "__vqrtc_" followed by `index` in decimal.
std::string RtcSymbolName(uint32_t index);
// What a new name expression appends to the program's source:
// "\nextern \"C\" constexpr auto " + symbol + "=" + expression + ";",
// nothing after the ";".
std::string RtcDeclaration(const std::string& symbol, const std::string& expression);

// The expression reduced for the table: when it is non-empty and ends in
// ")", that ")" goes and then everything before its first "(" (all of it
// when there is none); after that one leading "&" goes.
std::string NormaliseNameExpression(const std::string& expression);

// The process-wide table: expression text -> (normalised expression,
// latest lowered name, index). Entries are never removed.
using NameExpressionTable = std::map<std::string, std::tuple<std::string, std::string, uint32_t>>;

// The text's index, adding an entry (index = the entries held before it)
// when the table has none for it.
uint32_t AddNameExpressionEntry(NameExpressionTable& table, const std::string& expression);

// Lowered names handed to callers: one node per distinct name, never
// changed or freed before the store, so a pointer handed out stays valid
// whatever later requests, from any program, find.
class LoweredNameStore {
public:
    // The store's NUL-terminated copy of `name` (the same pointer for the
    // same text every time).
    const char* Intern(const std::string& name);
    size_t size() const { return names_.size(); }

private:
    // Elements of an unordered set keep their address across rehashing.
    std::unordered_set<std::string> names_;
};

// ---- The option list of a runtime compile ----

// Completes a runtime compile's list: appends "-D__TOVUCC_RTC__",
// "-D__TOVUCC_VER_MAJOR__=1", "-D__TOVUCC_VER_MINOR__=0"; puts "-I." in
// front; appends "--offload-arch=" with the current device's architecture
// ("vorta1004" compiles as "vorta1000") unless an option already begins
// "--offload-arch" or the current id is not a device of `devices`; then
// appends "--static-var-no-mangle".
void AddOptionsForRtc(std::vector<std::string>& options, const std::unordered_map<int, std::string>& devices,
                      int currentDevice);

// Everything the compile hands to the build, from the caller's option
// texts (already copied): each trimmed, the removed forms dropped, the rest
// rewritten, AddOptionsForRtc, then "-I" + `includeDir` when that is
// non-empty, and "-I" + zephPath + "/include" when zephPath is set (even
// empty), else "-I" + tovuPath + "/tools/lomavrent/include" when tovuPath is
// set. Null means unset.
std::vector<std::string> RtcCompileOptions(std::vector<std::string> options,
                                           const std::unordered_map<int, std::string>& devices, int currentDevice,
                                           const std::string& includeDir, const char* zephPath, const char* tovuPath);

// ---- Name utilities ----

// The demangled form of a symbol name, malloc'd (the caller frees it);
// null for a null name or one that does not demangle.
char* Demangle(const char* name);
// The text after the first "=" of an option; empty when there is none.
std::string GetValueOf(const std::string& option);
// A mangled kernel name reduced to its qualified name: a name that does not
// demangle comes back unchanged; a demangled text holding ".kd" gives "";
// otherwise a leading "void " goes and the text is cut at the first "(" or
// "<": before a "(", just after the ">" that closes a "<" (nesting
// counted). A "<" that is never closed leaves the text whole.
std::string HandleMangledName(const std::string& name);

}  // namespace vqc
