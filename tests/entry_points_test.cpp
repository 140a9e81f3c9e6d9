// The start-up entry points and look-up exports on the library's own
// registry, as host programs and the runtime call them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_writer.h"
#include "support/log_capture.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "vqc/vqc_api.h"

using vqtest::LogCapture;

namespace {

constexpr uint32_t kMagic = 0x544F5655u;

// Device 0 (vorta1000) added and the registry initialised; readers skip the
// image check (the fixtures carry a made-up linker version).
struct Runtime {
    vqtest::SavedFlags flags;
    Runtime() {
        vqtest::setReaderFlags();
        std::string arch = "vorta1000";
        vqcAddDevice(0, arch);  // 1005 when an earlier test added it
        EXPECT_EQ(vqcInit(), VQC_STATUS_SUCCESS);
    }
};

// A registered fat binary with stub, variable and handle, unregistered at
// the end.
struct Program {
    std::string bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    __TovuFatBinaryWrapper wrapper{kMagic, 1, bundle.data(), nullptr};
    vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&wrapper);
    char stub = 0;
    int counter[4] = {};

    Program() {
        EXPECT_NE(handle, nullptr);
        __vqRegisterFunction(handle, &stub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        __vqRegisterVar(handle, counter, nullptr, const_cast<char*>("counter"), 0, 16, 0, 0);
    }
    ~Program() { __vqUnregisterFatBinary(handle); }
};

}  // namespace

// The wrapper's first eight bytes must be magic and version 1; a null
// wrapper or bundle is refused too. Refusals log and give a null handle.
TEST(EntryPoints, WrapperChecks) {
    const std::string bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    const struct {
        const char* name;
        __TovuFatBinaryWrapper wrapper;
        bool nullData;
        const char* errLine;
    } rows[] = {
        {"version 2", {kMagic, 2, bundle.data(), nullptr}, false,
         "Cannot Register fat binary.FatMagic: 1414485589 + version: 2 \n"},
        {"other magic", {0x12345678u, 1, bundle.data(), nullptr}, false,
         "Cannot Register fat binary.FatMagic: 305419896 + version: 1 \n"},
        {"null wrapper", {}, true, "Cannot Register fat binary: the wrapper is nullptr\n"},
        {"null bundle", {kMagic, 1, nullptr, nullptr}, false,
         "Cannot Register fat binary: the wrapper's binary is nullptr\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(__vqRegisterFatBinary(row.nullData ? nullptr : &row.wrapper), nullptr);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{row.errLine});
    }

    // The same bundle twice: the same handle, counted twice; the bundle
    // goes with this test, so both registrations go before it.
    __TovuFatBinaryWrapper a{kMagic, 1, bundle.data(), nullptr}, b = a;
    vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&a);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(__vqRegisterFatBinary(&b), handle);
    // One unregistration per registration: a slot left behind would name
    // the bundle after it is gone.
    __vqUnregisterFatBinary(handle);
    __vqUnregisterFatBinary(handle);
}

// A wrapper carries no length: the bundle's extent is the furthest end of
// any entry, whatever the table's order. Device 0's code (kernel vscale)
// lies at the highest offset; the entry the table lists last ends lower
// (vorta1500 code before it, or an empty host entry pointing into the
// table). Its kernels are found all the same.
TEST(EntryPoints, BareBundleReachesItsFurthestEntry) {
    Runtime runtime;
    using vqtest::BundleEntry;
    BundleEntry own{vqtest::pzcTriple("vorta1000"), vqtest::deviceCode("vscale")};
    BundleEntry other{vqtest::pzcTriple("vorta1500"), vqtest::deviceCode("other")};
    BundleEntry host{"host-x86_64-unknown-linux-gnu", ""};
    host.offset = 32;  // inside the table; empty
    vqtest::BundleOptions reversed;
    reversed.reverseData = true;
    const struct {
        const char* name;
        std::vector<BundleEntry> entries;
        vqtest::BundleOptions options;
    } rows[] = {
        {"other architecture listed last, laid out first", {own, other}, reversed},
        {"empty host entry listed last", {own, host}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bundle = vqtest::writeBundle(row.entries, row.options);
        // What the case is about: the last entry ends before device 0's code.
        const uint64_t ownStart = vqtest::bundleDataOffset(row.entries, row.options, 0);
        const BundleEntry& last = row.entries.back();
        const uint64_t lastEnd =
            last.offset.value_or(vqtest::bundleDataOffset(row.entries, row.options, 1)) + last.bytes.size();
        ASSERT_LT(lastEnd, ownStart + own.bytes.size());
        ASSERT_EQ(ownStart + own.bytes.size(), bundle.size());

        const __TovuFatBinaryWrapper wrapper{kMagic, 1, bundle.data(), nullptr};
        LogCapture log;
        vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&wrapper);
        ASSERT_NE(handle, nullptr);
        char stub = 0;
        __vqRegisterFunction(handle, &stub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        vqFunction_t function = nullptr;
        EXPECT_EQ(vqcStatGetFunc(&function, &stub, 0), VQC_STATUS_SUCCESS);
        vqc::Kernel* kernel = nullptr;
        EXPECT_EQ(vqcStatGetKernel(&kernel, &stub, 0), VQC_STATUS_SUCCESS);
        EXPECT_EQ(kernel != nullptr ? kernel->kernelName : "", "vscale");
        EXPECT_TRUE(log.at(vqlog::err).empty());
        __vqUnregisterFatBinary(handle);
    }
}

// Registrations that name no live fat binary, and null stubs, variables and
// names, change nothing (an err line each).
TEST(EntryPoints, BadHandlesChangeNothing) {
    Runtime runtime;
    Program program;
    vqc::FatBinaryInfo* notASlot = nullptr;
    char stub = 0;
    int var = 0;
    LogCapture log;
    __vqRegisterFunction(nullptr, &stub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    __vqRegisterFunction(&notASlot, &stub, nullptr, "vscale", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    __vqRegisterFunction(program.handle, &stub, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    __vqRegisterVar(&notASlot, &var, nullptr, const_cast<char*>("counter"), 0, 4, 0, 0);
    __vqRegisterVar(program.handle, &var, nullptr, nullptr, 0, 4, 0, 0);
    __vqUnregisterFatBinary(nullptr);
    __vqUnregisterFatBinary(&notASlot);
    EXPECT_EQ(log.at(vqlog::err).size(), 7u);

    const char* name = nullptr;
    EXPECT_EQ(vqcStatGetKernelName(&name, &stub), VQC_STATUS_ERROR_INVALID_HANDLE);
    vqDeviceptr_t address = nullptr;
    size_t size = 0;
    EXPECT_EQ(vqcStatGetGlobalVar(&address, &size, &var, 0), VQC_STATUS_ERROR_INVALID_SYMBOL);
    EXPECT_EQ(vqcStatGetKernelName(&name, &program.stub), VQC_STATUS_SUCCESS);
    EXPECT_STREQ(name, "vscale");
}

// An output the export would write may not be null: an err line naming the
// export, result 1.
TEST(EntryPoints, NullOutputs) {
    Runtime runtime;
    Program program;
    vqFunction_t function = nullptr;
    ASSERT_EQ(vqcStatGetFunc(&function, &program.stub, 0), VQC_STATUS_SUCCESS);
    size_t size = 0;
    vqDeviceptr_t address = nullptr;
    const struct {
        const char* name;
        std::function<vqc_status_t()> call;
    } rows[] = {
        {"vqcStatGetFunc", [&] { return vqcStatGetFunc(nullptr, &program.stub, 0); }},
        {"vqcStatGetSymbol", [&] { return vqcStatGetSymbol(nullptr, function); }},
        {"vqcStatGetKernel", [&] { return vqcStatGetKernel(nullptr, &program.stub, 0); }},
        {"vqcStatGetDynamicParallelismKernel",
         [&] { return vqcStatGetDynamicParallelismKernel(nullptr, &program.stub, 0); }},
        {"vqcStatGetImageInfo", [&] { return vqcStatGetImageInfo(nullptr, &program.stub, nullptr, 0); }},
        {"vqcStatGetGlobalVar", [&] { return vqcStatGetGlobalVar(nullptr, &size, program.counter, 0); }},
        {"vqcStatGetGlobalVar", [&] { return vqcStatGetGlobalVar(&address, nullptr, program.counter, 0); }},
        {"vqcStatGetGlobalByHostImage",
         [&] { return vqcStatGetGlobalByHostImage(nullptr, &size, "counter", 0, nullptr); }},
        {"vqcStatGetRecompileKernelByHostImage",
         [&] { return vqcStatGetRecompileKernelByHostImage(nullptr, nullptr, &program.stub, false); }},
        {"vqcGetKernelLibrary", [&] { return vqcGetKernelLibrary(function, nullptr); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.call(), VQC_STATUS_ERROR_INVALID_VALUE);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{std::string(row.name) + ": output pointer is nullptr\n"});
    }
}

// Look-ups of a fat binary that stays registered are never disturbed by
// another fat binary coming and going, nor by library kernels changing.
TEST(RegistryThreads, LookUpsWhileOthersRegister) {
    Runtime runtime;
    Program a;
    vqFunction_t handleA = nullptr;
    ASSERT_EQ(vqcStatGetFunc(&handleA, &a.stub, 0), VQC_STATUS_SUCCESS);
    std::atomic<bool> failed{false};
    auto expect = [&](bool ok) {
        if (!ok) failed = true;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                vqFunction_t f = nullptr;
                expect(vqcStatGetFunc(&f, &a.stub, 0) == VQC_STATUS_SUCCESS && f == handleA);
                vqc::Kernel* kernel = nullptr;
                expect(vqcStatGetKernel(&kernel, &a.stub, 0) == VQC_STATUS_SUCCESS && kernel != nullptr);
                void* stub = nullptr;
                expect(vqcStatGetSymbol(&stub, handleA) == VQC_STATUS_SUCCESS && stub == &a.stub);
                vqDeviceptr_t address = nullptr;
                size_t size = 0;
                expect(vqcStatGetGlobalVar(&address, &size, a.counter, 0) == VQC_STATUS_SUCCESS && size == 4);
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < 100; ++round) {
            Program b;
            vqFunction_t f = nullptr;
            const vqc_status_t status = vqcStatGetFunc(&f, &b.stub, 0);
            expect(status == VQC_STATUS_SUCCESS || status == VQC_STATUS_ERROR_INVALID_SYMBOL);
        }
    });
    threads.emplace_back([&] {
        auto lib = reinterpret_cast<vqLibrary_t>(0xa);
        for (int round = 0; round < 2000; ++round) {
            auto kernel = reinterpret_cast<vqKernel_t>(0x1000 + round % 16);
            vqcRegisterLibraryKernel(kernel, lib);
            vqLibrary_t got = nullptr;
            expect(vqcGetKernelLibrary(kernel, &got) == VQC_STATUS_SUCCESS && got == lib);
            vqcUnregisterLibraryKernel(kernel);
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}
