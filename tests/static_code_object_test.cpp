// The static code object: fat binaries registered at start-up, the choice
// of the slot that serves a stub or variable on a device, function handles,
// managed variables, look-ups by image handle, and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"
#include "vqc_build_program.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_static_code_object.h"

namespace {

using vqc::DeviceFunction;
using vqc::FatBinaryInfo;
using vqc::ImageInfo;
using vqc::StaticCodeObject;
using vqtest::LogCapture;

// Stand-ins for host stubs and variables: only their addresses matter.
char stubA, stubB, stubShared, varA;

class StaticCodeObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        addDevice(0, "vorta1000");
    }

    // AddDevice is given a named string here, as it is everywhere in this file; the by-value
    // parameter gives it one from any argument.
    void addDevice(int id, std::string arch) { co_.AddDevice(id, arch); }

    // Registered after initialisation, as a bare pointer (as host programs do).
    FatBinaryInfo** add(const std::string& bytes) { return co_.StatAddFatBinary(bytes.data(), true, false); }

    // Finds the image that serves a stub on a device, with no variable. A failed lookup records a
    // non-fatal failure and returns nullptr, so callers that compare images see a mismatch rather
    // than stopping.
    ImageInfo* imageOf(const void* stub, int device) {
        ImageInfo* image = nullptr;
        EXPECT_EQ(co_.StatGetImageInfo(&image, stub, nullptr, device), VQC_STATUS_SUCCESS);
        return image;
    }

    // Declared before co_, so it is constructed before the code object and destroyed after it, by
    // C++ member order.
    vqtest::SavedFlags flags_;
    // code1000_ carries code only for vorta1000, the fixture's device 0; code1500_ carries code
    // only for vorta1500, which no fixture device has.
    const std::string code1000_ = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    const std::string code1500_ = vqtest::bundleOf({{"vorta1500", vqtest::deviceCode()}});
    // A fresh object for each test, so slots, handles and maps never carry over between tests.
    StaticCodeObject co_;
};

// The slot that serves a stub: the lowest slot address among those whose
// fat binary holds code for the device; the Part's messages otherwise.
TEST_F(StaticCodeObjectTest, SelectionOfTheServingSlot) {
    const std::string otherCode1000 = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    FatBinaryInfo** with = add(code1000_);
    FatBinaryInfo** without = add(code1500_);  // holds code for no device here
    FatBinaryInfo** second = add(otherCode1000);
    // With the second argument false, the slot is made but not filled, so *empty stays null; the
    // bytes at &stubA are never read as a bundle.
    FatBinaryInfo** empty = co_.StatAddFatBinary(&stubA, false, false);  // never digested
    ASSERT_NE(*with, nullptr);
    ASSERT_TRUE(with != without && with != second);
    // Registers one stub under each listed slot, in the order given. An ASSERT inside the lambda
    // returns only from the lambda, so the test itself goes on.
    auto registerUnder = [&](const void* stub, std::vector<FatBinaryInfo**> slots) {
        for (FatBinaryInfo** slot : slots) ASSERT_EQ(co_.StatRegisterFunction(stub, "vscale", slot), VQC_STATUS_SUCCESS);
    };
    char onlyWith, onlyWithout, both, inEmpty;
    // The slot without code is registered first, so the expected result shows that registration
    // order does not decide the serving slot.
    registerUnder(&onlyWith, {without, with});
    registerUnder(&onlyWithout, {without});
    registerUnder(&both, {with, second});
    registerUnder(&inEmpty, {empty});
    // With vorta1000 erased from isaList_, the expected no-binary line names nothing after
    // "--offload-arch=".
    vqc::BuildProgram::isaList_.erase("vorta1000");
    const std::string noBinary =
        "ErrorNoBinaryForGpu: Couldn't find  binary for current device! Please compile using option: "
        "--offload-arch=\n";

    // One case: the stub and variable passed in, the status expected, the FatBinaryInfo expected
    // back, and the exact err lines expected.
    struct Row {
        const char* name;
        const void* stub;
        const void* var;
        vqc_status_t status;
        FatBinaryInfo* chosen;
        std::vector<std::string> errors;
    };
    // For the stub in two slots with code, std::min on the two slot pointers picks the lower
    // address; its FatBinaryInfo is what must come back.
    const std::vector<Row> rows = {
        {"higher or lower slot: the one with code", &onlyWith, nullptr, VQC_STATUS_SUCCESS, *with, {}},
        {"both with code: the lower slot", &both, nullptr, VQC_STATUS_SUCCESS, *std::min(with, second), {}},
        {"no code for the device", &onlyWithout, nullptr, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, nullptr, {noBinary}},
        {"empty slot", &inEmpty, nullptr, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, nullptr, {noBinary}},
        {"not registered", &stubB, nullptr, VQC_STATUS_ERROR_INVALID_SYMBOL, nullptr, {}},
        {"neither", nullptr, nullptr, VQC_STATUS_ERROR_INVALID_VALUE, nullptr,
         {"hostFunction and hostVar should not be both nullptr \n"}},
        {"both", &onlyWith, &varA, VQC_STATUS_ERROR_INVALID_VALUE, nullptr,
         {"hostFunction and hostVar should not be both null nullptr \n"}},
    };
    // Each row has its own LogCapture, so the err lines compared come from that row's call alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // info starts at nullptr, so the failing rows check that the call leaves it null or sets
        // it null.
        FatBinaryInfo* info = nullptr;
        // info is passed by reference and filled in place; device 0 is the fixture's vorta1000
        // device.
        EXPECT_EQ(co_.GetFatbinaryInfo(info, row.stub, row.var, 0), row.status);
        EXPECT_EQ(info, row.chosen);
        EXPECT_EQ(log.at(vqlog::err), row.errors);
    }
    // No device at all: nothing to name.
    StaticCodeObject bare;
    // bare never gets AddDevice, so no device exists for it to serve.
    FatBinaryInfo** slot = bare.StatAddFatBinary(code1000_.data(), true, false);
    // Its status is not checked; only the look-up below matters.
    bare.StatRegisterFunction(&stubA, "vscale", slot);
    LogCapture log;
    FatBinaryInfo* info = nullptr;
    EXPECT_EQ(bare.GetFatbinaryInfo(info, &stubA, nullptr, 0), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
    EXPECT_TRUE(log.at(vqlog::err).empty());
}

TEST_F(StaticCodeObjectTest, FunctionHandles) {
    // A second device of the same architecture, so the one slot can serve both devices 0 and 1.
    addDevice(1, "vorta1000");
    FatBinaryInfo** slot = add(code1000_);
    co_.StatRegisterFunction(&stubA, "vscale", slot);
    co_.StatRegisterFunction(&stubB, "missing", slot);

    vqFunction_t f0 = nullptr, again = nullptr, f1 = nullptr;
    // Two calls for one stub and one device must give one cached handle; device 1 must get
    // another.
    ASSERT_EQ(co_.StatGetFunc(&f0, &stubA, 0), VQC_STATUS_SUCCESS);
    ASSERT_EQ(co_.StatGetFunc(&again, &stubA, 0), VQC_STATUS_SUCCESS);
    ASSERT_EQ(co_.StatGetFunc(&f1, &stubA, 1), VQC_STATUS_SUCCESS);
    EXPECT_EQ(f0, again);
    EXPECT_NE(f0, f1);
    // The handle keeps the device it was made for, and it has no module.
    EXPECT_EQ(DeviceFunction::fromHandle(f1)->deviceId, 1);
    EXPECT_EQ(DeviceFunction::fromHandle(f1)->module, nullptr);
    vqc::Kernel* kernel = nullptr;
    // With false as its last argument, StatGetKernel returns the same Kernel that device 0's
    // handle holds.
    ASSERT_EQ(co_.StatGetKernel(&kernel, &stubA, 0, false), VQC_STATUS_SUCCESS);
    EXPECT_EQ(DeviceFunction::fromHandle(f0)->kernel, kernel);
    // Both devices' handles map back to the one host stub.
    for (vqFunction_t f : {f0, f1}) {
        void* stub = nullptr;
        EXPECT_EQ(co_.StatGetSymbol(&stub, f), VQC_STATUS_SUCCESS);
        EXPECT_EQ(stub, &stubA);
    }

    LogCapture log;
    // A DeviceFunction that co_ never handed out is NOT_FOUND. A null handle is INVALID_VALUE
    // instead.
    DeviceFunction never;
    void* stub = nullptr;
    EXPECT_EQ(co_.StatGetSymbol(&stub, never.asHandle()), VQC_STATUS_ERROR_NOT_FOUND);
    EXPECT_EQ(co_.StatGetSymbol(&stub, nullptr), VQC_STATUS_ERROR_INVALID_VALUE);
    vqFunction_t missing = nullptr;
    // The failed look-up logs one line and keeps no entry for stubB in functions_.
    EXPECT_EQ(co_.StatGetFunc(&missing, &stubB, 0), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_TRUE(log.contains(vqlog::err, "StatGetFunc error \n"));
    EXPECT_EQ(co_.functions_.count(&stubB), 0u);  // nothing kept for the failure
    // Device 7 was never added, and that gives NO_BINARY_FOR_GPU. varA was never registered as a
    // function, and that gives INVALID_SYMBOL.
    EXPECT_EQ(co_.StatGetFunc(&missing, &stubA, 7), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
    EXPECT_EQ(co_.StatGetFunc(&missing, &varA, 0), VQC_STATUS_ERROR_INVALID_SYMBOL);
    // Only the handles for devices 0 and 1 are kept; the failed device-7 call added none.
    EXPECT_EQ(co_.functions_.at(&stubA).size(), 2u);

    const char* name = nullptr;
    // Returns the name given at registration. A host pointer never registered as a function gives
    // INVALID_HANDLE; a null out-pointer gives INVALID_VALUE.
    EXPECT_EQ(co_.StatGetKernelName(&name, &stubA), VQC_STATUS_SUCCESS);
    EXPECT_STREQ(name, "vscale");
    EXPECT_EQ(co_.StatGetKernelName(&name, &varA), VQC_STATUS_ERROR_INVALID_HANDLE);
    EXPECT_EQ(co_.StatGetKernelName(nullptr, &stubA), VQC_STATUS_ERROR_INVALID_VALUE);
}

// The host value lands at the variable's place in the loaded image, whose
// first segment starts at 0x1000 here: in the image copy, or under host
// policy -1 in the data-and-bss copy.
TEST_F(StaticCodeObjectTest, ManagedVariablesUnderBothPolicies) {
    // Each policy gets its own StaticCodeObject, built after TOVU_HOST_MEMORY_POLICY is set.
    for (int policy : {0, -1}) {
        SCOPED_TRACE(policy);
        TOVU_HOST_MEMORY_POLICY = policy;
        StaticCodeObject co;
        std::string arch = "vorta1000";
        co.AddDevice(0, arch);
        const std::string bytes = code1000_;  // a copy per round: policy -1 works in place
        // True as the second argument digests the bundle at once, so *slot is filled before the
        // stub is registered.
        FatBinaryInfo** slot = co.StatAddFatBinary(bytes.data(), true, false);
        co.StatRegisterFunction(&stubA, "vscale", slot);
        ImageInfo* image = nullptr;
        ASSERT_EQ(co.StatGetImageInfo(&image, &stubA, nullptr, 0), VQC_STATUS_SUCCESS);
        // The offset arithmetic in at() depends on this first-segment start.
        ASSERT_EQ(image->segments_offset_[0], 0x1000u);
        // at() gets the variable's device address from the first device info and subtracts the
        // first segment's start. For example, 0x8010 becomes offset 0x7010. Policy 0 returns
        // memory_ + 0x7010; policy -1 indexes dataAndBss_memory_ after also subtracting
        // dataAndBss_offset_.
        auto at = [&](const std::string& var) -> char* {
            void* address = nullptr;
            size_t size = 0;
            std::string name = var;
            EXPECT_TRUE((*slot)->fatbin_dev_info_list_[0]->GetDeviceVar(&address, &size, name));
            size_t offset = reinterpret_cast<uintptr_t>(address) - image->segments_offset_[0];
            if (policy == -1) return static_cast<char*>(image->dataAndBss_memory_) + offset - image->dataAndBss_offset_;
            return static_cast<char*>(image->memory_) + offset;
        };

        const char* mv = "mv";  // the key is this string's address
        uint64_t value = 0x1122334455667788ull;
        // On success the 8 host bytes appear at mv's place in the loaded copy, and
        // hostManagedVars_ keeps the host pointer with its size under mv's address.
        ASSERT_EQ(co.StatRegisterManagedVar(mv, &value, 8, slot), VQC_STATUS_SUCCESS);
        uint64_t written = 0;
        memcpy(&written, at("mv"), 8);
        EXPECT_EQ(written, value);
        EXPECT_EQ(co.hostManagedVars_.at(mv), std::make_pair(static_cast<void*>(&value), size_t(8)));
        uint64_t other = 5;
        // A second registration under the same key is refused, even though the value differs.
        EXPECT_EQ(co.StatRegisterManagedVar(mv, &other, 8, slot), VQC_STATUS_ERROR_INVALID_SYMBOL);

        // Four bytes cannot take the pointer: nothing written.
        const std::string before(at("tiny"), 8);
        // Opened after the successful registrations, so only the "tiny" refusal's line is counted.
        LogCapture log;
        EXPECT_EQ(co.StatRegisterManagedVar("tiny", &value, 8, slot), VQC_STATUS_ERROR_INVALID_VALUE);
        // The 8 bytes at tiny's place are unchanged after the refusal.
        EXPECT_EQ(std::string(at("tiny"), 8), before);
        EXPECT_EQ(log.at(vqlog::err).size(), 1u);

        // Slots that are not live, or not digested: refused, nothing recorded.
        FatBinaryInfo** early = co.StatAddFatBinary(&stubB, false, false);
        // A live pointer whose FatBinaryInfo is null, at an address that co never returned as a
        // slot.
        FatBinaryInfo* dangling = nullptr;
        // Three kinds of modules argument: an undigested slot, an address co never made, and null.
        // Each is refused.
        for (void* modules : {static_cast<void*>(early), static_cast<void*>(&dangling), static_cast<void*>(nullptr)}) {
            EXPECT_EQ(co.StatRegisterManagedVar("late", &value, 8, modules), VQC_STATUS_ERROR_INVALID_VALUE);
        }
        // Counted after every refusal in this round; the refusals add nothing to the map.
        EXPECT_EQ(co.hostManagedVars_.size(), 2u);
    }
}

// The host value takes 8 bytes of the loaded image at the variable's
// address. Variables near the end of ".bss", the last bytes of the last load
// segment: one whose 8 bytes run 4 bytes past the loaded bytes, one that
// starts where they end, and one that takes their last 8 bytes. Under both
// policies the first two are refused with nothing written, the last is
// written.
TEST_F(StaticCodeObjectTest, ManagedVariableMustFitInTheLoadedBytes) {
    // One kernel, an 8-byte ".data" variable and 24 bytes of ".bss". The spec has three load
    // segments at 0x1000, 0x4000 and 0x8000; only the last is writable and holds ".data" and
    // ".bss".
    vqtest::CodeObjectSpec spec;
    spec.addKernel("vscale");
    spec.addData("counter", ".data", 8);
    spec.addData("zeros", ".bss", 24);
    spec.segments = std::vector<vqtest::Segment>{vqtest::loadSegment(PF_R, {".note", ".rodata"}, 0x1000),
                                                 vqtest::loadSegment(PF_R | PF_X, {".text"}, 0x4000),
                                                 vqtest::loadSegment(PF_R | PF_W, {".data", ".bss"}, 0x8000)};
    vqtest::CodeObjectBuilder builder(spec);
    struct Row {
        const char* name;  // the registration's key is this string's address
        uint64_t at;       // offset in ".bss"
        vqc_status_t status;
    };
    // Each variable is 8 bytes in a 24-byte ".bss". Offset 20 covers bytes 20–27 and runs 4 bytes
    // past the end. Offset 24 starts at the end. Offset 16 covers bytes 16–23, the last 8.
    const Row rows[] = {
        {"straddles", 20, VQC_STATUS_ERROR_INVALID_VALUE},
        {"past", 24, VQC_STATUS_ERROR_INVALID_VALUE},
        {"fits", 16, VQC_STATUS_SUCCESS},
    };
    // Each symbol is a global object of 8 bytes, with its value relative to ".bss".
    for (const Row& row : rows) builder.writer().addSymbol(row.name, ".bss", row.at, 8, STB_GLOBAL, STT_OBJECT).relative = true;
    const vqtest::Bytes bytes = builder.bytes();
    // Wrapped as vorta1000 code, the architecture of the device added in each round.
    const std::string bundle = vqtest::bundleOf({{"vorta1000", std::string(bytes.begin(), bytes.end())}});

    for (int policy : {0, -1}) {
        SCOPED_TRACE(policy);
        TOVU_HOST_MEMORY_POLICY = policy;
        StaticCodeObject co;
        std::string arch = "vorta1000";
        co.AddDevice(0, arch);
        const std::string copy = bundle;  // policy -1 works in place
        // Digested at once under the round's policy.
        FatBinaryInfo** slot = co.StatAddFatBinary(copy.data(), true, false);
        co.StatRegisterFunction(&stubA, "vscale", slot);
        ImageInfo* image = nullptr;
        ASSERT_EQ(co.StatGetImageInfo(&image, &stubA, nullptr, 0), VQC_STATUS_SUCCESS);
        // The loaded bytes of the last segment, where ".bss" ends.
        const uint64_t lastVaddr = image->segments_offset_[2], lastSize = image->segments_size_[2];
        // The spec puts ".data" and ".bss" in the segment at 0x8000.
        ASSERT_EQ(lastVaddr, 0x8000u);
        // Points at the first loaded byte of the last segment. Under -1 the data-and-bss copy
        // starts there. Under 0 it lies lastVaddr minus the first segment's start into memory_;
        // for example, 0x8000 − 0x1000 = 0x7000.
        char* last = policy == -1 ? static_cast<char*>(image->dataAndBss_memory_)
                                  : static_cast<char*>(image->memory_) + (lastVaddr - image->segments_offset_[0]);
        // The bytes from last to the end of the copy number exactly lastSize, so last + lastSize
        // is the end of the copy. The literal 0x1000 is the first segment's start given in the
        // spec.
        ASSERT_EQ(policy == -1 ? image->dataAndBss_size_ : image->memory_size_ - (lastVaddr - 0x1000), lastSize);
        // The size that the expected err line names: the whole copy under the policy.
        const size_t room = policy == -1 ? image->dataAndBss_size_ : image->memory_size_;

        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            void* address = nullptr;
            size_t size = 0;
            std::string name = row.name;
            ASSERT_TRUE((*slot)->fatbin_dev_info_list_[0]->GetDeviceVar(&address, &size, name));
            // ".bss" takes the final 24 bytes of the segment. So "straddles" sits 4 bytes before
            // the end, and "past" sits exactly at the end.
            ASSERT_EQ(reinterpret_cast<uintptr_t>(address), lastVaddr + lastSize - 24 + row.at);
            // The same window, the last 8 loaded bytes, for every row: a success must fill it, and
            // a refusal must leave it as it was.
            const std::string before(last + lastSize - 8, 8);
            uint64_t value = 0x1122334455667788ull;
            LogCapture log;
            EXPECT_EQ(co.StatRegisterManagedVar(row.name, &value, 8, slot), row.status);
            // The registration only reads the host value; the host copy keeps its contents.
            EXPECT_EQ(value, 0x1122334455667788ull);
            const std::string after(last + lastSize - 8, 8);
            if (row.status == VQC_STATUS_SUCCESS) {
                EXPECT_EQ(after, std::string(reinterpret_cast<const char*>(&value), 8));
                EXPECT_TRUE(log.at(vqlog::err).empty());
            } else {
                EXPECT_EQ(after, before);
                // The expected line is built with the same format; 160 characters hold these names
                // and numbers.
                char line[160];
                snprintf(line, sizeof(line), "managed variable %s at 0x%llx lies outside the %zu bytes loaded\n",
                         row.name, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)), room);
                EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{line});
            }
        }
    }
}

// The status of a managed-variable registration is that of the highest
// device id, whatever the table order.
TEST_F(StaticCodeObjectTest, ManagedVariableStatusOfTheHighestDevice) {
    struct Row {
        // digested is the id of the vorta1000 device, added before digestion. added is the id of
        // the vorta1500 device, added after digestion.
        int digested, added;  // a vorta1000 device, and a vorta1500 one added after digestion
        vqc_status_t status;
    };
    // First row: device 7 has code and device 2 has none, so the status is SUCCESS from 7. Second
    // row: device 2 has code and device 7 has none, so the status is NO_BINARY_FOR_GPU from 7.
    for (const Row& row : {Row{7, 2, VQC_STATUS_SUCCESS}, Row{2, 7, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU}}) {
        SCOPED_TRACE(row.added);
        StaticCodeObject co;
        std::string a = "vorta1000", b = "vorta1500";
        co.AddDevice(row.digested, a);
        const std::string bytes = code1000_;
        FatBinaryInfo** slot = co.StatAddFatBinary(bytes.data(), true, false);
        // The bundle has no vorta1500 code, so this device cannot be served.
        co.AddDevice(row.added, b);
        uint64_t value = 1;
        EXPECT_EQ(co.StatRegisterManagedVar("mv", &value, 8, slot), row.status);
    }
}

// Adding the same bytes twice gives one slot with two registrations. The first removal keeps
// everything; the second removal clears every map.
TEST_F(StaticCodeObjectTest, RegistrationsAreCountedPerBundle) {
    FatBinaryInfo** slot = add(code1000_);
    // Slots are found by the bundle's data address; the same pointer gives the same slot.
    EXPECT_EQ(add(code1000_), slot);
    co_.StatRegisterFunction(&stubA, "vscale", slot);
    co_.StatRegisterGlobalVar(&varA, "counter", slot);
    uint64_t value = 3;
    ASSERT_EQ(co_.StatRegisterManagedVar("mv", &value, 8, slot), VQC_STATUS_SUCCESS);
    vqFunction_t f = nullptr;
    ASSERT_EQ(co_.StatGetFunc(&f, &stubA, 0), VQC_STATUS_SUCCESS);

    EXPECT_EQ(co_.StatRemoveFatBinary(slot), VQC_STATUS_SUCCESS);  // one registration is left
    vqFunction_t still = nullptr;
    EXPECT_EQ(co_.StatGetFunc(&still, &stubA, 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(still, f);
    // Still one device-info entry while one registration remains.
    EXPECT_EQ(co_.fatBinaryDeviceInfo_all_map_.size(), 1u);

    // The last registration goes, and with it the handles, global variables and managed variables.
    EXPECT_EQ(co_.StatRemoveFatBinary(slot), VQC_STATUS_SUCCESS);
    EXPECT_EQ(co_.StatGetFunc(&still, &stubA, 0), VQC_STATUS_ERROR_INVALID_SYMBOL);
    void* dev = nullptr;
    size_t size = 0;
    EXPECT_EQ(co_.StatGetGlobalVar(&dev, &size, &varA, 0), VQC_STATUS_ERROR_INVALID_SYMBOL);
    EXPECT_TRUE(co_.hostManagedVars_.empty());
    EXPECT_TRUE(co_.hostVars_.empty());
    EXPECT_TRUE(co_.functions_.empty());
    EXPECT_TRUE(co_.fatBinaryDeviceInfo_all_map_.empty());
    EXPECT_TRUE(co_.fatBinaryDeviceInfo_original_map_.empty());
    EXPECT_TRUE(co_.address_fatBinaryInfo_map_.empty());

    // Gone now: refused with a line, like a handle never made.
    LogCapture log;
    // Each of the four refusals logs one err line. hostFunctions_ stays empty, so the refused
    // StatRegisterFunction recorded nothing.
    EXPECT_EQ(co_.StatRemoveFatBinary(slot), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(co_.StatRemoveFatBinary(nullptr), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(co_.StatRegisterFunction(&stubA, "vscale", slot), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(co_.StatRegisterGlobalVar(&varA, "counter", slot), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(log.at(vqlog::err).size(), 4u);
    EXPECT_TRUE(co_.hostFunctions_.empty());
}

// Removing one of two fat binaries: stubs only the other one registered keep
// their handles; a stub both registered stays, under the other slot's name
// (the departing one's may be freed with its program), with a new handle.
TEST_F(StaticCodeObjectTest, RemovingOneOfTwoFatBinaries) {
    // A distinct string, so a second slot with code for device 0.
    const std::string other = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    FatBinaryInfo** first = add(code1000_);
    FatBinaryInfo** second = add(other);
    // Kept on the heap so it can be freed after its slot is removed. Names are compared by
    // pointer, not by text.
    auto firstName = std::make_unique<std::string>("vscale");
    const std::string secondName = "vscale";
    // stubShared is registered under both slots; stubB only under the second.
    co_.StatRegisterFunction(&stubShared, firstName->c_str(), first);
    co_.StatRegisterFunction(&stubShared, secondName.c_str(), second);
    co_.StatRegisterFunction(&stubB, "vscale", second);
    vqFunction_t kept = nullptr, shared = nullptr;
    ASSERT_EQ(co_.StatGetFunc(&kept, &stubB, 0), VQC_STATUS_SUCCESS);
    ASSERT_EQ(co_.StatGetFunc(&shared, &stubShared, 0), VQC_STATUS_SUCCESS);
    const char* name = nullptr;
    co_.StatGetKernelName(&name, &stubShared);
    EXPECT_EQ(name, firstName->c_str());  // the first registration's

    ASSERT_EQ(co_.StatRemoveFatBinary(first), VQC_STATUS_SUCCESS);
    firstName.reset();
    vqFunction_t again = nullptr;
    EXPECT_EQ(co_.StatGetFunc(&again, &stubB, 0), VQC_STATUS_SUCCESS);
    // stubB was registered only under the second slot, so its handle is the same one as before.
    EXPECT_EQ(again, kept);
    ASSERT_EQ(co_.StatGetKernelName(&name, &stubShared), VQC_STATUS_SUCCESS);
    // The name returned is now the second registration's own pointer.
    EXPECT_EQ(name, secondName.c_str());
    EXPECT_EQ(co_.StatGetFunc(&again, &stubShared, 0), VQC_STATUS_SUCCESS);
    FatBinaryInfo* info = nullptr;
    EXPECT_EQ(co_.GetFatbinaryInfo(info, &stubShared, nullptr, 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(info, *second);
    // Only the second slot is left for stubShared.
    EXPECT_EQ(co_.hostFunctions_.at(&stubShared).fatBinaryInfoAddrs.size(), 1u);
}

// Registered before initialisation: an empty slot, kept in registration
// order, serving no device until it is digested.
TEST_F(StaticCodeObjectTest, BeforeInitialisation) {
    const std::string other = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    // False: the slot is made empty, and *first stays null until it is digested.
    FatBinaryInfo** first = co_.StatAddFatBinary(code1000_.data(), false, false);
    FatBinaryInfo** second = co_.StatAddFatBinary(other.data(), false, false);
    EXPECT_EQ(*first, nullptr);
    co_.StatRegisterFunction(&stubA, "vscale", first);
    vqFunction_t f = nullptr;
    // Before digestion no slot serves device 0: handles and images both report NO_BINARY_FOR_GPU,
    // and images stays empty.
    EXPECT_EQ(co_.StatGetFunc(&f, &stubA, 0), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
    std::vector<ImageInfo*> images;
    EXPECT_EQ(co_.StatGetAllImageInfo(0, images), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
    EXPECT_TRUE(images.empty());

    std::vector<std::pair<const void*, FatBinaryInfo**>> slots;
    // Lists each slot with the bytes it was added with, in registration order.
    co_.StatGetSlots(slots);
    const std::vector<std::pair<const void*, FatBinaryInfo**>> expected = {{code1000_.data(), first},
                                                                           {other.data(), second}};
    EXPECT_EQ(slots, expected);
    // Digesting each slot with its own bytes fills it, after which every look-up below succeeds.
    for (const auto& slot : slots) EXPECT_EQ(co_.StatDigestFatBinary(slot.first, *slot.second, false), VQC_STATUS_SUCCESS);
    EXPECT_EQ(co_.StatGetFunc(&f, &stubA, 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(co_.StatGetAllImageInfo(0, images), VQC_STATUS_SUCCESS);
    ASSERT_EQ(images.size(), 2u);
    // stubA was registered under the first slot, and the first image comes from the first slot.
    EXPECT_EQ(images[0], imageOf(&stubA, 0));  // registration order
}

// The status of StatGetAllImageInfo is that of the last slot registered.
TEST_F(StaticCodeObjectTest, AllImagesInRegistrationOrder) {
    struct Row {
        std::vector<const std::string*> bundles;
        size_t images;
        vqc_status_t status;
    };
    // In the first row the last slot (vorta1500) has no code for device 0, so the status is
    // NO_BINARY_FOR_GPU although one image is found. The reversed order gives SUCCESS. No slots
    // gives SUCCESS with no images.
    const std::vector<Row> rows = {
        {{&code1000_, &code1500_}, 1, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {{&code1500_, &code1000_}, 1, VQC_STATUS_SUCCESS},
        {{}, 0, VQC_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        StaticCodeObject co;
        std::string arch = "vorta1000";
        co.AddDevice(0, arch);
        // Each bundle is digested at once, in the order listed.
        for (const std::string* bundle : row.bundles) co.StatAddFatBinary(bundle->data(), true, false);
        std::vector<ImageInfo*> images;
        EXPECT_EQ(co.StatGetAllImageInfo(0, images), row.status);
        EXPECT_EQ(images.size(), row.images);
    }
}

TEST_F(StaticCodeObjectTest, LookUpsByImageHandle) {
    // Device 1 has the other architecture, so the bundle below serves each device from its own
    // code.
    addDevice(1, "vorta1500");
    const std::string both = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}, {"vorta1500", vqtest::deviceCode()}});
    FatBinaryInfo** slot = add(both);
    co_.StatRegisterFunction(&stubA, "vscale", slot);
    ImageInfo* image = imageOf(&stubA, 0);
    // handle is the image's own handle. unknown is an address that co_ never made into an image
    // handle.
    ivqImage_t* handle = image->asVqImageInfo();
    ivqImage_t* unknown = reinterpret_cast<ivqImage_t*>(&stubB);

    size_t count = 9;
    vqc::RelocationEntry entry;
    // Each call is wrapped in a std::function so every case runs through one loop. err is a
    // substring looked for in the err lines.
    struct Row {
        const char* name;
        std::function<vqc_status_t()> call;
        vqc_status_t status;
        const char* err;  // in an err line; null: no err line
    };
    // Unknown handles do not all log: the section count and the variable look-up fail silently,
    // while the entry count and the kernel look-up each log a line.
    const std::vector<Row> rows = {
        {"sections", [&] { return co_.GetRelocationSectionCount(count, handle); }, VQC_STATUS_SUCCESS, nullptr},
        {"sections, null", [&] { return co_.GetRelocationSectionCount(count, nullptr); }, VQC_STATUS_ERROR_INVALID_VALUE,
         "GetRelocationSectionCount input hostImageInfo is nullptr \n"},
        {"sections, unknown", [&] { return co_.GetRelocationSectionCount(count, unknown); },
         VQC_STATUS_ERROR_INVALID_VALUE, nullptr},
        {"entries", [&] { return co_.GetRelocationEntryCount(count, 0, handle); }, VQC_STATUS_SUCCESS, nullptr},
        {"entries, unknown", [&] { return co_.GetRelocationEntryCount(count, 0, unknown); },
         VQC_STATUS_ERROR_INVALID_VALUE, "is invalid"},
        {"entries, bad section", [&] { return co_.GetRelocationEntryCount(count, 5, handle); },
         VQC_STATUS_ERROR_INVALID_VALUE, "GetRelocationEntryCount error \n"},
        {"value", [&] { return co_.GetRelocationEntryValue(entry, 0, 0, handle); }, VQC_STATUS_SUCCESS, nullptr},
        {"value, null", [&] { return co_.GetRelocationEntryValue(entry, 0, 0, nullptr); },
         VQC_STATUS_ERROR_INVALID_VALUE, "GetRelocationEntryValue input hostImageInfo is nullptr \n"},
        {"value, bad entry", [&] { return co_.GetRelocationEntryValue(entry, 3, 0, handle); },
         VQC_STATUS_ERROR_INVALID_VALUE, "GetRelocationEntryValue error \n"},
        {"kernel", [&] { vqc::Kernel* k; return co_.StatGetRecompileKernelByHostImage(&k, handle, &stubA, false); },
         VQC_STATUS_SUCCESS, nullptr},
        {"kernel, unknown image",
         [&] { vqc::Kernel* k; return co_.StatGetRecompileKernelByHostImage(&k, unknown, &stubA, false); },
         VQC_STATUS_ERROR_INVALID_VALUE, "GetRecompileKernelByHostImage input hostImageInfo"},
        {"variable", [&] { void* p; size_t s; return co_.StatGetGlobalByHostImage(&p, &s, "counter", 0, handle); },
         VQC_STATUS_SUCCESS, nullptr},
        {"variable, missing", [&] { void* p; size_t s; return co_.StatGetGlobalByHostImage(&p, &s, "nope", 0, handle); },
         VQC_STATUS_ERROR_INVALID_VALUE, nullptr},
    };
    // Each row has its own LogCapture, so only that call's lines are checked.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_EQ(row.call(), row.status);
        if (row.err == nullptr) {
            EXPECT_TRUE(log.at(vqlog::err).empty());
        } else {
            EXPECT_TRUE(log.contains(vqlog::err, row.err));
        }
    }

    // Two architectures, two images: each device's total counts its own.
    size_t total = 0;
    // The total for device 0 is the size of its one image; device 1's total is the size of its own
    // image.
    EXPECT_EQ(co_.GetTotalImageSize(0, total), VQC_STATUS_SUCCESS);
    EXPECT_EQ(total, image->memory_size_);
    EXPECT_EQ(co_.GetTotalImageSize(1, total), VQC_STATUS_SUCCESS);
    EXPECT_EQ(total, imageOf(&stubA, 1)->memory_size_);
    // Device 4 was never added. total held device 1's size before this call, so the 0 shows that
    // the failing call writes total as well.
    EXPECT_EQ(co_.GetTotalImageSize(4, total), VQC_STATUS_ERROR_INVALID_DEVICE);
    EXPECT_EQ(total, 0u);
    // One device-info entry for each architecture in the bundle.
    EXPECT_EQ(co_.fatBinaryDeviceInfo_all_map_.size(), 2u);
}

// Kernels launched from device code are found by their runtime handle's
// name, even when the kernel's name is longer than the suffixes.
TEST_F(StaticCodeObjectTest, DynamicParallelismKernels) {
    addDevice(1, "vorta1500");
    // The name is longer than either suffix that gets cut from handle names.
    const std::string name = "a_kernel_name_longer_than_the_suffix";
    const std::string both = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode(name)}, {"vorta1500", vqtest::deviceCode(name)}});
    FatBinaryInfo** slot = add(both);
    co_.StatRegisterFunction(&stubA, name.c_str(), slot);
    ImageInfo* image = imageOf(&stubA, 0);

    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> infos;
    // Read through device 0's image: one runtime handle, whose kernel is the one StatGetKernel
    // returns with true as its last argument.
    ASSERT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 0, image->asVqImageInfo()), VQC_STATUS_SUCCESS);
    ASSERT_EQ(infos.size(), 1u);
    vqc::Kernel* dp = nullptr;
    ASSERT_EQ(co_.StatGetKernel(&dp, &stubA, 0, true), VQC_STATUS_SUCCESS);
    EXPECT_EQ(infos.begin()->second.kernelInfo, dp);
    EXPECT_EQ(infos.begin()->second.kernelHostImageInfo, image);

    // The other architecture's device: nothing, successfully.
    EXPECT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 1, image->asVqImageInfo()), VQC_STATUS_SUCCESS);
    // infos held one entry before the call, so the empty result shows the call clears the map
    // first.
    EXPECT_TRUE(infos.empty());
    // A null image handle and an address never made into a handle are both INVALID_VALUE. Device 9
    // was never added, and that gives INVALID_DEVICE.
    EXPECT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 0, nullptr), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 0, reinterpret_cast<ivqImage_t*>(&stubB)),
              VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 9, image->asVqImageInfo()),
              VQC_STATUS_ERROR_INVALID_DEVICE);
}

// A runtime handle's name loses ".runtime_handle", then
// ".pzc.dynamic.parallelism", only where it ends with them: kernels whose
// names hold that text elsewhere, or are longer than it without ending in
// it, keep their whole names.
TEST_F(StaticCodeObjectTest, DynamicParallelismNamesAreCutOnlyAtTheirEnd) {
    struct Row {
        std::string kernel;
        std::string handle;
    };
    // Traced cuts: the first row loses only ".runtime_handle". In the second and third rows the
    // text in the middle stays. "both.pzc.dynamic.parallelism.runtime_handle" loses
    // ".runtime_handle", then ".pzc.dynamic.parallelism", leaving "both".
    const std::vector<Row> rows = {
        {"a_kernel_name_longer_than_the_suffix", "a_kernel_name_longer_than_the_suffix.runtime_handle"},
        {"mid.pzc.dynamic.parallelism.tail", "mid.pzc.dynamic.parallelism.tail.runtime_handle"},
        {"mid.runtime_handle.tail", "mid.runtime_handle.tail.runtime_handle"},
        {"both", "both.pzc.dynamic.parallelism.runtime_handle"},
    };
    vqtest::CodeObjectSpec spec;
    for (const Row& row : rows) {
        spec.addDynamicParallelismKernel(row.kernel);
        // Each runtime handle is a 16-byte ".data" variable named with the kernel's name plus its
        // suffixes.
        spec.addData(row.handle, ".data", 16);
    }
    spec.segments = std::vector<vqtest::Segment>{vqtest::loadSegment(PF_R, {".note", ".rodata"}, 0x1000),
                                                 vqtest::loadSegment(PF_R | PF_X, {".text"}, 0x4000),
                                                 vqtest::loadSegment(PF_R | PF_W, {".data", ".bss"}, 0x8000)};
    const vqtest::Bytes bytes = vqtest::buildCodeObject(spec);
    FatBinaryInfo** slot = add(vqtest::bundleOf({{"vorta1000", std::string(bytes.begin(), bytes.end())}}));
    ASSERT_NE(*slot, nullptr);
    // The bundle holds one architecture, so entry 0 is the vorta1000 device info.
    vqc::FatBinaryDeviceInfo* devInfo = (*slot)->fatbin_dev_info_list_[0].get();
    ImageInfo* image = nullptr;
    // No stub is registered here, so the image is taken from the device info directly.
    ASSERT_TRUE(devInfo->GetImageInfo(&image));

    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> infos;
    LogCapture log;
    EXPECT_EQ(co_.StatGetDynamicParallelismKernelInfo(infos, 0, image->asVqImageInfo()), VQC_STATUS_SUCCESS);
    // Any err lines are printed if this fails.
    EXPECT_TRUE(log.at(vqlog::err).empty()) << testing::PrintToString(log.at(vqlog::err));
    EXPECT_EQ(infos.size(), rows.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.handle);
        vqc::Kernel* kernel = nullptr;
        ASSERT_TRUE(devInfo->GetKernel(&kernel, row.kernel, true));
        // Entries are keyed by the handle's full name. Each entry's kernel is the one GetKernel
        // finds, with true, under the cut name.
        auto it = infos.find(row.handle);
        ASSERT_NE(it, infos.end());
        EXPECT_EQ(it->second.kernelInfo, kernel);
        EXPECT_EQ(it->second.kernelHostImageInfo, image);
    }
}

// Threads asking for one stub and device at once get one handle.
TEST(StaticCodeObjectThreads, RacingGetFuncMakesOneHandle) {
    // The same preparation as the fixture's SetUp, for a test outside the fixture.
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    constexpr int kRounds = 200;
    constexpr int kThreads = 4;
    StaticCodeObject co;
    std::string arch = "vorta1000";
    co.AddDevice(0, arch);
    const std::string bundle = vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}});
    FatBinaryInfo** slot = co.StatAddFatBinary(bundle.data(), true, false);
    // 200 one-byte stubs with distinct addresses. Each round uses a fresh stub, so every round's
    // first request has to create the handle.
    std::vector<char> stubs(kRounds);
    for (char& stub : stubs) co.StatRegisterFunction(&stub, "vscale", slot);

    // A barrier that never resets: each thread adds one, then waits for kThreads × (round + 1)
    // arrivals. For example, round 2 with 4 threads waits for 12.
    std::atomic<int> ready{0};
    // Each element is written by one thread only, so the results need no locking.
    std::vector<std::vector<vqFunction_t>> got(kThreads, std::vector<vqFunction_t>(kRounds));
    auto worker = [&](int me) {
        for (int round = 0; round < kRounds; ++round) {
            // All threads start each round together.
            ready.fetch_add(1);
            while (ready.load() < kThreads * (round + 1)) std::this_thread::yield();
            EXPECT_EQ(co.StatGetFunc(&got[me][round], &stubs[round], 0), VQC_STATUS_SUCCESS);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (std::thread& t : threads) t.join();
    for (int round = 0; round < kRounds; ++round) {
        // Every thread got the first thread's handle, and functions_ holds a single handle per
        // stub, so no duplicate was made.
        for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t][round], got[0][round]);
        EXPECT_EQ(co.functions_.at(&stubs[round]).size(), 1u);
    }
}

}  // namespace
