// Kernel recompilation when memory runs out once the image is rebuilt: this
// program is linked with -Wl,--wrap=malloc, and the wrap below fails one
// request of a given size, once, on the thread that armed it, or starts the
// count of the operator new replacement (support/failing_new.h, whose
// memory comes from the wrapped malloc) at that request. The rebuild runs
// the driver stand-in for real; only requests made from the block that
// would receive the linked image on are refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/build_driver.h"
#include "support/failing_new.h"
#include "support/log_capture.h"
#include "support/recompile_fixtures.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_dynamic_code_object.h"
#include "vqc_export_guard.h"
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

// Armed: the size whose next request starts the count of tCount (0: none).
thread_local size_t tCountFromSize = 0;
thread_local const vqtest::failing_new::FailNth* tCount = nullptr;

// Starts the count of `fail` at the first request of exactly `size` made on
// this thread while it lives (that request itself succeeds).
class CountFromMallocOfSize {
public:
    CountFromMallocOfSize(size_t size, const vqtest::failing_new::FailNth& fail) {
        tCount = &fail;
        tCountFromSize = size;
    }
    ~CountFromMallocOfSize() {
        tCountFromSize = 0;
        tCount = nullptr;
    }
    CountFromMallocOfSize(const CountFromMallocOfSize&) = delete;
    CountFromMallocOfSize& operator=(const CountFromMallocOfSize&) = delete;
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
    if (tCountFromSize != 0 && size == tCountFromSize) {
        tCountFromSize = 0;
        tCount->arm();
    }
    return __real_malloc(size);
}

namespace {

using vqc::BuildProgram;
using vqc::FatBinaryInfo;
using vqc::ImageInfo;
using vqc::Kernel;
using vqtest::LogCapture;

// The allocation requests a whole `recompile` makes from the malloc of its
// rebuilt image's block (of `size` bytes) on; none fails.
size_t requestsFromBlock(size_t size, const std::function<vqc_status_t()>& recompile) {
    LogCapture log;
    const size_t many = SIZE_MAX;
    vqtest::failing_new::FailNth count(many, false);
    CountFromMallocOfSize from(size, count);
    EXPECT_EQ(recompile(), VQC_STATUS_SUCCESS);
    return many - vqtest::failing_new::tCountdown;
}

// `recompile` with the n-th request from that block on failing, and its
// outputs set to something else before.
vqc_status_t failingRequestFromBlock(size_t n, size_t size, const std::function<vqc_status_t()>& recompile,
                                     ImageInfo*& image, Kernel*& kernel) {
    static char unset;
    image = reinterpret_cast<ImageInfo*>(&unset);
    kernel = reinterpret_cast<Kernel*>(&unset);
    vqtest::failing_new::FailNth fail(n, false);
    CountFromMallocOfSize from(size, fail);
    const vqc_status_t status = recompile();
    EXPECT_TRUE(fail.fired());
    return status;
}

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

// Each test rebuilds vscale of a fat binary built for two architectures by
// the driver stand-in, with the cache off.
class RecompileOutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        ASSERT_FALSE(fb.empty());
    }

    // The fat binary registered in `co` (devices 0 and 1 of its two
    // architectures), digested, with the stub on it.
    void registerStub(vqc::StaticCodeObject& co) {
        for (auto [id, arch] : {std::pair<int, std::string>{0, "vorta1000"}, {1, "vorta1500"}}) co.AddDevice(id, arch);
        FatBinaryInfo** slot = co.StatAddFatBinary(fb.data(), true, false, fb.size());
        ASSERT_NE(*slot, nullptr);
        ASSERT_EQ(co.StatRegisterFunction(&stub, "vscale", slot), VQC_STATUS_SUCCESS);
    }

    vqtest::SavedFlags flags;
    vqtest::ScopedEnv noCache{"TOVU_CACHE_DISABLE", "1"};
    vqtest::DriverEnv driver;
    const std::string& fb = vqtest::fatBinaryOf(vqtest::kRecompileSource, {"vorta1000", "vorta1500"});
};

// The block for the rebuilt image is refused: out of memory with its line,
// both outputs null, nothing registered, the scratch fields empty; the same
// recompile then succeeds with an image of the same size. A first recompile
// tells the size to refuse; the one refusal is that block (the line names
// the size, and only one request failed).
TEST_F(RecompileOutOfMemory, TheRebuiltImageBlock) {

    // The static side: a registered fat binary with the stub.
    vqc::StaticCodeObject co;
    ASSERT_NO_FATAL_FAILURE(registerStub(co));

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

// Registering the rebuilt image when memory runs out, counted from the
// block that receives the image (the rows fail its n-th request from there).
// A failure in the registration (the slot's entries in the code object's
// tables, then its digest) is 999 with its line: both outputs are null, the
// scratch fields empty, and the code object's maps, slots and rebuilt
// images are as they were. The last request of a whole recompile is a line
// of the look-ups after it: that line is dropped and the recompile stands.
TEST_F(RecompileOutOfMemory, RegisteringTheRebuiltImage) {
    vqc::StaticCodeObject co;
    ASSERT_NO_FATAL_FAILURE(registerStub(co));

    ImageInfo* image = nullptr;
    Kernel* kernel = nullptr;
    // As the export runs it: what it throws is its result.
    auto recompile = [&] {
        return vqc::guardExport("vqcStatRecompileKernel", [&] {
            return co.StatRecompileKernel(&image, &kernel, 0x20000, 0x90000, &stub, 1, {"-O0"}, false);
        });
    };
    auto registered = [&] {
        std::vector<std::pair<const void*, FatBinaryInfo**>> slots;
        co.StatGetSlots(slots);
        return std::vector<size_t>{co.address_fatBinaryInfo_map_.size(), slots.size(),
                                   co.recompleFatBinaryAddressList.size(), co.fatBinaryDeviceInfo_all_map_.size(),
                                   co.fatBinaryDeviceInfo_original_map_.size()};
    };
    const std::vector<size_t> before = registered();
    // Each whole recompile is taken out again, so that every run starts from
    // the same tables.
    auto dropRebuilt = [&] {
        ASSERT_EQ(co.recompleFatBinaryAddressList.size(), 1u);
        co.StatDropRecompiledImage(co.recompleFatBinaryAddressList.begin()->first);
        ASSERT_EQ(registered(), before);
    };

    // The size of the rebuilt image, then the number of requests from its
    // block to the end of a recompile.
    ASSERT_EQ(recompile(), VQC_STATUS_SUCCESS);
    const size_t size = (*co.recompleFatBinaryAddressList.begin()->second)->image_size_;
    const std::vector<size_t> after = registered();
    dropRebuilt();
    const size_t requests = requestsFromBlock(size, recompile);
    dropRebuilt();
    ASSERT_GT(requests, 4u);

    struct Row {
        const char* what;
        size_t n;
        vqc_status_t status;
    };
    const Row rows[] = {
        {"the slot's entry in the table of fat binaries", 1, VQC_STATUS_ERROR_UNKNOWN},
        {"the slot's record", 2, VQC_STATUS_ERROR_UNKNOWN},
        {"the slot's place in registration order", 3, VQC_STATUS_ERROR_UNKNOWN},
        {"the devices the rebuilt image serves", 4, VQC_STATUS_ERROR_UNKNOWN},
        {"the last request, a line of the look-ups", requests, VQC_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        const vqc_status_t status = failingRequestFromBlock(row.n, size, recompile, image, kernel);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(log.contains(vqlog::err, "Failed to StatAddFatBinary when StatRecompileKernel\n"),
                  row.status == VQC_STATUS_ERROR_UNKNOWN);
        EXPECT_TRUE(scratchEmpty());
        if (row.status == VQC_STATUS_SUCCESS) {
            EXPECT_NE(image, nullptr);
            EXPECT_EQ(kernel != nullptr ? kernel->kernelName : "", "vscale");
            EXPECT_EQ(registered(), after);
            dropRebuilt();
            continue;
        }
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(kernel, nullptr);
        EXPECT_EQ(registered(), before);
    }
    ASSERT_EQ(recompile(), VQC_STATUS_SUCCESS);
    EXPECT_EQ(kernel != nullptr ? kernel->kernelName : "", "vscale");
}

// Loading the rebuilt image as a child module when memory runs out,
// counted from the block that receives the image: the first request (the
// child's fat-binary info) fails the load, with its line and status; the
// last one of a whole recompile (filing the child under its parent) takes
// the child out again. Either way both outputs are null and the registry's
// modules and the parent's children and maps are as they were.
TEST_F(RecompileOutOfMemory, LoadingTheRebuiltModule) {
    vqtest::Registry registry({"vorta1000", "vorta1500"});
    vqc::CODatabase& db = registry.db;
    db.Init();
    VQmod_st* parent = nullptr;
    ASSERT_EQ(db.ModuleLoadData(&parent, fb.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
    auto* parentCo = reinterpret_cast<vqc::DynamicCodeObject*>(parent);

    ImageInfo* image = nullptr;
    Kernel* kernel = nullptr;
    auto recompile = [&] {
        return vqc::guardExport("vqcModuleRecompileKernel", [&] {
            return db.ModuleRecompileKernel(&image, &kernel, 0x20000, 0x90000, "vscale", 1, {"-O0"}, parent);
        });
    };
    auto registered = [&] {
        std::vector<VQmod_st*> modules;
        EXPECT_EQ(db.ModuleGetModuleList(modules), VQC_STATUS_SUCCESS);
        return std::vector<size_t>{modules.size(), parentCo->recompile_module_list.size(),
                                   parentCo->fatBinaryDeviceInfo_all_map_.size(),
                                   parentCo->fatBinaryDeviceInfo_original_map_.size()};
    };
    const std::vector<size_t> before = registered();
    auto dropChild = [&] {
        ASSERT_EQ(parentCo->recompile_module_list.size(), 1u);
        ASSERT_EQ(db.ModuleUnload(parentCo->recompile_module_list.front()), VQC_STATUS_SUCCESS);
        ASSERT_EQ(registered(), before);
    };

    ASSERT_EQ(recompile(), VQC_STATUS_SUCCESS);
    size_t size = 0;
    {
        FatBinaryInfo* info = nullptr;
        VQmod_st* child = parentCo->recompile_module_list.front();
        ASSERT_EQ(reinterpret_cast<vqc::DynamicCodeObject*>(child)->GetFatbinaryInfo(info, child),
                  VQC_STATUS_SUCCESS);
        size = info->image_size_;
    }
    dropChild();
    const size_t requests = requestsFromBlock(size, recompile);
    dropChild();
    ASSERT_GT(requests, 1u);

    struct Row {
        const char* what;
        size_t n;
        const char* line;  // at err, or null
    };
    const Row rows[] = {
        {"the child's fat-binary info", 1, "ModuleLoad fail! status: 2\n"},
        {"filing the child under its parent", requests, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        const vqc_status_t status = failingRequestFromBlock(row.n, size, recompile, image, kernel);
        EXPECT_EQ(status, VQC_STATUS_ERROR_OUT_OF_MEMORY);
        if (row.line != nullptr) {
            EXPECT_TRUE(log.contains(vqlog::err, row.line));
        }
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(kernel, nullptr);
        EXPECT_EQ(registered(), before);
    }
    ASSERT_EQ(recompile(), VQC_STATUS_SUCCESS);
    EXPECT_EQ(kernel != nullptr ? kernel->kernelName : "", "vscale");
    EXPECT_EQ(db.ModuleUnload(parent), VQC_STATUS_SUCCESS);
}

}  // namespace
