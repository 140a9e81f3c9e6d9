// JIT link states, run through two five-function adapters: the registry's
// operations on a registry of the test's own, and the exported functions
// (the library's registry). One device, vorta1000, in both. Inputs are made
// once per program by the compiler-driver stand-in, clang-14,
// llvm-objcopy-14 and ar.
#include "vqc_linker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/bitcode_text.h"
#include "support/build_driver.h"
#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/failing_new.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "support/waiting.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"

using vqtest::LogCapture;

// Allocation failures on demand: while armed (on the arming thread) every
// operator new throws, so the nothrow forms answer null.
using vqtest::failing_new::Armed;

namespace {

// ---------------------------------------------------------------------------
// The two adapters

struct LinkApi {
    const char* name;
    // Each member stands for one registry operation, in the library's argument order. kInternal
    // wraps member calls on ownRegistry in lambdas. kExports can take the exported functions
    // directly.
    std::function<vqc_status_t(unsigned, vqcJitOption*, void**, vqLinkState_t*)> create;
    std::function<vqc_status_t(vqLinkState_t, vqcJitInputType, void*, size_t, const char*, unsigned, vqcJitOption*,
                               void**)>
        addData;
    std::function<vqc_status_t(vqLinkState_t, vqcJitInputType, const char*, unsigned, vqcJitOption*, void**)>
        addFile;
    std::function<vqc_status_t(vqLinkState_t, void**, size_t*)> complete;
    std::function<vqc_status_t(vqLinkState_t)> destroy;
};

// The registry and its single Init are function-local statics. The first call builds them, even
// from several threads, and later calls reuse them.
vqc::CODatabase& ownRegistry() {
    static vqtest::Registry registry({"vorta1000"});
    // The comma expression makes Init the side effect of a one-time static initializer; ready is
    // never read afterwards.
    static const bool ready = (registry.db.Init(), true);
    (void)ready;
    return registry.db;
}

// Uses the same once-only idiom for the library's own registry. Device 0 is added as vorta1000
// before vqcInit, so the registry starts up knowing that device.
void exportsReady() {
    static const bool ready = [] {
        std::string arch = "vorta1000";
        vqcAddDevice(0, arch);
        vqcInit();
        return true;
    }();
    (void)ready;
}

const LinkApi kInternal = {
    "Internal",
    [](unsigned n, vqcJitOption* o, void** v, vqLinkState_t* s) { return ownRegistry().LinkCreate(n, o, v, s); },
    [](vqLinkState_t s, vqcJitInputType t, void* d, size_t z, const char* name, unsigned n, vqcJitOption* o,
       void** v) { return ownRegistry().LinkAddData(s, t, d, z, name, n, o, v); },
    [](vqLinkState_t s, vqcJitInputType t, const char* p, unsigned n, vqcJitOption* o, void** v) {
        return ownRegistry().LinkAddFile(s, t, p, n, o, v);
    },
    [](vqLinkState_t s, void** d, size_t* z) { return ownRegistry().LinkComplete(s, d, z); },
    [](vqLinkState_t s) { return ownRegistry().LinkDestroy(s); },
};

// Only create needs a wrapper. It runs exportsReady before the first state exists, so the other
// four exported functions are used as they are.
const LinkApi kExports = {
    "Exports",
    [](unsigned n, vqcJitOption* o, void** v, vqLinkState_t* s) {
        exportsReady();
        return vqcLinkCreate(n, o, v, s);
    },
    vqcLinkAddData,
    vqcLinkAddFile,
    vqcLinkComplete,
    vqcLinkDestroy,
};

// ---------------------------------------------------------------------------
// Inputs

struct LinkInputs {
    // Stays empty while every build step succeeds; otherwise it holds the first failing driver's
    // output. SetUp and the other tests assert on it before they use any input.
    std::string failure;
    std::string dir;
    // Kernel k_caller calls the device function k_helper that callee defines.
    std::string caller, callee;
    std::string deviceObject;  // k_devobj, with ".llvmbc"
    std::string fatbin;        // k_fatbin, for vorta1000
    std::string hostObject;    // carries k_host's bitcode
    std::string archive;       // two host objects carrying k_lib1 and k_lib2
    std::string executable;    // a device executable
    // The same bytes as files in dir.
    std::string file(const std::string& name) const { return dir + "/" + name; }
};

// Builds every input once per process, on first use. The folder is static too, so the files
// written here outlive each test that reads them by path.
const LinkInputs& linkInputs() {
    static vqtest::TempDir folder;
    static const LinkInputs made = [] {
        LinkInputs in;
        in.dir = folder.path();
        // Both variables are cleared while the inputs are built, so a test's tracing or forced
        // failure can't reach these builds.
        vqtest::ScopedEnv trace("ZADO_TRACE_FILE", nullptr), fail("ZADO_FORCE_FAIL", nullptr);
        auto zado = [&](const std::vector<std::string>& args) {
            // After a failure the later steps are skipped, so failure keeps the first error and
            // not a cascade of them.
            if (!in.failure.empty()) return;
            vqtest::RunResult r = vqtest::runDriver(in.dir, "zado", args);
            if (r.status != 0) in.failure = "zado: " + r.out + r.err;
        };
        // Writes name.cpp, compiles it to device bitcode name.bc with -fgpu-rdc, and returns the
        // bitcode bytes; the .bc file also stays in the folder for file-based adds.
        auto source = [&](const std::string& name, const std::string& text) {
            vqtest::writeText(in.file(name + ".cpp"), text);
            zado({"-x", "tovu", "-fgpu-rdc", "--device-bc", in.file(name + ".cpp"), "-o", in.file(name + ".bc")});
            return vqtest::readText(in.file(name + ".bc"));
        };
        auto kernel = [](const std::string& name) {
            return "extern \"C\" __global__ void " + name + "(float* p) { p[threadIdx.x] += 1.0f; }\n";
        };
        // The caller only declares k_helper, so a link that leaves out callee's definition has an
        // unresolved call.
        in.caller = source("caller", "extern \"C\" __device__ float k_helper(float v);\n"
                                     "extern \"C\" __global__ void k_caller(float* p) { p[0] = k_helper(p[1]); }\n");
        in.callee = source("callee", "extern \"C\" __device__ float k_helper(float v) { return v * 2.0f; }\n");
        source("devobj", kernel("k_devobj"));
        zado({"-device-obj", "--offload-arch=vorta1000", in.file("devobj.bc"), "-o", in.file("devobj.o")});
        source("fatbin", kernel("k_fatbin"));
        zado({"--fatbin", "--offload-arch=vorta1000", in.file("fatbin.bc"), "-o", in.file("fatbin.vqfb")});
        // The device executable comes from the device object built just before, so these steps
        // must run in this order.
        zado({"-device-bin", in.file("devobj.o"), "-o", in.file("devobj.out")});
        in.deviceObject = vqtest::readText(in.file("devobj.o"));
        in.fatbin = vqtest::readText(in.file("fatbin.vqfb"));
        in.executable = vqtest::readText(in.file("devobj.out"));
        // Host objects and the archive carry device bitcode inside host-side files, through
        // hostObjectCarrying and makeArchive.
        in.hostObject = vqtest::hostObjectCarrying(source("host", kernel("k_host")));
        in.archive = vqtest::makeArchive({{"lib1.o", vqtest::hostObjectCarrying(source("lib1", kernel("k_lib1")))},
                                          {"lib2.o", vqtest::hostObjectCarrying(source("lib2", kernel("k_lib2")))}});
        // host.o and lib.a are written out here, while the .bc, .o, .vqfb and .out files come from
        // the driver steps above.
        vqtest::writeText(in.file("host.o"), in.hostObject);
        vqtest::writeText(in.file("lib.a"), in.archive);
        return in;
    }();
    return made;
}

using vqtest::defines;
using vqtest::disassemble;

// A log buffer's text, never read past its end.
template <size_t N>
std::string text(const char (&buffer)[N]) {
    // strnlen stops at N, so a buffer with no zero byte, such as the 64 'x' bytes of an untouched
    // log, gives all N characters instead of reading past the end.
    return std::string(buffer, strnlen(buffer, N));
}

// ---------------------------------------------------------------------------
// Fixture: one state with 64-byte log buffers (filled with 'x' first)

class Link : public ::testing::TestWithParam<const LinkApi*> {
protected:
    // Both log buffers are filled with 'x', so a copied log is told apart from an untouched
    // buffer, and a missing terminator shows up in text().
    void SetUp() override {
        ASSERT_TRUE(linkInputs().failure.empty()) << linkInputs().failure;
        memset(info, 'x', sizeof(info));
        memset(error, 'x', sizeof(error));
    }
    // Destroys every state the test made with create(). Tests that destroy states themselves
    // rewrite or clear states, so nothing is destroyed twice.
    void TearDown() override {
        for (vqLinkState_t s : states) api().destroy(s);
    }

    const LinkApi& api() const { return *GetParam(); }

    // The four options point the state's info and error logs at the fixture's buffers. Each size
    // travels as the pointer value itself. The state is recorded for TearDown even if creation
    // failed and it is still null.
    vqLinkState_t create() {
        vqcJitOption codes[] = {vqcJitOptionInfoLogBuffer, vqcJitOptionInfoLogBufferSizeBytes,
                                vqcJitOptionErrorLogBuffer, vqcJitOptionErrorLogBufferSizeBytes};
        void* values[] = {info, reinterpret_cast<void*>(sizeof(info)), error, reinterpret_cast<void*>(sizeof(error))};
        vqLinkState_t state = nullptr;
        EXPECT_EQ(api().create(4, codes, values, &state), VQC_STATUS_SUCCESS);
        states.push_back(state);
        return state;
    }
    // Adds bytes with no options. The const_cast is there only because addData takes a non-const
    // void*.
    vqc_status_t add(vqLinkState_t s, const std::string& bytes, vqcJitInputType type, const char* name = "in") {
        return api().addData(s, type, const_cast<char*>(bytes.data()), bytes.size(), name, 0, nullptr, nullptr);
    }
    vqc_status_t addFile(vqLinkState_t s, const std::string& path, vqcJitInputType type) {
        return api().addFile(s, type, path.c_str(), 0, nullptr, nullptr);
    }
    // The result of a completion, empty when it failed.
    vqc_status_t complete(vqLinkState_t s, std::string& result) {
        void* data = nullptr;
        size_t size = 0;
        const vqc_status_t status = api().complete(s, &data, &size);
        // A null data pointer gives an empty string, so tests can compare result with "" after a
        // failed completion.
        result = data != nullptr ? std::string(static_cast<char*>(data), size) : std::string();
        return status;
    }

    char info[64];
    char error[64];
    std::vector<vqLinkState_t> states;
};

// Gives each parameterized test the suffix Internal or Exports in listings, not the parameter's
// index.
std::string adapterName(const ::testing::TestParamInfo<const LinkApi*>& info) { return info.param->name; }

// Test listings show the adapter's name, not its address.
void PrintTo(const LinkApi* api, std::ostream* os) { *os << api->name; }

// Runs every TEST_P in this file once against each of the two adapters.
INSTANTIATE_TEST_SUITE_P(Both, Link, ::testing::Values(&kInternal, &kExports), adapterName);

// ---------------------------------------------------------------------------
// Log copies and options

TEST(JitOptions, LogCopyAlwaysLeavesACString) {
    struct Row {
        const char* what;
        bool buffer;
        size_t capacity;
        const char* log;
        size_t length;
        std::string expected;  // the bytes of the buffer, guard byte included
    };
    const std::string log = "0123456789abcdefghij";
    // The buffer holds 8 bytes plus a guard byte 'G' that must never change. A null buffer or
    // capacity 0 leaves all eight '?'. Otherwise at most capacity - 1 bytes are copied and a zero
    // follows: 3 bytes give "012\0" with the rest untouched, and 8 or 20 give "0123456\0". An
    // empty or null log writes only the zero.
    const Row rows[] = {
        {"null buffer", false, 8, log.c_str(), 20, "????????" "G"},
        {"capacity 0", true, 0, log.c_str(), 20, "????????" "G"},
        {"empty log", true, 8, log.c_str(), 0, std::string("\0???????", 8) + "G"},
        {"null log", true, 8, nullptr, 5, std::string("\0???????", 8) + "G"},
        {"shorter", true, 8, log.c_str(), 3, std::string("012\0????", 8) + "G"},
        {"capacity - 1", true, 8, log.c_str(), 7, std::string("0123456\0", 8) + "G"},
        {"capacity", true, 8, log.c_str(), 8, std::string("0123456\0", 8) + "G"},
        {"longer", true, 8, log.c_str(), 20, std::string("0123456\0", 8) + "G"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row is run against the info buffer and then the error buffer, through the matching
        // codes and Save call; both must follow the same rules.
        for (bool errorBuffer : {false, true}) {
            char bytes[9];
            memset(bytes, '?', 8);
            bytes[8] = 'G';
            vqc::JitOptions options;
            vqcJitOption codes[] = {errorBuffer ? vqcJitOptionErrorLogBuffer : vqcJitOptionInfoLogBuffer,
                                    errorBuffer ? vqcJitOptionErrorLogBufferSizeBytes
                                                : vqcJitOptionInfoLogBufferSizeBytes};
            // The capacity is passed as the value of the pointer, as the size options are
            // elsewhere.
            void* values[] = {row.buffer ? bytes : nullptr, reinterpret_cast<void*>(row.capacity)};
            ASSERT_TRUE(options.AddOptions(2, codes, values));
            if (errorBuffer) {
                options.SaveToErrorLogBuffer(row.log, row.length);
            } else {
                options.SaveToInfoLogBuffer(row.log, row.length);
            }
            EXPECT_EQ(std::string(bytes, 9), row.expected) << (errorBuffer ? "error buffer" : "info buffer");
        }
    }
}

TEST(JitOptions, OnlyTheLogCodesCountAndTheLastEntryWins) {
    // Both log options name the info buffer, and the later entry must win. The MaxRegisters and
    // OverrideDirectiveValues entries and the unknown code 99 are ignored. None of them reaches
    // compilerOptions_ or the error-log fields.
    char first[4], second[4];
    vqcJitOption codes[] = {vqcJitOptionInfoLogBuffer, vqcJitOptionMaxRegisters, vqcJitOptionInfoLogBuffer,
                            vqcJitOptionInfoLogBufferSizeBytes, vqcJitOverrideDirectiveValues,
                            static_cast<vqcJitOption>(99)};
    void* values[] = {first, reinterpret_cast<void*>(7), second, reinterpret_cast<void*>(4), first, first};
    vqc::JitOptions options;
    ASSERT_TRUE(options.AddOptions(6, codes, values));
    EXPECT_EQ(options.infoLogBuffer_, second);
    EXPECT_EQ(options.infoLogBufferSizeBytes_, 4u);
    EXPECT_EQ(options.errorLogBuffer_, nullptr);
    EXPECT_EQ(options.errorLogBufferSizeBytes_, 0u);
    EXPECT_TRUE(options.compilerOptions_.empty());

    // Entries that are not there are never read.
    EXPECT_TRUE(options.AddOptions(0, nullptr, nullptr));
    LogCapture log;
    // A nonzero count with either array null is refused and logs one err line per call. The info
    // buffer set by the earlier call is kept.
    EXPECT_FALSE(options.AddOptions(1, nullptr, values));
    EXPECT_FALSE(options.AddOptions(1, codes, nullptr));
    EXPECT_EQ(log.at(vqlog::err).size(), 2u);
    EXPECT_EQ(options.infoLogBuffer_, second);
}

// ---------------------------------------------------------------------------
// The input check

TEST_P(Link, EachInputAgainstEachDeclaredType) {
    const LinkInputs& in = linkInputs();
    const std::string compressed = vqtest::compressArtifact(in.fatbin);
    // Only two outcomes are expected: the input is accepted, or it is refused as an invalid image.
    constexpr vqc_status_t OK = VQC_STATUS_SUCCESS, BAD = VQC_STATUS_ERROR_INVALID_IMAGE;
    struct Row {
        const char* what;
        std::string bytes;
        // Declared as bitcode, device object, fat binary, object, library.
        vqc_status_t expected[5];
    };
    // A host object is accepted only when declared as an object, and every other input is refused
    // as one. Bitcode and fat binaries are also refused as device objects, while the device
    // object, the executable and the archive are accepted under every declaration except object.
    const Row rows[] = {
        {"bitcode", in.caller, {OK, BAD, OK, BAD, OK}},
        {"device object", in.deviceObject, {OK, OK, OK, BAD, OK}},
        {"device executable", in.executable, {OK, OK, OK, BAD, OK}},
        {"fat binary", in.fatbin, {OK, BAD, OK, BAD, OK}},
        {"compressed fat binary", compressed, {OK, BAD, OK, BAD, OK}},
        {"host object", in.hostObject, {BAD, BAD, BAD, OK, BAD}},
        {"library", in.archive, {OK, OK, OK, BAD, OK}},
    };
    vqtest::TempDir dir;
    for (const Row& row : rows) {
        const std::string path = dir.file("input");
        ASSERT_TRUE(vqtest::writeText(path, row.bytes));
        // type runs through the integers 0 to 4 cast to vqcJitInputType, so the enum's order must
        // match the order of the expected columns.
        for (int type = 0; type < 5; ++type) {
            SCOPED_TRACE(std::string(row.what) + " declared as " + std::to_string(type));
            const auto declared = static_cast<vqcJitInputType>(type);
            vqLinkState_t s = create();
            EXPECT_EQ(add(s, row.bytes, declared), row.expected[type]);
            // The same bytes added from a file must give the same status as the add from memory.
            // When both succeed the state holds two inputs but is never completed.
            EXPECT_EQ(addFile(s, path, declared), row.expected[type]);
            if (row.expected[type] != OK) {
                // Nothing was added: completion has no inputs.
                void* data = &data;
                size_t size = 1;
                EXPECT_EQ(api().complete(s, &data, &size), OK);
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(size, 0u);
            }
        }
    }
}

TEST_P(Link, RefusedInputsLeaveTheStateUnchanged) {
    const LinkInputs& in = linkInputs();
    // Half of the caller's bytes, so the bitcode header claims more than the size that is passed.
    std::string truncated = in.caller.substr(0, in.caller.size() / 2);
    // This fat binary has code only for vorta1500, not for the registered vorta1000.
    const std::string& foreign = vqtest::driverFatBinary({"vorta1500"});
    std::string unknown(64, 'u');
    vqcJitOption code = vqcJitOptionMaxRegisters;
    void* value = nullptr;
    struct Row {
        const char* what;
        std::function<vqc_status_t(vqLinkState_t)> add;
        vqc_status_t expected;
    };
    const Row rows[] = {
        {"fat binary for another device",
         [&](vqLinkState_t s) { return add(s, foreign, vqcJitInputFatbinary); }, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"missing file", [&](vqLinkState_t s) { return addFile(s, in.file("none.bc"), vqcJitInputBitcode); },
         VQC_STATUS_ERROR_FILE_NOT_FOUND},
        {"null path", [&](vqLinkState_t s) { return api().addFile(s, vqcJitInputBitcode, nullptr, 0, nullptr, nullptr); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"null bytes",
         [&](vqLinkState_t s) { return api().addData(s, vqcJitInputBitcode, nullptr, 16, "n", 0, nullptr, nullptr); },
         VQC_STATUS_ERROR_INVALID_VALUE},
        // The header announces more bytes than the caller's size holds.
        {"truncated bitcode", [&](vqLinkState_t s) { return add(s, truncated, vqcJitInputBitcode); },
         VQC_STATUS_ERROR_INVALID_KERNEL_FILE},
        {"unknown bytes", [&](vqLinkState_t s) { return add(s, unknown, vqcJitInputLibrary); },
         VQC_STATUS_ERROR_INVALID_IMAGE},
        {"options counted but no options array",
         [&](vqLinkState_t s) {
             return api().addData(s, vqcJitInputBitcode, const_cast<char*>(in.caller.data()), in.caller.size(), "o",
                                  1, nullptr, &value);
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
        {"options counted but no values array",
         [&](vqLinkState_t s) {
             return api().addFile(s, vqcJitInputBitcode, in.file("caller.bc").c_str(), 2, &code, nullptr);
         },
         VQC_STATUS_ERROR_INVALID_VALUE},
    };
    // Each row gets a fresh state. A completion that succeeds with null data and size 0 shows the
    // refused add left no input behind.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        vqLinkState_t s = create();
        EXPECT_EQ(row.add(s), row.expected);
        void* data = &data;
        size_t size = 1;
        EXPECT_EQ(api().complete(s, &data, &size), VQC_STATUS_SUCCESS);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// ---------------------------------------------------------------------------
// Links

TEST_P(Link, EveryKindButTheExecutableLinksIntoOneBitcode) {
    const LinkInputs& in = linkInputs();
    const std::vector<std::string> all = {"k_caller", "k_helper", "k_devobj", "k_fatbin", "k_host", "k_lib1", "k_lib2"};
    // Both orders are tried, so a device object is accepted both as the first input and after
    // bitcode.
    for (bool deviceObjectFirst : {false, true}) {
        SCOPED_TRACE(deviceObjectFirst ? "device object first" : "bitcode first");
        vqtest::DriverEnv env;
        vqLinkState_t s = create();
        if (deviceObjectFirst) {
            EXPECT_EQ(add(s, in.deviceObject, vqcJitInputDeviceObject), VQC_STATUS_SUCCESS);
        }
        EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
        EXPECT_EQ(addFile(s, in.file("callee.bc"), vqcJitInputBitcode), VQC_STATUS_SUCCESS);
        if (!deviceObjectFirst) {
            EXPECT_EQ(addFile(s, in.file("devobj.o"), vqcJitInputDeviceObject), VQC_STATUS_SUCCESS);
        }
        EXPECT_EQ(add(s, in.fatbin, vqcJitInputFatbinary), VQC_STATUS_SUCCESS);
        EXPECT_EQ(add(s, in.hostObject, vqcJitInputObject), VQC_STATUS_SUCCESS);
        EXPECT_EQ(addFile(s, in.file("lib.a"), vqcJitInputLibrary), VQC_STATUS_SUCCESS);

        std::string result;
        ASSERT_EQ(complete(s, result), VQC_STATUS_SUCCESS) << text(error);
        // Every input kind is linked by one driver run.
        EXPECT_EQ(env.calls().size(), 1u);
        vqc::BuildProgram classifier;
        vqcDataType kind = vqcDataUnknown;
        size_t size = 0;
        // The result is run through the library's own classifier, which must see bitcode, and not
        // only disassembled.
        EXPECT_EQ(classifier.GetDataType(result.data(), result.size(), kind, size), VQC_STATUS_SUCCESS);
        EXPECT_EQ(kind, vqcDataTypeBitcode);
        const std::string ir = disassemble(result);
        for (const std::string& function : all) EXPECT_TRUE(defines(ir, function)) << function << "\n" << ir;
        EXPECT_EQ(text(error), "");
        // Completed: refused from now on, the result stays the state's.
        std::string again;
        EXPECT_EQ(complete(s, again), VQC_STATUS_ERROR_INVALID_HANDLE);
    }
}

TEST_P(Link, ADuplicateDefinitionFailsWithTheDriversMessage) {
    const LinkInputs& in = linkInputs();
    vqtest::DriverEnv env;
    vqLinkState_t s = create();
    // The same callee bitcode is added twice, from memory and from its file, so k_helper is
    // defined twice.
    EXPECT_EQ(add(s, in.callee, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    EXPECT_EQ(addFile(s, in.file("callee.bc"), vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    std::string result;
    EXPECT_EQ(complete(s, result), VQC_STATUS_ERROR_INVALID_SOURCE);
    EXPECT_EQ(result, "");
    EXPECT_NE(text(error).find("k_helper"), std::string::npos) << text(error);
    // The driver's message is longer than the 64-byte buffer, so the copy is cut and its last byte
    // must be the zero.
    EXPECT_EQ(error[sizeof(error) - 1], '\0') << "a long log is cut, with its zero byte";
}

TEST_P(Link, AFailedLinkMayBeRepeatedFromTheSameInputs) {
    const LinkInputs& in = linkInputs();
    vqtest::DriverEnv env;
    vqLinkState_t s = create();
    EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    EXPECT_EQ(add(s, in.callee, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    EXPECT_EQ(add(s, in.fatbin, vqcJitInputFatbinary), VQC_STATUS_SUCCESS);
    EXPECT_EQ(addFile(s, in.file("lib.a"), vqcJitInputLibrary), VQC_STATUS_SUCCESS);
    // The handle is the state's own address.
    const auto* linker = reinterpret_cast<const vqc::Linker*>(s);
    // Lists each input's type and size straight from the Linker, so the inputs before and after
    // the failed completion can be compared.
    auto kinds = [linker] {
        std::vector<std::pair<vqcDataType, size_t>> list;
        for (const vqc::InputData* input : linker->Inputs()) list.emplace_back(input->type, input->dataSize);
        return list;
    };
    const auto added = kinds();

    std::string result;
    {
        // ZADO_FORCE_FAIL is set only around the first completion, so that attempt fails and the
        // next one runs normally.
        vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", "1");
        EXPECT_EQ(complete(s, result), VQC_STATUS_ERROR_INVALID_SOURCE);
    }
    EXPECT_NE(text(error), "");
    EXPECT_EQ(kinds(), added) << "the failed attempt changed the inputs";
    // The second completion must succeed on the same state and clear the error log left by the
    // first. Together the two attempts account for the two driver calls.
    ASSERT_EQ(complete(s, result), VQC_STATUS_SUCCESS) << text(error);
    EXPECT_EQ(text(error), "") << "the failure's text stayed";
    const std::string ir = disassemble(result);
    for (const char* function : {"k_caller", "k_helper", "k_fatbin", "k_lib1", "k_lib2"}) {
        EXPECT_TRUE(defines(ir, function)) << function;
    }
    EXPECT_EQ(env.calls().size(), 2u);
}

// The adds use names relative to the input folder. The folder is changed back before completion,
// so the link only works if each name was resolved against the folder that was current at the add.
TEST_P(Link, ARelativePathCountsFromTheCallersFolder) {
    const LinkInputs& in = linkInputs();
    vqtest::DriverEnv env;
    const std::string here = std::filesystem::current_path();
    ASSERT_EQ(chdir(in.dir.c_str()), 0);
    vqLinkState_t s = create();
    EXPECT_EQ(addFile(s, "caller.bc", vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    EXPECT_EQ(addFile(s, "./callee.bc", vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    ASSERT_EQ(chdir(here.c_str()), 0);
    std::string result;
    ASSERT_EQ(complete(s, result), VQC_STATUS_SUCCESS) << text(error);
    EXPECT_TRUE(defines(disassemble(result), "k_helper"));
}

TEST_P(Link, ANameLeavingTheBuildFolderWritesNothing) {
    const LinkInputs& in = linkInputs();
    vqtest::DriverEnv env;
    // The pid makes the name unique, so any /tmp entry that holds it can only come from this test.
    const std::string tag = "linkescape" + std::to_string(getpid());
    const std::string name = "../" + tag;
    vqLinkState_t s = create();
    EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode, name.c_str()), VQC_STATUS_SUCCESS);
    LogCapture log;
    std::string result;
    // The name is refused at completion before any driver runs. The scan below checks that no file
    // was created above the build folder in /tmp.
    EXPECT_EQ(complete(s, result), VQC_STATUS_ERROR_INVALID_SOURCE);
    EXPECT_TRUE(env.calls().empty());
    EXPECT_TRUE(log.contains(vqlog::err, "invalid BuildProgram name:../" + tag));
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        EXPECT_EQ(entry.path().filename().string().find(tag), std::string::npos) << entry.path();
    }
}

TEST_P(Link, TheExecutableAndTheCompressedFatBinaryFailAtCompletion) {
    const LinkInputs& in = linkInputs();
    const std::string compressed = vqtest::compressArtifact(in.fatbin);
    struct Row {
        const char* what;
        std::vector<std::pair<const std::string*, vqcJitInputType>> inputs;
        std::string line;  // an err line of the build
    };
    const Row rows[] = {
        // No route links an executable.
        {"executable alone", {{&in.executable, vqcJitInputDeviceObject}}, "Unknown online build from 3 to 1"},
        {"executable after bitcode",
         {{&in.caller, vqcJitInputBitcode}, {&in.executable, vqcJitInputBitcode}},
         "unsupported BuildProgram type:3 \n"},
        // Extraction does not expand a compressed bundle.
        {"compressed fat binary", {{&compressed, vqcJitInputFatbinary}}, "Build error:ProcessInputData failed\n"},
    };
    // Each row gets its own DriverEnv and state, so env.calls() covers only that row's completion.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        vqtest::DriverEnv env;
        vqLinkState_t s = create();
        for (const auto& [bytes, type] : row.inputs) EXPECT_EQ(add(s, *bytes, type), VQC_STATUS_SUCCESS);
        LogCapture log;
        std::string result;
        EXPECT_EQ(complete(s, result), VQC_STATUS_ERROR_INVALID_SOURCE);
        EXPECT_TRUE(log.contains(vqlog::err, row.line));
        EXPECT_TRUE(env.calls().empty()) << "refused before any driver runs";
    }
}

TEST_P(Link, ACachedLinkRunsNoDriverAndGivesEmptyLogs) {
    const LinkInputs& in = linkInputs();
    vqtest::TempDir cacheDir;
    vqtest::DriverEnv env;
    vqtest::CacheSettings cache(cacheDir.path());
    std::string first, second;
    for (std::string* result : {&first, &second}) {
        // The buffers are refilled with 'x' before each pass, so the empty logs of the second,
        // cached link must have been written by that link.
        memset(info, 'x', sizeof(info));
        memset(error, 'x', sizeof(error));
        vqLinkState_t s = create();
        EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
        EXPECT_EQ(addFile(s, in.file("callee.bc"), vqcJitInputBitcode), VQC_STATUS_SUCCESS);
        ASSERT_EQ(complete(s, *result), VQC_STATUS_SUCCESS) << text(error);
        EXPECT_EQ(text(info), "");
        EXPECT_EQ(text(error), "");
    }
    // (The cache may ask the driver for its version once per process.)
    size_t links = 0;
    // Counts only the driver calls that are not version queries, so the possible one-off --version
    // call is not taken for a link.
    for (const vqtest::DriverCall& call : env.calls()) {
        links += std::find(call.argv.begin(), call.argv.end(), "--version") == call.argv.end();
    }
    EXPECT_EQ(links, 1u) << "the second link ran the driver";
    // The cached result must be the same bytes the first link produced.
    EXPECT_EQ(second, first);
}

// ---------------------------------------------------------------------------
// A file input whose name holds something else by the time of the link

// The tree's driver with its address space capped at 1 GiB, through a
// "zado" of a folder of its own that TOVU_CLANG_PATH names while the object
// lives (made after any DriverEnv and CacheSettings, which set that
// variable). A driver that reads an endless input then fails by itself
// instead of taking the machine's memory.
struct CappedDriver {
    // Writes a shell wrapper named zado that limits virtual memory with ulimit -v (counted in KiB)
    // and then execs the real driver with the same arguments. chmod 0755 makes it runnable.
    CappedDriver() {
        const std::string zado = bin.file("zado");
        EXPECT_TRUE(vqtest::writeText(zado, "#!/bin/sh\nulimit -v 1048576\nexec '" +
                                                vqtest::toolchainProgram("zado") + "' \"$@\"\n"));
        EXPECT_EQ(chmod(zado.c_str(), 0755), 0);
    }

    vqtest::TempDir bin;
    // Declared after bin, so the folder exists before the variable names it. Destruction runs the
    // other way, so the variable is restored before the folder is removed.
    vqtest::ScopedEnv clangPath{"TOVU_CLANG_PATH", bin.path().c_str()};
};

// Added as a regular file, then replaced before the link by a FIFO (a
// driver would wait on it for ever) or by a link to /dev/zero (a driver
// would read it until memory runs out): the link fails before the cache
// key is made and before any driver runs, with the cache off and on.
// Should a driver run, the completion is freed from a FIFO after 20
// seconds and the capped driver gives up on /dev/zero, so the test fails
// instead of hanging.
TEST_P(Link, AFileSwappedForAFifoOrADeviceFailsTheLinkUnread) {
    const LinkInputs& in = linkInputs();
    const struct Row {
        const char* what;
        // Each swap creates its special file at the path the regular file was removed from and
        // returns 0 on success.
        std::function<int(const char*)> swap;
    } rows[] = {
        {"FIFO", [](const char* path) { return mkfifo(path, 0600); }},
        {"link to /dev/zero", [](const char* path) { return symlink("/dev/zero", path); }},
    };
    for (const Row& row : rows) {
        // Each swap is run with the cache off and on, so neither the cache-key step nor the build
        // reads the swapped file.
        for (bool cached : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (cached ? ", cache on" : ", cache off"));
            vqtest::TempDir dir, cacheDir;
            vqtest::DriverEnv env;
            std::optional<vqtest::CacheSettings> cache;
            if (cached) cache.emplace(cacheDir.path());
            const std::string path = dir.file("callee.bc");
            ASSERT_TRUE(vqtest::writeText(path, in.callee));
            vqLinkState_t s = create();
            EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
            EXPECT_EQ(addFile(s, path, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
            // The file is removed and replaced only after addFile succeeded, so the add has
            // already seen a regular file at that path.
            ASSERT_EQ(unlink(path.c_str()), 0);
            ASSERT_EQ(row.swap(path.c_str()), 0);

            CappedDriver capped;  // after the registries' Init, which probes the tree's linker
            LogCapture log;
            vqc_status_t status = VQC_STATUS_SUCCESS;
            std::string result;
            EXPECT_TRUE(vqtest::endsWithoutWaitingOn(path, [&] { status = complete(s, result); }));
            EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_SOURCE);
            EXPECT_EQ(result, "");
            EXPECT_TRUE(log.contains(vqlog::err, "Build error:input " + path + " is not a regular file\n"));
            EXPECT_TRUE(env.calls().empty()) << "a driver ran";
            // The refusal goes only to the err log and leaves the state's error buffer empty.
            EXPECT_EQ(text(error), "");
        }
    }
}

// ---------------------------------------------------------------------------
// Handles and order

TEST_P(Link, HandlesAndOrder) {
    const LinkInputs& in = linkInputs();
    // A value that no create returned, so every operation must refuse it as a handle.
    const auto unknown = reinterpret_cast<vqLinkState_t>(0x1000);
    void* data = nullptr;
    size_t size = 0;
    char byte = 0;

    // Unknown handles.
    EXPECT_EQ(add(unknown, in.caller, vqcJitInputBitcode), VQC_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(addFile(unknown, in.file("caller.bc"), vqcJitInputBitcode), VQC_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(api().complete(unknown, &data, &size), VQC_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(api().destroy(unknown), VQC_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(api().destroy(nullptr), VQC_STATUS_ERROR_INVALID_HANDLE);

    // Null outputs.
    EXPECT_EQ(api().create(0, nullptr, nullptr, nullptr), VQC_STATUS_ERROR_INVALID_VALUE);
    vqLinkState_t s = create();
    // A null data output is refused before completion, and the state can still be completed
    // afterwards.
    EXPECT_EQ(api().complete(s, nullptr, &size), VQC_STATUS_ERROR_INVALID_VALUE);
    // A null size output: only the data pointer is written.
    data = &byte;
    EXPECT_EQ(api().complete(s, &data, nullptr), VQC_STATUS_SUCCESS);
    EXPECT_EQ(data, nullptr);
    // Completed: refused; later adds are still taken.
    EXPECT_EQ(api().complete(s, &data, &size), VQC_STATUS_ERROR_INVALID_HANDLE);
    // A completed state still takes inputs, though it refuses a second completion.
    EXPECT_EQ(add(s, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    EXPECT_EQ(api().destroy(s), VQC_STATUS_SUCCESS);
    EXPECT_EQ(api().destroy(s), VQC_STATUS_ERROR_INVALID_HANDLE);
    // s has already been destroyed here, so states is cleared to keep TearDown from destroying it
    // again.
    states.clear();

    // Options counted without their arrays: nothing is made.
    vqLinkState_t untouched = unknown;
    void* value = nullptr;
    vqcJitOption code = vqcJitOptionMaxRegisters;
    EXPECT_EQ(api().create(1, nullptr, &value, &untouched), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(api().create(1, &code, nullptr, &untouched), VQC_STATUS_ERROR_INVALID_VALUE);
    // A refused create leaves the caller's handle untouched, even when it holds a value that isn't
    // a handle.
    EXPECT_EQ(untouched, unknown);
}

TEST_P(Link, CreatingOverAHandle) {
    const LinkInputs& in = linkInputs();
    vqLinkState_t other = create();
    vqLinkState_t live = create();
    EXPECT_EQ(add(live, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
    const vqLinkState_t old = live;

    // Over a live state: that state goes, the new one is empty and works.
    ASSERT_EQ(api().create(0, nullptr, nullptr, &live), VQC_STATUS_SUCCESS);
    // states is rewritten so TearDown destroys other and the new live state, and not old, which is
    // already gone.
    states = {other, live};
    ASSERT_NE(live, old);
    EXPECT_EQ(api().destroy(old), VQC_STATUS_ERROR_INVALID_HANDLE);
    void* data = &data;
    size_t size = 1;
    EXPECT_EQ(api().complete(live, &data, &size), VQC_STATUS_SUCCESS);
    EXPECT_EQ(data, nullptr);

    // Over a value that is no handle (never followed): nothing else is touched.
    vqLinkState_t garbage = reinterpret_cast<vqLinkState_t>(0x10);
    ASSERT_EQ(api().create(0, nullptr, nullptr, &garbage), VQC_STATUS_SUCCESS);
    states.push_back(garbage);
    EXPECT_NE(garbage, reinterpret_cast<vqLinkState_t>(0x10));
    EXPECT_EQ(add(other, in.caller, vqcJitInputBitcode), VQC_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Out of memory: the operations return 2 and change nothing.

TEST(LinkOutOfMemory, OperationsReturnTwoAndChangeNothing) {
    ASSERT_TRUE(linkInputs().failure.empty()) << linkInputs().failure;
    vqc::CODatabase& db = ownRegistry();
    const std::string& bitcode = linkInputs().caller;
    vqLinkState_t s = nullptr;
    {
        // While armed, every allocation on this thread fails, so each operation inside this scope
        // must report running out of memory.
        Armed armed;
        EXPECT_EQ(db.LinkCreate(0, nullptr, nullptr, &s), VQC_STATUS_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(db.LinkCreate(0, nullptr, nullptr, &s), VQC_STATUS_SUCCESS);
    vqLinkState_t kept = s;
    {
        Armed armed;
        // Creating over the live handle fails here before the old state is destroyed, so kept is
        // still valid and s still holds it.
        EXPECT_EQ(db.LinkCreate(0, nullptr, nullptr, &s), VQC_STATUS_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(db.LinkAddData(s, vqcJitInputBitcode, const_cast<char*>(bitcode.data()), bitcode.size(), "b", 0,
                                 nullptr, nullptr),
                  VQC_STATUS_ERROR_OUT_OF_MEMORY);
    }
    EXPECT_EQ(s, kept);
    ASSERT_EQ(db.LinkAddData(s, vqcJitInputBitcode, const_cast<char*>(bitcode.data()), bitcode.size(), "b", 0, nullptr,
                             nullptr),
              VQC_STATUS_SUCCESS);
    void* data = nullptr;
    size_t size = 0;
    {
        Armed armed;
        EXPECT_EQ(db.LinkComplete(s, &data, &size), VQC_STATUS_ERROR_OUT_OF_MEMORY);
    }
    // The failed completion left the one input in place and did not mark the state completed, so
    // it can still be completed.
    EXPECT_EQ(reinterpret_cast<vqc::Linker*>(s)->Inputs().size(), 1u);
    EXPECT_FALSE(reinterpret_cast<vqc::Linker*>(s)->IsCompleted());
    EXPECT_EQ(db.LinkDestroy(s), VQC_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Threads: distinct states link at the same time.

TEST(LinkThreads, EightThreadsLinkTheirOwnStates) {
    const LinkInputs& in = linkInputs();
    ASSERT_TRUE(in.failure.empty()) << in.failure;
    vqtest::TempDir cacheDir;
    vqtest::DriverEnv env;
    vqtest::CacheSettings cache(cacheDir.path());
    constexpr int kThreads = 8, kRounds = 2;
    // Made (and the registries set up) before the threads start.
    std::vector<std::string> callees(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Half of the threads link a callee of their own (a cache miss),
        // half the shared one.
        callees[t] = t % 2 ? vqtest::kernelBitcode("k_thread" + std::to_string(t)) : in.callee;
    }
    // Both registries are set up before any thread starts, so their one-time setup does not run
    // during the concurrent calls.
    ownRegistry();
    exportsReady();
    for (const LinkApi* api : {&kInternal, &kExports}) {
        SCOPED_TRACE(api->name);
        // Each thread and round has four status slots: create, the chain of adds, completion and
        // destroy. They start as UNKNOWN, so a slot never written fails.
        std::vector<vqc_status_t> results(kThreads * kRounds * 4, VQC_STATUS_ERROR_UNKNOWN);
        std::vector<std::string> irs(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // Slots are laid out by thread and then by round; thread 3, round 1 uses slots
                    // (3*2+1)*4 = 28 to 31.
                    vqc_status_t* r = &results[(t * kRounds + round) * 4];
                    char error[256] = "";
                    vqcJitOption codes[] = {vqcJitOptionErrorLogBuffer, vqcJitOptionErrorLogBufferSizeBytes};
                    void* values[] = {error, reinterpret_cast<void*>(sizeof(error))};
                    vqLinkState_t s = nullptr;
                    r[0] = api->create(2, codes, values, &s);
                    r[1] = api->addData(s, vqcJitInputBitcode, const_cast<char*>(in.caller.data()), in.caller.size(),
                                        "caller", 0, nullptr, nullptr);
                    // Each add runs only while r[1] is zero, so the first add that fails keeps its
                    // status and the rest of the chain is skipped.
                    r[1] = r[1] ? r[1] : api->addFile(s, vqcJitInputLibrary, in.file("lib.a").c_str(), 0, nullptr, nullptr);
                    const std::string& callee = callees[t];
                    r[1] = r[1] ? r[1]
                                : api->addData(s, vqcJitInputBitcode, const_cast<char*>(callee.data()), callee.size(),
                                               "callee", 0, nullptr, nullptr);
                    void* data = nullptr;
                    size_t size = 0;
                    r[2] = api->complete(s, &data, &size);
                    // Only round 0's result is kept for the checks that follow.
                    if (round == 0 && data != nullptr) irs[t] = std::string(static_cast<char*>(data), size);
                    r[3] = api->destroy(s);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], VQC_STATUS_SUCCESS) << "call " << i;
        for (int t = 0; t < kThreads; ++t) {
            const std::string ir = disassemble(irs[t]);
            // k_lib2 can only come from the archive, and an odd thread's own kernel can only come
            // from its own callee.
            EXPECT_TRUE(defines(ir, "k_lib2")) << t;
            if (t % 2 != 0) {
                EXPECT_TRUE(defines(ir, "k_thread" + std::to_string(t))) << t;
            }
        }
    }
}

// Inputs checked while the devices are set up: the check reads the build
// object's device list (which Init replaces) and, for a fat binary without
// code for any device, the ISA names (which SetDeviceIsa adds to). Under
// TSan a read outside the registry lock races with those writes, for bytes
// and files alike.
TEST(LinkThreads, InputsCheckedWhileDevicesAreSetUp) {
    const LinkInputs& in = linkInputs();
    ASSERT_TRUE(in.failure.empty()) << in.failure;
    const std::string& foreign = vqtest::driverFatBinary({"vorta1500"});
    ASSERT_FALSE(foreign.empty());
    vqtest::TempDir dir;
    const std::string ownFile = dir.file("own.vqfb"), otherFile = dir.file("other.vqfb");
    ASSERT_TRUE(vqtest::writeText(ownFile, in.fatbin));
    ASSERT_TRUE(vqtest::writeText(otherFile, foreign));
    // A fresh registry whose Init has not run yet, so its device list is still empty when the adds
    // start.
    vqtest::Registry registry({"vorta1000"});
    vqc::CODatabase& db = registry.db;
    vqLinkState_t s = nullptr;
    ASSERT_EQ(db.LinkCreate(0, nullptr, nullptr, &s), VQC_STATUS_SUCCESS);
    constexpr int kRounds = 200, kIsaNames = 64;

    // Each round adds the two fat binaries as bytes, then as files.
    std::promise<void> started;
    std::vector<vqc_status_t> own(2 * kRounds), other(2 * kRounds);
    std::thread adder([&] {
        started.set_value();
        for (int round = 0; round < kRounds; ++round) {
            // Code for vorta1000: refused until Init has copied the device
            // list into the build object, accepted after.
            own[2 * round] = db.LinkAddData(s, vqcJitInputFatbinary, const_cast<char*>(in.fatbin.data()),
                                            in.fatbin.size(), "own", 0, nullptr, nullptr);
            other[2 * round] = db.LinkAddData(s, vqcJitInputFatbinary, const_cast<char*>(foreign.data()),
                                              foreign.size(), "other", 0, nullptr, nullptr);
            own[2 * round + 1] = db.LinkAddFile(s, vqcJitInputFatbinary, ownFile.c_str(), 0, nullptr, nullptr);
            other[2 * round + 1] = db.LinkAddFile(s, vqcJitInputFatbinary, otherFile.c_str(), 0, nullptr, nullptr);
        }
    });
    started.get_future().wait();
    db.Init();
    std::vector<std::string> names;
    for (int i = 0; i < kIsaNames; ++i) {
        names.push_back("linkThreadsArch" + std::to_string(i));
        std::string isa = "linkThreadsIsa" + std::to_string(i);
        EXPECT_EQ(db.SetDeviceIsa(names.back(), isa), VQC_STATUS_SUCCESS);
    }
    adder.join();
    // isaList_ is static and shared, so the names added here are erased again and no other test
    // sees them.
    for (const std::string& name : names) vqc::BuildProgram::isaList_.erase(name);

    bool accepted = false;
    // Results are read in call order. vorta1000's fat binary may be refused until the first
    // success and must succeed every time after. The vorta1500 binary is refused every time.
    for (int call = 0; call < 2 * kRounds; ++call) {
        SCOPED_TRACE(call);
        if (accepted) {
            EXPECT_EQ(own[call], VQC_STATUS_SUCCESS) << "once accepted, always";
        } else {
            EXPECT_TRUE(own[call] == VQC_STATUS_SUCCESS || own[call] == VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
        }
        accepted = accepted || own[call] == VQC_STATUS_SUCCESS;
        EXPECT_EQ(other[call], VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
    }
    EXPECT_EQ(db.LinkDestroy(s), VQC_STATUS_SUCCESS);
}

}  // namespace
