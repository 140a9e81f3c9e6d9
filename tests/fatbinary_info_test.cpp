// Fat-binary infos: reading the offload bundle against the bytes held,
// choosing an entry per device architecture, and splitting a fat binary
// into built code objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "vqc_build_program.h"
#include "vqc_code_object.h"
#include "vqc_fatbinary_dev_info.h"
#include "vqc_fatbinary_info.h"

namespace {

using vqc::CodeObject;
using vqc::CodeObjectBytes;
using vqc::FatBinaryDeviceInfo;
using vqc::FatBinaryInfo;
using vqtest::BundleEntry;
using vqtest::BundleOptions;
using vqtest::LogCapture;
using vqtest::pzcTriple;
using vqtest::writeBundle;
using Devices = std::unordered_map<int, std::string>;

// The fixture's members are built before SetUp runs, so flags_ and code_ exist by the time
// setReaderFlags is called and stay for the whole test.
class FatBinaryInfoTest : public ::testing::Test {
protected:
    void SetUp() override { vqtest::setReaderFlags(); }

    // A fat-binary info over `bytes` (sized unless `bare`) after ExtractFatBinary.
    std::unique_ptr<FatBinaryInfo> extract(const std::string& bytes, Devices devices, vqc_status_t& status,
                                           bool bare = false) {
        // For a bare info the length passed is 0, so the reader has only the pointer. It must take
        // each extent from the bundle or ELF headers themselves, and it can refuse only fields
        // whose sums or products wrap.
        auto info = std::make_unique<FatBinaryInfo>(bytes.data(), bare ? 0 : bytes.size());
        // Devices go in before ExtractFatBinary, because extraction picks one entry for each
        // id-name pair in this map.
        info->SetDevices(devices);
        // The info is handed back even when extraction fails, so tests can check that its list and
        // decompressed image were left empty.
        status = info->ExtractFatBinary();
        return info;
    }

    vqtest::SavedFlags flags_;
    const std::string code_ = vqtest::deviceCode();
};

// Devices of one architecture share one FatBinaryDeviceInfo, so this set counts device infos
// rather than devices. Four devices of which two are vorta1500 give a size of 3.
std::set<FatBinaryDeviceInfo*> distinct(const FatBinaryInfo& info) {
    std::set<FatBinaryDeviceInfo*> all;
    for (const auto& entry : info.fatbin_dev_info_list_) all.insert(entry.second.get());
    return all;
}

// Whatever field of a bundle runs past the bytes held, the whole bundle is
// refused: no entry of it is used, even the sound ones before the bad one.
TEST_F(FatBinaryInfoTest, BundleRunningPastItsLengthIsRefusedWhole) {
    // breakIt damages the entries or the options before writeBundle lays out the bytes.
    struct Row {
        const char* name;
        std::function<void(std::vector<BundleEntry>&, BundleOptions&)> breakIt;
        const char* field;  // named in the err line
        bool bareToo;       // refused as a bare pointer as well
    };
    // The "overflows" rows choose values that wrap past 64 bits. For example, offset ~0ull - 8 is
    // 2^64 - 9, and adding size 64 wraps to 55, which looks in range. A reader that only compared
    // the end against the length would therefore be fooled.
    const std::vector<Row> rows = {
        {"count", [](auto&, auto& o) { o.count = 1000; }, "numBundles", false},
        {"count overflows", [](auto&, auto& o) { o.count = 1ull << 61; }, "numBundles", true},
        {"entry size", [](auto& e, auto&) { e[1].size = 1ull << 40; }, "size", false},
        {"entry offset", [](auto& e, auto&) { e[1].offset = 1ull << 40; }, "offset", false},
        {"offset + size overflows", [](auto& e, auto&) { e[1].offset = ~0ull - 8; e[1].size = 64; }, "offset", true},
        {"triple size", [](auto& e, auto&) { e[1].tripleSize = 1ull << 40; }, "tripleSize", false},
        {"triple size overflows", [](auto& e, auto&) { e[1].tripleSize = ~0ull - 8; }, "tripleSize", true},
        {"truncated", [](auto& e, auto& o) { o.truncate = vqtest::bundleDataOffset(e, o, 1) + 8; }, "size", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Entry 0 is always sound and only entry 1 is broken, which shows that a good entry before
        // the bad one is still dropped.
        std::vector<BundleEntry> entries = {{pzcTriple("vorta1000"), code_}, {pzcTriple("vorta1500"), code_}};
        BundleOptions options;
        row.breakIt(entries, options);
        // For "truncated" the bytes stop 8 bytes into entry 1's payload, because truncate is that
        // entry's data offset plus 8.
        const std::string bytes = writeBundle(entries, options);
        for (bool bare : {false, true}) {
            // Without a length, a field that is merely too large cannot be seen, so only rows
            // whose values wrap are also tried bare.
            if (bare && !row.bareToo) continue;
            SCOPED_TRACE(bare ? "bare" : "sized");
            LogCapture log;
            vqc_status_t status;
            auto info = extract(bytes, {{0, "vorta1000"}, {1, "vorta1500"}}, status, bare);
            EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
            EXPECT_TRUE(info->fatbin_dev_info_list_.empty());
            const auto errors = log.at(vqlog::err);
            // Exactly one err line is wanted, and it must name the field that ran past.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(row.field), std::string::npos) << errors[0];
        }
    }
}

// Which entry a vorta1000 device takes, by the triples of the bundle.
TEST_F(FatBinaryInfoTest, TriplesHostEntriesAndDuplicates) {
    const std::string prefix = vqtest::kPzcTriple;
    struct Row {
        const char* name;
        std::vector<std::string> triples;
        // chosen indexes the row's triples. A value of -1 means no entry suits the device.
        int chosen;  // entry index, -1: none (209)
    };
    // The character after the prefix is skipped unread, and the id after it must equal the device
    // name in full. "vorta1000:sramecc+" is not taken for vorta1000, and an empty id matches
    // nothing. When two entries carry the same triple, the later one replaces the earlier.
    const std::vector<Row> rows = {
        {"host entry ignored", {"host-x86_64-unknown-linux-gnu", pzcTriple("vorta1000")}, 1},
        {"second family", {"tovu-pzg-quorv-tovuhca--vorta1000"}, 0},
        {"separator not examined", {prefix + "xvorta1000"}, 0},
        {"prefix only", {prefix}, -1},
        {"prefix and separator: empty id", {prefix + "-"}, -1},
        {"prefix differs in one place", {"tovu-pzc-quorv-tovuhcb--vorta1000"}, -1},
        {"id compared whole", {pzcTriple("vorta1000:sramecc+")}, -1},
        {"duplicates: last wins", {pzcTriple("vorta1000"), pzcTriple("vorta1000")}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<BundleEntry> entries;
        for (const std::string& triple : row.triples) entries.emplace_back(triple, code_);
        const std::string bytes = writeBundle(entries);
        vqc_status_t status;
        auto info = extract(bytes, {{0, "vorta1000"}}, status);
        if (row.chosen < 0) {
            EXPECT_EQ(status, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
            EXPECT_TRUE(info->fatbin_dev_info_list_.empty());
            continue;
        }
        ASSERT_EQ(status, VQC_STATUS_SUCCESS);
        ASSERT_EQ(info->fatbin_dev_info_list_.count(0), 1u);
        // binary_image_ points into the caller's bytes at the entry's data offset, so the bytes
        // must outlive the info.
        EXPECT_EQ(info->fatbin_dev_info_list_[0]->binary_image_,
                  bytes.data() + vqtest::bundleDataOffset(entries, {}, row.chosen));
        EXPECT_EQ(info->fatbin_dev_info_list_[0]->binary_size_, code_.size());
    }
}

// The choice per device name: own architecture, then the compatibility
// row in row order; bitcode by the same rule, never affecting the result.
TEST(CodeObjectSelection, OwnArchitectureThenRowOrder) {
    struct Row {
        const char* name;
        std::vector<std::string> ids;    // entry target ids, in bundle order
        std::vector<std::string> devices;
        // code and bitcode hold one expected entry index for each device, in device order.
        std::vector<int> code, bitcode;  // chosen entry per device (-1: none)
        vqc_status_t status;
    };
    // vorta1002 takes vorta1000 and vorta1503 takes vorta1501 by compatibility. With vorta1502 and
    // vorta1500 both present, vorta1503 takes index 1, because the compatibility row is walked in
    // its own order. Bitcode alone still leaves the status at NO_BINARY_FOR_GPU. An empty device
    // list succeeds with empty outputs.
    const std::vector<Row> rows = {
        {"compatible rows", {"vorta1000", "vorta1501"}, {"vorta1002", "vorta1503"}, {0, 1}, {-1, -1},
         VQC_STATUS_SUCCESS},
        {"row order, not bundle order", {"vorta1502", "vorta1500"}, {"vorta1503"}, {1}, {-1}, VQC_STATUS_SUCCESS},
        {"bitcode only", {"vorta1000-bc"}, {"vorta1000"}, {-1}, {0}, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"bitcode by row", {"vorta1501", "vorta1502-bc", "vorta1500-bc"}, {"vorta1503"}, {0}, {2},
         VQC_STATUS_SUCCESS},
        {"each device its own bitcode", {"vorta1000", "vorta1000-bc", "vorta1500", "vorta1500-bc"},
         {"vorta1000", "vorta1500"}, {0, 2}, {1, 3}, VQC_STATUS_SUCCESS},
        {"one device unserved", {"vorta1000"}, {"vorta1000", "vorta1500"}, {0, -1}, {-1, -1},
         VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"no devices", {"vorta1000"}, {}, {}, {}, VQC_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<BundleEntry> entries;
        // Each payload is 8 + i bytes long, so a returned size tells which entry was picked.
        for (size_t i = 0; i < row.ids.size(); ++i) entries.emplace_back(pzcTriple(row.ids[i]), std::string(8 + i, 'e'));
        BundleOptions packed;
        packed.align = 1;  // odd entry offsets
        const std::string bundle = writeBundle(entries, packed);
        // From an odd address: every field is read without alignment.
        std::string held(bundle.size() + 1, '\0');
        memcpy(&held[1], bundle.data(), bundle.size());
        const char* start = held.data() + 1;
        std::vector<CodeObjectBytes> code, bitcode;
        std::unique_ptr<char[]> expanded;
        EXPECT_EQ(CodeObject::ExtractCodeObjectFromFatBinary(start, bundle.size(), row.devices, code, bitcode, expanded),
                  row.status);
        // Both output vectors get one slot per device even on failure. An unserved slot holds
        // (nullptr, 0).
        ASSERT_EQ(code.size(), row.devices.size());
        ASSERT_EQ(bitcode.size(), row.devices.size());
        auto expect = [&](const CodeObjectBytes& got, int index) {
            if (index < 0) {
                EXPECT_EQ(got, CodeObjectBytes(nullptr, 0));
            } else {
                // A chosen entry is returned as a pointer into the held bytes at its data offset,
                // with the payload's length.
                EXPECT_EQ(got.first, start + vqtest::bundleDataOffset(entries, packed, index));
                EXPECT_EQ(got.second, entries[index].bytes.size());
            }
        };
        for (size_t i = 0; i < row.devices.size(); ++i) {
            SCOPED_TRACE(row.devices[i]);
            expect(code[i], row.code[i]);
            expect(bitcode[i], row.bitcode[i]);
        }
    }
}

// Ids of one architecture share a code object; bitcode is kept per
// architecture (GetBC(device)), and the one of the first name in order.
TEST_F(FatBinaryInfoTest, OneCodeObjectPerArchitectureAndBitcodePerArchitecture) {
    const std::vector<BundleEntry> entries = {{pzcTriple("vorta1500"), code_},
                                              {pzcTriple("vorta1500-bc"), "BC1500"},
                                              {pzcTriple("vorta1000"), code_},
                                              {pzcTriple("vorta1000-bc"), "BC1000"},
                                              {pzcTriple("vorta2000"), code_}};
    const std::string bytes = writeBundle(entries);
    vqc_status_t status;
    // Devices 0 and 2 are both vorta1500. With vorta1000 and vorta2000 this gives three
    // architectures and three device infos.
    auto info = extract(bytes, {{0, "vorta1500"}, {1, "vorta1000"}, {2, "vorta1500"}, {3, "vorta2000"}}, status);
    ASSERT_EQ(status, VQC_STATUS_SUCCESS);
    EXPECT_EQ(distinct(*info).size(), 3u);
    EXPECT_EQ(info->fatbin_dev_info_list_[0], info->fatbin_dev_info_list_[2]);
    // dev_module_name_ holds the architecture, not the device id.
    EXPECT_EQ(info->fatbin_dev_info_list_[0]->dev_module_name_, "vorta1500");
    for (const auto& entry : info->fatbin_dev_info_list_) EXPECT_TRUE(entry.second->isBuilt());

    auto text = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
    const void* bc = nullptr;
    size_t size = 0;
    // Without a device id, GetBC returns the bitcode of the architecture name that sorts first.
    // "vorta1000" sorts before "vorta1500", so BC1000 comes back.
    ASSERT_EQ(info->GetBC(bc, size), VQC_STATUS_SUCCESS);
    EXPECT_EQ(text(bc, size), "BC1000");  // "vorta1000" sorts first
    ASSERT_EQ(info->GetBC(2, bc, size), VQC_STATUS_SUCCESS);
    EXPECT_EQ(text(bc, size), "BC1500");
    ASSERT_EQ(info->GetBC(1, bc, size), VQC_STATUS_SUCCESS);
    EXPECT_EQ(text(bc, size), "BC1000");
    bc = nullptr;
    // vorta2000 has no "-bc" entry. Id 9 is not among the devices and gives INVALID_DEVICE. In
    // both cases bc is left untouched.
    EXPECT_EQ(info->GetBC(3, bc, size), VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU);
    EXPECT_EQ(info->GetBC(9, bc, size), VQC_STATUS_ERROR_INVALID_DEVICE);
    EXPECT_EQ(bc, nullptr);
}

// Builds a device code object with one kernel, vscale, whose ".llvmbc" section holds the given
// bytes.
std::string withBitcodeSection(const std::string& bitcode) {
    vqtest::CodeObjectSpec spec;
    spec.addKernel("vscale");
    spec.section(".llvmbc").data = vqtest::Bytes(bitcode.begin(), bitcode.end());
    const vqtest::Bytes bytes = vqtest::buildCodeObject(spec);
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(FatBinaryInfoTest, ExtractFatBinaryOutcomes) {
    const Devices two = {{0, "vorta1000"}, {1, "vorta1500"}};
    const std::string elf = withBitcodeSection("BC\xc0\xde-inside");
    // A section placed after the section-header table, running 4 KB past
    // the end of the bytes.
    std::string pastTheEnd = elf;
    // In an ELF64 section header, sh_offset sits at byte 24 and sh_size at byte 32. Setting the
    // offset to the image's size and the size to 4096 puts ".comment" wholly beyond the last byte.
    const size_t comment = vqtest::sectionHeaderOffset(pastTheEnd, ".comment");
    vqtest::patchU64(pastTheEnd, comment + 24, pastTheEnd.size());
    vqtest::patchU64(pastTheEnd, comment + 32, 4096);
    struct Row {
        const char* name;
        std::string bytes;
        vqc_status_t status;
        const char* err;  // an err line holding this, or null
    };
    // A payload that cannot be built, whether garbage or empty, fails the whole extraction with
    // INVALID_VALUE, even though vorta1000 was fine.
    const std::vector<Row> rows = {
        {"damaged compressed payload", vqtest::ccob(std::string(64, 'z'), 4096), VQC_STATUS_ERROR_UNKNOWN, nullptr},
        {"neither bundle nor ELF", std::string(64, 'x'), VQC_STATUS_ERROR_INVALID_KERNEL_FILE, "neither"},
        {"a device unserved", vqtest::bundleOf({{"vorta1000", code_}}), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU,
         nullptr},
        {"second architecture does not build", vqtest::bundleOf({{"vorta1000", code_}, {"vorta1500", "garbage"}}),
         VQC_STATUS_ERROR_INVALID_VALUE, "cannot build the vorta1500"},
        {"zero-size entry", vqtest::bundleOf({{"vorta1000", code_}, {"vorta1500", ""}}),
         VQC_STATUS_ERROR_INVALID_VALUE, "cannot build the vorta1500"},
        {"device code cut short", elf.substr(0, elf.size() - 1), VQC_STATUS_ERROR_INVALID_KERNEL_FILE, "headers give"},
        {"device code whose section runs past the bytes", pastTheEnd, VQC_STATUS_ERROR_INVALID_KERNEL_FILE,
         "headers give"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        vqc_status_t status;
        auto info = extract(row.bytes, two, status);
        EXPECT_EQ(status, row.status);
        // Every failing row must leave no device info, no decompressed image and no bitcode
        // behind.
        EXPECT_TRUE(info->fatbin_dev_info_list_.empty());
        EXPECT_EQ(info->decompressed_image_, nullptr);
        const void* bc = nullptr;
        size_t size = 0;
        EXPECT_EQ(info->GetBC(bc, size), VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU);
        if (row.err != nullptr) {
            EXPECT_TRUE(log.contains(vqlog::err, row.err));
        }
    }

    vqc_status_t status;
    FatBinaryInfo none(nullptr);
    // An info over a null pointer refuses to extract.
    EXPECT_EQ(none.ExtractFatBinary(), VQC_STATUS_ERROR_INVALID_VALUE);

    // A bare device code object serves every architecture, with the bitcode
    // of its ".llvmbc" section; as a bare pointer too.
    for (bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "bare ELF, bare pointer" : "bare ELF");
        auto info = extract(elf, two, status, bare);
        ASSERT_EQ(status, VQC_STATUS_SUCCESS);
        ASSERT_EQ(distinct(*info).size(), 2u);
        for (const auto& entry : info->fatbin_dev_info_list_) {
            // A bare ELF is not split: each device's info covers the whole image from its first
            // byte.
            EXPECT_EQ(entry.second->binary_image_, elf.data());
            EXPECT_EQ(entry.second->binary_size_, elf.size());
        }
        const void* bc = nullptr;
        size_t size = 0;
        ASSERT_EQ(info->GetBC(1, bc, size), VQC_STATUS_SUCCESS);
        EXPECT_EQ(std::string(static_cast<const char*>(bc), size), "BC\xc0\xde-inside");
        // The bitcode is read in place from the section inside the image, not from the image's
        // start.
        EXPECT_GT(static_cast<const char*>(bc), elf.data());
    }
}

// A device without a code object: one line per distinct hint name of all
// the fat binary's devices, ascending; empty names where none is recorded.
TEST_F(FatBinaryInfoTest, NoBinaryForGpuNamesEveryDistinctHint) {
    // isaList_ is shared static state, so it is saved here and restored at the end for the tests
    // that follow.
    auto& isa = vqc::BuildProgram::isaList_;
    const auto savedIsa = isa;
    // Two names share the hint "gfx-b", which shows that hints are de-duplicated.
    isa = {{"vorta1500", "gfx-b"}, {"vorta1502", "gfx-b"}, {"vorta1000", "gfx-a"}};
    const std::string line =
        "ErrorNoBinaryForGpu: Couldn't find %s binary for current device! Please compile using option: "
        "--offload-arch=%s\n";
    // Each expected line uses the hint name twice, once for each %s in the message.
    auto expected = [&](const std::vector<std::string>& names) {
        std::vector<std::string> lines;
        for (const std::string& n : names) {
            char text[256];
            snprintf(text, sizeof(text), line.c_str(), n.c_str(), n.c_str());
            lines.push_back(text);
        }
        return lines;
    };
    struct Row {
        Devices devices;
        std::vector<std::string> names;
    };
    // Row 1 has hints gfx-b, gfx-a and gfx-b, giving two lines in ascending order. vorta1600 has
    // no hint and yields an empty name, which sorts first. With no devices at all there are no
    // lines, yet the status is still NO_BINARY_FOR_GPU.
    const std::vector<Row> rows = {
        {{{0, "vorta1502"}, {1, "vorta1000"}, {2, "vorta1500"}}, {"gfx-a", "gfx-b"}},
        {{{0, "vorta1600"}, {1, "vorta1000"}}, {"", "gfx-a"}},
        {{}, {}},
    };
    for (const Row& row : rows) {
        vqc_status_t status;
        // Only vorta2000 code is bundled, so none of the devices is served.
        auto info = extract(vqtest::bundleOf({{"vorta2000", code_}}), row.devices, status);
        // The capture starts after extraction, so only the lines written by GetFatbinDevInfo are
        // compared.
        LogCapture log;
        FatBinaryDeviceInfo* devInfo = nullptr;
        EXPECT_EQ(info->GetFatbinDevInfo(0, devInfo), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
        EXPECT_EQ(devInfo, nullptr);
        EXPECT_EQ(log.at(vqlog::err), expected(row.names));
    }
    // Looking up an unlisted name such as vorta1600 must not add it to the list.
    EXPECT_EQ(isa.size(), 3u);  // read, never filled in
    isa = savedIsa;
}

// The stand-in driver's fat binary, as registered and compressed, for
// devices served by compatibility and two ids of one architecture.
TEST_F(FatBinaryInfoTest, StandInFatBinaryKernels) {
    const std::string& fatbin = vqtest::driverFatBinary({"vorta1000", "vorta1500"});
    ASSERT_FALSE(fatbin.empty());
    const std::string compressed = vqtest::compressArtifact(fatbin);
    // Devices 0 and 1 are served through compatibility, while 2 and 3 are two ids of one
    // architecture.
    const Devices devices = {{0, "vorta1002"}, {1, "vorta1503"}, {2, "vorta1000"}, {3, "vorta1000"}};
    struct Row {
        const char* name;
        // Row keeps a reference, which holds because fatbin and compressed outlive the loop.
        const std::string& bytes;
        bool bare;
    };
    for (const Row& row : {Row{"sized", fatbin, false}, Row{"bare pointer", fatbin, true},
                           Row{"compressed", compressed, false}, Row{"compressed, bare", compressed, true}}) {
        SCOPED_TRACE(row.name);
        vqc_status_t status;
        auto info = extract(row.bytes, devices, status, row.bare);
        ASSERT_EQ(status, VQC_STATUS_SUCCESS);
        // Ids 2 and 3 share one info. Device 0 gets an info of its own even though it runs the
        // same vorta1000 code as id 2.
        EXPECT_EQ(distinct(*info).size(), 3u);
        EXPECT_EQ(info->fatbin_dev_info_list_[2], info->fatbin_dev_info_list_[3]);
        for (int id = 0; id < 4; ++id) {
            SCOPED_TRACE(id);
            vqc::Kernel* kernel = nullptr;
            ASSERT_TRUE(info->fatbin_dev_info_list_[id]->GetKernel(&kernel, "vscale", false));
            // vscale's two arguments take 8 bytes at offset 0 and 4 bytes at offset 8.
            ASSERT_EQ(kernel->kernelSignature.size(), 2u);
            EXPECT_EQ(kernel->kernelSignature[0]->size, 8u);
            EXPECT_EQ(kernel->kernelSignature[0]->offset, 0u);
            EXPECT_EQ(kernel->kernelSignature[1]->size, 4u);
            EXPECT_EQ(kernel->kernelSignature[1]->offset, 8u);
            const void* bc = nullptr;
            size_t size = 0;
            EXPECT_EQ(info->GetBC(id, bc, size), VQC_STATUS_SUCCESS);
        }
        // vorta1503 runs vorta1500 code; the others vorta1000 code.
        EXPECT_EQ(info->fatbin_dev_info_list_[0]->binary_image_, info->fatbin_dev_info_list_[2]->binary_image_);
        EXPECT_NE(info->fatbin_dev_info_list_[1]->binary_image_, info->fatbin_dev_info_list_[2]->binary_image_);
    }

    LogCapture log;
    vqc_status_t status;
    // Dropping a single byte from the sized fat binary is refused, with exactly one err line.
    auto cut = extract(fatbin.substr(0, fatbin.size() - 1), devices, status);
    EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
    EXPECT_TRUE(cut->fatbin_dev_info_list_.empty());
    EXPECT_EQ(log.at(vqlog::err).size(), 1u);
}

}  // namespace
