/*
 * Reads and patches little-endian ELF64 images held in one byte string. load checks the header and
 * copies each section header into a Section record, remembering where that header sits in the
 * file. Once all headers are read, it names every section from the section-name string table.
 * contents returns views into the held bytes, which last only until the next load. shrinkSection
 * rewrites a section's bytes and its header's size field in place, so the file's length never
 * changes.
 */
#include "elf_file.h"

#include <cstring>

#include "util.h"

namespace zado {

namespace {

constexpr size_t kHeaderSize = 64;
constexpr size_t kSectionHeaderSize = 64;
constexpr size_t kSymbolSize = 24;
constexpr uint32_t kSectionSymtab = 2;

// Compares against the space left after offset instead of adding offset and size, so large values
// cannot wrap around. With 100 bytes, offset 90 and size 20 fail because 20 > 10.
bool inside(const std::string& bytes, uint64_t offset, uint64_t size) {
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// An offset past the table gives an empty name, and a name without its NUL runs to the table's
// end.
std::string nameAt(std::string_view table, uint64_t offset) {
    if (offset >= table.size()) return std::string();
    size_t end = table.find('\0', offset);
    if (end == std::string_view::npos) end = table.size();
    return std::string(table.substr(offset, end - offset));
}

}  // namespace

// Clears the old tables first so that a failed load keeps no sections from an earlier file.
bool ElfFile::load(std::string bytes, std::string& why) {
    bytes_ = std::move(bytes);
    sections_.clear();
    headerOffsets_.clear();
    if (bytes_.size() < kHeaderSize || memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0) {
        why = "not an ELF file";
        return false;
    }
    // Bytes 4 and 5 are the ELF class and data encoding; 2 and 1 mean 64-bit and little-endian.
    if (bytes_[4] != 2 || bytes_[5] != 1) {
        why = "not a little-endian ELF64 file";
        return false;
    }
    uint64_t shoff = getLE(bytes_, 40, 8);
    uint64_t shentsize = getLE(bytes_, 58, 2);
    uint64_t shnum = getLE(bytes_, 60, 2);
    uint64_t shstrndx = getLE(bytes_, 62, 2);
    if (shoff == 0) return true;  // no section table
    if (shentsize != kSectionHeaderSize || !inside(bytes_, shoff, kSectionHeaderSize)) {
        why = "bad section header table";
        return false;
    }
    // When the values do not fit the header fields, ELF keeps the real count in section 0's size
    // field and the real name-table index in its link field.
    if (shnum == 0) shnum = getLE(bytes_, shoff + 32, 8);         // extended count
    if (shstrndx == 0xffff) shstrndx = getLE(bytes_, shoff + 40, 4);  // extended index
    // Dividing instead of multiplying keeps this check from overflowing, and it guarantees that
    // every header read below lies inside the bytes.
    if (shnum > (bytes_.size() - shoff) / kSectionHeaderSize) {
        why = "section header table runs past the end of the file";
        return false;
    }
    std::vector<uint32_t> nameOffsets;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t at = shoff + i * kSectionHeaderSize;
        Section s;
        s.index = i;
        nameOffsets.push_back(static_cast<uint32_t>(getLE(bytes_, at, 4)));
        s.type = static_cast<uint32_t>(getLE(bytes_, at + 4, 4));
        s.flags = getLE(bytes_, at + 8, 8);
        s.addr = getLE(bytes_, at + 16, 8);
        s.offset = getLE(bytes_, at + 24, 8);
        s.size = getLE(bytes_, at + 32, 8);
        s.link = static_cast<uint32_t>(getLE(bytes_, at + 40, 4));
        s.info = static_cast<uint32_t>(getLE(bytes_, at + 44, 4));
        // Section 0 is exempt because it may carry the extended values above. NOBITS sections take
        // no file space, so their offset and size need not fit.
        if (i != 0 && s.type != kSectionNobits && !inside(bytes_, s.offset, s.size)) {
            why = "section " + std::to_string(i) + " runs past the end of the file";
            return false;
        }
        sections_.push_back(s);
        headerOffsets_.push_back(at);
    }
    if (shstrndx >= sections_.size()) {
        why = "bad section name table index";
        return false;
    }
    // Names are filled in only now because the name table may be any section, including one read
    // after the current header. An index of 0 gives empty contents and so leaves every name empty.
    std::string_view names = contents(sections_[shstrndx]);
    for (size_t i = 0; i < sections_.size(); ++i) sections_[i].name = nameAt(names, nameOffsets[i]);
    return true;
}

uint16_t ElfFile::type() const { return static_cast<uint16_t>(getLE(bytes_, 16, 2)); }
uint16_t ElfFile::machine() const { return static_cast<uint16_t>(getLE(bytes_, 18, 2)); }
uint8_t ElfFile::abiVersion() const { return static_cast<uint8_t>(bytes_[8]); }
void ElfFile::setMachine(uint16_t machine) { putLE(bytes_, 18, machine, 2); }
void ElfFile::setAbiVersion(uint8_t version) { bytes_[8] = static_cast<char>(version); }

const ElfFile::Section* ElfFile::find(std::string_view name) const {
    for (const Section& s : sections_)
        if (s.index != 0 && s.name == name) return &s;
    return nullptr;
}

std::string_view ElfFile::contents(const Section& section) const {
    if (section.type == kSectionNobits || section.index == 0) return std::string_view();
    return std::string_view(bytes_).substr(section.offset, section.size);
}

// Only the first SYMTAB section is read, through its link to a string table. With no such section
// the result is true and out is empty.
bool ElfFile::symbols(std::vector<Symbol>& out) const {
    out.clear();
    for (const Section& table : sections_) {
        if (table.type != kSectionSymtab) continue;
        if (table.link >= sections_.size()) return false;
        std::string_view names = contents(sections_[table.link]);
        std::string_view entries = contents(table);
        // Each 24-byte entry holds the name offset, info, other, section index, value and size. A
        // trailing partial entry is ignored.
        for (size_t at = 0; at + kSymbolSize <= entries.size(); at += kSymbolSize) {
            Symbol sym;
            sym.name = nameAt(names, getLE(entries, at, 4));
            uint8_t info = static_cast<uint8_t>(entries[at + 4]);
            sym.type = info & 0xf;
            sym.binding = info >> 4;
            sym.shndx = static_cast<uint16_t>(getLE(entries, at + 6, 2));
            sym.value = getLE(entries, at + 8, 8);
            sym.size = getLE(entries, at + 16, 8);
            out.push_back(sym);
        }
        return true;
    }
    return true;
}

bool ElfFile::shrinkSection(size_t index, std::string_view data) {
    if (index == 0 || index >= sections_.size()) return false;
    Section& s = sections_[index];
    // Only non-allocated, file-backed sections can change, and only to a size no larger than the
    // current one, so no other section moves.
    if ((s.flags & kSectionFlagAlloc) || s.type == kSectionNobits || data.size() > s.size) return false;
    memcpy(&bytes_[s.offset], data.data(), data.size());
    memset(&bytes_[s.offset + data.size()], 0, s.size - data.size());
    s.size = data.size();
    // Writes the new size into the header's size field, 32 bytes into the section header, so the
    // bytes agree with the record.
    putLE(bytes_, headerOffsets_[index] + 32, s.size, 8);
    return true;
}

}  // namespace zado
