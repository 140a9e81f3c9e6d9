// The build driver: the five routes run for real through the driver
// stand-in, with each call's argument vector compared whole with what the
// stand-in recorded; hostile options and names; failures of every kind;
// input processing; builds on several threads at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/build_driver.h"
#include "support/build_inputs.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "utils/tool.h"
#include "vqanalyzer.h"

using vqtest::BuildRecords;
using vqtest::DriverCall;
using vqtest::DriverEnv;
using vqtest::LogCapture;
using vqtest::pathExists;
using vqtest::ScopedEnv;
using vqtest::TempDir;

namespace {

// Both sources include it as "k.h", so the source routes add it as a header input.
const char kHeader[] = "#define SCALE 2.0f\n";
const char kCxxSource[] = "#include \"k.h\"\nextern \"C\" __global__ void k(float* p) { p[threadIdx.x] = SCALE; }\n";
const char kClSource[] = "#include \"k.h\"\n__kernel void k(__global float* p) { p[0] = SCALE; }\n";

// Full path of a toolchain program; every expected argument vector starts with one.
std::string bin(const std::string& program) { return vqtest::toolchainProgram(program); }

// Flattens the parts in order, e.g. {{"a"},{"b","c"}} gives {"a","b","c"}.
std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// True only for a real folder: lstat means a link to a folder does not count, and an empty path is
// false without any system call.
bool folderExists(const std::string& path) {
    struct stat info;
    return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// ---- Routes ----

struct Route {
    const char* name;
    vqcDataType from;
    Language language;
    vqcDataType to;
    // Target device handed to BuildRecords.
    const char* device;
    // Toolchain program expected as argv[0].
    const char* driver;
    std::vector<std::string> args;  // the route's own, without the sanitizer's line-info switch
    // Whether the caller's options given to build() appear right after the route's own arguments.
    bool callerOptions;
    // Whether only the first input's options and path reach the driver.
    bool firstOnly;
    // Suffix of out_program in the expected -o path.
    const char* extension;
};

// Argument tails shared by the device-object and executable routes, which differ only in
// -device-obj versus -device-bin.
const std::vector<std::string> kDevice = {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc"};
const std::vector<std::string> kExecutable = {"-tovu-link", "-input-is-device", "-device-bin", "-fgpu-rdc"};

// args hold each route's full expected arguments, --offload-arch text included, rather than
// deriving them from device.
const Route kRoutes[] = {
    {"source", vqcDataTypeSourceCode, TOVU, vqcDataTypeBitcode, "vorta1000", "zado",
     {"-x", "tovu", "-fgpu-rdc", "--device-bc"}, true, false, ".bc"},
    {"OpenCL source", vqcDataTypeSourceCode, OPENCL, vqcDataTypeBitcode, "vorta1000", "zado-ocl", {"--emit-bc"},
     true, false, ".bc"},
    {"link", vqcDataTypeBitcode, TOVU, vqcDataTypeBitcode, "vorta1000", "zado",
     {"-tovu-link", "-input-is-device", "-device-bc", "-fgpu-rdc"}, false, false, ".bc"},
    {"OpenCL link", vqcDataTypeBitcode, OPENCL, vqcDataTypeBitcode, "vorta1000", "zado-ocl", {"--link"}, false,
     false, ".bc"},
    {"device object, vorta1004", vqcDataTypeBitcode, TOVU, vqcDataTypeDeviceObject, "vorta1004", "zado",
     concat({kDevice, {"--offload-arch=vorta1000", "-forward-unknown-to-compiler"}}), true, false, ".o"},
    {"OpenCL device object", vqcDataTypeBitcode, OPENCL, vqcDataTypeDeviceObject, "vorta1002", "zado",
     concat({kDevice, {"--offload-arch=vorta1002", "-forward-unknown-to-compiler"}}), true, false, ".o"},
    {"fat binary", vqcDataTypeBitcode, TOVU, vqcDataTypeFatbinary, "vorta1000", "zado",
     {"--fatbin", "--input-is-device", "--tovu-link", "--offload-arch=vorta1000"}, true, true, ".vqfb"},
    {"OpenCL fat binary", vqcDataTypeBitcode, OPENCL, vqcDataTypeFatbinary, "vorta1000", "zado-ocl", {"--fatbin"},
     false, true, ".vqfb"},
    {"executable", vqcDataTypeDeviceObject, TOVU, vqcDataTypeDeviceExecutable, "vorta1000", "zado",
     concat({{"--offload-arch=vorta1000"}, kExecutable}), false, true, ".out"},
    {"OpenCL executable", vqcDataTypeDeviceObject, OPENCL, vqcDataTypeDeviceExecutable, "vorta1002", "zado",
     concat({{"--offload-arch=vorta1002"}, kExecutable}), false, true, ".out"},
};

// Two inputs of the route's kind (a source and its header for the source
// routes), each with an option of its own.
void addRouteInputs(BuildRecords& records, const Route& route) {
    // A distinct define per input lets the expected vector show which inputs' options reached the
    // driver, and in what order.
    const std::vector<std::string> first = {"-DINPUT_ONE=1"}, second = {"-DINPUT_TWO=2"};
    switch (route.from) {
        case vqcDataTypeSourceCode: {
            const bool cl = route.language == OPENCL;
            records.add(cl ? kClSource : kCxxSource, route.from, cl ? "k.cl" : "k.cpp", first, route.language);
            // Marked as a header so it is written into the folder but not named to the driver.
            records.add(kHeader, route.from, "k.h", second, route.language)->isHeaderFile = true;
            break;
        }
        case vqcDataTypeBitcode:
            records.add(vqtest::kernelBitcode("ka"), route.from, "a", first, route.language);
            records.add(vqtest::kernelBitcode("kb"), route.from, "b", second, route.language);
            break;
        // Any other kind, which in kRoutes is only device objects, gets two copies of the same
        // prebuilt device object.
        default:
            records.add(vqtest::buildInputs().deviceObject, route.from, "d", first, route.language);
            records.add(vqtest::buildInputs().deviceObject, route.from, "e", second, route.language);
            break;
    }
}

TEST(BuildDriverRoutes, EachRouteRunsTheDriverWithItsWholeArgumentVector) {
    // Stops at once, showing the failure text, if the shared prebuilt inputs could not be made.
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    const std::vector<std::string> caller = {"-DCALLER=1"};
    for (const Route& route : kRoutes) {
        for (int sanitizer : {0, 1}) {
            SCOPED_TRACE(std::string(route.name) + (sanitizer ? ", sanitizer trap mode" : ""));
            DriverEnv env;
            // Set on each pass so that every route is run under both values.
            SANITIZER_TOOL_TRAP_MODE = sanitizer;
            std::string folder;
            {
                vqc::BuildProgram build;
                BuildRecords records(build, route.to, route.device);
                addRouteInputs(records, route);
                ASSERT_TRUE(records.build(caller));
                folder = records.out->tmpFolder;
                EXPECT_FALSE(records.result().empty());
                EXPECT_EQ(records.out->fileAbsolutePath, folder);

                const bool sourceRoute = route.from == vqcDataTypeSourceCode;
                const std::vector<vqc::InputData*>& in = records.inputs;
                // E.g. the link route is neither firstOnly nor a source route, so both inputs are
                // handed; the source route hands only k.cpp.
                const size_t handed = route.firstOnly ? 1 : (sourceRoute ? 1 : 2);  // the header is not named
                std::vector<std::string> want = {bin(route.driver)};
                want.insert(want.end(), route.args.begin(), route.args.end());
                // The line-info switch is added only for source routes in trap mode, right after
                // the route's own arguments.
                if (sourceRoute && sanitizer) want.push_back("--generate-line-info");
                if (route.callerOptions) want.insert(want.end(), caller.begin(), caller.end());
                // The options of every input, the header's included, follow unless the route is
                // firstOnly.
                for (size_t i = 0; i < (route.firstOnly ? 1 : in.size()); ++i) {
                    want.insert(want.end(), in[i]->originOptions.begin(), in[i]->originOptions.end());
                }
                std::vector<std::string> paths;
                for (size_t i = 0; i < handed; ++i) paths.push_back(in[i]->filePath);
                // Only the OpenCL link route (OpenCL, bitcode to bitcode) takes this branch; every
                // other route appends its paths after the options.
                if (route.language == OPENCL && route.from == vqcDataTypeBitcode && route.to == vqcDataTypeBitcode) {
                    // Right after "--link", the second input first.
                    want.insert(want.begin() + 2, paths.rbegin(), paths.rend());
                } else {
                    want.insert(want.end(), paths.begin(), paths.end());
                }
                want.push_back("-o");
                // The output always goes to out_program plus the route's extension inside the
                // build folder.
                want.push_back(folder + "/out_program" + route.extension);

                // rfind at position 0 is a prefix test: each handed input was written inside the
                // folder.
                for (size_t i = 0; i < handed; ++i) EXPECT_EQ(in[i]->filePath.rfind(folder + "/", 0), 0u);
                const std::vector<DriverCall> calls = env.calls();
                // Exactly one driver run per route.
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].cwd, folder);
                EXPECT_EQ(calls[0].argv, want);
                // A source build under the sanitizer keeps its folder until
                // the build object goes.
                EXPECT_EQ(folderExists(folder), sourceRoute && sanitizer);
            }
            // Once the build object is gone, no route leaves its folder behind.
            EXPECT_FALSE(folderExists(folder));
        }
    }
}

TEST(BuildDriverRoutes, TheExecutableRouteHandsARecompilesLinkerScriptOnOrFails) {
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    DriverEnv env;
    vqc::BuildProgram build;
    // Segment offsets and a .data section for segment 4 make the route write offset.lds and hand
    // it on with -Xtovu-device-linker.
    build.tempOptions_ = {{"segmentOffset_1", 0x1000}, {"segmentOffset_4", 0x4000}};
    build.segment4Sections_ = {{".data", 0x3000}};
    {
        BuildRecords records(build, vqcDataTypeDeviceExecutable);
        records.add(vqtest::buildInputs().deviceObject, vqcDataTypeDeviceObject, "d");
        records.out->pageSize = 0x1000;
        EXPECT_TRUE(records.build()) << records.logError();
        const std::string folder = records.out->tmpFolder;
        // The script path comes before the device object's path, and both sit in the build folder.
        const std::vector<std::string> want = concat({{bin("zado"), "--offload-arch=vorta1000"}, kExecutable,
                                                      {"-Xtovu-device-linker", folder + "/offset.lds", folder + "/d.o",
                                                       "-o", folder + "/out_program.out"}});
        ASSERT_EQ(env.calls().size(), 1u);
        EXPECT_EQ(env.calls()[0].argv, want);
    }
    // A script that cannot be made fails the route before the driver runs.
    build.segment4Sections_ = {{".data;} INCLUDE x {", 0x3000}};
    LogCapture log;
    BuildRecords records(build, vqcDataTypeDeviceExecutable);
    records.add(vqtest::buildInputs().deviceObject, vqcDataTypeDeviceObject, "d");
    EXPECT_FALSE(records.build());
    // Still one call, the first build's; none was added.
    EXPECT_EQ(env.calls().size(), 1u);
    EXPECT_FALSE(folderExists(records.out->tmpFolder));
}

// ---- Hostile text ----

TEST(BuildDriverNames, ShellTextReachesTheDriverByteForByteAndRunsNothing) {
    DriverEnv env;
    // Keeps the folder for inspection; the test deletes it by hand at the end.
    ScopedEnv keep("JIT_SAVE_TEMPS_DIR", "1");
    const std::string touched = env.dir().file("F");
    // Spaces, quotes, a semicolon, backticks and $( ) would split text or run commands if a shell
    // saw them; both touch commands aim at a path that is checked to be absent.
    const std::string hostile = "a b \"q\" ; `touch " + touched + "` $(touch " + touched + ")";
    vqc::BuildProgram build;
    BuildRecords records(build, vqcDataTypeBitcode);
    // The input name carries the same shell text with a relative target, which is checked for
    // inside the build folder.
    const std::string name = "we ird\";$(touch F)`touch F`.cpp";
    records.add(kCxxSource, vqcDataTypeSourceCode, name, {"-DTEXT=" + hostile});
    records.add(kHeader, vqcDataTypeSourceCode, "k.h")->isHeaderFile = true;
    ASSERT_TRUE(records.build({"-DCALLER=" + hostile})) << records.logError();
    const std::string folder = records.out->tmpFolder;
    const std::vector<DriverCall> calls = env.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The hostile name arrives as one argument, joined to the folder by a slash.
    const std::vector<std::string> want = {
        bin("zado"), "-x", "tovu", "-fgpu-rdc", "--device-bc", "-DCALLER=" + hostile, "-DTEXT=" + hostile,
        folder + "/" + name, "-o", folder + "/out_program.bc"};
    EXPECT_EQ(calls[0].argv, want);
    // Neither touch target exists, so no command substitution ran.
    EXPECT_FALSE(pathExists(touched));
    EXPECT_FALSE(pathExists(folder + "/F"));
    EXPECT_TRUE(deleteDir(folder.c_str()));
}

TEST(BuildDriverNames, NamesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* dataName;
        const char* subFolder;
        const char* title;
        const char* shown;
    };
    // Each case puts a path that escapes the folder into the name, the sub-folder or the title;
    // shown is what the error line quotes, e.g. title "../t" gives "invalid BuildProgram name:../t
    // \n".
    const Case cases[] = {
        {"../x", "", "", "../x"},   {"a/../../x", "", "", "a/../../x"}, {".", "", "", "."},
        {"/", "", "", "/"},         {"k.cpp", "..", "", ".."},          {"k.cpp", "s/..", "", "s/.."},
        {"k.cpp", "", "../t", "../t"}, {"k.cpp", "", "..", ".."},       {"k.cpp", "s", "../t", "../t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name '") + c.dataName + "', sub-folder '" + c.subFolder + "', title '" + c.title +
                     "'");
        DriverEnv env;
        LogCapture log;
        vqc::BuildProgram build;
        BuildRecords records(build, vqcDataTypeBitcode);
        records.add(kCxxSource, vqcDataTypeSourceCode, c.dataName);
        // Before a build, fileAbsolutePath carries the caller's sub-folder.
        records.out->fileAbsolutePath = c.subFolder;
        records.out->fileTitle = c.title;
        EXPECT_FALSE(records.build());
        EXPECT_TRUE(log.contains(vqlog::err, "invalid BuildProgram name:" + std::string(c.shown) + " \n"));
        EXPECT_TRUE(env.calls().empty());
        // folderExists is false for an empty path, so this holds whether or not a folder was
        // recorded.
        EXPECT_FALSE(folderExists(records.out->tmpFolder));
    }
}

TEST(BuildDriverNames, NamesWithFoldersLandInsideAndOnePathServesOneInput) {
    DriverEnv env;
    ScopedEnv keep("JIT_SAVE_TEMPS_DIR", "1");
    vqc::BuildProgram build;
    {
        BuildRecords records(build, vqcDataTypeBitcode);
        // The source names both headers by their folder paths.
        records.add(std::string("#include \"sub/x.h\"\n#include \"abs/y.h\"\n") + kCxxSource, vqcDataTypeSourceCode,
                    "k.cpp");
        records.add(kHeader, vqcDataTypeSourceCode, "sub/x.h")->isHeaderFile = true;
        // An absolute name is placed under the build folder, not at the file system's root, as the
        // path check below shows.
        records.add("", vqcDataTypeSourceCode, "/abs/y.h")->isHeaderFile = true;
        // Empty contents are still written.
        records.add("", vqcDataTypeSourceCode, "k.h")->isHeaderFile = true;
        ASSERT_TRUE(records.build()) << records.logError();
        const std::string folder = records.out->tmpFolder;
        EXPECT_EQ(vqtest::readText(folder + "/sub/x.h"), kHeader);
        EXPECT_TRUE(pathExists(folder + "/abs/y.h"));
        EXPECT_EQ(records.inputs[2]->filePath, folder + "/abs/y.h");
        struct stat info;
        ASSERT_EQ(stat((folder + "/sub").c_str(), &info), 0);
        // Sub-folders made for names are private to the owner: mode 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(deleteDir(folder.c_str()));
    }
    LogCapture log;
    BuildRecords records(build, vqcDataTypeBitcode);
    records.add(kCxxSource, vqcDataTypeSourceCode, "k.cpp");
    // "./k.cpp" names the same file as "k.cpp", so this second write is refused.
    records.add(kHeader, vqcDataTypeSourceCode, "./k.cpp")->isHeaderFile = true;
    const size_t callsBefore = env.calls().size();
    EXPECT_FALSE(records.build());
    const std::string folder = records.out->tmpFolder;
    EXPECT_TRUE(log.contains(vqlog::err, "save BuildProgram data " + folder + "/k.cpp failed"));
    // The source, written first, is still the file's content; the header did not overwrite it.
    EXPECT_EQ(vqtest::readText(folder + "/k.cpp"), kCxxSource);
    // The driver was not run for this build.
    EXPECT_EQ(env.calls().size(), callsBefore);
    // The failed build's folder stays because JIT_SAVE_TEMPS_DIR is still "1", so it is deleted
    // here.
    EXPECT_TRUE(deleteDir(folder.c_str()));
}

// ---- Failures ----

// A driver of our own in a toolchain tree of the test's: it names its
// output after "-o" but, by TINY_MODE, writes none ("none"), an empty one
// ("empty"), or kills itself ("kill"); it always warns on standard error.
class TinyDriver {
public:
    TinyDriver() {
        // The driver is put at pzgpu_llvm/bin/zado under a folder that tests hand to the build
        // through TOVU_PATH.
        const std::string source = dir_.file("tiny.c"), binDir = dir_.path() + "/pzgpu_llvm/bin";
        vqtest::writeText(source, R"(#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
    const char* mode = getenv("TINY_MODE");
    fputs("tiny warning\n", stderr);
    fflush(stderr);
    if (mode != NULL && strcmp(mode, "kill") == 0) raise(SIGKILL);
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-o") == 0 && mode != NULL && strcmp(mode, "empty") == 0) fclose(fopen(argv[i + 1], "w"));
    }
    return 0;
}
)");
        EXPECT_EQ(mkdir_p(binDir.c_str(), 0700), 0);
        // Built with the test's clang; if that fails, its standard error is shown.
        vqtest::RunResult r = vqtest::run({vqtest::kClang, source, "-o", binDir + "/zado"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string& root() const { return dir_.path(); }

private:
    // Owns the toolchain tree for as long as the driver is needed.
    TempDir dir_;
};

TEST(BuildDriverFailures, AFailingDriverLeavesBothLogsAndNoResult) {
    DriverEnv env;
    ScopedEnv fail("ZADO_FORCE_FAIL", "1");
    LogCapture log;
    vqc::BuildProgram build;
    BuildRecords records(build, vqcDataTypeDeviceObject);
    records.add(vqtest::kernelBitcode("ka"), vqcDataTypeBitcode, "a");
    EXPECT_FALSE(records.build());
    EXPECT_EQ(records.out->data, nullptr);
    EXPECT_NE(records.logInfo().find("ZADO_FORCE_FAIL"), std::string::npos);
    EXPECT_NE(records.logError().find("forced failure"), std::string::npos);
    // The error line quotes the whole error log between the prefix and " \n".
    EXPECT_EQ(log.at(vqlog::err),
              std::vector<std::string>{"online build program ret(256) error: " + records.logError() + " \n"});
    EXPECT_FALSE(folderExists(records.out->tmpFolder));
}

TEST(BuildDriverFailures, ExitZeroWithoutAnOutputOrADriverKilledFails) {
    TinyDriver tiny;
    DriverEnv env;
    ScopedEnv tree("TOVU_PATH", tiny.root().c_str());
    struct Case {
        const char* mode;
        const char* message;  // the output's path follows where it is named
        bool namesOutput;
    };
    const Case cases[] = {
        {"none", "online build program output not found:", true},
        {"empty", "online build program output not found:", true},
        {"kill", "online build program ret(9) error: tiny warning\n \n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedEnv mode("TINY_MODE", c.mode);
        LogCapture log;
        vqc::BuildProgram build;
        BuildRecords records(build, vqcDataTypeBitcode);
        records.add(kCxxSource, vqcDataTypeSourceCode, "k.cpp");
        EXPECT_FALSE(records.build());
        EXPECT_EQ(records.out->data, nullptr);
        EXPECT_EQ(records.out->dataSize, 0u);
        // Standard error reaches the error log in every mode, while the info log is allocated but
        // empty.
        EXPECT_EQ(records.logError(), "tiny warning\n");
        ASSERT_NE(records.out->logInfo, nullptr);
        EXPECT_EQ(records.logInfo(), "");
        const std::string want = std::string(c.message) +
                                 (c.namesOutput ? records.out->tmpFolder + "/out_program.bc \n" : std::string());
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{want});
        EXPECT_FALSE(folderExists(records.out->tmpFolder));
    }
}

TEST(BuildDriverFailures, EveryFailureRemovesItsFolder) {
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    TempDir empty;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        vqcDataType input;
        std::string bytes;
        vqcDataType output;
        std::string message;
    };
    // A bundle header with nothing usable after it, so input processing fails.
    const std::string badBundle = std::string("__CLANG_OFFLOAD_BUNDLE__") + std::string(8, '\0');
    const std::string bitcode = vqtest::kernelBitcode("ka");
    // Each case fails a different stage; the messages name types by number, here bitcode as 1 and
    // device executable as 3.
    const Case cases[] = {
        {"input processing", {}, vqcDataTypeFatbinary, badBundle, vqcDataTypeBitcode,
         "Build error:ProcessInputData failed\n"},
        {"unknown route", {}, vqcDataTypeBitcode, bitcode, vqcDataTypeDeviceExecutable,
         "Unknown online build from 1 to 3"},
        {"no toolchain", {{"TOVU_PATH", empty.path()}}, vqcDataTypeBitcode, bitcode, vqcDataTypeBitcode,
         "Tovu compiler path not found!\n"},
        {"no driver", {{"TOVU_CLANG_PATH", empty.path()}}, vqcDataTypeBitcode, bitcode, vqcDataTypeBitcode,
         "run " + empty.path() + "/zado failed, errno:2\n"},
        {"input not written", {}, vqcDataTypeDeviceExecutable, vqtest::buildInputs().executable, vqcDataTypeBitcode,
         "unsupported BuildProgram type:3 \n"},
        {"driver", {{"ZADO_FORCE_FAIL", "1"}}, vqcDataTypeBitcode, bitcode, vqcDataTypeBitcode,
         "online build program ret(256)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverEnv env;
        std::vector<std::unique_ptr<ScopedEnv>> set;
        // Each ScopedEnv is held by pointer so it lives until the end of the pass and restores its
        // variable then.
        for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        LogCapture log;
        vqc::BuildProgram build;
        BuildRecords records(build, c.output);
        records.add(bitcode, vqcDataTypeBitcode, "first");
        if (c.input != vqcDataTypeBitcode) {
            // The kind under test comes first, except one that is never
            // written: that one follows a bitcode input.
            vqc::InputData* odd = build.CreateInputData(c.bytes.data(), c.bytes.size(), "", c.input, {});
            if (c.input == vqcDataTypeDeviceExecutable) {
                records.inputs.push_back(odd);
            } else {
                records.inputs.insert(records.inputs.begin(), odd);
            }
        }
        EXPECT_FALSE(records.build());
        EXPECT_TRUE(log.contains(vqlog::err, c.message));
        // Every case made a folder before failing, and each one removed it.
        ASSERT_FALSE(records.out->tmpFolder.empty());
        EXPECT_FALSE(folderExists(records.out->tmpFolder));
        // Only the driver case gets as far as running the driver.
        if (std::string(c.name) != "driver") {
            EXPECT_TRUE(env.calls().empty());
        }
    }
}

TEST(BuildDriverFailures, SavedFoldersFollowJitSaveTempsDirExactlyOne) {
    // Only the exact value "1" keeps the folder; unset, "0" and "true" all remove it, whether the
    // build succeeds or fails.
    const std::pair<const char*, bool> values[] = {{nullptr, false}, {"1", true}, {"0", false}, {"true", false}};
    for (const auto& [value, kept] : values) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(value ? value : "(unset)") + (failing ? ", failing" : ""));
            DriverEnv env;
            ScopedEnv keep("JIT_SAVE_TEMPS_DIR", value);
            // nullptr leaves the variable unset.
            ScopedEnv fail("ZADO_FORCE_FAIL", failing ? "1" : nullptr);
            vqc::BuildProgram build;
            BuildRecords records(build, vqcDataTypeBitcode);
            records.add(kCxxSource, vqcDataTypeSourceCode, "k.cpp");
            records.add(kHeader, vqcDataTypeSourceCode, "k.h")->isHeaderFile = true;
            EXPECT_EQ(records.build(), !failing);
            const std::string folder = records.out->tmpFolder;
            EXPECT_EQ(folderExists(folder), kept);
            if (kept) {
                struct stat info;
                ASSERT_EQ(stat(folder.c_str(), &info), 0);
                EXPECT_EQ(info.st_mode & 07777, 0700u);
                // A kept folder holds the info log as well.
                EXPECT_TRUE(pathExists(folder + "/out_program_info.log"));
                EXPECT_TRUE(deleteDir(folder.c_str()));
            }
        }
    }
}

TEST(BuildDriverFailures, ARecordBuiltAgainStartsFromNothingInANewFolder) {
    DriverEnv env;
    vqc::BuildProgram build;
    BuildRecords records(build, vqcDataTypeDeviceObject);
    // The input's name puts it in sub, and fileAbsolutePath names sub as the working folder.
    records.add(vqtest::kernelBitcode("ka"), vqcDataTypeBitcode, "sub/a");
    records.out->fileAbsolutePath = "sub";
    std::string previous;
    // Succeed, fail, succeed: each build draws a new folder and rebuilds every path from the
    // caller's sub, not from the previous folder.
    for (bool failing : {false, true, false}) {
        SCOPED_TRACE(failing ? "failing" : "succeeding");
        ScopedEnv fail("ZADO_FORCE_FAIL", failing ? "1" : nullptr);
        EXPECT_EQ(records.build(), !failing);
        const std::string folder = records.out->tmpFolder;
        EXPECT_NE(folder, previous);
        previous = folder;
        // The sub-folder is never nested under an earlier folder, even though the record held a
        // full path after the previous build.
        EXPECT_EQ(records.out->fileAbsolutePath, folder + "/sub");
        // Bitcode inputs get .bc added, so "sub/a" becomes sub/a.bc.
        EXPECT_EQ(records.inputs[0]->filePath, folder + "/sub/a.bc");
        const std::vector<DriverCall> calls = env.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().cwd, folder + "/sub");
        EXPECT_EQ(calls.back().argv.back(), folder + "/sub/out_program.o");
        // Only a failing run shows the forced failure in the info log, so logs do not carry over
        // between builds.
        EXPECT_EQ(records.logInfo().find("ZADO_FORCE_FAIL") != std::string::npos, failing);
        // Only a successful build leaves output data in the record.
        EXPECT_EQ(records.out->data != nullptr, !failing);
    }
}

// A build that fails in input processing, after it has made its folder
// but before it has set the working folder, leaves the record naming the
// caller's sub-folder: the next build runs in its own new folder.
TEST(BuildDriverFailures, ARecordBuiltAgainAfterFailedInputProcessingRunsInItsOwnFolder) {
    const std::string badBundle = std::string("__CLANG_OFFLOAD_BUNDLE__") + std::string(8, '\0');
    for (const char* sub : {"", "sub"}) {
        SCOPED_TRACE(std::string("sub-folder '") + sub + "'");
        DriverEnv env;
        vqc::BuildProgram build;
        BuildRecords records(build, vqcDataTypeDeviceObject);
        // (The build makes no sub-folder: the input's name makes it.)
        records.add(vqtest::kernelBitcode("ka"), vqcDataTypeBitcode, *sub != '\0' ? std::string(sub) + "/a" : "a");
        records.out->fileAbsolutePath = sub;
        std::string previous;
        for (bool failing : {false, true, false}) {
            SCOPED_TRACE(failing ? "failing in input processing" : "succeeding");
            LogCapture log;
            if (failing) {
                // The bad fatbinary is added only for the failing pass and taken out after it.
                records.inputs.push_back(
                    build.CreateInputData(badBundle.data(), badBundle.size(), "", vqcDataTypeFatbinary, {}));
            }
            const size_t callsBefore = env.calls().size();
            EXPECT_EQ(records.build(), !failing) << records.logError();
            const std::string folder = records.out->tmpFolder;
            EXPECT_NE(folder, previous);
            previous = folder;
            if (failing) {
                EXPECT_TRUE(log.contains(vqlog::err, "Build error:ProcessInputData failed\n"));
                // The record still names the caller's sub-folder, not a folder under the failed
                // build's folder.
                EXPECT_EQ(records.out->fileAbsolutePath, sub);
                EXPECT_EQ(env.calls().size(), callsBefore);
                // Destroyed through the build object that created it, then dropped, so the next
                // pass sees the original input alone.
                build.DestroyInputData(records.inputs.back());
                records.inputs.pop_back();
                continue;
            }
            // The working folder is the new folder, plus sub when one is given.
            const std::string work = *sub != '\0' ? folder + "/" + sub : folder;
            EXPECT_EQ(records.out->fileAbsolutePath, work);
            const std::vector<DriverCall> calls = env.calls();
            ASSERT_EQ(calls.size(), callsBefore + 1);
            EXPECT_EQ(calls.back().cwd, work);
            EXPECT_EQ(calls.back().argv.back(), work + "/out_program.o");
            EXPECT_FALSE(records.result().empty());
        }
    }
}

// ---- Inputs ----

std::string archiveOf(const std::vector<std::string>& kernels) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& kernel : kernels) {
        // Each member is a host object carrying one kernel's bitcode, named after that kernel.
        members.emplace_back(kernel + ".o", vqtest::hostObjectCarrying(vqtest::kernelBitcode(kernel)));
    }
    return vqtest::makeArchive(members);
}

TEST(BuildDriverInputs, LibraryMembersFollowTheOtherInputsInLibraryOrder) {
    DriverEnv env;
    vqc::BuildProgram build;
    BuildRecords records(build, vqcDataTypeBitcode);
    records.add(archiveOf({"la1", "la2"}), vqcDataTypeLibrary);
    records.add(vqtest::kernelBitcode("k0"), vqcDataTypeBitcode, "k0");
    records.add(archiveOf({"lb1"}), vqcDataTypeLibrary);
    ASSERT_TRUE(records.build()) << records.logError();
    // Libraries are replaced by their members, which come after the other inputs: la1 and la2 from
    // the first library, then lb1.
    const std::vector<std::string> order = {"k0", "la1", "la2", "lb1"};
    ASSERT_EQ(records.inputs.size(), order.size());
    std::vector<std::string> paths;
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(records.inputs[i]->type, vqcDataTypeBitcode);
        EXPECT_EQ(std::string(records.inputs[i]->data, records.inputs[i]->dataSize), vqtest::kernelBitcode(order[i]))
            << order[i];
        paths.push_back(records.inputs[i]->filePath);
    }
    const std::vector<DriverCall> calls = env.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The last two arguments are -o and the output, so the four paths sit just before them.
    EXPECT_EQ(std::vector<std::string>(calls[0].argv.end() - 6, calls[0].argv.end() - 2), paths);
}

TEST(BuildDriverInputs, AFailingMemberFailsTheBuildBeforeTheDriver) {
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    DriverEnv env;
    LogCapture log;
    vqc::BuildProgram build;
    BuildRecords records(build, vqcDataTypeBitcode);
    records.add(vqtest::kernelBitcode("k0"), vqcDataTypeBitcode, "k0");
    // The second member is a plain host object with no bitcode, so extracting from it fails.
    records.add(vqtest::makeArchive({{"good.o", vqtest::hostObjectCarrying(vqtest::kernelBitcode("la1"))},
                                     {"plain.o", vqtest::buildInputs().hostObject}}),
                vqcDataTypeLibrary);
    EXPECT_FALSE(records.build());
    // The build's line is the only err line: extraction says why at debug.
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"Build error:ProcessInputData failed\n"});
    EXPECT_TRUE(log.contains(vqlog::debug, "GetBcFromLibrary archive member plain.o at "));
    EXPECT_TRUE(env.calls().empty());
    EXPECT_EQ(records.inputs.size(), 2u);  // the library stays, no member is left behind
}

TEST(BuildDriverInputs, ADeviceObjectFirstIsConvertedUnlessAnExecutableIsWanted) {
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    const std::string object = vqtest::buildInputs().deviceObject;
    DriverEnv env;
    vqc::BuildProgram build;
    {
        BuildRecords records(build, vqcDataTypeBitcode);
        records.add(object, vqcDataTypeDeviceObject, "d");
        records.add(vqtest::kernelBitcode("ka"), vqcDataTypeBitcode, "a");
        ASSERT_TRUE(records.build()) << records.logError();
        EXPECT_EQ(records.inputs[0]->type, vqcDataTypeBitcode);
        // The converted input is written with a .bc suffix.
        EXPECT_EQ(records.inputs[0]->filePath, records.out->tmpFolder + "/d.bc");
        // argv[1] is the bitcode link route's first argument, so the converted input took that
        // route.
        EXPECT_EQ(env.calls().back().argv[1], "-tovu-link");
    }
    BuildRecords records(build, vqcDataTypeDeviceExecutable);
    records.add(object, vqcDataTypeDeviceObject, "d");
    records.add("not an object", vqcDataTypeObject, "h");  // not looked at: the route takes the first input
    ASSERT_TRUE(records.build()) << records.logError();
    // Left as it is: the executable route takes device objects unconverted.
    EXPECT_EQ(records.inputs[0]->type, vqcDataTypeDeviceObject);
    EXPECT_EQ(std::string(records.inputs[0]->data, records.inputs[0]->dataSize), object);
    // Third from last, before -o and the output, is the device object's path.
    EXPECT_EQ(env.calls().back().argv[env.calls().back().argv.size() - 3], records.out->tmpFolder + "/d.o");
}

// Changes the current folder for the object's life.
class CurrentFolder {
public:
    // getcwd with a null buffer and size 0 allocates the path, which the destructor frees.
    explicit CurrentFolder(const std::string& path) : old_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(path.c_str()), 0); }
    ~CurrentFolder() {
        EXPECT_EQ(chdir(old_), 0);
        free(old_);
    }

private:
    char* old_;
};

TEST(BuildDriverInputs, ARelativeFilePathCountsFromTheCallersFolder) {
    DriverEnv env;
    TempDir here, elsewhere;
    vqtest::writeText(here.file("k.bc"), vqtest::kernelBitcode("ka"));
    vqc::BuildProgram build;
    {
        CurrentFolder in(here.path());
        BuildRecords records(build, vqcDataTypeDeviceObject);
        records.addFile("k.bc", vqcDataTypeBitcode);
        records.inputs[0]->filePath = "k.bc";  // as a record made by hand would hold it
        ASSERT_TRUE(records.build()) << records.logError();
        // The relative k.bc resolved against the current folder at build time.
        EXPECT_EQ(env.calls().back().argv[env.calls().back().argv.size() - 3], here.file("k.bc"));
    }
    BuildRecords records(build, vqcDataTypeDeviceObject);
    {
        CurrentFolder in(here.path());
        records.addFile("k.bc", vqcDataTypeBitcode);
    }
    // Added while in here, built from elsewhere: the driver must still get here's file.
    CurrentFolder in(elsewhere.path());
    ASSERT_TRUE(records.build()) << records.logError();
    EXPECT_EQ(env.calls().back().argv[env.calls().back().argv.size() - 3], here.file("k.bc"));
}

// ---- Threads ----

TEST(BuildDriverThreads, BuildsThroughOneObjectAtOnceEachInItsOwnFolder) {
    DriverEnv env;
    // Under the sanitizer's trap mode the source builds record their folders
    // in the build object, all at once.
    SANITIZER_TOOL_TRAP_MODE = 1;
    constexpr int kThreads = 8;
    const std::string bitcode = vqtest::kernelBitcode("ka");
    std::vector<std::string> folders(kThreads);
    std::vector<int> built(kThreads, 0);
    {
        vqc::BuildProgram build;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Every thread builds through the one shared build object; even threads build sources,
            // odd ones link bitcode into a device object.
            threads.emplace_back([&, t] {
                BuildRecords records(build, t % 2 ? vqcDataTypeDeviceObject : vqcDataTypeBitcode);
                if (t % 2) {
                    records.add(bitcode, vqcDataTypeBitcode, "a");
                } else {
                    records.add(kCxxSource, vqcDataTypeSourceCode, "k.cpp");
                    records.add(kHeader, vqcDataTypeSourceCode, "k.h")->isHeaderFile = true;
                }
                // Each thread writes only its own slots, and join orders those writes before the
                // checks below.
                built[t] = records.build() && !records.result().empty();
                folders[t] = records.out->tmpFolder;
            });
        }
        for (std::thread& thread : threads) thread.join();
        // Eight distinct folders, one per build.
        EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).size(), static_cast<size_t>(kThreads));
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(built[t]) << t;
            EXPECT_EQ(folderExists(folders[t]), t % 2 == 0) << t;  // kept: the source builds
        }
        // Only the four source builds recorded their folders in the build object.
        EXPECT_EQ(build.tempFolders.size(), static_cast<size_t>(kThreads / 2));
        EXPECT_EQ(env.calls().size(), static_cast<size_t>(kThreads));
    }
    // Destroying the build object removed the folders that had been kept.
    for (int t = 0; t < kThreads; ++t) EXPECT_FALSE(folderExists(folders[t])) << t;
}

}  // namespace
