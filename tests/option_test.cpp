// Compiler option tables and the option steps of program builds: lists in,
// lists out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc_option.h"

namespace {

using Options = std::vector<std::string>;

// Every form of every row of the rewrite table, alone, gives the driver's
// form: no row is shadowed by an earlier row's prefix.
TEST(OptionTables, EveryRewriteFormGivesItsDriverForm) {
    // Each pair is one input option and the single option TransformOptions must leave in its
    // place. The long and short forms of one row share a driver form, so --device-w and -dw both
    // end as -c.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--device-debug", "--device-debug"},
        {"-G", "--device-debug"},
        {"--generate-line-info", "--generate-line-info"},
        {"-lineinfo", "--generate-line-info"},
        {"--define-macro", "-D"},
        {"-D", "-D"},
        {"--undefine-macro", "-U"},
        {"-U", "-U"},
        {"--include-path", "-I"},
        {"-I", "-I"},
        {"--pre-include", "-include"},
        {"-include", "-include"},
        {"--std", "-std"},
        {"-std", "-std"},
        {"--disable-warnings", "-w"},
        {"-w", "-w"},
        {"--fmad", "-fmad"},
        {"-fmad", "-fmad"},
        {"--use_fast_math", "-use-fast-math"},
        {"-use_fast_math", "-use-fast-math"},
        {"--ftz", "-ftz"},
        {"-ftz", "-ftz"},
        {"--prec-sqrt", "-prec-sqrt"},
        {"-prec-sqrt", "-prec-sqrt"},
        {"--prec-div", "-prec-div"},
        {"-prec-div", "-prec-div"},
        {"--optimization-info", "-opt-info"},
        {"-opt-info", "-opt-info"},
        {"--relocatable-device-code=true", "-fgpu-rdc"},
        {"-rdc=true", "-fgpu-rdc"},
        {"--compile", "-c"},
        {"-c", "-c"},
        {"--device-w", "-c"},
        {"-dw", "-c"},
    };
    // The 34 pairs require exactly 17 rows in transformedRtcCompilerOptions. A row added to the
    // table without both of its forms here fails before any rewrite is tried.
    ASSERT_EQ(cases.size(), 2 * vqc::transformedRtcCompilerOptions.size());
    for (const auto& [in, out] : cases) {
        // A one-element list per form stops neighbours from hiding a wrong match, and the trailing
        // << in names the form that failed.
        Options options = {in};
        vqc::TransformOptions(options);
        EXPECT_EQ(options, Options{out}) << in;
    }
}

// Every form of the removal tables goes, alone, with a value, and several
// in a row; what matches no row stays in its place.
TEST(OptionTables, FilterRemovesEveryFormOfItsTable) {
    const Options rtcForms = {
        "--gpu-architecture", "-arch", "--extensible-whole-program", "-ewp", "--dopt", "-dopt", "--ptxas-options",
        "-Xptxas", "--maxrregcount", "-maxrregcount", "--extra-device-vectorization", "-extra-device-vectorization",
        "--modify-stack-limit", "-modify-stack-limit", "--dlink-time-opt", "-dlto", "--no-source-include",
        "-no-source-include", "--builtin-move-forward", "-builtin-move-forward", "--builtin-initializer-list",
        "-builtin-initializerlist", "--restrict", "-restrict", "--device-as-default-execution-space",
        "-default-device", "--device-int128", "-device-int128", "--version-ident", "-dQ", "--display-error-number",
        "-err-no", "--no-display-error-number", "-no-err-no", "--diag-error", "-diag-error", "--diag-suppress",
        "-diag-suppress", "--diag-warn", "-diag-warn", "--relocatable-device-code=false", "-rdc=false",
    };
    // The 42 forms pair with 21 table rows, two forms per row, as in the rewrite test above.
    ASSERT_EQ(rtcForms.size(), 2 * vqc::filteredRtcCompilerOptions.size());
    Options options;
    // Each form goes in twice, bare and with =1, followed by a marker numbered by the list's size
    // at that point. The first round gives --gpu-architecture, --gpu-architecture=1, -DK2, and the
    // next round ends with -DK5. So every marker is distinct, and each one sits after a pair of
    // removable entries.
    for (const std::string& form : rtcForms) {
        options.push_back(form);
        // Even --relocatable-device-code=false=1 and -rdc=false=1 are expected to go, as is every
        // entry that is not a marker.
        options.push_back(form + "=1");
        options.push_back("-DK" + std::to_string(options.size()));
    }
    Options kept;
    // The expected result is the markers alone, in the order they were pushed.
    for (const std::string& option : options)
        if (option.compare(0, 3, "-DK") == 0) kept.push_back(option);
    vqc::FilterOptions(options, vqc::filteredRtcCompilerOptions);
    EXPECT_EQ(options, kept);

    // The OpenCL table's short form has no dash; case and the extra dash count.
    options = {"-create-library", "create-library", "create-library-x", "--create-library", "-Create-library",
               "-cl-std=CL2.0"};
    vqc::FilterOptions(options, vqc::filteredCLCompilerOptions);
    // create-library-x goes along with create-library, so the dashless form also matches as a
    // prefix. --create-library and -Create-library differ before that point, so they stay.
    EXPECT_EQ(options, (Options{"--create-library", "-Create-library", "-cl-std=CL2.0"}));
}

// Runtime compilation's order: remove, then rewrite.
TEST(OptionTables, RuntimeCompilationOptionsInAndOut) {
    struct Case {
        const char* what;
        Options in;
        Options out;
    };
    // Forty -dc become forty -fgpu-rdc in place, followed by forty -c. The list therefore doubles
    // in length while TransformOptions is still walking it.
    Options manyDc(40, "-dc");
    Options manyDcOut(40, "-fgpu-rdc");
    manyDcOut.insert(manyDcOut.end(), 40, "-c");
    // Neither -dc nor --device-c is a form of the rewrite table, yet TransformOptions rewrites
    // each one to -fgpu-rdc where it stands and appends a -c at the end. Only leading spaces are
    // trimmed, so a tab stays and an all-space option becomes empty. -D, -U, -I and -include take
    // a joined value with no =, so --define-macro=N=1 becomes -DN=1. Other rows keep their =, so
    // --std=c++17 becomes -std=c++17.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"-dc appends -c after the last option", {"-dc", "-w"}, {"-fgpu-rdc", "-w", "-c"}},
        {"one -c per -dc", {"--device-c", "-dc"}, {"-fgpu-rdc", "-fgpu-rdc", "-c", "-c"}},
        {"appending many while walking", manyDc, manyDcOut},
        {"near misses of -dc", {"--device-cx", "-dcx"}, {"--device-cx", "-dcx"}},
        {"leading spaces go, a tab stays", {"   -G", "\t-G", "   "}, {"--device-debug", "\t-G", ""}},
        {"the = after a joined driver form goes",
         {"--define-macro=N=1", "--undefine-macro=N", "--include-path=/inc", "--pre-include=a.h"},
         {"-DN=1", "-UN", "-I/inc", "-includea.h"}},
        {"other values keep their =",
         {"--std=c++17", "--fmad=true", "--optimization-info=inline", "--prec-div=false"},
         {"-std=c++17", "-fmad=true", "-opt-info=inline", "-prec-div=false"}},
        {"separate values and short forms stay",
         {"--define-macro", "N=1", "-DN=1", "-I/inc", "-I=/inc", "-cl-std=CL1.2"},
         {"-D", "N=1", "-DN=1", "-I/inc", "-I=/inc", "-cl-std=CL1.2"}},
        {"-include is not -I", {"-include", "a.h", "-includeb.h"}, {"-include", "a.h", "-includeb.h"}},
        {"removed before rewritten",
         {"-dopt", "-dQ", "-G", "-rdc=false", "-rdc=true"},
         {"--device-debug", "-fgpu-rdc"}},
        {"removable options in a row", {"-arch=vorta1000", "-ewp", "-dlto", "-DX", "-dc"}, {"-DX", "-fgpu-rdc", "-c"}},
    };
    // In the -include case, -includeb.h stays whole, so a -I prefix match does not catch it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Options options = c.in;
        // Every case runs the same two calls in this order. In the removal case, -rdc=false is
        // already gone before the rewrite runs, and only -rdc=true becomes -fgpu-rdc.
        vqc::FilterOptions(options, vqc::filteredRtcCompilerOptions);
        vqc::TransformOptions(options);
        EXPECT_EQ(options, c.out);
    }
}

// What the rewrite gives, long and short forms with their values, is taken
// by the compiler driver and means there what it meant.
TEST(OptionTables, DriverTakesEveryRewrittenOption) {
    vqtest::TempDir dir;
    // The kernel compiles only if every rewritten -D, -U, -I and -include keeps its meaning. The
    // #error fires if either -U failed, and the sum needs LONG_FORM, SHORT_FORM and FROM_HEADER,
    // the last of which comes only from h.h.
    vqtest::writeText(dir.file("h.h"), "#define FROM_HEADER 2\n");
    vqtest::writeText(dir.file("k.cu"),
                      "#if defined(GONE) || defined(GONE_TOO)\n#error undefined macros stay defined\n#endif\n"
                      "__global__ void k(int* p) { p[0] = LONG_FORM + SHORT_FORM + FROM_HEADER; }\n");
    // Every row's long form comes first, each with a joined value where it takes one, and then
    // every short form. -include and its file are two separate options, and --device-c and -dc add
    // the -c that TransformOptions appends.
    Options options = {
        "--device-debug", "--generate-line-info", "--define-macro=LONG_FORM=1", "--undefine-macro=GONE",
        "--include-path=.", "--pre-include=h.h", "--std=c++17", "--disable-warnings", "--fmad=true",
        "--use_fast_math", "--ftz=false", "--prec-sqrt=true", "--prec-div=true", "--optimization-info=inline",
        "--relocatable-device-code=true", "--compile", "--device-w", "--device-c",
        "-G", "-lineinfo", "-DSHORT_FORM=1", "-UGONE_TOO", "-I.", "-include", "h.h", "-std=c++17", "-w",
        "-fmad=false", "-use_fast_math", "-ftz=true", "-prec-sqrt=false", "-prec-div=false", "-opt-info=inline",
        "-rdc=true", "-c", "-dw", "-dc",
    };
    vqc::TransformOptions(options);
    // -DGONE and -DGONE_TOO come before the rewritten options, so the later -U forms must undo
    // them.
    Options args = {"-x", "tovu", "--device-bc", "-DGONE", "-DGONE_TOO"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {dir.file("k.cu"), "-o", dir.file("k.bc")});
    // dir.path() is handed to the driver along with the options, because the relative -I. and h.h
    // name files written into that folder.
    vqtest::RunResult r = vqtest::runDriver(dir.path(), "zado", args);
    EXPECT_EQ(r.status, 0) << r.err;
}

// CopyOptions returns true and fills out with count entries. It returns false for a null entry
// within count, a null array with a positive count, or a negative count.
TEST(ProgramOptions, CopyRefusesNullsAndNegativeCounts) {
    const char* two[] = {"-w", "-DA"};
    const char* withNull[] = {"-w", nullptr};
    Options out;
    EXPECT_TRUE(vqc::CopyOptions(0, nullptr, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(vqc::CopyOptions(2, two, out));
    EXPECT_EQ(out, (Options{"-w", "-DA"}));
    // A count of 1 stops before the null entry, so the null there is never read.
    EXPECT_TRUE(vqc::CopyOptions(1, withNull, out));
    EXPECT_EQ(out, Options{"-w"});
    EXPECT_FALSE(vqc::CopyOptions(2, withNull, out));
    // A failed copy leaves out empty rather than holding the -w from the call before.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(vqc::CopyOptions(2, nullptr, out));
    EXPECT_FALSE(vqc::CopyOptions(-1, two, out));
}

TEST(ProgramOptions, StepsOfAProgramBuild) {
    using vqc::OPERATION_TYPE_BUILD;
    using vqc::OPERATION_TYPE_COMPILE;
    using vqc::OPERATION_TYPE_LINK;
    struct Case {
        const char* what;
        Options in;
        vqc::CL_OPERATION_TYPE operation;
        Language language;
        bool fromSourceOnly;
        Options out;
    };
    const std::string std12 = "-cl-std=CL1.2";
    // PrepareProgramOptions appends -cl-std=CL1.2 only for OpenCL builds and compiles from source,
    // and not when any option contains -cl-std anywhere. Each option is trimmed and split at
    // spaces and line ends, and empty pieces are dropped. A lone -I is joined with the next
    // non-empty piece, and create-library forms are removed from the split pieces.
    const std::vector<Case> cases = {
        {"OpenCL build gets the default standard", {}, OPERATION_TYPE_BUILD, OPENCL, true, {std12}},
        {"OpenCL compile too", {}, OPERATION_TYPE_COMPILE, OPENCL, true, {std12}},
        {"a link does not", {}, OPERATION_TYPE_LINK, OPENCL, true, {}},
        {"nor a program with a binary", {}, OPERATION_TYPE_BUILD, OPENCL, false, {}},
        {"nor a C++-dialect build", {}, OPERATION_TYPE_BUILD, TOVU, true, {}},
        {"nor a C++-dialect compile", {"-w"}, OPERATION_TYPE_COMPILE, TOVU, true, {"-w"}},
        {"another standard", {"-cl-std=CL2.0"}, OPERATION_TYPE_BUILD, OPENCL, true, {"-cl-std=CL2.0"}},
        {"-cl-std anywhere", {"-DX=-cl-std"}, OPERATION_TYPE_BUILD, OPENCL, true, {"-DX=-cl-std"}},
        {"-I joined with its folder", {"-O2", "-I", "/inc"}, OPERATION_TYPE_BUILD, OPENCL, true,
         {"-O2", "-I/inc", std12}},
        {"-I and its folder in one option", {"-I /inc", "-I", "-I"}, OPERATION_TYPE_LINK, OPENCL, true,
         {"-I/inc", "-I-I"}},
        {"a trailing -I stays", {"-w", "-I"}, OPERATION_TYPE_LINK, OPENCL, true, {"-w", "-I"}},
        {"an empty option between -I and its folder", {"-I", " ", "/inc"}, OPERATION_TYPE_LINK, OPENCL, true,
         {"-I/inc"}},
        {"trimmed and split", {"  -DA=1  -DB=2\r\n", "\t-w\t"}, OPERATION_TYPE_COMPILE, OPENCL, true,
         {"-DA=1", "-DB=2", "-w", std12}},
        {"an inner tab does not split", {"-DA\tB"}, OPERATION_TYPE_LINK, OPENCL, true, {"-DA\tB"}},
        {"empties dropped", {"", " ", "\t\n", "-w", ""}, OPERATION_TYPE_LINK, TOVU, false, {"-w"}},
        {"create-library removed", {"-create-library", "create-library-x -w", "-create-library=1"},
         OPERATION_TYPE_LINK, OPENCL, true, {"-w"}},
        {"a piece of a split option removed", {"-w -create-library"}, OPERATION_TYPE_BUILD, OPENCL, true,
         {"-w", std12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vqc::PrepareProgramOptions(c.in, c.operation, c.language, c.fromSourceOnly), c.out);
    }
}

}  // namespace
