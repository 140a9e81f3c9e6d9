// ELF image layer: ELF64 images over libelf.
//
// An image is made with NewElf64Image() and opened over bytes that lie in
// host memory with initAsBuffer(data, size). The bytes are not copied: they
// must outlive the image and stay unchanged, and the layer never writes into
// them (they may be read-only). Every record is checked against the length
// held, so images from anywhere can be read: a malformed table yields empty
// answers or null pointers, never a read outside the bytes. Only
// ELFCLASS64 ELFDATA2LSB images with their counts in e_shnum, e_shstrndx
// and e_phnum are read: another class or byte order, and extended section
// or program-header numbering (the counts in section 0), are refused by
// initAsBuffer with an err line.
//
// After initAsBuffer the image answers queries only:
//   image   -> Machine, Type, EFlags, ABIVersion, Validate, data, size
//           -> segmentCount / segment(i) / segmentByVAddr(a)
//           -> sectionCount / section(i) (null for an empty slot, index 0)
//           -> shstrtab / strtab / symtab / note (the section-header string
//              table at e_shstrndx, and the sections named exactly
//              ".strtab", ".symtab", ".note"; when the image has none, an
//              empty table made while reading: a layer object only, appended
//              after the read sections, in which look-ups find nothing)
//   section -> type, flags, Name, addr, offset, size, getData, segment,
//              asRelocationSection; note sections (type SHT_NOTE) are
//              NoteSection (getNote); symbol tables SymbolTable; string
//              tables StringTable; SHT_RELA tables RelocationSection
//   symbol  -> index, type, binding, shndx, size, value, other, name, section
//   reloc   -> type, symbolIndex, symbol, offset, addend, section
// Queries make nothing and change nothing, so once read, an image may be
// queried from several threads at once as long as none of them adds to it.
//
// Pointers handed out (sections, segments, symbols, relocations, strings in
// read tables) stay valid until the image is deleted or opened again with
// initAsBuffer, which starts from a clean image. Strings in a table's added
// part stay valid until the next addition to that table.
//
// The building side (add*, relocationSection, updateAddr, segment layout,
// Freeze) works on images the layer owns, made with GElfImage::initAsFile and
// written to that file by Freeze. On an image opened over the caller's bytes
// the operations that would write into those bytes (Freeze, updateAddr,
// segment layout, Symbol::setValue / setSize) refuse with an err line.
//
// Failures are logged through g_vqCompilerLogger: libelf failures as
// "Error: <step>: <libelf message>" at err; internal checks through
// VQC_ASSERT ("ASSERT: <condition> <function>").
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vqc {
namespace elf {

class Image;
class Section;
class StringTable;
class SymbolTable;
class NoteSection;
class RelocationSection;
class Segment;
class Symbol;
class Relocation;

class GElfImage;
class GElfSection;
class GElfStringTable;
class GElfSymbolTable;
class GElfNoteSection;
class GElfRelocationSection;
class GElfSegment;
class GElfSymbol;
class GElfRelocation;

// ---------------------------------------------------------------------------
// Free functions.

// A new, empty ELF64 image; the caller owns it (delete through Image*).
Image* NewElf64Image();

// Owner of a libelf descriptor (an image, an archive or one of its
// members), released with elf_end.
struct ElfEnd {
    void operator()(Elf* e) const noexcept { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfEnd>;

// True when p starts with 0x7F 'E' 'L' 'F'. Compared byte by byte up to the
// first mismatch, so a NUL-terminated text shorter than four bytes is never
// read past its NUL. The bounded form reads at most `length` bytes.
bool IsElfMagic(const char* p);
bool IsElfMagic(const char* p, size_t length);

// Size of the ELF64 image at p from its headers: the end of the section that
// starts last in the file, when it starts after the section-header table (a
// SHT_NOBITS section ends where it starts); otherwise the end of the
// section-header table (e_shoff with no sections). Program headers are not
// consulted. 0 for a null p, an e_version other than 1, an e_shentsize other
// than 64 (when there are sections) or sizes that overflow 64 bits.
// The bounded form also answers 0 when fewer than 64 bytes are held or the
// section-header table ends past `length`; it reads only within `length`.
// (The result may exceed `length` when a section's contents do.) Use it
// whenever the length is known; the unbounded form trusts the headers.
uint64_t ElfSize(const void* p);
uint64_t ElfSize(const void* p, size_t length);

// e_type / e_machine of an ELF64 header in host byte order; 0 for a null p,
// e_version other than 1, or (bounded form) fewer than 24 bytes held.
uint16_t ElfType(const void* p);
uint16_t ElfType(const void* p, size_t length);
uint16_t ElfMachine(const void* p);
uint16_t ElfMachine(const void* p, size_t length);

// The one form images are read in: ELFCLASS64 with ELFDATA2LSB (the
// platform is little-endian), as EI_CLASS and EI_DATA of the EI_NIDENT
// identification bytes at ident say. The magic is not looked at; the
// caller holds the EI_NIDENT bytes. (The probes above check no class.)
bool IsElf64Lsb(const unsigned char* ident);
// The class and byte order of the identification at ident for a log line:
// "ELFCLASS32 ELFDATA2LSB", "ELFCLASS64 ELFDATA2MSB", "EI_CLASS 7
// ELFDATA2LSB" (a value without a name), ...
std::string ElfFormName(const unsigned char* ident);
// e_machine of the header at ident (EI_NIDENT + 4 bytes held) in the byte
// order its EI_DATA names (little-endian unless ELFDATA2MSB).
uint16_t ElfMachineAsStored(const unsigned char* ident);

// The name of a note record whose name field holds namesz bytes at name:
// empty for namesz 0, the first namesz - 1 bytes when the last one is NUL,
// all namesz bytes otherwise. Reads exactly namesz bytes.
std::string GetNoteString(uint32_t namesz, const char* name);

// value rounded up to a multiple of align (a power of two). An align of 0
// or one that is not a power of two is a caller error (asserted); 0 yields 0.
uint64_t alignUp(uint64_t value, uint64_t align);

// ---------------------------------------------------------------------------
// Bytes: either a view of bytes it neither owns nor changes (size given at
// construction not 0), or an owned growable vector.
class Buffer {
public:
    typedef size_t size_type;

    Buffer();                                              // empty, owned
    Buffer(const void* ptr, size_type size, size_type align);  // view (owned when size is 0)

    const unsigned char* raw() const { return isConst() ? ptr_ : data_.data(); }
    // Writable first byte of an owned buffer; null for a view.
    unsigned char* mutableRaw() { return isConst() ? nullptr : data_.data(); }
    size_type size() const { return isConst() ? size_ : data_.size(); }
    bool isConst() const { return size_ != 0; }
    bool isEmpty() const { return size() == 0; }
    // Largest alignment requested so far (owned) or reported for the view.
    size_type align() const { return align_; }
    bool has(size_type offset) const { return offset < size(); }
    bool has(const void* src) const;  // src lies in [raw, raw + size)

    // Owned buffers only. Pads with zeros to a multiple of align (0 counts
    // as 1 after the assertion) and returns that offset.
    size_type align(size_type align);
    // Appends size bytes at src after aligning; returns their offset.
    size_type addRaw(const void* src, size_type size, size_type align);
    // Appends the text of s with its NUL (alignment 0 means 1); its offset.
    size_type addString(const std::string& s, size_type align = 0);
    // Aligns to alignof(T) and appends sizeof(T) zero bytes; their offset.
    template <typename T>
    size_type reserve() {
        size_type off = align(alignof(T));
        if (!isConst()) data_.resize(off + sizeof(T));
        return off;
    }

    // raw + offset (asserted to lie inside; null when there are no bytes).
    const unsigned char* getRaw(size_type offset) const;
    // src - raw (asserted to lie inside).
    size_type getRawOffset(const void* src) const;

private:
    std::vector<unsigned char> data_;
    const unsigned char* ptr_;
    size_type size_;
    size_type align_;
};

// ---------------------------------------------------------------------------
// Interfaces.

class Image {
public:
    virtual ~Image() = default;

    // Opens the size bytes at data (size 0: ElfSize(data)) and reads them.
    virtual bool initAsBuffer(const void* data, size_t size) = 0;
    virtual const char* data() = 0;    // first byte of the image (null if none)
    virtual uint64_t size() = 0;       // min(ElfSize bounded, size held)
    virtual uint16_t Machine() = 0;
    virtual uint16_t Type() = 0;
    virtual uint32_t EFlags() = 0;
    virtual uint32_t ABIVersion() = 0;  // e_ident[EI_ABIVERSION]
    virtual bool Freeze() = 0;          // writes an image the layer owns
    virtual bool Validate() = 0;        // magic and e_version of the header
    virtual StringTable* shstrtab() = 0;
    virtual StringTable* strtab() = 0;
    virtual SymbolTable* symtab() = 0;
    virtual SymbolTable* getSymtab(uint16_t index) = 0;  // null unless a symbol table
    virtual StringTable* addStringTable(const std::string& name) = 0;
    virtual StringTable* getStringTable(uint16_t index) = 0;  // null unless a string table
    virtual SymbolTable* addSymbolTable(const std::string& name, StringTable* strtab) = 0;
    virtual size_t segmentCount() = 0;
    virtual Segment* segment(size_t i) = 0;  // null when i >= segmentCount()
    virtual Segment* segmentByVAddr(uint64_t vaddr) = 0;
    virtual size_t sectionCount() = 0;
    virtual Section* section(size_t i) = 0;  // null for an empty slot or i >= count
    virtual Section* sectionByVAddr(uint64_t vaddr) = 0;
    virtual NoteSection* note() = 0;
    virtual NoteSection* addNoteSection(const std::string& name) = 0;
    virtual bool addSegments() = 0;
    virtual Section* addSection(const std::string& name, uint32_t type, uint64_t flags, uint64_t entsize,
                                Segment* segment) = 0;
    virtual RelocationSection* relocationSection(Section* section, SymbolTable* symtab) = 0;

    // Message text collected by the image.
    std::string output() const { return out.str(); }

protected:
    std::ostringstream out;
};

class Section {
public:
    virtual ~Section() = default;

    virtual uint16_t getSectionIndex() = 0;
    virtual uint32_t type() = 0;
    virtual std::string Name() = 0;  // "" when the name cannot be read
    virtual uint64_t offset() = 0;
    virtual uint64_t addr() = 0;
    virtual bool updateAddr(uint64_t addr) = 0;
    virtual uint64_t addralign() = 0;
    virtual uint64_t flags() = 0;
    virtual uint64_t size() = 0;  // read contents (sh_size for NOBITS), else bytes added
    virtual uint64_t nextDataOffset(uint64_t align) = 0;
    virtual uint64_t addData(const void* data, uint64_t size, uint64_t align) = 0;
    // Copies size bytes at offset of the read contents to dest. Fewer bytes
    // remaining: copies those and answers false. No bytes (NOBITS) or offset
    // past the end: false, nothing copied.
    virtual bool getData(uint64_t offset, void* dest, uint64_t size) = 0;
    // The bytes getData copies from, in place: false (and nothing set) when
    // the section has none.
    virtual bool getDataView(const char** data, uint64_t* size) = 0;
    virtual Segment* segment() = 0;  // the segment whose range holds addr()
    virtual RelocationSection* asRelocationSection() = 0;
    virtual bool hasRelocationSection() = 0;
    virtual RelocationSection* relocationSection(SymbolTable* symtab) = 0;
    virtual bool setMemSize(uint64_t size) = 0;
    virtual uint64_t memSize() = 0;
    virtual bool setAlign(uint64_t align) = 0;
    virtual uint64_t memAlign() = 0;
};

class StringTable : public virtual Section {
public:
    // Stores a copy of s (with its NUL); returns the copy.
    virtual const char* addString(const std::string& s) = 0;
    // Stores a copy of s; returns its offset in the table.
    virtual size_t addString1(const std::string& s) = 0;
    // The NUL-terminated text at offset; null when the offset lies outside
    // the table or no NUL follows it within the table.
    virtual const char* getString(size_t offset) = 0;
    virtual size_t getStringIndex(const char* s) = 0;
};

class SymbolTable : public virtual Section {
public:
    virtual size_t symbolCount() = 0;   // entries, the null symbol included
    virtual Symbol* symbol(size_t i) = 0;  // null when i >= symbolCount()
};

class NoteSection : public virtual Section {
public:
    // First record of this type and name; desc points at its descriptor in
    // place, descsz holds n_descsz. false (outputs untouched) when none.
    virtual bool getNote(const std::string& name, uint32_t type, void** desc, uint32_t* descsz) = 0;
};

class RelocationSection : public virtual Section {
public:
    // Appends an entry; null for a null symbol.
    virtual Relocation* addRelocation(uint32_t type, Symbol* symbol, uint64_t offset, int64_t addend) = 0;
    virtual size_t relocationCount() = 0;
    virtual Relocation* relocation(size_t i) = 0;  // null when i >= count
    virtual Section* targetSection() = 0;           // section sh_info, or null
};

class Segment {
public:
    virtual ~Segment() = default;

    virtual uint64_t type() = 0;
    virtual uint64_t memSize() = 0;
    virtual void setMemSize(uint64_t size) = 0;
    virtual uint64_t align() = 0;
    virtual uint64_t imageSize() = 0;  // p_filesz
    virtual uint64_t vaddr() = 0;
    virtual void setVaddr(uint64_t vaddr) = 0;
    virtual uint64_t flags() = 0;
    virtual uint64_t offset() = 0;
    // The image bytes at p_offset; null when [p_offset, p_offset + p_filesz)
    // lies outside the bytes held.
    virtual const char* data() = 0;
    virtual uint16_t getSegmentIndex() = 0;
    virtual bool updateAddSection(Section* section) = 0;
};

class Symbol {
public:
    virtual ~Symbol() = default;

    virtual uint32_t index() = 0;
    virtual uint32_t type() = 0;     // st_info & 0xF
    virtual uint32_t binding() = 0;  // st_info >> 4
    virtual uint16_t shndx() = 0;
    virtual uint64_t size() = 0;
    virtual uint64_t value() = 0;
    virtual unsigned char other() = 0;
    virtual std::string name() = 0;  // "" when the name cannot be read
    // The same text as name(), viewed in place in the string table (valid
    // while the image lives and the table is not added to).
    virtual std::string_view nameView() = 0;
    virtual Section* section() = 0;  // null for SHN_UNDEF, reserved or bad indices
    // Rewrite the entry in place; refused (false, err line) for entries
    // read from an image, which lie in the caller's bytes.
    virtual bool setValue(uint64_t value) = 0;
    virtual bool setSize(uint64_t size) = 0;
};

class Relocation {
public:
    virtual ~Relocation() = default;

    virtual RelocationSection* section() = 0;
    virtual uint32_t type() = 0;         // low 32 bits of r_info
    virtual uint32_t symbolIndex() = 0;  // high 32 bits of r_info
    virtual Symbol* symbol() = 0;        // null when out of range or no symbol table
    virtual uint64_t offset() = 0;
    virtual int64_t addend() = 0;
};

// ---------------------------------------------------------------------------
// Descriptor-backed store, used by images the layer writes.
class FileImage {
public:
    FileImage();
    ~FileImage();
    FileImage(const FileImage&) = delete;
    FileImage& operator=(const FileImage&) = delete;

    // Creates (or truncates) the file at path for reading and writing and
    // makes it the store; the store closes it when it goes away or another
    // file takes its place.
    bool create(const std::string& path);
    // Replaces the store's contents with the file at path / the bytes given.
    bool readFrom(const std::string& path);
    bool copyFrom(const void* data, size_t size);
    uint64_t getSize();  // 0 on failure

    int fd() const { return d; }
    std::string output() const { return out.str(); }

    bool error(const char* msg);   // logs "Error: <msg>"; false
    bool perror(const char* msg);  // logs "Error: <msg>: <errno text>"; false

private:
    int d;  // owned; -1 when none
    std::ostringstream out;
};

// ---------------------------------------------------------------------------
// libelf-backed implementation.

class GElfSymbol : public Symbol {
public:
    GElfSymbol(GElfSymbolTable* symtab, Buffer& edata, size_t eindex)
        : symtab(symtab), edata(edata), eindex(eindex) {}

    uint32_t index() override { return static_cast<uint32_t>(eindex / sizeof(Elf64_Sym)); }
    uint32_t type() override;
    uint32_t binding() override;
    uint16_t shndx() override;
    uint64_t size() override;
    uint64_t value() override;
    unsigned char other() override;
    std::string name() override;
    std::string_view nameView() override;
    Section* section() override;
    bool setValue(uint64_t value) override;
    bool setSize(uint64_t size) override;

    // Rewrites the whole entry (name stored in the table's string table).
    // Refused for entries read from an image.
    bool push(const std::string& name, uint64_t value, uint64_t size, unsigned char type, unsigned char binding,
              uint16_t shndx, unsigned char other);

private:
    bool readEntry(Elf64_Sym* sym);
    Elf64_Sym* writableEntry(const char* operation);

    GElfSymbolTable* symtab;
    Buffer& edata;
    size_t eindex;
};

class GElfRelocation : public Relocation {
public:
    GElfRelocation(GElfRelocationSection* rsection, Buffer& edata, size_t eindex)
        : rsection(rsection), edata(edata), eindex(eindex) {}

    RelocationSection* section() override;
    uint32_t type() override;
    uint32_t symbolIndex() override;
    Symbol* symbol() override;
    uint64_t offset() override;
    int64_t addend() override;

    // Fills the entry: r_info = (symbol index << 32) + type.
    bool push(uint32_t type, Symbol* symbol, uint64_t offset, int64_t addend);

private:
    bool readEntry(Elf64_Rela* rela);

    GElfRelocationSection* rsection;
    Buffer& edata;
    size_t eindex;
};

class GElfSection : public virtual Section {
public:
    explicit GElfSection(GElfImage* elf);
    ~GElfSection() override = default;
    GElfSection(const GElfSection&) = delete;
    GElfSection& operator=(const GElfSection&) = delete;

    uint16_t getSectionIndex() override { return static_cast<uint16_t>(ndxscn); }
    uint32_t type() override { return hdr.sh_type; }
    std::string Name() override;
    uint64_t offset() override { return hdr.sh_offset; }
    uint64_t addr() override { return hdr.sh_addr; }
    bool updateAddr(uint64_t addr) override;
    uint64_t addralign() override;
    uint64_t flags() override { return hdr.sh_flags; }
    uint64_t size() override;
    uint64_t nextDataOffset(uint64_t align) override;
    uint64_t addData(const void* data, uint64_t size, uint64_t align) override;
    bool getData(uint64_t offset, void* dest, uint64_t size) override;
    bool getDataView(const char** data, uint64_t* size) override;
    Segment* segment() override { return seg; }
    RelocationSection* asRelocationSection() override { return nullptr; }
    bool hasRelocationSection() override { return reloc_sec != nullptr; }
    RelocationSection* relocationSection(SymbolTable* symtab) override;
    bool setMemSize(uint64_t size) override;
    uint64_t memSize() override;
    bool setAlign(uint64_t align) override;
    uint64_t memAlign() override;

    // Second reading stage (tables resolve their links and entries).
    virtual bool pullData() { return true; }

    // Reads section i of the image (header, first data block, segment).
    bool pull(size_t i);
    // Makes the ELF section and sets up its header (sh_addralign >= 8).
    bool push(const char* name, uint32_t type, uint64_t flags, uint16_t link, uint32_t info, uint32_t align,
              uint64_t entsize);
    // Hands the added bytes to libelf as the section's data block.
    bool push();
    // Re-reads the header from libelf.
    bool pull0();
    // Makes data0 a view of the block (empty when it is null or reaches
    // past the bytes held).
    void setData0(Elf_Data* block);

    const GElf_Shdr& header() const { return hdr; }
    GElfImage* image() const { return elf; }
    // False for a table the layer made without an ELF section (the
    // fall-backs of an image over the caller's bytes).
    bool hasElfSection() const { return pulled_ || ndxscn != 0; }

protected:
    friend class GElfImage;

    GElfImage* elf;
    Segment* seg;
    GElf_Shdr hdr;
    Buffer data0;
    Buffer data;
    uint64_t memsize_;
    uint64_t align_;
    RelocationSection* reloc_sec;
    size_t ndxscn;
    Elf_Data* wdata_;  // the block push() handed to libelf, reused by later pushes
    bool pulled_;      // read from the image (pull), not made by the writer
};

class GElfStringTable : public GElfSection, public StringTable {
public:
    explicit GElfStringTable(GElfImage* elf) : GElfSection(elf) {}

    RelocationSection* relocationSection(SymbolTable*) override { return GElfSection::relocationSection(nullptr); }

    const char* addString(const std::string& s) override;
    size_t addString1(const std::string& s) override;
    const char* getString(size_t offset) override;
    // The same text with its length (null data when getString is null).
    std::string_view getStringView(size_t offset);
    size_t getStringIndex(const char* s) override;

private:
    // Offset at which the added part starts: the read part rounded up to
    // the alignment libelf gives the added block when the table is written.
    size_t addedBase() const;
    void addLeadingNul();
};

class GElfSymbolTable : public GElfSection, public SymbolTable {
public:
    explicit GElfSymbolTable(GElfImage* elf) : GElfSection(elf), strtab(nullptr) {}
    ~GElfSymbolTable() override;

    RelocationSection* relocationSection(SymbolTable*) override { return GElfSection::relocationSection(nullptr); }
    bool pullData() override;

    size_t symbolCount() override { return symbols.size(); }
    GElfSymbol* symbol(size_t i) override;

    using GElfSection::push;
    // Set-up of a new table whose names go to strtab (null: the image's).
    bool push(const char* name, StringTable* strtab);
    GElfStringTable* stringTable() const { return strtab; }

private:
    friend class GElfSymbol;

    GElfStringTable* strtab;
    std::vector<GElfSymbol*> symbols;  // records of symbolStore
    // Where the symbols live: made once by pullData (sized from the
    // table) and never grown, so the symbols keep their addresses for the
    // image's life, and freed as one block.
    std::vector<GElfSymbol> symbolStore;
};

class GElfNoteSection : public GElfSection, public NoteSection {
public:
    explicit GElfNoteSection(GElfImage* elf) : GElfSection(elf) {}

    RelocationSection* relocationSection(SymbolTable*) override { return GElfSection::relocationSection(nullptr); }

    bool getNote(const std::string& name, uint32_t type, void** desc, uint32_t* descsz) override;

    using GElfSection::push;
    bool push(const char* name);  // set-up of a new note section
};

class GElfRelocationSection : public GElfSection, public RelocationSection {
public:
    GElfRelocationSection(GElfImage* elf, Section* section = nullptr, GElfSymbolTable* symtab = nullptr)
        : GElfSection(elf), section(section), symtab(symtab) {}
    ~GElfRelocationSection() override;

    RelocationSection* asRelocationSection() override { return this; }
    RelocationSection* relocationSection(SymbolTable*) override { return GElfSection::relocationSection(nullptr); }
    bool pullData() override;

    Relocation* addRelocation(uint32_t type, Symbol* symbol, uint64_t offset, int64_t addend) override;
    size_t relocationCount() override { return relocations.size(); }
    GElfRelocation* relocation(size_t i) override;
    Section* targetSection() override { return section; }

    using GElfSection::push;
    bool push(const char* name);  // set-up of a new relocation table
    GElfSymbolTable* symbolTable() const { return symtab; }

private:
    friend class GElfRelocation;

    Section* section;
    GElfSymbolTable* symtab;
    std::vector<std::unique_ptr<GElfRelocation>> relocations;
};

class GElfSegment : public Segment {
public:
    GElfSegment(GElfImage* elf, uint16_t index);
    GElfSegment(GElfImage* elf, uint16_t index, uint32_t type, uint32_t flags, uint64_t paddr);

    uint64_t type() override { return phdr.p_type; }
    uint64_t memSize() override { return phdr.p_memsz; }
    void setMemSize(uint64_t size) override { phdr.p_memsz = size; }
    uint64_t align() override { return phdr.p_align; }
    uint64_t imageSize() override { return phdr.p_filesz; }
    uint64_t vaddr() override { return phdr.p_vaddr; }
    void setVaddr(uint64_t vaddr) override { phdr.p_vaddr = vaddr; }
    uint64_t flags() override { return phdr.p_flags; }
    uint64_t offset() override { return phdr.p_offset; }
    const char* data() override;
    uint16_t getSegmentIndex() override { return index; }
    bool updateAddSection(Section* section) override;

    // Reads program header `index`.
    bool pull();
    // Lays the segment out from vaddr over its placed sections (rounded up
    // to the largest memAlign), rewrites their addresses and writes the
    // program header. Refused on an image over the caller's bytes.
    bool push(uint64_t vaddr);

    const GElf_Phdr& header() const { return phdr; }

private:
    GElfImage* elf;
    uint16_t index;
    GElf_Phdr phdr;
    std::vector<Section*> sections;
};

class GElfImage : public Image {
public:
    explicit GElfImage(int elfclass);
    ~GElfImage() override;
    GElfImage(const GElfImage&) = delete;
    GElfImage& operator=(const GElfImage&) = delete;

    bool initAsBuffer(const void* data, size_t size) override;
    const char* data() override;
    uint64_t size() override;
    uint16_t Machine() override { return ehdr.e_machine; }
    uint16_t Type() override { return ehdr.e_type; }
    uint32_t EFlags() override { return ehdr.e_flags; }
    uint32_t ABIVersion() override { return ehdr.e_ident[EI_ABIVERSION]; }
    bool Freeze() override;
    bool Validate() override;
    GElfStringTable* shstrtab() override;
    GElfStringTable* strtab() override;
    GElfSymbolTable* symtab() override;
    GElfSymbolTable* getSymtab(uint16_t index) override;
    GElfStringTable* addStringTable(const std::string& name) override;
    GElfStringTable* getStringTable(uint16_t index) override;
    GElfSymbolTable* addSymbolTable(const std::string& name, StringTable* strtab) override;
    size_t segmentCount() override { return segments.size(); }
    GElfSegment* segment(size_t i) override;
    GElfSegment* segmentByVAddr(uint64_t vaddr) override;
    size_t sectionCount() override { return sections.size(); }
    GElfSection* section(size_t i) override;
    GElfSection* sectionByVAddr(uint64_t vaddr) override;
    GElfNoteSection* note() override;
    GElfNoteSection* addNoteSection(const std::string& name) override;
    bool addSegments() override { return true; }
    GElfSection* addSection(const std::string& name, uint32_t type, uint64_t flags, uint64_t entsize,
                            Segment* segment) override;
    RelocationSection* relocationSection(Section* section, SymbolTable* symtab) override;

    uint16_t emachine() const { return ehdr.e_machine; }
    uint16_t etype() const { return ehdr.e_type; }

    // Makes an empty image of this class, type and machine that the layer
    // owns and that Freeze writes to the file at path (created or
    // truncated). Its section-header string table ".shstrtab" is section 1.
    bool initAsFile(const std::string& path, uint16_t type, uint16_t machine);
    // Appends a new segment (program header) to an image the layer owns;
    // Freeze lays it out from the sections placed in it.
    GElfSegment* addSegment(uint32_t type, uint32_t flags, uint64_t paddr);
    // True when the image reads the caller's bytes (initAsBuffer): nothing
    // may be written through it.
    bool isCallerMemory() const { return buffer != nullptr; }

    Elf* elfHandle() const { return e.get(); }
    GElfRelocationSection* addRelocationSection(Section* section, SymbolTable* symtab);
    bool elfError(const char* text);
    bool elfBegin(Elf_Cmd cmd);
    bool imgError();
    bool elfEnd() { return false; }

private:
    friend class GElfSection;
    friend class GElfSegment;

    bool pullElf();
    bool push();
    bool push0();
    bool makeFallbackTables();
    void clear();
    bool refuseCallerMemory(const char* operation);

    // Reads the section headers into `sections`; `names` (the
    // section-header string table, read already) goes to its slot and
    // becomes shstrtabSection.
    bool pullSections(std::unique_ptr<GElfStringTable>& names, size_t shstrndx);

    // Released by clear() in this order: the libelf descriptor, then the
    // segments, then the sections, each list front to back (the member
    // order would give the reverse).
    bool frozen;
    int elfclass;
    FileImage img;
    const char* buffer;
    size_t bufferSize;
    ElfHandle e;
    GElf_Ehdr ehdr;
    // Aliases of entries of `sections`.
    GElfStringTable* shstrtabSection;
    GElfStringTable* strtabSection;
    GElfSymbolTable* symtabSection;
    GElfNoteSection* noteSection;
    std::vector<std::unique_ptr<GElfSegment>> segments;
    std::vector<std::unique_ptr<GElfSection>> sections;  // null for an empty slot
};

}  // namespace elf
}  // namespace vqc
