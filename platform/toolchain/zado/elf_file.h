// A minimal ELF64 little-endian reader and patcher for the files the driver
// makes itself: it reads the section and symbol tables (every offset and size
// checked against the bytes held) and changes a few header fields and the
// contents of non-allocated sections in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zado {

constexpr uint16_t kElfTypeRelocatable = 1;
constexpr uint16_t kElfTypeShared = 3;
constexpr uint16_t kDeviceMachine = 253;
constexpr uint32_t kSectionNote = 7;
constexpr uint32_t kSectionNobits = 8;
constexpr uint64_t kSectionFlagAlloc = 0x2;
constexpr uint8_t kSymbolFunc = 2;

class ElfFile {
public:
    struct Section {
        size_t index = 0;
        std::string name;
        uint32_t type = 0;
        uint64_t flags = 0;
        uint64_t addr = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        uint32_t link = 0;
        uint32_t info = 0;
    };
    struct Symbol {
        std::string name;
        uint8_t type = 0;
        uint8_t binding = 0;
        uint16_t shndx = 0;
        uint64_t value = 0;
        uint64_t size = 0;
    };

    // Takes the bytes; false (with the reason) when they are not a well-formed
    // ELF64 little-endian file.
    bool load(std::string bytes, std::string& why);

    const std::string& bytes() const { return bytes_; }
    uint16_t type() const;
    uint16_t machine() const;
    uint8_t abiVersion() const;
    void setMachine(uint16_t machine);
    void setAbiVersion(uint8_t version);

    const std::vector<Section>& sections() const { return sections_; }
    const Section* find(std::string_view name) const;
    // The bytes of a section (empty for NOBITS).
    std::string_view contents(const Section& section) const;
    // The entries of the first symbol table; false when it is malformed.
    bool symbols(std::vector<Symbol>& out) const;

    // Replaces the contents of a non-allocated section with data no longer
    // than the current contents; the bytes left over are zeroed.
    bool shrinkSection(size_t index, std::string_view data);

private:
    std::string bytes_;
    std::vector<Section> sections_;
    std::vector<uint64_t> headerOffsets_;  // file offset of each section header
};

}  // namespace zado
