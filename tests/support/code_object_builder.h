// Device code objects for tests, described declaratively and laid out by
// the ELF writer (support/elf_writer.h).
//
//   vqtest::CodeObjectSpec spec;                 // ET_DYN, machine 253, ABI byte 2
//   auto& k = spec.addKernel("ns:vadd");         // "ns:vadd.kd" in .rodata,
//   k.descriptor.compute_pgm_rsrc2 = 0x80;       // "ns:vadd" in .text
//   spec.addData("counter", ".data", 4);
//   spec.addManaged("mv", 16);                   // "mv" in .bss, "mv.managed" in .data
//   vqtest::KernelMeta km;
//   km.name = "vadd";
//   km.args = {{"a", "float*", 8, 0, "global_buffer"}};
//   vqtest::Metadata md;
//   md.version = {{2, 1}};
//   md.kernels.push_back(km);
//   spec.addMetadata(md);                        // a record in ".note"
//   std::vector<uint8_t> bytes = vqtest::buildCodeObject(spec);
//
// To break the result on purpose, go through the writer and the image:
//
//   vqtest::CodeObjectBuilder b(spec);
//   b.writer().addSymbol("odd", ".comment", 0, 0, STB_GLOBAL, 10);
//   vqtest::Image img = b.image();
//   img.ehdr.e_ident[EI_ABIVERSION] = 7;
//   img.patchU32(b.descriptorOffset(img, "ns:vadd") + 52, 0xffffffff);
//   std::vector<uint8_t> bad = img.bytes();
//
// Sections: `spec.sections` is the ordered section list, by default
// ".note", ".rodata", ".text", ".data", ".bss", ".comment". Kernel
// descriptors, kernel code, symbols and note records are appended to the
// sections they name (after the section's own `data`); sections named by
// note records but not listed are added after the last note section.
// A section that ends up empty is left out unless it is marked `keep` or
// named by a symbol, segment or relocation section. RELA sections come
// after the listed ones, then the writer's ".symtab", ".strtab",
// ".shstrtab".
//
// Segments: unless `spec.segments` is set, every run of consecutive
// allocated sections with the same permissions becomes one PT_LOAD (the
// first one starting at file offset 0 when it is read-only), at virtual
// address = file offset. An ET_REL object gets no segments by default.
#pragma once

#include "support/elf_writer.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vqtest {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kDeviceMachine = 253;
constexpr uint32_t kVersionNoteType = 1;
constexpr uint32_t kMetadataNoteType = 32;
constexpr size_t kKernelDescriptorSize = 64;
constexpr unsigned char kSymbolTypeIfunc = 10;  // STT_GNU_IFUNC / STT_LOOS
inline constexpr char kVersionNoteName[] = "QUORV";
inline constexpr char kMetadataNoteName[] = "QUORV";
inline constexpr char kDynamicParallelismSuffix[] = ".pzc.dynamic.parallelism";
inline constexpr char kRuntimeHandleSuffix[] = ".runtime_handle";
inline constexpr char kManagedSuffix[] = ".managed";
inline constexpr char kDeviceMemoryInfoName[] = "vqDeviceMemoryInfo";

// MessagePack encoders (msgpack-c's packer) for hand-made values. Arrays
// and maps take already encoded elements, so any nesting and any mix of
// kinds can be written.
namespace mp {
Bytes u64(uint64_t v);
Bytes i64(int64_t v);
Bytes str(const std::string& s);
Bytes bin(const Bytes& b);
Bytes boolean(bool v);
Bytes nil();
Bytes f64(double v);
Bytes arr(const std::vector<Bytes>& elems);
Bytes arrU64(const std::vector<uint64_t>& elems);
Bytes map(const std::vector<std::pair<Bytes, Bytes>>& entries);
// Headers only, for counts that lie about what follows.
Bytes arrayHeader(uint32_t n);
Bytes mapHeader(uint32_t n);
}  // namespace mp

// One key/value pair written verbatim into a map: both sides are encoded
// MessagePack (a string key is encoded as a MessagePack string).
struct RawEntry {
  RawEntry(const std::string& key_, Bytes value_) : key(mp::str(key_)), value(std::move(value_)) {}
  RawEntry(const char* key_, Bytes value_) : RawEntry(std::string(key_), std::move(value_)) {}
  RawEntry(Bytes key_, Bytes value_) : key(std::move(key_)), value(std::move(value_)) {}
  Bytes key;
  Bytes value;
};

// One kernel argument. Every field that is set is written, under its key,
// in this order; unset ones are left out of the map.
struct ArgMeta {
  ArgMeta() = default;
  ArgMeta(std::optional<std::string> name_, std::optional<std::string> type_name_,
          std::optional<uint64_t> size_, std::optional<uint64_t> offset_,
          std::optional<std::string> param_pass_)
      : name(std::move(name_)), type_name(std::move(type_name_)), size(size_),
        offset(offset_), param_pass(std::move(param_pass_)) {}

  std::optional<std::string> name;            // ".arg_name"
  std::optional<std::string> type_name;       // ".arg_type"
  std::optional<uint64_t> size;               // ".arg_size_bytes"
  std::optional<uint64_t> offset;             // ".arg_offset_bytes"
  std::optional<std::string> param_pass;      // ".arg_param_pass" ("global_buffer", "by_value", ...)
  std::optional<std::string> address_space;   // ".opencl_addrspace" ("global", "local", ...)
  std::optional<std::string> access;          // ".access" ("read_only", ...)
  std::optional<std::string> attribute;       // ".arg_attribute" ("__is_constant__", ...)
  std::optional<std::string> x_atomic;        // ".arg_x_atomic"
  std::optional<bool> is_constant;            // ".is_constant"
  std::optional<bool> is_restrict;            // ".is_restrict"
  std::optional<bool> is_volatile;            // ".is_volatile"
  std::optional<uint64_t> pointee_align;      // ".arg_pointee_align_bytes"
  std::vector<RawEntry> extra;                // written after the fields above
  Bytes encode() const;
};

// One kernel map of "tovuhca.kernels". Set fields are written in the order
// below; `extra` goes after them (or before, with extra_first).
struct KernelMeta {
  std::optional<std::string> name;                  // ".name"
  std::vector<ArgMeta> args;                        // ".args"
  bool omit_args = false;                           // leave ".args" out
  std::optional<uint64_t> streg_count;              // ".streg_count"
  std::optional<uint64_t> mtreg_count;              // ".mtreg_count"
  std::optional<uint64_t> kernarg_align;            // ".kernarg_align_bytes"
  std::optional<uint64_t> kernarg_size;             // ".kernarg_size_bytes"
  std::optional<uint64_t> private_memory_size;      // ".private_memory_size"
  std::optional<uint64_t> share_memory_size;        // ".share_memory_size"
  std::optional<uint64_t> max_block_size;           // ".max_block_size"
  std::optional<uint64_t> uniform_loop_size;        // ".uniform-loop-size"
  std::optional<uint64_t> dcompcapab;               // ".dcompcapab"
  std::optional<uint64_t> debug_buffer_size;        // ".debug_buffer_size"
  std::optional<std::vector<uint64_t>> reqd_workgroup_size;  // ".reqd_workgroup_size", any length
  std::optional<std::vector<uint64_t>> workgroup_size_hint;  // ".workgroup_size_hint", any length
  std::optional<std::string> vec_type_hint;         // ".vec_type_hint"
  std::vector<RawEntry> extra;
  bool extra_first = false;
  Bytes encode() const;
};

// One metadata descriptor: a map with "tovuhca.version" (when set) and
// "tovuhca.kernels" (unless omitted), then `extra`.
struct Metadata {
  std::optional<std::vector<uint64_t>> version;  // [a, b]; any length
  std::vector<KernelMeta> kernels;
  bool omit_kernels = false;
  bool version_last = false;  // write "tovuhca.kernels" first
  std::vector<RawEntry> extra;
  Bytes encode() const;
};

// A note record. `desc` is written as given (a Metadata::encode(), a
// version descriptor, or anything else); namesz and descsz, when set,
// replace only the values in the record header.
struct NoteRecord {
  std::string section = ".note";
  std::string name = kMetadataNoteName;
  uint32_t type = kMetadataNoteType;
  Bytes desc;
  std::optional<uint32_t> namesz;
  std::optional<uint32_t> descsz;
};

// The 64-byte kernel descriptor. `raw` is the starting content (the
// reserved bytes, or anything at all); the named fields are written over
// it at their offsets.
struct KernelDescriptor {
  std::array<uint8_t, kKernelDescriptorSize> raw{};
  // Unset: the kernel's code address minus the descriptor's address when
  // the kernel has code, else 0.
  std::optional<int64_t> kernel_code_entry_byte_offset;  // byte 16
  int64_t dynamic_parallelism_polling_addr = 0;          // byte 24
  uint32_t dp_info = 0;                                  // byte 32
  uint32_t compute_pgm_rsrc3 = 0;                        // byte 44
  uint32_t compute_pgm_rsrc1 = 0;                        // byte 48
  uint32_t compute_pgm_rsrc2 = 0;                        // byte 52
  uint32_t enable_setup_of_streg = 0;                    // byte 56
  uint32_t comp_resource_limits = 0;                     // byte 60
  std::array<uint8_t, kKernelDescriptorSize> encode() const;  // entry offset unset: 0
};

// A kernel: the descriptor symbol "<name>.kd" (STT_OBJECT, 64 bytes,
// 64-aligned) in `descriptor_section` and, with code, the function symbol
// "<name>" (STT_FUNC, same binding) in `code_section`. The name may carry
// "prefix:".
struct KernelSpec {
  std::string name;
  KernelDescriptor descriptor;
  std::string descriptor_section = ".rodata";
  unsigned char descriptor_bind = STB_GLOBAL;
  uint64_t descriptor_symbol_size = kKernelDescriptorSize;  // st_size only
  bool with_code = true;
  std::string code_section = ".text";
  Bytes code = Bytes(16, 0);  // the function's bytes; st_size = code.size()
  uint64_t code_align = 256;
};

// A data or function symbol. With a section it is placed there at the
// next `align` boundary after what the section holds so far, or at
// `offset` (the section grows to cover it when needed; use it to share an
// address); its bytes are `init` zero-extended to `size` (a NOBITS section
// only grows). st_value is the section's address plus that offset.
// Without a section it is undefined (st_shndx 0) with st_value = offset.
struct SymbolSpec {
  std::string name;
  std::string section = ".data";
  uint64_t size = 8;
  unsigned char bind = STB_GLOBAL;
  unsigned char type = STT_OBJECT;
  uint64_t align = 8;
  Bytes init;
  std::optional<uint64_t> offset;
  std::optional<uint16_t> shndx;  // explicit st_shndx
};

struct SectionSpec : Section {
  bool keep = false;  // emit even when empty
};

struct RelaSpec {
  std::string target;       // the section relocated
  std::vector<Rela> entries;
  std::string name;         // default ".rela" + target
};

struct CodeObjectSpec {
  CodeObjectSpec();

  uint16_t type = ET_DYN;         // or ET_REL
  uint16_t machine = kDeviceMachine;
  uint8_t abi_version = 2;        // e_ident[EI_ABIVERSION]: 0 (v2, needs the note), 1 (v3), 2 (v4)
  uint8_t osabi = 0;
  uint32_t e_flags = 0;

  std::vector<SectionSpec> sections;  // see the top of this file
  std::optional<std::string> comment = std::string("Linker: LLD 14.0.6");  // ".comment" text
  std::deque<KernelSpec> kernels;
  std::deque<SymbolSpec> symbols;
  std::deque<NoteRecord> notes;       // in record order
  std::vector<RelaSpec> relocations;
  std::optional<std::vector<Segment>> segments;  // unset: the default layout

  // Each returns the new element (references stay valid).
  KernelSpec& addKernel(const std::string& name);
  // The dynamic-parallelism variant of a kernel: "<name>.pzc.dynamic.parallelism".
  KernelSpec& addDynamicParallelismKernel(const std::string& name);
  SymbolSpec& addData(const std::string& name, const std::string& section = ".data",
                      uint64_t size = 8, unsigned char bind = STB_GLOBAL);
  SymbolSpec& addFunction(const std::string& name, uint64_t size = 16,
                          unsigned char bind = STB_GLOBAL);
  // The variable "<name>" (size bytes in `section`) and its handle
  // "<name>.managed" (8 bytes in ".data"); returns the variable.
  SymbolSpec& addManaged(const std::string& name, uint64_t size,
                         const std::string& section = ".bss");
  SymbolSpec& addDeviceMemoryInfo(uint64_t size, const std::string& section = ".bss");
  // "<kernel>.runtime_handle" in ".data".
  SymbolSpec& addRuntimeHandle(const std::string& kernel, uint64_t size = 16);
  NoteRecord& addNote(NoteRecord r);
  NoteRecord& addMetadata(const Metadata& md, const std::string& section = ".note");
  // A "QUORV" note of type 1 with {major, minor} (u32 each), cut or
  // zero-extended to desc_size bytes.
  NoteRecord& addVersionNote(uint32_t major, uint32_t minor, size_t desc_size = 8,
                             const std::string& section = ".note");
  RelaSpec& addRela(const std::string& target, std::vector<Rela> entries);
  // The listed section of that name, appended (PROGBITS, no flags) when absent.
  SectionSpec& section(const std::string& name);
};

// A PT_LOAD over the named sections; vaddr unset: the writer's default.
Segment loadSegment(uint32_t flags, std::vector<std::string> sections,
                    std::optional<uint64_t> vaddr = std::nullopt);

class CodeObjectBuilder {
 public:
  // Describes the whole object to the writer; throws std::invalid_argument
  // for descriptions that name nothing (as the writer does).
  explicit CodeObjectBuilder(const CodeObjectSpec& spec);

  // The writer holding the description: add or change anything before image().
  ElfWriter& writer() { return writer_; }

  // Lays the object out and fills the computed descriptor entry offsets.
  // Edit the returned headers or add patches to break it.
  Image image();
  Bytes bytes() { return image().bytes(); }

  // File offset of a kernel's 64-byte descriptor in a laid-out image.
  uint64_t descriptorOffset(const Image& img, const std::string& kernel) const;

 private:
  struct Placed {
    std::string kernel;
    std::string section, code_section;
    uint64_t offset = 0, code_offset = 0;  // within the sections' data
    bool auto_entry = false;
  };
  ElfWriter writer_;
  std::vector<Placed> descriptors_;
};

Image buildCodeObjectImage(const CodeObjectSpec& spec);
Bytes buildCodeObject(const CodeObjectSpec& spec);

}  // namespace vqtest
