// Runtime compilation through the registry, with real builds by the
// compiler-driver stand-in (TOVU_PATH, its trace, the cache in a folder of
// the test's own): programs and their names, name expressions, the driver's
// argument vector, logs and bitcode, and names that would leave the build
// folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/build_driver.h"
#include "support/files.h"
#include "support/toolchain.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "utils/tool.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_program.h"

namespace {

using Strings = std::vector<std::string>;
using vqtest::LogCapture;

// Each name expression such as "&k<float>" or "k<int>" picks one instance of this template. Tests
// that need a distinct source append text to it, so the source itself is never changed.
const char kTemplateKernel[] = "template<typename T> __global__ void k(T* p) { p[0] = T(1); }\n";

// A registry of the test's own whose devices the test adds; builds run the
// stand-in with the cache in a folder of the test's own.
class Rtc : public ::testing::Test {
protected:
    // As the runtime sets up: the device, then Init (which reads the
    // toolchain's LLVM version and makes device 0 current).
    void addDevice(int id, const std::string& arch) {
        std::string name = arch;
        ASSERT_EQ(db_.AddDevice(id, name), VQC_STATUS_SUCCESS);
        db_.Init();
        // Init has just made device 0 current, so setting the current device again is what makes a
        // non-zero id current.
        ASSERT_EQ(db_.SetCurrentDevice(id), VQC_STATUS_SUCCESS);
    }
    // Pointer arrays are built from the strings and stay valid only for the call. With no headers
    // the arrays are empty and the count is 0, which the registry accepts even when the data
    // pointers are null. A failed create is reported through EXPECT and returns nullptr.
    vqrtcProgram_t create(const std::string& src, const char* name = nullptr, const Strings& headers = {},
                          const Strings& names = {}) {
        std::vector<const char*> h, n;
        for (const std::string& s : headers) h.push_back(s.c_str());
        for (const std::string& s : names) n.push_back(s.c_str());
        vqrtcProgram_t prog = nullptr;
        EXPECT_EQ(db_.RtcCreateProgram(&prog, src.c_str(), name, static_cast<int>(h.size()), h.data(), n.data()),
                  VQCRTC_RESULT_SUCCESS);
        return prog;
    }
    // The result is returned unchecked, so tests can expect failures as well as success.
    vqcrtc_result_t compile(vqrtcProgram_t prog, const Strings& options = {}) {
        std::vector<const char*> texts;
        for (const std::string& option : options) texts.push_back(option.c_str());
        return db_.RtcCompileProgram(prog, static_cast<int>(texts.size()), texts.data());
    }
    // The read happens in two steps: the size, then a buffer of exactly that many bytes. A
    // std::string with an explicit length keeps any NUL bytes inside the bitcode.
    std::string bitcode(vqrtcProgram_t prog) {
        size_t size = 7;
        EXPECT_EQ(db_.RtcGetBitcodeSize(prog, &size), VQCRTC_RESULT_SUCCESS);
        std::string bytes(size, '\0');
        EXPECT_EQ(db_.RtcGetBitcode(prog, bytes.data()), VQCRTC_RESULT_SUCCESS);
        return bytes;
    }
    // The log as the caller gets it; checks the size counts one NUL.
    std::string log(vqrtcProgram_t prog) {
        size_t size = 0;
        EXPECT_EQ(db_.RtcGetProgramLogSize(prog, &size), VQCRTC_RESULT_SUCCESS);
        // The buffer is one byte longer than the reported size and filled with 'x', so the last
        // byte shows any write past the size.
        std::string text(size + 1, 'x');
        EXPECT_EQ(db_.RtcGetProgramLog(prog, text.data()), VQCRTC_RESULT_SUCCESS);
        EXPECT_EQ(text[size - 1], '\0');
        EXPECT_EQ(strlen(text.c_str()), size - 1);
        EXPECT_EQ(text[size], 'x') << "nothing written past the size";
        // The terminating NUL is dropped; an empty log reports size 1 and comes back as "".
        return text.substr(0, size - 1);
    }
    // The public handle is reinterpreted as the registry's Program object, so only live handles
    // from RtcCreateProgram may be passed.
    static vqc::Program& program(vqrtcProgram_t prog) { return *reinterpret_cast<vqc::Program*>(prog); }
    // Returns the argument vector of the most recent driver run recorded by builds_.
    Strings lastArgv() const { return builds_.lastArgv(); }

    // builds_ is declared first, so it is built before registry_ and torn down after it. env_ and
    // db_ are references into these two members.
    vqtest::OnlineBuilds builds_;
    vqtest::DriverEnv& env_ = builds_.env;
    // Deletes the programs left at the end.
    vqtest::Registry registry_;
    vqc::CODatabase& db_ = registry_.db;
};

// Creating: argument checks first, nothing made on a refusal.
TEST_F(Rtc, CreateRefusesBadArguments) {
    const char* header = "#define A 1\n";
    const char* name = "a.h";
    // A one-element array whose entry is null. It tests arrays that are present but hold a null
    // entry.
    const char* nullEntry[] = {nullptr};
    struct Case {
        const char* what;
        bool nullProg;
        const char* src;
        int numHeaders;
        const char* const* headers;
        const char* const* names;
        vqcrtc_result_t expected;
    };
    // Null handle storage is checked before the source: the first row has both null and gets
    // INVALID_PROGRAM. Null header and name arrays pass only when the count is 0.
    const std::vector<Case> cases = {
        {"null variable and null source", true, nullptr, 0, nullptr, nullptr, VQCRTC_RESULT_ERROR_INVALID_PROGRAM},
        {"null source", false, nullptr, 0, nullptr, nullptr, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"negative count", false, "x", -1, nullptr, nullptr, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"null headers", false, "x", 1, nullptr, &name, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"null names", false, "x", 1, &header, nullptr, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"null header entry", false, "x", 1, nullEntry, &name, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"null name entry", false, "x", 1, &header, nullEntry, VQCRTC_RESULT_ERROR_INVALID_INPUT},
        {"no headers, null arrays", false, "x", 0, nullptr, nullptr, VQCRTC_RESULT_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A capture per row keeps each row's log count to its own call.
        LogCapture log;
        vqrtcProgram_t prog = nullptr;
        EXPECT_EQ(db_.RtcCreateProgram(c.nullProg ? nullptr : &prog, c.src, "k.cu", c.numHeaders, c.headers, c.names),
                  c.expected);
        EXPECT_EQ(prog != nullptr, c.expected == VQCRTC_RESULT_SUCCESS);
        // A refusal logs nothing; a success logs exactly one info line.
        EXPECT_EQ(log.lines().size(), c.expected == VQCRTC_RESULT_SUCCESS ? 1u : 0u);
        if (c.expected == VQCRTC_RESULT_SUCCESS) {
            EXPECT_EQ(log.at(vqlog::info), Strings{"RTC: Create Program Success\n"});
        }
    }
}

// The file name, the header names and the include folder follow the
// program's name.
TEST_F(Rtc, NamesFollowTheProgramName) {
    // The directory ends in '/', as the "gen/" row shows by expecting exeDir + "gen/".
    const std::string exeDir = getCurrentDir();
    ASSERT_FALSE(exeDir.empty());
    struct Case {
        const char* name;
        std::string fileName;
        std::string headerName;
        std::string includeDir;
    };
    // A null or empty name gives "default_program". A name ending in '/' is a folder and the
    // default file name goes inside it. For "/src/k.cu", the folder "/src/" becomes the include
    // folder and prefixes the header name.
    const std::vector<Case> cases = {
        {nullptr, "default_program", "a.h", exeDir},
        {"", "default_program", "a.h", exeDir},
        {"k.cu", "k.cu", "a.h", exeDir},
        {"/src/k.cu", "/src/k.cu", "/src/a.h", "/src/"},
        {"gen/", "gen/default_program", "gen/a.h", exeDir + "gen/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        // Each row makes a fresh program; registry_ deletes them all at the end.
        vqrtcProgram_t prog = create(kTemplateKernel, c.name, {"#define A 1\n"}, {"a.h"});
        EXPECT_EQ(program(prog).GetFileName(), c.fileName);
        EXPECT_EQ(program(prog).GetDefaultHeaderfilePath(), c.includeDir);
        EXPECT_EQ(program(prog).GetSourceCode(), kTemplateKernel);
    }
}

// Numbering, declarations, re-creation over a live handle, destruction.
TEST_F(Rtc, ExpressionsDeclaredOncePerProgramNumberedPerProcess) {
    vqrtcProgram_t a = create(kTemplateKernel);
    vqrtcProgram_t b = create(kTemplateKernel);
    const char* none = nullptr;
    // A null expression is INVALID_INPUT; a null program is INVALID_PROGRAM.
    EXPECT_EQ(db_.RtcAddNameExpression(a, none), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcAddNameExpression(nullptr, "&k<float>"), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    EXPECT_EQ(db_.RtcAddNameExpression(a, "&k<float>"), VQCRTC_RESULT_SUCCESS);
    // Adding the same text twice to one program succeeds but adds no second declaration. The
    // expected source has one line per distinct expression.
    EXPECT_EQ(db_.RtcAddNameExpression(a, "&k<float>"), VQCRTC_RESULT_SUCCESS);
    // Numbers come from the registry's table, not from the program. "&k<float>" is 0 in both
    // programs; "k<int>", first added to b, is 1 and a reuses that 1.
    EXPECT_EQ(db_.RtcAddNameExpression(b, "&k<float>"), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(db_.RtcAddNameExpression(b, "k<int>"), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(db_.RtcAddNameExpression(a, "k<int>"), VQCRTC_RESULT_SUCCESS);
    // Each expression is appended to the source as a newline followed by an extern "C" constexpr
    // variable named __vqrtc_ plus its number.
    const std::string first = "\nextern \"C\" constexpr auto __vqrtc_0=&k<float>;";
    const std::string second = "\nextern \"C\" constexpr auto __vqrtc_1=k<int>;";
    EXPECT_EQ(program(a).GetSourceCode(), kTemplateKernel + first + second);
    EXPECT_EQ(program(b).GetSourceCode(), kTemplateKernel + first + second);

    // A variable holding a live handle: that program goes.
    vqrtcProgram_t old = a;
    // old keeps the replaced handle, so the following call can show that it is refused.
    vqrtcProgram_t again = a;
    ASSERT_EQ(db_.RtcCreateProgram(&again, "x", nullptr, 0, nullptr, nullptr), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(db_.RtcAddNameExpression(old, "&k<float>"), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);

    vqrtcProgram_t gone = b;
    // Destroy clears the caller's variable. A second destroy through the cleared variable fails,
    // and so does one through a restored copy of the stale handle.
    EXPECT_EQ(db_.RtcDestroyProgram(&gone), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(gone, nullptr);
    EXPECT_EQ(db_.RtcDestroyProgram(&gone), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    gone = b;
    EXPECT_EQ(db_.RtcDestroyProgram(&gone), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    EXPECT_EQ(db_.RtcDestroyProgram(nullptr), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    // The online programs' table is another family.
    vqcProgram_t online = nullptr;
    // A handle from the online-program table is not found among the runtime-compilation programs.
    // That holds even after casting it to the rtc handle type.
    ASSERT_EQ(db_.ProgramCreate(&online, TOVU), VQC_STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(db_.RtcGetBitcodeSize(reinterpret_cast<vqrtcProgram_t>(online), &size),
              VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
    EXPECT_EQ(db_.ProgramDestroy(&online), VQC_STATUS_SUCCESS);
}

// What the driver is given, from the caller's options, the device table,
// the environment and the program's name.
TEST_F(Rtc, DriverArgumentsFromOptionsDevicesAndEnvironment) {
    // Rows without ZEPH_PATH expect the toolchain's own include folder.
    const std::string tovu = vqtest::toolchainDir();
    const std::string exeDir = getCurrentDir();
    const Strings macros = {"-D__TOVUCC_RTC__", "-D__TOVUCC_VER_MAJOR__=1", "-D__TOVUCC_VER_MINOR__=0"};
    const std::string tovuInclude = "-I" + tovu + "/tools/lomavrent/include";
    struct Case {
        const char* what;
        Strings options;
        std::vector<std::pair<int, std::string>> devices;
        int current;
        const char* zeph;
        const char* name;
        Strings expected;  // after "-I." and the caller's options, the macros
        Strings callers;   // the caller's options as rewritten
    };
    // Worked example. " -G " is trimmed and becomes --device-debug, "--device-c" becomes -fgpu-rdc
    // -c, and -arch=x is dropped. Current device vorta1500 gives --offload-arch=vorta1500.
    // "/src/k.cu" gives -I/src/ and ZEPH_PATH=/z gives -I/z/include. A caller's own --offload-arch
    // suppresses the device one, and vorta1004 is passed as vorta1000.
    const std::vector<Case> cases = {
        {"the worked example", {" -G ", "--device-c", "-arch=x"}, {{0, "vorta1500"}}, 0, "/z", "/src/k.cu",
         {"--offload-arch=vorta1500", "--static-var-no-mangle", "-I/src/", "-I/z/include"},
         {"--device-debug", "-fgpu-rdc", "-c"}},
        {"-dc", {"-dc"}, {{0, "vorta1500"}}, 0, nullptr, nullptr,
         {"--offload-arch=vorta1500", "--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {"-fgpu-rdc", "-c"}},
        {"the caller's architecture", {"--offload-arch=vorta1000"}, {{0, "vorta1500"}}, 0, nullptr, nullptr,
         {"--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {"--offload-arch=vorta1000"}},
        {"no devices", {}, {}, 0, nullptr, nullptr, {"--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {}},
        {"devices 1 and 2, current 0", {}, {{1, "vorta1000"}, {2, "vorta1500"}}, 0, nullptr, nullptr,
         {"--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {}},
        {"vorta1004", {}, {{0, "vorta1004"}}, 0, nullptr, nullptr,
         {"--offload-arch=vorta1000", "--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {}},
        {"a long macro form", {"--define-macro=N=1"}, {}, 0, nullptr, nullptr,
         {"--static-var-no-mangle", "-I" + exeDir, tovuInclude}, {"-DN=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the row only, ZEPH_PATH is set to the row's value, or left without one when the
        // value is null.
        vqtest::ScopedEnv zeph("ZEPH_PATH", c.zeph);
        // A registry of the row's own means its device table holds exactly the row's devices; Init
        // is not called here.
        vqc::BuildProgram build;
        vqc::CODatabase db(build);
        for (const auto& [id, arch] : c.devices) {
            std::string name = arch;
            ASSERT_EQ(db.AddDevice(id, name), VQC_STATUS_SUCCESS);
        }
        // Only a current id that is in the row's table is set. With devices 1 and 2 and current 0
        // nothing is current, so no --offload-arch appears.
        for (const auto& device : c.devices) {
            if (device.first == c.current) {
                ASSERT_EQ(db.SetCurrentDevice(c.current), VQC_STATUS_SUCCESS);
            }
        }
        vqrtcProgram_t prog = nullptr;
        // A source of its own per row: no row is answered from the cache.
        const std::string source = kTemplateKernel + std::string("// ") + c.what + "\n";
        ASSERT_EQ(db.RtcCreateProgram(&prog, source.c_str(), c.name, 0, nullptr, nullptr), VQCRTC_RESULT_SUCCESS);
        // Counting recorded driver calls before and after shows that this compile really ran the
        // driver.
        const size_t callsBefore = env_.calls().size();
        std::vector<const char*> texts;
        for (const std::string& option : c.options) texts.push_back(option.c_str());
        // The architecture the table gives may be unknown to the stand-in;
        // the argument vector is what counts here.
        db.RtcCompileProgram(prog, static_cast<int>(texts.size()), texts.data());
        // argv[0] is the driver itself, so comparison starts at index 1.
        Strings expected = {"-x", "tovu", "-fgpu-rdc", "--device-bc", "-I."};
        expected.insert(expected.end(), c.callers.begin(), c.callers.end());
        expected.insert(expected.end(), macros.begin(), macros.end());
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        ASSERT_GT(env_.calls().size(), callsBefore);
        const Strings argv = lastArgv();
        // More arguments follow the expected ones, so only this prefix is compared.
        ASSERT_GT(argv.size(), expected.size());
        EXPECT_EQ(Strings(argv.begin() + 1, argv.begin() + 1 + static_cast<std::ptrdiff_t>(expected.size())),
                  expected);
    }
}

// The log holds the compiler's messages after a success too; before any
// compile it is one NUL and there is no bitcode.
TEST_F(Rtc, LogsAndBitcode) {
    addDevice(0, "vorta1000");
    // The #warning puts a compiler message in the log even though the compile succeeds.
    vqrtcProgram_t prog = create(std::string(kTemplateKernel) + "#warning look here\n");
    // Starting at 9 shows that the call itself writes 0 before any compile.
    size_t size = 9;
    EXPECT_EQ(db_.RtcGetBitcodeSize(prog, &size), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(log(prog), "");
    EXPECT_EQ(db_.RtcGetBitcodeSize(prog, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcGetBitcode(prog, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcGetProgramLogSize(prog, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcGetProgramLog(prog, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    // A null program is reported before a null buffer.
    EXPECT_EQ(db_.RtcGetProgramLog(nullptr, nullptr), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);

    ASSERT_EQ(compile(prog), VQCRTC_RESULT_SUCCESS);
    EXPECT_NE(log(prog).find("look here"), std::string::npos) << log(prog);
    const std::string bytes = bitcode(prog);
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_TRUE(vqc::BuildProgram::IsBitCodeWithWrapper(bytes.data(), bytes.size()));

    // The earlier warning is gone after this compile, so each compile replaces the log rather than
    // appending to it.
    ASSERT_EQ(compile(prog, {"-w"}), VQCRTC_RESULT_SUCCESS);
    EXPECT_EQ(log(prog).find("look here"), std::string::npos) << log(prog);

    vqrtcProgram_t broken = create("__global__ void k(int* p) { p[0] = undeclared_name; }\n");
    EXPECT_EQ(compile(broken), VQCRTC_RESULT_ERROR_COMPILATION);
    EXPECT_NE(log(broken).find("undeclared_name"), std::string::npos) << log(broken);

    const char* nullOption[] = {nullptr};
    // A null option entry, a negative count and a positive count with a null array are all
    // INVALID_INPUT.
    EXPECT_EQ(db_.RtcCompileProgram(prog, 1, nullOption), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcCompileProgram(prog, -1, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcCompileProgram(prog, 2, nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcCompileProgram(nullptr, 0, nullptr), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
}

// Program and header names become paths in the build folder: one that
// leaves it fails the compile, with the reason in the log, and nothing is
// written where it would have landed.
TEST_F(Rtc, NamesThatLeaveTheBuildFolder) {
    addDevice(0, "vorta1000");
    // The pid and rand() make a file name unlikely to exist already, so the existence checks below
    // mean something.
    const std::string tag = "e-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    struct Case {
        std::string name;
        std::string header;
    };
    // The rows climb out through the header name one level, through the header name past a folder,
    // and through the program name two levels.
    const std::vector<Case> cases = {
        {"k.cu", "../" + tag + ".h"},
        {"k.cu", "a/../../" + tag + ".h"},
        {"../../" + tag + "/k.cu", "a.h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.header);
        vqrtcProgram_t prog = create(kTemplateKernel, c.name.c_str(), {"#define A 1\n"}, {c.header});
        EXPECT_EQ(compile(prog), VQCRTC_RESULT_ERROR_COMPILATION);
        EXPECT_NE(log(prog).find("leaves the build folder"), std::string::npos) << log(prog);
    }
    // These checks run after all rows, at the places the climbing names point towards.
    EXPECT_FALSE(vqtest::pathExists("/tmp/" + tag + ".h"));
    EXPECT_FALSE(vqtest::pathExists("/" + tag + ".h"));
    EXPECT_FALSE(vqtest::pathExists("/tmp/" + tag));
    EXPECT_FALSE(vqtest::pathExists("/" + tag));

    // An absolute program name with a plain header name stays inside the build folder. The compile
    // sees FROM_HEADER through the include.
    vqrtcProgram_t prog = create("#include \"a.h\"\n__global__ void k(int* p) { p[0] = FROM_HEADER; }\n",
                                 "/src/k.cu", {"#define FROM_HEADER 3\n"}, {"a.h"});
    EXPECT_EQ(compile(prog), VQCRTC_RESULT_SUCCESS) << log(prog);
}

// Lowered names of template instances, found in the compiled code.
TEST_F(Rtc, LoweredNamesOfTemplateInstances) {
    addDevice(0, "vorta1000");
    vqrtcProgram_t prog = create(kTemplateKernel);
    ASSERT_EQ(db_.RtcAddNameExpression(prog, "&k<float>"), VQCRTC_RESULT_SUCCESS);
    ASSERT_EQ(db_.RtcAddNameExpression(prog, "k<int>"), VQCRTC_RESULT_SUCCESS);
    const char* name = nullptr;
    // Before any compile there is no compiled code to look in: the call fails and the out-pointer
    // stays null.
    EXPECT_EQ(db_.RtcGetLoweredName(prog, "&k<float>", &name), VQCRTC_RESULT_ERROR_COMPILATION);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(compile(prog), VQCRTC_RESULT_SUCCESS) << log(prog);
    const std::string bytes = bitcode(prog);
    EXPECT_TRUE(vqc::BuildProgram::IsBitCodeWithWrapper(bytes.data(), bytes.size()));

    // The fat binary for the look-up cannot be made (before any look-up has
    // put it in the cache): the pointer stays.
    {
        // With this variable set, the driver fails its --fatbin step. This is the first look-up
        // after the compile, so it has to make the fat binary and fails.
        vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", "--fatbin");
        const char* kept = "kept";
        const char* pointer = kept;
        EXPECT_EQ(db_.RtcGetLoweredName(prog, "k<int>", &pointer), VQCRTC_RESULT_ERROR_COMPILATION);
        EXPECT_EQ(pointer, kept);
    }

    const char* floatName = nullptr;
    const char* intName = nullptr;
    ASSERT_EQ(db_.RtcGetLoweredName(prog, "&k<float>", &floatName), VQCRTC_RESULT_SUCCESS);
    ASSERT_EQ(db_.RtcGetLoweredName(prog, "k<int>", &intName), VQCRTC_RESULT_SUCCESS);
    // The mangled names differ only in the template argument code, 'f' for float and 'i' for int.
    EXPECT_STREQ(floatName, "_Z1kIfEvPT_");
    EXPECT_STREQ(intName, "_Z1kIiEvPT_");

    // Added after the compile: not in the compiled code until the next one.
    ASSERT_EQ(db_.RtcAddNameExpression(prog, "&k<double>"), VQCRTC_RESULT_SUCCESS);
    // The new expression is declared in the source but not in the code compiled before, so the
    // look-up fails until the next compile.
    EXPECT_EQ(db_.RtcGetLoweredName(prog, "&k<double>", &name), VQCRTC_RESULT_ERROR_COMPILATION);
    ASSERT_EQ(compile(prog), VQCRTC_RESULT_SUCCESS) << log(prog);
    ASSERT_EQ(db_.RtcGetLoweredName(prog, "&k<double>", &name), VQCRTC_RESULT_SUCCESS);
    EXPECT_STREQ(name, "_Z1kIdEvPT_");

    // Added only to another program.
    vqrtcProgram_t other = create(kTemplateKernel);
    ASSERT_EQ(db_.RtcAddNameExpression(other, "k<char>"), VQCRTC_RESULT_SUCCESS);
    // "k<char>" is in the registry's table through other, but prog never declared it, so the
    // look-up refuses it.
    EXPECT_EQ(db_.RtcGetLoweredName(prog, "k<char>", &name), VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID);
    EXPECT_EQ(db_.RtcGetLoweredName(prog, nullptr, &name), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcGetLoweredName(prog, "k<int>", nullptr), VQCRTC_RESULT_ERROR_INVALID_INPUT);
    EXPECT_EQ(db_.RtcGetLoweredName(nullptr, "k<int>", &name), VQCRTC_RESULT_ERROR_INVALID_PROGRAM);
}

// A name handed out stays the caller's: another program's request for the
// same text, and the destruction of the program, leave it reading its name.
TEST_F(Rtc, LoweredNamesOutliveLaterRequestsAndTheirProgram) {
    addDevice(0, "vorta1000");
    vqrtcProgram_t a = create("template<typename T> __global__ void k(T* p) { p[0] = T(1); }\n");
    // Same expression, different kernel: b's extra int parameter adds a trailing 'i' to its
    // lowered name. Both programs share the registry's number for "&k<float>".
    vqrtcProgram_t b = create("template<typename T> __global__ void k(T* p, int n) { p[n] = T(1); }\n");
    for (vqrtcProgram_t prog : {a, b}) {
        ASSERT_EQ(db_.RtcAddNameExpression(prog, "&k<float>"), VQCRTC_RESULT_SUCCESS);
        ASSERT_EQ(compile(prog), VQCRTC_RESULT_SUCCESS) << log(prog);
    }
    const char* fromA = nullptr;
    const char* fromB = nullptr;
    ASSERT_EQ(db_.RtcGetLoweredName(a, "&k<float>", &fromA), VQCRTC_RESULT_SUCCESS);
    ASSERT_EQ(db_.RtcGetLoweredName(b, "&k<float>", &fromB), VQCRTC_RESULT_SUCCESS);
    EXPECT_STREQ(fromA, "_Z1kIfEvPT_");
    EXPECT_STREQ(fromB, "_Z1kIfEvPT_i");
    // fromA must still read its name after its program is destroyed and after b's repeated
    // request.
    ASSERT_EQ(db_.RtcDestroyProgram(&a), VQCRTC_RESULT_SUCCESS);
    EXPECT_STREQ(fromA, "_Z1kIfEvPT_");
    ASSERT_EQ(db_.RtcGetLoweredName(b, "&k<float>", &fromB), VQCRTC_RESULT_SUCCESS);
    EXPECT_STREQ(fromA, "_Z1kIfEvPT_");
}

}  // namespace

namespace {

// The relocation look-up over the stand-in's code: a variable initialised
// with a local array's address names it; one pointing inside it names
// nothing; a variable without a relocation, a missing symbol and a module
// not held are refused.
TEST(RtcRelocationName, FindsTheSymbolAtTheAddendOrRefuses) {
    vqtest::SavedFlags flags;
    // The previous flag values are held by flags and restored when it goes out of scope.
    vqtest::setReaderFlags();
    vqtest::TempDir dir;
    // table is static, so its name is mangled with internal linkage. whole is initialised with
    // table's address and inside with an address within the array. counter has no initialiser.
    vqtest::writeText(dir.file("v.cu"),
                      "static __device__ int table[2];\n"
                      "__device__ int counter;\n"
                      "__device__ int* whole = table;\n"
                      "__device__ int* inside = &table[1];\n"
                      "extern \"C\" __global__ void k(int* p) { p[0] = counter + *whole + *inside; }\n");
    // Two driver runs: the source to bitcode, then the bitcode to a fat binary for vorta1000.
    vqtest::RunResult r = vqtest::runDriver(dir.path(), "zado",
                                            {"-x", "tovu", "-fgpu-rdc", "--device-bc", dir.file("v.cu"), "-o",
                                             dir.file("v.bc")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = vqtest::runDriver(dir.path(), "zado",
                          {"--fatbin", "--offload-arch=vorta1000", dir.file("v.bc"), "-o", dir.file("v.fatbin")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fatBinary = vqtest::readText(dir.file("v.fatbin"));
    // The object's device table maps device 0 to vorta1000. The image is saved first, then loaded
    // under the object's own handle.
    vqc::DynamicCodeObject module(std::unordered_map<int, std::string>{{0, "vorta1000"}});
    ASSERT_TRUE(module.ModuleSaveImage(fatBinary.data(), fatBinary.size()));
    VQmod_st* key = module.handle();
    ASSERT_EQ(module.ModuleLoad(&key, false), VQC_STATUS_SUCCESS);

    struct Case {
        const char* what;
        VQmod_st* module;
        std::string symbol;
        vqc_status_t expected;
        std::string message;  // empty: nothing logged at err
        std::string name;     // on success
    };
    // The address of a local is cast to a module pointer the object does not hold. Its %p text is
    // built to match the logged message.
    VQmod_st* other = reinterpret_cast<VQmod_st*>(&flags);
    char otherText[32];
    snprintf(otherText, sizeof(otherText), "%p", static_cast<void*>(other));
    // A non-empty message is matched as contained text, so the addend row gives only the start of
    // its line. A null module is refused before any symbol look-up.
    const std::vector<Case> cases = {
        {"a module not held", other, "__vqrtc_0", VQC_STATUS_ERROR_MODULE_NOT_FOUND,
         "ModuleGetRelocationKernelName input module:" + std::string(otherText) + " is invalid\n", ""},
        {"no such symbol", key, "__vqrtc_0", VQC_STATUS_ERROR_INVALID_SYMBOL,
         "ModuleGetRelocationKernelName getSymbolOffsetBySymbolName error, symbolName=__vqrtc_0 \n", ""},
        {"no relocation at the symbol", key, "counter", VQC_STATUS_ERROR_INVALID_SYMBOL, "", ""},
        {"an addend inside an array", key, "inside", VQC_STATUS_ERROR_INVALID_SYMBOL,
         "ModuleGetRelocationKernelName getSymbolNameBySymbolOffset error, addend=", ""},
        {"the variable's address", key, "whole", VQC_STATUS_SUCCESS, "", "_ZL5table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The name is checked only on success.
        std::string name = "untouched";
        EXPECT_EQ(module.ModuleGetRelocationKernelName(name, c.symbol, c.module, 0), c.expected);
        if (c.expected == VQC_STATUS_SUCCESS) {
            EXPECT_EQ(name, c.name);
        }
        const std::vector<std::string> errors = log.at(vqlog::err);
        // An empty expected message means no err line at all.
        if (c.message.empty()) {
            EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        } else {
            EXPECT_TRUE(log.contains(vqlog::err, c.message)) << ::testing::PrintToString(errors);
        }
    }
}

}  // namespace
