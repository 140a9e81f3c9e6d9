// Reading ELF images with the image layer: segments, sections, names,
// symbols, relocations, notes, look-ups by address, the fall-back tables,
// and images whose records do not fit the bytes held.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/elf_image_samples.h"
#include "support/elf_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "utils/tool.h"
#include "vqc_elf_image.h"

using namespace vqc::elf;
using vqtest::ElfWriter;
using vqtest::LogCapture;

namespace {

// Bytes on pages of their own, read-only, as a caller's mapped image is.
class ReadOnlyBytes {
public:
    // One byte more than held is mapped so that an empty image still gets a mapping. The bytes are
    // copied in while the pages are writable, then the whole mapping is made read-only, so any
    // write through the image faults.
    explicit ReadOnlyBytes(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
        mapped_ = mmap(nullptr, size_ + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Without the mapping no case can run, so the test process stops.
        if (mapped_ == MAP_FAILED) abort();
        memcpy(mapped_, bytes.data(), size_);
        mprotect(mapped_, size_ + 1, PROT_READ);
    }
    // Unmaps the same length that was mapped.
    ~ReadOnlyBytes() { munmap(mapped_, size_ + 1); }
    const char* data() const { return static_cast<const char*>(mapped_); }
    size_t size() const { return size_; }

private:
    void* mapped_;
    size_t size_;
};

// The image reads the bytes in place: they must outlive it (hence no
// temporaries).
std::unique_ptr<Image> open(std::vector<uint8_t>& bytes) {
    std::unique_ptr<Image> img(NewElf64Image());
    // EXPECT rather than ASSERT: a failed open still hands back the image, so the caller's own
    // checks report what went wrong.
    EXPECT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
    return img;
}

// Linear scan by name that skips empty slots such as slot 0; the first match wins and nullptr
// means none.
Section* named(Image& img, const std::string& name) {
    for (size_t i = 0; i < img.sectionCount(); ++i) {
        Section* s = img.section(i);
        if (s != nullptr && s->Name() == name) return s;
    }
    return nullptr;
}

Symbol* symbolNamed(Image& img, const std::string& name) {
    SymbolTable* tab = img.symtab();
    // Calls through symtab() without a null check; every image opened in these tests has one, real
    // or fall-back.
    for (size_t i = 0; i < tab->symbolCount(); ++i) {
        if (tab->symbol(i)->name() == name) return tab->symbol(i);
    }
    return nullptr;
}

// Everything a reader may touch, as the fuzz target walks it.
void walk(Image& img) {
    // Calls every reader accessor and discards the results. The point is that none of them crashes
    // or writes, which the read-only mapping catches.
    img.Validate();
    (void)img.size();
    for (size_t i = 0; i < img.segmentCount(); ++i) {
        Segment* seg = img.segment(i);
        const char* d = seg->data();
        // Touching the last file byte of each segment shows that data() covers imageSize()
        // readable bytes; volatile keeps the read from being dropped.
        if (d != nullptr && seg->imageSize() != 0) {
            volatile char sink = d[seg->imageSize() - 1];
            (void)sink;
        }
        img.segmentByVAddr(seg->vaddr());
    }
    for (size_t i = 0; i < img.sectionCount(); ++i) {
        Section* s = img.section(i);
        if (s == nullptr) continue;
        std::string n = s->Name();
        img.sectionByVAddr(s->addr());
        std::vector<char> buf(64);
        // The result is ignored because short sections and NOBITS sections fail here by design.
        s->getData(0, buf.data(), buf.size());
        if (auto* rel = s->asRelocationSection()) {
            for (size_t r = 0; r < rel->relocationCount(); ++r) {
                // Resolving each relocation's symbol follows the symbol-table link, which several
                // broken-link cases point elsewhere.
                Symbol* sym = rel->relocation(r)->symbol();
                if (sym != nullptr) n += sym->name();
            }
        }
        // Note sections have no accessor like asRelocationSection, so each one is found by cast.
        if (auto* notes = dynamic_cast<NoteSection*>(s)) {
            void* desc = nullptr;
            uint32_t size = 0;
            notes->getNote("QUORV", 1, &desc, &size);
        }
    }
    for (size_t i = 0; i < img.symtab()->symbolCount(); ++i) {
        Symbol* sym = img.symtab()->symbol(i);
        std::string n = sym->name();
        // section() follows st_shndx, which some cases forge.
        sym->section();
    }
}

}  // namespace

// The rich fixture is an ET_DYN image with three program headers. Each reader field is compared
// with the header record the fixture was built from.
TEST(ElfImageRead, HeaderSegmentsAndSections) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> bytes = fixture.bytes();
    auto img = open(bytes);

    EXPECT_TRUE(img->Validate());
    EXPECT_EQ(vqtest::kSampleMachine, img->Machine());
    EXPECT_EQ(ET_DYN, img->Type());
    EXPECT_EQ(0x30u, img->EFlags());
    EXPECT_EQ(2u, img->ABIVersion());
    // The image reads the caller's bytes in place, so data() is the very pointer passed in.
    EXPECT_EQ(reinterpret_cast<const char*>(bytes.data()), img->data());
    EXPECT_EQ(ElfSize(bytes.data()), img->size());

    ASSERT_EQ(3u, img->segmentCount());
    for (size_t i = 0; i < 3; ++i) {
        Segment* seg = img->segment(i);
        const Elf64_Phdr& ph = fixture.phdrs[i];
        EXPECT_EQ(i, seg->getSegmentIndex());
        EXPECT_EQ(ph.p_type, seg->type());
        EXPECT_EQ(ph.p_flags, seg->flags());
        EXPECT_EQ(ph.p_vaddr, seg->vaddr());
        EXPECT_EQ(ph.p_memsz, seg->memSize());
        EXPECT_EQ(ph.p_filesz, seg->imageSize());
        EXPECT_EQ(ph.p_align, seg->align());
        // Segment data is a pointer into those same bytes at p_offset, not a copy.
        EXPECT_EQ(reinterpret_cast<const char*>(bytes.data()) + ph.p_offset, seg->data());
    }
    // One past the last segment gives null.
    EXPECT_EQ(nullptr, img->segment(3));

    // Read sections sit at their ELF index; slot 0 is empty.
    ASSERT_GE(img->sectionCount(), fixture.shdrs.size());
    EXPECT_EQ(nullptr, img->section(0));
    // Starts at 1 because slot 0, the null section, stays empty.
    for (size_t i = 1; i < fixture.shdrs.size(); ++i) {
        Section* s = img->section(i);
        ASSERT_NE(nullptr, s) << i;
        const Elf64_Shdr& sh = fixture.shdrs[i];
        EXPECT_EQ(i, s->getSectionIndex());
        EXPECT_EQ(sh.sh_type, s->type());
        EXPECT_EQ(sh.sh_flags, s->flags());
        EXPECT_EQ(sh.sh_addr, s->addr());
        EXPECT_EQ(sh.sh_offset, s->offset());
        EXPECT_EQ(sh.sh_size, s->size()) << s->Name();  // NOBITS: sh_size
    }
    Section* text = named(*img, ".text");
    Section* data = named(*img, ".data");
    Section* bss = named(*img, ".bss");
    ASSERT_TRUE(text && data && bss);
    EXPECT_EQ(fixture.sectionIndex(".text"), text->getSectionIndex());
    EXPECT_EQ(16u, text->addralign());
    // Each section is tied to the segment the fixture places it in: .text in the first, .data and
    // .bss in the second.
    EXPECT_EQ(img->segment(0), text->segment());
    EXPECT_EQ(img->segment(1), data->segment());
    EXPECT_EQ(img->segment(1), bss->segment());
    EXPECT_EQ(nullptr, text->asRelocationSection());
    EXPECT_NE(nullptr, dynamic_cast<StringTable*>(img->section(fixture.ehdr.e_shstrndx)));
    EXPECT_EQ(img->shstrtab(), img->section(fixture.ehdr.e_shstrndx));
    EXPECT_EQ(named(*img, ".strtab"), img->strtab());
    EXPECT_EQ(named(*img, ".symtab"), img->symtab());
    EXPECT_EQ(named(*img, ".note"), img->note());
    // getSymtab and getStringTable give a table only when the index names a section of that kind,
    // and .text and .symtab are the wrong kinds here.
    EXPECT_EQ(img->symtab(), img->getSymtab(static_cast<uint16_t>(fixture.sectionIndex(".symtab"))));
    EXPECT_EQ(nullptr, img->getSymtab(static_cast<uint16_t>(fixture.sectionIndex(".text"))));
    EXPECT_EQ(nullptr, img->getStringTable(static_cast<uint16_t>(fixture.sectionIndex(".symtab"))));
}

// Both look-ups treat ranges as half-open, from start to start plus size. .text and the code
// segment end at 0x1010, which neither holds, and nothing holds the address just past .bss.
TEST(ElfImageRead, LookUpByAddress) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    auto img = open(bytes);
    Segment* code = img->segment(0);
    Segment* rw = img->segment(1);
    Section* text = named(*img, ".text");
    Section* data = named(*img, ".data");
    Section* bss = named(*img, ".bss");
    // bss->size() is sh_size, because NOBITS sections report their header size.
    const uint64_t bssEnd = bss->addr() + bss->size();
    struct Case {
        uint64_t addr;
        Segment* segment;
        Section* section;
    } cases[] = {
        {0x1000, code, text},       {0x100F, code, text},
        {0x1010, nullptr, nullptr},  // one past the end of both
        {0x0FFF, nullptr, nullptr},  {0x2000, rw, data},
        {0x2009, rw, data},          {bss->addr(), rw, bss},
        {bssEnd - 1, rw, bss},       {bssEnd, nullptr, nullptr},
        {~0ull, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.segment, img->segmentByVAddr(c.addr)) << std::hex << c.addr;
        EXPECT_EQ(c.section, img->sectionByVAddr(c.addr)) << std::hex << c.addr;
    }

    // A range that ends past 2^64 must not wrap around to hold low addresses.
    vqtest::Image fixture = vqtest::richImage();
    // vaddr 2^64-1-0x10 with memsz 0x100 would, with wrapping arithmetic, also cover 0 to 0xEF;
    // the look-up must hold only addresses up to 2^64-1.
    fixture.phdrs[0].p_vaddr = ~0ull - 0x10;
    fixture.phdrs[0].p_memsz = 0x100;
    std::vector<uint8_t> wrappedBytes = fixture.bytes();
    auto wrapped = open(wrappedBytes);
    EXPECT_EQ(nullptr, wrapped->segmentByVAddr(0x5));
    // The last address is still inside, so the range is cut at the top, not refused.
    EXPECT_EQ(wrapped->segment(0), wrapped->segmentByVAddr(~0ull));
}

// getData copies the part of the range that lies inside the section and returns true only when all
// of it does; offset 8 with 5 bytes copies "ij" and returns false. A zero-length read at the end
// succeeds, and an offset whose sum with the size passes 2^64 copies nothing.
TEST(ElfImageRead, GetDataRanges) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    auto img = open(bytes);
    Section* data = named(*img, ".data");  // "abcdefghij"
    ASSERT_EQ(10u, data->size());
    struct Case {
        uint64_t offset, size;
        bool result;
        std::string copied;
    } cases[] = {
        {0, 10, true, "abcdefghij"}, {0, 16, false, "abcdefghij"}, {2, 4, true, "cdef"},
        {8, 5, false, "ij"},         {10, 0, true, ""},            {10, 1, false, ""},
        {11, 1, false, ""},          {~0ull, 4, false, ""},
    };
    for (const Case& c : cases) {
        // The '#' fill shows exactly which bytes were written.
        std::string dest(16, '#');
        EXPECT_EQ(c.result, data->getData(c.offset, &dest[0], c.size)) << c.offset << "+" << c.size;
        EXPECT_EQ(c.copied + std::string(16 - c.copied.size(), '#'), dest) << c.offset << "+" << c.size;
    }
    // NOBITS has a size but no bytes.
    char byte = '#';
    // A NOBITS section has no file bytes, so even one byte fails and the destination is left
    // alone.
    EXPECT_FALSE(named(*img, ".bss")->getData(0, &byte, 1));
    EXPECT_EQ('#', byte);
}

// The fixture's symbol table holds six entries, the null symbol at 0 and five named ones. Each
// named symbol's fields are compared with what the fixture wrote.
TEST(ElfImageRead, SymbolFields) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> bytes = fixture.bytes();
    auto img = open(bytes);
    SymbolTable* tab = img->symtab();
    ASSERT_EQ(6u, tab->symbolCount());
    EXPECT_EQ(nullptr, tab->symbol(6));
    // Index 0 is the ELF null symbol: empty name, value 0, no section.
    Symbol* null = tab->symbol(0);
    EXPECT_EQ("", null->name());
    EXPECT_EQ(0u, null->value());
    EXPECT_EQ(nullptr, null->section());

    Section* text = named(*img, ".text");
    Section* data = named(*img, ".data");
    Section* bss = named(*img, ".bss");
    struct Case {
        const char* name;
        uint32_t type, binding;
        uint64_t value, size;
        Section* section;
    } cases[] = {
        {"local_var", STT_OBJECT, STB_LOCAL, bss->addr() + 4, 4, bss},
        {"kern", STT_FUNC, STB_GLOBAL, 0x1000, 16, text},
        {"kern.kd", STT_OBJECT, STB_GLOBAL, 0x2000, 8, data},
        {"abs_sym", STT_NOTYPE, STB_GLOBAL, 0x1234, 0, nullptr},  // SHN_ABS
        {"undef_sym", STT_NOTYPE, STB_GLOBAL, 0, 0, nullptr},     // SHN_UNDEF
    };
    for (const Case& c : cases) {
        Symbol* s = symbolNamed(*img, c.name);
        ASSERT_NE(nullptr, s) << c.name;
        EXPECT_EQ(fixture.symbolIndex(c.name), s->index()) << c.name;
        // symbol(index) gives back the same object the scan found, so the table holds its symbols
        // rather than making them per call.
        EXPECT_EQ(tab->symbol(s->index()), s);
        EXPECT_EQ(c.type, s->type()) << c.name;
        EXPECT_EQ(c.binding, s->binding()) << c.name;
        EXPECT_EQ(c.value, s->value()) << c.name;
        EXPECT_EQ(c.size, s->size()) << c.name;
        EXPECT_EQ(c.section, s->section()) << c.name;
        EXPECT_EQ(STV_DEFAULT, s->other());
    }
    // An absolute symbol has no section but keeps its SHN_ABS index.
    EXPECT_EQ(SHN_ABS, symbolNamed(*img, "abs_sym")->shndx());
}

// .rela.text holds two Elf64_Rela records against .text. Both are read field by field, then their
// r_info is patched to check the split into symbol index and type.
TEST(ElfImageRead, RelocationFields) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> bytes = fixture.bytes();
    auto img = open(bytes);
    Section* rela = named(*img, ".rela.text");
    ASSERT_NE(nullptr, rela);
    RelocationSection* rel = rela->asRelocationSection();
    ASSERT_EQ(dynamic_cast<RelocationSection*>(rela), rel);
    EXPECT_EQ(named(*img, ".text"), rel->targetSection());
    ASSERT_EQ(2u, rel->relocationCount());
    // Past the last record gives null.
    EXPECT_EQ(nullptr, rel->relocation(2));

    Relocation* first = rel->relocation(0);
    EXPECT_EQ(rel, first->section());
    EXPECT_EQ(3u, first->type());
    EXPECT_EQ(fixture.symbolIndex("kern.kd"), first->symbolIndex());
    EXPECT_EQ(symbolNamed(*img, "kern.kd"), first->symbol());
    EXPECT_EQ(4u, first->offset());
    // Addends are signed, so -8 must read as -8, not as a large unsigned value.
    EXPECT_EQ(-8, first->addend());
    Relocation* second = rel->relocation(1);
    EXPECT_EQ(5u, second->type());
    EXPECT_EQ("undef_sym", second->symbol()->name());
    EXPECT_EQ(16, second->addend());

    // r_info packs the symbol index in its high half: 5 << 32 | 3.
    fixture.patchU64(fixture.relaOffset(".rela.text", 0) + 8, (uint64_t{5} << 32) | 3);
    fixture.patchU64(fixture.relaOffset(".rela.text", 1) + 8, (uint64_t{6} << 32) | 7);
    std::vector<uint8_t> patchedBytes = fixture.bytes();
    auto patched = open(patchedBytes);
    RelocationSection* prel = named(*patched, ".rela.text")->asRelocationSection();
    EXPECT_EQ(3u, prel->relocation(0)->type());
    EXPECT_EQ(5u, prel->relocation(0)->symbolIndex());
    EXPECT_EQ(patched->symtab()->symbol(5), prel->relocation(0)->symbol());
    // Symbol index 6 is one past the six-entry table, so the relocation keeps the index but
    // resolves to no symbol.
    EXPECT_EQ(6u, prel->relocation(1)->symbolIndex());
    EXPECT_EQ(nullptr, prel->relocation(1)->symbol());  // past the table
}

// The records in .note are, in order, QUORV type 1 with four bytes, QUORV type 2 with five and
// OTHER type 2 with one. A match needs both name and type, and neither a prefix such as "QUOR" nor
// a name carrying its own NUL matches.
TEST(ElfImageRead, NoteLookUp) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> bytes = fixture.bytes();
    auto img = open(bytes);
    NoteSection* notes = img->note();
    ASSERT_NE(nullptr, notes);
    struct Case {
        std::string name;
        uint32_t type;
        std::vector<uint8_t> desc;  // empty: not found
        size_t record;
    } cases[] = {
        {"QUORV", 1, {1, 2, 3, 4}, 0},
        {"QUORV", 2, {5, 6, 7, 8, 9}, 1},  // the record of type 1 is skipped
        {"OTHER", 2, {0xAA}, 2},
        {"OTHER", 1, {}, 0},
        {"QUORV", 3, {}, 0},
        {"QUOR", 1, {}, 0},
        {std::string("QUORV\0", 6), 1, {}, 0},
    };
    for (const Case& c : cases) {
        // The sentinels show that a failed look-up leaves both outputs untouched.
        void* desc = reinterpret_cast<void*>(0x1);
        uint32_t size = 77;
        bool found = notes->getNote(c.name, c.type, &desc, &size);
        EXPECT_EQ(!c.desc.empty(), found) << c.name << " " << c.type;
        if (!found) {
            EXPECT_EQ(reinterpret_cast<void*>(0x1), desc);
            EXPECT_EQ(77u, size);
            continue;
        }
        ASSERT_EQ(c.desc.size(), size);
        // In place: the descriptor follows the 12-byte header and "QUORV\0" padded to 8.
        EXPECT_EQ(bytes.data() + fixture.noteOffset(".note", c.record) + 20, desc);
        // The descriptor bytes are compared with the expected ones, read straight from the
        // caller's buffer.
        EXPECT_EQ(c.desc, std::vector<uint8_t>(static_cast<uint8_t*>(desc), static_cast<uint8_t*>(desc) + size));
    }
}

// The writer makes a relocatable image with only .text and one note section under another name, so
// the reader must make its own empty tables.
TEST(ElfImageRead, FallBackTablesAreMadeWhileReading) {
    // No ".strtab", ".symtab" or ".note": the notes sit in ".note.extra".
    ElfWriter w(ET_REL, vqtest::kSampleMachine);
    w.addSection(".text", SHT_PROGBITS, SHF_ALLOC).data = {1};
    w.addNote(".note.extra", "QUORV", 1, {7, 7, 7, 7});
    std::vector<uint8_t> bytes = w.build().bytes();
    auto img = open(bytes);

    // The count is taken after opening, so the checks below can show that the queries add no
    // sections.
    const size_t count = img->sectionCount();
    NoteSection* note = img->note();
    SymbolTable* symtab = img->symtab();
    StringTable* strtab = img->strtab();
    ASSERT_TRUE(note && symtab && strtab);
    EXPECT_EQ(0u, symtab->symbolCount());
    void* desc = nullptr;
    uint32_t size = 0;
    // The fall-back note section is empty, so the note in .note.extra is not found through note().
    EXPECT_FALSE(note->getNote("QUORV", 1, &desc, &size));
    // Made once, while reading: queries change nothing.
    EXPECT_EQ(note, img->note());
    EXPECT_EQ(symtab, img->symtab());
    EXPECT_EQ(strtab, img->strtab());
    EXPECT_EQ(count, img->sectionCount());
    // The fall-back string table has no name, since it never came from a section header.
    EXPECT_EQ("", strtab->Name());

    // The other note section is reached by index, as a note section.
    auto* extra = dynamic_cast<NoteSection*>(named(*img, ".note.extra"));
    ASSERT_NE(nullptr, extra);
    EXPECT_NE(note, extra);
    // The real note stays readable through its own section.
    EXPECT_TRUE(extra->getNote("QUORV", 1, &desc, &size));
    EXPECT_EQ(4u, size);
}

// The extra .strtab is added before the writer's own, so two sections share the name. strtab()
// must return the later one, which the symbol table links.
TEST(ElfImageRead, LastOfTwoSameNamedTablesWins) {
    ElfWriter w = vqtest::richElf();
    w.addSection(".strtab", SHT_STRTAB).data = {0, 'z', 0};  // before the generated ".strtab"
    vqtest::Image fixture = w.build();
    std::vector<uint8_t> bytes = fixture.bytes();
    auto img = open(bytes);
    // sh_link of .symtab is the index of the generated string table.
    const size_t generated = fixture.shdrs[fixture.sectionIndex(".symtab")].sh_link;
    // Makes sure the two tables are different sections, so the check below means something.
    ASSERT_NE(fixture.sectionIndex(".strtab"), generated);
    EXPECT_EQ(img->section(generated), img->strtab());
}

// size() is the headers' size limited by the bytes held. A length of 0 means trust the headers,
// more bytes than they cover is cut back to them, and fewer bytes than they claim gives what is
// held.
TEST(ElfImageRead, SizeIsTheSmallerOfHeadersAndBytesHeld) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    const uint64_t headers = ElfSize(bytes.data());
    ASSERT_EQ(bytes.size(), headers);

    // Size 0: as large as the headers say.
    auto byHeaders = open(bytes);
    std::unique_ptr<Image> zero(NewElf64Image());
    ASSERT_TRUE(zero->initAsBuffer(bytes.data(), 0));
    // Length 0 gives the full size the headers claim.
    EXPECT_EQ(headers, zero->size());

    // More bytes held than the headers cover: the headers' size.
    std::vector<uint8_t> padded = bytes;
    padded.resize(bytes.size() + 100, 0);
    std::unique_ptr<Image> more(NewElf64Image());
    ASSERT_TRUE(more->initAsBuffer(padded.data(), padded.size()));
    EXPECT_EQ(headers, more->size());

    // Headers that claim more than is held: what is held.
    vqtest::Image fixture = vqtest::richImage();
    // .text now starts just past the section-header table and claims 1 GiB, so the headers' end
    // lies far past the bytes built.
    fixture.shdr(".text").sh_size = 1u << 30;  // .text now "ends" far past the bytes
    fixture.shdr(".text").sh_offset = fixture.shdrTableOffset() + 64 * fixture.shdrs.size();
    std::vector<uint8_t> claims = fixture.bytes();
    std::unique_ptr<Image> less(NewElf64Image());
    // The result is not checked, because only the size matters here.
    less->initAsBuffer(claims.data(), claims.size());
    EXPECT_EQ(claims.size(), less->size());
}

// Opening the same image object a second time must replace every part the reader made. The second
// image, machine 7 with no program headers, must show none of the first image's segments, sections
// or symbols.
TEST(ElfImageRead, OpeningAgainStartsFromACleanImage) {
    std::vector<uint8_t> rich = vqtest::richImage().bytes();
    ElfWriter w(ET_REL, 7);
    w.addSection(".text", SHT_PROGBITS).data = {1, 2};
    w.addSection(".note", SHT_NOTE);
    w.addSymbol("only", ".text");
    vqtest::Image small = w.build();
    std::vector<uint8_t> smallBytes = small.bytes();

    std::unique_ptr<Image> img(NewElf64Image());
    ASSERT_TRUE(img->initAsBuffer(rich.data(), rich.size()));
    ASSERT_TRUE(img->initAsBuffer(smallBytes.data(), smallBytes.size()));
    EXPECT_EQ(7u, img->Machine());
    EXPECT_EQ(0u, img->segmentCount());
    // The small image has a .note and a symbol table of its own, so no fall-backs are added and
    // the count matches its headers exactly.
    EXPECT_EQ(small.shdrs.size(), img->sectionCount());  // no fall-backs needed, none left over
    // Two symbols: the null symbol and "only".
    EXPECT_EQ(2u, img->symtab()->symbolCount());
    EXPECT_EQ("only", img->symtab()->symbol(1)->name());
    EXPECT_EQ(nullptr, named(*img, ".bss"));
    EXPECT_EQ(nullptr, img->section(0));

    // A failed open leaves nothing of the former image behind either.
    std::vector<uint8_t> junk(100, 0x5A);
    // A failed open clears the former image's sections and segments, and the object can still be
    // opened again afterwards.
    EXPECT_FALSE(img->initAsBuffer(junk.data(), junk.size()));
    EXPECT_EQ(0u, img->sectionCount());
    EXPECT_EQ(0u, img->segmentCount());
    ASSERT_TRUE(img->initAsBuffer(rich.data(), rich.size()));
    EXPECT_EQ(3u, img->segmentCount());
}

// The image bytes sit in a read-only mapping. Opening and walking must not write to them, and
// setters that would change symbol bytes must refuse.
TEST(ElfImageRead, ReadOnlyCallerMemoryIsNeverWritten) {
    vqtest::Image fixture = vqtest::richImage();
    ReadOnlyBytes bytes(fixture.bytes());
    std::unique_ptr<Image> img(NewElf64Image());
    ASSERT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
    walk(*img);  // a write into the mapping would fault here

    LogCapture log;
    Symbol* kern = symbolNamed(*img, "kern");
    ASSERT_NE(nullptr, kern);
    // Each setter returns false, leaves the value as read and logs one error line, two in all.
    EXPECT_FALSE(kern->setValue(0x9999));
    EXPECT_FALSE(kern->setSize(1));
    EXPECT_EQ(0x1000u, kern->value());
    EXPECT_EQ(16u, kern->size());
    EXPECT_EQ(2u, log.at(vqlog::err).size());
    EXPECT_TRUE(log.contains(vqlog::err, "setValue"));
    EXPECT_TRUE(log.contains(vqlog::err, "setSize"));
}

// Each case damages one field of a fresh fixture, opens it, walks every accessor, then checks that
// the damaged link gives an empty name or null rather than a section of the wrong kind.
TEST(ElfImageRead, BrokenLinksAndIndicesGiveNullNotBlindCasts) {
    struct Case {
        const char* what;
        void (*breakIt)(vqtest::Image&);
        void (*check)(Image&);
    } cases[] = {
        {"e_shstrndx past the table",
         [](vqtest::Image& f) { f.ehdr.e_shstrndx = 77; },
         [](Image& img) {
             // With no usable name table, every section name reads as empty.
             EXPECT_EQ("", img.section(1)->Name());
             ASSERT_NE(nullptr, img.shstrtab());
             // Without names the tables are not found: the empty fall-backs stand in.
             EXPECT_EQ(0u, img.symtab()->symbolCount());
             // The fall-back symbol table carries the name .symtab, unlike the nameless fall-back
             // string table.
             EXPECT_EQ(".symtab", img.symtab()->Name());
         }},
        {"e_shstrndx names a NOBITS section",
         [](vqtest::Image& f) { f.ehdr.e_shstrndx = static_cast<uint16_t>(f.sectionIndex(".bss")); },
         [](Image& img) {
             EXPECT_EQ("", img.section(1)->Name());
             // Index 3 is .bss, and pointing e_shstrndx at it must not make it a string table.
             Section* bss = img.section(3);
             EXPECT_EQ(static_cast<uint32_t>(SHT_NOBITS), bss->type());
             EXPECT_EQ(nullptr, dynamic_cast<StringTable*>(bss));
         }},
        {"e_shstrndx 0",
         [](vqtest::Image& f) { f.ehdr.e_shstrndx = 0; },
         [](Image& img) {
             EXPECT_EQ(nullptr, img.section(0));
             EXPECT_EQ("", img.section(1)->Name());
         }},
        {"symbol table linked to a code section",
         [](vqtest::Image& f) { f.shdr(".symtab").sh_link = static_cast<uint32_t>(f.sectionIndex(".text")); },
         [](Image& img) {
             // The entries still count six; only their names, read through the wrong section, come
             // out empty.
             ASSERT_EQ(6u, img.symtab()->symbolCount());
             EXPECT_EQ("", img.symtab()->symbol(2)->name());
         }},
        {"symbol table linked past the table",
         [](vqtest::Image& f) { f.shdr(".symtab").sh_link = 0x10001; },
         [](Image& img) { EXPECT_EQ("", img.symtab()->symbol(2)->name()); }},
        {"relocations linked to a string table, aimed past the table",
         [](vqtest::Image& f) {
             f.shdr(".rela.text").sh_link = static_cast<uint32_t>(f.sectionIndex(".strtab"));
             // sh_info 999 names no section, so the target is null.
             f.shdr(".rela.text").sh_info = 999;
         },
         [](Image& img) {
             RelocationSection* rel = named(img, ".rela.text")->asRelocationSection();
             ASSERT_EQ(2u, rel->relocationCount());
             EXPECT_EQ(nullptr, rel->relocation(0)->symbol());
             EXPECT_EQ(nullptr, rel->targetSection());
             // The type comes from r_info alone and is untouched by the broken links.
             EXPECT_EQ(3u, rel->relocation(0)->type());
         }},
        {"symbol section index past the table",
         [](vqtest::Image& f) { f.patchU16(f.symbolOffset("kern") + 6, 0x7000); },
         [](Image& img) { EXPECT_EQ(nullptr, symbolNamed(img, "kern")->section()); }},
        {"symbol name offset past the string table",
         [](vqtest::Image& f) { f.patchU32(f.symbolOffset("kern"), 0xFFFFFF00u); },
         [](Image& img) {
             // st_name 0xFFFFFF00 lies past the string table, so symbol 2, kern, reads as empty
             // while its neighbour keeps its name.
             EXPECT_EQ("", img.symtab()->symbol(2)->name());
             EXPECT_EQ("kern.kd", img.symtab()->symbol(3)->name());
         }},
        {"string table without a final NUL",
         [](vqtest::Image& f) {
             Elf64_Shdr& str = f.shdr(".strtab");
             f.patch(str.sh_offset + str.sh_size - 1, {'X'});  // "undef_sym" loses its NUL
         },
         [](Image& img) {
             // Only the last string, which lost its NUL, reads as empty; earlier strings still end
             // at their own NUL.
             EXPECT_EQ("", img.symtab()->symbol(5)->name());
             EXPECT_EQ("kern", img.symtab()->symbol(2)->name());
         }},
        {"section name table without a final NUL",
         [](vqtest::Image& f) {
             Elf64_Shdr& names = f.shdrs[f.ehdr.e_shstrndx];
             f.patch(names.sh_offset + names.sh_size - 1, {'X'});  // ".shstrtab" is last
         },
         [](Image& img) {
             // The name table's own name is its last entry, so it alone becomes empty.
             EXPECT_EQ("", img.shstrtab()->Name());
             EXPECT_EQ(".text", img.section(1)->Name());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqtest::Image fixture = vqtest::richImage();
        c.breakIt(fixture);
        std::vector<uint8_t> bytes = fixture.bytes();
        auto img = open(bytes);
        walk(*img);
        c.check(*img);
    }
}

// Each case makes one record reach past the built bytes. The image still opens, and that record's
// data or look-up gives null or false while the rest stays usable.
TEST(ElfImageRead, RecordsReachingPastTheBytesHeld) {
    struct Case {
        const char* what;
        void (*breakIt)(vqtest::Image&);
        void (*check)(Image&);
    } cases[] = {
        {"segment offset past the end",
         [](vqtest::Image& f) { f.phdrs[1].p_offset = 0xFFFFFFFFFFFFFF00ull; },
         [](Image& img) {
             // The broken segment gives null data, and the other segments are unaffected.
             EXPECT_EQ(nullptr, img.segment(1)->data());
             EXPECT_NE(nullptr, img.segment(0)->data());
         }},
        {"segment file size past the end",
         [](vqtest::Image& f) { f.phdrs[0].p_filesz = f.size(); },
         [](Image& img) { EXPECT_EQ(nullptr, img.segment(0)->data()); }},
        {"segment ending exactly at the end",
         [](vqtest::Image& f) {
             // Offset 0 with the full size ends exactly at the last byte, which is allowed, so
             // data() is the image start.
             f.phdrs[0].p_offset = 0;
             f.phdrs[0].p_filesz = f.size();
         },
         [](Image& img) { EXPECT_EQ(img.data(), img.segment(0)->data()); }},
        {"note with a huge name size",
         [](vqtest::Image& f) { f.patchU32(f.noteOffset(".note", 0), 0xFFFFFFFFu); },
         [](Image& img) {
             void* desc = nullptr;
             uint32_t size = 0;
             // A name size of 0xFFFFFFFF on the first record cannot fit, so the note walk stops
             // there and later records are not reached either.
             EXPECT_FALSE(img.note()->getNote("QUORV", 1, &desc, &size));
             EXPECT_FALSE(img.note()->getNote("OTHER", 2, &desc, &size));  // the walk stops
         }},
        {"note with a huge descriptor size",
         [](vqtest::Image& f) { f.patchU32(f.noteOffset(".note", 1) + 4, 0xFFFFFFFDu); },
         [](Image& img) {
             void* desc = nullptr;
             uint32_t size = 0;
             // The first record still reads, and the second, whose descriptor size cannot fit, is
             // refused.
             EXPECT_TRUE(img.note()->getNote("QUORV", 1, &desc, &size));
             EXPECT_FALSE(img.note()->getNote("QUORV", 2, &desc, &size));
         }},
        {"note header cut by the section end",
         [](vqtest::Image& f) { f.shdr(".note").sh_size = 8; },
         [](Image& img) {
             void* desc = nullptr;
             uint32_t size = 0;
             // Eight bytes cannot hold a 12-byte note header, so nothing is found.
             EXPECT_FALSE(img.note()->getNote("QUORV", 1, &desc, &size));
         }},
        {"symbol table with a partial entry",
         [](vqtest::Image& f) { f.shdr(".symtab").sh_size -= 10; },
         [](Image& img) { EXPECT_LE(img.symtab()->symbolCount(), 5u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vqtest::Image fixture = vqtest::richImage();
        c.breakIt(fixture);
        ReadOnlyBytes bytes(fixture.bytes());
        std::unique_ptr<Image> img(NewElf64Image());
        // ASSERT: these images must open, since only the damaged record is meant to fail.
        ASSERT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
        walk(*img);
        c.check(*img);
    }
}

// Each failure is matched to the libelf step that refused it, and the log line shows which stage
// stopped the read.
TEST(ElfImageRead, UnreadableImagesFailWithALogLine) {
    std::vector<uint8_t> rich = vqtest::richImage().bytes();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"not an ELF image", std::vector<uint8_t>(200, 0x41), "gelf_getehdr failed"},
        {"cut inside the header", std::vector<uint8_t>(rich.begin(), rich.begin() + 40), "elf_begin(buffer) failed: "},
        {"section headers cut off", std::vector<uint8_t>(rich.begin(), rich.end() - 70), "Failed to get shdr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        std::unique_ptr<Image> img(NewElf64Image());
        EXPECT_FALSE(img->initAsBuffer(c.bytes.data(), c.bytes.size()));
        EXPECT_TRUE(log.contains(vqlog::err, c.message));
    }
    LogCapture log;
    std::unique_ptr<Image> img(NewElf64Image());
    // A null buffer fails at the same first step as a header cut short.
    EXPECT_FALSE(img->initAsBuffer(nullptr, 0));
    EXPECT_TRUE(log.contains(vqlog::err, "elf_begin(buffer) failed: "));
}

// A forged program-header count: libelf refuses the whole table, so the
// read ends after the first header it cannot give, not after 65534 of them.
TEST(ElfImageRead, ForgedProgramHeaderCountFailsAtTheFirstHeader) {
    vqtest::Image forged = vqtest::richImage();
    // The bytes built cannot hold 0xfffe program headers.
    forged.ehdr.e_phnum = 0xfffe;
    std::vector<uint8_t> bytes = forged.bytes();
    LogCapture log;
    std::unique_ptr<Image> img(NewElf64Image());
    EXPECT_FALSE(img->initAsBuffer(bytes.data(), bytes.size()));
    size_t failures = 0;
    // Counts the error lines that mention the program-header failure.
    for (const std::string& line : log.at(vqlog::err)) failures += line.find("gelf_getphdr failed") != std::string::npos;
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 2u);  // once while making segments, once in the final fill
}

TEST(ElfImageRead, ValidateChecksMagicThenVersion) {
    LogCapture log;
    std::unique_ptr<Image> fresh(NewElf64Image());
    // A fresh image holds no bytes, so Validate fails at the magic check and logs only that one
    // debug line, never reaching the version check.
    EXPECT_FALSE(fresh->Validate());
    EXPECT_EQ(std::vector<std::string>{"Invalid ELF magic\n"}, log.at(vqlog::debug));
}

// Real objects from the LLVM 14 toolchain, made in a temporary folder.
TEST(ElfImageRead, CompilerAndLinkerOutput) {
    // Both tools must run; otherwise the test fails rather than being skipped.
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kClang));
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kLld));
    vqtest::TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("k.c"),
                                  "int counter = 3;\nstatic int table[64];\n"
                                  "int kernel(int i) { return counter + table[i & 63]; }\n"));
    const std::string obj = dir.file("k.o"), lib = dir.file("k.so");
    // -fPIC gives the object relocations that the linker can place into a shared library.
    ASSERT_EQ(0, vqtest::run({vqtest::kClang, "-O1", "-fPIC", "-c", dir.file("k.c"), "-o", obj}).status);
    ASSERT_EQ(0, vqtest::run({vqtest::kLld, "-shared", obj, "-o", lib}).status);

    for (const std::string& path : {obj, lib}) {
        SCOPED_TRACE(path);
        char* data = nullptr;
        size_t size = 0;
        // LoadDataFromFile hands back a heap block, which the owner below releases with free.
        ASSERT_TRUE(LoadDataFromFile(&data, &size, path.c_str()));
        std::unique_ptr<char, void (*)(void*)> owner(data, free);
        // For toolchain output, the headers' size covers the whole file.
        EXPECT_EQ(size, ElfSize(data, size));
        EXPECT_TRUE(IsElfMagic(data, size));
        std::unique_ptr<Image> img(NewElf64Image());
        ASSERT_TRUE(img->initAsBuffer(data, size));
        walk(*img);
        Symbol* kernel = symbolNamed(*img, "kernel");
        ASSERT_NE(nullptr, kernel);
        EXPECT_EQ(static_cast<uint32_t>(STT_FUNC), kernel->type());
        ASSERT_NE(nullptr, kernel->section());
        EXPECT_EQ(".text", kernel->section()->Name());
        EXPECT_NE(nullptr, symbolNamed(*img, "counter"));
        // The relocatable object has no program headers, and every relocation in .rela.text
        // resolves to a symbol.
        if (path == obj) {
            EXPECT_EQ(0u, img->segmentCount());
            RelocationSection* rel = named(*img, ".rela.text")->asRelocationSection();
            ASSERT_NE(nullptr, rel);
            EXPECT_EQ(named(*img, ".text"), rel->targetSection());
            ASSERT_GT(rel->relocationCount(), 0u);
            for (size_t i = 0; i < rel->relocationCount(); ++i) EXPECT_NE(nullptr, rel->relocation(i)->symbol());
        } else {
            ASSERT_GT(img->segmentCount(), 0u);
            // In the shared library, kernel's value is its address, which lies in a segment and in
            // the very section the symbol names.
            EXPECT_NE(nullptr, img->segmentByVAddr(kernel->value()));
            EXPECT_EQ(kernel->section(), img->sectionByVAddr(kernel->value()));
            for (size_t i = 0; i < img->segmentCount(); ++i) {
                if (img->segment(i)->type() == PT_LOAD) {
                    EXPECT_NE(nullptr, img->segment(i)->data());
                }
            }
        }
    }
}
