// End to end through the compiler driver: device source in the platform's
// C++ dialect and in OpenCL C goes source -> bitcode -> device object ->
// device executable -> fat binary along the routes the build pipeline uses,
// and every output is read back: with llvm-readelf-14 and with the small
// readers below (ELF sections, segments and symbols, note records decoded
// with msgpack-c, offload bundles, the bitcode wrapper).
//
// The artifacts are built once per process by cxxArtifacts() and
// openclArtifacts(); checks through the project's own code-object reader can
// be added as further tests over the same artifacts.
#include <gtest/gtest.h>
#include <msgpack.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bitcode_text.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"

using vqtest::readText;
using vqtest::RunResult;
using vqtest::runDriver;
using vqtest::ScopedEnv;
using vqtest::TempDir;
using vqtest::writeText;

namespace {

// Reads `width` bytes from `at` as one little-endian unsigned number. There is no bounds check, so
// every caller checks the range first. Each byte goes through unsigned char so that bytes of 0x80
// and above are not sign-extended: bytes 0x34 0x92 with width 2 give 0x9234.
uint64_t le(std::string_view b, size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}


// ---- ELF64 little-endian reader ---------------------------------------------------------

struct Elf {
    struct Section {
        std::string name;
        uint32_t type = 0;
        uint64_t flags = 0, addr = 0, offset = 0, size = 0;
    };
    struct Segment {
        uint32_t type = 0;
        uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
    };
    struct Symbol {
        std::string name;
        uint8_t type = 0;
        uint16_t shndx = 0;
        uint64_t value = 0, size = 0;
    };
    // The whole file. data() and symbolBytes() return views into it, so those views are valid only
    // while this Elf lives unchanged. parse() appends to the three vectors and does not clear
    // them, so each Elf object is parsed once.
    std::string bytes;
    std::vector<Section> sections;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols;  // of .symtab

    // These are fixed ELF header fields: e_type at byte 16 and e_machine at byte 18, and
    // EI_ABIVERSION at byte 8 of e_ident. The tests expect type 1 for a relocatable object and 3
    // for a shared object.
    uint16_t type() const { return static_cast<uint16_t>(le(bytes, 16, 2)); }
    uint16_t machine() const { return static_cast<uint16_t>(le(bytes, 18, 2)); }
    uint8_t abiVersion() const { return static_cast<uint8_t>(bytes[8]); }

    // Tests whether [off, off + size) lies within the file without forming off + size, which could
    // wrap. It compares size with the bytes left after off instead: with 100 bytes, off 90 and
    // size 20 it gives 20 <= 10, which is false.
    bool inside(uint64_t off, uint64_t size) const { return off <= bytes.size() && size <= bytes.size() - off; }

    // Accepts only ELFCLASS64 (byte 4 = 2) and little-endian data (byte 5 = 1), with at least the
    // 64-byte file header. On false, the segments or sections read so far stay in the vectors.
    bool parse(std::string b) {
        bytes = std::move(b);
        if (bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0 || bytes[4] != 2 || bytes[5] != 1) return false;
        // e_phoff and e_shoff are at 32 and 40; e_phnum, e_shnum and e_shstrndx are 16-bit fields
        // at 56, 60 and 62. Program headers are 56 bytes each and section headers 64.
        uint64_t phoff = le(bytes, 32, 8), shoff = le(bytes, 40, 8);
        uint64_t phnum = le(bytes, 56, 2), shnum = le(bytes, 60, 2), shstrndx = le(bytes, 62, 2);
        // phnum and shnum are at most 65535, so these products cannot overflow. The shstrndx check
        // also rejects a file with no sections, which keeps sections[shstrndx] in bounds later.
        if (!inside(phoff, phnum * 56) || !inside(shoff, shnum * 64) || shstrndx >= shnum) return false;
        for (uint64_t i = 0; i < phnum; ++i) {
            size_t at = phoff + i * 56;
            // Picks p_type, p_offset, p_vaddr, p_filesz, p_memsz and p_align from each program
            // header. p_flags at 4 and p_paddr at 24 are skipped.
            segments.push_back({static_cast<uint32_t>(le(bytes, at, 4)), le(bytes, at + 8, 8), le(bytes, at + 16, 8),
                                le(bytes, at + 32, 8), le(bytes, at + 40, 8), le(bytes, at + 48, 8)});
        }
        // Name offsets and sh_link values are kept aside. Names can only be resolved once every
        // header is read, because the name table is itself one of the sections.
        std::vector<uint32_t> names, links;
        for (uint64_t i = 0; i < shnum; ++i) {
            size_t at = shoff + i * 64;
            Section s;
            names.push_back(static_cast<uint32_t>(le(bytes, at, 4)));
            s.type = static_cast<uint32_t>(le(bytes, at + 4, 4));
            s.flags = le(bytes, at + 8, 8);
            s.addr = le(bytes, at + 16, 8);
            s.offset = le(bytes, at + 24, 8);
            s.size = le(bytes, at + 32, 8);
            links.push_back(static_cast<uint32_t>(le(bytes, at + 40, 4)));
            // Type 8 (SHT_NOBITS, as for .bss) takes no file bytes, and index 0 is the null
            // section, so only the others must lie inside the file. That check lets data() call
            // substr without going out of range.
            if (s.type != 8 && i != 0 && !inside(s.offset, s.size)) return false;
            sections.push_back(s);
        }
        // If the name table were a NOBITS section, data() would give an empty view and every name
        // would come out empty.
        std::string_view strtab = data(sections[shstrndx]);
        for (size_t i = 0; i < sections.size(); ++i) sections[i].name = cstr(strtab, names[i]);
        for (size_t i = 0; i < sections.size(); ++i) {
            // Each SHT_SYMTAB section names its string table through sh_link. A link past the
            // section count skips that table instead of failing the parse.
            if (sections[i].type != 2 || links[i] >= sections.size()) continue;  // SHT_SYMTAB
            std::string_view syms = data(sections[i]);
            std::string_view symNames = data(sections[links[i]]);
            // Entry 0 of a symbol table is the reserved null symbol, so reading starts at 24. Each
            // Elf64_Sym is 24 bytes: st_name, st_info, st_other, st_shndx, st_value, st_size. A
            // trailing partial entry is ignored.
            for (size_t at = 24; at + 24 <= syms.size(); at += 24) {
                Symbol sym;
                sym.name = cstr(symNames, le(syms, at, 4));
                // The low nibble of st_info is the symbol type. The tests use 1 for object, 2 for
                // function, and 3 and 4 for section and file.
                sym.type = static_cast<uint8_t>(syms[at + 4]) & 0xf;
                sym.shndx = static_cast<uint16_t>(le(syms, at + 6, 2));
                sym.value = le(syms, at + 8, 8);
                sym.size = le(syms, at + 16, 8);
                symbols.push_back(sym);
            }
        }
        return true;
    }
    // Returns the NUL-terminated string at `at`, or the rest of the table when no NUL follows. An
    // offset past the table gives an empty string rather than throwing.
    static std::string cstr(std::string_view table, uint64_t at) {
        if (at >= table.size()) return std::string();
        size_t end = table.find('\0', at);
        return std::string(table.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
    // NOBITS sections have no file bytes and yield an empty view. For the others, parse has
    // already checked the range, except for index 0.
    std::string_view data(const Section& s) const {
        if (s.type == 8) return std::string_view();
        return std::string_view(bytes).substr(s.offset, s.size);
    }
    // Linear search by name. With duplicate names the first in header order wins; when there is no
    // match the result is nullptr.
    const Section* section(const std::string& name) const {
        for (const Section& s : sections)
            if (s.name == name) return &s;
        return nullptr;
    }
    const Symbol* symbol(const std::string& name) const {
        for (const Symbol& s : symbols)
            if (s.name == name) return &s;
        return nullptr;
    }
    // PT_LOAD is type 1. The order is that of the program headers, which is the order llvm-readelf
    // prints and the order the tests index by.
    std::vector<const Segment*> loads() const {
        std::vector<const Segment*> out;
        for (const Segment& s : segments)
            if (s.type == 1) out.push_back(&s);
        return out;
    }
    // The bytes a symbol's value designates inside its section.
    std::string_view symbolBytes(const Symbol& sym, uint64_t size) const {
        // shndx 0 is SHN_UNDEF, and reserved indexes such as SHN_ABS are above the section count,
        // so both give an empty view. A value below the section's address wraps to a large rel and
        // fails the size test. Example: addr 0x1000, size 0x100, value 0x1040 and size 64 give rel
        // 0x40 and bytes 0x40..0x80 of the section.
        if (sym.shndx == 0 || sym.shndx >= sections.size()) return std::string_view();
        const Section& s = sections[sym.shndx];
        uint64_t rel = sym.value - s.addr;
        if (rel > s.size || size > s.size - rel) return std::string_view();
        return data(s).substr(rel, size);
    }
};

// ---- MessagePack ------------------------------------------------------------------------------

struct Mp {
    // A plain tree copied out of msgpack-c's objects. u holds a bool, an unsigned integer, or the
    // bit pattern of a negative one. Floats, binary and ext objects become Other and carry no
    // value.
    enum Kind { Nil, Bool, UInt, Int, Str, Arr, Map, Other } kind = Nil;
    uint64_t u = 0;
    std::string s;
    std::vector<Mp> a;
    // Map entries stay in file order as pairs. Duplicate keys are all kept, and get() returns the
    // first.
    std::vector<std::pair<std::string, Mp>> m;

    const Mp* get(const std::string& key) const {
        for (const auto& [k, v] : m)
            if (k == key) return &v;
        return nullptr;
    }
    // UINT64_MAX marks a missing key or a value that is not an unsigned integer. Tests use
    // EXPECT_NE against it to require that a key is present.
    uint64_t num(const std::string& key) const {
        const Mp* v = get(key);
        return v && v->kind == UInt ? v->u : UINT64_MAX;
    }
    std::string str(const std::string& key) const {
        const Mp* v = get(key);
        return v && v->kind == Str ? v->s : std::string("<none>");
    }
    // Takes u of each array element whatever its kind. A missing key or a value that is not an
    // array gives an empty vector.
    std::vector<uint64_t> nums(const std::string& key) const {
        std::vector<uint64_t> out;
        if (const Mp* v = get(key))
            for (const Mp& e : v->a) out.push_back(e.u);
        return out;
    }
};

// Makes a deep, recursive copy of the object, strings included, so the result stays valid after
// decodeOne destroys msgpack's unpacked buffer. Map keys that are not strings are replaced by a
// placeholder so that lookups by name still work.
Mp convert(const msgpack_object& o) {
    Mp v;
    switch (o.type) {
    case MSGPACK_OBJECT_NIL: v.kind = Mp::Nil; break;
    case MSGPACK_OBJECT_BOOLEAN: v.kind = Mp::Bool; v.u = o.via.boolean; break;
    case MSGPACK_OBJECT_POSITIVE_INTEGER: v.kind = Mp::UInt; v.u = o.via.u64; break;
    // A negative integer keeps its two's-complement pattern (-1 becomes 0xFFFFFFFFFFFFFFFF). Its
    // kind is Int, so num() reports it as absent.
    case MSGPACK_OBJECT_NEGATIVE_INTEGER: v.kind = Mp::Int; v.u = static_cast<uint64_t>(o.via.i64); break;
    case MSGPACK_OBJECT_STR: v.kind = Mp::Str; v.s.assign(o.via.str.ptr, o.via.str.size); break;
    case MSGPACK_OBJECT_ARRAY:
        v.kind = Mp::Arr;
        for (uint32_t i = 0; i < o.via.array.size; ++i) v.a.push_back(convert(o.via.array.ptr[i]));
        break;
    case MSGPACK_OBJECT_MAP:
        v.kind = Mp::Map;
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            const msgpack_object_kv& kv = o.via.map.ptr[i];
            std::string key = kv.key.type == MSGPACK_OBJECT_STR ? std::string(kv.key.via.str.ptr, kv.key.via.str.size)
                                                                 : std::string("<non-string key>");
            v.m.emplace_back(key, convert(kv.val));
        }
        break;
    default: v.kind = Mp::Other; break;
    }
    return v;
}

// Decodes exactly one object filling the whole buffer.
bool decodeOne(std::string_view bytes, Mp& out) {
    // Success needs exactly one object that ends at the last byte: trailing bytes make `offset`
    // fall short of the size. On failure `out` is left untouched. convert() runs before the
    // destroy call because result.data points into memory that call frees.
    msgpack_unpacked result;
    msgpack_unpacked_init(&result);
    size_t offset = 0;
    bool ok = msgpack_unpack_next(&result, bytes.data(), bytes.size(), &offset) == MSGPACK_UNPACK_SUCCESS &&
              offset == bytes.size();
    if (ok) out = convert(result.data);
    msgpack_unpacked_destroy(&result);
    return ok;
}

// ---- Notes, bundles, wrapped bitcode ----------------------------------------------------------

struct Note {
    std::string name;
    uint32_t type = 0;
    std::string desc;
};

// Reads ELF note records: a 12-byte header (namesz, descsz, type), then the name and the
// descriptor, each padded to 4 bytes. For the name "QUORV\0", namesz 6 pads to 8, so the
// descriptor starts 20 bytes into the record. Empty data gives true with no notes. A truncated
// record gives false, but records already read stay in `notes`.
bool parseNotes(std::string_view data, std::vector<Note>& notes) {
    size_t at = 0;
    auto pad = [](uint64_t n) { return (n + 3) / 4 * 4; };
    while (at < data.size()) {
        if (data.size() - at < 12) return false;
        uint64_t namesz = le(data, at, 4), descsz = le(data, at + 4, 4);
        Note n;
        n.type = static_cast<uint32_t>(le(data, at + 8, 4));
        at += 12;
        // The name's padding must fit in full. The descriptor's padding is cut to what is left, so
        // a final record without trailing padding is still accepted.
        if (pad(namesz) > data.size() - at) return false;
        n.name = std::string(data.substr(at, namesz));
        // Drops the terminating NUL so that names compare equal to plain strings such as "QUORV".
        if (!n.name.empty() && n.name.back() == '\0') n.name.pop_back();
        at += pad(namesz);
        if (descsz > data.size() - at) return false;
        n.desc = std::string(data.substr(at, descsz));
        at += std::min<uint64_t>(pad(descsz), data.size() - at);
        notes.push_back(n);
    }
    return true;
}

struct BundleEntry {
    std::string triple;
    uint64_t offset = 0;
    std::string bytes;
};

// Reads a clang offload bundle: a 24-byte magic, an 8-byte entry count, then for each entry its
// offset, size and triple length (8 bytes each) followed by the triple text. Every range is
// checked against the remaining bytes without forming sums, so a huge count or offset gives false
// rather than a read past the end.
bool parseBundle(const std::string& b, std::vector<BundleEntry>& entries) {
    if (b.size() < 32 || b.compare(0, 24, "__CLANG_OFFLOAD_BUNDLE__") != 0) return false;
    uint64_t count = le(b, 24, 8);
    size_t at = 32;
    for (uint64_t i = 0; i < count; ++i) {
        if (b.size() - at < 24) return false;
        uint64_t offset = le(b, at, 8), size = le(b, at + 8, 8), tripleSize = le(b, at + 16, 8);
        at += 24;
        if (tripleSize > b.size() - at || offset > b.size() || size > b.size() - offset) return false;
        entries.push_back({b.substr(at, tripleSize), offset, b.substr(offset, size)});
        at += tripleSize;
    }
    return true;
}

using vqtest::isWrappedBitcode;

// ---- Artifacts ----------------------------------------------------------------------------------

const char* kCxxSource = R"(
struct Pair { int a; float b; };
struct Big { double d[4]; int n; };

template <typename T>
__global__ void scale(T* out, const T* in, T factor, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = in[i] * factor;
}
template __global__ void scale<float>(float*, const float*, float, int);
template __global__ void scale<double>(double*, const double*, double, int);

__device__ int counter;
__device__ int table[4] = {1, 2, 3, 4};

__device__ __noinline__ int deep(int v) {
    volatile int scratch[32];
    for (int i = 0; i < 32; ++i) scratch[i] = v + i;
    return scratch[v & 31];
}

struct Link { int v; int* next; };
extern "C" __global__ void chained(Link l) { l.next[0] = l.v; }

extern "C" __global__ __launch_bounds__(256) void mixed(Pair p, Big b, char c, int* __restrict__ out) {
    __shared__ float tile[64];
    tile[threadIdx.x] = p.b + b.d[1];
    __syncthreads();
    out[gridDim.x] = p.a + b.n + c + (int)tile[3] + table[counter] + deep(p.a);
}
)";

// vadd has one argument of each OpenCL kind the metadata test checks: global, local and constant
// pointers, a private scalar, a struct, an image and a sampler. reduce holds 128 local floats,
// which is 512 bytes.
const char* kOpenclSource = R"(
typedef struct { int a; float b; } pair_t;

__kernel __attribute__((reqd_work_group_size(64, 1, 1))) __attribute__((vec_type_hint(float4)))
void vadd(__global const float* restrict a, __global float* b, __local int* tmp, __constant int* c,
          int n, pair_t p, read_only image2d_t img, sampler_t smp) {
    size_t i = get_global_id(0);
    tmp[get_local_id(0)] = n;
    b[i] = a[i] + c[0] + tmp[0] + p.b;
}

__kernel void reduce(__global float* out) {
    __local float partial[128];
    partial[get_local_id(0)] = 1.0f;
    barrier(CLK_LOCAL_MEM_FENCE);
    out[get_group_id(0)] = partial[3] + (float)get_num_groups(0);
}
)";

// dir is kept alive as long as the cached Artifacts, so later tests can run further driver calls
// in the same folder on k.o and linked.bc. After a failed step the file contents are empty
// strings.
struct Artifacts {
    std::unique_ptr<TempDir> dir;
    std::string bitcode, object, executable, fatbin;  // file contents
    std::string failure;                               // empty when every step worked
};

// One driver call of a route: what it makes, the program, its arguments.
struct Step {
    const char* what;
    const char* program;
    std::vector<std::string> args;
};

// Runs the steps in order in the artifacts' folder, then reads what the
// routes wrote (linked.bc, k.o, k.out, k.vqfb); the first failing step ends
// the run and is recorded.
void runSteps(Artifacts& r, const std::vector<Step>& steps) {
    // Each step reads the file the previous one wrote, so a failing step stops the run there. Only
    // that step's name and error text are recorded, and no outputs are read.
    const std::string d = r.dir->path();
    for (const Step& step : steps) {
        RunResult run = runDriver(d, step.program, step.args);
        if (run.status != 0) {
            r.failure = std::string(step.what) + ": " + run.err;
            return;
        }
    }
    r.bitcode = readText(d + "/linked.bc");
    r.object = readText(d + "/k.o");
    r.executable = readText(d + "/k.out");
    r.fatbin = readText(d + "/k.vqfb");
}

// The routes of the build pipeline for the platform's C++ dialect, with the
// arguments it passes.
const Artifacts& cxxArtifacts() {
    // The static local is initialised once per process, on the first call. Every test therefore
    // shares these outputs, and each test checks `failure` before using them.
    static Artifacts a = [] {
        Artifacts r;
        r.dir = std::make_unique<TempDir>();
        const std::string d = r.dir->path();
        writeText(d + "/kernels.cu", kCxxSource);
        // The fat-binary step works from linked.bc, not from k.out, and names two architectures.
        // FatBinaryHoldsExecutableAndBitcodePerArchitecture expects its four entries.
        const std::vector<Step> steps = {
            {"source", "zado", {"-x", "tovu", "-fgpu-rdc", "--device-bc", d + "/kernels.cu", "-o", d + "/k.bc"}},
            {"bitcode link", "zado", {"-tovu-link", "-input-is-device", "-device-bc", "-fgpu-rdc", d + "/k.bc", "-o",
                              d + "/linked.bc"}},
            {"object", "zado", {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc", "--offload-arch=vorta1000",
                        "-forward-unknown-to-compiler", d + "/linked.bc", "-o", d + "/k.o"}},
            {"executable", "zado", {"--offload-arch=vorta1000", "-tovu-link", "-input-is-device", "-device-bin", "-fgpu-rdc",
                            d + "/k.o", "-o", d + "/k.out"}},
            {"fat binary", "zado", {"--fatbin", "--input-is-device", "--tovu-link", "--offload-arch=vorta1000",
                            "--offload-arch=vorta2000", d + "/linked.bc", "-o", d + "/k.vqfb"}},
        };
        runSteps(r, steps);
        return r;
    }();
    return a;
}

// The OpenCL routes: zado-ocl compiles, links and makes fat binaries; the
// device object and executable routes always run zado.
const Artifacts& openclArtifacts() {
    static Artifacts a = [] {
        Artifacts r;
        r.dir = std::make_unique<TempDir>();
        const std::string d = r.dir->path();
        writeText(d + "/kernels.cl", kOpenclSource);
        // The fat-binary step here names no architecture.
        // ExecutableAndFatBinaryForEveryArchitecture relies on that to expect an entry pair for
        // every architecture.
        const std::vector<Step> steps = {
            {"source", "zado-ocl", {"--emit-bc", "-cl-std=CL1.2", d + "/kernels.cl", "-o", d + "/k.bc"}},
            {"bitcode link", "zado-ocl", {"--link", "-cl-std=CL1.2", d + "/k.bc", "-o", d + "/linked.bc"}},
            {"object", "zado", {"-tovu-link", "-input-is-device", "-device-obj", "-fgpu-rdc",
                                "--offload-arch=vorta1500", "-forward-unknown-to-compiler", d + "/linked.bc", "-o",
                                d + "/k.o"}},
            {"executable", "zado", {"--offload-arch=vorta1500", "-tovu-link", "-input-is-device", "-device-bin",
                                    "-fgpu-rdc", d + "/k.o", "-o", d + "/k.out"}},
            {"fat binary", "zado-ocl", {"--fatbin", d + "/linked.bc", "-o", d + "/k.vqfb"}},
        };
        runSteps(r, steps);
        return r;
    }();
    return a;
}

// The metadata map of the first note record of ".note".
bool metadataOf(const Elf& elf, Mp& metadata) {
    // The section must be of type 7 (SHT_NOTE). Only the first record counts: it must be named
    // "QUORV", have type 32, and have a descriptor that is exactly one msgpack object. Any later
    // records are ignored here.
    const Elf::Section* note = elf.section(".note");
    std::vector<Note> notes;
    if (!note || note->type != 7 || !parseNotes(elf.data(*note), notes) || notes.empty()) return false;
    return notes[0].name == "QUORV" && notes[0].type == 32 && decodeOne(notes[0].desc, metadata);
}

// Linear search of the "tovuhca.kernels" array by ".name". nullptr means either no kernels array
// or no kernel with that name.
const Mp* kernelMap(const Mp& metadata, const std::string& name) {
    const Mp* kernels = metadata.get("tovuhca.kernels");
    if (!kernels) return nullptr;
    for (const Mp& k : kernels->a)
        if (k.str(".name") == name) return &k;
    return nullptr;
}

// Only a msgpack boolean true counts. A missing key, or an integer 1, reads as false.
bool flag(const Mp& map, const std::string& key) {
    const Mp* v = map.get(key);
    return v && v->kind == Mp::Bool && v->u != 0;
}

struct ArgExpect {
    const char* name;
    uint64_t size;
    uint64_t offset;
    const char* pass;
};

// Arguments are compared by position. The ASSERTs return from this helper only, so a null or
// wrongly sized ".args" skips the per-argument checks while the calling test goes on.
void expectArgs(const Mp& kernel, const std::vector<ArgExpect>& expected) {
    const Mp* args = kernel.get(".args");
    ASSERT_NE(args, nullptr);
    ASSERT_EQ(args->a.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(args->a[i].str(".arg_name"), expected[i].name);
        EXPECT_EQ(args->a[i].num(".arg_size_bytes"), expected[i].size);
        EXPECT_EQ(args->a[i].num(".arg_offset_bytes"), expected[i].offset);
        EXPECT_EQ(args->a[i].str(".arg_param_pass"), expected[i].pass);
    }
}

// Kernel descriptors: 64 bytes at "<name>.kd" in .rodata whose entry offset
// (bytes 16..23) leads to the kernel's code.
void expectDescriptors(const Elf& elf, const std::vector<std::string>& kernels) {
    // The entry offset is checked only for type 3 (shared object) files. It is signed and relative
    // to the descriptor's own address, which is why the casts are needed. With kd at 0x2000 and
    // code at 0x1000, the offset is -0x1000, and -0x1000 + 0x2000 = 0x1000.
    for (const std::string& name : kernels) {
        SCOPED_TRACE(name);
        const Elf::Symbol* kd = elf.symbol(name + ".kd");
        const Elf::Symbol* fn = elf.symbol(name);
        ASSERT_NE(kd, nullptr);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(kd->type, 1);  // object
        EXPECT_EQ(kd->size, 64u);
        EXPECT_EQ(fn->type, 2);  // function
        ASSERT_LT(kd->shndx, elf.sections.size());
        EXPECT_EQ(elf.sections[kd->shndx].name, ".rodata");
        if (elf.type() == 3) {
            std::string_view desc = elf.symbolBytes(*kd, 64);
            ASSERT_EQ(desc.size(), 64u);
            EXPECT_EQ(static_cast<int64_t>(le(desc, 16, 8)) + static_cast<int64_t>(kd->value),
                      static_cast<int64_t>(fn->value));
        }
    }
}

// llvm-readelf's view of the same file: section names, load segments and
// symbols of .symtab.
void expectReadelfAgrees(const Elf& elf, const std::string& path) {
    // The header fields, section list, program headers and symbols all come from one llvm-readelf
    // run, parsed below with regular expressions.
    std::string text =
        vqtest::runMerged({vqtest::kReadelf, "--file-header", "--sections", "--segments", "--symbols", path}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Machine:[ \\t]+(\\S+)"))) << text;
    EXPECT_EQ(m[1].str(), "fd");  // 253
    ASSERT_TRUE(std::regex_search(text, m, std::regex("ABI Version:[ \\t]+(\\d+)"))) << text;
    EXPECT_EQ(std::stoi(m[1].str()), elf.abiVersion());

    std::vector<std::string> sections;
    // Matches lines "[ N] name"; \S* lets the null section's empty name match. The whole list is
    // compared in order, so a section missed by either reader shifts every later name and fails.
    std::regex sectionLine("\\n[ \\t]+\\[[ \\t]*(\\d+)\\][ \\t](\\S*)[ \\t]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), sectionLine); it != std::sregex_iterator(); ++it)
        sections.push_back((*it)[2].str());
    std::vector<std::string> ours;
    for (const Elf::Section& s : elf.sections) ours.push_back(s.name);
    EXPECT_EQ(sections, ours);

    std::vector<uint64_t> loads;
    // The first hex column of a LOAD line is the file offset. The captured second column is the
    // virtual address, which is compared in order with loads().
    std::regex loadLine("\\n[ \\t]+LOAD[ \\t]+0x[0-9a-f]+[ \\t]+0x([0-9a-f]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), loadLine); it != std::sregex_iterator(); ++it)
        loads.push_back(std::stoull((*it)[1].str(), nullptr, 16));
    std::vector<uint64_t> ourLoads;
    for (const Elf::Segment* s : elf.loads()) ourLoads.push_back(s->vaddr);
    EXPECT_EQ(loads, ourLoads);

    // Symbols are matched only from the ".symtab" heading on, which keeps out dynamic symbol
    // tables printed before it.
    size_t symtab = text.find("Symbol table '.symtab'");
    ASSERT_NE(symtab, std::string::npos);
    std::set<std::pair<std::string, uint64_t>> theirs;
    std::regex symLine(
        "\\n[ \\t]+\\d+:[ \\t]+([0-9a-f]+)[ \\t]+\\d+[ \\t]+\\w+[ \\t]+\\w+[ \\t]+\\w+[ \\t]+\\S+[ \\t]+(\\S+)");
    std::string symText = text.substr(symtab);
    for (auto it = std::sregex_iterator(symText.begin(), symText.end(), symLine); it != std::sregex_iterator(); ++it)
        theirs.insert({(*it)[2].str(), std::stoull((*it)[1].str(), nullptr, 16)});
    std::set<std::pair<std::string, uint64_t>> mine;
    for (const Elf::Symbol& s : elf.symbols)
        if (!s.name.empty() && s.type != 3 && s.type != 4) mine.insert({s.name, s.value});  // not SECTION/FILE
    for (const auto& sym : mine) EXPECT_TRUE(theirs.count(sym)) << sym.first;
}

// Itanium-mangled names of scale<float> and scale<double>; the float one is `void
// scale<float>(float*, const float*, float, int)`.
const char* kScaleFloat = "_Z5scaleIfEvPT_PKS0_S0_i";
const char* kScaleDouble = "_Z5scaleIdEvPT_PKS0_S0_i";

TEST(DriverCxxRoutes, BitcodeIsWrappedAndEmbeddedInTheObject) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    EXPECT_TRUE(isWrappedBitcode(a.bitcode));
    EXPECT_TRUE(isWrappedBitcode(readText(a.dir->path() + "/k.bc")));
    // The LLVM tools read the wrapper themselves.
    std::string ir = vqtest::run({vqtest::kLlvmDis, "-o", "-", a.dir->path() + "/linked.bc"}).out;
    EXPECT_NE(ir.find("define"), std::string::npos);
    EXPECT_NE(ir.find("mixed"), std::string::npos);

    Elf obj;
    ASSERT_TRUE(obj.parse(a.object));
    const Elf::Section* llvmbc = obj.section(".llvmbc");
    ASSERT_NE(llvmbc, nullptr);
    // Type 1 is SHT_PROGBITS. The section's bytes must be exactly linked.bc, wrapper included.
    EXPECT_EQ(llvmbc->type, 1u);  // PROGBITS, so a data-section look-up finds it
    EXPECT_EQ(obj.data(*llvmbc), a.bitcode);
}

TEST(DriverCxxRoutes, DeviceObjectHasDescriptorsSectionsAndMachine) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    Elf obj;
    ASSERT_TRUE(obj.parse(a.object));
    // Type 1 is a relocatable object, and machine 253 is the value the executable and fat-binary
    // tests also expect.
    EXPECT_EQ(obj.type(), 1);
    EXPECT_EQ(obj.machine(), 253);
    EXPECT_EQ(obj.abiVersion(), 2);
    // Separate function and data sections, as the recompile linker script needs.
    EXPECT_NE(obj.section(".text.mixed"), nullptr);
    EXPECT_NE(obj.section(".data.table"), nullptr);
    EXPECT_NE(obj.section(".bss.counter"), nullptr);
    EXPECT_EQ(obj.section(".stack_sizes"), nullptr);
    EXPECT_EQ(obj.section(".eh_frame"), nullptr);
    expectDescriptors(obj, {kScaleFloat, kScaleDouble, "mixed", "chained"});
    expectReadelfAgrees(obj, a.dir->path() + "/k.o");
}

TEST(DriverCxxRoutes, MetadataDescribesEveryKernel) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    Elf obj;
    ASSERT_TRUE(obj.parse(a.object));
    Mp md;
    ASSERT_TRUE(metadataOf(obj, md));
    EXPECT_EQ(md.nums("tovuhca.version"), (std::vector<uint64_t>{1, 0}));
    const Mp* kernels = md.get("tovuhca.kernels");
    ASSERT_NE(kernels, nullptr);
    EXPECT_EQ(kernels->a.size(), 4u);

    for (const char* name : {kScaleFloat, kScaleDouble}) {
        SCOPED_TRACE(name);
        const Mp* k = kernelMap(md, name);
        ASSERT_NE(k, nullptr);
        bool isFloat = std::string(name) == kScaleFloat;
        expectArgs(*k, {{"out", 8, 0, "global_buffer"},
                        {"in", 8, 8, "global_buffer"},
                        {"factor", isFloat ? 4u : 8u, 16, "by_value"},
                        {"n", 4, isFloat ? 20u : 24u, "by_value"}});
        // For float: out at 0, in at 8, factor (4 bytes) at 16, n at 20, which gives 24 bytes. For
        // double, factor takes 8 bytes, so n sits at 24 and the 28 bytes round up to the 8-byte
        // alignment, giving 32.
        EXPECT_EQ(k->num(".kernarg_size_bytes"), isFloat ? 24u : 32u);
        EXPECT_EQ(k->num(".kernarg_align_bytes"), 8u);
        EXPECT_EQ(k->num(".max_block_size"), 1024u);
        EXPECT_EQ(k->num(".share_memory_size"), 0u);
        EXPECT_EQ(k->num(".dcompcapab"), 64u);
        // These keys need only be present with an unsigned value; their numbers depend on code
        // generation.
        for (const char* key : {".private_memory_size", ".streg_count", ".mtreg_count", ".uniform-loop-size",
                                ".debug_buffer_size"})
            EXPECT_NE(k->num(key), UINT64_MAX) << key;
    }

    const Mp* mixed = kernelMap(md, "mixed");
    ASSERT_NE(mixed, nullptr);
    // The arguments as declared, however the host ABI passes Pair (in a
    // register) and Big (in memory, or by reference to a copy).
    expectArgs(*mixed, {{"p", 8, 0, "by_value"},
                        {"b", 40, 8, "by_value"},
                        {"c", 1, 48, "by_value"},
                        {"out", 8, 56, "global_buffer"}});
    // Index 3 is `out`, the only argument declared __restrict__.
    EXPECT_TRUE(flag(mixed->get(".args")->a[3], ".is_restrict"));
    // p takes 8 bytes at 0. Big's 36 bytes pad to 40 for the double alignment and sit at 8. c is
    // at 48, and the pointer aligns up to 56, which gives 64 bytes in all.
    EXPECT_EQ(mixed->num(".kernarg_size_bytes"), 64u);
    EXPECT_EQ(mixed->num(".max_block_size"), 256u);   // launch bounds
    EXPECT_EQ(mixed->num(".share_memory_size"), 256u);  // float tile[64]
    // deep() keeps a 32-int array on its stack, below mixed's own frame.
    EXPECT_GE(mixed->num(".private_memory_size"), 128u);
    EXPECT_LT(mixed->num(".private_memory_size"), 1024u);

    // A struct of an integer and a pointer stays one value, whether the host
    // ABI splits it in two or passes it whole.
    const Mp* chained = kernelMap(md, "chained");
    ASSERT_NE(chained, nullptr);
    // 4 bytes of int, 4 of padding and an 8-byte pointer make 16.
    expectArgs(*chained, {{"l", 16, 0, "by_value"}});
}

// By-value arguments are described as the source declares them, whatever
// the host ABI makes of them: x86_64 passes large structs in memory and
// splits small ones into integers or drops empty ones, AArch64 passes large
// structs by reference to a copy and small ones as integer or floating-point
// arrays. Pointers and references stay global buffers.
TEST(DriverCxxRoutes, ByValueArgumentsAreDescribedAsDeclared) {
    TempDir dir;
    const std::string d = dir.path();
    writeText(d + "/args.cu", R"(
struct Big { double d[4]; int n; };
struct Four { double x, y, z, w; };
struct Three { int a, b, c; };
struct Empty {};
struct Copied { int v[3]; Copied(const Copied& o); };
struct Wide { char c; alignas(16) int v; };
struct alignas(32) Aligned { int v; };
extern "C" __global__ void big(Big b, int n) {}
extern "C" __global__ void four(Four f, char c) {}
extern "C" __global__ void three(Three t, Three* p) {}
extern "C" __global__ void empty(Empty e, int n) {}
extern "C" __global__ void copied(Copied c) {}
extern "C" __global__ void wide(char c, Wide w, Aligned a) {}
extern "C" __global__ void unnamed(Big, const Big& r, Big* __restrict__ p) {}
)");
    // This test compiles its own source to an object in two driver calls, without the cached
    // artifacts.
    RunResult run = runDriver(d, "zado", {"-x", "tovu", "--device-bc", d + "/args.cu", "-o", d + "/args.bc"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = runDriver(d, "zado", {"-device-obj", "--offload-arch=vorta1000", d + "/args.bc", "-o", d + "/args.o"});
    ASSERT_EQ(run.status, 0) << run.err;
    Elf obj;
    ASSERT_TRUE(obj.parse(readText(d + "/args.o")));
    Mp md;
    ASSERT_TRUE(metadataOf(obj, md));

    struct Row {
        const char* kernel;
        std::vector<ArgExpect> args;
        uint64_t kernargSize;
        uint64_t kernargAlign;
    };
    // Worked offsets. In three, 12 bytes round up to 16 for the pointer, 24 in all. In empty, the
    // struct takes 1 byte and n aligns to 4, 8 in all. In wide, Wide is 32 bytes (char, then an
    // int aligned to 16, rounded up) at 16; Aligned is 32-aligned, so 48 rounds up to 64; the
    // total is 96 with alignment 32.
    const std::vector<Row> rows = {
        {"big", {{"b", 40, 0, "by_value"}, {"n", 4, 40, "by_value"}}, 48, 8},
        {"four", {{"f", 32, 0, "by_value"}, {"c", 1, 32, "by_value"}}, 40, 8},
        {"three", {{"t", 12, 0, "by_value"}, {"p", 8, 16, "global_buffer"}}, 24, 8},
        {"empty", {{"e", 1, 0, "by_value"}, {"n", 4, 4, "by_value"}}, 8, 8},
        {"copied", {{"c", 12, 0, "by_value"}}, 16, 8},
        {"wide", {{"c", 1, 0, "by_value"}, {"w", 32, 16, "by_value"}, {"a", 32, 64, "by_value"}}, 96, 32},
        // An unnamed parameter has no .arg_name.
        {"unnamed", {{"<none>", 40, 0, "by_value"}, {"r", 8, 40, "global_buffer"}, {"p", 8, 48, "global_buffer"}}, 56, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kernel);
        const Mp* k = kernelMap(md, row.kernel);
        ASSERT_NE(k, nullptr);
        expectArgs(*k, row.args);
        EXPECT_EQ(k->num(".kernarg_size_bytes"), row.kernargSize);
        EXPECT_EQ(k->num(".kernarg_align_bytes"), row.kernargAlign);
    }
    // Index 1 is the const reference r, which is not restrict. Index 2 is the __restrict__ pointer
    // p.
    const std::vector<Mp>& unnamed = kernelMap(md, "unnamed")->get(".args")->a;
    EXPECT_FALSE(flag(unnamed[1], ".is_restrict"));
    EXPECT_TRUE(flag(unnamed[2], ".is_restrict"));
}

TEST(DriverCxxRoutes, ExecutableIsASharedObjectWithOneNoteAndTheLinkerVersion) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    Elf exe;
    ASSERT_TRUE(exe.parse(a.executable));
    EXPECT_EQ(exe.type(), 3);
    EXPECT_EQ(exe.machine(), 253);
    // The ABI byte values 2, 1 and 0 go with code-object versions 4, 3 and 2, as
    // CodeObjectVersionCanBeSwitched checks.
    EXPECT_EQ(exe.abiVersion(), 2);  // code-object version 4
    EXPECT_EQ(exe.section(".llvmbc"), nullptr);
    // The device runtime's functions, defined nowhere in the program, are
    // called through GOT entries, not PLT slots, on every host (the
    // relocation numbers are the host's). Only deep(), defined but
    // preemptible, has a PLT slot.
#if defined(__aarch64__)
    const uint64_t globDat = 1025, jumpSlot = 1026;
#else
    // The standard ELF numbers for GLOB_DAT and JUMP_SLOT: 6 and 7 on x86-64, 1025 and 1026 on
    // AArch64.
    const uint64_t globDat = 6, jumpSlot = 7;
#endif
    const std::string relocations = vqtest::runMerged({vqtest::kReadelf, "-r", a.dir->path() + "/k.out"}).out;
    std::map<std::string, std::set<uint64_t>> kinds;
    // Matches readelf -r lines of offset, info, type name, symbol value, then name and addend.
    // Lines without a symbol value do not match and are skipped.
    const std::regex reloc(R"(^[0-9a-f]{16}\s+([0-9a-f]{16})\s+\S+\s+[0-9a-f]{16}\s+(\S+) \+.*$)");
    std::istringstream lines(relocations);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // On ELF64 the low 32 bits of r_info are the relocation type. Keeping a set per symbol
        // means a single-element set proves that every relocation against that symbol has that one
        // type.
        if (std::regex_match(line, m, reloc)) kinds[m[2]].insert(std::stoull(m[1], nullptr, 16) & 0xffffffffu);
    }
    EXPECT_EQ(kinds["__tovu_thread_idx"], std::set<uint64_t>{globDat}) << relocations;
    EXPECT_EQ(kinds["__tovu_block_idx"], std::set<uint64_t>{globDat}) << relocations;
    EXPECT_EQ(kinds["_Z4deepi"], std::set<uint64_t>{jumpSlot}) << relocations;

    std::vector<std::string> notes;
    for (const Elf::Section& s : exe.sections)
        if (s.type == 7) notes.push_back(s.name);
    // Exactly one SHT_NOTE section is allowed, and it must be named ".note".
    EXPECT_EQ(notes, std::vector<std::string>{".note"});
    Mp md;
    ASSERT_TRUE(metadataOf(exe, md));
    EXPECT_EQ(md.get("tovuhca.kernels")->a.size(), 4u);

    std::string lld = vqtest::run({vqtest::toolchainProgram("ld.lld"), "--version"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lld, m, std::regex("LLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)")));
    const Elf::Section* comment = exe.section(".comment");
    ASSERT_NE(comment, nullptr);
    std::string text(exe.data(*comment));
    // The NUL after the version makes this an exact match, so the version cannot be a mere prefix
    // of a longer one.
    EXPECT_NE(text.find(std::string("Linker: LLD ") + m[1].str() + '\0'), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("Linker:\\sLLD\\s([0-9]+\\.[0-9]+\\.[0-9]+)")));

    // Four load segments: read-only data, code, relro, data and bss.
    ASSERT_EQ(exe.loads().size(), 4u);
    const Elf::Symbol* table = exe.symbol("table");
    ASSERT_NE(table, nullptr);
    // Index 3 is the fourth load segment in header order, the one holding data and bss.
    EXPECT_GE(table->value, exe.loads()[3]->vaddr);

    expectDescriptors(exe, {kScaleFloat, kScaleDouble, "mixed", "chained"});
    // Grid and block dimension use shows in the descriptors.
    auto streg = [&](const std::string& name) { return le(exe.symbolBytes(*exe.symbol(name + ".kd"), 64), 56, 4); };
    auto rsrc2 = [&](const std::string& name) { return le(exe.symbolBytes(*exe.symbol(name + ".kd"), 64), 52, 4); };
    EXPECT_EQ(streg(kScaleFloat) & 0x300, 0x200u);
    EXPECT_EQ(streg("mixed") & 0x300, 0x100u);
    EXPECT_EQ(rsrc2("mixed") & 1, 1u);
    expectReadelfAgrees(exe, a.dir->path() + "/k.out");
}

TEST(DriverCxxRoutes, FatBinaryHoldsExecutableAndBitcodePerArchitecture) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    std::vector<BundleEntry> entries;
    ASSERT_TRUE(parseBundle(a.fatbin, entries));
    std::vector<std::string> triples;
    for (const BundleEntry& e : entries) triples.push_back(e.triple);
    EXPECT_EQ(triples, (std::vector<std::string>{"tovu-pzc-quorv-tovuhca--vorta1000",
                                                 "tovu-pzc-quorv-tovuhca--vorta1000-bc",
                                                 "tovu-pzg-quorv-tovuhca--vorta2000",
                                                 "tovu-pzg-quorv-tovuhca--vorta2000-bc"}));
    for (const BundleEntry& e : entries) {
        SCOPED_TRACE(e.triple);
        // Every entry, executable or bitcode, must start on a 4096-byte boundary inside the
        // bundle.
        EXPECT_EQ(e.offset % 4096, 0u);
        // The size test keeps compare from going out of range on a triple shorter than the suffix.
        if (e.triple.size() > 3 && e.triple.compare(e.triple.size() - 3, 3, "-bc") == 0) {
            EXPECT_EQ(e.bytes, a.bitcode);
        } else {
            Elf exe;
            ASSERT_TRUE(exe.parse(e.bytes));
            EXPECT_EQ(exe.type(), 3);
            EXPECT_EQ(exe.machine(), 253);
            expectDescriptors(exe, {kScaleFloat, kScaleDouble, "mixed", "chained"});
        }
    }
}

// The recompile's linker script moves the first and fourth load segments, and
// the page size passed to the device linker takes effect.
TEST(DriverCxxRoutes, LinkerScriptPlacesTheFirstAndFourthLoadSegments) {
    // Reuses the cached k.o and writes offset.lds and placed.out into the shared folder, names no
    // other test reads.
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    const std::string d = a.dir->path();
    // LOAD 1 starts at 0x20000 and .data at 0x90000, so table lands there. .bss is set to 0x90040,
    // where counter is expected.
    const std::string script =
        "SECTIONS{\n"
        "  PROVIDE (__executable_start = SEGMENT_START(\"text-segment\", 0));\n"
        "  . = SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS;\n"
        "  . = 0x20000;\n"
        "/*LOAD 1*/\n"
        "  .note      : { *(.note) }\n  .dynsym    : { *(.dynsym) }\n  .gnu.hash  : { *(.gnu.hash) }\n"
        "  .hash      : { *(.hash) }\n  .dynstr    : { *(.dynstr) }\n"
        "  .rela.dyn   ALIGN (8)    : { *(.rela.dyn) }\n  .rodata                  : { *(.rodata) }\n"
        "  . = ALIGN(0x10000);\n"
        "/*LOAD 2*/\n  .text       :{ *(.text)*(.text.*) }\n"
        "  . = ALIGN(0x10000);\n"
        "/*LOAD 3*/\n"
        " .data.rel.ro : { *(.data.rel.ro.local* .gnu.linkonce.d.rel.ro.local.*)\n"
        "                  *(.data.rel.ro .data.rel.ro.* .gnu.linkonce.d.rel.ro.*) }\n"
        " .dynamic     : { *(.dynamic) }\n"
        "  . = 0x90000;\n  .data       :{\n*(.data.table) *(.gnu.linkonce.d.*)SORT(CONSTRUCTORS)}\n"
        "  . = 0x90040;\n  .bss   ALIGN (4)          :{\n*(.bss.counter) *(.bss._ZZ5mixedE4tile) }}";
    writeText(d + "/offset.lds", script);
    // Each -Xtovu-device-linker forwards one word, so "-z" and "max-page-size=0x10000" need one
    // each. That page size is what makes every load segment's alignment 0x10000.
    RunResult run = runDriver(d, "zado",
                        {"--offload-arch=vorta1000", "-tovu-link", "-input-is-device", "-device-bin", "-fgpu-rdc",
                         "-Xtovu-device-linker", "-z", "-Xtovu-device-linker", "max-page-size=0x10000",
                         "-Xtovu-device-linker", d + "/offset.lds", d + "/k.o", "-o", d + "/placed.out"});
    ASSERT_EQ(run.status, 0) << run.err;
    Elf exe;
    ASSERT_TRUE(exe.parse(readText(d + "/placed.out")));
    std::vector<const Elf::Segment*> loads = exe.loads();
    ASSERT_EQ(loads.size(), 4u);
    EXPECT_EQ(loads[0]->vaddr, 0x20000u);
    EXPECT_EQ(loads[3]->vaddr, 0x90000u);
    for (const Elf::Segment* s : loads) EXPECT_EQ(s->align, 0x10000u);
    EXPECT_EQ(exe.section(".note")->addr, 0x20000u);
    EXPECT_EQ(exe.symbol("table")->value, 0x90000u);
    EXPECT_EQ(exe.symbol("counter")->value, 0x90040u);
    expectDescriptors(exe, {kScaleFloat, kScaleDouble, "mixed", "chained"});
    expectReadelfAgrees(exe, d + "/placed.out");
}

// Older code-object versions: version 3 in the ABI byte alone, version 2 as
// ABI byte 0 with a "QUORV" note of type 1 after the metadata.
TEST(DriverCxxRoutes, CodeObjectVersionCanBeSwitched) {
    const Artifacts& a = cxxArtifacts();
    ASSERT_EQ(a.failure, "");
    const std::string d = a.dir->path();
    struct Case {
        const char* version;
        uint8_t abiByte;
        bool versionNote;
    };
    // Each case links its own v<N>.o into v<N>.out. Case "4" must give ABI byte 2, the same as the
    // default-built executable.
    for (const Case& c : {Case{"3", 1, false}, Case{"2", 0, true}, Case{"4", 2, false}}) {
        SCOPED_TRACE(c.version);
        // The variable is set only while `env` lives, which is one loop iteration; the value "5"
        // is then set separately after the loop.
        ScopedEnv env("ZADO_CODE_OBJECT_VERSION", c.version);
        const std::string obj = d + "/v" + c.version + ".o", exe = d + "/v" + c.version + ".out";
        ASSERT_EQ(runDriver(d, "zado", {"-device-obj", d + "/linked.bc", "-o", obj}).status, 0);
        RunResult run = runDriver(d, "zado", {"-device-bin", obj, "-o", exe});
        ASSERT_EQ(run.status, 0) << run.err;
        Elf elf;
        ASSERT_TRUE(elf.parse(readText(exe)));
        EXPECT_EQ(elf.abiVersion(), c.abiByte);
        std::vector<Note> notes;
        ASSERT_TRUE(parseNotes(elf.data(*elf.section(".note")), notes));
        ASSERT_EQ(notes.size(), c.versionNote ? 2u : 1u);
        Mp md;
        EXPECT_TRUE(metadataOf(elf, md));
        if (c.versionNote) {
            EXPECT_EQ(notes[1].name, "QUORV");
            EXPECT_EQ(notes[1].type, 1u);
            ASSERT_EQ(notes[1].desc.size(), 8u);
            // The version note's descriptor is 8 bytes, and its first 32-bit field must read 2.
            EXPECT_EQ(le(notes[1].desc, 0, 4), 2u);
        }
    }
    ScopedEnv env("ZADO_CODE_OBJECT_VERSION", "5");
    RunResult run = runDriver(d, "zado", {"-device-obj", d + "/linked.bc", "-o", d + "/v5.o"});
    EXPECT_NE(run.status, 0);
    // An unsupported version must fail, and the error text must name the environment variable.
    EXPECT_NE(run.err.find("ZADO_CODE_OBJECT_VERSION"), std::string::npos);
}

TEST(DriverOpenclRoutes, MetadataCarriesOpenclArgumentQualifiers) {
    const Artifacts& a = openclArtifacts();
    ASSERT_EQ(a.failure, "");
    EXPECT_TRUE(isWrappedBitcode(a.bitcode));
    Elf obj;
    ASSERT_TRUE(obj.parse(a.object));
    expectDescriptors(obj, {"vadd", "reduce"});
    Mp md;
    ASSERT_TRUE(metadataOf(obj, md));
    const Mp* vadd = kernelMap(md, "vadd");
    ASSERT_NE(vadd, nullptr);
    // n takes 4 bytes at 32, and the struct p (int and float, 4-aligned) follows directly at 36.
    // img then aligns from 44 up to 48, and smp sits at 56, 64 bytes in all, as checked below.
    expectArgs(*vadd, {{"a", 8, 0, "global_buffer"},
                       {"b", 8, 8, "global_buffer"},
                       {"tmp", 8, 16, "dynamic_shared_pointer"},
                       {"c", 8, 24, "global_buffer"},
                       {"n", 4, 32, "by_value"},
                       {"p", 8, 36, "by_value"},
                       {"img", 8, 48, "image"},
                       {"smp", 8, 56, "sampler"}});
    const std::vector<Mp>& args = vadd->get(".args")->a;
    EXPECT_EQ(args[0].str(".opencl_addrspace"), "global");
    EXPECT_EQ(args[0].str(".arg_type"), "float*");
    EXPECT_TRUE(flag(args[0], ".is_constant"));
    EXPECT_TRUE(flag(args[0], ".is_restrict"));
    EXPECT_FALSE(flag(args[1], ".is_constant"));
    EXPECT_EQ(args[2].str(".opencl_addrspace"), "local");
    EXPECT_EQ(args[2].num(".arg_pointee_align_bytes"), 4u);
    EXPECT_EQ(args[3].str(".opencl_addrspace"), "constant");
    EXPECT_EQ(args[4].str(".opencl_addrspace"), "private");
    EXPECT_EQ(args[6].str(".access"), "read_only");
    // reqd_work_group_size(64, 1, 1) also caps .max_block_size at 64, while reduce has no such
    // attribute and gets 1024.
    EXPECT_EQ(vadd->nums(".reqd_workgroup_size"), (std::vector<uint64_t>{64, 1, 1}));
    EXPECT_EQ(vadd->str(".vec_type_hint"), "float4");
    EXPECT_EQ(vadd->num(".max_block_size"), 64u);
    EXPECT_EQ(vadd->num(".kernarg_size_bytes"), 64u);

    const Mp* reduce = kernelMap(md, "reduce");
    ASSERT_NE(reduce, nullptr);
    EXPECT_EQ(reduce->num(".share_memory_size"), 512u);  // float partial[128]
    EXPECT_EQ(reduce->num(".max_block_size"), 1024u);
}

TEST(DriverOpenclRoutes, ExecutableAndFatBinaryForEveryArchitecture) {
    const Artifacts& a = openclArtifacts();
    ASSERT_EQ(a.failure, "");
    Elf exe;
    ASSERT_TRUE(exe.parse(a.executable));
    EXPECT_EQ(exe.type(), 3);
    EXPECT_EQ(exe.machine(), 253);
    expectDescriptors(exe, {"vadd", "reduce"});
    expectReadelfAgrees(exe, a.dir->path() + "/k.out");

    // zado-ocl --fatbin is given no architecture: it builds for all of them.
    std::vector<BundleEntry> entries;
    ASSERT_TRUE(parseBundle(a.fatbin, entries));
    // 25 architectures, each with an executable entry and then its "-bc" bitcode entry, make 50.
    // The loop steps by two and reads i + 1, which relies on that pairing and on the even count.
    ASSERT_EQ(entries.size(), 50u);
    std::set<std::string> archs;
    for (size_t i = 0; i < entries.size(); i += 2) {
        const std::string& t = entries[i].triple;
        ASSERT_EQ(entries[i + 1].triple, t + "-bc");
        // Both prefixes are 24 characters long, so substr(24) yields the bare architecture name.
        EXPECT_TRUE(t.compare(0, 24, "tovu-pzc-quorv-tovuhca--") == 0 ||
                    t.compare(0, 24, "tovu-pzg-quorv-tovuhca--") == 0)
            << t;
        archs.insert(t.substr(24));
        // Every executable entry must equal the first one, and every bitcode entry must equal
        // linked.bc.
        EXPECT_EQ(entries[i].bytes, entries[0].bytes);
        EXPECT_EQ(entries[i + 1].bytes, a.bitcode);
    }
    EXPECT_EQ(archs.size(), 25u);
    EXPECT_TRUE(archs.count("vorta2000"));
    EXPECT_EQ(entries[0].triple, "tovu-pzc-quorv-tovuhca--vorta1000");
}

// Several OpenCL bitcode inputs are linked into one module (the build
// pipeline hands them over in reverse order).
TEST(DriverOpenclRoutes, LinksSeveralBitcodeInputs) {
    TempDir dir;
    writeText(dir.file("a.cl"), "int helper(int v);\n__kernel void k(__global int* p) { p[0] = helper(2); }\n");
    writeText(dir.file("b.cl"), "int helper(int v) { return v * 21; }\n");
    for (const char* name : {"a", "b"}) {
        RunResult run = runDriver(dir.path(), "zado-ocl",
                            {"--emit-bc", dir.file(std::string(name) + ".cl"), "-o", dir.file(std::string(name) + ".bc")});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // b.bc is listed before a.bc, yet the output must define both the kernel k and helper, which
    // a.bc only declares.
    RunResult run = runDriver(dir.path(), "zado-ocl",
                        {"--link", dir.file("b.bc"), dir.file("a.bc"), "-o", dir.file("out_program.bc")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string ir = vqtest::run({vqtest::kLlvmDis, "-o", "-", dir.file("out_program.bc")}).out;
    EXPECT_TRUE(std::regex_search(ir, std::regex("define [^\\n]*spir_kernel void @k\\("))) << ir;
    EXPECT_TRUE(std::regex_search(ir, std::regex("define [^\\n]*i32 @helper\\("))) << ir;
}

}  // namespace
