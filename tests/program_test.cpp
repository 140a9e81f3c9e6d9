// Online programs through the registry's Program operations, with real
// builds by the compiler-driver stand-in: argument checks, the options the
// driver is given, rebuilds, failures and their logs, header names, and the
// single-image builds for the current device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/bitcode_text.h"
#include "support/build_driver.h"
#include "support/build_inputs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "utils/uuid.h"
#include "vqc_co_database.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_program.h"

namespace {

using Strings = std::vector<std::string>;
using vqtest::LogCapture;

// Every build and every log look-up in this file names this device, which the fixture also makes
// current as device 0.
const char kDevice[] = "vorta1000";

// A registry of the test's own with device 0 (vorta1000) current; builds run
// the stand-in with the cache in a folder of the test's own.
class Programs : public ::testing::Test {
protected:
    // The body runs after every member is built, so registry_ already exists when its database is
    // told which device is current.
    Programs() { db_.SetCurrentDevice(0); }
    // Each handle in made_ is destroyed here, before the members go and while the registry still
    // exists; a test that destroys a handle itself takes it out of made_ first.
    ~Programs() override {
        for (vqcProgram_t& prog : made_) db_.ProgramDestroy(&prog);
    }

    // The handle is recorded even when creation fails, so the destructor can also meet a null
    // entry.
    vqcProgram_t create(Language language) {
        vqcProgram_t prog = nullptr;
        EXPECT_EQ(db_.ProgramCreate(&prog, language), VQC_STATUS_SUCCESS);
        made_.push_back(prog);
        return prog;
    }
    // The whole string, size included, goes in; an embedded NUL would end the kept source early,
    // as SourceEndsAtItsFirstNulAndNeverPastItsLength shows.
    vqcProgram_t withSource(Language language, const std::string& source) {
        vqcProgram_t prog = create(language);
        EXPECT_EQ(db_.ProgramAddSourceCode(prog, source.c_str(), source.size()), VQC_STATUS_SUCCESS);
        return prog;
    }
    // The defaults give a compile with no options, headers or names, always for kDevice.
    vqc_status_t build(vqcProgram_t prog, const Strings& options = {},
                       vqc::CL_OPERATION_TYPE operation = vqc::OPERATION_TYPE_COMPILE, const Strings& headers = {},
                       const Strings& names = {}) {
        // The pointers point into the caller's strings, which live until ProgramBuild returns;
        // with no options the count is 0 and the list may be null.
        std::vector<const char*> texts;
        for (const std::string& option : options) texts.push_back(option.c_str());
        return db_.ProgramBuild(prog, static_cast<int>(texts.size()), texts.data(), headers, names, kDevice,
                                operation);
    }
    std::string binary(vqcProgram_t prog) {
        char* bytes = nullptr;
        size_t size = 0;
        EXPECT_EQ(db_.ProgramGetBinary(prog, &bytes), VQC_STATUS_SUCCESS);
        EXPECT_EQ(db_.ProgramGetBinarySize(prog, &size), VQC_STATUS_SUCCESS);
        // A null binary must come with size 0 and a non-null one with a nonzero size; the empty
        // string stands for both.
        EXPECT_EQ(bytes == nullptr, size == 0);
        return bytes == nullptr ? std::string() : std::string(bytes, size);
    }
    // Handles are the addresses of vqc::Program objects, so the tests read a program's state
    // directly through this cast.
    static vqc::Program& program(vqcProgram_t prog) { return *reinterpret_cast<vqc::Program*>(prog); }
    // The device build's error log; checks its NUL and that the size leaves
    // it out.
    static std::string log(vqcProgram_t prog) {
        const char* text = program(prog).GetDevProgramLog(kDevice);
        const size_t size = program(prog).GetDevProgramLogSize(kDevice);
        // A missing log reads as empty, and text[size] is never read in that case.
        if (text == nullptr) return std::string();
        // The byte at the reported size must be the terminator and strlen must agree, so the size
        // counts no NUL, embedded or final.
        EXPECT_EQ(text[size], '\0');
        EXPECT_EQ(strlen(text), size);
        return std::string(text, size);
    }
    // The driver's arguments of the last build.
    Strings lastArgv() const { return builds_.lastArgv(); }

    // Members are built in declaration order: builds_ before its env_ alias and before registry_,
    // and db_ after registry_, so each reference binds to a member that already exists.
    vqtest::OnlineBuilds builds_;
    vqtest::DriverEnv& env_ = builds_.env;
    vqtest::Registry registry_{{kDevice}};
    vqc::CODatabase& db_ = registry_.db;
    // Every handle handed out by create(), in creation order.
    std::vector<vqcProgram_t> made_;
};

using vqtest::defines;
using vqtest::disassemble;

// The shared OpenCL kernel; after refused calls, GetSourceCode must still return exactly this
// text.
const char kClKernel[] = "__kernel void cl_one(__global int* p) { p[0] = 1; }\n";

// ---------------------------------------------------------------------------
// Arguments

TEST_F(Programs, RefusedArgumentsGiveOneAndChangeNothing) {
    vqcProgram_t prog = withSource(OPENCL, kClKernel);
    // The fixture's builds_ object, not a program: its address stands for a handle the registry
    // never handed out.
    vqcProgram_t unknown = reinterpret_cast<vqcProgram_t>(&builds_);
    const char* nullOption[] = {"-DA=1", nullptr};
    const char* binaryBytes = "BC";
    char* out = nullptr;
    size_t size = 0;
    const Strings oneHeader = {"#define X 1\n"};
    struct Row {
        const char* what;
        std::function<vqc_status_t()> call;
    };
    // Every row must fail with INVALID_VALUE on its own; the rows share prog, so a row that
    // changed it would show up in the checks after the loop.
    const Row rows[] = {
        {"create into null", [&] { return db_.ProgramCreate(nullptr, OPENCL); }},
        {"source, unknown handle", [&] { return db_.ProgramAddSourceCode(unknown, "x", 1); }},
        {"source null", [&] { return db_.ProgramAddSourceCode(prog, nullptr, 1); }},
        {"source of length 0", [&] { return db_.ProgramAddSourceCode(prog, "int x;", 0); }},
        {"binary, unknown handle", [&] { return db_.ProgramAddBinary(unknown, binaryBytes, 2); }},
        {"binary null", [&] { return db_.ProgramAddBinary(prog, nullptr, 2); }},
        {"binary of size 0", [&] { return db_.ProgramAddBinary(prog, binaryBytes, 0); }},
        {"link data, unknown handle", [&] { return db_.ProgramAddLinkData(unknown, binaryBytes, 2); }},
        {"link data null", [&] { return db_.ProgramAddLinkData(prog, nullptr, 2); }},
        {"link data of size 0", [&] { return db_.ProgramAddLinkData(prog, binaryBytes, 0); }},
        {"build, unknown handle", [&] { return build(unknown); }},
        {"build, negative count",
         [&] { return db_.ProgramBuild(prog, -1, nullptr, {}, {}, kDevice, vqc::OPERATION_TYPE_BUILD); }},
        {"build, options null",
         [&] { return db_.ProgramBuild(prog, 2, nullptr, {}, {}, kDevice, vqc::OPERATION_TYPE_BUILD); }},
        {"build, a null option",
         [&] { return db_.ProgramBuild(prog, 2, nullOption, {}, {}, kDevice, vqc::OPERATION_TYPE_BUILD); }},
        {"build, a header without a name", [&] { return build(prog, {}, vqc::OPERATION_TYPE_COMPILE, oneHeader); }},
        {"build, a name without a header",
         [&] { return build(prog, {}, vqc::OPERATION_TYPE_COMPILE, {}, {"x.h"}); }},
        {"binary, unknown handle", [&] { return db_.ProgramGetBinary(unknown, &out); }},
        {"binary into null", [&] { return db_.ProgramGetBinary(prog, nullptr); }},
        {"size, unknown handle", [&] { return db_.ProgramGetBinarySize(unknown, &size); }},
        {"size into null", [&] { return db_.ProgramGetBinarySize(prog, nullptr); }},
        {"destroy null", [&] { return db_.ProgramDestroy(nullptr); }},
        {"destroy unknown", [&] { return db_.ProgramDestroy(&unknown); }},
    };
    LogCapture log;
    for (const Row& row : rows) EXPECT_EQ(row.call(), VQC_STATUS_ERROR_INVALID_VALUE) << row.what;
    // The streamed front() is only evaluated when the expectation fails, so it is never called on
    // an empty list.
    EXPECT_TRUE(log.at(vqlog::info).empty()) << log.at(vqlog::info).front();
    // No refused build reaches the driver, not even one whose handle and device are fine.
    EXPECT_TRUE(env_.calls().empty()) << "nothing was built";
    EXPECT_EQ(program(prog).GetSourceCode(), kClKernel);
    EXPECT_TRUE(program(prog).GetImage().empty());
    // Destroy of an unknown handle leaves the caller's variable as it was, unlike a successful
    // destroy, which nulls it.
    EXPECT_EQ(unknown, reinterpret_cast<vqcProgram_t>(&builds_));

    // Zero options with a null list are fine.
    EXPECT_EQ(db_.ProgramBuild(prog, 0, nullptr, {}, {}, kDevice, vqc::OPERATION_TYPE_BUILD), VQC_STATUS_SUCCESS);
}

TEST_F(Programs, SourceEndsAtItsFirstNulAndNeverPastItsLength) {
    vqcProgram_t prog = create(OPENCL);
    // A buffer of its own, with no NUL: nothing past the length is read.
    std::unique_ptr<char[]> unterminated(new char[6]);
    memcpy(unterminated.get(), "abcdef", 6);
    // With "abc\0def" and length 7 the copy stops at the NUL at index 3, keeping "abc"; the other
    // rows bound the read by length alone.
    const struct {
        const char* text;
        size_t length;
        const char* kept;
    } rows[] = {
        {"abc\0def", 7, "abc"},
        {unterminated.get(), 3, "abc"},
        {unterminated.get(), 6, "abcdef"},
    };
    // Each row adds source to the same program again and only that row's text is kept, so a later
    // add replaces the earlier one rather than appending.
    for (const auto& row : rows) {
        ASSERT_EQ(db_.ProgramAddSourceCode(prog, row.text, row.length), VQC_STATUS_SUCCESS);
        EXPECT_EQ(program(prog).GetSourceCode(), row.kept);
        // With no name given the program's file is default.cl, which sourceOptions below uses to
        // find the end of the driver's options.
        EXPECT_EQ(program(prog).GetFileName(), "default.cl");
    }
}

// For a program never built, the binary is empty with nothing added, then the first
// ProgramAddBinary; a second binary and link data leave it unchanged.
TEST_F(Programs, BeforeABuildTheBinaryIsTheFirstAdded) {
    vqcProgram_t prog = create(OPENCL);
    EXPECT_EQ(binary(prog), "");
    ASSERT_EQ(db_.ProgramAddBinary(prog, "first", 5), VQC_STATUS_SUCCESS);
    ASSERT_EQ(db_.ProgramAddBinary(prog, "second", 6), VQC_STATUS_SUCCESS);
    ASSERT_EQ(db_.ProgramAddLinkData(prog, "link", 4), VQC_STATUS_SUCCESS);
    EXPECT_EQ(binary(prog), "first");
}

TEST_F(Programs, CreateOverARegisteredHandleReplacesItsProgram) {
    vqcProgram_t prog = withSource(OPENCL, "x");
    const vqcProgram_t old = prog;
    vqcProgram_t other = create(OPENCL);
    // ProgramCreate reads the variable first: when it holds a registered handle, the program
    // behind it is replaced rather than kept beside a new one.
    ASSERT_EQ(db_.ProgramCreate(&prog, OPENCL), VQC_STATUS_SUCCESS);
    made_.push_back(prog);
    // A new, empty program (perhaps at the old one's address).
    EXPECT_EQ(program(prog).GetSourceCode(), "");
    // Only when the new program got a different address is the old handle stale and refused; at
    // the same address it simply is the new program.
    if (prog != old) {
        EXPECT_EQ(db_.ProgramAddSourceCode(old, "x", 1), VQC_STATUS_ERROR_INVALID_VALUE);
    }
    EXPECT_EQ(db_.ProgramAddSourceCode(prog, "x", 1), VQC_STATUS_SUCCESS);

    // A value that names no program is just overwritten.
    vqcProgram_t stray = reinterpret_cast<vqcProgram_t>(&builds_);
    // The stray value is not a registered handle, so nothing is replaced and other, created
    // earlier, keeps working.
    ASSERT_EQ(db_.ProgramCreate(&stray, TOVU), VQC_STATUS_SUCCESS);
    made_.push_back(stray);
    EXPECT_NE(stray, reinterpret_cast<vqcProgram_t>(&builds_));
    EXPECT_EQ(db_.ProgramAddSourceCode(other, "y", 1), VQC_STATUS_SUCCESS);

    // Destroy nulls the variable; a second destroy is refused.
    vqcProgram_t gone = other;
    ASSERT_EQ(db_.ProgramDestroy(&gone), VQC_STATUS_SUCCESS);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(db_.ProgramDestroy(&gone), VQC_STATUS_ERROR_INVALID_VALUE);
    // gone was destroyed here, so its entry leaves made_ and the destructor does not destroy it a
    // second time.
    made_.erase(std::find(made_.begin(), made_.end(), other));
}

// ---------------------------------------------------------------------------
// What the driver is given

// The options that reach the driver for a source build: between the route's
// switch and the source file.
Strings sourceOptions(const Strings& argv) {
    // The switch that starts a source build: --emit-bc or --device-bc, whichever comes first.
    auto first = std::find_if(argv.begin(), argv.end(),
                              [](const std::string& a) { return a == "--emit-bc" || a == "--device-bc"; });
    // The source file, recognised by a name ending in "/default.cl" (11 characters) with at least
    // one character before it.
    auto last = std::find_if(argv.begin(), argv.end(), [](const std::string& a) {
        return a.size() > 11 && a.compare(a.size() - 11, 11, "/default.cl") == 0;
    });
    // A sentinel rather than an empty list, so a missing switch or source never compares equal to
    // an expected empty option list.
    if (first == argv.end() || last == argv.end() || last < first) return {"<no source build>"};
    return Strings(first + 1, last);
}

TEST_F(Programs, OptionsReachTheDriverTrimmedSplitFilteredAndJoined) {
    const char kTovuKernel[] = "extern \"C\" __global__ void t(int* p) { p[0] = 1; }\n";
    // Worked through: " -DA=1  -DB=2\n" is trimmed and split at the spaces into -DA=1 and -DB=2,
    // -create-library is dropped, and -I with /inc is joined into -I/inc.
    const Strings options = {" -DA=1  -DB=2\n", "-create-library", "-I", "/inc"};
    const struct {
        Language language;
        vqc::CL_OPERATION_TYPE operation;
        Strings expected;
    } rows[] = {
        {OPENCL, vqc::OPERATION_TYPE_BUILD, {"-DA=1", "-DB=2", "-I/inc", "-cl-std=CL1.2"}},
        {OPENCL, vqc::OPERATION_TYPE_COMPILE, {"-DA=1", "-DB=2", "-I/inc", "-cl-std=CL1.2"}},
        {OPENCL, vqc::OPERATION_TYPE_LINK, {"-DA=1", "-DB=2", "-I/inc"}},
        // The C++ dialect never gets the OpenCL standard: it would be
        // compiled as OpenCL C.
        {TOVU, vqc::OPERATION_TYPE_BUILD, {"-DA=1", "-DB=2", "-I/inc"}},
        {TOVU, vqc::OPERATION_TYPE_COMPILE, {"-DA=1", "-DB=2", "-I/inc"}},
    };
    // -cl-std=CL1.2 follows the user's options only for OpenCL build and compile; an OpenCL link
    // and every TOVU row get none.
    for (const auto& row : rows) {
        // The enums print as numbers, so a failing row is told apart by its language and operation
        // values.
        SCOPED_TRACE(std::to_string(row.language) + "/" + std::to_string(row.operation));
        vqcProgram_t prog = withSource(row.language, row.language == OPENCL ? kClKernel : kTovuKernel);
        // The log goes into the message, so a failed build shows the compiler's output.
        ASSERT_EQ(build(prog, options, row.operation), VQC_STATUS_SUCCESS) << log(prog);
        EXPECT_EQ(sourceOptions(lastArgv()), row.expected);
    }
}

// ---------------------------------------------------------------------------
// Builds, rebuilds and failures

TEST_F(Programs, ACppDialectProgramBuildsFromSource) {
    vqcProgram_t prog =
        withSource(TOVU, "extern \"C\" __global__ void dialect_k(float* p) { p[threadIdx.x] = 2.0f; }\n");
    ASSERT_EQ(build(prog, {}, vqc::OPERATION_TYPE_BUILD), VQC_STATUS_SUCCESS) << log(prog);
    EXPECT_TRUE(program(prog).IsBuilt());
    // The kernel is looked for in the disassembled binary, so an image that exists but lacks the
    // kernel still fails.
    EXPECT_TRUE(defines(disassemble(binary(prog)), "dialect_k"));
}

TEST_F(Programs, RebuildsGiveTheNewResult) {
    // Changed source: the new bitcode.
    vqcProgram_t prog = withSource(OPENCL, "__kernel void first_k(__global int* p) { p[0] = 1; }\n");
    ASSERT_EQ(build(prog), VQC_STATUS_SUCCESS) << log(prog);
    const std::string second = "__kernel void second_k(__global int* p) { p[0] = 2; }\n";
    ASSERT_EQ(db_.ProgramAddSourceCode(prog, second.c_str(), second.size()), VQC_STATUS_SUCCESS);
    ASSERT_EQ(build(prog), VQC_STATUS_SUCCESS) << log(prog);
    const std::string ir = disassemble(binary(prog));
    EXPECT_TRUE(defines(ir, "second_k"));
    // The absence of first_k shows that the second build starts from the new source alone, with
    // nothing left from the first.
    EXPECT_EQ(ir.find("first_k"), std::string::npos);

    // Twice from added binaries.
    vqcProgram_t linked = create(OPENCL);
    // The first program's bitcode becomes the added binary of a fresh program that is only linked.
    const std::string bitcode = binary(prog);
    ASSERT_EQ(db_.ProgramAddBinary(linked, bitcode.data(), bitcode.size()), VQC_STATUS_SUCCESS);
    // Two link rounds on the same program must both succeed and both hold second_k, so a rebuild
    // does not depend on what the first round left behind.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(build(linked, {}, vqc::OPERATION_TYPE_LINK), VQC_STATUS_SUCCESS) << round << log(linked);
        EXPECT_TRUE(defines(disassemble(binary(linked)), "second_k")) << round;
    }
}

TEST_F(Programs, AFailedRebuildLeavesNoBinaryAndItsOwnLog) {
    vqcProgram_t prog = withSource(OPENCL, "__kernel void fine(__global int* p) { p[0] = 1; }\n");
    ASSERT_EQ(build(prog), VQC_STATUS_SUCCESS) << log(prog);
    ASSERT_FALSE(binary(prog).empty());

    // Refused before the driver runs.
    EXPECT_EQ(build(prog, {}, vqc::OPERATION_TYPE_COMPILE, {"#define X 1\n"}, {"../x.h"}),
              VQC_STATUS_ERROR_INVALID_VALUE);
    // A refused rebuild takes away the earlier successful binary rather than keeping it.
    EXPECT_EQ(binary(prog), "");
    // The log holds just this one line, with nothing from the successful build before it.
    EXPECT_EQ(log(prog), "DevProgram build: name ../x.h leaves the build folder\n");

    // Refused by the compiler.
    const std::string broken = "__kernel void broken(__global int* p) { p[0] = undeclared_name; }\n";
    ASSERT_EQ(db_.ProgramAddSourceCode(prog, broken.c_str(), broken.size()), VQC_STATUS_SUCCESS);
    // A compile error gives INVALID_VALUE, and the driver's diagnostic naming the undeclared
    // identifier ends up in the device log.
    EXPECT_EQ(build(prog), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(binary(prog), "");
    EXPECT_NE(log(prog).find("undeclared_name"), std::string::npos) << log(prog);

    // A later success has only its own log.
    const std::string fixed = "__kernel void fixed(__global int* p) { p[0] = 3; }\n";
    ASSERT_EQ(db_.ProgramAddSourceCode(prog, fixed.c_str(), fixed.size()), VQC_STATUS_SUCCESS);
    // Success replaces the log rather than appending to it.
    ASSERT_EQ(build(prog), VQC_STATUS_SUCCESS);
    EXPECT_EQ(log(prog).find("undeclared_name"), std::string::npos) << log(prog);
}

TEST_F(Programs, AForcedLinkFailureGivesOneAndTheDriversMessage) {
    vqcProgram_t compiled = withSource(OPENCL, kClKernel);
    ASSERT_EQ(build(compiled), VQC_STATUS_SUCCESS) << log(compiled);
    const std::string bitcode = binary(compiled);

    vqcProgram_t prog = create(OPENCL);
    ASSERT_EQ(db_.ProgramAddLinkData(prog, bitcode.data(), bitcode.size()), VQC_STATUS_SUCCESS);
    // Only the link step is made to fail, and only while this variable lives; the compile above
    // ran before it was set.
    vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", "--link");
    EXPECT_EQ(build(prog, {}, vqc::OPERATION_TYPE_LINK), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_FALSE(program(prog).IsBuilt());
    EXPECT_NE(log(prog).find("forced failure (ZADO_FORCE_FAIL=--link)"), std::string::npos) << log(prog);
    // Link data does not count as an added binary, so an unbuilt program holding only link data
    // reports nothing.
    EXPECT_EQ(binary(prog), "") << "not built: the first added binary, of which there is none";
}

// A C++-dialect program whose build fails reports the failure, even with
// no source.
TEST_F(Programs, ACppDialectProgramReportsItsFailedBuild) {
    vqcProgram_t prog = create(TOVU);
    // The bytes are not bitcode, so the link fails; 11 is the length of "not bitcode".
    ASSERT_EQ(db_.ProgramAddBinary(prog, "not bitcode", 11), VQC_STATUS_SUCCESS);
    EXPECT_EQ(build(prog, {}, vqc::OPERATION_TYPE_LINK), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_FALSE(program(prog).IsBuilt());
    // After the failed build the binary is still the one added, the rule for programs that were
    // never built.
    EXPECT_EQ(binary(prog), "not bitcode");

    // With nothing at all to build it has nothing to do; OpenCL fails.
    EXPECT_EQ(build(create(TOVU), {}, vqc::OPERATION_TYPE_LINK), VQC_STATUS_SUCCESS);
    EXPECT_EQ(build(create(OPENCL), {}, vqc::OPERATION_TYPE_LINK), VQC_STATUS_ERROR_INVALID_VALUE);
}

// ---------------------------------------------------------------------------
// Header names

TEST_F(Programs, HeaderNamesStayInsideTheBuildFolder) {
    // A name that would leave the folder lands beside it, in /tmp.
    const std::string escape = "e-" + generate_hex(8) + ".h";
    // The random escape name means a file left in /tmp by an earlier run cannot be mistaken for
    // one this build wrote.
    const struct {
        Strings names;
        Strings headers;
        const char* include;
        bool builds;
        int value;  // what VAL is, when it builds
    } rows[] = {
        {{"h.h"}, {"#define VAL 5\n"}, "h.h", true, 5},
        {{"sub/h.h"}, {"#define VAL 6\n"}, "sub/h.h", true, 6},
        {{"sub/../h.h"}, {"#define VAL 7\n"}, "h.h", true, 7},
        {{"/abs/h.h"}, {"#define VAL 8\n"}, "abs/h.h", true, 8},
        // One path under two names: the first is used, the second dropped.
        {{"a.h", "./a.h"}, {"#define VAL 1\n", "#define VAL 2\n"}, "a.h", true, 1},
        {{"../" + escape}, {"#define VAL 9\n"}, "h.h", false, 0},
        {{"a/../../" + escape}, {"#define VAL 9\n"}, "h.h", false, 0},
        {{"ok.h", "x/../../" + escape}, {"#define VAL 9\n", "#define VAL 9\n"}, "ok.h", false, 0},
    };
    for (const auto& row : rows) {
        // Each row is traced by its last name, the one the refusal line quotes.
        SCOPED_TRACE(row.names.back());
        const std::string source =
            std::string("#include \"") + row.include + "\"\n__kernel void hk(__global int* p) { p[0] = VAL; }\n";
        vqcProgram_t prog = withSource(OPENCL, source);
        LogCapture capture;
        const size_t callsBefore = env_.calls().size();
        const vqc_status_t status = build(prog, {}, vqc::OPERATION_TYPE_COMPILE, row.headers, row.names);
        // The stored VAL shows which header text reached the compiler: "/abs/h.h" is found as
        // "abs/h.h" inside the folder, and for the duplicate row "store i32 1," proves the first
        // text of a.h was kept.
        if (row.builds) {
            ASSERT_EQ(status, VQC_STATUS_SUCCESS) << log(prog);
            EXPECT_NE(disassemble(binary(prog)).find("store i32 " + std::to_string(row.value) + ","),
                      std::string::npos);
        } else {
            // For ok.h plus an escaping name the line names only the escaping one; a single bad
            // name refuses the whole build.
            const std::string line = "DevProgram build: name " + row.names.back() + " leaves the build folder\n";
            EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_VALUE);
            EXPECT_EQ(log(prog), line);
            // The same line goes both to the device log and to the process log at err.
            EXPECT_TRUE(capture.contains(vqlog::err, line));
            EXPECT_EQ(env_.calls().size(), callsBefore) << "the driver never ran";
            // The header was not written outside the folder either.
            EXPECT_FALSE(vqtest::pathExists("/tmp/" + escape));
            EXPECT_EQ(binary(prog), "");
        }
    }
}

// The file name (runtime compilation gives its own) is a path in the build
// folder too, and its folder is where the driver works.
TEST_F(Programs, TheFileNameStaysInsideTheBuildFolder) {
    // A random .cl name, for the same reason as in the header test.
    const std::string escape = "e-" + generate_hex(8) + ".cl";
    const struct {
        std::string name;
        bool builds;
    } rows[] = {
        {"k.cl", true},
        {"sub/k.cl", true},
        {"a/../k.cl", true},
        {"/abs/k.cl", true},
        {"../" + escape, false},
        {"a/../../" + escape, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A DevProgram is made directly with the row's file name, so the check runs without the
        // registry's Program layer.
        vqc::DevProgram dev(row.name, OPENCL, registry_.build);
        const size_t callsBefore = env_.calls().size();
        // Build gives true or false rather than a status, compared with the row's expectation.
        EXPECT_EQ(dev.Build(kClKernel, {}, {}, {}), row.builds);
        // GetBuildLog can be null, which is read as empty.
        const std::string log = dev.GetBuildLog() != nullptr ? dev.GetBuildLog() : "";
        if (row.builds) {
            EXPECT_NE(dev.GetData(), nullptr) << log;
        } else {
            EXPECT_EQ(log, "DevProgram build: name " + row.name + " leaves the build folder\n");
            EXPECT_EQ(env_.calls().size(), callsBefore);
            EXPECT_FALSE(vqtest::pathExists("/tmp/" + escape));
        }
    }
}

// ---------------------------------------------------------------------------
// Single images for the current device

// The kernels of a device executable, as the code-object reader lists them.
Strings kernelsOfExecutable(const std::string& executable) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    // The reader is given a mutable copy, so the caller's string stays as given.
    std::string image = executable;
    vqc::FatBinaryDeviceInfo info(image.data(), image.size(), kDevice, false);
    EXPECT_TRUE(info.Build());
    Strings names;
    EXPECT_TRUE(info.GetAllKernelNames(names));
    return names;
}

Strings kernelsOfFatBinary(const std::string& fatbin) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    vqc::FatBinaryInfo info(fatbin.data(), fatbin.size());
    // Only id 0, named as kDevice, is handed over, so that is the id GetFatbinDevInfo is asked
    // for.
    std::unordered_map<int, std::string> devices = {{0, kDevice}};
    info.SetDevices(devices);
    EXPECT_EQ(info.ExtractFatBinary(), VQC_STATUS_SUCCESS);
    vqc::FatBinaryDeviceInfo* dev = nullptr;
    EXPECT_EQ(info.GetFatbinDevInfo(0, dev), VQC_STATUS_SUCCESS);
    Strings names;
    // dev stays null when the look-up fails, and the list is then returned empty.
    if (dev != nullptr) {
        EXPECT_TRUE(dev->GetAllKernelNames(names));
    }
    return names;
}

// Releases through free(), for the builds' outputs and the test's own malloc'd blocks.
struct FreeBytes {
    void operator()(void* p) const { free(p); }
};
using Owned = std::unique_ptr<void, FreeBytes>;

TEST_F(Programs, SingleImagesBecomeAFatBinaryAndAnExecutable) {
    const std::string bitcode = vqtest::kernelBitcode("single_bc");
    void* out = nullptr;
    size_t size = 0;
    // A bitcode image in memory with no file: the result is a fat binary whose only kernel is
    // single_bc.
    ASSERT_EQ(db_.BuildProgramWithLock(bitcode.data(), nullptr, vqcDataTypeBitcode, &out, &size, bitcode.size()),
              VQC_STATUS_SUCCESS);
    Owned fatbin(out);
    EXPECT_EQ(kernelsOfFatBinary(std::string(static_cast<char*>(out), size)), Strings{"single_bc"});

    // A device object from a file, under the caller's lock.
    vqtest::TempDir dir;
    const std::string path = dir.file("k.o");
    ASSERT_TRUE(vqtest::writeText(path, vqtest::buildInputs().deviceObject));
    out = nullptr;
    // Here the input is a file path with no image and a length of 0; the result is a device
    // executable, not a fat binary.
    ASSERT_EQ(db_.BuildProgramWithoutLock(nullptr, path.c_str(), vqcDataTypeDeviceObject, &out, &size, 0, nullptr,
                                          nullptr),
              VQC_STATUS_SUCCESS);
    Owned executable(out);
    EXPECT_FALSE(kernelsOfExecutable(std::string(static_cast<char*>(out), size)).empty());
    EXPECT_NE(lastArgv().end(), std::find(lastArgv().begin(), lastArgv().end(), "--offload-arch=vorta1000"));
}

// The wrapped bitcode's declared size against the bytes there are.
TEST_F(Programs, SingleImagesNeverReadPastTheirBytes) {
    const std::string bitcode = vqtest::kernelBitcode("single_bc");
    const std::string object = vqtest::buildInputs().deviceObject;
    std::string overstated = bitcode;
    // The size field at byte 12 counts the bytes after a 20-byte header, so writing the whole size
    // there declares 20 more than are held.
    vqtest::patchU32(overstated, 12, static_cast<uint32_t>(bitcode.size()));  // 20 more than there are
    std::string huge = bitcode;
    // 0xFFFFFFFF plus the 20 header bytes is 4294967315, which needs more than 32 bits.
    vqtest::patchU32(huge, 12, 0xFFFFFFFFu);  // 20 + that does not fit 32 bits
    // A device object whose last section header puts its contents past the
    // end of the bytes (its headers are all there).
    std::string pastEnd = object;
    uint64_t shoff = 0;
    uint16_t shnum = 0;
    // shoff and shnum are read from their places in the object's header; memcpy avoids an
    // unaligned read.
    memcpy(&shoff, pastEnd.data() + 0x28, sizeof shoff);
    memcpy(&shnum, pastEnd.data() + 0x3C, sizeof shnum);
    ASSERT_GT(shnum, 1);
    // Start of the last section header, each header taken as 64 bytes: with shnum 10 it is shoff +
    // 576.
    const size_t last = shoff + 64 * (shnum - 1u);
    vqtest::patchU32(pastEnd, last + 4, 1);  // SHT_PROGBITS
    // This field is set to the byte count and the next one to 1 << 20 (1048576), so the section's
    // contents lie wholly past the end.
    vqtest::patchU64(pastEnd, last + 0x18, pastEnd.size());
    vqtest::patchU64(pastEnd, last + 0x20, 1 << 20);
    vqtest::TempDir dir;
    vqtest::writeText(dir.file("short.bc"), overstated);
    // A non-null output that no call filled; the last row expects such an output to be refused and
    // left as it is.
    void* taken = reinterpret_cast<void*>(0x1);
    const struct {
        const char* what;
        const void* image;
        std::string file;
        vqcDataType type;
        size_t length;
        void* out;
    } rows[] = {
        {"bitcode longer than held", overstated.data(), "", vqcDataTypeBitcode, overstated.size(), nullptr},
        {"bitcode size past 32 bits", huge.data(), "", vqcDataTypeBitcode, huge.size(), nullptr},
        {"bitcode file shorter than declared", nullptr, dir.file("short.bc"), vqcDataTypeBitcode, 0, nullptr},
        {"no wrapper header", "BC", "", vqcDataTypeBitcode, 2, nullptr},
        {"device object cut short", object.data(), "", vqcDataTypeDeviceObject, object.size() / 2, nullptr},
        {"device object running past its bytes", pastEnd.data(), "", vqcDataTypeDeviceObject, pastEnd.size(),
         nullptr},
        {"missing file", nullptr, dir.file("none.bc"), vqcDataTypeBitcode, 0, nullptr},
        {"other kind", bitcode.data(), "", vqcDataTypeFatbinary, bitcode.size(), nullptr},
        {"output already set", bitcode.data(), "", vqcDataTypeBitcode, bitcode.size(), taken},
    };
    const size_t callsBefore = env_.calls().size();
    for (const auto& row : rows) {
        LogCapture log;
        // Each call starts from the row's output, so a refusal that still wrote the output would
        // show at the check below.
        void* out = row.out;
        size_t size = 0;
        // A file row passes kLengthUnknown rather than 0 as its length.
        EXPECT_EQ(db_.BuildProgramWithLock(row.image, row.file.empty() ? nullptr : row.file.c_str(), row.type, &out,
                                           &size, row.image != nullptr ? row.length : vqc::CODatabase::kLengthUnknown),
                  VQC_STATUS_ERROR_INVALID_VALUE)
            << row.what;
        EXPECT_EQ(out, row.out) << row.what;
        // Every refusal also writes at least one err line.
        EXPECT_FALSE(log.at(vqlog::err).empty()) << row.what;
    }
    EXPECT_EQ(env_.calls().size(), callsBefore) << "nothing was built";
}

// From a bare address the wrapper's size is all there is: that many bytes
// are copied and the round-up to 4 is zeros.
TEST_F(Programs, BareBitcodeIsCopiedToItsSizeAndPaddedWithZeros) {
    // Keeps the driver's temporary files, so the input it was given can still be read after the
    // call.
    vqtest::ScopedEnv keep("JIT_SAVE_TEMPS_DIR", "1");
    std::string bitcode = vqtest::kernelBitcode("single_bc");
    // Three bytes short of a multiple of 4; what follows is not its own.
    const size_t size = bitcode.size() - 3;
    // The declared payload is size - 20 bytes, so the wrapper says the image is size bytes long:
    // 100 bytes of bitcode give size 97 and a declared 77.
    vqtest::patchU32(bitcode, 12, static_cast<uint32_t>(size - 20));
    Owned block(malloc(size + 3));
    memcpy(block.get(), bitcode.data(), size);
    // The three bytes after the image are 0xFF, so zeros in the written input can only come from
    // padding, not from reading on.
    memset(static_cast<char*>(block.get()) + size, 0xFF, 3);

    void* out = nullptr;
    size_t outSize = 0;
    // The status is not checked; the test only needs the driver's last arguments and the file they
    // name.
    db_.BuildProgramWithLock(block.get(), nullptr, vqcDataTypeBitcode, &out, &outSize);
    Owned result(out);
    const Strings argv = lastArgv();
    ASSERT_FALSE(argv.empty());
    const std::vector<vqtest::DriverCall> calls = env_.calls();
    const std::string folder = calls.back().cwd;
    std::string written;
    // The input written for the driver is found among its arguments by "/in_program" in its path.
    for (const std::string& arg : argv) {
        if (arg.find("/in_program") != std::string::npos) written = vqtest::readText(arg);
    }
    // The kept folder is removed before the assertions, so a failing one does not leave it behind.
    std::filesystem::remove_all(folder);
    // In the example above, 97 bytes are copied and the file is rounded up to 100.
    ASSERT_EQ(written.size(), size + 3);
    EXPECT_EQ(written.substr(0, size), std::string(static_cast<char*>(block.get()), size));
    EXPECT_EQ(written.substr(size), std::string(3, '\0'));
}

TEST(DevProgram, ParseBuildLogReplacesTheFirstOccurrence) {
    const struct {
        const char* log;
        const char* from;
        const char* to;
        bool replaced;
        const char* result;
    } rows[] = {
        {"a x b x", "x", "yy", true, "a yy b x"},
        {"abc", "", "> ", true, "> abc"},
        {"abc", "z", "y", false, "abc"},
    };
    for (const auto& row : rows) {
        // size counts the terminating NUL, and ParseBuildLog hands it back counted the same way.
        size_t size = strlen(row.log) + 1;
        char* log = static_cast<char*>(malloc(size));
        memcpy(log, row.log, size);
        // The log is a malloc'd buffer passed by address because the replacement can change its
        // length; an empty from matches at the start, so "> " goes in front.
        EXPECT_EQ(vqc::DevProgram::ParseBuildLog(&log, &size, row.from, row.to), row.replaced) << row.log;
        EXPECT_STREQ(log, row.result);
        EXPECT_EQ(size, strlen(row.result) + 1);
        free(log);
    }
}

}  // namespace
