// Checks the fixture writer against an independent reader (llvm-readelf).
#include "support/elf_writer.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vqtest::ElfWriter;
using vqtest::Image;

using vqtest::RunResult;
using vqtest::readelf;

// Plain substring search over readelf's combined output, so a symbol, section or note name
// containing "warning" or "error" would also trip the checks that use it.
bool has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

// A device code object: shared, machine 253, kernel descriptor in .rodata,
// a MessagePack note, three PT_LOAD segments and a PT_NOTE.
ElfWriter codeObject() {
  // readelf prints the machine and OS/ABI numbers in hex: 253 shows as "fd" and OS/ABI 64 as "40".
  ElfWriter w(ET_DYN, 253);
  w.header.e_ident[EI_OSABI] = 64;
  w.header.e_ident[EI_ABIVERSION] = 2;
  w.header.e_flags = 0x30;
  // The note type 32 appears as 0x20 in readelf's "Unknown note type" line, and the four
  // descriptor bytes give descsz 4.
  w.addNote(".note", "QUORV", 32, {0x81, 0xa1, 0x61, 0x01});  // {"a": 1}
  auto& ro = w.addSection(".rodata", SHT_PROGBITS, SHF_ALLOC);
  ro.addralign = 64;
  ro.data.assign(64, 0x11);
  auto& text = w.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
  text.addralign = 256;
  text.data.assign(16, 0x90);
  auto& data = w.addSection(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE);
  data.addralign = 8;
  data.data.assign(8, 0x22);
  w.addSection(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE).nobits_size = 0x100;
  auto& comment = w.addSection(".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS);
  comment.entsize = 1;
  comment.data = {'c', 'c', 0};
  // from_start makes this segment begin at file offset 0, so it covers the headers too: .note sits
  // at 0x120 (0x18 bytes), .rodata is pushed to the next 64-byte boundary 0x140, and 0x140 + 0x40
  // gives the 0x180 filesz checked later.
  w.addSegment(PT_LOAD, PF_R, {".note", ".rodata"}).from_start = true;
  // .text lands at file offset 0x200, the first 256-aligned offset after 0x180, but is given
  // address 0x1000.
  w.addSegment(PT_LOAD, PF_R | PF_X, {".text"}).vaddr = 0x1000;
  // .bss follows .data in memory at 0x2008 and adds 0x100 to memsz only: filesz 8, memsz 0x108.
  w.addSegment(PT_LOAD, PF_R | PF_W, {".data", ".bss"}).vaddr = 0x2000;
  w.addSegment(PT_NOTE, PF_R, {".note"});
  // With relative set, the value 0 is added to the section's final address, giving kern.kd 0x140,
  // kern 0x1000 and var 0x2000 in the symbol table.
  w.addSymbol("kern.kd", ".rodata", 0, 64, STB_GLOBAL, STT_OBJECT).relative = true;
  w.addSymbol("kern", ".text", 0, 16, STB_GLOBAL, STT_FUNC).relative = true;
  w.addSymbol("var", ".data", 0, 8, STB_GLOBAL, STT_OBJECT).relative = true;
  return w;
}

TEST(ElfWriter, CodeObjectParsesAsLaidOut) {
  Image img = codeObject().build();
  RunResult r = readelf(img.bytes(), {"--file-headers", "--sections", "--segments",
                                      "--symbols", "--notes"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "warning") || has(r.out, "error")) << r.out;

  EXPECT_LINE(r.out, "Type: DYN (Shared object file)");
  EXPECT_LINE(r.out, "Machine: fd");
  EXPECT_LINE(r.out, "OS/ABI: 40");
  EXPECT_LINE(r.out, "ABI Version: 2");
  EXPECT_LINE(r.out, "Flags: 0x30");
  EXPECT_LINE(r.out, "Number of program headers: 4");
  // The ten are null, .note, .rodata, .text, .data, .bss, .comment, .symtab, .strtab and
  // .shstrtab, which is why the symbols below report section indexes 2, 3 and 4.
  EXPECT_LINE(r.out, "Number of section headers: 10");  // null .. .shstrtab

  // Sections: addresses follow the segments' placement.
  const Elf64_Shdr& ro = img.shdr(".rodata");
  EXPECT_EQ(ro.sh_offset % 64, 0u);
  EXPECT_EQ(ro.sh_addr, ro.sh_offset);  // the first segment maps file offset 0 at address 0
  EXPECT_EQ(img.shdr(".text").sh_addr, 0x1000u);
  EXPECT_EQ(img.shdr(".text").sh_offset % 256, 0u);
  EXPECT_EQ(img.shdr(".data").sh_addr, 0x2000u);
  EXPECT_EQ(img.shdr(".bss").sh_addr, 0x2008u);
  EXPECT_LINE(r.out, ".note NOTE 0000000000000120 000120 000018 00 0 0 4");
  EXPECT_LINE(r.out, ".text PROGBITS 0000000000001000 000200 000010 00 AX 0 0 256");
  // NOBITS takes no file space, so .comment starts at the same offset 0x218, and .symtab is then
  // aligned up to 0x220.
  EXPECT_LINE(r.out, ".bss NOBITS 0000000000002008 000218 000100 00 WA 0 0 1");
  EXPECT_LINE(r.out, ".comment PROGBITS 0000000000000000 000218 000003 01 MS 0 0 1");
  // 0x60 is four 0x18-byte entries (null plus three symbols); link 8 is .strtab and info 1 means
  // no locals besides the null entry.
  EXPECT_LINE(r.out, ".symtab SYMTAB 0000000000000000 000220 000060 18 8 1 8");

  // Segments: offset, vaddr, paddr, filesz, memsz, flags, align.
  EXPECT_LINE(r.out, "LOAD 0x000000 0x0000000000000000 0x0000000000000000 0x000180 0x000180 R 0x1000");
  EXPECT_LINE(r.out, "LOAD 0x000200 0x0000000000001000 0x0000000000001000 0x000010 0x000010 R E 0x1000");
  EXPECT_LINE(r.out, "LOAD 0x000210 0x0000000000002000 0x0000000000002000 0x000008 0x000108 RW 0x1000");
  EXPECT_LINE(r.out, "NOTE 0x000120 0x0000000000000120 0x0000000000000120 0x000018 0x000018 R 0x4");

  // Symbols: values relative to their section's address.
  EXPECT_LINE(r.out, "1: 0000000000000140 64 OBJECT GLOBAL DEFAULT 2 kern.kd");
  EXPECT_LINE(r.out, "2: 0000000000001000 16 FUNC GLOBAL DEFAULT 3 kern");
  EXPECT_LINE(r.out, "3: 0000000000002000 8 OBJECT GLOBAL DEFAULT 4 var");

  // The note record: owner, descriptor size, type.
  EXPECT_LINE(r.out, "QUORV 0x00000004 Unknown note type: (0x00000020)");
  EXPECT_LINE(r.out, "description data: 81 a1 61 01");
}

TEST(ElfWriter, RelocatableSymbolsAndRelocations) {
  ElfWriter w(ET_REL, EM_X86_64);
  auto& text = w.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
  text.data.assign(32, 0xc3);
  text.addralign = 16;
  w.addSymbol("func", ".text", 0x10, 4, STB_GLOBAL, STT_FUNC);
  // Added after "func", yet the table must list locals first; sh_info 2 below is one past the last
  // local (null at 0, local at 1).
  w.addSymbol("local", ".text", 0x4, 0, STB_LOCAL, STT_NOTYPE);  // must move before globals
  // A name alone yields an undefined global NOTYPE symbol, shown as UND by readelf.
  w.addSymbol("ext");
  w.addSymbol("absval", "", 0x1234, 0, STB_WEAK, STT_OBJECT).shndx = SHN_ABS;
  // An empty symbol name gives symbol index 0. r_info packs symbol index into the high 32 bits:
  // "ext" at index 3 with type 1 prints as 0000000300000001.
  w.addRela(".text", {{0x8, "ext", R_X86_64_64, 8}, {0x14, "func", R_X86_64_PC32, -4},
                      {0x18, "", R_X86_64_NONE, 0}});

  Image img = w.build();
  EXPECT_EQ(img.symbolIndex("local"), 1u);
  EXPECT_EQ(img.symbolIndex("func"), 2u);
  EXPECT_EQ(img.shdr(".symtab").sh_info, 2u);
  EXPECT_EQ(img.shdr(".rela.text").sh_link, img.sectionIndex(".symtab"));
  EXPECT_EQ(img.shdr(".rela.text").sh_info, img.sectionIndex(".text"));
  // No segments were added, so the writer emits no program header table and leaves e_phoff at 0.
  EXPECT_EQ(img.ehdr.e_phnum, 0u);
  EXPECT_EQ(img.ehdr.e_phoff, 0u);

  RunResult r = readelf(img.bytes(), {"--symbols", "--relocs", "--sections"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "warning") || has(r.out, "error")) << r.out;
  EXPECT_LINE(r.out, "1: 0000000000000004 0 NOTYPE LOCAL DEFAULT 1 local");
  EXPECT_LINE(r.out, "2: 0000000000000010 4 FUNC GLOBAL DEFAULT 1 func");
  EXPECT_LINE(r.out, "3: 0000000000000000 0 NOTYPE GLOBAL DEFAULT UND ext");
  EXPECT_LINE(r.out, "4: 0000000000001234 0 OBJECT WEAK DEFAULT ABS absval");
  EXPECT_TRUE(has(r.out, "Relocation section '.rela.text' at offset 0x")) << r.out;
  EXPECT_LINE(r.out, "0000000000000008 0000000300000001 R_X86_64_64 0000000000000000 ext + 8");
  EXPECT_LINE(r.out, "0000000000000014 0000000200000002 R_X86_64_PC32 0000000000000010 func - 4");
  EXPECT_LINE(r.out, "0000000000000018 0000000000000000 R_X86_64_NONE");
  // Offset 0x60 is the 0x40 ELF header plus 32 bytes of .text; size 0x48 is three 0x18-byte Rela
  // entries, and link 3 and info 1 point at .symtab and .text.
  EXPECT_LINE(r.out, ".rela.text RELA 0000000000000000 000060 000048 18 I 3 1 8");
}

TEST(ElfWriter, OverridesAndQueriesHitTheirTargets) {
  ElfWriter w = codeObject();
  // The returned record is edited after creation, so descsz claims 0x1000 while only five
  // descriptor bytes are written.
  w.addNote(".note", "X", 7, {1, 2, 3, 4, 5}).descsz = 0x1000;  // lies about its size
  Image img = w.build();
  std::vector<uint8_t> good = img.bytes();
  // memcpy reads from arbitrary offsets without relying on the buffer's alignment.
  auto u64 = [](const std::vector<uint8_t>& b, uint64_t off) {
    uint64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
  };
  auto u32 = [](const std::vector<uint8_t>& b, uint64_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  };

  // Queries point at what was placed there.
  EXPECT_EQ(good.size(), img.size());
  // 0x20 and 0x28 are the e_phoff and e_shoff positions in the 64-bit ELF header.
  EXPECT_EQ(u64(good, 0x20), img.phdrTableOffset());  // e_phoff
  EXPECT_EQ(u64(good, 0x28), img.shdrTableOffset());  // e_shoff
  EXPECT_EQ(u64(good, img.symbolOffset("var") + 8), img.shdr(".data").sh_addr);  // st_value
  EXPECT_EQ(good[img.sectionOffset(".rodata")], 0x11);
  uint64_t note1 = img.noteOffset(".note", 1);
  EXPECT_EQ(u32(good, note1), 2u);         // "X\0"
  EXPECT_EQ(u32(good, note1 + 4), 0x1000u);  // descsz override
  EXPECT_EQ(u32(good, note1 + 8), 7u);
  EXPECT_EQ(good[note1 + 12], 'X');
  EXPECT_EQ(good[note1 + 16], 1);  // name padded to 4
  // The second record is 12 header bytes, "X\0" padded to 4, and five descriptor bytes padded to
  // 8, so 24 bytes.
  EXPECT_EQ(img.shdr(".note").sh_size, 0x18u + 24u);

  // Header, section-header and program-header edits only change the
  // headers; contents stay where they were laid out.
  img.ehdr.e_shstrndx = 99;
  img.ehdr.e_ident[EI_CLASS] = ELFCLASS32;
  img.shdr(".text").sh_offset = 0x7fffffff;
  img.phdrs[1].p_filesz = 0x10000;
  img.patchU32(img.sectionOffset(".data"), 0xdeadbeef);
  // Writing at size()+4 past the end extends the image by five bytes, as checked below.
  img.patch(img.size() + 4, {0xab});  // grows the image
  std::vector<uint8_t> bad = img.bytes();
  ASSERT_EQ(bad.size(), good.size() + 5);
  EXPECT_EQ(bad[4], ELFCLASS32);
  // 0x3e is e_shstrndx within the 64-bit ELF header.
  EXPECT_EQ(bad[0x3e], 99);
  uint64_t text_hdr = img.shdrTableOffset() + img.sectionIndex(".text") * sizeof(Elf64_Shdr);
  // sh_offset sits 24 bytes into an Elf64_Shdr.
  EXPECT_EQ(u64(bad, text_hdr + 24), 0x7fffffffu);
  // p_filesz sits 32 bytes into an Elf64_Phdr, and index 1 is the second segment.
  EXPECT_EQ(u64(bad, img.phdrTableOffset() + sizeof(Elf64_Phdr) + 32), 0x10000u);
  EXPECT_EQ(u32(bad, img.sectionOffset(".data")), 0xdeadbeefu);
  EXPECT_EQ(bad.back(), 0xab);
  // sectionOffset still reports the laid-out position, so the bogus sh_offset written above did
  // not move .text's bytes.
  EXPECT_EQ(bad[img.sectionOffset(".text")], 0x90);

  // An independent reader sees the damage.
  img.ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  // The status is not asserted because readelf is expected to report errors here; index 1 is
  // .note, whose second record overflows through its descsz.
  RunResult r = readelf(img.bytes(), {"--sections", "--notes"});
  EXPECT_TRUE(has(r.out, "section header string table index 99 does not exist")) << r.out;
  EXPECT_TRUE(has(r.out, "unable to read notes from the SHT_NOTE section with index 1: "
                          "ELF note overflows container")) << r.out;
}

// Names are resolved when build runs or when the built Image is queried, not when they are added,
// and an unresolved name throws std::invalid_argument.
TEST(ElfWriter, NamesThatNameNothingThrow) {
  ElfWriter seg;
  seg.addSegment(PT_LOAD, PF_R, {".missing"});
  EXPECT_THROW(seg.build(), std::invalid_argument);
  ElfWriter rel;
  rel.addSection(".text");
  // "nobody" was never added as a symbol; the type is the raw number 1.
  rel.addRela(".text", {{0, "nobody", 1, 0}});
  EXPECT_THROW(rel.build(), std::invalid_argument);
  ElfWriter ok;
  EXPECT_THROW(ok.build().sectionIndex(".nope"), std::invalid_argument);
}

}  // namespace
