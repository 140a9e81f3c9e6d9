/*
 * Turns a declarative CodeObjectSpec into ELF bytes through ElfWriter. The mp helpers and the
 * encode methods produce the MessagePack note descriptors and the 64-byte kernel descriptors,
 * while the CodeObjectSpec add methods only append to the spec's lists. The CodeObjectBuilder
 * constructor copies the section list, adds missing note sections, appends descriptors, code and
 * symbols to section data, drops unnamed empty sections and derives PT_LOAD segments, all into the
 * writer. image() then lays the object out; when a kernel needs a computed entry offset, it
 * patches that descriptor and lays the object out a second time.
 */
#include "support/code_object_builder.h"

#include <msgpack.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vqtest {

namespace {

// msgpack-c's packer over a growing buffer.
class Packer {
 public:
  // Each Packer owns one growing sbuffer; copying is deleted because the destructor frees that
  // buffer, and a copy would free it twice.
  Packer() {
    msgpack_sbuffer_init(&buf_);
    msgpack_packer_init(&pk_, &buf_, msgpack_sbuffer_write);
  }
  ~Packer() { msgpack_sbuffer_destroy(&buf_); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  msgpack_packer* pk() { return &pk_; }
  // Appends already encoded MessagePack bytes unchanged, which is how arrays and maps take
  // pre-encoded elements; an empty value writes nothing, so a counted header can be followed by
  // fewer elements.
  void raw(const Bytes& b) {
    if (!b.empty()) msgpack_sbuffer_write(&buf_, reinterpret_cast<const char*>(b.data()), b.size());
  }
  void str(const std::string& s) {
    msgpack_pack_str(&pk_, s.size());
    msgpack_pack_str_body(&pk_, s.data(), s.size());
  }
  // Copies the buffer out, so the result outlives the Packer.
  Bytes take() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(buf_.data);
    return Bytes(p, p + buf_.size);
  }

 private:
  msgpack_sbuffer buf_;
  msgpack_packer pk_;
};

// The header's count is entries.size(), so a repeated key is written and counted twice.
Bytes encodeMap(const std::vector<RawEntry>& entries) {
  Packer p;
  msgpack_pack_map(p.pk(), entries.size());
  for (const RawEntry& e : entries) {
    p.raw(e.key);
    p.raw(e.value);
  }
  return p.take();
}

// Alignments 0 and 1 leave v unchanged; otherwise it rounds up, e.g. v = 70, a = 64 gives 128.
uint64_t alignUp(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

template <typename T>
void putLE(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(v));  // little-endian host (see elf_writer.cpp)
}

// Produces messages such as: code_object_builder: no section ".foo".
[[noreturn]] void fail(const std::string& what, const std::string& name) {
  throw std::invalid_argument("code_object_builder: " + what + " \"" + name + "\"");
}

}  // namespace

// ------------------------------------------------------------- MessagePack

namespace mp {

Bytes u64(uint64_t v) {
  Packer p;
  msgpack_pack_uint64(p.pk(), v);
  return p.take();
}

Bytes i64(int64_t v) {
  Packer p;
  msgpack_pack_int64(p.pk(), v);
  return p.take();
}

Bytes str(const std::string& s) {
  Packer p;
  p.str(s);
  return p.take();
}

Bytes bin(const Bytes& b) {
  Packer p;
  msgpack_pack_bin(p.pk(), b.size());
  msgpack_pack_bin_body(p.pk(), b.data(), b.size());
  return p.take();
}

Bytes boolean(bool v) {
  Packer p;
  if (v)
    msgpack_pack_true(p.pk());
  else
    msgpack_pack_false(p.pk());
  return p.take();
}

Bytes nil() {
  Packer p;
  msgpack_pack_nil(p.pk());
  return p.take();
}

Bytes f64(double v) {
  Packer p;
  msgpack_pack_double(p.pk(), v);
  return p.take();
}

Bytes arr(const std::vector<Bytes>& elems) {
  Packer p;
  msgpack_pack_array(p.pk(), elems.size());
  for (const Bytes& e : elems) p.raw(e);
  return p.take();
}

Bytes arrU64(const std::vector<uint64_t>& elems) {
  Packer p;
  msgpack_pack_array(p.pk(), elems.size());
  for (uint64_t e : elems) msgpack_pack_uint64(p.pk(), e);
  return p.take();
}

Bytes map(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  Packer p;
  msgpack_pack_map(p.pk(), entries.size());
  for (const auto& e : entries) {
    p.raw(e.first);
    p.raw(e.second);
  }
  return p.take();
}

Bytes arrayHeader(uint32_t n) {
  Packer p;
  msgpack_pack_array(p.pk(), n);
  return p.take();
}

Bytes mapHeader(uint32_t n) {
  Packer p;
  msgpack_pack_map(p.pk(), n);
  return p.take();
}

}  // namespace mp

// ---------------------------------------------------------------- Metadata

namespace {

// An unset optional adds no entry at all, so the key is absent from the map rather than written as
// nil.
void addStr(std::vector<RawEntry>& m, const char* key, const std::optional<std::string>& v) {
  if (v) m.emplace_back(key, mp::str(*v));
}
void addU64(std::vector<RawEntry>& m, const char* key, const std::optional<uint64_t>& v) {
  if (v) m.emplace_back(key, mp::u64(*v));
}
void addBool(std::vector<RawEntry>& m, const char* key, const std::optional<bool>& v) {
  if (v) m.emplace_back(key, mp::boolean(*v));
}
void addArr(std::vector<RawEntry>& m, const char* key,
            const std::optional<std::vector<uint64_t>>& v) {
  if (v) m.emplace_back(key, mp::arrU64(*v));
}

}  // namespace

// Keys are written in the order of these calls. extra follows unchecked against them, so it can
// repeat a key already written.
Bytes ArgMeta::encode() const {
  std::vector<RawEntry> m;
  addStr(m, ".arg_name", name);
  addStr(m, ".arg_type", type_name);
  addU64(m, ".arg_size_bytes", size);
  addU64(m, ".arg_offset_bytes", offset);
  addStr(m, ".arg_x_atomic", x_atomic);
  addStr(m, ".arg_attribute", attribute);
  addBool(m, ".is_constant", is_constant);
  addBool(m, ".is_restrict", is_restrict);
  addBool(m, ".is_volatile", is_volatile);
  addStr(m, ".opencl_addrspace", address_space);
  addStr(m, ".access", access);
  addStr(m, ".arg_param_pass", param_pass);
  addU64(m, ".arg_pointee_align_bytes", pointee_align);
  m.insert(m.end(), extra.begin(), extra.end());
  return encodeMap(m);
}

Bytes KernelMeta::encode() const {
  std::vector<RawEntry> m;
  // With extra_first the extra entries open the map, ahead of .args; otherwise they are appended
  // after every named field.
  if (extra_first) m = extra;
  // An empty args list without omit_args still writes .args as an empty array; only omit_args
  // drops the key.
  if (!omit_args) {
    std::vector<Bytes> a;
    for (const ArgMeta& arg : args) a.push_back(arg.encode());
    m.emplace_back(".args", mp::arr(a));
  }
  addStr(m, ".name", name);
  addU64(m, ".streg_count", streg_count);
  addU64(m, ".mtreg_count", mtreg_count);
  addU64(m, ".kernarg_align_bytes", kernarg_align);
  addU64(m, ".kernarg_size_bytes", kernarg_size);
  addU64(m, ".private_memory_size", private_memory_size);
  addU64(m, ".share_memory_size", share_memory_size);
  addU64(m, ".max_block_size", max_block_size);
  addU64(m, ".uniform-loop-size", uniform_loop_size);
  addU64(m, ".dcompcapab", dcompcapab);
  addU64(m, ".debug_buffer_size", debug_buffer_size);
  addArr(m, ".reqd_workgroup_size", reqd_workgroup_size);
  addArr(m, ".workgroup_size_hint", workgroup_size_hint);
  addStr(m, ".vec_type_hint", vec_type_hint);
  if (!extra_first) m.insert(m.end(), extra.begin(), extra.end());
  return encodeMap(m);
}

Bytes Metadata::encode() const {
  std::vector<RawEntry> m;
  // Both entries are built before anything is pushed, so version_last changes only their relative
  // order; extra always comes last.
  std::optional<RawEntry> ver, kern;
  if (version) ver.emplace("tovuhca.version", mp::arrU64(*version));
  if (!omit_kernels) {
    std::vector<Bytes> k;
    for (const KernelMeta& km : kernels) k.push_back(km.encode());
    kern.emplace("tovuhca.kernels", mp::arr(k));
  }
  if (ver && !version_last) m.push_back(*ver);
  if (kern) m.push_back(*kern);
  if (ver && version_last) m.push_back(*ver);
  m.insert(m.end(), extra.begin(), extra.end());
  return encodeMap(m);
}

// Starts from raw and overwrites only the named fields, so bytes 0-15 and 36-43 keep whatever raw
// holds.
std::array<uint8_t, kKernelDescriptorSize> KernelDescriptor::encode() const {
  std::array<uint8_t, kKernelDescriptorSize> b = raw;
  // Written as 0 here when unset; image() later fills it in for kernels with code.
  putLE<int64_t>(&b[16], kernel_code_entry_byte_offset.value_or(0));
  putLE<int64_t>(&b[24], dynamic_parallelism_polling_addr);
  putLE<uint32_t>(&b[32], dp_info);
  putLE<uint32_t>(&b[44], compute_pgm_rsrc3);
  putLE<uint32_t>(&b[48], compute_pgm_rsrc1);
  putLE<uint32_t>(&b[52], compute_pgm_rsrc2);
  putLE<uint32_t>(&b[56], enable_setup_of_streg);
  putLE<uint32_t>(&b[60], comp_resource_limits);
  return b;
}

// ------------------------------------------------------------ the description

namespace {

SectionSpec makeSection(const std::string& name, uint32_t type, uint64_t flags,
                        uint64_t align, uint64_t entsize = 0) {
  SectionSpec s;
  s.name = name;
  s.type = type;
  s.flags = flags;
  s.addralign = align;
  s.entsize = entsize;
  return s;
}

}  // namespace

// The default section list; .bss is NOBITS, so placements there only grow nobits_size, and
// .comment is a mergeable string section with entsize 1.
CodeObjectSpec::CodeObjectSpec() {
  sections.push_back(makeSection(".note", SHT_NOTE, SHF_ALLOC, 4));
  sections.push_back(makeSection(".rodata", SHT_PROGBITS, SHF_ALLOC, 64));
  sections.push_back(makeSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 256));
  sections.push_back(makeSection(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 8));
  sections.push_back(makeSection(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 8));
  sections.push_back(makeSection(".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS, 1, 1));
}

KernelSpec& CodeObjectSpec::addKernel(const std::string& name) {
  KernelSpec& k = kernels.emplace_back();
  k.name = name;
  return k;
}

KernelSpec& CodeObjectSpec::addDynamicParallelismKernel(const std::string& name) {
  return addKernel(name + kDynamicParallelismSuffix);
}

SymbolSpec& CodeObjectSpec::addData(const std::string& name, const std::string& sec,
                                    uint64_t size, unsigned char bind) {
  SymbolSpec& s = symbols.emplace_back();
  s.name = name;
  s.section = sec;
  s.size = size;
  s.bind = bind;
  return s;
}

SymbolSpec& CodeObjectSpec::addFunction(const std::string& name, uint64_t size,
                                        unsigned char bind) {
  // Functions go in .text at 16-byte alignment rather than the data default of 8.
  SymbolSpec& s = addData(name, ".text", size, bind);
  s.type = STT_FUNC;
  s.align = 16;
  return s;
}

SymbolSpec& CodeObjectSpec::addManaged(const std::string& name, uint64_t size,
                                       const std::string& sec) {
  // Returns the variable, not the handle; symbols is a deque, so this reference stays valid across
  // the second emplace_back.
  SymbolSpec& var = addData(name, sec, size);
  addData(name + kManagedSuffix, ".data", 8);
  return var;
}

SymbolSpec& CodeObjectSpec::addDeviceMemoryInfo(uint64_t size, const std::string& sec) {
  return addData(kDeviceMemoryInfoName, sec, size);
}

SymbolSpec& CodeObjectSpec::addRuntimeHandle(const std::string& kernel, uint64_t size) {
  return addData(kernel + kRuntimeHandleSuffix, ".data", size);
}

// notes is a deque, so the returned reference stays valid as later notes are added.
NoteRecord& CodeObjectSpec::addNote(NoteRecord r) { return notes.emplace_back(std::move(r)); }

NoteRecord& CodeObjectSpec::addMetadata(const Metadata& md, const std::string& sec) {
  NoteRecord r;
  r.section = sec;
  r.desc = md.encode();
  return addNote(std::move(r));
}

NoteRecord& CodeObjectSpec::addVersionNote(uint32_t major, uint32_t minor, size_t desc_size,
                                           const std::string& sec) {
  NoteRecord r;
  r.section = sec;
  r.name = kVersionNoteName;
  r.type = kVersionNoteType;
  // Built as 8 bytes and then resized: desc_size 6 keeps major and the low two bytes of minor, and
  // 12 appends four zero bytes.
  r.desc.assign(8, 0);
  putLE<uint32_t>(&r.desc[0], major);
  putLE<uint32_t>(&r.desc[4], minor);
  r.desc.resize(desc_size, 0);
  return addNote(std::move(r));
}

RelaSpec& CodeObjectSpec::addRela(const std::string& target, std::vector<Rela> entries) {
  RelaSpec& r = relocations.emplace_back();
  r.target = target;
  r.entries = std::move(entries);
  return r;
}

// Returns the first match by name. sections is a vector, so a later call that appends invalidates
// earlier references.
SectionSpec& CodeObjectSpec::section(const std::string& name) {
  for (SectionSpec& s : sections)
    if (s.name == name) return s;
  SectionSpec& s = sections.emplace_back();
  s.name = name;
  return s;
}

Segment loadSegment(uint32_t flags, std::vector<std::string> sections,
                    std::optional<uint64_t> vaddr) {
  Segment s;
  s.type = PT_LOAD;
  s.flags = flags;
  s.sections = std::move(sections);
  s.vaddr = vaddr;
  return s;
}

// ------------------------------------------------------------ the builder

CodeObjectBuilder::CodeObjectBuilder(const CodeObjectSpec& spec)
    : writer_(spec.type, spec.machine) {
  // The spec's header fields go into the writer first, so a test can still change them through
  // writer() before image().
  writer_.header.e_ident[EI_OSABI] = spec.osabi;
  writer_.header.e_ident[EI_ABIVERSION] = spec.abi_version;
  writer_.header.e_flags = spec.e_flags;

  // Works on a copy so the spec stays unchanged; find returns null for an unknown name, while get
  // throws invalid_argument.
  std::vector<SectionSpec> secs = spec.sections;
  auto find = [&](const std::string& name) -> SectionSpec* {
    for (SectionSpec& s : secs)
      if (s.name == name) return &s;
    return nullptr;
  };
  auto get = [&](const std::string& name) -> SectionSpec& {
    SectionSpec* s = find(name);
    if (s == nullptr) fail("no section", name);
    return *s;
  };

  // Note sections named only by records go after the last listed one.
  for (const NoteRecord& n : spec.notes) {
    // A missing section is inserted right after the current last SHT_NOTE section, or at the front
    // when there is none. A second missing name then lands after the first, and a repeated name is
    // skipped because it is found on the next record.
    if (find(n.section) != nullptr) continue;
    size_t at = 0;
    for (size_t i = 0; i < secs.size(); ++i)
      if (secs[i].type == SHT_NOTE) at = i + 1;
    secs.insert(secs.begin() + static_cast<std::ptrdiff_t>(at),
                makeSection(n.section, SHT_NOTE, SHF_ALLOC, 4));
  }
  // A second pass, once every record's section exists, copies the records in record order.
  for (const NoteRecord& n : spec.notes) {
    Note& note = get(n.section).notes.emplace_back();
    note.name = n.name;
    note.type = n.type;
    note.desc = n.desc;
    note.namesz = n.namesz;
    note.descsz = n.descsz;
  }
  // The text is appended after any data .comment already has, plus a terminating zero; when the
  // list has no .comment, one is added at the end.
  if (spec.comment) {
    SectionSpec* c = find(".comment");
    if (c == nullptr) {
      secs.push_back(makeSection(".comment", SHT_PROGBITS, SHF_MERGE | SHF_STRINGS, 1, 1));
      c = &secs.back();
    }
    c->data.insert(c->data.end(), spec.comment->begin(), spec.comment->end());
    c->data.push_back(0);
  }

  // Names of sections that received placements or are named by relocations or segments; these are
  // emitted even when empty.
  std::vector<std::string> referenced;
  // Reserves room for `size` bytes in a section; returns their offset.
  auto place = [&](const std::string& name, uint64_t size, uint64_t align, const uint8_t* init,
                   size_t init_size, std::optional<uint64_t> at) -> uint64_t {
    // Places after what the section holds (data size, or nobits_size for NOBITS), rounded up to
    // align, and raises the section's alignment to match; an explicit at skips both. The section
    // grows to cover max(size, init_size): with 8 bytes used, align 16 and size 4, off is 16 and
    // the data grows to 20. NOBITS ignores init.
    SectionSpec& s = get(name);
    referenced.push_back(name);
    bool nobits = s.type == SHT_NOBITS;
    uint64_t used = nobits ? s.nobits_size : s.data.size();
    uint64_t off = at ? *at : alignUp(used, align);
    if (!at) s.addralign = std::max(s.addralign, align);
    uint64_t end = off + std::max<uint64_t>(size, nobits ? 0 : init_size);
    if (nobits) {
      s.nobits_size = std::max(used, end);
    } else {
      if (s.data.size() < end) s.data.resize(end, 0);
      if (init_size != 0) std::memcpy(s.data.data() + off, init, init_size);
    }
    return off;
  };

  // Each descriptor is placed 64-aligned and gets a "<name>.kd" symbol whose st_size is
  // descriptor_symbol_size, which may differ from the 64 bytes placed.
  for (const KernelSpec& k : spec.kernels) {
    auto kd = k.descriptor.encode();
    Placed p;
    p.kernel = k.name;
    p.section = k.descriptor_section;
    p.offset = place(k.descriptor_section, kd.size(), 64, kd.data(), kd.size(), std::nullopt);
    // Only kernels with code and no explicit entry offset are patched in image(); until then their
    // descriptors hold 0 there.
    p.auto_entry = k.with_code && !k.descriptor.kernel_code_entry_byte_offset;
    writer_.addSymbol(k.name + ".kd", k.descriptor_section, p.offset, k.descriptor_symbol_size,
                      k.descriptor_bind, STT_OBJECT).relative = true;
    if (k.with_code) {
      p.code_section = k.code_section;
      p.code_offset = place(k.code_section, k.code.size(), k.code_align, k.code.data(),
                            k.code.size(), std::nullopt);
      // The function symbol reuses descriptor_bind, so a kernel and its descriptor share binding.
      writer_.addSymbol(k.name, k.code_section, p.code_offset, k.code.size(),
                        k.descriptor_bind, STT_FUNC).relative = true;
    }
    descriptors_.push_back(p);
  }

  for (const SymbolSpec& s : spec.symbols) {
    // A symbol without a section is added at offset (0 when unset) and places nothing, so it keeps
    // no section from being dropped.
    if (s.section.empty()) {
      Symbol& sym = writer_.addSymbol(s.name, "", s.offset.value_or(0), s.size, s.bind, s.type);
      sym.shndx = s.shndx;
      continue;
    }
    uint64_t off = place(s.section, s.size, s.align, s.init.data(), s.init.size(), s.offset);
    Symbol& sym = writer_.addSymbol(s.name, s.section, off, s.size, s.bind, s.type);
    sym.relative = true;
    sym.shndx = s.shndx;
  }

  // Relocation targets and segment section lists count as named, which keeps those sections even
  // when empty.
  for (const RelaSpec& r : spec.relocations) referenced.push_back(r.target);
  if (spec.segments)
    for (const Segment& seg : *spec.segments)
      referenced.insert(referenced.end(), seg.sections.begin(), seg.sections.end());

  // Sections, leaving out the empty ones nobody names.
  std::vector<const SectionSpec*> emitted;
  for (const SectionSpec& s : secs) {
    // A section is dropped only when it has no data, NOBITS size, notes or relocs, is not named
    // and is not marked keep; an unused .data disappears this way.
    bool empty = s.data.empty() && s.nobits_size == 0 && s.notes.empty() && s.relocs.empty();
    bool named = std::find(referenced.begin(), referenced.end(), s.name) != referenced.end();
    if (empty && !named && !s.keep) continue;
    // The slice copy hands the writer every Section field and drops only keep. emitted keeps
    // pointers into secs, which is not modified from here on.
    writer_.addSection(s.name) = static_cast<const Section&>(s);
    emitted.push_back(&s);
  }
  for (const RelaSpec& r : spec.relocations) writer_.addRela(r.target, r.entries, r.name);

  if (spec.segments) {
    // Explicit segments replace the derived layout entirely.
    for (const Segment& seg : *spec.segments) writer_.addSegment(seg.type, seg.flags) = seg;
  } else if (spec.type != ET_REL) {
    // One PT_LOAD per run of allocated sections with the same permissions.
    auto perms = [](const SectionSpec& s) -> uint32_t {
      return PF_R | ((s.flags & SHF_EXECINSTR) ? PF_X : 0u) | ((s.flags & SHF_WRITE) ? PF_W : 0u);
    };
    // A non-allocated section ends the current run, and a change of permissions starts a new
    // PT_LOAD. The defaults give R (.note, .rodata), RX (.text) and RW (.data, .bss). first is
    // cleared at the first segment either way, so only a read-only first segment gets from_start.
    Segment* run = nullptr;
    bool first = true;
    for (const SectionSpec* s : emitted) {
      if (!(s->flags & SHF_ALLOC)) {
        run = nullptr;
        continue;
      }
      if (run == nullptr || run->flags != perms(*s)) {
        run = &writer_.addSegment(PT_LOAD, perms(*s));
        run->from_start = first && perms(*s) == PF_R;
        first = false;
      }
      run->sections.push_back(s->name);
    }
  }
}

// Builds once to learn section addresses, then writes the code address minus the descriptor
// address into bytes 16-23 of each auto-entry descriptor in the writer's data, and builds again; a
// descriptor at 4096 with code at 4352 gets 256.
Image CodeObjectBuilder::image() {
  Image img = writer_.build();
  bool changed = false;
  for (const Placed& p : descriptors_) {
    if (!p.auto_entry) continue;
    Section* s = writer_.findSection(p.section);
    // Skips a descriptor whose section is missing or too short to hold bytes 16-23.
    if (s == nullptr || s->data.size() < p.offset + 24) continue;
    uint64_t kd = img.shdrs[img.sectionIndex(p.section)].sh_addr + p.offset;
    uint64_t code = img.shdrs[img.sectionIndex(p.code_section)].sh_addr + p.code_offset;
    putLE<int64_t>(s->data.data() + p.offset + 16, static_cast<int64_t>(code - kd));
    changed = true;
  }
  // Same sizes, same layout: only the descriptor bytes differ.
  return changed ? writer_.build() : img;
}

// Adds the section's file offset in img to the descriptor's offset within the section data; the
// first kernel with that name wins, and an unknown name throws invalid_argument.
uint64_t CodeObjectBuilder::descriptorOffset(const Image& img, const std::string& kernel) const {
  for (const Placed& p : descriptors_)
    if (p.kernel == kernel) return img.sectionOffset(p.section) + p.offset;
  fail("no kernel", kernel);
}

Image buildCodeObjectImage(const CodeObjectSpec& spec) { return CodeObjectBuilder(spec).image(); }

Bytes buildCodeObject(const CodeObjectSpec& spec) { return buildCodeObjectImage(spec).bytes(); }

}  // namespace vqtest
