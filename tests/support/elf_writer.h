// A small ELF64 little-endian writer for test fixtures and fuzz corpora.
//
// It does not share code with the library: it lays out plain <elf.h>
// structures so that tests can build well-formed images and then break
// any field on purpose.
//
// Usage:
//
//   vqtest::ElfWriter w(ET_DYN, 253);
//   w.header.e_ident[EI_ABIVERSION] = 2;
//   auto& text = w.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR);
//   text.data = {0x00, 0x01, 0x02, 0x03};
//   text.addralign = 256;
//   auto& bss = w.addSection(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE);
//   bss.nobits_size = 128;
//   w.addSegment(PT_LOAD, PF_R | PF_X, {".text"});
//   w.addSegment(PT_LOAD, PF_R | PF_W, {".bss"}).vaddr = 0x2000;
//   w.addSymbol("k.kd", ".text", 0, 64, STB_GLOBAL, STT_OBJECT).relative = true;
//   w.addNote(".note", "NAME", 32, {0x80});
//   w.addRela(".text", {{0, "k.kd", 1, 0}});
//
//   vqtest::Image img = w.build();             // layout is fixed here
//   img.ehdr.e_shstrndx = 77;                  // header fields only lie
//   img.shdr(".text").sh_size = 1u << 30;
//   img.phdrs[0].p_filesz = 0;
//   img.patchU32(img.noteOffset(".note", 0), 0xffffffff);
//   std::vector<uint8_t> bytes = img.bytes();  // truncate as you like
//
// Layout: ELF header at 0, program headers right after it (when there are
// segments), section contents in section-index order each aligned to its
// sh_addralign (unless an offset is given), the section-header table last,
// aligned to 8. Section 0 is the null section. Generated sections follow
// the caller's ones: ".symtab" and ".strtab" (when there are symbols or a
// SHT_RELA section), then ".shstrtab".
//
// Mistakes in the description itself (a name that names nothing) throw
// std::invalid_argument from build().
#pragma once

#include <elf.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqtest {

// One relocation entry of a SHT_RELA section. The symbol is looked up by
// name in the generated symbol table ("" means index 0) unless sym_index
// is given.
struct Rela {
  Rela() = default;
  Rela(uint64_t offset_, std::string symbol_, uint32_t type_, int64_t addend_ = 0)
      : offset(offset_), symbol(std::move(symbol_)), type(type_), addend(addend_) {}

  uint64_t offset = 0;
  std::string symbol;
  uint32_t type = 0;
  int64_t addend = 0;
  std::optional<uint32_t> sym_index;
};

// One note record. namesz and descsz, when given, replace only the values
// written in the record header; the bytes written stay the name (with its
// terminating NUL, none when the name is empty) and the descriptor, each
// padded to a multiple of 4.
struct Note {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> desc;
  std::optional<uint32_t> namesz;
  std::optional<uint32_t> descsz;
};

struct Section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = 0;
  // Unset: computed from the first segment that covers the section, else 0.
  std::optional<uint64_t> addr;
  uint64_t addralign = 1;
  uint64_t entsize = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  std::string link_to;  // when set, sh_link = index of the section so named
  std::string info_to;  // when set, sh_info = index of the section so named
  std::vector<uint8_t> data;
  uint64_t nobits_size = 0;       // sh_size of a SHT_NOBITS section
  std::optional<uint64_t> offset; // explicit sh_offset (no alignment applied)
  std::vector<Rela> relocs;       // serialized after `data` (24 bytes each)
  std::vector<Note> notes;        // serialized after `data`
};

// A program header. With sections, p_offset, p_vaddr, p_paddr, p_filesz
// and p_memsz are computed from them (SHT_NOBITS counts in memory only);
// without, the explicit values below are used as they are.
struct Segment {
  uint32_t type = PT_LOAD;
  uint32_t flags = PF_R;
  uint64_t align = 0;  // 0: 0x1000 for PT_LOAD, else the largest sh_addralign
  std::vector<std::string> sections;
  // Start the segment at file offset 0, covering the ELF and program
  // headers (as the first PT_LOAD of a linked object does).
  bool from_start = false;
  // With sections: the segment's first address (default: its file offset,
  // or the first section's explicit addr; 0 when from_start). Unplaced
  // covered sections get addr = vaddr + (their offset - p_offset).
  std::optional<uint64_t> vaddr;
  // Without sections (with vaddr above):
  uint64_t offset = 0, paddr = 0, filesz = 0, memsz = 0;
};

struct Symbol {
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
  unsigned char bind = STB_GLOBAL;
  unsigned char type = STT_NOTYPE;
  unsigned char other = STV_DEFAULT;
  std::string section;            // "" = SHN_UNDEF unless shndx is set
  std::optional<uint16_t> shndx;  // explicit st_shndx (SHN_ABS, junk, ...)
  bool relative = false;          // st_value = value + the section's addr
};

// A laid-out image. ehdr, phdrs and shdrs may be edited freely before
// bytes(): they are written at the offsets the layout chose, whatever
// they now say; section contents never move.
class Image {
 public:
  Elf64_Ehdr ehdr{};
  std::vector<Elf64_Phdr> phdrs;
  std::vector<Elf64_Shdr> shdrs;

  std::vector<uint8_t> bytes() const;
  uint64_t size() const { return file_.size(); }

  // Where things landed (first section / symbol of that name; throws
  // std::invalid_argument when there is none).
  size_t sectionIndex(const std::string& name) const;
  Elf64_Shdr& shdr(const std::string& name) { return shdrs.at(sectionIndex(name)); }
  uint64_t sectionOffset(const std::string& name) const;  // file offset of its data
  uint64_t phdrTableOffset() const { return phoff_; }
  uint64_t shdrTableOffset() const { return shoff_; }
  uint32_t symbolIndex(const std::string& name) const;
  uint64_t symbolOffset(const std::string& name) const;  // of its Elf64_Sym
  uint64_t noteOffset(const std::string& section, size_t record) const;
  uint64_t relaOffset(const std::string& section, size_t entry) const;

  // Raw patches, applied in order after the headers are written; they may
  // reach past the end, which grows the image with zeros.
  void patch(uint64_t offset, const std::vector<uint8_t>& bytes);
  void patchU8(uint64_t offset, uint8_t v) { patch(offset, {v}); }
  void patchU16(uint64_t offset, uint16_t v);
  void patchU32(uint64_t offset, uint32_t v);
  void patchU64(uint64_t offset, uint64_t v);

 private:
  friend class ElfWriter;
  std::vector<uint8_t> file_;  // contents, headers not yet written
  uint64_t phoff_ = 0, shoff_ = 0, symtab_off_ = 0;
  std::vector<uint64_t> sec_off_;
  std::map<std::string, size_t> sec_index_;
  std::map<std::string, uint32_t> sym_index_;
  std::map<size_t, std::vector<uint64_t>> note_off_;  // by section index
  std::map<size_t, uint64_t> rela_off_;               // by section index
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> patches_;
};

class ElfWriter {
 public:
  // header is pre-filled: magic, ELFCLASS64, ELFDATA2LSB, EV_CURRENT,
  // e_type, e_machine, e_version 1 and the standard sizes. build() sets
  // e_phoff, e_phnum, e_shoff, e_shnum and e_shstrndx.
  explicit ElfWriter(uint16_t type = ET_REL, uint16_t machine = EM_NONE);

  Elf64_Ehdr header{};

  // References stay valid while more elements are added.
  Section& addSection(const std::string& name, uint32_t type = SHT_PROGBITS,
                      uint64_t flags = 0);
  Segment& addSegment(uint32_t type, uint32_t flags,
                      std::vector<std::string> sections = {});
  Symbol& addSymbol(const std::string& name, const std::string& section = "",
                    uint64_t value = 0, uint64_t size = 0,
                    unsigned char bind = STB_GLOBAL,
                    unsigned char type = STT_NOTYPE);
  // Appends a record to the section so named, creating a SHT_NOTE section
  // (sh_addralign 4) when there is none.
  Note& addNote(const std::string& section, const std::string& name,
                uint32_t type, std::vector<uint8_t> desc);
  // Adds a SHT_RELA section (default name ".rela" + target) linked to
  // ".symtab" with sh_info = the target's index.
  Section& addRela(const std::string& target, std::vector<Rela> entries,
                   const std::string& name = "");

  Section* findSection(const std::string& name);

  Image build() const;

 private:
  std::deque<Section> sections_;
  std::deque<Segment> segments_;
  std::deque<Symbol> symbols_;
};

}  // namespace vqtest
