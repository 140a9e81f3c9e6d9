/*
 * Reads and writes ELF64 images on top of libelf. Free functions probe raw header bytes (magic,
 * size, type, machine), with or without a length bound. Buffer is a byte store that views read
 * bytes or grows its own vector, and FileImage is the file descriptor a written image goes to. A
 * GElfImage either wraps the caller's bytes (initAsBuffer, then pullElf: headers, sections made by
 * type, their data pulled in stages, the well-known tables found, fall-back tables made) or
 * creates a file (initAsFile, then added sections and segments, then Freeze, which pushes
 * everything through libelf). Sections, symbols and relocations read their records from a
 * section's read bytes (data0) or its added bytes (data), and each string table joins the two into
 * one offset space.
 */
#include "vqc_elf_image.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "utils/log.h"
#include "utils/owners.h"
#include "utils/tool.h"

namespace vqc {
namespace elf {

namespace {

// Sizes fixed by the ELF64 format, which every offset step below relies on.
constexpr uint64_t kEhdrSize = sizeof(Elf64_Ehdr);  // 64
constexpr uint64_t kShdrSize = sizeof(Elf64_Shdr);  // 64
constexpr size_t kSymSize = sizeof(Elf64_Sym);      // 24
constexpr size_t kRelaSize = sizeof(Elf64_Rela);    // 24
// A note record begins with three 4-byte words: name size, descriptor size and type.
constexpr uint64_t kNoteHeaderSize = 12;

// memcpy lets fields be read at any alignment, in host byte order.
template <typename T>
T load(const void* p) {
    T value;
    memcpy(&value, p, sizeof value);
    return value;
}

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t(3); }

// Common body of the two ElfSize forms; `bounded` reads only within length.
uint64_t elfSize(const unsigned char* p, bool bounded, uint64_t length) {
    if (p == nullptr) return 0;
    if (bounded && length < kEhdrSize) return 0;
    if (load<uint32_t>(p + 20) != EV_CURRENT) return 0;
    const uint64_t shoff = load<uint64_t>(p + 40);
    const uint16_t shentsize = load<uint16_t>(p + 58);
    const uint16_t shnum = load<uint16_t>(p + 60);
    // Without sections the size is taken to end where the section table would start.
    if (shnum == 0) {
        if (bounded && shoff > length) return 0;
        return shoff;
    }
    // Only 64-byte section headers are read; any other entry size yields 0.
    if (shentsize != kShdrSize) return 0;
    const uint64_t tableSize = kShdrSize * shnum;
    // Guards shoff + tableSize against wrapping past 2^64.
    if (shoff > std::numeric_limits<uint64_t>::max() - tableSize) return 0;
    uint64_t result = shoff + tableSize;
    // In the bounded form the whole section-header table must lie inside the bytes given.
    if (bounded && result > length) return 0;
    uint64_t last = shoff;
    // Only sections at rising offsets past the table move the result. Example: table at 0x1000
    // with 3 headers gives 0x10C0; a section at 0x40 is skipped, and one at 0x2000 of size 0x80
    // gives 0x2080.
    for (uint16_t i = 0; i < shnum; ++i) {
        const unsigned char* h = p + shoff + kShdrSize * i;
        const uint64_t offset = load<uint64_t>(h + 24);
        if (offset <= last) continue;
        last = offset;
        // A NOBITS section occupies no file bytes, so it ends where it starts.
        if (load<uint32_t>(h + 4) == SHT_NOBITS) {
            result = offset;
        } else {
            const uint64_t size = load<uint64_t>(h + 32);
            if (offset > std::numeric_limits<uint64_t>::max() - size) return 0;
            result = offset + size;
        }
    }
    return result;
}

// The 24-byte bound covers e_version at 20–23, and with it e_type (16) and e_machine (18).
uint16_t headerField16(const void* p, size_t at, bool bounded, size_t length) {
    if (p == nullptr) return 0;
    if (bounded && length < 24) return 0;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    if (load<uint32_t>(b + 20) != EV_CURRENT) return 0;
    return load<uint16_t>(b + at);
}

// Fails when fewer than 4 bytes are given or any byte differs.
bool magicMatches(const char* p, size_t length) {
    if (p == nullptr) return false;
    static const char magic[4] = {0x7F, 'E', 'L', 'F'};
    for (size_t i = 0; i < 4; ++i) {
        if (i >= length || p[i] != magic[i]) return false;
    }
    return true;
}

// The NUL-terminated text at offset inside b (without its NUL), or a view
// with a null data pointer.
std::string_view viewIn(const Buffer& b, size_t offset) {
    const unsigned char* raw = b.raw();
    if (raw == nullptr || offset >= b.size()) return std::string_view();
    const char* s = reinterpret_cast<const char*>(raw) + offset;
    const void* end = memchr(s, '\0', b.size() - offset);
    if (end == nullptr) return std::string_view();
    return std::string_view(s, static_cast<size_t>(static_cast<const char*>(end) - s));
}

// The NUL-terminated text at offset inside b, or null.
const char* stringIn(const Buffer& b, size_t offset) { return viewIn(b, offset).data(); }

// The subtraction happens only after at >= start, so it cannot wrap.
bool pointerIn(const Buffer& b, const void* p) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(b.raw());
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return b.raw() != nullptr && at >= start && at - start < b.size();
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions.

Image* NewElf64Image() { return new GElfImage(ELFCLASS64); }

// This form assumes at least 4 readable bytes.
bool IsElfMagic(const char* p) { return magicMatches(p, 4); }

bool IsElfMagic(const char* p, size_t length) { return magicMatches(p, length); }

// The unbounded form trusts the header and the section table to lie in readable memory.
uint64_t ElfSize(const void* p) { return elfSize(static_cast<const unsigned char*>(p), false, 0); }

uint64_t ElfSize(const void* p, size_t length) {
    return elfSize(static_cast<const unsigned char*>(p), true, length);
}

uint16_t ElfType(const void* p) { return headerField16(p, 16, false, 0); }
uint16_t ElfType(const void* p, size_t length) { return headerField16(p, 16, true, length); }
uint16_t ElfMachine(const void* p) { return headerField16(p, 18, false, 0); }
uint16_t ElfMachine(const void* p, size_t length) { return headerField16(p, 18, true, length); }

// Null ident counts as not matching.
bool IsElf64Lsb(const unsigned char* ident) {
    return ident != nullptr && ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB;
}

// Example: class 2, data 1 gives "ELFCLASS64 ELFDATA2LSB"; an unknown class 7 gives "EI_CLASS 7".
std::string ElfFormName(const unsigned char* ident) {
    if (ident == nullptr) return std::string();
    static const char* const classes[] = {"ELFCLASSNONE", "ELFCLASS32", "ELFCLASS64"};
    static const char* const orders[] = {"ELFDATANONE", "ELFDATA2LSB", "ELFDATA2MSB"};
    const unsigned char c = ident[EI_CLASS], d = ident[EI_DATA];
    std::string name = c < 3 ? std::string(classes[c]) : "EI_CLASS " + std::to_string(c);
    name += ' ';
    name += d < 3 ? std::string(orders[d]) : "EI_DATA " + std::to_string(d);
    return name;
}

// Reads e_machine at offset 18 in the image's own byte order, whatever the host's: bytes 0x12 0x34
// in an LSB image give 0x3412.
uint16_t ElfMachineAsStored(const unsigned char* ident) {
    if (ident == nullptr) return 0;
    const unsigned char* at = ident + EI_NIDENT + 2;  // after e_type
    return ident[EI_DATA] == ELFDATA2MSB ? static_cast<uint16_t>(at[0] << 8 | at[1])
                                         : static_cast<uint16_t>(at[1] << 8 | at[0]);
}

// namesz counts the terminator: name "ab" with namesz 3 gives "ab"; without a trailing NUL, all
// namesz bytes are kept.
std::string GetNoteString(uint32_t namesz, const char* name) {
    if (namesz == 0 || name == nullptr) return std::string();
    if (name[namesz - 1] == '\0') return std::string(name, namesz - 1);
    return std::string(name, namesz);
}

// 0 - align is the mask of the bits above the alignment: alignUp(13, 8) is 16 and alignUp(16, 8)
// stays 16.
uint64_t alignUp(uint64_t value, uint64_t align) {
    VQC_ASSERT(align);
    VQC_ASSERT((align & (align - 1)) == 0);
    return (value + align - 1) & (0 - align);
}

// ---------------------------------------------------------------------------
// Buffer.

Buffer::Buffer() : ptr_(nullptr), size_(0), align_(0) {}

// Views the given bytes without copying.
Buffer::Buffer(const void* ptr, size_type size, size_type align)
    : ptr_(static_cast<const unsigned char*>(ptr)), size_(size), align_(align) {}

bool Buffer::has(const void* src) const { return pointerIn(*this, src); }

// Returns the offset the next bytes would start at, zero-padding the owned vector up to it: size
// 5, align 8 gives 8 and grows the vector to 8 bytes. The largest alignment asked for is kept.
Buffer::size_type Buffer::align(size_type align) {
    VQC_ASSERT(!this->isConst());
    VQC_ASSERT(0 != align);
    // With checks off, a zero alignment is treated as 1 rather than masking with zero.
    if (align == 0) align = 1;
    const size_type off = alignUp(this->size(), align);
    // A viewing buffer only reports the offset; nothing is appended to read bytes.
    if (this->isConst()) return off;
    align_ = std::max(align_, align);
    if (off > data_.size()) data_.resize(off, 0);
    return off;
}

// Returns where the bytes begin. Example: size 5, 3 bytes at align 4 land at 8, making the size
// 11.
Buffer::size_type Buffer::addRaw(const void* src, size_type size, size_type align) {
    VQC_ASSERT(!this->isConst());
    VQC_ASSERT(nullptr != src);
    VQC_ASSERT(0 != size);
    VQC_ASSERT(0 != align);
    const size_type off = this->align(align);
    if (this->isConst() || src == nullptr || size == 0) return off;
    const unsigned char* from = static_cast<const unsigned char*>(src);
    data_.resize(off);
    data_.insert(data_.end(), from, from + size);
    return off;
}

Buffer::size_type Buffer::addString(const std::string& s, size_type align) {
    // The terminator is stored too, so a string of n characters takes n + 1 bytes.
    return addRaw(s.c_str(), s.size() + 1, align == 0 ? 1 : align);
}

const unsigned char* Buffer::getRaw(size_type offset) const {
    VQC_ASSERT(this->has(offset));
    const unsigned char* base = raw();
    return base == nullptr ? nullptr : base + offset;
}

Buffer::size_type Buffer::getRawOffset(const void* src) const {
    VQC_ASSERT(this->has(src));
    // The offset of a pointer known to lie inside the bytes.
    return reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(raw());
}

// ---------------------------------------------------------------------------
// FileImage.

FileImage::FileImage() : d(-1) {}

FileImage::~FileImage() { const Fd held(d); }  // closes it

// Writes the message both to out and to the log; it always returns false, so callers can return
// its result.
bool FileImage::error(const char* msg) {
    out << "Error: " << msg << "\n";
    VQC_LOG_ERR("Error: %s\n", msg);
    return false;
}

bool FileImage::perror(const char* msg) {
    // errno is read first, before the stream and log calls can change it.
    const char* text = strerror(errno);
    out << "Error: " << msg << ": " << text << "\n";
    VQC_LOG_ERR("Error: %s: %s\n", msg, text);
    return false;
}

bool FileImage::create(const std::string& path) {
    // Non-blocking, and a regular file only: whatever else holds the name (a
    // FIFO, a device) would take the writes or make them wait.
    Fd fd;
    // openRegular is also asked for O_TRUNC, so an existing file starts empty.
    switch (openRegular(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, fd)) {
        case OpenResult::kOpened:
            break;
        case OpenResult::kFailed:
            return perror("open failed");
        case OpenResult::kNotRegular:
            return error("open failed: not a regular file");
    }
    // The former descriptor is closed only once the new one is open; a failed create keeps the old
    // one.
    const Fd former(d);
    d = fd.release();
    return true;
}

// Replaces the whole content of d with the file at path, then rewinds d for the next reader.
bool FileImage::readFrom(const std::string& path) {
    size_t size = 0;
    const Fd src(OpenRegularFile(path.c_str(), size));
    if (!src) return perror("open failed");
    // The source's length, from seeking to its end.
    const off_t end = lseek(src.get(), 0, SEEK_END);
    if (end < 0) return perror("lseek failed");
    if (lseek(src.get(), 0, SEEK_SET) < 0) return perror("lseek(2) failed");
    if (lseek(d, 0, SEEK_SET) < 0) return perror("lseek(3) failed");
    // Truncated first so that a shorter source leaves no stale tail.
    if (ftruncate(d, 0) < 0) return perror("ftruncate failed");
    uint64_t remaining = static_cast<uint64_t>(end);
    while (remaining > 0) {
        // A null offset makes sendfile advance src's own file offset, so each pass continues where
        // the last stopped.
        const ssize_t sent = sendfile(d, src.get(), nullptr, remaining);
        if (sent < 0) {
            // A signal interrupted the call; retried with the same remaining count.
            if (errno == EINTR) continue;
            return perror("sendfile failed");
        }
        if (sent == 0) return error("sendfile failed: the source ended early");  // it shrank meanwhile
        remaining -= static_cast<uint64_t>(sent);
    }
    // Rewound so that whatever reads d next starts at byte 0.
    if (lseek(d, 0, SEEK_SET) < 0) return perror("lseek(0) failed");
    return true;
}

bool FileImage::copyFrom(const void* data, size_t size) {
    VQC_ASSERT(d != -1);
    if (lseek(d, 0, SEEK_SET) < 0) return perror("lseek failed");
    if (ftruncate(d, 0) < 0) return perror("ftruncate failed");
    const char* p = static_cast<const char*>(data);
    // Loops until every byte is written, since write may accept fewer than asked.
    while (size > 0) {
        const ssize_t written = write(d, p, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return perror("write failed");
        }
        p += written;
        size -= static_cast<size_t>(written);
    }
    if (lseek(d, 0, SEEK_SET) < 0) return perror("lseek failed");
    return true;
}

// Leaves the offset at the start; 0 on failure, the same as an empty file.
uint64_t FileImage::getSize() {
    VQC_ASSERT(d != -1);
    const off_t end = lseek(d, 0, SEEK_END);
    if (end < 0) {
        perror("lseek(2) failed");
        return 0;
    }
    if (lseek(d, 0, SEEK_SET) < 0) {
        perror("lseek(3) failed");
        return 0;
    }
    return static_cast<uint64_t>(end);
}

// ---------------------------------------------------------------------------
// GElfImage.

GElfImage::GElfImage(int elfclass)
    : frozen(false),
      elfclass(elfclass),
      buffer(nullptr),
      bufferSize(0),
      ehdr(),
      shstrtabSection(nullptr),
      strtabSection(nullptr),
      symtabSection(nullptr),
      noteSection(nullptr) {
    // libelf requires elf_version before any other call; the check only asserts.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        VQC_ASSERT(false);
    }
}

GElfImage::~GElfImage() { clear(); }

namespace {

// Destroys the entries front to back, then empties the list.
template <typename T>
void destroyInOrder(std::vector<std::unique_ptr<T>>& list) {
    // Gives a fixed front-to-back destruction order.
    for (std::unique_ptr<T>& entry : list) entry.reset();
    list.clear();
}

}  // namespace

// Back to the state of a fresh object, so that initAsBuffer or initAsFile can be called again on
// it.
void GElfImage::clear() {
    e.reset();
    destroyInOrder(segments);
    destroyInOrder(sections);
    shstrtabSection = nullptr;
    strtabSection = nullptr;
    symtabSection = nullptr;
    noteSection = nullptr;
    buffer = nullptr;
    bufferSize = 0;
    ehdr = GElf_Ehdr();
    frozen = false;
}

bool GElfImage::elfError(const char* text) {
    if (g_vqCompilerLogger && g_vqCompilerLogger->shouldLog(vqlog::err)) {
        // The error of the last failed libelf call, read only when error logging is on.
        const char* message = elf_errmsg(-1);
        VQC_LOG_ERR("Error: %s: %s\n", text, message != nullptr ? message : "");
    }
    return false;
}

bool GElfImage::refuseCallerMemory(const char* operation) {
    // True means refused: the caller must stop, as the image views bytes it does not write.
    if (!isCallerMemory()) return false;
    VQC_LOG_ERR("Error: %s: the image lies in the caller's memory and is not written\n", operation);
    return true;
}

bool GElfImage::elfBegin(Elf_Cmd cmd) {
    // Opens libelf on FileImage's descriptor.
    e.reset(elf_begin(img.fd(), cmd, nullptr));
    if (e == nullptr) {
        VQC_LOG_ERR("elf_begin failed: %s\n", elf_errmsg(-1));
        return false;
    }
    return true;
}

bool GElfImage::imgError() {
    out << img.output();
    return false;
}

bool GElfImage::initAsBuffer(const void* data, size_t size) {
    clear();
    // Only ELF64 little-endian is read: every record below is taken as an
    // Elf64_* entry in host order. Judged before the size probe, which reads
    // the header as that form too. (Bytes without the magic are left to
    // libelf, which refuses them.)
    const unsigned char* ident = static_cast<const unsigned char*>(data);
    // A size of 0 means the length is unknown: only SELFMAG bytes are checked for the magic. With
    // a known size, at least EI_NIDENT bytes are needed before the class and data bytes are read.
    if ((size == 0 || size >= EI_NIDENT) && IsElfMagic(static_cast<const char*>(data), size == 0 ? SELFMAG : size) &&
        !IsElf64Lsb(ident)) {
        VQC_LOG_ERR("Error: initAsBuffer: %s image refused: only ELFCLASS64 ELFDATA2LSB images are read\n",
                    ElfFormName(ident).c_str());
        return false;
    }
    // With no length given, the extent comes from the unbounded header read.
    const size_t used = size != 0 ? size : static_cast<size_t>(ElfSize(data));
    // elf_memory takes a non-const pointer; the bytes are only read here.
    e.reset(elf_memory(static_cast<char*>(const_cast<void*>(data)), used));
    if (e == nullptr) {
        VQC_LOG_ERR("elf_begin(buffer) failed: %s\n", elf_errmsg(-1));
        return false;
    }
    // These two bound later reads of the caller's bytes, in pastBytesHeld and GElfSegment::data.
    buffer = static_cast<const char*>(data);
    bufferSize = used;
    if (!pullElf()) return false;
    // Runs only after a full read, so the fall-back tables never hide a table the image has.
    return makeFallbackTables();
}

bool GElfImage::pullElf() {
    if (gelf_getehdr(e.get(), &ehdr) == nullptr) return elfError("gelf_getehdr failed");
    // Extended numbering keeps the real counts in section 0 (sh_size,
    // sh_link, sh_info). Everything here reads e_shnum, e_shstrndx and
    // e_phnum as they stand, which would make such an image look empty.
    if ((ehdr.e_shnum == 0 && ehdr.e_shoff != 0) || ehdr.e_shstrndx == SHN_XINDEX) {
        VQC_LOG_ERR("Error: initAsBuffer: extended section numbering (e_shnum %u, e_shoff %llu, e_shstrndx %u) is "
                    "not read: image refused\n",
                    static_cast<unsigned>(ehdr.e_shnum), static_cast<unsigned long long>(ehdr.e_shoff),
                    static_cast<unsigned>(ehdr.e_shstrndx));
        return false;
    }
    if (ehdr.e_phnum == PN_XNUM) {
        VQC_LOG_ERR("Error: initAsBuffer: extended program-header numbering (e_phnum %u) is not read: image "
                    "refused\n",
                    static_cast<unsigned>(ehdr.e_phnum));
        return false;
    }

    // Segments are read before sections, because each section's pull looks up its segment by
    // address.
    for (size_t i = 0; i < ehdr.e_phnum; ++i) {
        segments.push_back(std::make_unique<GElfSegment>(this, static_cast<uint16_t>(i)));
        if (!segments.back()->pull()) {
            // libelf reads the program-header table as a whole: when header
            // i cannot be read, no later one can (the table is out of reach,
            // or i is past the real count), and the final fill below ends
            // the read on this one. Making the rest (up to 65535 for a
            // forged count) would change nothing but the time.
            elfError("gelf_getphdr failed");
            break;
        }
    }

    const size_t shnum = ehdr.e_shnum;
    const size_t shstrndx = ehdr.e_shstrndx;
    // The name table is used only when e_shstrndx names a string table of
    // the image; otherwise the names are read from an empty table.
    bool haveShstrtab = false;
    // Index 0 (SHN_UNDEF) means the image has no name table.
    if (shstrndx != SHN_UNDEF && shstrndx < shnum) {
        GElf_Shdr sh;
        Elf_Scn* scn = elf_getscn(e.get(), shstrndx);
        // A table at a valid index counts only when it really is a string table.
        haveShstrtab = scn != nullptr && gelf_getshdr(scn, &sh) != nullptr && sh.sh_type == SHT_STRTAB;
    }
    // The name table becomes shstrtabSection once its slot holds it; a read
    // that stops before that frees it with `names`.
    std::unique_ptr<GElfStringTable> names;
    if (haveShstrtab) {
        names = std::make_unique<GElfStringTable>(this);
        // Read at its own index; the pulled table is then moved into that slot.
        if (!names->pull(shstrndx)) return false;
    }
    if (!pullSections(names, shstrndx)) return false;

    // String tables first, then symbol tables, then the rest, so that each
    // stage finds what it links to complete.
    for (int pass = 0; pass < 3; ++pass) {
        // Starts at 1: slot 0 is the null section, kept as a null entry.
        for (size_t i = 1; i < sections.size(); ++i) {
            GElfSection* s = sections[i].get();
            if (s == nullptr) continue;
            const uint32_t t = s->type();
            // Example: SHT_STRTAB is stage 0, SHT_SYMTAB and SHT_DYNSYM stage 1, SHT_RELA or
            // anything else stage 2.
            const int stage = t == SHT_STRTAB ? 0 : (t == SHT_SYMTAB || t == SHT_DYNSYM) ? 1 : 2;
            if (stage != pass) continue;
            if (!s->pullData()) return false;
        }
    }

    // Finds the well-known tables by name; a later section of the same name replaces an earlier
    // one.
    for (size_t i = 1; i < sections.size(); ++i) {
        GElfSection* s = sections[i].get();
        if (s == nullptr || (haveShstrtab && i == shstrndx)) continue;
        const std::string name = s->Name();
        if (name == ".strtab") {
            // The cast keeps a section whose name matches but whose type differs from being taken
            // as that table.
            if (auto* t = dynamic_cast<GElfStringTable*>(s)) strtabSection = t;
        } else if (name == ".symtab") {
            if (auto* t = dynamic_cast<GElfSymbolTable*>(s)) symtabSection = t;
        } else if (name == ".note") {
            if (auto* t = dynamic_cast<GElfNoteSection*>(s)) noteSection = t;
        }
    }

    size_t phnum = 0;
    // Fails when libelf cannot read the program-header count.
    if (elf_getphdrnum(e.get(), &phnum) != 0) return elfError("elf_getphdrnum failed");
    // Pulled again; the header the first loop stopped on fails here and ends the read.
    for (const std::unique_ptr<GElfSegment>& seg : segments) {
        if (!seg->pull()) return elfError("gelf_getphdr failed");
    }
    return true;
}

// Fills sections so that vector index i is section index i; the SHT_NULL slot stays a null entry.
bool GElfImage::pullSections(std::unique_ptr<GElfStringTable>& names, size_t shstrndx) {
    const size_t shnum = ehdr.e_shnum;
    for (size_t i = 0; i < shnum; ++i) {
        // The name table already read is moved into its own slot instead of being made again.
        if (names != nullptr && i == shstrndx) {
            sections.push_back(std::move(names));
            shstrtabSection = static_cast<GElfStringTable*>(sections.back().get());
            continue;
        }
        Elf_Scn* scn = elf_getscn(e.get(), i);
        GElf_Shdr sh;
        if (scn == nullptr || gelf_getshdr(scn, &sh) == nullptr) return elfError("Failed to get shdr");
        std::unique_ptr<GElfSection> section;
        switch (sh.sh_type) {
            case SHT_NULL:
                break;
            case SHT_SYMTAB:
            case SHT_DYNSYM:
                section = std::make_unique<GElfSymbolTable>(this);
                break;
            case SHT_STRTAB:
                section = std::make_unique<GElfStringTable>(this);
                break;
            case SHT_RELA:
                section = std::make_unique<GElfRelocationSection>(this);
                break;
            case SHT_NOTE:
                section = std::make_unique<GElfNoteSection>(this);
                break;
            default:
                section = std::make_unique<GElfSection>(this);
                break;
        }
        sections.push_back(std::move(section));
        // A section whose header cannot be read ends the whole read.
        if (sections.back() != nullptr && !sections.back()->pull(i)) return false;
    }
    return true;
}

// The tables a look-up falls back on are made here, once, so that queries
// on a read image never change it.
bool GElfImage::makeFallbackTables() {
    shstrtab();
    strtab();
    symtab();
    note();
    return true;
}

const char* GElfImage::data() {
    if (!VQC_ASSERT(buffer)) return nullptr;
    return buffer;
}

uint64_t GElfImage::size() {
    // Reports no more than the bytes held, and 0 when the header claims bytes past them: a header
    // claiming 4096 over 1000 held bytes makes the bounded ElfSize 0.
    if (buffer != nullptr) return std::min<uint64_t>(ElfSize(buffer, bufferSize), bufferSize);
    // Without caller bytes the size is that of the written file.
    return img.getSize();
}

bool GElfImage::Validate() {
    // Checks the header as libelf read it, not the raw bytes.
    if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0) {
        VQC_LOG_DEBUG("Invalid ELF magic\n");
        return false;
    }
    if (ehdr.e_version != EV_CURRENT) {
        VQC_LOG_DEBUG("Invalid ELF version\n");
        return false;
    }
    return true;
}

GElfStringTable* GElfImage::shstrtab() {
    // Made on first use and cached from then on; later calls return the same table.
    if (shstrtabSection == nullptr) shstrtabSection = addStringTable(".shstrtab");
    return shstrtabSection;
}

GElfStringTable* GElfImage::strtab() {
    if (strtabSection == nullptr) strtabSection = addStringTable(".strtab");
    return strtabSection;
}

GElfSymbolTable* GElfImage::symtab() {
    // Making the symbol table first makes the string table it links to.
    if (symtabSection == nullptr) symtabSection = addSymbolTable(".symtab", strtab());
    return symtabSection;
}

GElfNoteSection* GElfImage::note() {
    if (noteSection == nullptr) noteSection = addNoteSection(".note");
    return noteSection;
}

// Null for an index out of range or a section that is not a symbol table.
GElfSymbolTable* GElfImage::getSymtab(uint16_t index) { return dynamic_cast<GElfSymbolTable*>(section(index)); }

GElfStringTable* GElfImage::getStringTable(uint16_t index) {
    return dynamic_cast<GElfStringTable*>(section(index));
}

GElfSegment* GElfImage::segment(size_t i) { return i < segments.size() ? segments[i].get() : nullptr; }

GElfSegment* GElfImage::segmentByVAddr(uint64_t vaddr) {
    for (const std::unique_ptr<GElfSegment>& seg : segments) {
        // Half-open [vaddr, vaddr + memsz), written as a subtraction so the end cannot overflow; a
        // segment of zero memory size never matches, and the first match wins.
        if (vaddr >= seg->vaddr() && vaddr - seg->vaddr() < seg->memSize()) return seg.get();
    }
    return nullptr;
}

GElfSection* GElfImage::section(size_t i) { return i < sections.size() ? sections[i].get() : nullptr; }

GElfSection* GElfImage::sectionByVAddr(uint64_t vaddr) {
    // Starts at 1, past the null section slot.
    for (size_t i = 1; i < sections.size(); ++i) {
        GElfSection* s = sections[i].get();
        if (s != nullptr && vaddr >= s->addr() && vaddr - s->addr() < s->size()) return s;
    }
    return nullptr;
}

namespace {

// Appends the section to the image's list, which owns it from then on.
template <typename T>
T* appendTo(std::vector<std::unique_ptr<GElfSection>>& sections, std::unique_ptr<T> section) {
    // The pointer is taken before the move, since section is empty afterwards.
    T* added = section.get();
    sections.push_back(std::move(section));
    return added;
}

}  // namespace

GElfStringTable* GElfImage::addStringTable(const std::string& name) {
    // In the list before anything can fail, so that the alias below never
    // outlives it. Setting a string table up adds no other section.
    GElfStringTable* table = appendTo(sections, std::make_unique<GElfStringTable>(this));
    // In an image the layer writes, every table needs its ELF section; the
    // section-header string table is the first one and names itself.
    if (!isCallerMemory() && e != nullptr) {
        // The first table becomes the name table before push, so the shstrtab call inside push
        // finds it instead of making another table without end.
        if (shstrtabSection == nullptr) shstrtabSection = table;
        table->push(name.c_str(), SHT_STRTAB, 0, 0, 0, 0, 0);
    }
    return table;
}

GElfSymbolTable* GElfImage::addSymbolTable(const std::string& name, StringTable* strtab) {
    // The returned pointer lies in the name table's bytes; push copies it to a string first, since
    // adding may move them.
    const char* stored = shstrtab()->addString(name);
    auto table = std::make_unique<GElfSymbolTable>(this);
    table->push(stored, strtab);
    return appendTo(sections, std::move(table));
}

GElfNoteSection* GElfImage::addNoteSection(const std::string& name) {
    auto table = std::make_unique<GElfNoteSection>(this);
    table->push(name.c_str());
    return appendTo(sections, std::move(table));
}

GElfSection* GElfImage::addSection(const std::string& name, uint32_t type, uint64_t flags, uint64_t entsize,
                                   Segment* segment) {
    auto section = std::make_unique<GElfSection>(this);
    // On failure the unique_ptr frees the section, and nothing was listed.
    if (!section->push(name.c_str(), type, flags, 0, 0, 0, entsize)) return nullptr;
    // Once the segment lists the section, the append below must not fail.
    sections.reserve(sections.size() + 1);
    // The segment only lists the section; its address is set later by the segment's push.
    if (segment != nullptr && !segment->updateAddSection(section.get())) return nullptr;
    section->seg = segment;
    return appendTo(sections, std::move(section));
}

RelocationSection* GElfImage::relocationSection(Section* section, SymbolTable* symtab) {
    if (section == nullptr) return nullptr;
    return section->relocationSection(symtab);
}

GElfRelocationSection* GElfImage::addRelocationSection(Section* section, SymbolTable* symtab) {
    if (section == nullptr) return nullptr;
    // Without a table given, the image's own symbol table is used, made if needed.
    GElfSymbolTable* table = symtab != nullptr ? dynamic_cast<GElfSymbolTable*>(symtab) : this->symtab();
    auto rela = std::make_unique<GElfRelocationSection>(this, section, table);
    // Example: a section named ".text" gets ".rela.text".
    const std::string name = ".rela" + section->Name();
    if (!rela->push(name.c_str())) return nullptr;
    // A failed push frees the new section; nothing is appended.
    return appendTo(sections, std::move(rela));
}

bool GElfImage::initAsFile(const std::string& path, uint16_t type, uint16_t machine) {
    clear();
    // Output lines from FileImage are copied to out by imgError.
    if (!img.create(path)) return imgError();
    if (!elfBegin(ELF_C_WRITE)) return false;
    if (gelf_newehdr(e.get(), elfclass) == 0) return elfError("gelf_newehdr failed");
    if (gelf_getehdr(e.get(), &ehdr) == nullptr) return elfError("gelf_getehdr failed");
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
#else
    ehdr.e_ident[EI_DATA] = ELFDATA2MSB;
#endif
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_type = type;
    ehdr.e_machine = machine;
    ehdr.e_version = EV_CURRENT;
    sections.push_back(nullptr);  // section 0, which libelf makes with the first section
    GElfStringTable* names = shstrtab();
    // Index 0 means the table got no ELF section, and no e_shstrndx could name it.
    if (names == nullptr || names->getSectionIndex() == 0) return false;
    ehdr.e_shstrndx = names->getSectionIndex();
    if (gelf_update_ehdr(e.get(), &ehdr) == 0) return elfError("gelf_update_ehdr failed");
    return true;
}

GElfSegment* GElfImage::addSegment(uint32_t type, uint32_t flags, uint64_t paddr) {
    if (refuseCallerMemory("addSegment")) return nullptr;
    // The index is the segment's position, matching the program-header slot it writes in push.
    segments.push_back(
        std::make_unique<GElfSegment>(this, static_cast<uint16_t>(segments.size()), type, flags, paddr));
    return segments.back().get();
}

bool GElfImage::Freeze() {
    if (refuseCallerMemory("Freeze")) return false;
    // Freezing twice only asserts; each push writes the image again.
    VQC_ASSERT(!frozen);
    if (!push()) return false;
    frozen = true;
    return true;
}

bool GElfImage::push() {
    if (!push0()) return false;
    // The second pass writes the laid-out image to the file.
    if (elf_update(e.get(), ELF_C_WRITE) < 0) return elfError("elf_update (2) failed");
    return true;
}

bool GElfImage::push0() {
    VQC_ASSERT(e);
    // Each section first hands its bytes and sizes to libelf.
    for (const std::unique_ptr<GElfSection>& s : sections) {
        if (s != nullptr && !s->push()) return false;
    }
    // Headers read back, now holding what libelf accepted.
    for (const std::unique_ptr<GElfSection>& s : sections) {
        if (s != nullptr && !s->pull0()) return false;
    }
    // The program-header table is sized to the segment count before layout.
    if (!segments.empty() && gelf_newphdr(e.get(), segments.size()) == nullptr) {
        return elfError("gelf_newphdr failed");
    }
    // ELF_C_NULL lays the file out (section offsets) without writing, so segments can read those
    // offsets below.
    if (elf_update(e.get(), ELF_C_NULL) < 0) return elfError("elf_update (1.1) failed");
    if (segments.empty()) return true;
    // Read again, since the layout pass assigned the offsets segments need.
    for (const std::unique_ptr<GElfSection>& s : sections) {
        if (s != nullptr && !s->pull0()) return false;
    }
    uint64_t vaddr = 0;
    // Segments follow one another in memory: one at 0 with memory size 0x1234 starts the next at
    // 0x1234, which that segment's push aligns up (to 0x2000 for an alignment of 0x1000).
    for (const std::unique_ptr<GElfSegment>& seg : segments) {
        if (!seg->push(vaddr)) return false;
        vaddr = seg->vaddr() + seg->memSize();
    }
    return true;
}

// ---------------------------------------------------------------------------
// GElfSection.

GElfSection::GElfSection(GElfImage* elf)
    : elf(elf), seg(nullptr), hdr(), memsize_(0), align_(0), reloc_sec(nullptr), ndxscn(0), wdata_(nullptr), pulled_(false) {}

std::string GElfSection::Name() {
    GElfStringTable* names = elf->shstrtab();
    if (names == nullptr) return std::string();
    // A section read from the image is named only by the name table read
    // with it, never by strings added to the table later.
    const char* s = pulled_ ? (names->pulled_ ? stringIn(names->data0, hdr.sh_name) : nullptr)
                            : names->getString(hdr.sh_name);
    return s != nullptr ? std::string(s) : std::string();
}

// The read bytes take precedence when present; otherwise the size is that of the added bytes.
uint64_t GElfSection::size() { return data0.isEmpty() ? data.size() : data0.size(); }

uint64_t GElfSection::addralign() { return data0.isEmpty() ? data.align() : data0.align(); }

// 0 means no memory size was set, and the file size stands in.
uint64_t GElfSection::memSize() { return memsize_ != 0 ? memsize_ : size(); }

uint64_t GElfSection::memAlign() { return align_ != 0 ? align_ : addralign(); }

bool GElfSection::setMemSize(uint64_t size) {
    memsize_ = size;
    return true;
}

bool GElfSection::setAlign(uint64_t align) {
    align_ = align;
    return true;
}

// The offset the next addData with this alignment would return, without adding anything.
uint64_t GElfSection::nextDataOffset(uint64_t align) { return alignUp(data.size(), align); }

uint64_t GElfSection::addData(const void* src, uint64_t size, uint64_t align) {
    return data.addRaw(src, size, align);
}

// libelf checks a section's range against the size it was given; a block
// that lies in the caller's bytes is checked once more against the bytes
// held, so that no reader goes past them whatever libelf accepted.
static bool pastBytesHeld(const char* buffer, uint64_t held, const Elf_Data* block) {
    if (block->d_buf == nullptr || buffer == nullptr) return false;
    const uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t at = reinterpret_cast<uintptr_t>(block->d_buf);
    return at >= start && at - start <= held && block->d_size > held - (at - start);
}

bool GElfSection::getDataView(const char** data, uint64_t* size) {
    // Only the first data block is viewed.
    if (!hasElfSection()) return false;  // made by the layer: no bytes were read
    Elf_Scn* scn = elf_getscn(elf->e.get(), ndxscn);
    if (!VQC_ASSERT(scn)) return false;
    Elf_Data* block = elf_getdata(scn, nullptr);
    if (block == nullptr || block->d_buf == nullptr || pastBytesHeld(elf->buffer, elf->bufferSize, block)) return false;
    *data = static_cast<const char*>(block->d_buf);
    *size = block->d_size;
    return true;
}

// Short reads copy what exists and still report failure: 10 bytes held, offset 8, size 4 copies 2
// bytes and returns false.
bool GElfSection::getData(uint64_t offset, void* dest, uint64_t size) {
    const char* bytes = nullptr;
    uint64_t held = 0;
    if (!getDataView(&bytes, &held)) return false;
    if (held < offset) return false;
    const uint64_t remaining = held - offset;
    const char* from = bytes + offset;
    if (size <= remaining) {
        if (size != 0) memcpy(dest, from, size);
        return true;
    }
    if (remaining != 0) memcpy(dest, from, remaining);
    return false;
}

RelocationSection* GElfSection::relocationSection(SymbolTable* symtab) {
    // Made on first use and cached on the section.
    if (reloc_sec == nullptr) reloc_sec = elf->addRelocationSection(this, symtab);
    return reloc_sec;
}

bool GElfSection::pull(size_t i) {
    // Set before any failure check, so a section whose read fails still knows its index.
    ndxscn = i;
    pulled_ = true;
    Elf_Scn* scn = elf_getscn(elf->e.get(), i);
    if (scn == nullptr) return false;
    if (gelf_getshdr(scn, &hdr) == nullptr) return elf->elfError("gelf_get_shdr failed");
    setData0(elf_getdata(scn, nullptr));
    // Uses the segments pullElf read before the sections.
    seg = elf->segmentByVAddr(hdr.sh_addr);
    return true;
}

void GElfSection::setData0(Elf_Data* block) {
    data0 = Buffer();
    // A block running past the held bytes leaves data0 empty, so every later read sees nothing.
    if (block == nullptr || pastBytesHeld(elf->buffer, elf->bufferSize, block)) return;
    data0 = Buffer(block->d_buf, block->d_size, block->d_align);
}

bool GElfSection::push(const char* name, uint32_t type, uint64_t flags, uint16_t link, uint32_t info,
                       uint32_t align, uint64_t entsize) {
    const std::string text(name != nullptr ? name : "");  // name may lie in a table that grows below
    // An image over the caller's bytes is only read: a table made for it
    // (the fall-backs) is the layer's own object, without an ELF section.
    // libelf is not asked to add sections to a descriptor it reads.
    Elf_Scn* scn = nullptr;
    if (elf->isCallerMemory()) {
        hdr = GElf_Shdr();
    } else {
        scn = elf_newscn(elf->e.get());
        if (scn == nullptr) return false;
        ndxscn = elf_ndxscn(scn);
        if (gelf_getshdr(scn, &hdr) == nullptr) return elf->elfError("gelf_get_shdr failed");
    }
    GElfStringTable* names = elf->shstrtab();
    // The offset counts the table's read part, so it indexes the joint table.
    hdr.sh_name = names != nullptr ? static_cast<uint32_t>(names->addString1(text)) : 0;
    hdr.sh_type = type;
    hdr.sh_flags = flags;
    hdr.sh_link = link;
    hdr.sh_info = info;
    hdr.sh_entsize = entsize;
    hdr.sh_addr = 0;
    // Never less than 8.
    hdr.sh_addralign = std::max<uint64_t>(align, 8);
    if (scn != nullptr && gelf_update_shdr(scn, &hdr) == 0) return elf->elfError("gelf_update_shdr failed");
    return true;
}

bool GElfSection::push() {
    Elf_Scn* scn = elf_getscn(elf->e.get(), ndxscn);
    VQC_ASSERT(scn);
    if (ndxscn == 0) return true;  // never set up: nothing of it is written
    // A later write reuses the block of the first one, so writing twice
    // does not repeat the contents.
    Elf_Data* block = wdata_ != nullptr ? wdata_ : elf_newdata(scn);
    if (block == nullptr) return elf->elfError("elf_newdata failed");
    wdata_ = block;
    uint64_t candidate;
    // A NOBITS section has no bytes; its size is the memory size set by setMemSize.
    if (hdr.sh_type == SHT_NOBITS) {
        block->d_buf = nullptr;
        block->d_size = memsize_;
        candidate = align_;
    } else {
        // libelf points at the section's own vector; the bytes are not copied.
        block->d_buf = data.mutableRaw();
        block->d_size = data.size();
        candidate = data.align();
    }
    // Without an alignment of its own, the block keeps libelf's value, raised to at least 8.
    if (candidate == 0) candidate = block->d_align;
    block->d_align = std::max<uint64_t>(candidate, 8);
    // Symbol and relocation blocks are typed so libelf treats them as records; every other block
    // as bytes.
    block->d_type = hdr.sh_type == SHT_SYMTAB ? ELF_T_SYM : hdr.sh_type == SHT_RELA ? ELF_T_RELA : ELF_T_BYTE;
    block->d_version = EV_CURRENT;
    block->d_off = 0;
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) return elf->elfError("gelf_get_shdr failed");
    // The header's size and alignment follow the block just written.
    sh.sh_size = block->d_size;
    sh.sh_addralign = block->d_align;
    if (gelf_update_shdr(scn, &sh) == 0) return elf->elfError("gelf_update_shdr failed");
    hdr = sh;
    return true;
}

bool GElfSection::pull0() {
    // A section never set up has index 0 and nothing to re-read.
    if (ndxscn == 0) return true;
    Elf_Scn* scn = elf_getscn(elf->e.get(), ndxscn);
    if (scn == nullptr) return false;
    if (gelf_getshdr(scn, &hdr) == nullptr) return elf->elfError("gelf_get_shdr failed");
    return true;
}

bool GElfSection::updateAddr(uint64_t addr) {
    if (elf->refuseCallerMemory("updateAddr")) return false;
    // Only sections with an ELF section can take an address; others fail the assert.
    Elf_Scn* scn = hasElfSection() ? elf_getscn(elf->e.get(), ndxscn) : nullptr;
    VQC_ASSERT(scn);
    if (gelf_getshdr(scn, &hdr) == nullptr) return elf->elfError("gelf_get_shdr failed");
    hdr.sh_addr = addr;
    if (gelf_update_shdr(scn, &hdr) == 0) return elf->elfError("gelf_update_shdr failed");
    return true;
}

// ---------------------------------------------------------------------------
// String tables. The read part (data0) and the added part (data) are one
// table: offsets of added strings continue after the read part.

size_t GElfStringTable::addedBase() const { return data0.isEmpty() ? 0 : alignUp(data0.size(), 8); }

void GElfStringTable::addLeadingNul() {
    // Offset 0 must be the empty string, so a table with no bytes yet gets one NUL first.
    if (data0.isEmpty() && data.isEmpty()) data.addRaw("", 1, 1);
}

const char* GElfStringTable::addString(const std::string& s) {
    addLeadingNul();
    // The pointer is valid only until the next string is added, which may move the bytes.
    const size_t off = data.addString(s, 0);
    return reinterpret_cast<const char*>(data.raw()) + off;
}

size_t GElfStringTable::addString1(const std::string& s) {
    addLeadingNul();
    // The offset in the joint table: with 13 read bytes, "foo" added at 0 is at offset 16.
    return addedBase() + data.addString(s, 0);
}

const char* GElfStringTable::getString(size_t offset) { return getStringView(offset).data(); }

std::string_view GElfStringTable::getStringView(size_t offset) {
    if (offset < data0.size()) return viewIn(data0, offset);
    const size_t base = addedBase();
    // Offsets in the padding between the parts (13 to 15 in the example above) fall through to an
    // empty view.
    if (offset >= base) return viewIn(data, offset - base);
    return std::string_view();
}

size_t GElfStringTable::getStringIndex(const char* s) {
    if (pointerIn(data0, s)) return data0.getRawOffset(s);
    if (pointerIn(data, s)) return addedBase() + data.getRawOffset(s);
    // A pointer outside both parts only asserts, then gives offset 0.
    VQC_ASSERT(false);
    return 0;
}

// ---------------------------------------------------------------------------
// Symbol tables.

GElfSymbolTable::~GElfSymbolTable() = default;

bool GElfSymbolTable::pullData() {
    // Linked by sh_link; null when that section is not a string table, which leaves every name
    // empty.
    strtab = dynamic_cast<GElfStringTable*>(elf->section(hdr.sh_link));
    // Whole 24-byte entries only; a trailing partial entry is ignored.
    const size_t count = data0.raw() != nullptr ? data0.size() / kSymSize : 0;
    symbols.clear();
    symbolStore.clear();
    // The store is reserved to the full count first, so the pointers kept in symbols stay valid
    // while it fills.
    symbolStore.reserve(count);
    symbols.reserve(count);
    for (size_t i = 0; i < count; ++i) symbols.push_back(&symbolStore.emplace_back(this, data0, i * kSymSize));
    return true;
}

GElfSymbol* GElfSymbolTable::symbol(size_t i) { return i < symbols.size() ? symbols[i] : nullptr; }

bool GElfSymbolTable::push(const char* name, StringTable* table) {
    const std::string text(name != nullptr ? name : "");  // making the string table may move name
    strtab = table != nullptr ? dynamic_cast<GElfStringTable*>(table) : elf->strtab();
    // sh_link is the string table's section index; 0 when there is none.
    const uint16_t link = strtab != nullptr ? strtab->getSectionIndex() : 0;
    return GElfSection::push(text.c_str(), SHT_SYMTAB, 0, link, 0, 0, kSymSize);
}

// ---------------------------------------------------------------------------
// Note sections.

bool GElfNoteSection::push(const char* name) { return GElfSection::push(name, SHT_NOTE, 0, 0, 0, 0, 0); }

bool GElfNoteSection::getNote(const std::string& name, uint32_t type, void** desc, uint32_t* descsz) {
    if (!hasElfSection()) return false;  // made by the layer: no records
    Elf_Scn* scn = elf_getscn(elf->elfHandle(), ndxscn);
    if (!VQC_ASSERT(scn)) return false;
    Elf_Data* block = nullptr;
    // Walks every data block of the section, not only the first.
    while ((block = elf_getdata(scn, block)) != nullptr) {
        if (block->d_buf == nullptr) continue;
        const unsigned char* base = static_cast<const unsigned char*>(block->d_buf);
        const uint64_t size = block->d_size;
        uint64_t off = 0;
        while (off < size) {
            if (size - off < kNoteHeaderSize) break;
            const unsigned char* record = base + off;
            const uint32_t namesz = load<uint32_t>(record);
            const uint32_t dsz = load<uint32_t>(record + 4);
            const uint32_t ntype = load<uint32_t>(record + 8);
            // 64-bit sums: a huge namesz or descsz cannot wrap past the check.
            const uint64_t descAt = kNoteHeaderSize + align4(namesz);
            const uint64_t length = descAt + align4(dsz);
            // A truncated record ends the search in this block.
            if (length > size - off) break;
            if (ntype == type &&
                GetNoteString(namesz, reinterpret_cast<const char*>(record + kNoteHeaderSize)) == name) {
                // Points into libelf's block: valid as long as the image is held.
                if (desc != nullptr) *desc = const_cast<unsigned char*>(record + descAt);
                if (descsz != nullptr) *descsz = dsz;
                return true;
            }
            off += length;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Relocation tables.

GElfRelocationSection::~GElfRelocationSection() = default;

bool GElfRelocationSection::pullData() {
    // sh_info names the section the relocations apply to, and sh_link their symbol table.
    section = elf->section(hdr.sh_info);
    symtab = dynamic_cast<GElfSymbolTable*>(elf->section(hdr.sh_link));
    Elf_Scn* lScn = elf_getscn(elf->elfHandle(), ndxscn);
    VQC_ASSERT(lScn);
    Elf_Data* lData = lScn != nullptr ? elf_getdata(lScn, nullptr) : nullptr;
    VQC_ASSERT(lData);
    setData0(lData);
    // Whole 24-byte entries only; a trailing partial entry is ignored.
    const size_t count = data0.raw() != nullptr ? data0.size() / kRelaSize : 0;
    relocations.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        relocations.push_back(std::make_unique<GElfRelocation>(this, data0, i * kRelaSize));
    }
    return true;
}

GElfRelocation* GElfRelocationSection::relocation(size_t i) {
    return i < relocations.size() ? relocations[i].get() : nullptr;
}

bool GElfRelocationSection::push(const char* name) {
    const uint16_t link = symtab != nullptr ? symtab->getSectionIndex() : 0;
    // Writes the target section's index into sh_info and the symbol table's into sh_link.
    const uint32_t info = section != nullptr ? section->getSectionIndex() : 0;
    return GElfSection::push(name, SHT_RELA, 0, link, info, 8, kRelaSize);
}

Relocation* GElfRelocationSection::addRelocation(uint32_t type, Symbol* symbol, uint64_t offset, int64_t addend) {
    if (!VQC_ASSERT(symbol != nullptr)) return nullptr;
    const size_t at = data.reserve<Elf64_Rela>();
    // The record reads and writes the 24 bytes just reserved in the added part.
    relocations.push_back(std::make_unique<GElfRelocation>(this, data, at));
    GElfRelocation* r = relocations.back().get();
    r->push(type, symbol, offset, addend);
    return r;
}

// ---------------------------------------------------------------------------
// Segments.

GElfSegment::GElfSegment(GElfImage* elf, uint16_t index) : elf(elf), index(index), phdr() {}

GElfSegment::GElfSegment(GElfImage* elf, uint16_t index, uint32_t type, uint32_t flags, uint64_t paddr)
    : elf(elf), index(index), phdr() {
    phdr.p_type = type;
    phdr.p_flags = flags;
    phdr.p_paddr = paddr;
}

// False when libelf cannot read program header index.
bool GElfSegment::pull() { return gelf_getphdr(elf->e.get(), index, &phdr) != nullptr; }

const char* GElfSegment::data() {
    const char* base = elf->data();
    if (base == nullptr) return nullptr;
    const uint64_t held = elf->bufferSize;
    // The segment's bytes must lie inside the held bytes; otherwise null.
    if (phdr.p_offset > held || phdr.p_filesz > held - phdr.p_offset) return nullptr;
    return base + phdr.p_offset;
}

bool GElfSegment::updateAddSection(Section* section) {
    sections.push_back(section);
    return true;
}

bool GElfSegment::push(uint64_t vaddr) {
    if (elf->refuseCallerMemory("segment layout")) return false;
    phdr.p_offset = 0;
    phdr.p_align = 0;
    if (!sections.empty()) {
        // The segment's file offset is that of its first section, set by the layout pass.
        phdr.p_offset = sections.front()->offset();
        for (Section* s : sections) phdr.p_align = std::max<uint64_t>(phdr.p_align, s->memAlign());
        // The start address is aligned up to the largest section alignment.
        if (phdr.p_align != 0) vaddr = alignUp(vaddr, phdr.p_align);
    }
    phdr.p_vaddr = vaddr;
    phdr.p_filesz = 0;
    phdr.p_memsz = 0;
    for (Section* s : sections) {
        const uint64_t a = s->memAlign();
        if (a != 0) {
            // Each section starts aligned within the segment. Example: A (0x10 bytes, align 8),
            // then NOBITS B (memory 0x20, align 16) put B at +0x10, for a memory size of 0x30 and
            // a file size of 0x10.
            phdr.p_memsz = alignUp(phdr.p_memsz, a);
            phdr.p_filesz = alignUp(phdr.p_filesz, a);
        }
        if (!s->updateAddr(phdr.p_vaddr + phdr.p_memsz)) return false;
        // NOBITS sections add memory but no file bytes.
        if (s->type() != SHT_NOBITS) phdr.p_filesz += s->size();
        phdr.p_memsz += s->memSize();
    }
    if (gelf_update_phdr(elf->e.get(), index, &phdr) == 0) return elf->elfError("gelf_update_phdr failed");
    return true;
}

// ---------------------------------------------------------------------------
// Symbols: each reads its 24-byte entry in place.

bool GElfSymbol::readEntry(Elf64_Sym* sym) {
    const unsigned char* raw = edata.raw();
    // An entry past the bytes reads as all zeros, so the getters return 0.
    if (raw == nullptr || eindex > edata.size() || edata.size() - eindex < kSymSize) {
        *sym = Elf64_Sym();
        return false;
    }
    memcpy(sym, raw + eindex, kSymSize);
    return true;
}

uint32_t GElfSymbol::type() {
    Elf64_Sym s;
    readEntry(&s);
    // The low 4 bits of st_info are the type; the high 4 are the binding.
    return s.st_info & 0xF;
}

uint32_t GElfSymbol::binding() {
    Elf64_Sym s;
    readEntry(&s);
    return s.st_info >> 4;
}

uint16_t GElfSymbol::shndx() {
    Elf64_Sym s;
    readEntry(&s);
    return s.st_shndx;
}

uint64_t GElfSymbol::size() {
    Elf64_Sym s;
    readEntry(&s);
    return s.st_size;
}

uint64_t GElfSymbol::value() {
    Elf64_Sym s;
    readEntry(&s);
    return s.st_value;
}

unsigned char GElfSymbol::other() {
    Elf64_Sym s;
    readEntry(&s);
    return s.st_other;
}

std::string GElfSymbol::name() { return std::string(nameView()); }

std::string_view GElfSymbol::nameView() {
    Elf64_Sym s;
    // Empty for an unreadable entry or a table without a string table.
    if (!readEntry(&s) || symtab->strtab == nullptr) return std::string_view();
    return symtab->strtab->getStringView(s.st_name);
}

Section* GElfSymbol::section() {
    const uint16_t ndx = shndx();
    // Undefined and reserved indices name no section of the image.
    if (ndx == SHN_UNDEF || ndx >= SHN_LORESERVE) return nullptr;
    return symtab->image()->section(ndx);
}

Elf64_Sym* GElfSymbol::writableEntry(const char* operation) {
    unsigned char* raw = edata.mutableRaw();
    // Read bytes have no mutable view, so symbols read from an image are never written.
    if (raw == nullptr) {
        VQC_LOG_ERR("Error: %s: the symbol lies in the image's read bytes and is not written\n", operation);
        return nullptr;
    }
    if (eindex > edata.size() || edata.size() - eindex < kSymSize) return nullptr;
    return reinterpret_cast<Elf64_Sym*>(raw + eindex);
}

bool GElfSymbol::setValue(uint64_t value) {
    Elf64_Sym* s = writableEntry("setValue");
    if (s == nullptr) return false;
    s->st_value = value;
    return true;
}

bool GElfSymbol::setSize(uint64_t size) {
    Elf64_Sym* s = writableEntry("setSize");
    if (s == nullptr) return false;
    s->st_size = size;
    return true;
}

bool GElfSymbol::push(const std::string& name, uint64_t value, uint64_t size, unsigned char type,
                      unsigned char binding, uint16_t shndx, unsigned char other) {
    // Checked before the name is added, so an entry that cannot be written adds nothing to the
    // string table.
    if (writableEntry("push") == nullptr) return false;
    GElfStringTable* names = symtab->strtab != nullptr ? symtab->strtab : symtab->image()->strtab();
    // The offset is in the joint table, counting the read part.
    const uint32_t nameOffset = names != nullptr ? static_cast<uint32_t>(names->addString1(name)) : 0;
    Elf64_Sym* s = writableEntry("push");
    if (s == nullptr) return false;
    s->st_name = nameOffset;
    s->st_value = value;
    s->st_size = size;
    // Binding in the high nibble: binding 1 with type 2 gives 0x12.
    s->st_info = static_cast<unsigned char>(binding * 16 + (type & 0xF));
    s->st_shndx = shndx;
    s->st_other = other;
    return true;
}

// ---------------------------------------------------------------------------
// Relocations: each reads its 24-byte entry in place.

RelocationSection* GElfRelocation::section() { return rsection; }

bool GElfRelocation::readEntry(Elf64_Rela* rela) {
    const unsigned char* raw = edata.raw();
    // An entry past the bytes reads as all zeros.
    if (raw == nullptr || eindex > edata.size() || edata.size() - eindex < kRelaSize) {
        *rela = Elf64_Rela();
        return false;
    }
    memcpy(rela, raw + eindex, kRelaSize);
    return true;
}

uint32_t GElfRelocation::type() {
    Elf64_Rela r;
    readEntry(&r);
    // The low 32 bits of r_info are the type; the high 32 are the symbol index.
    return static_cast<uint32_t>(r.r_info & 0xFFFFFFFFu);
}

uint32_t GElfRelocation::symbolIndex() {
    Elf64_Rela r;
    readEntry(&r);
    return static_cast<uint32_t>(r.r_info >> 32);
}

Symbol* GElfRelocation::symbol() {
    GElfSymbolTable* table = rsection->symtab;
    if (table == nullptr) return nullptr;
    // The index is looked up in the table this section links to; null when out of range.
    return table->symbol(symbolIndex());
}

uint64_t GElfRelocation::offset() {
    Elf64_Rela r;
    readEntry(&r);
    return r.r_offset;
}

int64_t GElfRelocation::addend() {
    Elf64_Rela r;
    readEntry(&r);
    return r.r_addend;
}

bool GElfRelocation::push(uint32_t type, Symbol* symbol, uint64_t offset, int64_t addend) {
    unsigned char* raw = edata.mutableRaw();
    if (raw == nullptr || symbol == nullptr || eindex > edata.size() || edata.size() - eindex < kRelaSize) {
        return false;
    }
    Elf64_Rela r;
    r.r_offset = offset;
    // Symbol index 5 with type 1 gives 0x500000001.
    r.r_info = (static_cast<uint64_t>(symbol->index()) << 32) + type;
    r.r_addend = addend;
    memcpy(raw + eindex, &r, kRelaSize);
    return true;
}

}  // namespace elf
}  // namespace vqc
