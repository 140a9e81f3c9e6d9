/*
 * Describes an ELF64 file through sections, segments, symbols, notes and relocations, then lays it
 * all out once in build(). build appends the generated tables, orders the symbols, serializes
 * relocations and notes into section data, and assigns file offsets. It then derives program
 * headers, fills the symbol table and fills in the section headers. The resulting Image keeps
 * content bytes apart from the header structures. bytes() writes the possibly edited headers at
 * the offsets chosen by the layout, then applies raw patches in the order they were recorded. Any
 * name that matches nothing throws std::invalid_argument.
 */
#include "support/elf_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vqtest {

// Structures are memcpy'd from host memory while the header declares ELFDATA2LSB, so the output is
// correct only on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the writer copies host structures as little-endian ELF");

namespace {

// Grows the buffer with zeros to cover [off, off+n) before copying, so writes past the end extend
// the image. The copy is skipped when n is 0.
void put(std::vector<uint8_t>& out, uint64_t off, const void* src, size_t n) {
  if (out.size() < off + n) out.resize(off + n, 0);
  if (n != 0) std::memcpy(out.data() + off, src, n);
}

template <typename T>
void append(std::vector<uint8_t>& out, const T& v) {
  put(out, out.size(), &v, sizeof(v));
}

// An alignment of 0 or 1 leaves v unchanged. Otherwise v rounds up to a multiple of a, which need
// not be a power of two: alignUp(70, 16) = 85 / 16 * 16 = 80.
uint64_t alignUp(uint64_t v, uint64_t a) {
  return a <= 1 ? v : (v + a - 1) / a * a;
}

void pad4(std::vector<uint8_t>& out) { out.resize(alignUp(out.size(), 4), 0); }

// Every empty string maps to offset 0, the NUL that each table is created with. Repeated names are
// appended again rather than shared.
uint32_t addString(std::vector<uint8_t>& table, const std::string& s) {
  if (s.empty()) return 0;
  uint32_t at = static_cast<uint32_t>(table.size());
  table.insert(table.end(), s.begin(), s.end());
  table.push_back(0);
  return at;
}

[[noreturn]] void fail(const std::string& what, const std::string& name) {
  throw std::invalid_argument("elf_writer: " + what + " \"" + name + "\"");
}

}  // namespace

// ---------------------------------------------------------------- Image

std::vector<uint8_t> Image::bytes() const {
  // Headers go in after the contents and patches go in last, so a patch can also overwrite a
  // header field. Header positions come from phoff_ and shoff_, never from the possibly edited
  // e_phoff or e_shoff.
  std::vector<uint8_t> out = file_;
  put(out, 0, &ehdr, sizeof(ehdr));
  for (size_t i = 0; i < phdrs.size(); ++i)
    put(out, phoff_ + i * sizeof(Elf64_Phdr), &phdrs[i], sizeof(Elf64_Phdr));
  for (size_t i = 0; i < shdrs.size(); ++i)
    put(out, shoff_ + i * sizeof(Elf64_Shdr), &shdrs[i], sizeof(Elf64_Shdr));
  for (const auto& p : patches_) put(out, p.first, p.second.data(), p.second.size());
  return out;
}

size_t Image::sectionIndex(const std::string& name) const {
  auto it = sec_index_.find(name);
  if (it == sec_index_.end()) fail("no section", name);
  return it->second;
}

uint64_t Image::sectionOffset(const std::string& name) const {
  // The index comes from sec_index_, which build fills only with indices that exist in sec_off_.
  return sec_off_.at(sectionIndex(name));
}

uint32_t Image::symbolIndex(const std::string& name) const {
  auto it = sym_index_.find(name);
  if (it == sym_index_.end()) fail("no symbol", name);
  return it->second;
}

uint64_t Image::symbolOffset(const std::string& name) const {
  // Index 0 is the null symbol, so named symbols start one Elf64_Sym (24 bytes) into the table.
  return symtab_off_ + uint64_t{symbolIndex(name)} * sizeof(Elf64_Sym);
}

uint64_t Image::noteOffset(const std::string& section, size_t record) const {
  // record counts from 0, in the order of the addNote calls for that section.
  auto it = note_off_.find(sectionIndex(section));
  if (it == note_off_.end() || record >= it->second.size())
    fail("no such note record in", section);
  return it->second[record];
}

uint64_t Image::relaOffset(const std::string& section, size_t entry) const {
  auto it = rela_off_.find(sectionIndex(section));
  if (it == rela_off_.end()) fail("no relocations in", section);
  // The result is plain arithmetic from the table start: entry 2 lies 48 bytes in.
  return it->second + entry * sizeof(Elf64_Rela);
}

void Image::patch(uint64_t offset, const std::vector<uint8_t>& bytes) {
  // Only recorded here. Patches are applied in bytes(), where a later patch overwrites an earlier
  // one at the same offset.
  patches_.emplace_back(offset, bytes);
}

void Image::patchU16(uint64_t offset, uint16_t v) {
  // The low byte comes first, matching ELFDATA2LSB.
  patch(offset, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}

void Image::patchU32(uint64_t offset, uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  patch(offset, b);
}

void Image::patchU64(uint64_t offset, uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  patch(offset, b);
}

// ------------------------------------------------------------ ElfWriter

ElfWriter::ElfWriter(uint16_t type, uint16_t machine) {
  // header was zero-initialised, so EI_OSABI, EI_ABIVERSION and e_flags stay 0 unless the caller
  // sets them.
  header.e_ident[EI_MAG0] = ELFMAG0;
  header.e_ident[EI_MAG1] = ELFMAG1;
  header.e_ident[EI_MAG2] = ELFMAG2;
  header.e_ident[EI_MAG3] = ELFMAG3;
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
}

Section& ElfWriter::addSection(const std::string& name, uint32_t type,
                               uint64_t flags) {
  Section& s = sections_.emplace_back();
  s.name = name;
  s.type = type;
  s.flags = flags;
  return s;
}

Segment& ElfWriter::addSegment(uint32_t type, uint32_t flags,
                               std::vector<std::string> sections) {
  Segment& p = segments_.emplace_back();
  p.type = type;
  p.flags = flags;
  p.sections = std::move(sections);
  return p;
}

Symbol& ElfWriter::addSymbol(const std::string& name, const std::string& section,
                             uint64_t value, uint64_t size, unsigned char bind,
                             unsigned char type) {
  Symbol& s = symbols_.emplace_back();
  s.name = name;
  s.section = section;
  s.value = value;
  s.size = size;
  s.bind = bind;
  s.type = type;
  return s;
}

Section* ElfWriter::findSection(const std::string& name) {
  // Returns the first section with that name.
  for (Section& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

Note& ElfWriter::addNote(const std::string& section, const std::string& name,
                         uint32_t type, std::vector<uint8_t> desc) {
  Section* s = findSection(section);
  if (s == nullptr) {
    // A section that already exists is used whatever its type. A newly created one has no flags.
    s = &addSection(section, SHT_NOTE);
    s->addralign = 4;
  }
  Note& n = s->notes.emplace_back();
  n.name = name;
  n.type = type;
  n.desc = std::move(desc);
  return n;
}

Section& ElfWriter::addRela(const std::string& target, std::vector<Rela> entries,
                            const std::string& name) {
  // SHF_INFO_LINK marks sh_info as holding a section index. ".symtab" and the target are resolved
  // only in build(), which throws if the target is absent.
  Section& s = addSection(name.empty() ? ".rela" + target : name, SHT_RELA,
                          SHF_INFO_LINK);
  s.addralign = 8;
  s.entsize = sizeof(Elf64_Rela);
  s.link_to = ".symtab";
  s.info_to = target;
  s.relocs = std::move(entries);
  return s;
}

Image ElfWriter::build() const {
  Image img;

  // Full section list: null, the caller's, then the generated tables.
  std::vector<Section> secs(1);
  // The caller's sections are copied so that build() stays const. Element 0 is the null section,
  // and every later loop starts at 1.
  secs.insert(secs.end(), sections_.begin(), sections_.end());
  // A symbol table is also generated when a SHT_RELA section exists but no symbols do, so the rela
  // section's ".symtab" link still resolves.
  bool want_symtab = !symbols_.empty() ||
                     std::any_of(secs.begin(), secs.end(), [](const Section& s) {
                       return s.type == SHT_RELA;
                     });
  size_t symtab_ndx = 0, strtab_ndx = 0;
  if (want_symtab) {
    symtab_ndx = secs.size();
    Section& st = secs.emplace_back();
    st.name = ".symtab";
    st.type = SHT_SYMTAB;
    st.addralign = 8;
    st.entsize = sizeof(Elf64_Sym);
    strtab_ndx = secs.size();
    Section& str = secs.emplace_back();
    str.name = ".strtab";
    str.type = SHT_STRTAB;
  }
  size_t shstrtab_ndx = secs.size();
  secs.emplace_back().name = ".shstrtab";
  secs.back().type = SHT_STRTAB;

  // emplace keeps the first index for a repeated name, so every lookup by name reaches the first
  // such section.
  for (size_t i = 1; i < secs.size(); ++i) img.sec_index_.emplace(secs[i].name, i);
  auto sectionNamed = [&](const std::string& name) -> size_t {
    auto it = img.sec_index_.find(name);
    if (it == img.sec_index_.end()) fail("no section", name);
    return it->second;
  };

  // Symbols: locals first, as the symbol table's sh_info requires.
  std::vector<const Symbol*> syms;
  for (const Symbol& s : symbols_) syms.push_back(&s);
  // Being stable, the partition keeps the callers' relative order among locals and among globals.
  std::stable_partition(syms.begin(), syms.end(),
                        [](const Symbol* s) { return s->bind == STB_LOCAL; });
  // This ends up as one past the last local's index, or 1 when there are no locals. In the rich
  // sample, local_var is index 1, so the first global is 2.
  uint32_t first_global = 1;
  for (size_t i = 0; i < syms.size(); ++i) {
    img.sym_index_.emplace(syms[i]->name, static_cast<uint32_t>(i + 1));
    if (syms[i]->bind == STB_LOCAL) first_global = static_cast<uint32_t>(i + 2);
  }

  // Contents of the caller's sections: data, then relocations, then notes.
  std::map<size_t, std::vector<uint64_t>> note_rel;  // offsets within data
  std::map<size_t, uint64_t> rela_rel;
  // Only the caller's sections are visited; the generated tables carry no relocations or notes.
  for (size_t i = 1; i <= sections_.size(); ++i) {
    Section& s = secs[i];
    if (!s.relocs.empty()) {
      // Relocations are appended after any existing data, and this offset records where they
      // start.
      rela_rel[i] = s.data.size();
      for (const Rela& r : s.relocs) {
        uint32_t sym = 0;
        // An explicit sym_index wins and is not checked. An empty name gives 0. Otherwise the name
        // must match a symbol, or build throws.
        if (r.sym_index) {
          sym = *r.sym_index;
        } else if (!r.symbol.empty()) {
          auto it = img.sym_index_.find(r.symbol);
          if (it == img.sym_index_.end()) fail("relocation against unknown symbol", r.symbol);
          sym = it->second;
        }
        Elf64_Rela e{};
        e.r_offset = r.offset;
        // The symbol index goes into the high 32 bits and the type into the low 32 bits.
        e.r_info = ELF64_R_INFO(uint64_t{sym}, uint64_t{r.type});
        e.r_addend = r.addend;
        append(s.data, e);
      }
    }
    for (const Note& n : s.notes) {
      // Each recorded offset is where the record header starts, relative to the section data.
      note_rel[i].push_back(s.data.size());
      Elf64_Nhdr h{};
      // The default size is the name length plus its NUL, e.g. 6 for "QUORV". Records of the rich
      // sample therefore begin at 0, 24 and 52: a 12-byte header, a name padded to 8 and a
      // descriptor padded to 4.
      h.n_namesz = n.namesz ? *n.namesz
                            : (n.name.empty() ? 0 : static_cast<uint32_t>(n.name.size() + 1));
      h.n_descsz = n.descsz ? *n.descsz : static_cast<uint32_t>(n.desc.size());
      h.n_type = n.type;
      append(s.data, h);
      if (!n.name.empty()) {
        s.data.insert(s.data.end(), n.name.begin(), n.name.end());
        s.data.push_back(0);
        pad4(s.data);
      }
      s.data.insert(s.data.end(), n.desc.begin(), n.desc.end());
      pad4(s.data);
    }
  }

  // String tables; the symbol table is sized now and filled after layout.
  std::vector<uint8_t> shstr(1, 0);
  std::vector<uint32_t> sh_name(secs.size(), 0);
  // .shstrtab's own name is included because its index is already in secs.
  for (size_t i = 1; i < secs.size(); ++i) sh_name[i] = addString(shstr, secs[i].name);
  secs[shstrtab_ndx].data = shstr;
  std::vector<uint32_t> st_name(syms.size(), 0);
  if (want_symtab) {
    std::vector<uint8_t> str(1, 0);
    for (size_t i = 0; i < syms.size(); ++i) st_name[i] = addString(str, syms[i]->name);
    secs[strtab_ndx].data = str;
    // The table is zero-filled for every symbol plus the null entry, so its size is fixed before
    // layout. Entries are written after the segment addresses are known.
    secs[symtab_ndx].data.assign((syms.size() + 1) * sizeof(Elf64_Sym), 0);
  }

  // File layout.
  auto fileSize = [](const Section& s) -> uint64_t {
    return s.type == SHT_NOBITS ? 0 : s.data.size();
  };
  auto memSize = [](const Section& s) -> uint64_t {
    return s.type == SHT_NOBITS ? s.nobits_size : s.data.size();
  };
  uint64_t cursor = sizeof(Elf64_Ehdr);
  if (!segments_.empty()) {
    img.phoff_ = cursor;
    cursor += segments_.size() * sizeof(Elf64_Phdr);
  }
  img.sec_off_.assign(secs.size(), 0);
  // An explicit offset is used unaligned and may overlap other data. cursor only grows, so a
  // section placed earlier never pulls the later ones back. In the rich sample, .text lands at 240
  // after 64 header bytes and three 56-byte program headers, and .data lands at 256.
  for (size_t i = 1; i < secs.size(); ++i) {
    const Section& s = secs[i];
    uint64_t off = s.offset ? *s.offset : alignUp(cursor, s.addralign);
    img.sec_off_[i] = off;
    cursor = std::max(cursor, off + fileSize(s));
  }
  img.shoff_ = alignUp(cursor, 8);

  // Segments: PT_LOAD first, so that the others see the addresses it gave.
  std::vector<std::optional<uint64_t>> addr(secs.size());
  for (size_t i = 1; i < secs.size(); ++i) addr[i] = secs[i].addr;
  // phdrs keep the caller's segment order even though they are filled in a different order.
  img.phdrs.resize(segments_.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].type == PT_LOAD) order.push_back(i);
  for (size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i].type != PT_LOAD) order.push_back(i);
  for (size_t pi : order) {
    const Segment& seg = segments_[pi];
    Elf64_Phdr& ph = img.phdrs[pi];
    ph.p_type = seg.type;
    ph.p_flags = seg.flags;
    // Without sections, every field is taken as given: vaddr defaults to 0, and align defaults to
    // 0x1000 for PT_LOAD or 1 otherwise.
    if (seg.sections.empty()) {
      ph.p_offset = seg.offset;
      ph.p_vaddr = seg.vaddr.value_or(0);
      ph.p_paddr = seg.paddr;
      ph.p_filesz = seg.filesz;
      ph.p_memsz = seg.memsz;
      ph.p_align = seg.align ? seg.align : (seg.type == PT_LOAD ? 0x1000 : 1);
      continue;
    }
    std::vector<size_t> covered;
    for (const std::string& n : seg.sections) covered.push_back(sectionNamed(n));
    // The anchor is the covered section with the lowest file offset, not the first one listed. On
    // a tie, the earliest listed wins.
    size_t first = *std::min_element(covered.begin(), covered.end(), [&](size_t a, size_t b) {
      return img.sec_off_[a] < img.sec_off_[b];
    });
    uint64_t start = seg.from_start ? 0 : img.sec_off_[first];
    uint64_t base = seg.from_start ? 0 : start;
    // Precedence is the segment's vaddr, then the anchor's address minus its distance from start,
    // then the file offset itself. The rich PT_NOTE has none of the first two, so its address
    // equals .note's offset.
    if (seg.vaddr)
      base = *seg.vaddr;
    else if (addr[first])
      base = *addr[first] - (img.sec_off_[first] - start);
    uint64_t file_end = start, mem_end = base, max_align = 1;
    for (size_t i : covered) {
      // Sections that already have an address keep it. The rich .bss sits 16 bytes after .data and
      // so gets 0x2010.
      if (!addr[i]) addr[i] = base + (img.sec_off_[i] - start);
      // NOBITS sections extend only memsz. The rich data segment therefore has filesz 10 and memsz
      // 0x2010 + 128 - 0x2000 = 144.
      if (fileSize(secs[i]) != 0)
        file_end = std::max(file_end, img.sec_off_[i] + fileSize(secs[i]));
      mem_end = std::max(mem_end, *addr[i] + memSize(secs[i]));
      max_align = std::max(max_align, secs[i].addralign);
    }
    ph.p_offset = start;
    ph.p_vaddr = ph.p_paddr = base;
    ph.p_filesz = file_end - start;
    ph.p_memsz = std::max(mem_end - base, ph.p_filesz);
    ph.p_align = seg.align ? seg.align : (seg.type == PT_LOAD ? 0x1000 : max_align);
  }

  // Symbol table contents.
  if (want_symtab) {
    std::vector<uint8_t>& tab = secs[symtab_ndx].data;
    for (size_t i = 0; i < syms.size(); ++i) {
      const Symbol& s = *syms[i];
      Elf64_Sym e{};
      e.st_name = st_name[i];
      e.st_info = ELF64_ST_INFO(s.bind, s.type);
      e.st_other = s.other;
      e.st_value = s.value;
      e.st_size = s.size;
      // A named section supplies st_shndx, and relative adds that section's address, or 0 if it
      // has none. An explicit shndx then replaces the index but leaves the value.
      if (!s.section.empty()) {
        size_t ndx = sectionNamed(s.section);
        e.st_shndx = static_cast<uint16_t>(ndx);
        if (s.relative) e.st_value += addr[ndx].value_or(0);
      }
      if (s.shndx) e.st_shndx = *s.shndx;
      put(tab, (i + 1) * sizeof(Elf64_Sym), &e, sizeof(e));
    }
    img.symtab_off_ = img.sec_off_[symtab_ndx];
  }

  // Section headers and contents.
  img.shdrs.resize(secs.size());
  // Zero-filled up to the end of the section-header table. The headers themselves are written
  // later by bytes().
  img.file_.assign(img.shoff_ + secs.size() * sizeof(Elf64_Shdr), 0);
  for (size_t i = 1; i < secs.size(); ++i) {
    const Section& s = secs[i];
    Elf64_Shdr& sh = img.shdrs[i];
    sh.sh_name = sh_name[i];
    sh.sh_type = s.type;
    sh.sh_flags = s.flags;
    sh.sh_addr = addr[i].value_or(0);
    sh.sh_offset = img.sec_off_[i];
    sh.sh_size = memSize(s);
    // A name in link_to or info_to takes precedence over the numeric link or info.
    sh.sh_link = s.link_to.empty() ? s.link : static_cast<uint32_t>(sectionNamed(s.link_to));
    sh.sh_info = s.info_to.empty() ? s.info : static_cast<uint32_t>(sectionNamed(s.info_to));
    sh.sh_addralign = s.addralign;
    sh.sh_entsize = s.entsize;
    if (s.type != SHT_NOBITS) put(img.file_, img.sec_off_[i], s.data.data(), s.data.size());
  }
  if (want_symtab) {
    // Set after the loop, so these values replace any link or info given for the table.
    img.shdrs[symtab_ndx].sh_link = static_cast<uint32_t>(strtab_ndx);
    img.shdrs[symtab_ndx].sh_info = first_global;
  }
  // Offsets relative to each section become file offsets now that the sections are placed.
  for (auto& [ndx, rel] : note_rel)
    for (uint64_t r : rel) img.note_off_[ndx].push_back(img.sec_off_[ndx] + r);
  for (auto& [ndx, rel] : rela_rel) img.rela_off_[ndx] = img.sec_off_[ndx] + rel;

  // Only the five layout fields are overwritten. e_phoff stays 0 when there are no segments.
  img.ehdr = header;
  img.ehdr.e_phoff = img.phoff_;
  img.ehdr.e_phnum = static_cast<uint16_t>(segments_.size());
  img.ehdr.e_shoff = img.shoff_;
  img.ehdr.e_shnum = static_cast<uint16_t>(secs.size());
  img.ehdr.e_shstrndx = static_cast<uint16_t>(shstrtab_ndx);
  return img;
}

}  // namespace vqtest
