// Building and writing images with the image layer: section and segment
// layout, relocation tables, Freeze through FileImage, read back with the
// layer's own reader and with llvm-readelf-14; and the refusals on images
// that lie in the caller's bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/elf_image_samples.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "utils/tool.h"
#include "vqc_elf_image.h"

using namespace vqc::elf;
using vqtest::LogCapture;
using vqtest::TempDir;

namespace {

// Loads the whole file into a vector. A failed load gives an empty vector, so callers test
// `empty()` to tell a missing or unreadable file from real contents.
std::vector<uint8_t> readFile(const std::string& path) {
    char* data = nullptr;
    size_t size = 0;
    if (!LoadDataFromFile(&data, &size, path.c_str())) return {};
    // Copies the loaded buffer into the vector before releasing it with `free`, so the returned
    // bytes do not depend on that buffer.
    std::vector<uint8_t> bytes(data, data + size);
    free(data);
    return bytes;
}

// Does a linear scan in slot order and returns the first section whose name matches, or nullptr if
// none does.
Section* named(Image& img, const std::string& name) {
    for (size_t i = 0; i < img.sectionCount(); ++i) {
        Section* s = img.section(i);
        // Some slots may yield a null section, so the null check must come before `Name()` is
        // called.
        if (s != nullptr && s->Name() == name) return s;
    }
    return nullptr;
}

// The layout example: a segment holding sections of sizes 5 and 16 with
// memory alignments 4 and 16 laid out from 0x1001 starts at 0x1010 and puts
// them at 0x1010 and 0x1020. A first segment of 0x1001 bytes of NOBITS
// makes the second start at 0x1001.
struct Built {
    // `dir` is declared before `path`, so it is built first and `dir.file` can be called in
    // `path`'s initializer. Moving `path` above `dir` would use a directory that is not yet
    // constructed.
    TempDir dir;
    std::string path = dir.file("built.elf");
    GElfImage img{ELFCLASS64};
    GElfSegment* seg0 = nullptr;
    GElfSegment* seg1 = nullptr;
    GElfSection* pad = nullptr;
    GElfSection* a = nullptr;
    GElfSection* b = nullptr;

    // Both segments exist before the sections that name them are added. Each section goes to the
    // end of its segment: `.pad` into `seg0`, then `.a` and `.b` into `seg1`.
    Built() {
        EXPECT_TRUE(img.initAsFile(path, ET_EXEC, vqtest::kSampleMachine));
        seg0 = img.addSegment(PT_LOAD, PF_R | PF_W, 0);
        seg1 = img.addSegment(PT_LOAD, PF_R | PF_X, 0);
        pad = img.addSection(".pad", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, seg0);
        a = img.addSection(".a", SHT_PROGBITS, SHF_ALLOC, 0, seg1);
        b = img.addSection(".b", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0, seg1);
        // Checks all five results at once. The following lines dereference them.
        EXPECT_TRUE(seg0 && seg1 && pad && a && b);
        // With a memory size of 0x1001 and alignment 1, `.pad` ends at 0x1001. `seg1` then rounds
        // that up to its 16-byte alignment, giving 0x1010.
        pad->setMemSize(0x1001);
        pad->setAlign(1);
        // `addData` returns the offset where the data landed inside the section, which is 0 for
        // the first block. The last argument is the data's own alignment.
        EXPECT_EQ(0u, a->addData("fives", 5, 1));
        a->setAlign(4);
        EXPECT_EQ(0u, b->addData("0123456789abcdef", 16, 1));
        b->setAlign(16);
    }
};

}  // namespace

TEST(ElfImageWrite, SegmentLayoutRoundTrips) {
    Built built;
    GElfImage& img = built.img;
    // A new section is the last of its segment and the last slot, with
    // sh_addralign 8 whatever its data asked for.
    EXPECT_EQ(built.b, img.section(img.sectionCount() - 1));
    EXPECT_EQ(8u, built.a->header().sh_addralign);
    EXPECT_EQ(built.seg1, built.a->segment());

    LogCapture log;
    // The first Freeze lays out and writes the image to `path`. Only a repeated Freeze logs the
    // `!frozen` assertion.
    ASSERT_TRUE(img.Freeze());
    EXPECT_FALSE(log.contains(vqlog::err, "!frozen"));

    EXPECT_EQ(0u, built.seg0->vaddr());
    EXPECT_EQ(0x1001u, built.seg0->memSize());
    EXPECT_EQ(0u, built.seg0->imageSize());  // NOBITS: memory only
    EXPECT_EQ(0x1010u, built.seg1->vaddr());
    // The segment's alignment matches `.b`'s 16. That alignment is what moves `.b` from 0x1015,
    // the end of `.a`, up to 0x1020.
    EXPECT_EQ(16u, built.seg1->align());
    // 32 is 0x1030 - 0x1010: `.b` ends at 0x1020 + 16.
    EXPECT_EQ(32u, built.seg1->memSize());
    EXPECT_EQ(32u, built.seg1->imageSize());
    EXPECT_EQ(0x1010u, built.a->addr());
    EXPECT_EQ(0x1020u, built.b->addr());
    // The segment's file offset is that of its first section, `.a`.
    EXPECT_EQ(built.a->offset(), built.seg1->offset());

    // Read back by the layer itself.
    std::vector<uint8_t> bytes = readFile(built.path);
    ASSERT_FALSE(bytes.empty());
    // The written file is exactly the size the image reports.
    EXPECT_EQ(bytes.size(), img.size());
    std::unique_ptr<Image> back(NewElf64Image());
    // `back` reads over `bytes` in place. `bytes` is declared first, so it outlives `back`.
    ASSERT_TRUE(back->initAsBuffer(bytes.data(), bytes.size()));
    EXPECT_TRUE(back->Validate());
    EXPECT_EQ(ET_EXEC, back->Type());
    EXPECT_EQ(vqtest::kSampleMachine, back->Machine());
    // Segments read back in the order they were added, so index 1 is `seg1`.
    ASSERT_EQ(2u, back->segmentCount());
    EXPECT_EQ(0x1010u, back->segment(1)->vaddr());
    EXPECT_EQ(32u, back->segment(1)->memSize());
    EXPECT_EQ(0x1001u, back->segment(0)->memSize());
    EXPECT_EQ(0u, back->segment(0)->imageSize());
    Section* a = named(*back, ".a");
    Section* b = named(*back, ".b");
    Section* pad = named(*back, ".pad");
    ASSERT_TRUE(a && b && pad);
    EXPECT_EQ(0x1010u, a->addr());
    EXPECT_EQ(0x1020u, b->addr());
    EXPECT_EQ(0x1001u, pad->size());
    EXPECT_EQ(back->segment(1), b->segment());
    // The buffer holds 17 zeroed bytes, so the 16 copied bytes stay terminated for `EXPECT_STREQ`.
    char text[17] = {};
    EXPECT_TRUE(b->getData(0, text, 16));
    EXPECT_STREQ("0123456789abcdef", text);
    // The same bytes are reached through the segment's data, at `.b`'s file offset minus the
    // segment's file offset.
    EXPECT_EQ(std::string("0123456789abcdef"),
              std::string(back->segment(1)->data() + (b->offset() - back->segment(1)->offset()), 16));
    EXPECT_EQ(".shstrtab", back->shstrtab()->Name());
    // Slot 0 is the ELF null section. The section-name table takes slot 1, ahead of `.pad`, `.a`
    // and `.b`.
    EXPECT_EQ(1u, back->shstrtab()->getSectionIndex());

    // Stops here if the tool cannot run, rather than reporting every pattern below as a mismatch.
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kReadelf));
    // `--wide` keeps each section and segment on one line, which the single-line patterns below
    // depend on.
    const std::string out = vqtest::runMerged({vqtest::kReadelf, "--wide", "-S", "-l", built.path}).out;
    EXPECT_EQ(std::string::npos, out.find("warning")) << out;
    // The columns are name, type, address, offset, then size in hex. 001001 is `.pad`'s 0x1001
    // bytes at address 0.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.pad\s+NOBITS\s+0+ [0-9a-f]+ 001001 )"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.a\s+PROGBITS\s+0+1010 [0-9a-f]+ 000005 )"))) << out;
    // 000010 is `.b`'s 16 bytes.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\.b\s+PROGBITS\s+0+1020 [0-9a-f]+ 000010 )"))) << out;
    // First LOAD: vaddr, paddr and filesz 0, memsz 0x1001, flags RW, align 1.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(LOAD\s+0x[0-9a-f]+ 0x0+ 0x0+ 0x0+ 0x0+1001 RW\s+0x1\b)")))
        << out;
    // Second LOAD: vaddr 0x1010, filesz and memsz 0x20, read and execute, align 0x10.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(LOAD\s+0x[0-9a-f]+ 0x0+1010 0x0+ 0x0+20 0x0+20 R E 0x10\b)")))
        << out;
}

TEST(ElfImageWrite, RelocationTables) {
    Built built;
    GElfImage& img = built.img;
    // A symbol with index 5 (from another image: the built table has none).
    std::vector<uint8_t> richBytes = vqtest::richImage().bytes();
    std::unique_ptr<Image> rich(NewElf64Image());
    ASSERT_TRUE(rich->initAsBuffer(richBytes.data(), richBytes.size()));
    Symbol* five = rich->symtab()->symbol(5);
    ASSERT_EQ(5u, five->index());

    GElfSymbolTable* symtab = img.symtab();
    // The first call creates `.rela.b` for `.b` and ties it to `symtab`. Later calls return the
    // same table.
    RelocationSection* rel = img.relocationSection(built.b, symtab);
    ASSERT_NE(nullptr, rel);
    EXPECT_EQ(rel, img.relocationSection(built.b, symtab));  // the same table twice
    // With a null argument, the section still finds the table already made for it.
    EXPECT_EQ(rel, built.b->relocationSection(nullptr));
    EXPECT_TRUE(built.b->hasRelocationSection());
    EXPECT_EQ(".rela.b", rel->Name());
    EXPECT_EQ(built.b, rel->targetSection());
    EXPECT_EQ(rel, rel->asRelocationSection());

    // The arguments are type, symbol, offset and addend. Only the symbol's index is kept, so
    // `symbol()` below looks up 5 in the built table.
    Relocation* r = rel->addRelocation(3, five, 0x40, -8);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(3u, r->type());
    EXPECT_EQ(5u, r->symbolIndex());
    EXPECT_EQ(0x40u, r->offset());
    EXPECT_EQ(-8, r->addend());
    EXPECT_EQ(nullptr, r->symbol());  // the built table has no symbol 5
    EXPECT_NE(nullptr, rel->addRelocation(7, rich->symtab()->symbol(2), 0x48, 16));
    // 48 bytes is two entries of 24: the 8-byte r_offset, r_info and r_addend of a 64-bit RELA
    // entry.
    EXPECT_EQ(48u, rel->size());

    LogCapture log;
    // The refused call adds nothing, so the count stays at the two entries made above.
    EXPECT_EQ(nullptr, rel->addRelocation(1, nullptr, 0, 0));  // no symbol: refused
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: symbol != nullptr addRelocation"));
    EXPECT_EQ(2u, rel->relocationCount());
    ASSERT_TRUE(img.Freeze());

    std::vector<uint8_t> bytes = readFile(built.path);
    std::unique_ptr<Image> back(NewElf64Image());
    ASSERT_TRUE(back->initAsBuffer(bytes.data(), bytes.size()));
    Section* relaSection = named(*back, ".rela.b");
    ASSERT_NE(nullptr, relaSection);
    RelocationSection* backRel = relaSection->asRelocationSection();
    ASSERT_NE(nullptr, backRel);
    EXPECT_EQ(named(*back, ".b"), backRel->targetSection());
    // A 64-bit RELA table is placed at an 8-byte file offset.
    EXPECT_EQ(0u, relaSection->offset() % 8);
    ASSERT_EQ(2u, backRel->relocationCount());
    EXPECT_EQ(3u, backRel->relocation(0)->type());
    EXPECT_EQ(5u, backRel->relocation(0)->symbolIndex());
    EXPECT_EQ(-8, backRel->relocation(0)->addend());
    EXPECT_EQ(0x48u, backRel->relocation(1)->offset());
    EXPECT_EQ(7u, backRel->relocation(1)->type());
    EXPECT_EQ(2u, backRel->relocation(1)->symbolIndex());
    // sh_link names the symbol table, sh_info the target section.
    EXPECT_EQ(back->symtab(), named(*back, ".symtab"));
    EXPECT_NE(nullptr, named(*back, ".strtab"));

    ASSERT_TRUE(vqtest::toolRuns(vqtest::kReadelf));
    // The table's raw bytes: r_offset, r_info (symbol 5 in the high half,
    // type 3 in the low one), r_addend, little-endian.
    const std::string hex = vqtest::runMerged({vqtest::kReadelf, "-x", ".rela.b", built.path}).out;
    // `-x` prints the table as little-endian 32-bit words. 0x40 gives `40000000 00000000`, and
    // r_info gives type 3 then symbol 5.
    EXPECT_NE(std::string::npos, hex.find("40000000 00000000 03000000 05000000")) << hex;
    // -8 in two's complement is 0xfffffffffffffff8, whose low byte prints first.
    EXPECT_NE(std::string::npos, hex.find("f8ffffff ffffffff")) << hex;  // -8
    const std::string out = vqtest::runMerged({vqtest::kReadelf, "--wide", "-S", built.path}).out;
    std::smatch m;
    // Size 000030 is 48 and entry size 18 is 24, both in hex. The optional group skips a flags
    // column when one is printed. The two captures are sh_link and sh_info.
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\.rela\.b\s+RELA\s+\S+ \S+ 000030 18\s+(?:[A-Za-z]+\s+)?(\d+)\s+(\d+)\s+\d+)")))
        << out;
    EXPECT_EQ(std::to_string(named(*back, ".symtab")->getSectionIndex()), m[1].str());  // sh_link
    EXPECT_EQ(std::to_string(named(*back, ".b")->getSectionIndex()), m[2].str());       // sh_info
}

TEST(ElfImageWrite, NotesRoundTrip) {
    Built built;
    NoteSection* note = built.img.note();
    ASSERT_NE(nullptr, note);
    EXPECT_EQ(".note", note->Name());
    // One record: namesz 6 ("QUORV\0" padded to 8), descsz 3 (padded to 4), type 1.
    const unsigned char record[] = {6, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 'Q', 'U', 'O', 'R',
                                    'V', 0, 0, 0, 0xA, 0xB, 0xC, 0};
    // The bytes are added 4-aligned, matching the 4-byte padding of note fields.
    EXPECT_EQ(0u, note->addData(record, sizeof record, 4));
    ASSERT_TRUE(built.img.Freeze());
    void* desc = nullptr;
    uint32_t size = 0;
    // Looks the note up by name and type, and returns a pointer to its descriptor and the
    // descriptor's size.
    EXPECT_TRUE(note->getNote("QUORV", 1, &desc, &size));  // the written block

    std::vector<uint8_t> bytes = readFile(built.path);
    std::unique_ptr<Image> back(NewElf64Image());
    ASSERT_TRUE(back->initAsBuffer(bytes.data(), bytes.size()));
    ASSERT_EQ(named(*back, ".note"), back->note());
    ASSERT_TRUE(back->note()->getNote("QUORV", 1, &desc, &size));
    ASSERT_EQ(3u, size);
    EXPECT_EQ(0, memcmp(desc, "\xA\xB\xC", 3));
    // A note is matched by type as well as name, so type 2 finds nothing.
    EXPECT_FALSE(back->note()->getNote("QUORV", 2, &desc, &size));
}

TEST(ElfImageWrite, SecondFreezeAssertsAndWritesTheSameImage) {
    Built built;
    ASSERT_TRUE(built.img.Freeze());
    const std::vector<uint8_t> first = readFile(built.path);
    LogCapture log;
    // The repeated Freeze still succeeds but logs exactly one assertion line, and the written file
    // stays byte-identical.
    ASSERT_TRUE(built.img.Freeze());
    EXPECT_EQ(std::vector<std::string>{"ASSERT: !frozen Freeze\n"}, log.at(vqlog::err));
    EXPECT_EQ(first, readFile(built.path));  // contents not repeated
}

TEST(ElfImageWrite, FreezeWithoutADescriptorFails) {
    GElfImage img(ELFCLASS64);
    {
        LogCapture log;
        // The open fails, so the image is left without a file descriptor.
        EXPECT_FALSE(img.initAsFile("/nonexistent-folder/image.elf", ET_EXEC, 1));
        EXPECT_TRUE(log.contains(vqlog::err, "Error: open failed: No such file or directory"));
    }
    // Two attempts show that a failed Freeze does not mark the image frozen. Each attempt fails
    // the same way, with no `!frozen` assertion.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogCapture log;
        EXPECT_FALSE(img.Freeze());
        EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: e push0"));
        EXPECT_TRUE(log.contains(vqlog::err, "Error: elf_update (1.1) failed: "));
        EXPECT_FALSE(log.contains(vqlog::err, "!frozen"));  // never frozen
    }
}

TEST(ElfImageWrite, ImagesOverTheCallersBytesAreNotWritten) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    // The sample is copied into a private anonymous mapping, which is then made read-only. Any
    // write by the layer into the caller's bytes would fault.
    void* mapped = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, mapped);
    memcpy(mapped, bytes.data(), bytes.size());
    ASSERT_EQ(0, mprotect(mapped, bytes.size(), PROT_READ));
    {
        std::unique_ptr<Image> img(NewElf64Image());
        ASSERT_TRUE(img->initAsBuffer(mapped, bytes.size()));
        auto* gimg = dynamic_cast<GElfImage*>(img.get());
        ASSERT_NE(nullptr, gimg);
        EXPECT_TRUE(gimg->isCallerMemory());
        Section* text = named(*img, ".text");
        GElfSegment* seg = gimg->segment(0);
        ASSERT_TRUE(text && seg);
        // Adding an existing section to a segment's list is still allowed. The calls that follow
        // are the refused ones.
        ASSERT_TRUE(seg->updateAddSection(text));

        LogCapture log;
        // Each of the four calls below is refused and logs exactly one error, in call order. The
        // address and vaddr stay at the sample's 0x1000.
        EXPECT_FALSE(text->updateAddr(0x5000));
        EXPECT_EQ(0x1000u, text->addr());
        EXPECT_FALSE(seg->push(0x8000));
        EXPECT_EQ(0x1000u, seg->vaddr());
        EXPECT_FALSE(img->Freeze());
        EXPECT_EQ(nullptr, gimg->addSegment(PT_LOAD, PF_R, 0));
        const std::vector<std::string> errs = log.at(vqlog::err);
        ASSERT_EQ(4u, errs.size());
        EXPECT_NE(std::string::npos, errs[0].find("updateAddr"));
        EXPECT_NE(std::string::npos, errs[1].find("segment layout"));
        EXPECT_NE(std::string::npos, errs[2].find("Freeze"));
        EXPECT_NE(std::string::npos, errs[3].find("addSegment"));
        // The caller's bytes are unchanged after all the refused calls.
        EXPECT_EQ(0, memcmp(mapped, bytes.data(), bytes.size()));

        // Tables and sections may still be added: they are the layer's own.
        Section* extra = img->addSection(".extra", SHT_PROGBITS, 0, 0, nullptr);
        ASSERT_NE(nullptr, extra);
        EXPECT_EQ(".extra", extra->Name());
        EXPECT_EQ(0u, extra->addData("abcd", 4, 4));
        EXPECT_EQ(4u, extra->size());
    }
    // The image's inner scope has already ended, so nothing refers to the mapping when it is
    // removed.
    munmap(mapped, bytes.size());
}

TEST(ElfImageWrite, AddedStringsOfAReadTableReadBack) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    std::unique_ptr<Image> img(NewElf64Image());
    ASSERT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
    StringTable* strtab = img->strtab();
    // The read size is taken before adding, so the check below shows the new string is placed at
    // or beyond the read part.
    const uint64_t readSize = strtab->size();
    const size_t off = strtab->addString1("added");
    EXPECT_GE(off, readSize);
    EXPECT_STREQ("added", strtab->getString(off));
    // `addString` returns a pointer to the stored copy. `getStringIndex` maps that pointer back to
    // its offset.
    const char* copy = strtab->addString("more");
    EXPECT_STREQ("more", strtab->getString(strtab->getStringIndex(copy)));
    EXPECT_EQ("kern", img->symtab()->symbol(2)->name());  // read strings unchanged

    // Sections made for a read image are named from the added part, while
    // the read sections keep their names.
    Section* data = named(*img, ".data");
    ASSERT_NE(nullptr, data);
    // With no symbol table given, the call still creates `.rela.data` over the read image. Its
    // name goes into the added part of the string table.
    RelocationSection* rel = img->relocationSection(data, nullptr);
    ASSERT_NE(nullptr, rel);
    EXPECT_EQ(".rela.data", rel->Name());
    EXPECT_EQ(rel, data->relocationSection(nullptr));
    EXPECT_EQ(".data", data->Name());
    EXPECT_EQ(".rela.text", named(*img, ".rela.text")->Name());
}

TEST(ElfImageFileStore, ReadFromCopyFromAndGetSize) {
    TempDir dir;
    ASSERT_TRUE(SaveDataToFile("0123456789", 10, dir.file("src").c_str()));
    FileImage store;
    ASSERT_TRUE(store.create(dir.file("store")));
    // `copyFrom` replaces the store's contents, here with 18 bytes.
    ASSERT_TRUE(store.copyFrom("a much longer text", 18));
    EXPECT_EQ(18u, store.getSize());
    // `readFrom` makes the store hold exactly the source's 10 bytes. The file shrinks, and no tail
    // of the longer text is left.
    ASSERT_TRUE(store.readFrom(dir.file("src")));
    EXPECT_EQ(10u, store.getSize());
    EXPECT_EQ(std::vector<uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}), readFile(dir.file("store")));

    LogCapture log;
    EXPECT_FALSE(store.readFrom(dir.file("missing")));
    // A missing source logs exactly one error line and fails the call. `output()` also holds the
    // message.
    EXPECT_EQ(std::vector<std::string>{"Error: open failed: No such file or directory\n"}, log.at(vqlog::err));
    EXPECT_NE(std::string::npos, store.output().find("open failed"));
}

TEST(ElfImageFileStore, NoDescriptor) {
    FileImage store;
    LogCapture log;
    // This store was never created, so it has no descriptor. `getSize` returns 0 and logs an
    // assertion, and `copyFrom` fails and logs its own.
    EXPECT_EQ(0u, store.getSize());
    EXPECT_FALSE(store.copyFrom("x", 1));
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: d != -1 getSize"));
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: d != -1 copyFrom"));
}
