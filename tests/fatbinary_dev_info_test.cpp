// The per-architecture code object: building it once, refusing images the
// reader rejects, and answering queries only once built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_elf_object.h"
#include "vqc_fatbinary_dev_info.h"

namespace {

using vqc::FatBinaryDeviceInfo;
using vqtest::Bytes;
using vqtest::CodeObjectSpec;

// Builds the image most tests share: kernel vadd and its dynamic-parallelism twin, a 16-byte
// managed variable mv, device-memory info of 256, a runtime handle, a 4-byte counter in .data with
// one relocation against it, and metadata for vadd. The tests below read these values back, so
// changing one here means changing the matching expectations.
CodeObjectSpec goodSpec() {
    CodeObjectSpec spec;
    spec.addKernel("ns:vadd");
    spec.addDynamicParallelismKernel("ns:vadd");
    spec.addManaged("mv", 16);
    spec.addDeviceMemoryInfo(256);
    spec.addRuntimeHandle("vadd");
    spec.addData("counter", ".data", 4);
    // The last argument is the addend that GetRelocationEntryValue is expected to return as 2; the
    // other fields are not checked.
    spec.addRela(".data", {vqtest::Rela(0, "counter", 1, 2)});
    vqtest::Metadata md;
    vqtest::KernelMeta k;
    k.name = "vadd";
    k.kernarg_size = 16;
    // Metadata version 2.1, which the built kernel reports as 21.
    md.version = std::vector<uint64_t>{2, 1};
    md.kernels = {k};
    spec.addMetadata(md);
    return spec;
}

// Every query, with outputs preset to markers; each returns the query's
// result and whether the outputs still hold the markers.
struct Query {
    // Printed with each failing expectation so the failing query can be identified.
    const char* name;
    // Runs the query on the given object, sets untouched to whether every output still holds its
    // preset marker, and returns the query's own result.
    std::function<bool(FatBinaryDeviceInfo&, bool& untouched)> run;
};

// Each lambda presets its outputs to markers such as a null pointer, a size of 5 or a single "x"
// entry, so that a query that writes anything before refusing is caught. The list is rebuilt on
// every call, so no output state carries from one loop to the next.
std::vector<Query> allQueries() {
    using Names = std::vector<std::string>;
    return {
        {"GetKernel",
         [](FatBinaryDeviceInfo& d, bool& u) {
             vqc::Kernel* k = nullptr;
             bool r = d.GetKernel(&k, "vadd", false);
             u = k == nullptr;
             return r;
         }},
        {"GetDeviceVar",
         [](FatBinaryDeviceInfo& d, bool& u) {
             void* a = nullptr;
             size_t s = 5;
             std::string n = "counter";
             bool r = d.GetDeviceVar(&a, &s, n);
             u = a == nullptr && s == 5;
             return r;
         }},
        {"GetManagedVarInfoList",
         [](FatBinaryDeviceInfo& d, bool& u) {
             // A non-empty map: a refusing query must neither clear it nor add to it.
             std::unordered_map<std::string, std::pair<size_t, size_t>> l{{"x", {1, 2}}};
             bool r = d.GetManagedVarInfoList(l);
             u = l.size() == 1 && l.count("x") == 1;
             return r;
         }},
        {"GetImageInfo",
         [](FatBinaryDeviceInfo& d, bool& u) {
             vqc::ImageInfo* i = nullptr;
             bool r = d.GetImageInfo(&i);
             u = i == nullptr;
             return r;
         }},
        {"GetDataSegmentInfo",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t o = 5, s = 6;
             bool r = d.GetDataSegmentInfo(o, s);
             u = o == 5 && s == 6;
             return r;
         }},
        {"GetDataSegmentAllSectionName",
         [](FatBinaryDeviceInfo& d, bool& u) {
             Names n{"x"};
             bool r = d.GetDataSegmentAllSectionName(n);
             u = n == Names{"x"};
             return r;
         }},
        {"GetSectionInfo",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t a = 1, o = 2, s = 3, i = 4;
             bool r = d.GetSectionInfo(".data", a, o, s, i);
             u = a == 1 && o == 2 && s == 3 && i == 4;
             return r;
         }},
        {"GetDeviceMallocHeapInfo",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t s = 5;
             bool r = d.GetDeviceMallocHeapInfo(s);
             u = s == 5;
             return r;
         }},
        {"GetRelocationSectionCount",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t c = 5;
             bool r = d.GetRelocationSectionCount(c);
             u = c == 5;
             return r;
         }},
        {"GetRelocationEntryCount",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t c = 5;
             bool r = d.GetRelocationEntryCount(c, 0);
             u = c == 5;
             return r;
         }},
        {"GetRelocationEntryValue",
         [](FatBinaryDeviceInfo& d, bool& u) {
             vqc::RelocationEntry e;
             e.offset = 5;
             bool r = d.GetRelocationEntryValue(e, 0, 0);
             // The preset offset of 5 is the marker checked here.
             u = e.offset == 5 && e.symbolValue == 0;
             return r;
         }},
        {"GetAllKernelNames",
         [](FatBinaryDeviceInfo& d, bool& u) {
             Names n{"x"};
             bool r = d.GetAllKernelNames(n);
             u = n == Names{"x"};
             return r;
         }},
        {"GetSymbolOffsetBySymbolName",
         [](FatBinaryDeviceInfo& d, bool& u) {
             size_t o = 5;
             bool r = d.GetSymbolOffsetBySymbolName(o, "counter");
             u = o == 5;
             return r;
         }},
        {"GetSymbolNameBySymbolOffset",
         [](FatBinaryDeviceInfo& d, bool& u) {
             // Starts at 0: before a build the offset lookup fails and leaves it there. Once
             // built, the lookup supplies the counter's real offset, so the name lookup can
             // succeed.
             size_t o = 0;
             std::string n = "x";
             // Any offset the image knows: the counter's, when built.
             d.GetSymbolOffsetBySymbolName(o, "counter");
             bool r = d.GetSymbolNameBySymbolOffset(n, o);
             u = n == "x";
             return r;
         }},
        {"GetAllVariableNames",
         [](FatBinaryDeviceInfo& d, bool& u) {
             Names n{"x"};
             bool r = d.GetAllVariableNames(n);
             u = n == Names{"x"};
             return r;
         }},
        {"GetAllGlobalVariableNames",
         [](FatBinaryDeviceInfo& d, bool& u) {
             Names n{"x"};
             bool r = d.GetAllGlobalVariableNames(n);
             u = n == Names{"x"};
             return r;
         }},
        {"GetSectionSymbolNames",
         [](FatBinaryDeviceInfo& d, bool& u) {
             Names n{"x"};
             bool r = d.GetSectionSymbolNames(n, ".data");
             u = n == Names{"x"};
             return r;
         }},
        {"GetRuntimeHandle",
         [](FatBinaryDeviceInfo& d, bool& u) {
             // Starts empty, so untouched means nothing was inserted.
             std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> h;
             bool r = d.GetRuntimeHandle(h);
             u = h.empty();
             return r;
         }},
        {"CleanManagedVarInfo",
         [](FatBinaryDeviceInfo& d, bool& u) {
             // There is no output to inspect, so only the return value counts.
             u = true;
             return d.CleanManagedVarInfo();
         }},
    };
}

class FatBinaryDeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from these reader flags. Cases then change single globals such as
        // TOVU_DEVICE_IMAGE_CHECK or g_tovuSdkLvmVersion on top of them.
        vqtest::setReaderFlags();
    }

    // Every query answers false and leaves its outputs alone.
    static void expectNotAnswering(FatBinaryDeviceInfo& dev) {
        for (const Query& q : allQueries()) {
            // Starts false, so a lambda that never sets it fails the check.
            bool untouched = false;
            EXPECT_FALSE(q.run(dev, untouched)) << q.name;
            EXPECT_TRUE(untouched) << q.name;
        }
    }

private:
    vqtest::SavedFlags saved_;
};

TEST_F(FatBinaryDeviceInfoTest, QueriesBeforeBuildAnswerFalse) {
    Bytes bytes = vqtest::buildCodeObject(goodSpec());
    // The last argument is false here and true in the next test, where it shows up as
    // ImageInfo::isRecompiled_.
    FatBinaryDeviceInfo dev(bytes.data(), bytes.size(), "vq-arch-a", false);
    EXPECT_FALSE(dev.isBuilt());
    // The reader object stays null until Build succeeds.
    EXPECT_EQ(dev.elf_obj_, nullptr);
    expectNotAnswering(dev);
}

TEST_F(FatBinaryDeviceInfoTest, BuildOnceThenQueriesForward) {
    Bytes bytes = vqtest::buildCodeObject(goodSpec());
    FatBinaryDeviceInfo dev(bytes.data(), bytes.size(), "vq-arch-a", true);
    ASSERT_TRUE(dev.Build());
    EXPECT_TRUE(dev.isBuilt());
    vqc::ElfObject* reader = dev.elf_obj_;
    ASSERT_NE(reader, nullptr);
    vqc::ImageInfo* info = nullptr;
    ASSERT_TRUE(dev.GetImageInfo(&info));
    // The image info belongs to the reader. It points at the caller's own buffer, compared by
    // address, and has host memory allocated.
    EXPECT_EQ(info, reader->imageInfo());
    EXPECT_EQ(info->binary_image_, bytes.data());
    EXPECT_EQ(info->binary_size_, bytes.size());
    EXPECT_TRUE(info->isRecompiled_);
    EXPECT_NE(info->memory_, nullptr);

    // A second build changes nothing.
    vqtest::LogCapture log;
    EXPECT_TRUE(dev.Build());
    // The same reader pointer shows that the second call did not build again.
    EXPECT_EQ(dev.elf_obj_, reader);
    vqc::ImageInfo* again = nullptr;
    ASSERT_TRUE(dev.GetImageInfo(&again));
    EXPECT_EQ(again, info);
    EXPECT_TRUE(log.lines().empty());

    // A few answers checked here; the reader's own tests cover the rest.
    vqc::Kernel* k = nullptr;
    ASSERT_TRUE(dev.GetKernel(&k, "vadd", false));
    EXPECT_EQ(k->kernarg_segment_size, 16u);
    // Metadata version {2, 1} comes back as 21.
    EXPECT_EQ(k->version, 21u);
    ASSERT_TRUE(dev.GetKernel(&k, "vadd", true));
    EXPECT_FALSE(dev.GetKernel(&k, "nosuch", false));
    size_t heap = 1;
    EXPECT_TRUE(dev.GetDeviceMallocHeapInfo(heap));
    // goodSpec declared 256, and the test expects the reader to report 257.
    EXPECT_EQ(heap, 257u);
    size_t count = 0;
    EXPECT_TRUE(dev.GetRelocationSectionCount(count));
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(dev.GetRelocationEntryCount(count, 0));
    EXPECT_EQ(count, 1u);
    vqc::RelocationEntry e;
    EXPECT_TRUE(dev.GetRelocationEntryValue(e, 0, 0));
    EXPECT_EQ(e.addend, 2u);
    std::vector<std::string> names;
    EXPECT_TRUE(dev.GetDataSegmentAllSectionName(names));
    // Both sections are reported, in this order, although goodSpec puts data only in .data.
    EXPECT_EQ(names, (std::vector<std::string>{".data", ".bss"}));
    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> handles;
    EXPECT_TRUE(dev.GetRuntimeHandle(handles));
    // The handle is keyed by the kernel name with ".runtime_handle" appended. Managed variables
    // get ".managed" in the same way.
    EXPECT_EQ(handles.count("vadd.runtime_handle"), 1u);
    std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
    EXPECT_TRUE(dev.GetManagedVarInfoList(managed));
    ASSERT_EQ(managed.count("mv.managed"), 1u);
    EXPECT_EQ(managed["mv.managed"].first, 16u);
    EXPECT_TRUE(dev.CleanManagedVarInfo());
    std::string mv = "mv";
    // The test expects the lookup of mv to fail after cleaning. Passing null outputs relies on
    // that failure coming before any write.
    EXPECT_FALSE(dev.GetDeviceVar(nullptr, nullptr, mv));

    // Every query answers once built.
    for (const Query& q : allQueries()) {
        // Only the return values are checked: built answers may legitimately overwrite the
        // markers.
        bool untouched = false;
        EXPECT_TRUE(q.run(dev, untouched)) << q.name;
    }
}

TEST_F(FatBinaryDeviceInfoTest, RejectedImagesLeaveItUnbuiltAndARetryStartsAfresh) {
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        std::function<void()> setUp;
        // Hand over the bytes but report a size of 0.
        bool sizeZero = false;  // hand over the bytes with a size of 0
    };
    // Each bad image comes from a fresh spec holding one kernel named "bad", with the case's
    // change applied before building. That lets the retry check that nothing of the rejected image
    // survives.
    auto spec = [](std::function<void(CodeObjectSpec&)> change) {
        return [change] {
            CodeObjectSpec s;
            s.addKernel("bad");
            change(s);
            return vqtest::buildCodeObject(s);
        };
    };
    const std::vector<Case> cases = {
        {"not an ELF image", [] { return Bytes{'h', 'e', 'l', 'l', 'o'}; }, [] {}},
        {"no bytes", [] { return Bytes(); }, [] {}},
        // A size of 0 would have the reader take the size from the header
        // of bytes nobody measured (here 16 of them).
        {"size 0",
         [] {
             Bytes b = vqtest::buildCodeObject(goodSpec());
             // Only 16 bytes are kept. With the size 0 case, the reader would have to take the
             // size from these unmeasured bytes.
             b.resize(16);
             return b;
         },
         [] {}, true},
        {"version 2 without its version note", spec([](CodeObjectSpec& s) { s.abi_version = 0; }), [] {}},
        {"version note older than 2", spec([](CodeObjectSpec& s) {
             s.abi_version = 0;
             s.addVersionNote(1, 0);
         }),
         [] {}},
        {"unknown ABI version", spec([](CodeObjectSpec& s) { s.abi_version = 9; }), [] {}},
        {"linked by a newer LLVM than installed", spec([](CodeObjectSpec&) {}),
         [] {
             // A value of 0 makes the reader read and compare the linker version. The installed
             // major 13 is below the image's 14, so the image is refused.
             TOVU_DEVICE_IMAGE_CHECK = 0;
             g_tovuSdkLvmVersion.store({13, 0, 0});
         }},
        // Nothing to load into host memory: not usable.
        {"no load segment", spec([](CodeObjectSpec& s) { s.segments = std::vector<vqtest::Segment>{}; }), [] {}},
    };
    const Bytes good = vqtest::buildCodeObject(goodSpec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset before every case, because one case's setUp sets it to 0.
        TOVU_DEVICE_IMAGE_CHECK = 1;
        c.setUp();
        Bytes bad = c.make();
        vqtest::LogCapture log;
        // An exactly sized copy, so that reads past it are caught.
        std::unique_ptr<uint8_t[]> held(bad.empty() ? nullptr : new uint8_t[bad.size()]);
        if (held) memcpy(held.get(), bad.data(), bad.size());
        FatBinaryDeviceInfo dev(held.get(), c.sizeZero ? 0 : bad.size(), "vq-arch-a", false);
        EXPECT_FALSE(dev.Build());
        EXPECT_FALSE(dev.isBuilt());
        expectNotAnswering(dev);
        // A second attempt fails too, so the first failure left no state that a later Build treats
        // as success.
        EXPECT_FALSE(dev.Build());

        // The same object with good bytes: built from scratch.
        TOVU_DEVICE_IMAGE_CHECK = 1;
        // Build reads the image from these fields, so replacing them retries the same object with
        // good bytes.
        dev.binary_image_ = const_cast<uint8_t*>(good.data());
        dev.binary_size_ = good.size();
        ASSERT_TRUE(dev.Build());
        std::vector<std::string> names;
        EXPECT_TRUE(dev.GetAllKernelNames(names));
        // Sorted so the comparison does not depend on the order the reader returns names in.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"vadd", "vadd.pzc.dynamic.parallelism"}));
        vqc::ImageInfo* info = nullptr;
        ASSERT_TRUE(dev.GetImageInfo(&info));
        EXPECT_EQ(info->binary_image_, good.data());
        // The rejected image's only kernel must not appear in the rebuilt object.
        EXPECT_EQ(info->kernel_names_.count("bad"), 0u);
        // Nothing is left of the failed attempt: the reader that refused the
        // newer image had read its linker version, a fresh one (with the
        // check off) reads none.
        EXPECT_EQ(info->llvmVersion.major, 0u);
    }
}

TEST_F(FatBinaryDeviceInfoTest, ImageOfTheInstalledLlvmMajorIsAccepted) {
    // The check is on and the installed major is 14. The image's linker is 14.0.6, and it is
    // accepted although its patch level is higher.
    TOVU_DEVICE_IMAGE_CHECK = 0;
    g_tovuSdkLvmVersion.store({14, 0, 0});
    Bytes bytes = vqtest::buildCodeObject(goodSpec());  // "Linker: LLD 14.0.6"
    FatBinaryDeviceInfo dev(bytes.data(), bytes.size(), "vq-arch-a", false);
    EXPECT_TRUE(dev.Build());
    vqc::ImageInfo* info = nullptr;
    ASSERT_TRUE(dev.GetImageInfo(&info));
    EXPECT_EQ(info->llvmVersion.major, 14u);
    // All three parts of the linker version are parsed: major 14, patch 6.
    EXPECT_EQ(info->llvmVersion.patch, 6u);
}

TEST_F(FatBinaryDeviceInfoTest, NoRelocationSectionsCountsZero) {
    // A spec with one kernel and nothing else, so the image has no relocation sections.
    CodeObjectSpec spec;
    spec.addKernel("k");
    Bytes bytes = vqtest::buildCodeObject(spec);
    FatBinaryDeviceInfo dev(bytes.data(), bytes.size(), "vq-arch-a", false);
    ASSERT_TRUE(dev.Build());
    // 9 is a marker, so a result of 0 proves the query wrote its answer.
    size_t count = 9;
    EXPECT_TRUE(dev.GetRelocationSectionCount(count));
    EXPECT_EQ(count, 0u);
    // Asking for index 0 when there are no sections still succeeds, with a count of 0.
    EXPECT_TRUE(dev.GetRelocationEntryCount(count, 0));
    EXPECT_EQ(count, 0u);
}

}  // namespace
