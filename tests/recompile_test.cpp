// Kernel recompilation on the static side: a kernel of a registered fat
// binary rebuilt for one device with real driver runs, laid out by the
// generated linker script, read back by our own reader, and registered again
// for its own architecture only; the failures, and the locks a recompile
// runs under.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/build_driver.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recompile_fixtures.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"
#include "vqc_recompile.h"
#include "vqc_static_code_object.h"

namespace {

using vqc::BuildProgram;
using vqc::FatBinaryDeviceInfo;
using vqc::FatBinaryInfo;
using vqc::ImageInfo;
using vqc::Kernel;
using vqc::StaticCodeObject;
using vqtest::DriverCall;
using vqtest::LogCapture;
using Names = std::vector<std::string>;

bool isEmpty(const BuildProgram& build) {
    return build.tempOptions_.empty() && build.segment4Sections_.empty() && build.dataSymbolNames_.empty() &&
           build.bssSymbolNames_.empty();
}

bool hasArg(const DriverCall& call, const std::string& arg) {
    for (const std::string& a : call.argv) {
        if (a == arg) return true;
    }
    return false;
}

// Removes a build folder that JIT_SAVE_TEMPS_DIR kept: "/tmp/" and 32
// hexadecimal digits. Any other folder in the trace (the process's own, where
// a version query runs) is left alone: removing it would take the caller's
// working tree with it.
void removeKeptFolder(const std::string& folder) {
    const std::string root = "/tmp/";
    const bool kept = folder.size() == root.size() + 32 && folder.compare(0, root.size(), root) == 0 &&
                      folder.find_first_not_of("0123456789abcdef", root.size()) == std::string::npos;
    if (!kept) {
        ADD_FAILURE() << "not a kept build folder, left alone: " << folder;
        return;
    }
    std::filesystem::remove_all(folder);
}

// Stand-ins for host stubs: only their addresses matter.
char stub, stubK2;

class RecompileTest : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        addDevice(0, "vorta1000");
        addDevice(1, "vorta1500");
    }

    void addDevice(int id, std::string arch) { co_.AddDevice(id, arch); }

    FatBinaryInfo** registerFatBinary(const std::string& bytes, const void* hostStub = &stub,
                                      const char* name = "vscale") {
        FatBinaryInfo** slot = co_.StatAddFatBinary(bytes.data(), true, false, bytes.size());
        EXPECT_NE(*slot, nullptr);
        EXPECT_EQ(co_.StatRegisterFunction(hostStub, name, slot), VQC_STATUS_SUCCESS);
        return slot;
    }

    vqc_status_t recompile(const Names& options, const void* hostStub = &stub, int device = 1) {
        image_ = nullptr;
        kernel_ = nullptr;
        return co_.StatRecompileKernel(&image_, &kernel_, 0x20000, 0x90000, hostStub, device, options, false);
    }

    FatBinaryDeviceInfo* codeObjectOf(FatBinaryInfo** slot, int device) {
        FatBinaryDeviceInfo* info = nullptr;
        EXPECT_EQ((*slot)->GetFatbinDevInfo(device, info), VQC_STATUS_SUCCESS);
        return info;
    }

    vqtest::SavedFlags flags_;
    // The traces counted here hold the driver calls of these builds only:
    // no first stage from the cache, no version query.
    vqtest::ScopedEnv noCache_{"TOVU_CACHE_DISABLE", "1"};
    vqtest::DriverEnv env_;
    StaticCodeObject co_;
    ImageInfo* image_ = nullptr;
    Kernel* kernel_ = nullptr;
    BuildProgram& build_ = BuildProgram::buildProgram_;
};

// The kernel rebuilt for device 1 with -O0 and a page size: the two stages
// run the driver, the link with the generated script; the image read back has
// its first and fourth load segments where asked, every data-segment section
// and variable at the same distance from the first as before, the kernel with
// more code than before; it serves vorta1500 only.
TEST_F(RecompileTest, RebuildsTheKernelWhereAsked) {
    const std::string& fb = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
    FatBinaryInfo** slot = registerFatBinary(fb);
    FatBinaryDeviceInfo* before = codeObjectOf(slot, 1);
    vqtest::ScopedEnv keep("JIT_SAVE_TEMPS_DIR", "1");
    LogCapture log;
    const size_t base = env_.calls().size();

    ASSERT_EQ(recompile({"-O0", "max-page-size=0x10000"}), VQC_STATUS_SUCCESS);
    ASSERT_NE(image_, nullptr);
    ASSERT_NE(kernel_, nullptr);
    EXPECT_TRUE(isEmpty(build_));

    // Trace: the compile with -O0 and no page size; the link with the script
    // and the page size.
    std::vector<DriverCall> calls = env_.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(base));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(hasArg(calls[0], "-device-obj"));
    EXPECT_TRUE(hasArg(calls[0], "-O0"));
    EXPECT_TRUE(hasArg(calls[0], "--offload-arch=vorta1500"));
    for (const std::string& arg : calls[0].argv) EXPECT_EQ(arg.find("max-page-size"), std::string::npos) << arg;
    EXPECT_TRUE(hasArg(calls[1], "-device-bin"));
    EXPECT_TRUE(hasArg(calls[1], "-z"));
    EXPECT_TRUE(hasArg(calls[1], "max-page-size=0x10000"));
    const std::string script = calls[1].cwd + "/offset.lds";
    EXPECT_TRUE(hasArg(calls[1], script));
    EXPECT_NE(vqtest::readText(script).find(". = ALIGN(0x10000);"), std::string::npos);
    for (const DriverCall& call : calls) removeKeptFolder(call.cwd);  // kept for the look above

    // The layout, read back by our ELF layer and reader.
    ASSERT_EQ(co_.recompleFatBinaryAddressList.size(), 1u);
    FatBinaryInfo** rebuilt = co_.recompleFatBinaryAddressList.begin()->second;
    const auto loads = vqtest::loadSegments((*rebuilt)->image_, (*rebuilt)->image_size_);
    ASSERT_EQ(loads.size(), 4u);
    EXPECT_EQ(loads[0].first, 0x20000u);
    EXPECT_EQ(loads[3].first, 0x90000u);
    for (const auto& load : loads) EXPECT_EQ(load.second, 0x10000u);
    EXPECT_EQ(image_->segments_offset_[0], 0x20000u);
    FatBinaryDeviceInfo* after = co_.fatBinaryDeviceInfo_all_map_.at(image_->asVqImageInfo());
    std::vector<std::string> sections;
    ASSERT_TRUE(before->GetDataSegmentAllSectionName(sections));
    ASSERT_EQ(sections, (Names{".data", ".bss"}));
    size_t a0 = 0, offset = 0, size = 0, index = 0;
    ASSERT_TRUE(before->GetSectionInfo(sections[0], a0, offset, size, index));
    for (const std::string& name : sections) {
        size_t old = 0, now = 0;
        ASSERT_TRUE(before->GetSectionInfo(name, old, offset, size, index));
        ASSERT_TRUE(after->GetSectionInfo(name, now, offset, size, index));
        EXPECT_EQ(now, 0x90000 + (old - a0)) << name;
    }
    for (std::string name : {"counter", "table", "zeroed", "big"}) {
        void* old = nullptr;
        void* now = nullptr;
        ASSERT_TRUE(before->GetDeviceVar(&old, nullptr, name)) << name;
        ASSERT_TRUE(after->GetDeviceVar(&now, nullptr, name)) << name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(now), 0x90000 + (reinterpret_cast<uintptr_t>(old) - a0)) << name;
    }
    EXPECT_EQ(kernel_->kernelName, "vscale");
    ImageInfo* original = nullptr;
    ASSERT_TRUE(before->GetImageInfo(&original));
    EXPECT_GT(image_->segments_size_[1], original->segments_size_[1]);  // the code, at -O0
    EXPECT_TRUE(log.contains(vqlog::debug, "real RecompilekernelName:vscale\n"));

    // Registered as a recompiled fat binary for vorta1500's devices only,
    // without a word about the others.
    EXPECT_FALSE(log.contains(vqlog::err, "ErrorNoBinaryForGpu"));
    EXPECT_TRUE((*rebuilt)->isRecompiled_);
    EXPECT_TRUE((*rebuilt)->checkFatBinaryInfoTargetPlatform(1));
    EXPECT_FALSE((*rebuilt)->checkFatBinaryInfoTargetPlatform(0));
    EXPECT_EQ(co_.fatBinaryDeviceInfo_all_map_.size(), 3u);  // two originals and the rebuilt one
    EXPECT_EQ(co_.fatBinaryDeviceInfo_original_map_.size(), 2u);
    log.clear();
    std::vector<ImageInfo*> images;
    EXPECT_EQ(co_.StatGetAllImageInfo(0, images), VQC_STATUS_SUCCESS);
    EXPECT_EQ(images.size(), 1u);
    images.clear();
    EXPECT_EQ(co_.StatGetAllImageInfo(1, images), VQC_STATUS_SUCCESS);
    EXPECT_EQ(images, (std::vector<ImageInfo*>{original, image_}));
    EXPECT_TRUE(log.at(vqlog::err).empty());

    // A second recompile is a second image; each stays until the code
    // object goes (which frees them: LSan watches the ASan build).
    ImageInfo* first = image_;
    ASSERT_EQ(recompile({"-O0"}), VQC_STATUS_SUCCESS);
    EXPECT_NE(image_, first);
    EXPECT_EQ(co_.recompleFatBinaryAddressList.size(), 2u);
}

// The page-size option: the last one wins, reaches the device linker
// unchanged and never the compile; the script aligns the first two segments
// to the number the linker reads (base detected: "65536" is 0x10000).
TEST_F(RecompileTest, PageSizeOptions) {
    registerFatBinary(vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"}));
    struct Case {
        Names options;
        const char* linkerOption;  // null: none
        const char* align;         // the alignment line, null: none
    };
    const Case cases[] = {
        {{"-O1"}, nullptr, nullptr},
        {{"max-page-size=0x1000"}, "max-page-size=0x1000", "  . = ALIGN(0x1000);"},
        {{"max-page-size=0x1000", "-O1", "max-page-size=65536"}, "max-page-size=65536", "  . = ALIGN(0x10000);"},
        {{"max-page-size=4096"}, "max-page-size=4096", "  . = ALIGN(0x1000);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.back());
        vqtest::DriverEnv env;
        vqtest::ScopedEnv keep("JIT_SAVE_TEMPS_DIR", "1");
        ASSERT_EQ(recompile(c.options), VQC_STATUS_SUCCESS);
        const std::vector<DriverCall> calls = env.calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(hasArg(calls[0], "-O1"), c.options.size() != 1 || c.linkerOption == nullptr);
        for (const std::string& arg : calls[0].argv) EXPECT_EQ(arg.find("max-page-size"), std::string::npos) << arg;
        const Names& link = calls[1].argv;
        const Names four = {"-Xtovu-device-linker", "-z", "-Xtovu-device-linker",
                            c.linkerOption != nullptr ? c.linkerOption : ""};
        const bool hasFour = std::search(link.begin(), link.end(), four.begin(), four.end()) != link.end();
        EXPECT_EQ(hasFour, c.linkerOption != nullptr);
        if (c.options.size() == 3) {
            EXPECT_FALSE(hasArg(calls[1], "max-page-size=0x1000"));
        }
        const std::string script = vqtest::readText(calls[1].cwd + "/offset.lds");
        ASSERT_FALSE(script.empty());
        if (c.align != nullptr) {
            // After the first and after the second load segment.
            const size_t first = script.find(c.align);
            ASSERT_NE(first, std::string::npos);
            EXPECT_NE(script.find(c.align, first + 1), std::string::npos);
        } else {
            EXPECT_EQ(script.find("ALIGN(0x"), std::string::npos);
        }
        for (const DriverCall& call : calls) removeKeptFolder(call.cwd);
    }
}

// The rebuild starts from the device's own bitcode: here only vorta1500's
// code has kernel k2 (its entries come from another source), and k2 rebuilt
// for device 1 is found. From vorta1000's bitcode it would not be.
TEST_F(RecompileTest, RebuildsFromTheDevicesOwnBitcode) {
    const std::string withK2 =
        std::string(vqtest::kRecompileSource) + "extern \"C\" __global__ void k2(int* p) { p[0] = counter; }\n";
    auto plain = vqtest::bundleEntries(vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000"}));
    auto more = vqtest::bundleEntries(vqtest::fatBinaryOf(withK2, {"vorta1500"}));
    const std::string mixed = vqtest::bundleOf({{"vorta1000", plain["vorta1000"]},
                                                {"vorta1000-bc", plain["vorta1000-bc"]},
                                                {"vorta1500", more["vorta1500"]},
                                                {"vorta1500-bc", more["vorta1500-bc"]}});
    ASSERT_FALSE(plain["vorta1000-bc"].empty());
    ASSERT_FALSE(more["vorta1500-bc"].empty());
    registerFatBinary(mixed, &stubK2, "k2");
    ASSERT_EQ(recompile({}, &stubK2), VQC_STATUS_SUCCESS);
    ASSERT_NE(kernel_, nullptr);
    EXPECT_EQ(kernel_->kernelName, "k2");
}

// Failures before and in the build stages: each status with its line, both
// outputs null, nothing registered, the scratch fields empty; a later
// device-object link runs without a script.
TEST_F(RecompileTest, FailuresLeaveNothingBehind) {
    const std::string& fb = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
    registerFatBinary(fb);
    const std::string noBitcode =
        vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}, {"vorta1500", vqtest::deviceCode()}});
    char stubNoBc;
    registerFatBinary(noBitcode, &stubNoBc);
    addDevice(2, "vorta2000");  // served by no fat binary
    char unknown;
    struct Case {
        const char* what;
        Names options;
        const void* stub;
        int device;
        const char* forceFail;
        vqc_status_t status;
        const char* line;  // at err
        size_t driverCalls;
        const char* junkOutput = nullptr;  // calls with this argument write junk
    };
    const Case cases[] = {
        {"null stub", {}, nullptr, 1, nullptr, VQC_STATUS_ERROR_INVALID_VALUE,
         "StatRecompileKernel input hostFunction in nullptr\n", 0},
        {"unknown stub", {}, &unknown, 1, nullptr, VQC_STATUS_ERROR_INVALID_SYMBOL,
         "StatRecompileKernel input hostFunction:", 0},
        {"no code for the device", {}, &stub, 2, nullptr, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, "ErrorNoBinaryForGpu",
         0},
        {"unknown device", {}, &stub, 7, nullptr, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, "ErrorNoBinaryForGpu", 0},
        {"no bitcode", {}, &stubNoBc, 1, nullptr, VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU,
         "ErrorNoBitcodeForGpu: Couldn't find bitcode for current devices!", 0},
        {"page size not a power of two", {"max-page-size=0x3000"}, &stub, 1, nullptr,
         VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID, "Recompile page size option is invalid: max-page-size=0x3000\n",
         0},
        {"page size beyond 32 bits", {"max-page-size=0x100000000"}, &stub, 1, nullptr,
         VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID, "Recompile page size option is invalid", 0},
        {"page size without =", {"-O0", "max-page-size"}, &stub, 1, nullptr,
         VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID, "Recompile page size option is invalid: max-page-size\n", 0},
        {"page size not whole", {"max-page-size=0x1000k"}, &stub, 1, nullptr,
         VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID, "Recompile page size option is invalid", 0},
        {"compile fails", {}, &stub, 1, "-device-obj", VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID,
         "StatRecompileKernel recompile fail\n", 1},
        {"link fails", {}, &stub, 1, "-device-bin", VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID,
         "StatRecompileKernel recompile fail\n", 2},
        // The rebuilt image is registered, does not digest, and goes again.
        {"rebuilt image is junk", {}, &stub, 1, nullptr, VQC_STATUS_ERROR_UNKNOWN,
         "Failed to StatAddFatBinary when StatRecompileKernel\n", 2, "-device-bin"},
    };
    auto slotCount = [&] {
        std::vector<std::pair<const void*, FatBinaryInfo**>> slots;
        co_.StatGetSlots(slots);
        return slots.size();
    };
    const size_t slots = co_.address_fatBinaryInfo_map_.size();
    const size_t images = co_.fatBinaryDeviceInfo_all_map_.size();
    const size_t originalImages = co_.fatBinaryDeviceInfo_original_map_.size();
    ASSERT_EQ(slotCount(), slots);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqtest::DriverEnv env;
        vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", c.forceFail);
        vqtest::ScopedEnv junk("ZADO_JUNK_OUTPUT", c.junkOutput);
        LogCapture log;
        image_ = reinterpret_cast<ImageInfo*>(&unknown);
        kernel_ = reinterpret_cast<Kernel*>(&unknown);
        EXPECT_EQ(co_.StatRecompileKernel(&image_, &kernel_, 0x20000, 0x90000, c.stub, c.device, c.options, false),
                  c.status);
        EXPECT_EQ(image_, nullptr);
        EXPECT_EQ(kernel_, nullptr);
        EXPECT_TRUE(log.contains(vqlog::err, c.line));
        EXPECT_EQ(env.calls().size(), c.driverCalls);
        EXPECT_TRUE(isEmpty(build_));
        EXPECT_TRUE(co_.recompleFatBinaryAddressList.empty());
        EXPECT_EQ(co_.address_fatBinaryInfo_map_.size(), slots);
        EXPECT_EQ(slotCount(), slots);
        EXPECT_EQ(co_.fatBinaryDeviceInfo_all_map_.size(), images);
        EXPECT_EQ(co_.fatBinaryDeviceInfo_original_map_.size(), originalImages);
    }

    // After a failed recompile a device-object link has no script.
    vqtest::DriverEnv env;
    {
        vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", "-device-bin");
        ASSERT_EQ(recompile({}), VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID);
    }
    vqtest::BuildRecords compile(build_, vqcDataTypeDeviceObject, "vorta1500");
    compile.add(vqtest::bundleEntries(fb)["vorta1500-bc"], vqcDataTypeBitcode);
    ASSERT_TRUE(compile.build()) << compile.logError();
    vqtest::BuildRecords link(build_, vqcDataTypeDeviceExecutable, "vorta1500");
    link.add(compile.result(), vqcDataTypeDeviceObject);
    ASSERT_TRUE(link.build()) << link.logError();
    const std::vector<DriverCall> calls = env.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(hasArg(calls.back(), "-device-bin"));
    EXPECT_FALSE(hasArg(calls.back(), "-Xtovu-device-linker"));
}

// A data symbol whose name would end the script's statement and add its own
// is refused before the link runs (ld.lld would refuse the script too, so
// the status alone proves nothing: the driver must never be asked to link).
TEST_F(RecompileTest, AHostileSymbolNameNeverReachesTheLinker) {
    const std::string hostile = std::string(vqtest::kRecompileSource) +
                                "extern \"C\" __device__ int hostile asm(\"x) } INCLUDE other.lds /*\") = 7;\n"
                                "extern \"C\" __global__ void touch(int* p) { p[0] = hostile; }\n";
    registerFatBinary(vqtest::fatBinaryOf(hostile, {"vorta1000", "vorta1500"}));
    vqtest::DriverEnv env;
    LogCapture log;
    EXPECT_EQ(recompile({}), VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID);
    EXPECT_TRUE(log.contains(vqlog::err, "invalid name in linker script: x) } INCLUDE other.lds /*\n"));
    const std::vector<DriverCall> calls = env.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(hasArg(calls[0], "-device-obj"));
    EXPECT_TRUE(isEmpty(build_));
}

// A rebuilt image that the reader cannot use for the kernel (the name is
// not in it) is 1 with its line, and is removed and freed again.
TEST_F(RecompileTest, LookUpFailureAfterRegistrationRemovesTheImage) {
    registerFatBinary(vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"}), &stubK2, "notThere");
    const size_t slots = co_.address_fatBinaryInfo_map_.size();
    LogCapture log;
    EXPECT_EQ(recompile({}, &stubK2), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_TRUE(log.contains(vqlog::err, "GetRecompileKernel error \n"));
    EXPECT_EQ(image_, nullptr);
    EXPECT_EQ(kernel_, nullptr);
    EXPECT_TRUE(co_.recompleFatBinaryAddressList.empty());
    EXPECT_EQ(co_.address_fatBinaryInfo_map_.size(), slots);
    EXPECT_EQ(co_.fatBinaryDeviceInfo_all_map_.size(), 2u);
}

}  // namespace

namespace {

char exportedStub;

// Through the exports, as the runtime calls them: a fat binary registered at
// start-up, devices added, the kernel rebuilt for device 1 and found again
// by its image; device 0 never sees the rebuilt image. The registry frees it
// at exit (the ASan build's leak check runs then).
TEST(RecompileExports, ThroughTheRegistry) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    vqtest::ScopedEnv noCache("TOVU_CACHE_DISABLE", "1");
    vqtest::DriverEnv env;
    const std::string& fb = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
    static const __TovuFatBinaryWrapper wrapper = {0x544F5655, 1, fb.data(), nullptr};
    std::string a = "vorta1000", b = "vorta1500";
    ASSERT_EQ(vqcAddDevice(0, a), VQC_STATUS_SUCCESS);
    ASSERT_EQ(vqcAddDevice(1, b), VQC_STATUS_SUCCESS);
    vqc::FatBinaryInfo** handle = __vqRegisterFatBinary(&wrapper);
    ASSERT_NE(handle, nullptr);
    static char name[] = "vscale";  // the registry keeps the pointer
    __vqRegisterFunction(handle, &exportedStub, name, name, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(vqcInit(), VQC_STATUS_SUCCESS);

    ImageInfo* image = nullptr;
    Kernel* kernel = nullptr;
    ASSERT_EQ(vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, &exportedStub, 1, {"-O0"}, false),
              VQC_STATUS_SUCCESS);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(image->segments_offset_[0], 0x20000u);
    Kernel* again = nullptr;
    EXPECT_EQ(vqcStatGetRecompileKernelByHostImage(&again, image->asVqImageInfo(), &exportedStub, false),
              VQC_STATUS_SUCCESS);
    EXPECT_EQ(again, kernel);

    LogCapture log;
    std::vector<ImageInfo*> images;
    EXPECT_EQ(vqcStatGetAllImageInfo(0, images), VQC_STATUS_SUCCESS);
    EXPECT_EQ(images.size(), 1u);
    images.clear();
    EXPECT_EQ(vqcStatGetAllImageInfo(1, images), VQC_STATUS_SUCCESS);
    EXPECT_EQ(images.size(), 2u);
    EXPECT_TRUE(log.at(vqlog::err).empty());

    char unknown;
    EXPECT_EQ(vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, nullptr, 1, {}, false),
              VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(vqcStatRecompileKernel(&image, &kernel, 0x20000, 0x90000, &unknown, 1, {}, false),
              VQC_STATUS_ERROR_INVALID_SYMBOL);
    EXPECT_EQ(image, nullptr);
}

}  // namespace

namespace {

using vqc::CODatabase;
using vqc::DynamicCodeObject;

// Kernels of run-time modules, rebuilt into child modules.
class RecompileModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        db_.Init();
    }

    VQmod_st* load(const std::string& bytes) {
        VQmod_st* m = nullptr;
        EXPECT_EQ(db_.ModuleLoadData(&m, bytes.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
        return m;
    }

    std::vector<VQmod_st*> modules() {
        std::vector<VQmod_st*> list;
        EXPECT_EQ(db_.ModuleGetModuleList(list), VQC_STATUS_SUCCESS);
        return list;
    }

    vqc_status_t recompile(VQmod_st* m, const char* kernel = "vscale", const Names& options = {}) {
        image_ = nullptr;
        kernel_ = nullptr;
        return db_.ModuleRecompileKernel(&image_, &kernel_, 0x20000, 0x90000, kernel, 1, options, m);
    }

    static size_t imagesOf(VQmod_st* m) {
        return reinterpret_cast<DynamicCodeObject*>(m)->fatBinaryDeviceInfo_all_map_.size();
    }

    vqtest::SavedFlags flags_;
    vqtest::ScopedEnv noCache_{"TOVU_CACHE_DISABLE", "1"};
    vqtest::DriverEnv driver_;
    vqtest::Registry registry_{{"vorta1000", "vorta1500"}};
    CODatabase& db_ = registry_.db;
    ImageInfo* image_ = nullptr;
    Kernel* kernel_ = nullptr;
};

// The kernel rebuilt for device 1: a child module, listed, serving vorta1500
// only, its image in the parent's maps (found by image through the parent);
// a second recompile makes a second child; a child unloaded before its
// parent, and the parent taking the other child with it.
TEST_F(RecompileModuleTest, ChildModules) {
    VQmod_st* parent = load(vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"}));
    ASSERT_NE(parent, nullptr);
    LogCapture log;
    ASSERT_EQ(recompile(parent, "vscale", {"-O0", "max-page-size=0x10000"}), VQC_STATUS_SUCCESS);
    ASSERT_NE(image_, nullptr);
    ASSERT_NE(kernel_, nullptr);
    EXPECT_EQ(kernel_->kernelName, "vscale");
    EXPECT_EQ(image_->segments_offset_[0], 0x20000u);
    EXPECT_EQ(image_->segments_align_[0], 0x10000u);
    EXPECT_TRUE(isEmpty(BuildProgram::buildProgram_));
    EXPECT_FALSE(log.contains(vqlog::err, "ErrorNoBinaryForGpu"));
    EXPECT_TRUE(log.contains(vqlog::debug, "ModuleRecompileKernel recompile success\n"));

    std::vector<VQmod_st*> list = modules();
    ASSERT_EQ(list.size(), 2u);
    VQmod_st* child = list[0] == parent ? list[1] : list[0];
    EXPECT_EQ(reinterpret_cast<DynamicCodeObject*>(parent)->recompile_module_list, std::vector<VQmod_st*>{child});
    Kernel* byImage = nullptr;
    EXPECT_EQ(db_.ModuleGetRecompileKernelByHostImage(&byImage, image_->asVqImageInfo(), "vscale", parent),
              VQC_STATUS_SUCCESS);
    EXPECT_EQ(byImage, kernel_);
    EXPECT_EQ(imagesOf(parent), 3u);  // its own two and the rebuilt one
    ImageInfo* served = nullptr;
    EXPECT_EQ(db_.ModuleGetImageInfo(&served, child, 1), VQC_STATUS_SUCCESS);
    EXPECT_EQ(served, image_);
    log.clear();
    EXPECT_EQ(db_.ModuleGetImageInfo(&served, child, 0), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);

    ASSERT_EQ(recompile(parent), VQC_STATUS_SUCCESS);
    EXPECT_EQ(modules().size(), 3u);
    EXPECT_EQ(imagesOf(parent), 4u);
    EXPECT_EQ(db_.ModuleUnload(child), VQC_STATUS_SUCCESS);
    EXPECT_EQ(imagesOf(parent), 3u);
    EXPECT_EQ(db_.ModuleUnload(parent), VQC_STATUS_SUCCESS);
    EXPECT_TRUE(modules().empty());
}

// Failures leave the registry as it was: no new module, nothing new in the
// parent's maps, both outputs null, the scratch fields empty.
TEST_F(RecompileModuleTest, FailuresLeaveTheRegistryAsItWas) {
    VQmod_st* parent = load(vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"}));
    VQmod_st* noBitcode =
        load(vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}, {"vorta1500", vqtest::deviceCode()}}));
    ASSERT_NE(parent, nullptr);
    ASSERT_NE(noBitcode, nullptr);
    char unknown;
    struct Case {
        const char* what;
        VQmod_st* module;
        const char* kernel;
        const char* forceFail;
        vqc_status_t status;
        const char* line;
    };
    const Case cases[] = {
        {"null kernel name", parent, nullptr, nullptr, VQC_STATUS_ERROR_INVALID_VALUE,
         "ModuleRecompileKernel input kernelName is nullptr\n"},
        {"unknown module", reinterpret_cast<VQmod_st*>(&unknown), "vscale", nullptr, VQC_STATUS_ERROR_NOT_FOUND,
         "can not find module in dynCO_map_ when ModuleRecompileKernel, module: "},
        {"no bitcode", noBitcode, "vscale", nullptr, VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU,
         "Recompile fail! status: 1011\n"},
        {"compile fails", parent, "vscale", "-device-obj", VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID,
         "Recompile fail! status: 1008\n"},
        {"link fails", parent, "vscale", "-device-bin", VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID,
         "Recompile fail! status: 1008\n"},
        {"kernel not in the image", parent, "notThere", nullptr, VQC_STATUS_ERROR_INVALID_VALUE,
         "GetRecompileKernel error \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqtest::ScopedEnv fail("ZADO_FORCE_FAIL", c.forceFail);
        LogCapture log;
        image_ = reinterpret_cast<ImageInfo*>(&unknown);
        kernel_ = reinterpret_cast<Kernel*>(&unknown);
        EXPECT_EQ(db_.ModuleRecompileKernel(&image_, &kernel_, 0x20000, 0x90000, c.kernel, 1, {}, c.module), c.status);
        EXPECT_EQ(image_, nullptr);
        EXPECT_EQ(kernel_, nullptr);
        EXPECT_TRUE(log.contains(vqlog::err, c.line));
        EXPECT_EQ(modules().size(), 2u);
        EXPECT_EQ(imagesOf(parent), 2u);
        EXPECT_TRUE(reinterpret_cast<DynamicCodeObject*>(parent)->recompile_module_list.empty());
        EXPECT_TRUE(isEmpty(BuildProgram::buildProgram_));
    }
}

}  // namespace
