// Runtime compilation without programs: the declarations made for name
// expressions, the process-wide table and the storage of lowered names, the
// name utilities and the option list of a compile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "vqc_rtc.h"

namespace {

using Options = std::vector<std::string>;

// Symbol names are the fixed prefix followed by the decimal index, with no padding, so the largest
// 32-bit index appears in full. The declaration begins with a newline so that it can be appended
// directly after existing source text.
TEST(RtcNames, DeclarationOfAnExpression) {
    EXPECT_EQ(vqc::RtcSymbolName(0), "__vqrtc_0");
    EXPECT_EQ(vqc::RtcSymbolName(4294967295u), "__vqrtc_4294967295");
    EXPECT_EQ(vqc::RtcDeclaration("__vqrtc_12", "&k<float>"), "\nextern \"C\" constexpr auto __vqrtc_12=&k<float>;");
}

// Normalising drops one leading "&", so "&&k" becomes "&k". A trailing ")" is removed together
// with everything before the first "(". For example, "f(x)" gives "(x". If there is no "(" before
// the ")", nothing is left, as with "k)".
TEST(RtcNames, NormalisedExpressions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&k<float>", "k<float>"},
        {"k<int>", "k<int>"},
        {"&&k", "&k"},
        // A trailing ")" goes with everything before the first "(".
        {"f(x)", "(x"},
        {"(&k<float>)", "(&k<float>"},
        {"&(k)", "(k"},
        {"k)", ""},
        {")", ""},
        {"&", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vqc::NormaliseNameExpression(in), out) << in;
}

// An entry's index is the table size when its text first arrives. Adding the same text again
// returns that index without creating a new entry.
TEST(RtcNames, TableNumbersEachDistinctTextOnceInOrderOfArrival) {
    vqc::NameExpressionTable table;
    EXPECT_EQ(vqc::AddNameExpressionEntry(table, "&k<float>"), 0u);
    EXPECT_EQ(vqc::AddNameExpressionEntry(table, "k<int>"), 1u);
    EXPECT_EQ(vqc::AddNameExpressionEntry(table, "&k<float>"), 0u);
    // Texts are kept exactly: a blank makes another entry.
    EXPECT_EQ(vqc::AddNameExpressionEntry(table, "&k<float> "), 2u);
    ASSERT_EQ(table.size(), 3u);
    // Each entry holds the normalised text, the lowered name and the index. The lowered name is
    // still empty straight after the entry is added.
    const auto& [normalised, lowered, index] = table.at("&k<float>");
    EXPECT_EQ(normalised, "k<float>");
    EXPECT_EQ(lowered, "");
    EXPECT_EQ(index, 0u);
}

// A pointer handed out keeps reading its own name whatever is stored after
// it, however the store grows.
TEST(RtcNames, StoredNamesKeepTheirAddress) {
    // Intern gives back the same pointer for equal text, whether it is passed as a literal or as a
    // std::string. Equal names can therefore be compared by address.
    vqc::LoweredNameStore store;
    const char* first = store.Intern("_Z1kIfEvPT_");
    EXPECT_STREQ(first, "_Z1kIfEvPT_");
    EXPECT_EQ(store.Intern(std::string("_Z1kIfEvPT_")), first);
    const char* other = store.Intern("_Z1kIiEvPT_");
    EXPECT_NE(other, first);
    // Five thousand distinct names make the store grow many times. The pointers taken before this
    // loop must still read their own text afterwards.
    for (int i = 0; i < 5000; ++i) store.Intern("_Z1gILi" + std::to_string(i) + "EEvPi");
    EXPECT_STREQ(first, "_Z1kIfEvPT_");
    EXPECT_STREQ(other, "_Z1kIiEvPT_");
    EXPECT_EQ(store.Intern("_Z1kIfEvPT_"), first);
    // The count is 5002: the two names interned before the loop plus the 5000 from it.
    // Re-interning an existing name adds nothing.
    EXPECT_EQ(store.size(), 5002u);
}

TEST(RtcNames, DemangleAndValueOf) {
    // Null, truncated and malformed inputs all give null. A successful result is heap text that
    // the caller releases with free.
    EXPECT_EQ(vqc::Demangle(nullptr), nullptr);
    EXPECT_EQ(vqc::Demangle("_Z"), nullptr);
    EXPECT_EQ(vqc::Demangle("_Z1kIfEv<"), nullptr);
    char* text = vqc::Demangle("_Z1kIfEvPT_");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "void k<float>(float*)");
    free(text);

    // The value is everything after the first "=". An option without "=" gives an empty value, and
    // so does one where nothing follows the "=".
    const std::vector<std::pair<std::string, std::string>> values = {
        {"-DN=1", "1"}, {"--define-macro=N=1", "N=1"}, {"--std=c++17", "c++17"}, {"-w", ""}, {"-D=", ""}, {"", ""}, {"=", ""},
    };
    for (const auto& [in, out] : values) EXPECT_EQ(vqc::GetValueOf(in), out) << in;
}

// The name is demangled, a leading "void " is dropped, and the text is cut after the ">" that
// closes the first "<". For example, "void k<float>(float*)" becomes "k<float>".
TEST(RtcNames, MangledNamesReduceToQualifiedNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"_Z1kIfEvPT_", "k<float>"},
        {"_Z1kIiEvPT_", "k<int>"},
        {"_Z1gILi3EEvPi", "g<3>"},
        {"_Z1kPi", "k"},
        {"_ZN2ns1kEPi", "ns::k"},
        // Nested arguments: cut after the ">" that closes the first "<".
        {"_Z1kI1AIiEEvPT_", "k<A<int> >"},
        {"_ZN2ns1kIiEEvPT_", "ns::k<int>"},
        // Only "void " goes from the front.
        {"_Z1hIiEiPT_", "int h<int>"},
        // Kernel descriptors give nothing.
        {"_Z1kPi.kd", ""},
        // Names that do not demangle come back as they are.
        {"k", "k"},
        {"plain_kernel", "plain_kernel"},
        {"_Z1kIfEv<", "_Z1kIfEv<"},
        {"", ""},
        // operator<: a "<" closed nowhere leaves the text whole.
        {"_Zlt1AS_", "operator<(A, A)"},
        {"_Zls1AS_", "operator<<(A, A)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vqc::HandleMangledName(in), out) << in;
}

// The whole list a compile hands to the build.
TEST(RtcCompileOptions, ListsForCallersDevicesAndEnvironment) {
    const std::unordered_map<int, std::string> oneDevice = {{0, "vorta1500"}};
    const std::unordered_map<int, std::string> noDevices;
    const std::unordered_map<int, std::string> idsFromOne = {{1, "vorta1000"}, {2, "vorta1500"}};
    const std::unordered_map<int, std::string> renamed = {{0, "vorta1004"}};
    // Every compile gets these three macros. They go after the translated caller options and
    // before the architecture and include options.
    const Options tail = {"-D__TOVUCC_RTC__", "-D__TOVUCC_VER_MAJOR__=1", "-D__TOVUCC_VER_MINOR__=0"};
    // Builds each expected list in a fixed order: "-I." first, then the translated caller options,
    // then the shared macros, then the per-case tail.
    auto list = [&](Options head, Options rest) {
        Options all = {"-I."};
        all.insert(all.end(), head.begin(), head.end());
        all.insert(all.end(), tail.begin(), tail.end());
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    struct Case {
        const char* what;
        Options options;
        // Held by reference. This is valid because the device maps declared above outlive the
        // cases vector.
        const std::unordered_map<int, std::string>& devices;
        int current;
        std::string includeDir;
        const char* zeph;
        const char* tovu;
        Options expected;
    };
    // Caller options are trimmed of whitespace before being translated. " -G " becomes
    // "--device-debug", "--device-c" and "-dc" both become "-fgpu-rdc" and "-c", and "-arch=x" is
    // dropped. An architecture is added only when the caller gave none and the current id is a key
    // in the device map. A non-null zeph path, even an empty one, wins over tovu.
    const std::vector<Case> cases = {
        {"the worked example", {" -G ", "--device-c", "-arch=x"}, oneDevice, 0, "/src/", "/z", nullptr,
         list({"--device-debug", "-fgpu-rdc", "-c"},
              {"--offload-arch=vorta1500", "--static-var-no-mangle", "-I/src/", "-I/z/include"})},
        {"no options", {}, oneDevice, 0, "", nullptr, nullptr,
         list({}, {"--offload-arch=vorta1500", "--static-var-no-mangle"})},
        {"-dc and a tab", {"\t-dc\n"}, oneDevice, 0, "", nullptr, nullptr,
         list({"-fgpu-rdc", "-c"}, {"--offload-arch=vorta1500", "--static-var-no-mangle"})},
        {"the caller's architecture", {"--offload-arch=vorta1000"}, oneDevice, 0, "", nullptr, nullptr,
         list({"--offload-arch=vorta1000"}, {"--static-var-no-mangle"})},
        {"no devices", {}, noDevices, 0, "", nullptr, nullptr, list({}, {"--static-var-no-mangle"})},
        {"devices 1 and 2, current 0", {}, idsFromOne, 0, "", nullptr, nullptr,
         list({}, {"--static-var-no-mangle"})},
        {"devices 1 and 2, current 2", {}, idsFromOne, 2, "", nullptr, nullptr,
         list({}, {"--offload-arch=vorta1500", "--static-var-no-mangle"})},
        {"current 5 of one", {}, oneDevice, 5, "", nullptr, nullptr, list({}, {"--static-var-no-mangle"})},
        {"current -1", {}, oneDevice, -1, "", nullptr, nullptr, list({}, {"--static-var-no-mangle"})},
        {"vorta1004", {}, renamed, 0, "", nullptr, nullptr,
         list({}, {"--offload-arch=vorta1000", "--static-var-no-mangle"})},
        {"a long macro form", {"--define-macro=N=1"}, noDevices, 0, "", nullptr, nullptr,
         list({"-DN=1"}, {"--static-var-no-mangle"})},
        {"empty options stay", {"", "  "}, noDevices, 0, "", nullptr, nullptr,
         list({"", ""}, {"--static-var-no-mangle"})},
        {"both paths: the first wins", {}, noDevices, 0, "", "/z", "/t",
         list({}, {"--static-var-no-mangle", "-I/z/include"})},
        {"an empty first path still counts", {}, noDevices, 0, "", "", "/t",
         list({}, {"--static-var-no-mangle", "-I/include"})},
        {"the second path alone", {}, noDevices, 0, "/inc/", nullptr, "/t",
         list({}, {"--static-var-no-mangle", "-I/inc/", "-I/t/tools/lomavrent/include"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The trace names the failing case, because every case runs through the same single
        // expectation.
        EXPECT_EQ(vqc::RtcCompileOptions(c.options, c.devices, c.current, c.includeDir, c.zeph, c.tovu), c.expected);
    }
}

}  // namespace
