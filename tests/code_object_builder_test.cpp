// Checks the code-object builder against independent readers:
// llvm-readelf for the ELF structure and msgpack-c's unpacker for the
// metadata notes.
#include "support/code_object_builder.h"
#include "support/process.h"

#include <gtest/gtest.h>
#include <msgpack.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vqtest;

// Formats v as lowercase hex, zero-padded to width digits, to match readelf's columns. A width of
// 0 gives the shortest form: hex(0x8000, 16) is "0000000000008000" and hex(0x1a0, 0) is "1a0".
std::string hex(uint64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof(b), "%0*llx", width, static_cast<unsigned long long>(v));
  return b;
}

// Copies 4 bytes at off in host byte order; memcpy avoids an unaligned load. There is no bounds
// check, so off + 4 must not exceed b.size().
uint32_t u32At(const Bytes& b, uint64_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Signed 8-byte read, so a negative kernel_code_entry_byte_offset such as -64 compares directly.
int64_t i64At(const Bytes& b, uint64_t off) {
  int64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

// The value under a string key of a decoded map, or null.
const msgpack_object* lookup(const msgpack_object& map, const std::string& key) {
  // A non-map object yields null. Non-string keys are skipped and the first matching key wins, by
  // a linear scan.
  if (map.type != MSGPACK_OBJECT_MAP) return nullptr;
  for (uint32_t i = 0; i < map.via.map.size; ++i) {
    const msgpack_object& k = map.via.map.ptr[i].key;
    if (k.type == MSGPACK_OBJECT_STR && std::string(k.via.str.ptr, k.via.str.size) == key)
      return &map.via.map.ptr[i].val;
  }
  return nullptr;
}

std::string strOf(const msgpack_object* o) {
  // Returns a placeholder instead of dereferencing null, so a missing or mistyped value fails the
  // EXPECT_EQ with readable text rather than crashing.
  if (o == nullptr || o->type != MSGPACK_OBJECT_STR) return "<not a string>";
  return std::string(o->via.str.ptr, o->via.str.size);
}

// A code object with everything the reader looks at.
CodeObjectSpec richSpec() {
  CodeObjectSpec s;
  s.abi_version = 0;
  // The test reads this back from readelf as "ABI Version: 0", and the note's description as the
  // two 32-bit words 02 00 00 00 01 00 00 00.
  s.addVersionNote(2, 1);

  KernelSpec& k = s.addKernel("ns:vadd");
  // These three settings are checked in the descriptor bytes at offsets 52, 56 and 0.
  k.descriptor.compute_pgm_rsrc2 = 0x80;
  k.descriptor.enable_setup_of_streg = 0x300;
  k.descriptor.raw[0] = 0xaa;
  // The dynamic-parallelism descriptor gets no code, so its entry offset keeps the written -64
  // instead of being computed from a code address.
  KernelSpec& dp = s.addDynamicParallelismKernel("ns:vadd");
  dp.descriptor.kernel_code_entry_byte_offset = -64;
  dp.with_code = false;

  // The bytes 1,2,3,4 are read back as one u32 and expected to equal 0x04030201.
  s.addData("counter", ".data", 4).init = {1, 2, 3, 4};
  // A local symbol: readelf lists it first, as entry 1, at 0x8008, after counter's 4 bytes are
  // padded to 8.
  s.addData("table", ".data", 16, STB_LOCAL);
  // Produces two symbols: mv, 32 bytes in .bss, and mv.managed, 8 bytes in .data at 0x8018.
  s.addManaged("mv", 32);
  // vqDeviceMemoryInfo lands in .bss right after mv, at bss + 0x20, with size 0x100 (256).
  s.addDeviceMemoryInfo(0x100);
  s.addRuntimeHandle("ns:vadd");
  // Placed after the 16 bytes of kernel code, so readelf shows the IFUNC at 0x4010 with size 8.
  s.addFunction("resolver", 8).type = kSymbolTypeIfunc;
  // readelf reports r_offset 8 and info 0x0000000500000001, which is counter's symbol index 5 in
  // the high word and type 1 in the low word.
  s.addRela(".data", {{0x8, "counter", 1, 4}});

  KernelMeta km;
  km.name = "vadd";
  // The third argument has no name or type, so its encoded map holds only size, offset and kind;
  // the test checks for exactly 3 keys.
  km.args = {{"a", "float*", 8, 0, "global_buffer"},
             {"n", "int", 4, 8, "by_value"},
             {std::nullopt, std::nullopt, 8, 16, "hidden_global_offset_x"}};
  km.args[0].address_space = "global";
  km.args[0].access = "read_only";
  km.kernarg_size = 24;
  km.kernarg_align = 8;
  // The lists are encoded as given, not padded: the test expects arrays of length 1 and 4.
  km.reqd_workgroup_size = {{64}};
  km.workgroup_size_hint = {{1, 2, 3, 4}};
  km.dcompcapab = 8;
  // Extra keys are merged into the kernel map; ".namefoo" decodes back as 7.
  km.extra = {{".namefoo", mp::u64(7)}};
  Metadata md;
  // Checked after decoding as 2 * 10 + 1 == 21.
  md.version = {{2, 1}};
  md.kernels.push_back(km);
  s.addMetadata(md);
  // A second note section: a non-map descriptor, then a map with a lying
  // "tovuhca.version" and a longer record name.
  NoteRecord junk;
  junk.section = ".note.meta";
  // A descriptor that is a msgpack array, not a map; the decode at the end of the test expects an
  // array.
  junk.desc = mp::arr({mp::nil(), mp::str("x")});
  s.addNote(junk);
  Metadata odd;
  // This record carries no kernels key, only a "tovuhca.version" of [3]. readelf shows its
  // descriptor size as 0x13 under the name LONGER_NAME.
  odd.omit_kernels = true;
  odd.extra = {{"tovuhca.version", mp::arrU64({3})}};
  s.addMetadata(odd, ".note.meta").name = "LONGER_NAME";

  // Explicit load addresses. The .text and .data PT_LOADs and their sections must sit exactly at
  // 0x4000 and 0x8000.
  s.segments = std::vector<Segment>{
      loadSegment(PF_R, {".note", ".note.meta", ".rodata"}, 0x1000),
      loadSegment(PF_R | PF_X, {".text"}, 0x4000),
      loadSegment(PF_R | PF_W, {".data", ".bss"}, 0x8000),
  };
  return s;
}

TEST(CodeObjectBuilder, RichObjectReadsBackAsDescribed) {
  CodeObjectBuilder b(richSpec());
  Image img = b.image();
  Bytes bytes = img.bytes();
  RunResult r = readelf(bytes, {"--file-headers", "--sections", "--segments",
                                 "--symbols", "--relocs", "--notes"});
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out;
  // readelf can exit 0 yet still print warnings about malformed headers, so any warning fails the
  // test.
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;

  EXPECT_LINE(out, "Type: DYN (Shared object file)");
  EXPECT_LINE(out, "Machine: fd");
  EXPECT_LINE(out, "ABI Version: 0");

  // Sections in the described order; .bss counted in memory only.
  const uint64_t rodata = img.shdr(".rodata").sh_addr, text = img.shdr(".text").sh_addr,
                 data = img.shdr(".data").sh_addr, bss = img.shdr(".bss").sh_addr;
  // Expected order: .note 1, .note.meta 2, .rodata 3, .text 4, .data 5, .bss 6, .comment 7,
  // .rela.data 8. The symbol table's section column uses 3 through 6.
  EXPECT_EQ(img.sectionIndex(".note"), 1u);
  EXPECT_EQ(img.sectionIndex(".note.meta"), 2u);
  EXPECT_EQ(img.sectionIndex(".rodata"), 3u);
  EXPECT_EQ(img.sectionIndex(".comment"), 7u);
  EXPECT_EQ(img.sectionIndex(".rela.data"), 8u);
  EXPECT_EQ(text, 0x4000u);
  EXPECT_EQ(data, 0x8000u);
  // Size 0x80 holds the two 64-byte descriptors; alignment is 64.
  EXPECT_LINE(out, ".rodata PROGBITS " + hex(rodata, 16) + " " +
                       hex(img.sectionOffset(".rodata"), 6) + " 000080 00 A 0 0 64");
  // Size 0x18 is 16 bytes of kernel code plus the 8-byte resolver; alignment is 256.
  EXPECT_LINE(out, ".text PROGBITS 0000000000004000 " + hex(img.sectionOffset(".text"), 6) +
                       " 000018 00 AX 0 0 256");
  // Size 0x30 is counter (4, padded to 8), table (16, to 0x18), mv.managed (8, to 0x20) and
  // runtime_handle (16, to 0x30).
  EXPECT_LINE(out, ".data PROGBITS 0000000000008000 " + hex(img.sectionOffset(".data"), 6) +
                       " 000030 00 WA 0 0 8");
  // Size 0x120 is mv's 32 bytes plus vqDeviceMemoryInfo's 256.
  EXPECT_LINE(out, ".bss NOBITS " + hex(bss, 16) + " " + hex(img.sectionOffset(".bss"), 6) +
                       " 000120 00 WA 0 0 8");
  // Size 0x13 is the 18 characters of "Linker: LLD 14.0.6" plus the NUL, as a mergeable string
  // section with entry size 1.
  EXPECT_LINE(out, ".comment PROGBITS 0000000000000000 " + hex(img.sectionOffset(".comment"), 6) +
                       " 000013 01 MS 0 0 1");

  // Three PT_LOADs at the chosen addresses, the first not at 0.
  EXPECT_LINE(out, "LOAD " + std::string("0x") + hex(img.sectionOffset(".note"), 6) +
                       " 0x0000000000001000 0x0000000000001000");
  EXPECT_LINE(out, "LOAD 0x" + hex(img.sectionOffset(".text"), 6) +
                       " 0x0000000000004000 0x0000000000004000 0x000018 0x000018 R E 0x1000");
  // The file size is only .data's 0x30. The memory size runs to the end of .bss, that is bss +
  // 0x120 - 0x8000.
  EXPECT_LINE(out, "LOAD 0x" + hex(img.sectionOffset(".data"), 6) +
                       " 0x0000000000008000 0x0000000000008000 0x000030 0x" +
                       hex(bss + 0x120 - 0x8000, 6) + " RW 0x1000");

  // Symbols: kinds, bindings, sections and values.
  EXPECT_LINE(out, hex(rodata, 16) + " 64 OBJECT GLOBAL DEFAULT 3 ns:vadd.kd");
  EXPECT_LINE(out, hex(rodata + 64, 16) +
                       " 64 OBJECT GLOBAL DEFAULT 3 ns:vadd.pzc.dynamic.parallelism.kd");
  EXPECT_LINE(out, "0000000000004000 16 FUNC GLOBAL DEFAULT 4 ns:vadd");
  EXPECT_LINE(out, "0000000000004010 8 IFUNC GLOBAL DEFAULT 4 resolver");
  EXPECT_LINE(out, "0000000000008000 4 OBJECT GLOBAL DEFAULT 5 counter");
  EXPECT_LINE(out, "1: 0000000000008008 16 OBJECT LOCAL DEFAULT 5 table");
  EXPECT_LINE(out, hex(bss, 16) + " 32 OBJECT GLOBAL DEFAULT 6 mv");
  EXPECT_LINE(out, "0000000000008018 8 OBJECT GLOBAL DEFAULT 5 mv.managed");
  EXPECT_LINE(out, hex(bss + 0x20, 16) + " 256 OBJECT GLOBAL DEFAULT 6 vqDeviceMemoryInfo");
  EXPECT_LINE(out, "0000000000008020 16 OBJECT GLOBAL DEFAULT 5 ns:vadd.runtime_handle");

  EXPECT_LINE(out, "Relocation section '.rela.data' at offset 0x" +
                       hex(img.sectionOffset(".rela.data"), 0) + " contains 1 entries:");
  // The r_offset and r_info columns of the single relocation.
  EXPECT_LINE(out, "0000000000000008 0000000500000001");

  EXPECT_LINE(out, "QUORV 0x00000008 NT_VERSION (version)");
  EXPECT_LINE(out, "description data: 02 00 00 00 01 00 00 00");
  // The metadata note from the second section: descriptor size 0x13 and note type 0x20.
  EXPECT_LINE(out, "LONGER_NAME 0x00000013 Unknown note type: (0x00000020)");

  // Kernel descriptors: the named fields at their offsets, the entry
  // offset computed from the code address.
  uint64_t kd = b.descriptorOffset(img, "ns:vadd");
  EXPECT_EQ(bytes[kd], 0xaa);
  // The entry offset is the code address minus the descriptor address. ns:vadd.kd sits at the
  // start of .rodata, so it is text - rodata.
  EXPECT_EQ(i64At(bytes, kd + 16), static_cast<int64_t>(text - rodata));
  EXPECT_EQ(u32At(bytes, kd + 52), 0x80u);
  EXPECT_EQ(u32At(bytes, kd + 56), 0x300u);
  // The code-less descriptor keeps -64 exactly as written.
  EXPECT_EQ(i64At(bytes, b.descriptorOffset(img, "ns:vadd.pzc.dynamic.parallelism") + 16), -64);
  EXPECT_EQ(u32At(bytes, img.sectionOffset(".data")), 0x04030201u);
  // Reads up to the section's terminating NUL.
  std::string comment(reinterpret_cast<const char*>(&bytes[img.sectionOffset(".comment")]));
  EXPECT_EQ(comment, "Linker: LLD 14.0.6");

  // The metadata record decodes to the described map, filling its descriptor.
  uint64_t rec = img.noteOffset(".note", 1);
  uint32_t namesz = u32At(bytes, rec), descsz = u32At(bytes, rec + 4);
  // A name size of 6 pads to 8 under 4-byte note alignment. The descriptor therefore starts at rec
  // + 12 (namesz, descsz, type) + 8.
  EXPECT_EQ(namesz, 6u);
  EXPECT_EQ(u32At(bytes, rec + 8), kMetadataNoteType);
  const char* desc = reinterpret_cast<const char*>(&bytes[rec + 12 + 8]);
  msgpack_unpacked u;
  msgpack_unpacked_init(&u);
  size_t used = 0;
  ASSERT_EQ(msgpack_unpack_next(&u, desc, descsz, &used), MSGPACK_UNPACK_SUCCESS);
  // Consuming exactly descsz bytes shows the descriptor holds one object with no trailing bytes.
  EXPECT_EQ(used, descsz);
  const msgpack_object& top = u.data;
  ASSERT_EQ(top.type, MSGPACK_OBJECT_MAP);
  EXPECT_EQ(top.via.map.size, 2u);
  // Key order is checked: the version key must come first.
  EXPECT_EQ(strOf(&top.via.map.ptr[0].key), "tovuhca.version");
  const msgpack_object* ver = lookup(top, "tovuhca.version");
  ASSERT_TRUE(ver && ver->type == MSGPACK_OBJECT_ARRAY && ver->via.array.size == 2);
  EXPECT_EQ(ver->via.array.ptr[0].via.u64 * 10 + ver->via.array.ptr[1].via.u64, 21u);
  const msgpack_object* kernels = lookup(top, "tovuhca.kernels");
  ASSERT_TRUE(kernels && kernels->type == MSGPACK_OBJECT_ARRAY && kernels->via.array.size == 1);
  const msgpack_object& k = kernels->via.array.ptr[0];
  EXPECT_EQ(strOf(lookup(k, ".name")), "vadd");
  EXPECT_EQ(lookup(k, ".kernarg_size_bytes")->via.u64, 24u);
  const msgpack_object* reqd = lookup(k, ".reqd_workgroup_size");
  ASSERT_TRUE(reqd && reqd->type == MSGPACK_OBJECT_ARRAY);
  EXPECT_EQ(reqd->via.array.size, 1u);
  EXPECT_EQ(lookup(k, ".workgroup_size_hint")->via.array.size, 4u);
  EXPECT_EQ(lookup(k, ".namefoo")->via.u64, 7u);
  // Fields never set on KernelMeta are omitted from the map, not written as nil.
  EXPECT_EQ(lookup(k, ".vec_type_hint"), nullptr);  // unset fields are left out
  const msgpack_object* args = lookup(k, ".args");
  ASSERT_TRUE(args && args->type == MSGPACK_OBJECT_ARRAY && args->via.array.size == 3);
  const msgpack_object& a0 = args->via.array.ptr[0];
  EXPECT_EQ(strOf(lookup(a0, ".arg_param_pass")), "global_buffer");
  EXPECT_EQ(strOf(lookup(a0, ".opencl_addrspace")), "global");
  EXPECT_EQ(strOf(lookup(a0, ".access")), "read_only");
  const msgpack_object& a2 = args->via.array.ptr[2];
  EXPECT_EQ(a2.via.map.size, 3u);
  EXPECT_EQ(lookup(a2, ".arg_offset_bytes")->via.u64, 16u);
  // Releases the decoded object's memory before u is initialised again below.
  msgpack_unpacked_destroy(&u);

  // The first record of the second note section is not a map.
  uint64_t junk = img.noteOffset(".note.meta", 0);
  msgpack_unpacked_init(&u);
  used = 0;
  ASSERT_EQ(msgpack_unpack_next(&u, reinterpret_cast<const char*>(&bytes[junk + 12 + 8]),
                                u32At(bytes, junk + 4), &used),
            MSGPACK_UNPACK_SUCCESS);
  // The record decodes successfully, but as an array, so readers looking for a map must reject it.
  EXPECT_EQ(u.data.type, MSGPACK_OBJECT_ARRAY);
  msgpack_unpacked_destroy(&u);
}

TEST(CodeObjectBuilder, DefaultLayoutRelocatableAndBreakage) {
  CodeObjectSpec s;
  s.addKernel("k");
  s.addData("d", ".data", 8);
  s.addData("z", ".bss", 64);
  // With no .comment and no notes, the default layout is tested without either section.
  s.comment.reset();
  CodeObjectBuilder b(s);
  Image img = b.image();
  {
    RunResult r = readelf(img.bytes(), {"--segments", "--sections"});
    const std::string& out = r.out;
    ASSERT_EQ(r.status, 0) << out;
    EXPECT_EQ(out.find(".note"), std::string::npos) << out;     // empty: left out
    EXPECT_EQ(out.find(".comment"), std::string::npos) << out;  // no comment
    // R from the file start (.rodata), R E (.text), RW (.data + .bss).
    EXPECT_LINE(out, "LOAD 0x000000 0x0000000000000000 0x0000000000000000");
    EXPECT_LINE(out, "LOAD 0x" + hex(img.sectionOffset(".text"), 6) + " 0x" +
                         hex(img.sectionOffset(".text"), 16) + " 0x" +
                         hex(img.sectionOffset(".text"), 16) + " 0x000010 0x000010 R E 0x1000");
    // The file size is .data's 8 bytes; the memory size 0x48 adds .bss's 64.
    EXPECT_LINE(out, "LOAD 0x" + hex(img.sectionOffset(".data"), 6) + " 0x" +
                         hex(img.sectionOffset(".data"), 16) + " 0x" +
                         hex(img.sectionOffset(".data"), 16) + " 0x000008 0x000048 RW 0x1000");
  }

  // Breaking through the image: headers and descriptor bytes.
  img.ehdr.e_ident[EI_ABIVERSION] = 7;
  img.phdrs[2].p_memsz = 0;
  img.patchU32(b.descriptorOffset(img, "k") + 52, 0xdeadbeef);
  Bytes bad = img.bytes();
  EXPECT_EQ(bad[EI_ABIVERSION], 7);
  EXPECT_EQ(u32At(bad, img.sectionOffset(".rodata") + 52), 0xdeadbeefu);
  {
    RunResult r = readelf(bad, {"--file-headers", "--segments"});
    const std::string& out = r.out;
    EXPECT_LINE(out, "ABI Version: 7");
    // The RW segment now shows memory size 0 against file size 8.
    EXPECT_LINE(out, "0x000008 0x000000 RW 0x1000");
  }

  // A relocatable object has no program headers by default.
  s.type = ET_REL;
  // Builds again from the same spec, changing only the type.
  RunResult r = readelf(buildCodeObject(s), {"--file-headers", "--segments"});
  const std::string& out = r.out;
  ASSERT_EQ(r.status, 0) << out;
  EXPECT_LINE(out, "Type: REL (Relocatable file)");
  EXPECT_LINE(out, "Number of program headers: 0");

  // Names that name nothing are description mistakes.
  CodeObjectSpec wrong;
  wrong.addData("x", ".nowhere");
  // A data item naming a section that does not exist makes construction throw.
  EXPECT_THROW(CodeObjectBuilder{wrong}, std::invalid_argument);
}

}  // namespace
