/*
 * Builds one richly populated ELF image with the fixture writer and derives fuzzing seeds from it,
 * mostly by editing its headers or patching raw bytes after layout. richElf holds the description,
 * richImage lays it out, and elfImageSeeds pairs a name with the bytes of each variant. Each
 * broken variant starts from a fresh richImage, so no two edits reach the same seed.
 */
#include "support/elf_image_samples.h"

namespace vqtest {

ElfWriter richElf() {
    ElfWriter w(ET_DYN, kSampleMachine);
    w.header.e_flags = 0x30;
    w.header.e_ident[EI_ABIVERSION] = 2;

    Section& text = w.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
    for (uint8_t i = 0; i < 16; ++i) text.data.push_back(i);
    text.addralign = 16;
    Section& data = w.addSection(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE);
    const std::string letters = "abcdefghij";
    data.data.assign(letters.begin(), letters.end());
    data.addralign = 8;
    Section& bss = w.addSection(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE);
    bss.nobits_size = 128;
    bss.addralign = 16;

    w.addNote(".note", "QUORV", 1, {1, 2, 3, 4});
    w.addNote(".note", "QUORV", 2, {5, 6, 7, 8, 9});
    w.addNote(".note", "OTHER", 2, {0xAA});

    // The second PT_LOAD starts at .data's offset with address 0x2000. .bss has no explicit
    // address, so it gets 0x2000 plus its offset distance from .data.
    w.addSegment(PT_LOAD, PF_R | PF_X, {".text"}).vaddr = 0x1000;
    w.addSegment(PT_LOAD, PF_R | PF_W, {".data", ".bss"}).vaddr = 0x2000;
    w.addSegment(PT_NOTE, PF_R, {".note"});

    // With relative set, st_value becomes 4 plus the address .bss received from its segment.
    w.addSymbol("local_var", ".bss", 4, 4, STB_LOCAL, STT_OBJECT).relative = true;
    w.addSymbol("kern", ".text", 0, 16, STB_GLOBAL, STT_FUNC).relative = true;
    w.addSymbol("kern.kd", ".data", 0, 8, STB_GLOBAL, STT_OBJECT).relative = true;
    // The empty section name leaves st_shndx 0 until the explicit SHN_ABS replaces it. The value
    // is not offset by any address.
    w.addSymbol("abs_sym", "", 0x1234, 0, STB_GLOBAL, STT_NOTYPE).shndx = SHN_ABS;
    w.addSymbol("undef_sym");

    // Names resolve to symbol-table indices with locals first: local_var 1, kern 2, kern.kd 3,
    // abs_sym 4, undef_sym 5.
    w.addRela(".text", {{4, "kern.kd", 3, -8}, {8, "undef_sym", 5, 16}});
    return w;
}

Image richImage() { return richElf().build(); }

std::vector<std::pair<std::string, std::vector<uint8_t>>> elfImageSeeds() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
    seeds.emplace_back("rich", richImage().bytes());

    {
        // Has no symbols, relocations or segments, so the sections are only null, .text and
        // .shstrtab, and e_phoff stays 0.
        ElfWriter w(ET_REL, kSampleMachine);
        w.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR).data = {1, 2, 3, 4};
        seeds.emplace_back("minimal", w.build().bytes());
    }
    {
        Image img = richImage();
        img.ehdr.e_shstrndx = static_cast<uint16_t>(img.sectionIndex(".bss"));
        seeds.emplace_back("shstrndx_nobits", img.bytes());
    }
    {
        Image img = richImage();
        img.shdr(".symtab").sh_link = static_cast<uint32_t>(img.sectionIndex(".text"));
        // 999 lies beyond the nine sections this image has.
        img.shdr(".rela.text").sh_link = static_cast<uint32_t>(img.sectionIndex(".strtab"));
        img.shdr(".rela.text").sh_info = 999;
        seeds.emplace_back("bad_links", img.bytes());
    }
    {
        Image img = richImage();
        // Record 1 gets an n_namesz of 0xFFFFFFFF. Record 0 gets that value minus two as its
        // n_descsz, which sits 4 bytes into the note header.
        img.patchU32(img.noteOffset(".note", 1), 0xFFFFFFFF);
        img.patchU32(img.noteOffset(".note", 0) + 4, 0xFFFFFFFD);
        seeds.emplace_back("huge_notes", img.bytes());
    }
    {
        Image img = richImage();
        img.phdrs[1].p_offset = 0xFFFFFFFFFFFFFF00ull;
        img.phdrs[0].p_filesz = 1u << 30;
        seeds.emplace_back("bad_segments", img.bytes());
    }
    {
        Image img = richImage();
        Elf64_Shdr& str = img.shdr(".strtab");
        // The last byte of .strtab is the NUL that ends the final symbol name, so that name is
        // left unterminated.
        img.patch(str.sh_offset + str.sh_size - 1, {'X'});
        seeds.emplace_back("strtab_no_nul", img.bytes());
    }
    return seeds;
}

}  // namespace vqtest
