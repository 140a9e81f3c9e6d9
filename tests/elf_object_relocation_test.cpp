// Relocations of a loadable code object are handed to the runtime as
// Elf64_Rela entries read in place. An image that holds relocations in
// another form (-z rel, packed relative or Android-packed relocations), or
// Elf64_Rela entries that cannot all be read, is refused rather than read
// with some of its relocations missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/code_object_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_elf_object.h"

namespace {

using vqtest::Bytes;
using vqtest::CodeObjectSpec;
using vqtest::LogCapture;

constexpr uint32_t kShtRelr = 19;
constexpr uint32_t kShtAndroidRel = 0x60000001;
constexpr uint32_t kShtAndroidRela = 0x60000002;
constexpr uint32_t kShtAndroidRelr = 0x6fffff00;

class ElfObjectRelocationTest : public ::testing::Test {
protected:
    void SetUp() override { vqtest::setReaderFlags(); }
    static bool pull(vqc::ElfObject& obj, const Bytes& bytes, vqc::elfTypes type = vqc::OTHER_TYPE) {
        return obj.Init(bytes.data(), bytes.size()) && obj.PullElf(type);
    }
    // The entry count of every relocation section the reader lists.
    static std::vector<size_t> entryCounts(vqc::ElfObject& obj) {
        std::vector<size_t> counts;
        for (size_t i = 0; i < obj.GetRelocationSectionCount(); ++i) {
            size_t count = 0;
            EXPECT_TRUE(obj.GetRelocationEntryCount(count, i));
            counts.push_back(count);
        }
        return counts;
    }

private:
    vqtest::SavedFlags saved_;
};

// One relocation table of the given type and size next to an ordinary
// SHT_RELA over ".data" with two entries.
Bytes withTable(uint32_t type, size_t bytes, uint16_t objectType = ET_DYN) {
    CodeObjectSpec spec;
    spec.type = objectType;
    spec.addKernel("k");
    spec.addData("counter", ".data", 16);
    spec.addRela(".data", {vqtest::Rela(0, "counter", 1, 2), vqtest::Rela(8, "counter", 1, 4)});
    auto& table = spec.section(".rel.other");
    table.type = type;
    table.flags = SHF_ALLOC;
    table.addralign = 8;
    table.data.assign(bytes, 0x11);
    table.keep = true;
    return vqtest::buildCodeObject(spec);
}

TEST_F(ElfObjectRelocationTest, TablesInOtherFormsAreRefusedWhenTheyHoldEntries) {
    struct Row {
        uint32_t type;
        const char* name;
        size_t bytes;  // sh_size
    };
    const Row rows[] = {
        {SHT_REL, "SHT_REL", 32},
        {SHT_REL, "SHT_REL", 17},  // no whole entry: the header's size counts
        {kShtRelr, "SHT_RELR", 16},
        {kShtAndroidRel, "SHT_ANDROID_REL", 9},
        {kShtAndroidRela, "SHT_ANDROID_RELA", 10},
        {kShtAndroidRelr, "SHT_ANDROID_RELR", 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " of " + std::to_string(row.bytes) + " bytes");
        const Bytes bytes = withTable(row.type, row.bytes);
        LogCapture log;
        vqc::ElfObject obj(false);
        EXPECT_FALSE(pull(obj, bytes));
        const std::string line = "section .rel.other holds " + std::string(row.name) + " relocations (" +
                                 std::to_string(row.bytes) + " bytes), which are not read: image refused\n";
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{line});
        EXPECT_EQ(obj.GetRelocationSectionCount(), 0u);

        // Empty, the table holds nothing that could be missed: read as
        // before, with the SHT_RELA table's two entries.
        const Bytes empty = withTable(row.type, 0);
        vqc::ElfObject plain(false);
        EXPECT_TRUE(pull(plain, empty));
        EXPECT_EQ(entryCounts(plain), std::vector<size_t>{2});

        // A relocatable object is read for its sections only.
        const Bytes object = withTable(row.type, row.bytes, ET_REL);
        vqc::ElfObject rel(false);
        EXPECT_TRUE(pull(rel, object, vqc::OBJ_TYPE));
    }
}

// A SHT_RELA table whose header claims entries that are not all read: a
// size that is no multiple of 24, or bytes beyond those held.
TEST_F(ElfObjectRelocationTest, RelaTablesWhoseEntriesCannotAllBeReadAreRefused) {
    struct Row {
        const char* what;
        std::optional<uint64_t> size;          // sh_size
        std::optional<uint64_t> offsetPastEnd;  // sh_offset, this far past the image's end
        std::string line;
    };
    const Row rows[] = {
        {"25 bytes", 25, std::nullopt,
         "section .rela.data holds SHT_RELA relocations (25 bytes) of which 0 entries can be read: image refused\n"},
        {"bytes past the image", std::nullopt, 0x1000,
         "section .rela.data holds SHT_RELA relocations (48 bytes) of which 0 entries can be read: image refused\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CodeObjectSpec spec;
        spec.addKernel("k");
        spec.addData("counter", ".data", 16);
        spec.addRela(".data", {vqtest::Rela(0, "counter", 1, 2), vqtest::Rela(8, "counter", 1, 4)});
        vqtest::CodeObjectBuilder builder(spec);
        vqtest::Image img = builder.image();
        if (row.size) img.shdr(".rela.data").sh_size = *row.size;
        if (row.offsetPastEnd) img.shdr(".rela.data").sh_offset = img.size() + *row.offsetPastEnd;
        const Bytes bytes = img.bytes();
        LogCapture log;
        vqc::ElfObject obj(false);
        EXPECT_FALSE(pull(obj, bytes));
        // (libelf refuses the block too, which the image layer asserts.)
        EXPECT_TRUE(log.contains(vqlog::err, row.line)) << testing::PrintToString(log.at(vqlog::err));
    }
}

// ---------------------------------------------------------------------------
// Images linked by ld.lld-14

// What the linker made, with the ABI-version byte of a version-4 code
// object (the reader needs no version note then).
struct Linked {
    std::string flags;
    Bytes bytes;
    std::string readelf;  // llvm-readelf-14 -S -r
};

// A small object for AArch64 with relative relocations, relocations
// against a symbol, and a function, linked once per flag set.
std::vector<Linked> linkWithEachForm(const std::vector<std::vector<std::string>>& flagSets) {
    std::vector<Linked> out;
    for (const char* tool : {vqtest::kClang, vqtest::kLld, vqtest::kReadelf}) EXPECT_TRUE(vqtest::toolRuns(tool));
    vqtest::TempDir dir;
    EXPECT_TRUE(vqtest::writeText(dir.file("k.c"),
                                  "static int counter = 3;\n"
                                  "int *ptr = &counter;\n"
                                  "static int table[4];\n"
                                  "int *tab[2] = {&table[1], &table[2]};\n"
                                  "extern int ext;\n"
                                  "int *eptr = &ext;\n"
                                  "int kernel(int i) { return *ptr + table[i & 3]; }\n"));
    const std::string obj = dir.file("k.o");
    vqtest::RunResult cc =
        vqtest::run({vqtest::kClang, "--target=aarch64-linux-gnu", "-O1", "-fPIC", "-c", dir.file("k.c"), "-o", obj});
    EXPECT_EQ(0, cc.status) << cc.err;
    for (const auto& flags : flagSets) {
        const std::string lib = dir.file("k" + std::to_string(out.size()) + ".so");
        std::vector<std::string> argv = {vqtest::kLld, "-shared"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {obj, "-o", lib});
        vqtest::RunResult ld = vqtest::run(argv);
        EXPECT_EQ(0, ld.status) << ld.err;
        Linked linked;
        for (const std::string& f : flags) linked.flags += f + " ";
        const std::string text = vqtest::readText(lib);
        linked.bytes.assign(text.begin(), text.end());
        if (linked.bytes.size() > EI_ABIVERSION) linked.bytes[EI_ABIVERSION] = 2;
        linked.readelf = vqtest::run({vqtest::kReadelf, "-S", "-r", lib}).out;
        out.push_back(std::move(linked));
    }
    return out;
}

// The entry count llvm-readelf gives each relocation section, in order.
std::vector<size_t> readelfCounts(const std::string& text) {
    std::vector<size_t> counts;
    const std::regex line("Relocation section '[^']*' at offset 0x[0-9a-f]+ contains ([0-9]+) entr");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        counts.push_back(std::stoul((*it)[1]));
    return counts;
}

TEST_F(ElfObjectRelocationTest, ImagesLinkedWithOtherRelocationFormsAreRefused) {
    struct Row {
        std::vector<std::string> flags;
        const char* section;  // the table refused, and its type
        const char* type;
    };
    const std::vector<Row> rows = {
        {{"-z", "rel"}, ".rel.dyn", "SHT_REL"},
        {{"--pack-dyn-relocs=relr"}, ".relr.dyn", "SHT_RELR"},
        {{"--pack-dyn-relocs=relr", "--use-android-relr-tags"}, ".relr.dyn", "SHT_ANDROID_RELR"},
        {{"--pack-dyn-relocs=android"}, ".rela.dyn", "SHT_ANDROID_RELA"},
        {{"--pack-dyn-relocs=android", "-z", "rel"}, ".rel.dyn", "SHT_ANDROID_REL"},
    };
    std::vector<std::vector<std::string>> flagSets = {{}};
    for (const Row& row : rows) flagSets.push_back(row.flags);
    const std::vector<Linked> linked = linkWithEachForm(flagSets);
    ASSERT_EQ(linked.size(), flagSets.size());

    const std::string arch = "vorta1000";
    vqtest::Registry registry({arch});
    vqc::CODatabase& db = registry.db;
    db.Init();

    // Linked as it comes: one SHT_RELA table, every entry of it served, by
    // the reader and by a module loaded from the image.
    {
        const Linked& plain = linked[0];
        const std::vector<size_t> expected = readelfCounts(plain.readelf);
        ASSERT_EQ(expected.size(), 1u) << plain.readelf;
        ASSERT_GT(expected[0], 0u);
        vqc::ElfObject obj(false);
        ASSERT_TRUE(pull(obj, plain.bytes));
        EXPECT_EQ(entryCounts(obj), expected);

        const std::string bundle = vqtest::bundleOf({{arch, std::string(plain.bytes.begin(), plain.bytes.end())}});
        VQmod_st* module = nullptr;
        ASSERT_EQ(db.ModuleLoadDataWithLength(&module, bundle.data(), bundle.size()), VQC_STATUS_SUCCESS);
        vqc::ImageInfo* image = nullptr;
        ASSERT_EQ(db.ModuleGetImageInfo(&image, module, 0), VQC_STATUS_SUCCESS);
        size_t sections = 0, entries = 0;
        EXPECT_EQ(db.ModuleGetRelocationSectionCount(sections, module, image->asVqImageInfo()), VQC_STATUS_SUCCESS);
        EXPECT_EQ(sections, 1u);
        EXPECT_EQ(db.ModuleGetRelocationEntryCount(entries, 0, module, image->asVqImageInfo()), VQC_STATUS_SUCCESS);
        EXPECT_EQ(entries, expected[0]);
        EXPECT_EQ(db.ModuleUnload(module), VQC_STATUS_SUCCESS);
    }

    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Linked& image = linked[i + 1];
        SCOPED_TRACE(image.flags);
        // The linker did make the table the row is about.
        EXPECT_TRUE(image.readelf.find(row.section) != std::string::npos) << image.readelf;

        LogCapture log;
        vqc::ElfObject obj(false);
        EXPECT_FALSE(pull(obj, image.bytes));
        EXPECT_TRUE(log.contains(vqlog::err, "section " + std::string(row.section) + " holds " + row.type +
                                                 " relocations ("))
            << testing::PrintToString(log.at(vqlog::err));

        // A module is not loaded from it: no handle, nothing listed.
        const std::string bundle = vqtest::bundleOf({{arch, std::string(image.bytes.begin(), image.bytes.end())}});
        VQmod_st* module = nullptr;
        EXPECT_EQ(db.ModuleLoadDataWithLength(&module, bundle.data(), bundle.size()), VQC_STATUS_ERROR_INVALID_VALUE);
        EXPECT_EQ(module, nullptr);
        std::vector<VQmod_st*> loaded;
        EXPECT_EQ(db.ModuleGetModuleList(loaded), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(loaded.empty());
    }
}

}  // namespace
