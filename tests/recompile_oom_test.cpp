// Kernel recompilation when the rebuilt image cannot be copied out: this
// program is linked with -Wl,--wrap=malloc, and the wrap below fails one
// request of a given size, once, on the thread that armed it. The rebuild
// runs the driver stand-in for real; only the block that would receive the
// linked image is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/build_driver.h"
#include "support/log_capture.h"
#include "support/recompile_fixtures.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_fatbinary_info.h"
#include "vqc_static_code_object.h"

namespace {

// Armed: the size whose next request fails (0: none). Plain thread-locals:
// malloc may not allocate to find them.
thread_local size_t tFailSize = 0;
thread_local int tFailures = 0;

// Fails the first request of exactly `size` made on this thread while it
// lives (once), and counts it.
class FailMallocOfSize {
public:
    explicit FailMallocOfSize(size_t size) {
        tFailSize = size;
        tFailures = 0;
    }
    ~FailMallocOfSize() { tFailSize = 0; }
    FailMallocOfSize(const FailMallocOfSize&) = delete;
    FailMallocOfSize& operator=(const FailMallocOfSize&) = delete;
    int failures() const { return tFailures; }
};

}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
    if (tFailSize != 0 && size == tFailSize) {
        tFailSize = 0;
        ++tFailures;
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

namespace {

using vqc::BuildProgram;
using vqc::FatBinaryInfo;
using vqc::ImageInfo;
using vqc::Kernel;
using vqtest::LogCapture;

bool scratchEmpty() {
    const BuildProgram& build = BuildProgram::buildProgram_;
    return build.tempOptions_.empty() && build.segment4Sections_.empty() && build.dataSymbolNames_.empty() &&
           build.bssSymbolNames_.empty();
}

char stub;

// One way into the rebuild, with what it has registered so far.
struct Path {
    const char* name;
    // Recompiles vscale for device 1 into the two outputs.
    std::function<vqc_status_t(ImageInfo**, Kernel**)> recompile;
    // The sizes of the rebuilt images it holds.
    std::function<std::vector<size_t>()> rebuiltSizes;
    // Every registration it keeps, as one comparable list of counts.
    std::function<std::vector<size_t>()> registered;
    const char* failLine;  // at err, from the caller of the rebuild
};

// The block for the rebuilt image is refused: out of memory with its line,
// both outputs null, nothing registered, the scratch fields empty; the same
// recompile then succeeds with an image of the same size. A first recompile
// tells the size to refuse; the one refusal is that block (the line names
// the size, and only one request failed).
TEST(RecompileOutOfMemory, TheRebuiltImageBlock) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    vqtest::ScopedEnv noCache("TOVU_CACHE_DISABLE", "1");
    vqtest::DriverEnv driver;
    const std::string& fb = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
    ASSERT_FALSE(fb.empty());

    // The static side: a registered fat binary with the stub.
    vqc::StaticCodeObject co;
    for (auto [id, arch] : {std::pair<int, std::string>{0, "vorta1000"}, {1, "vorta1500"}}) co.AddDevice(id, arch);
    FatBinaryInfo** slot = co.StatAddFatBinary(fb.data(), true, false, fb.size());
    ASSERT_NE(*slot, nullptr);
    ASSERT_EQ(co.StatRegisterFunction(&stub, "vscale", slot), VQC_STATUS_SUCCESS);

    // The module side: a loaded module of the same fat binary.
    vqtest::Registry registry({"vorta1000", "vorta1500"});
    vqc::CODatabase& db = registry.db;
    db.Init();
    VQmod_st* parent = nullptr;
    ASSERT_EQ(db.ModuleLoadData(&parent, fb.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
    auto* parentCo = reinterpret_cast<vqc::DynamicCodeObject*>(parent);
    auto modules = [&] {
        std::vector<VQmod_st*> list;
        EXPECT_EQ(db.ModuleGetModuleList(list), VQC_STATUS_SUCCESS);
        return list;
    };

    const Path paths[] = {
        {"static",
         [&](ImageInfo** image, Kernel** kernel) {
             return co.StatRecompileKernel(image, kernel, 0x20000, 0x90000, &stub, 1, {"-O0"}, false);
         },
         [&] {
             std::vector<size_t> sizes;
             for (const auto& entry : co.recompleFatBinaryAddressList) sizes.push_back((*entry.second)->image_size_);
             return sizes;
         },
         [&] {
             return std::vector<size_t>{co.address_fatBinaryInfo_map_.size(), co.recompleFatBinaryAddressList.size(),
                                        co.fatBinaryDeviceInfo_all_map_.size(),
                                        co.fatBinaryDeviceInfo_original_map_.size()};
         },
         "StatRecompileKernel recompile fail\n"},
        {"module",
         [&](ImageInfo** image, Kernel** kernel) {
             return db.ModuleRecompileKernel(image, kernel, 0x20000, 0x90000, "vscale", 1, {"-O0"}, parent);
         },
         [&] {
             std::vector<size_t> sizes;
             for (VQmod_st* key : parentCo->recompile_module_list) {
                 FatBinaryInfo* info = nullptr;
                 auto* child = reinterpret_cast<vqc::DynamicCodeObject*>(key);
                 sizes.push_back(child->GetFatbinaryInfo(info, key) == VQC_STATUS_SUCCESS ? info->image_size_ : 0);
             }
             return sizes;
         },
         [&] {
             return std::vector<size_t>{modules().size(), parentCo->recompile_module_list.size(),
                                        parentCo->fatBinaryDeviceInfo_all_map_.size(),
                                        parentCo->fatBinaryDeviceInfo_original_map_.size()};
         },
         "Recompile fail! status: 2\n"},
    };

    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        ImageInfo* image = nullptr;
        Kernel* kernel = nullptr;
        ASSERT_EQ(path.recompile(&image, &kernel), VQC_STATUS_SUCCESS);
        ASSERT_EQ(path.rebuiltSizes().size(), 1u);
        const size_t size = path.rebuiltSizes()[0];
        ASSERT_GT(size, 0u);
        const std::vector<size_t> before = path.registered();

        {
            LogCapture log;
            FailMallocOfSize fail(size);
            char unset;
            image = reinterpret_cast<ImageInfo*>(&unset);
            kernel = reinterpret_cast<Kernel*>(&unset);
            EXPECT_EQ(path.recompile(&image, &kernel), VQC_STATUS_ERROR_OUT_OF_MEMORY);
            EXPECT_EQ(fail.failures(), 1);
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(kernel, nullptr);
            EXPECT_TRUE(log.contains(vqlog::err, "Recompile: out of memory for the rebuilt image of " +
                                                     std::to_string(size) + " bytes\n"));
            EXPECT_TRUE(log.contains(vqlog::err, path.failLine));
            EXPECT_EQ(path.registered(), before);
            EXPECT_TRUE(scratchEmpty());
        }

        ASSERT_EQ(path.recompile(&image, &kernel), VQC_STATUS_SUCCESS);
        EXPECT_NE(image, nullptr);
        EXPECT_EQ(kernel != nullptr ? kernel->kernelName : "", "vscale");
        EXPECT_EQ(path.rebuiltSizes(), (std::vector<size_t>{size, size}));
    }
    EXPECT_EQ(db.ModuleUnload(parent), VQC_STATUS_SUCCESS);
}

}  // namespace
