// The toolchain tree laid out by the build and the compiler driver's
// contract: command lines run from a working folder, exit status, "-o"
// output, logs, "--version", and the test hooks.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/bitcode_text.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"

using vqtest::pathExists;
using vqtest::readText;
using vqtest::RunResult;
using vqtest::runDriver;
using vqtest::ScopedEnv;
using vqtest::TempDir;
using vqtest::writeText;

namespace {

// The toolchain root is computed once, during static initialisation, before any test runs. Every
// path below is built from it: include/, tools/lomavrent/include/, lib/ and etc/md5/.
const std::string kTree = vqtest::toolchainDir();
// This is the folder that holds the drivers and ld.lld, and every command line here is run from
// it.
const std::string kBin = vqtest::toolchainBin();


// The data is pumped in one pass (the true argument) through MD5 into a lower-case hex encoder
// (the false argument turns off upper case), so the result is always 32 characters. That is the
// form the digest files must match byte for byte, with no trailing newline.
std::string md5Hex(const std::string& data) {
    std::string digest;
    CryptoPP::Weak1::MD5 md5;
    CryptoPP::StringSource(data, true,
                           new CryptoPP::HashFilter(md5, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

using vqtest::isWrappedBitcode;

// Device code may name the prelude itself.
const char* kKernel = R"(
#include <tovu_runtime.h>
__global__ void fill(int* out, int value) { out[threadIdx.x] = value; }
)";

TEST(DriverToolchainTree, HoldsTheDriversLinkerPreludeAndDigestedLibraries) {
    // Each tool must exist and be executable by this process. A missing or non-executable file
    // fails only its own traced iteration.
    for (const char* name : {"zado", "zado-ocl", "ld.lld"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(access((kBin + "/" + name).c_str(), X_OK), 0);
    }
    // The linker's version, as the toolchain discovery reads it.
    RunResult lld = vqtest::run({kBin + "/ld.lld", "--version"});
    ASSERT_EQ(lld.status, 0) << lld.err;
    // The discovery reads the first "LLD" followed by whitespace and three dotted numbers anywhere
    // in standard output. Output with only two components would not match.
    EXPECT_TRUE(std::regex_search(lld.out, std::regex("LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)")));

    // The prelude, both in include/ and where runtime compilation looks.
    std::string prelude = readText(kTree + "/include/tovu_runtime.h");
    EXPECT_NE(prelude.find("__global__"), std::string::npos);
    // The runtime-compilation copy must equal the include/ copy byte for byte, not just contain
    // the same marker.
    EXPECT_EQ(readText(kTree + "/tools/lomavrent/include/tovu_runtime.h"), prelude);

    // The device libraries are wrapped bitcode with their digests beside them.
    for (const char* lib : {"tovu_mathlib.bc", "tovu_kernellib.bc"}) {
        SCOPED_TRACE(lib);
        std::string bytes = readText(kTree + "/lib/" + lib);
        EXPECT_TRUE(isWrappedBitcode(bytes));
        // The path goes up from lib/ to etc/md5/ and takes the library's own file name, so each
        // digest sits in a parallel tree under the same name.
        std::string digest = readText(kTree + "/lib/../etc/md5/" + lib);
        // A trailing newline in the digest file would make it 33 bytes and fail here before the
        // comparison.
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(digest, md5Hex(bytes));
    }
}

// Both drivers must answer "--version" on standard output with status 0, in the shape the binary
// cache parses.
TEST(DriverToolchainTree, VersionFirstLineCarriesTheCompilerVersionInParentheses) {
    for (const char* program : {"zado", "zado-ocl"}) {
        SCOPED_TRACE(program);
        // The binary cache asks exactly this way: "--version" alone, standard output.
        RunResult asked = vqtest::run({kBin + "/" + program, "--version"});
        ASSERT_EQ(asked.status, 0) << asked.err;
        const std::string& text = asked.out;
        std::string first = text.substr(0, text.find('\n'));
        // Only the first 64 characters are searched, so parentheses that appear later on the first
        // line count as missing.
        std::string head = first.substr(0, 64);
        size_t open = head.find('(');
        ASSERT_NE(open, std::string::npos) << first;
        size_t close = head.find(')', open);
        ASSERT_NE(close, std::string::npos) << first;
        // The text between the parentheses is taken. For example, '(' at index 10 and ')' at index
        // 30 give substr(11, 19), exactly the 19 characters between them.
        std::string version = head.substr(open + 1, close - open - 1);
        // The whole inner text must be three dotted numbers, then "-llvm-", then three more dotted
        // numbers. Extra words inside the parentheses fail the match.
        EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+-llvm-[0-9]+\\.[0-9]+\\.[0-9]+")))
            << version;
    }
}

// A successful build must produce a wrapped-bitcode output and leave standard error completely
// empty, so even warnings would fail this test.
TEST(DriverContract, SuccessWritesOnlyTheOutputAndExitsZero) {
    TempDir dir;
    writeText(dir.file("k.cu"), kKernel);
    RunResult r = runDriver(dir.path(), "zado",
                      {"-x", "tovu", "-fgpu-rdc", "--device-bc", dir.file("k.cu"), "-o", dir.file("out_program.bc")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isWrappedBitcode(readText(dir.file("out_program.bc"))));
    EXPECT_EQ(r.err, "");
}

// Each failing call exits non-zero with its reason on standard error and
// leaves no output file, also when one was there before.
TEST(DriverContract, FailuresReportOnStderrAndLeaveNoOutput) {
    TempDir dir;
    writeText(dir.file("good.cu"), kKernel);
    writeText(dir.file("bad.cu"), "__global__ void broken(int* p) { p[0] = undeclared_name; }\n");
    writeText(dir.file("bad.cl"), "__kernel void k(__global int* p) { p[0] = nope; }\n");
    struct Case {
        const char* what;
        const char* program;
        std::vector<std::string> args;
        const char* message;
    };
    // All cases share one output path, so that each case can check that a file existing before the
    // call is gone afterwards.
    const std::string out = dir.file("out.bin");
    const std::vector<Case> cases = {
        {"compile error", "zado", {"-x", "tovu", "--device-bc", dir.file("bad.cu"), "-o", out}, "undeclared_name"},
        {"OpenCL compile error", "zado-ocl", {"--emit-bc", dir.file("bad.cl"), "-o", out}, "nope"},
        {"unknown argument", "zado", {"--device-bc", "--frobnicate", dir.file("good.cu"), "-o", out},
         "unknown argument '--frobnicate'"},
        {"unknown architecture", "zado", {"--fatbin", "--offload-arch=vorta9999", dir.file("good.cu"), "-o", out},
         "unknown offload architecture 'vorta9999'"},
        {"missing input", "zado", {"--device-bc", dir.file("absent.cu"), "-o", out}, "absent.cu"},
        {"no output kind", "zado", {dir.file("good.cu"), "-o", out}, "no output kind"},
        {"conflicting outputs", "zado", {"--device-bc", "-device-obj", dir.file("good.cu"), "-o", out},
         "different outputs"},
        {"source given to the linker", "zado", {"-device-bin", dir.file("good.cu"), "-o", out}, "not a device object"},
        {"source given to the bitcode link", "zado", {"-tovu-link", "-device-bc", dir.file("good.cu"), "-o", out},
         "is not LLVM bitcode"},
        {"missing value", "zado", {"--device-bc", dir.file("good.cu"), "-o", out, "-Xtovu-device-linker"},
         "missing value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A stale file is written first, so the final pathExists check proves the driver removed
        // an existing output and did not merely avoid creating one.
        writeText(out, "stale");
        RunResult r = runDriver(dir.path(), c.program, c.args);
        EXPECT_NE(r.status, 0);
        // Only a substring of standard error is required, so the reason may be surrounded by other
        // diagnostics.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(pathExists(out));
    }
}

// Switches the build pipeline passes that mean nothing to this toolchain are
// accepted, on every route that can receive them.
TEST(DriverContract, AcceptsTheSwitchesTheBuildPipelinePasses) {
    TempDir dir;
    writeText(dir.file("k.cu"), kKernel);
    writeText(dir.file("k.cl"), "__kernel void k(__global int* p) { p[get_global_id(0)] = NAME; }\n");
    writeText(dir.file("h.h"), "#define FROM_HEADER 1\n");
    // This command line mixes joined and separate forms of -I, -D, -U and -include, repeats
    // -fgpu-rdc, and includes an empty-string argument. The driver must accept all of them
    // together and still build.
    RunResult r = runDriver(dir.path(), "zado",
                      {"-x", "tovu", "-fgpu-rdc", "--device-bc", "--generate-line-info", "-I.", "--device-debug",
                       "-fgpu-rdc", "-c", "-D__TOVUCC_RTC__", "-D__TOVUCC_VER_MAJOR__=1", "-D__TOVUCC_VER_MINOR__=0",
                       "--offload-arch=vorta1500", "--static-var-no-mangle", "-I" + dir.path(), "-use-fast-math",
                       "-fmad=true", "-ftz=false", "-prec-div=true", "-prec-sqrt=false", "-opt-info",
                       "-opt-info=inline", "-std=c++17", "-w", "-D", "SEPARATE=1", "-UUNUSED", "-U", "UNUSED",
                       "-include", "h.h", "-include" + dir.file("h.h"), "", dir.file("k.cu"), "-o",
                       dir.file("a.bc")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = runDriver(dir.path(), "zado-ocl",
                  {"--emit-bc", "-cl-std=CL1.2", "-cl-fast-relaxed-math", "-cl-mad-enable", "-I", dir.path(),
                   "-DNAME=3", dir.file("k.cl"), "-o", dir.file("b.bc")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The link route is given a -cl-std and an -I it has no use for, and must still succeed.
    r = runDriver(dir.path(), "zado-ocl", {"--link", "-cl-std=CL1.2", "-I" + dir.path(), dir.file("b.bc"), "-o",
                                           dir.file("c.bc")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The object route forwards what it does not know to the code generator,
    // which knows the processors of the host's instruction set.
#if defined(__aarch64__)
    const std::string hostCpu = "-mcpu=cortex-a72";
#else
    // The processor name is chosen for the host's instruction set, so that the code generator
    // accepts it without a warning.
    const std::string hostCpu = "-mcpu=x86-64";
#endif
    r = runDriver(dir.path(), "zado",
                  {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc", "--offload-arch=vorta1000",
                   "-forward-unknown-to-compiler", "-O3", hostCpu, dir.file("a.bc"), "-o", dir.file("a.o")});
    EXPECT_EQ(r.status, 0) << r.err;
    // A status of 0 is not enough here: the forwarded -mcpu must also not produce the code
    // generator's "not a recognized processor" warning.
    EXPECT_EQ(r.err.find("not a recognized processor"), std::string::npos) << r.err;
    // With forwarding on, an unknown switch reaches the code generator and is rejected there. The
    // driver must fail and name the switch.
    r = runDriver(dir.path(), "zado",
                  {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc", "--offload-arch=vorta1000",
                   "-forward-unknown-to-compiler", "-no-such-codegen-switch", dir.file("a.bc"), "-o",
                   dir.file("b.o")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("no-such-codegen-switch"), std::string::npos) << r.err;
}

// "-D", "-U", "-include" and "-cl-*" reach clang as they were given, as
// with a clang-based driver, so that a caller's malformed option fails here
// as it would on the platform.
TEST(DriverContract, HandsCompileOptionsToClangAsGiven) {
    TempDir dir;
    writeText(dir.file("n.cu"), "__global__ void k(int* p) { p[0] = N; }\n");
    writeText(dir.file("n.cl"), "__kernel void k(__global int* p) { p[0] = N; }\n");
    writeText(dir.file("h.h"), "#define N 2\n");
    struct Case {
        const char* program;
        std::vector<std::string> options;
        // A null error marks a case that must succeed. Otherwise the string must appear in
        // standard error.
        const char* error;  // null: the build succeeds
    };
    const std::vector<Case> cases = {
        {"zado", {"-DN=1"}, nullptr},
        {"zado", {"-include", "h.h"}, nullptr},
        {"zado", {"-D=N=1"}, "#define  N=1"},
        {"zado", {"-DN=1", "-U=N"}, "macro name must be an identifier"},
        {"zado", {"-include=h.h"}, "'=h.h' file not found"},
        {"zado", {"-DN=1", "-cl-std=CL1.2"}, "unknown type name"},
        {"zado-ocl", {"-DN=1", "-cl-std=CL2.0", "-cl-mad-enable"}, nullptr},
        {"zado-ocl", {"-D=N=1"}, "#define  N=1"},
    };
    for (const Case& c : cases) {
        std::string what = c.program;
        for (const std::string& option : c.options) what += " " + option;
        SCOPED_TRACE(what);
        std::vector<std::string> args = {"--device-bc", "-o", dir.file("out.bc")};
        // The OpenCL driver uses --emit-bc for the same bitcode output that zado produces with
        // --device-bc.
        if (std::string(c.program) == "zado-ocl") args[0] = "--emit-bc";
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The case options come after -o and before the source, and the source is chosen to match
        // the driver's language.
        args.push_back(dir.file(std::string(c.program) == "zado" ? "n.cu" : "n.cl"));
        RunResult r = runDriver(dir.path(), c.program, args);
        if (!c.error) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST(DriverHooks, TraceFileRecordsWorkingFolderAndArgumentsOfEveryCall) {
    TempDir dir;
    writeText(dir.file("k.cu"), kKernel);
    const std::string trace = dir.file("calls.txt");
    // The variable is set only for this scope, so every driver call below appends a line to the
    // trace file.
    ScopedEnv env("ZADO_TRACE_FILE", trace.c_str());
    ASSERT_EQ(runDriver(dir.path(), "zado", {"--version"}).status, 0);
    ASSERT_EQ(runDriver(dir.path(), "zado",
                        {"-x", "tovu", "--device-bc", "-DTEXT=a\tb", dir.file("k.cu"), "-o", dir.file("k.bc")})
                  .status,
              0);
    // A call that fails on an unknown argument is still recorded, so tracing happens before
    // argument checking rejects the call.
    ASSERT_NE(runDriver(dir.path(), "zado-ocl", {"--bogus"}).status, 0);

    // The expected working folder is the resolved path. If the temporary folder is reached through
    // a symbolic link, the trace holds the real path, not dir.path().
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string cwd = real;
    // Each line is the working folder, the program path and then each argument, separated by tabs.
    // The tab inside "-DTEXT=a\tb" is written as backslash-t, so the fields stay unambiguous.
    std::vector<std::string> expected = {
        cwd + "\t" + kBin + "/zado\t--version",
        cwd + "\t" + kBin + "/zado\t-x\ttovu\t--device-bc\t-DTEXT=a\\tb\t" + dir.file("k.cu") + "\t-o\t" +
            dir.file("k.bc"),
        cwd + "\t" + kBin + "/zado-ocl\t--bogus",
    };
    std::vector<std::string> lines;
    std::istringstream in(readText(trace));
    // The comparison covers the whole file, line by line, so the three calls must appear in call
    // order with no extra lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, expected);
}

TEST(DriverHooks, ForcedFailureFailsTheMatchingCallsOnly) {
    TempDir dir;
    writeText(dir.file("k.cu"), kKernel);
    {
        // With the value "1", the plain bitcode call fails. It names the variable on standard
        // output, gives the reason on standard error, and leaves no output file.
        ScopedEnv env("ZADO_FORCE_FAIL", "1");
        RunResult r = runDriver(dir.path(), "zado", {"-x", "tovu", "--device-bc", dir.file("k.cu"), "-o", dir.file("k.bc")});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find("ZADO_FORCE_FAIL"), std::string::npos);
        EXPECT_NE(r.err.find("forced failure"), std::string::npos);
        EXPECT_FALSE(pathExists(dir.file("k.bc")));
    }
    // A switch as the value makes only calls carrying that switch fail. The -device-bc and
    // -device-obj steps below must still succeed.
    ScopedEnv env("ZADO_FORCE_FAIL", "-device-bin");
    ASSERT_EQ(runDriver(dir.path(), "zado", {"-x", "tovu", "--device-bc", dir.file("k.cu"), "-o", dir.file("k.bc")})
                  .status,
              0);
    ASSERT_EQ(runDriver(dir.path(), "zado", {"-device-obj", dir.file("k.bc"), "-o", dir.file("k.o")}).status, 0);
    RunResult r = runDriver(dir.path(), "zado", {"-device-bin", dir.file("k.o"), "-o", dir.file("k.out")});
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(pathExists(dir.file("k.out")));
}

// Junk output succeeds for the matching calls only, with an output that is
// no device code (and no step that would build one runs).
TEST(DriverHooks, JunkOutputReplacesTheMatchingCallsOutputOnly) {
    TempDir dir;
    writeText(dir.file("k.cu"), kKernel);
    // Only calls carrying -device-bin are affected, so the bitcode step below still writes real
    // wrapped bitcode.
    ScopedEnv env("ZADO_JUNK_OUTPUT", "-device-bin");
    ASSERT_EQ(runDriver(dir.path(), "zado", {"-x", "tovu", "--device-bc", dir.file("k.cu"), "-o", dir.file("k.bc")})
                  .status,
              0);
    EXPECT_TRUE(isWrappedBitcode(readText(dir.file("k.bc"))));
    // The input file does not exist, yet the call succeeds. This shows that no real step runs,
    // because it would otherwise fail on missing.o.
    RunResult r = runDriver(dir.path(), "zado", {"-device-bin", dir.file("missing.o"), "-o", dir.file("k.out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(dir.file("k.out")), "zado junk output: no device code in here\n");
}

// Runtime compilation finds a kernel instance through a constant declared
// for its name expression. From source to executable the driver keeps each
// such unreferenced extern "C" constant with its symbol, binds kernels
// locally so that the constant's pointer is a relocation without a symbol
// whose addend is the kernel's address, and emits a template instance named
// only by such a pointer as a kernel with descriptor and metadata.
TEST(DriverContract, NameExpressionConstantsPointAtTheirKernelInstances) {
    TempDir dir;
    // One constant takes the kernel's address with '&' and the other names it directly. Both forms
    // must resolve to their template instance.
    writeText(dir.file("k.cu"), "template<typename T> __global__ void k(T* p) { p[0] = T(1); }"
                                "\nextern \"C\" constexpr auto __vqrtc_0=&k<float>;"
                                "\nextern \"C\" constexpr auto __vqrtc_1=k<int>;");
    // The source is compiled to bitcode, linked into a device object and then into a shared
    // object. Each stage must succeed before the relocations and symbols are inspected.
    RunResult r = runDriver(dir.path(), "zado",
                            {"-x", "tovu", "-fgpu-rdc", "--device-bc", "-I.", "-D__TOVUCC_RTC__",
                             "--offload-arch=vorta1500", "--static-var-no-mangle", dir.file("k.cu"), "-o",
                             dir.file("k.bc")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(dir.path(), "zado",
                  {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc", "--offload-arch=vorta1500",
                   dir.file("k.bc"), "-o", dir.file("k.o")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = runDriver(dir.path(), "zado", {"-device-bin", dir.file("k.o"), "-o", dir.file("k.so")});
    ASSERT_EQ(r.status, 0) << r.err;

    // One readelf run prints relocations, the symbol table and notes. The loop below tells symbol
    // lines from relocation lines by their shape.
    RunResult read = vqtest::run({vqtest::kReadelf, "-r", "-s", "--notes", dir.file("k.so")});
    ASSERT_EQ(read.status, 0) << read.err;
    // Symbols: "Num: Value Size Type Bind Vis Ndx Name"; relocations:
    // "Offset Info Type [Value Name +] Addend".
    std::map<std::string, uint64_t> symbols;
    struct Reloc {
        uint64_t info, addend;
    };
    std::map<uint64_t, Reloc> relocs;  // by offset, the first of each
    // This captures the symbol's hex value and its name, skipping the number, size, type, binding,
    // visibility and section index between them.
    const std::regex symbol(R"(^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S+)\s*$)");
    // This requires a 16-digit hex offset and info, skips the type, and keeps the rest of the line
    // for addend parsing.
    const std::regex reloc(R"(^([0-9a-f]{16})\s+([0-9a-f]{16})\s+\S+\s+(.*\S)\s*$)");
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, symbol)) {
            symbols[m[2]] = std::stoull(m[1], nullptr, 16);
        } else if (std::regex_match(line, m, reloc)) {
            std::string rest = m[3];
            // The addend is the last space-separated token. With no symbol column the rest is the
            // addend alone; for "name + 1a0", rfind finds the space before "1a0".
            size_t plus = rest.rfind(' ');
            // emplace keeps the first relocation seen at an offset and ignores later ones, so each
            // constant is matched to one relocation.
            relocs.emplace(std::stoull(m[1], nullptr, 16),
                           Reloc{std::stoull(m[2], nullptr, 16),
                                 std::stoull(plus == std::string::npos ? rest : rest.substr(plus + 1), nullptr, 16)});
        }
    }
    // These are the mangled names of k<float> and k<int> that the two constants must point at.
    const std::vector<std::pair<std::string, std::string>> declared = {{"__vqrtc_0", "_Z1kIfEvPT_"},
                                                                        {"__vqrtc_1", "_Z1kIiEvPT_"}};
    for (const auto& [constant, kernel] : declared) {
        SCOPED_TRACE(constant);
        ASSERT_EQ(symbols.count(constant), 1u) << read.out;
        ASSERT_EQ(symbols.count(kernel), 1u) << read.out;
        // The ".kd" symbol shows that the driver emitted a kernel descriptor for an instance that
        // only a constant refers to.
        EXPECT_EQ(symbols.count(kernel + ".kd"), 1u) << read.out;
        auto at = relocs.find(symbols[constant]);
        ASSERT_NE(at, relocs.end()) << read.out;
        // In ELF64 the symbol index is the upper 32 bits of r_info. Zero means the relocation
        // names no symbol and the target lies entirely in the addend.
        EXPECT_EQ(at->second.info >> 32, 0u) << "a symbolic relocation: the kernel is preemptible";
        // The addend must equal the kernel symbol's value, so the relocation resolves to the
        // instance's local address.
        EXPECT_EQ(at->second.addend, symbols[kernel]);
        // The metadata note names the instance (a MessagePack fixstr).
        std::string hex;
        // The buffer has room for a space, two hex digits and the terminator.
        char byte[4];
        // A MessagePack fixstr starts with 0xa0 plus the length, for lengths under 32. Both names
        // are 11 characters, so the prefix is "ab".
        snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned>(0xa0 + kernel.size()));
        hex = byte;
        // Each name byte is added as a space and two hex digits, matching readelf's spaced hex
        // dump of the note, so the whole string must appear in sequence.
        for (unsigned char c : kernel) {
            snprintf(byte, sizeof(byte), " %02x", c);
            hex += byte;
        }
        EXPECT_NE(read.out.find(hex), std::string::npos) << kernel;
    }
}

}  // namespace
