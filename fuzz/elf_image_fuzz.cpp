// Opens arbitrary bytes as an ELF image and walks everything a reader may
// touch: segments with their data ranges, sections by index and by address,
// names, symbols, relocations and notes, and the header probes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vqanalyzer.h"
#include "vqc_elf_image.h"

using namespace vqc::elf;

namespace {

// Volatile, so that each byte read through touch is really performed and not optimised away.
volatile unsigned char g_sink;

// Reading the first and last byte makes an address sanitizer report any range that runs outside
// its allocation. Null or empty ranges are skipped.
void touch(const void* p, uint64_t size) {
    if (p == nullptr || size == 0) return;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    g_sink = b[0];
    g_sink = b[size - 1];
}

// Asks for all sixteen pairs of the four names and types 0 to 3, touching the descriptor of each
// note found.
void walkNotes(NoteSection* notes) {
    static const char* const names[] = {"", "QUORV", "OTHER", "GNU"};
    for (const char* name : names) {
        for (uint32_t type = 0; type < 4; ++type) {
            void* desc = nullptr;
            uint32_t size = 0;
            if (notes->getNote(name, type, &desc, &size)) touch(desc, size);
        }
    }
}

void walk(Image& img, const uint8_t* data, size_t size) {
    img.Validate();
    img.Machine();
    img.Type();
    img.EFlags();
    img.ABIVersion();
    // An image must never claim more bytes than it was given.
    if (img.size() > size) abort();
    for (size_t i = 0; i < img.segmentCount(); ++i) {
        Segment* seg = img.segment(i);
        const char* d = seg->data();
        if (d != nullptr) {
            // A segment's data must lie wholly inside the input. For example, with 100 input
            // bytes, data at offset 90 with an image size of 20 would end at 110 and abort.
            if (reinterpret_cast<const uint8_t*>(d) < data ||
                reinterpret_cast<const uint8_t*>(d) + seg->imageSize() > data + size) {
                abort();
            }
            touch(d, seg->imageSize());
        }
        img.segmentByVAddr(seg->vaddr());
        img.sectionByVAddr(seg->vaddr());
    }
    std::vector<unsigned char> buf;
    for (size_t i = 0; i < img.sectionCount(); ++i) {
        Section* s = img.section(i);
        if (s == nullptr) continue;
        std::string name = s->Name();
        touch(name.data(), name.size());
        img.sectionByVAddr(s->addr());
        img.segmentByVAddr(s->addr());
        s->segment();
        // Reads are capped at 64 KiB. The second read starts halfway, so it asks for up to n/2
        // bytes past the section's end. For a 10-byte section that is offset 5, length 10, so the
        // section's own range check is exercised.
        const uint64_t n = s->size() < (1u << 16) ? s->size() : (1u << 16);
        buf.resize(n + 8);
        s->getData(0, buf.data(), n);
        s->getData(n / 2, buf.data(), n);
        if (auto* strings = dynamic_cast<StringTable*>(s)) {
            // Probes string-table offsets 0, 7, …, 63, ten in all, each touched through its
            // terminator.
            for (size_t off = 0; off < 64; off += 7) {
                const char* text = strings->getString(off);
                if (text != nullptr) touch(text, strlen(text) + 1);
            }
        }
        if (auto* rel = s->asRelocationSection()) {
            rel->targetSection();
            for (size_t r = 0; r < rel->relocationCount(); ++r) {
                Relocation* entry = rel->relocation(r);
                entry->type();
                entry->offset();
                entry->addend();
                if (Symbol* sym = entry->symbol()) sym->name();
            }
        }
        if (auto* notes = dynamic_cast<NoteSection*>(s)) walkNotes(notes);
        if (auto* table = dynamic_cast<SymbolTable*>(s)) {
            for (size_t k = 0; k < table->symbolCount(); ++k) {
                Symbol* sym = table->symbol(k);
                std::string symName = sym->name();
                touch(symName.data(), symName.size());
                sym->index();
                sym->type();
                sym->binding();
                sym->shndx();
                sym->size();
                sym->other();
                if (Section* at = sym->section()) at->Name();
                img.sectionByVAddr(sym->value());
            }
        }
    }
    img.strtab();
    img.symtab()->symbolCount();
    walkNotes(img.note());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vqlog::api::setLogLevel(vqlog::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The header probes run on the raw input, even when it is empty or not ELF at all.
    IsElfMagic(reinterpret_cast<const char*>(data), size);
    ElfSize(data, size);
    ElfType(data, size);
    ElfMachine(data, size);
    if (size == 0) return 0;  // size 0 would mean "as large as the headers say"

    // One image is opened twice, so the second open must not rely on state left by the first.
    std::unique_ptr<Image> img(NewElf64Image());
    if (img->initAsBuffer(data, size)) walk(*img, data, size);
    // Opening again starts from a clean image.
    if (img->initAsBuffer(data, size)) walk(*img, data, size);
    return 0;
}
