// Kernel metadata notes: how the MessagePack records of the note sections
// complete the kernel records, and how the record walk copes with
// sections that are not laid out the way the linker writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <msgpack.h>

#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"
#include "vqc_elf_object.h"

namespace {

using vqc::Kernel;
using vqc::KernelParameterDescriptor;
using vqtest::ArgMeta;
using vqtest::Bytes;
using vqtest::CodeObjectSpec;
using vqtest::KernelMeta;
using vqtest::Metadata;
using vqtest::RawEntry;
namespace mp = vqtest::mp;

// One note record as a linker writes it: header, name with its NUL padded
// to 4, descriptor padded to 4. namesz/descsz replace only the header.
Bytes noteRecord(const std::string& name, uint32_t type, const Bytes& desc,
                 std::optional<uint32_t> descsz = std::nullopt, std::optional<uint32_t> namesz = std::nullopt) {
    // Room for the name plus its NUL, rounded up to a multiple of 4: "A" takes (1 + 1 + 3) & ~3 =
    // 4 bytes, "QUORV" takes (5 + 1 + 3) & ~3 = 8, and "A-MUCH-LONGER-NOTE-NAME" (23 characters)
    // takes 24.
    const size_t nameRoom = (name.size() + 1 + 3) & ~size_t(3);
    // The descriptor is rounded up to a multiple of 4 with no terminator: 8 bytes stay 8, and a
    // descriptor of 13 bytes gets 16.
    const size_t descRoom = (desc.size() + 3) & ~size_t(3);
    // The buffer starts zero-filled, so the name's NUL and all padding bytes are zero without
    // being written. The first 12 bytes hold the three 32-bit header words.
    Bytes out(12 + nameRoom + descRoom, 0);
    // The overrides change only the header words. The body is still laid out from the real name
    // and descriptor sizes, so a test can build a record whose header disagrees with what follows
    // it.
    uint32_t header[3] = {namesz.value_or(static_cast<uint32_t>(name.size() + 1)),
                          descsz.value_or(static_cast<uint32_t>(desc.size())), type};
    // The header words are copied in host byte order.
    memcpy(out.data(), header, sizeof(header));
    // Only the characters are copied; the terminating NUL comes from the zero fill.
    memcpy(out.data() + 12, name.data(), name.size());
    // An empty descriptor writes nothing. The guard keeps memcpy from being given the data pointer
    // of an empty vector.
    if (!desc.empty()) memcpy(out.data() + 12 + nameRoom, desc.data(), desc.size());
    return out;
}

// Joins the parts end to end in the given order, with no padding between them. Each part is
// expected to be a whole record or a deliberately cut one.
Bytes concat(std::vector<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two 32-bit words in host order, major first, giving an 8-byte descriptor that needs no padding.
Bytes versionDescriptor(uint32_t major, uint32_t minor) {
    Bytes d(8, 0);
    memcpy(d.data(), &major, 4);
    memcpy(d.data() + 4, &minor, 4);
    return d;
}

// A kernel map with only its name set; every other field keeps the default of KernelMeta.
KernelMeta namedKernel(const std::string& name) {
    KernelMeta k;
    k.name = name;
    return k;
}

// The helper takes offset before size, but the ArgMeta constructor takes size before offset, as
// the full argument in the argument-field test shows (8 is the size, 16 the offset). The argument
// name and type name stay unset.
ArgMeta arg(uint64_t offset, uint64_t size, std::optional<std::string> pass) {
    return ArgMeta(std::nullopt, std::nullopt, size, offset, std::move(pass));
}

// Shared base for both test classes. Each test builds an image from a CodeObjectSpec, reads it
// through ElfObject and looks kernels up by name. saved_ is constructed with the fixture, before
// SetUp changes the reader flags.
class KernelMetadataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before every test, including the NoteWalkTest ones, which call this SetUp first.
        vqtest::setReaderFlags();
    }

    // A code object with these kernels (descriptor and code each).
    static CodeObjectSpec withKernels(const std::vector<std::string>& names) {
        CodeObjectSpec spec;
        // Kernels are added in the order given, so spec.kernels[0] is the first name.
        for (const std::string& n : names) spec.addKernel(n);
        return spec;
    }

    // Reads the image the way a per-architecture code object does.
    void load(const CodeObjectSpec& spec) {
        // The image is kept as a member so that the buffer handed to Init stays alive for the
        // lifetime of the fixture.
        bytes_ = vqtest::buildCodeObject(spec);
        // Each load replaces the previous object, so a test can load several images in turn and
        // lookups always see the latest one.
        obj_ = std::make_unique<vqc::ElfObject>(false);
        // The steps run in this order, with notes last: metadata is matched against kernel records
        // that already exist, and a map for a kernel with no descriptor adds nothing. An ASSERT
        // failure here ends only this helper, so the calling test goes on after a failed load.
        ASSERT_TRUE(obj_->Init(bytes_.data(), bytes_.size()));
        ASSERT_TRUE(obj_->PullElf(vqc::OTHER_TYPE));
        ASSERT_TRUE(obj_->LoadSegments());
        ASSERT_TRUE(obj_->LoadSymbols());
        ASSERT_TRUE(obj_->LoadNotes());
    }
    // The metadata is added after the kernels it describes, as the only note of the spec.
    void loadWith(const std::vector<std::string>& kernels, const Metadata& md) {
        CodeObjectSpec spec = withKernels(kernels);
        spec.addMetadata(md);
        load(spec);
    }

    // Returns nullptr when GetKernelInfo reports failure, so tests can check for a kernel that
    // must be absent, such as "ghost".
    Kernel* kernel(const std::string& name) {
        Kernel* k = nullptr;
        if (!obj_->GetKernelInfo(&k, name, false)) return nullptr;
        return k;
    }

    // Decodes a hand-made note section against the kernels already read.
    void parse(const Bytes& section) {
        // An exactly sized heap copy, so that any read past it is caught.
        std::unique_ptr<char[]> copy(new char[section.size()]);
        memcpy(copy.get(), section.data(), section.size());
        // Feeds the hand-made bytes straight to the record walk, bypassing LoadNotes. Results add
        // to whatever the last load produced.
        obj_->ParseNode(copy.get(), section.size());
    }

    // The image bytes of the last load.
    Bytes bytes_;
    // The object of the last load.
    std::unique_ptr<vqc::ElfObject> obj_;

private:
    vqtest::SavedFlags saved_;
};

// ---------------------------------------------------------------------------
// Key -> field

TEST_F(KernelMetadataTest, KernelKeysFillTheirFieldsAndDescriptorFieldsStay) {
    // The descriptor symbol is "ns:vadd", yet the record is found as "vadd", the part after the
    // colon, and the metadata map named "vadd" completes it.
    CodeObjectSpec spec = withKernels({"ns:vadd"});
    // Descriptor fields that the metadata below has no key for; they are checked at the end to
    // show the metadata leaves them alone.
    spec.kernels[0].descriptor.kernel_code_entry_byte_offset = 0x1234;
    spec.kernels[0].descriptor.enable_setup_of_streg = vqc::ENABLE_SETUP_OF_STREG_BLOCK_DIM;
    KernelMeta k = namedKernel("vadd");
    k.args = {arg(0, 8, "global_buffer")};
    k.streg_count = 0xFFFFFFFF;  // a signed 32-bit value: -1
    k.mtreg_count = 40;
    k.kernarg_align = 16;
    k.kernarg_size = 272;
    k.private_memory_size = 1024;
    k.share_memory_size = 4096;
    k.max_block_size = 512;
    // A value wider than 32 bits, to show uniform_loop_size keeps all 64 bits.
    k.uniform_loop_size = 0x123456789ULL;
    k.dcompcapab = 64;
    k.debug_buffer_size = 77;
    k.reqd_workgroup_size = std::vector<uint64_t>{8, 4, 2};
    k.workgroup_size_hint = std::vector<uint64_t>{16, 1, 1};
    k.vec_type_hint = "float4";
    Metadata md;
    // Version {2, 1} shows up as 21 on the kernel record, as major * 10 + minor.
    md.version = std::vector<uint64_t>{2, 1};
    md.kernels = {k};
    spec.addMetadata(md);
    load(spec);

    // The section address comes from a second build of the same spec, because load keeps only the
    // raw bytes.
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    // The expected offset is the start of .rodata, where the built image places the kernel
    // descriptor.
    const uint64_t descriptorAddress = img.shdr(".rodata").sh_addr;

    Kernel* r = kernel("vadd");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kernelName, "vadd");
    ASSERT_EQ(r->kernelSignature.size(), 1u);
    // One explicit argument at offset 0 with size 8 gives a count of 1 and a size of 8, the end of
    // that argument.
    EXPECT_EQ(r->explicit_kernelarg_count, 1u);
    EXPECT_EQ(r->explicit_kernelarg_size, 8u);
    EXPECT_EQ(r->kernarg_segment_size, 272u);
    EXPECT_EQ(r->kernarg_segment_alignment, 16u);
    EXPECT_EQ(r->private_segment_size, 1024u);
    EXPECT_EQ(r->share_memory_size, 4096u);
    // 0xFFFFFFFF read as a signed 32-bit -1 and widened gives a size_t with every bit set.
    EXPECT_EQ(r->streg_count, static_cast<size_t>(-1));
    EXPECT_EQ(r->mtreg_count, 40u);
    EXPECT_EQ(r->version, 21u);
    EXPECT_EQ(r->max_block_size, 512u);
    EXPECT_EQ(r->uniform_loop_size, 0x123456789ULL);
    // A dcompcapab of 64 maps to DEVICE_FL0_FULL; the work-group test also shows 8 giving
    // DEVICE_FL0_1_8 and 16 giving DEVICE_FL0_NA.
    EXPECT_EQ(r->device_fl0, static_cast<uint32_t>(vqc::DEVICE_FL0_FULL));
    EXPECT_EQ(r->debug_buffer_size, 77u);
    EXPECT_EQ(std::vector<uint64_t>(r->reqd_workgroup_size, r->reqd_workgroup_size + 3),
              (std::vector<uint64_t>{8, 4, 2}));
    EXPECT_EQ(std::vector<uint64_t>(r->workgroup_size_hint, r->workgroup_size_hint + 3),
              (std::vector<uint64_t>{16, 1, 1}));
    EXPECT_EQ(r->vec_type_hint, "float4");
    // From the kernel descriptor, untouched by the metadata.
    EXPECT_EQ(r->offset, descriptorAddress);
    EXPECT_EQ(r->kernel_code_entry_byte_offset, 0x1234u);
    // Setting ENABLE_SETUP_OF_STREG_BLOCK_DIM in the descriptor shows up as 1 in this field.
    EXPECT_EQ(r->streg_block_dim_grid_dim_en, 1u);
    // -1 is the value the record has when no atomic flag is set; the test with no metadata at all
    // expects the same.
    EXPECT_EQ(r->atomic_flag, -1);
}

TEST_F(KernelMetadataTest, ArgumentKeysFillTheirFieldsAndAbsentOnesKeepDefaults) {
    // Every argument key gets a value that differs from its default, so a key that is not read
    // shows up as a failed expectation.
    ArgMeta full(std::string("out"), std::string("float*"), 8, 16, std::string("global_buffer"));
    full.address_space = "global";
    full.access = "read_write";
    full.attribute = "__is_restrict__";
    full.x_atomic = "atomic_float";
    full.is_constant = true;
    full.is_restrict = true;
    full.is_volatile = true;
    full.pointee_align = 32;
    KernelMeta k = namedKernel("k");
    // A default ArgMeta is the second argument, to pin the value of each field when its key is
    // absent.
    k.args = {full, ArgMeta()};
    Metadata md;
    md.kernels = {k};
    loadWith({"k"}, md);

    Kernel* r = kernel("k");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->kernelSignature.size(), 2u);
    // The first descriptor holds the keys of the full argument.
    const KernelParameterDescriptor& a = *r->kernelSignature[0];
    EXPECT_EQ(a.name, "out");
    EXPECT_EQ(a.type_name, "float*");
    EXPECT_EQ(a.atomic_flag, "atomic_float");
    EXPECT_EQ(a.size, 8u);
    EXPECT_EQ(a.offset, 16u);
    EXPECT_EQ(a.param_type, vqc::GLOBAL_BUFFER);
    EXPECT_EQ(a.pointee_align, 32u);
    // "__is_restrict__" maps to IS_RESTRICT by the same prefix rule the table test covers.
    EXPECT_EQ(a.attribute, vqc::IS_RESTRICT);
    EXPECT_EQ(a.address_space, vqc::GLOBAL);
    EXPECT_EQ(a.access, vqc::READ_WRITE);
    EXPECT_TRUE(a.is_constant);
    EXPECT_TRUE(a.is_restrict);
    EXPECT_TRUE(a.is_volatile);

    // Every field of the default argument keeps its default: empty strings, zeros, BY_VALUE,
    // IS_NONE, PRIVATE, NONE and false flags.
    const KernelParameterDescriptor& d = *r->kernelSignature[1];
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.type_name, "");
    EXPECT_EQ(d.atomic_flag, "");
    EXPECT_EQ(d.size, 0u);
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(d.param_type, vqc::BY_VALUE);
    EXPECT_EQ(d.pointee_align, 0u);
    EXPECT_EQ(d.attribute, vqc::IS_NONE);
    EXPECT_EQ(d.address_space, vqc::PRIVATE);
    EXPECT_EQ(d.access, vqc::NONE);
    EXPECT_FALSE(d.is_constant);
    EXPECT_FALSE(d.is_restrict);
    EXPECT_FALSE(d.is_volatile);
    // An argument without ".arg_param_pass" is by value but not explicit.
    EXPECT_EQ(r->explicit_kernelarg_count, 1u);
}

// Attribute, address-space and access texts: matched by prefix, in table
// order; anything else leaves the default.
TEST_F(KernelMetadataTest, ArgumentValueTables) {
    // One row per table lookup: the key, its text, and the value expected in the field that key
    // fills.
    struct Row {
        const char* key;
        const char* value;
        uint32_t expected;
    };
    // Worked cases of the prefix rule: "global_memory" starts with "global" and gives GLOBAL,
    // while "glob" and "read" are shorter than any literal and keep the defaults PRIVATE and NONE.
    // "__is_private" and "__is_private__" both give IS_PRIVATE.
    const Row rows[] = {
        {".arg_attribute", "__is_constant__", vqc::IS_CONSTANT},
        {".arg_attribute", "__is_generic__", vqc::IS_GENERIC},
        {".arg_attribute", "__is_private", vqc::IS_PRIVATE},
        {".arg_attribute", "__is_private__", vqc::IS_PRIVATE},
        {".arg_attribute", "is_shared", vqc::IS_SHARED},
        {".arg_attribute", "__is_restrict__", vqc::IS_RESTRICT},
        {".arg_attribute", "is_volatile", vqc::IS_VOLATILE},
        {".arg_attribute", "__is_shared__", vqc::IS_NONE},  // "is_shared" only at the start
        {".arg_attribute", "is_shar", vqc::IS_NONE},        // shorter than the literal
        {".arg_attribute", "", vqc::IS_NONE},
        {".opencl_addrspace", "private", vqc::PRIVATE},
        {".opencl_addrspace", "global", vqc::GLOBAL},
        {".opencl_addrspace", "constant", vqc::CONSTANT},
        {".opencl_addrspace", "local", vqc::LOCAL},
        {".opencl_addrspace", "global_memory", vqc::GLOBAL},
        {".opencl_addrspace", "generic", vqc::PRIVATE},
        {".opencl_addrspace", "glob", vqc::PRIVATE},
        {".access", "read_only", vqc::READ_ONLY},
        {".access", "write_only", vqc::WRITE_ONLY},
        {".access", "read_write", vqc::READ_WRITE},
        {".access", "read", vqc::NONE},
        {".access", "none", vqc::NONE},
    };
    // One kernel gets every row as a separate argument, so a single load checks the whole table.
    KernelMeta k = namedKernel("k");
    for (const Row& row : rows) {
        // Each argument carries only its raw entry, so every other field stays at its default.
        ArgMeta a;
        a.extra = {RawEntry(row.key, mp::str(row.value))};
        k.args.push_back(a);
    }
    Metadata md;
    md.kernels = {k};
    loadWith({"k"}, md);
    Kernel* r = kernel("k");
    ASSERT_NE(r, nullptr);
    // The descriptors keep the order of the rows, which the index loop below relies on.
    ASSERT_EQ(r->kernelSignature.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const KernelParameterDescriptor& a = *r->kernelSignature[i];
        // The access field is the fallback; the two key checks below switch to the field their key
        // fills.
        uint32_t got = a.access;
        if (strcmp(rows[i].key, ".arg_attribute") == 0) got = a.attribute;
        if (strcmp(rows[i].key, ".opencl_addrspace") == 0) got = a.address_space;
        // On failure the message names the key and the text being tested.
        EXPECT_EQ(got, rows[i].expected) << rows[i].key << " = \"" << rows[i].value << "\"";
    }
}

// Every ".arg_param_pass" text, the param_type it gives, and whether the argument counts as
// explicit. Only the five non-hidden kinds count.
TEST_F(KernelMetadataTest, ParamPassTable) {
    struct Row {
        const char* text;
        vqc::param_type_t type;
        bool isExplicit;
    };
    const Row rows[] = {
        {"global_buffer", vqc::GLOBAL_BUFFER, true},
        {"by_value", vqc::BY_VALUE, true},
        {"dynamic_shared_pointer", vqc::DYNAMIC_SHARED_POINTER, true},
        {"image", vqc::IMAGE, true},
        {"sampler", vqc::SAMPLER, true},
        {"hidden_none", vqc::HIDDEN_NONE, false},
        {"hidden_global_offset_x", vqc::HIDDEN_GLOBAL_OFFSET_X, false},
        {"hidden_global_offset_y", vqc::HIDDEN_GLOBAL_OFFSET_Y, false},
        {"hidden_global_offset_z", vqc::HIDDEN_GLOBAL_OFFSET_Z, false},
        {"hidden_hostcall_buffer", vqc::HIDDEN_HOSTCALL_BUFFER, false},
        {"hidden_printf_buffer", vqc::HIDDEN_PRINTF_BUFFER, false},
        {"hidden_scheduler_parameter", vqc::HIDDEN_SCHEDULER_PARAMETER, false},
        {"hidden_mql_wrap", vqc::HIDDEN_MQL_WRAP, false},
        {"hidden_multigrid_sync_arg", vqc::HIDDEN_MULTIGRID_SYNC_ARG, false},
        {"hidden_nanosleep", vqc::HIDDEN_NANOSLEEP, false},
        {"hidden_gridsync", vqc::HIDDEN_GRIDSYNC, false},
        {"hidden_uniform_loop_addr", vqc::HIDDEN_UNIFORM_LOOP_ADDR, false},
        {"hidden_kernel_info", vqc::HIDDEN_KERNEL_INFO, false},
        {"hidden_device_runtime_info_addr", vqc::HIDDEN_DEVICE_RUNTIME_INFO_ADDR, false},
        {"hidden_debug_buffer_size", vqc::HIDDEN_DEBUG_BUFFER_SIZE, false},
        {"hidden_pdl_depend_signal", vqc::HIDDEN_PDL_DEPEND_SIGNAL, false},
        {"hidden_pdl_complete_signal", vqc::HIDDEN_PDL_COMPLETE_SIGNAL, false},
        {"image2d_t", vqc::IMAGE, true},  // prefix match
        {"hidden", vqc::UNKNOWN, false},  // shorter than every literal it starts
        {"bogus", vqc::UNKNOWN, false},
    };
    KernelMeta k = namedKernel("k");
    // All arguments share offset 0 and size 4; this test checks only the kinds and the count.
    for (const Row& row : rows) k.args.push_back(arg(0, 4, std::string(row.text)));
    Metadata md;
    md.kernels = {k};
    // Constructed before the load so that the errors logged while the metadata is read land in it.
    vqtest::LogCapture log;
    loadWith({"k"}, md);
    Kernel* r = kernel("k");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->kernelSignature.size(), std::size(rows));
    uint32_t explicitCount = 0;
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(r->kernelSignature[i]->param_type, rows[i].type) << rows[i].text;
        explicitCount += rows[i].isExplicit ? 1 : 0;
    }
    // The count is summed from the table, so a row added with the wrong flag fails here.
    EXPECT_EQ(r->explicit_kernelarg_count, explicitCount);
    std::vector<std::string> errors = log.at(vqlog::err);
    // Exactly one error per unknown text, in argument order, with the text followed by a space and
    // a newline. The texts that match a literal by prefix log nothing.
    EXPECT_EQ(errors, (std::vector<std::string>{"unknown .arg_param_pass: hidden \n",
                                                "unknown .arg_param_pass: bogus \n"}));
}

// ---------------------------------------------------------------------------
// Derived values

TEST_F(KernelMetadataTest, ExplicitArgumentCountAndSize) {
    // Each case is one kernel's argument list with the explicit count and size it must give. The
    // size is the end (offset + size) of the last explicit argument.
    struct Case {
        const char* what;
        std::vector<ArgMeta> args;
        uint32_t count;
        uint32_t size;
    };
    // Worked values: in the first case the last explicit argument is by_value at 8 with size 4,
    // giving 12. In the third, sampler at 24 with size 8 gives 32 and the hidden ones before it
    // add nothing. An unknown kind counts as neither explicit nor size.
    const std::vector<Case> cases = {
        {"explicit ones first",
         {arg(0, 8, "global_buffer"), arg(8, 4, "by_value"), arg(16, 8, "hidden_global_offset_x")},
         2,
         12},
        // The end of the last explicit argument, not of the argument that
        // stands at position count - 1 (here a hidden one).
        {"hidden one between",
         {arg(0, 8, "global_buffer"), arg(8, 8, "hidden_global_offset_x"), arg(16, 4, "by_value")},
         2,
         20},
        {"hidden ones first",
         {arg(0, 8, "hidden_global_offset_x"), arg(8, 8, "hidden_global_offset_y"), arg(24, 8, "sampler")},
         1,
         32},
        {"no param pass", {arg(0, 8, std::nullopt), arg(8, 8, std::nullopt)}, 0, 0},
        {"only hidden", {arg(0, 8, "hidden_none")}, 0, 0},
        {"unknown kind", {arg(0, 8, "by_value"), arg(8, 8, "bogus")}, 1, 8},
        {"no arguments", {}, 0, 0},
    };
    Metadata md;
    std::vector<std::string> names;
    // Each case becomes its own kernel, k0 to k6, in one image, so a single load covers every case
    // and names[i] matches cases[i].
    for (size_t i = 0; i < cases.size(); ++i) {
        KernelMeta k = namedKernel("k" + std::to_string(i));
        k.args = cases[i].args;
        md.kernels.push_back(k);
        names.push_back(*k.name);
    }
    // The error logged for "bogus" goes to this capture; this test checks no log lines.
    vqtest::LogCapture log;
    loadWith(names, md);
    for (size_t i = 0; i < cases.size(); ++i) {
        Kernel* r = kernel(names[i]);
        ASSERT_NE(r, nullptr) << cases[i].what;
        EXPECT_EQ(r->explicit_kernelarg_count, cases[i].count) << cases[i].what;
        EXPECT_EQ(r->explicit_kernelarg_size, cases[i].size) << cases[i].what;
        // Every argument is kept in the signature, hidden or unknown, even though only explicit
        // ones are counted.
        EXPECT_EQ(r->kernelSignature.size(), cases[i].args.size()) << cases[i].what;
    }
}

TEST_F(KernelMetadataTest, WorkGroupSizesAndDeviceFeatureLevel) {
    // An absent optional leaves its key out of the kernel map.
    struct Case {
        std::optional<std::vector<uint64_t>> reqd;
        std::optional<std::vector<uint64_t>> hint;
        std::optional<uint64_t> dcompcapab;
        std::vector<uint64_t> wantReqd, wantHint;
        uint32_t wantLevel;
    };
    // Fewer than three entries are padded with 0, an empty list gives all zeros, and a dcompcapab
    // of 8 gives DEVICE_FL0_1_8.
    const std::vector<Case> cases = {
        {std::vector<uint64_t>{64}, std::nullopt, 8, {64, 0, 0}, {0, 0, 0}, vqc::DEVICE_FL0_1_8},
        {std::vector<uint64_t>{}, std::vector<uint64_t>{2, 3}, 64, {0, 0, 0}, {2, 3, 0}, vqc::DEVICE_FL0_FULL},
        // More than three entries: the extra ones are dropped.
        {std::vector<uint64_t>{1, 2, 3, 4, 5}, std::vector<uint64_t>{7, 7, 7, 7}, 16, {1, 2, 3}, {7, 7, 7},
         vqc::DEVICE_FL0_NA},
        {std::nullopt, std::nullopt, std::nullopt, {0, 0, 0}, {0, 0, 0}, vqc::DEVICE_FL0_NA},
    };
    // All four cases are kernels k0 to k3 of one image, read by a single load.
    Metadata md;
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) {
        KernelMeta k = namedKernel("k" + std::to_string(i));
        k.reqd_workgroup_size = cases[i].reqd;
        k.workgroup_size_hint = cases[i].hint;
        k.dcompcapab = cases[i].dcompcapab;
        md.kernels.push_back(k);
        names.push_back(*k.name);
    }
    vqtest::LogCapture log;
    loadWith(names, md);
    for (size_t i = 0; i < cases.size(); ++i) {
        Kernel* r = kernel(names[i]);
        ASSERT_NE(r, nullptr);
        // The record keeps exactly three entries per size, so both are compared as three-element
        // vectors.
        EXPECT_EQ(std::vector<uint64_t>(r->reqd_workgroup_size, r->reqd_workgroup_size + 3), cases[i].wantReqd)
            << "case " << i;
        EXPECT_EQ(std::vector<uint64_t>(r->workgroup_size_hint, r->workgroup_size_hint + 3), cases[i].wantHint)
            << "case " << i;
        EXPECT_EQ(r->device_fl0, cases[i].wantLevel) << "case " << i;
    }
    // Only the five-entry list is checked in the log; the four-entry hint is not.
    EXPECT_TRUE(log.contains(vqlog::debug, "work-group size with 5 entries"));
}

// ---------------------------------------------------------------------------
// Versions and note sections

TEST_F(KernelMetadataTest, VersionComesOnlyFromSectionsThatCarryIt) {
    // One record with the version and two kernel maps: both kernels 21.
    {
        // Both kernel maps sit in the record that carries the version, so both get 21.
        Metadata md;
        md.version = std::vector<uint64_t>{2, 1};
        md.kernels = {namedKernel("a"), namedKernel("b")};
        loadWith({"a", "b"}, md);
        EXPECT_EQ(kernel("a")->version, 21u);
        EXPECT_EQ(kernel("b")->version, 21u);
    }
    // A second note section without a version key keeps it, and its
    // kernel maps still apply.
    {
        CodeObjectSpec spec = withKernels({"a", "b"});
        Metadata first;
        first.version = std::vector<uint64_t>{2, 1};
        first.kernels = {namedKernel("a"), namedKernel("b")};
        spec.addMetadata(first);
        Metadata second;
        KernelMeta b = namedKernel("b");
        b.kernarg_size = 48;
        second.kernels = {b};
        // The second section has no version key. Kernel "b" still takes its kernarg size from it
        // and keeps 21 from the first section.
        spec.addMetadata(second, ".note.second");
        load(spec);
        EXPECT_EQ(kernel("a")->version, 21u);
        EXPECT_EQ(kernel("b")->version, 21u);
        EXPECT_EQ(kernel("b")->kernarg_segment_size, 48u);
    }
    // A later section that carries a version decides; the key may follow
    // the kernels.
    {
        CodeObjectSpec spec = withKernels({"a"});
        Metadata first;
        first.version = std::vector<uint64_t>{2, 1};
        first.kernels = {namedKernel("a")};
        spec.addMetadata(first);
        Metadata second;
        second.version = std::vector<uint64_t>{3, 0};
        // The version key is placed after the kernel list in the encoding.
        second.version_last = true;
        spec.addMetadata(second, ".note.second");
        load(spec);
        // Kernel "a" has its map only in the first section, yet ends with 30: the version of the
        // later section applies to it too.
        EXPECT_EQ(kernel("a")->version, 30u);
    }
    // No version anywhere, and no metadata at all: 0 and the descriptor's
    // fields only.
    {
        // Kernel maps with no version key give version 0.
        Metadata md;
        md.kernels = {namedKernel("a")};
        loadWith({"a"}, md);
        EXPECT_EQ(kernel("a")->version, 0u);
        // Reloading with no metadata at all: the record holds only what the descriptor gives, with
        // no name, no arguments and atomic_flag -1.
        load(withKernels({"a"}));
        Kernel* r = kernel("a");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->version, 0u);
        EXPECT_EQ(r->kernelName, "");
        EXPECT_TRUE(r->kernelSignature.empty());
        EXPECT_EQ(r->atomic_flag, -1);
    }
}

// A map naming a kernel with no descriptor adds no kernel and changes no other record.
TEST_F(KernelMetadataTest, KernelMapWithoutDescriptorChangesNothing) {
    Metadata md;
    KernelMeta ghost = namedKernel("ghost");
    ghost.args = {arg(0, 8, "global_buffer")};  // dropped with the map
    ghost.kernarg_size = 99;
    md.kernels = {ghost};
    // The image has only the kernel "real"; the metadata names only "ghost".
    loadWith({"real"}, md);
    std::vector<std::string> names;
    obj_->GetAllKernelNames(names);
    EXPECT_EQ(names, std::vector<std::string>{"real"});
    Kernel* r = kernel("real");
    ASSERT_NE(r, nullptr);
    // The 99 of the ghost map did not land on the only real kernel.
    EXPECT_EQ(r->kernarg_segment_size, 0u);
    EXPECT_TRUE(r->kernelSignature.empty());
    EXPECT_EQ(kernel("ghost"), nullptr);
}

// The earlier argument list is released (the leak checker of the sanitizer
// build sees it otherwise) and the later map decides every field.
TEST_F(KernelMetadataTest, KernelListedTwiceKeepsTheLaterMap) {
    // The first map sets fields the second lacks, so any field carried over from it shows up
    // below.
    KernelMeta first = namedKernel("k");
    first.args = {arg(0, 8, "global_buffer"), arg(8, 8, "by_value"), arg(16, 8, "hidden_none")};
    first.kernarg_size = 32;
    first.vec_type_hint = "int";
    KernelMeta second = namedKernel("k");
    second.args = {arg(0, 4, "by_value")};
    second.max_block_size = 128;
    Metadata md;
    md.kernels = {first, second};
    loadWith({"k"}, md);
    Kernel* r = kernel("k");
    ASSERT_NE(r, nullptr);
    // Only the single argument of the later map remains; the three of the first are gone.
    ASSERT_EQ(r->kernelSignature.size(), 1u);
    EXPECT_EQ(r->kernelSignature[0]->size, 4u);
    EXPECT_EQ(r->explicit_kernelarg_count, 1u);
    EXPECT_EQ(r->explicit_kernelarg_size, 4u);
    // The first map's 32 is not kept, and neither is its vec_type_hint.
    EXPECT_EQ(r->kernarg_segment_size, 0u);  // absent from the later map
    EXPECT_EQ(r->vec_type_hint, "");
    EXPECT_EQ(r->max_block_size, 128u);
}

TEST_F(KernelMetadataTest, KeysMatchByPrefixInTableOrder) {
    // This kernel map has no name field; the name comes only from the ".name_of_kernel" entry
    // below.
    KernelMeta k;
    k.extra = {
        RawEntry(".name_of_kernel", mp::str("k")),       // taken as ".name"
        RawEntry(".kernarg_size_bytes_v2", mp::u64(64)),  // taken as ".kernarg_size_bytes"
        RawEntry(".max_block", mp::u64(1)),               // shorter than ".max_block_size"
        RawEntry("name", mp::str("other")),
        RawEntry("", mp::u64(3)),
    };
    // Argument keys follow the same rule: ".arg_names" fills the name, ".arg_siz" is too short for
    // ".arg_size_bytes", and ".is_constant_too" sets is_constant.
    ArgMeta a;
    a.extra = {RawEntry(".arg_names", mp::str("x")), RawEntry(".arg_siz", mp::u64(9)),
               RawEntry(".is_constant_too", mp::boolean(true))};
    k.args = {a};
    Metadata md;
    md.kernels = {k};
    loadWith({"k"}, md);
    Kernel* r = kernel("k");
    ASSERT_NE(r, nullptr);
    // Keys without the leading dot, and the empty key, match nothing; "name" did not overwrite the
    // name.
    EXPECT_EQ(r->kernelName, "k");
    EXPECT_EQ(r->kernarg_segment_size, 64u);
    // ".max_block" is a prefix of the key, not the other way round, so nothing is set.
    EXPECT_EQ(r->max_block_size, 0u);
    ASSERT_EQ(r->kernelSignature.size(), 1u);
    EXPECT_EQ(r->kernelSignature[0]->name, "x");
    EXPECT_EQ(r->kernelSignature[0]->size, 0u);
    EXPECT_TRUE(r->kernelSignature[0]->is_constant);
}

// ---------------------------------------------------------------------------
// Values of the wrong kind

TEST_F(KernelMetadataTest, ValuesOfTheWrongKindAreIgnoredWithADebugLine) {
    // Each case adds raw entries of the wrong kind to the map of kernel "k" and checks that the
    // field keeps its default while the rest of the map is still read.
    struct Case {
        const char* what;
        std::vector<RawEntry> kernelEntries;  // added to the map of kernel "k"
        std::function<void(const Kernel&)> check;
    };
    // Encodes one argument map from raw entries only, to be placed inside a hand-made ".args"
    // array.
    auto argWith = [](std::vector<RawEntry> entries) {
        ArgMeta a;
        a.extra = std::move(entries);
        return a.encode();
    };
    // Worked cases: an ".args" map yields no arguments; in an array of 1, "x" and a map, only the
    // map becomes an argument. A hint of {"a", 2, nil} keeps position 1 and gives {0, 2, 0}. A
    // flag of 0x100 has low byte 0 and reads as false.
    const std::vector<Case> cases = {
        {".args not an array",
         {RawEntry(".args", mp::map({{mp::str(".arg_name"), mp::str("x")}}))},
         [](const Kernel& k) { EXPECT_TRUE(k.kernelSignature.empty()); }},
        {"argument not a map",
         {RawEntry(".args", mp::arr({mp::u64(1), mp::str("x"), argWith({RawEntry(".arg_name", mp::str("y"))})}))},
         [](const Kernel& k) {
             ASSERT_EQ(k.kernelSignature.size(), 1u);
             EXPECT_EQ(k.kernelSignature[0]->name, "y");
         }},
        {"integer not an integer",
         {RawEntry(".kernarg_size_bytes", mp::str("64")), RawEntry(".private_memory_size", mp::nil()),
          RawEntry(".uniform-loop-size", mp::f64(2.0))},
         [](const Kernel& k) {
             EXPECT_EQ(k.kernarg_segment_size, 0u);
             EXPECT_EQ(k.private_segment_size, 0u);
             EXPECT_EQ(k.uniform_loop_size, 0u);
         }},
        {".dcompcapab not an integer", {RawEntry(".dcompcapab", mp::str("64"))},
         [](const Kernel& k) { EXPECT_EQ(k.device_fl0, static_cast<uint32_t>(vqc::DEVICE_FL0_NA)); }},
        {"string not a string", {RawEntry(".vec_type_hint", mp::u64(4))},
         [](const Kernel& k) { EXPECT_EQ(k.vec_type_hint, ""); }},
        {"work-group size not an array", {RawEntry(".reqd_workgroup_size", mp::str("64"))},
         [](const Kernel& k) { EXPECT_EQ(k.reqd_workgroup_size[0], 0u); }},
        {"work-group entries of other kinds",
         {RawEntry(".workgroup_size_hint", mp::arr({mp::str("a"), mp::u64(2), mp::nil()}))},
         [](const Kernel& k) {
             EXPECT_EQ(std::vector<uint64_t>(k.workgroup_size_hint, k.workgroup_size_hint + 3),
                       (std::vector<uint64_t>{0, 2, 0}));
         }},
        {"flags: integers by their low byte, other kinds ignored",
         {RawEntry(".args", mp::arr({argWith({RawEntry(".is_constant", mp::u64(1)),
                                              RawEntry(".is_restrict", mp::u64(0x100)),
                                              RawEntry(".is_volatile", mp::str("yes"))})}))},
         [](const Kernel& k) {
             ASSERT_EQ(k.kernelSignature.size(), 1u);
             EXPECT_TRUE(k.kernelSignature[0]->is_constant);
             EXPECT_FALSE(k.kernelSignature[0]->is_restrict);
             EXPECT_FALSE(k.kernelSignature[0]->is_volatile);
         }},
        {".arg_param_pass not a string",
         {RawEntry(".args", mp::arr({argWith({RawEntry(".arg_param_pass", mp::u64(2)),
                                              RawEntry(".arg_size_bytes", mp::u64(8))})}))},
         [](const Kernel& k) {
             ASSERT_EQ(k.kernelSignature.size(), 1u);
             EXPECT_EQ(k.kernelSignature[0]->param_type, vqc::BY_VALUE);
             // A non-string ".arg_param_pass" leaves BY_VALUE but does not make the argument
             // explicit, as when the key is absent.
             EXPECT_EQ(k.explicit_kernelarg_count, 0u);
         }},
        {"table value not a string",
         {RawEntry(".args", mp::arr({argWith({RawEntry(".opencl_addrspace", mp::u64(0)),
                                              RawEntry(".access", mp::boolean(true))})}))},
         [](const Kernel& k) {
             ASSERT_EQ(k.kernelSignature.size(), 1u);
             EXPECT_EQ(k.kernelSignature[0]->address_space, vqc::PRIVATE);
             EXPECT_EQ(k.kernelSignature[0]->access, vqc::NONE);
         }},
        {"key not a string",
         {RawEntry(mp::u64(5), mp::u64(6)), RawEntry(mp::bin(Bytes{'.', 'm', 'a', 'x', '_', 'b', 'l', 'o', 'c', 'k',
                                                                  '_', 's', 'i', 'z', 'e'}),
                                                      mp::u64(7))},
         [](const Kernel& k) { EXPECT_EQ(k.max_block_size, 0u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelMeta k = namedKernel("k");
        // The default argument list is left out so that the case's own ".args" entry is the only
        // one in the map.
        k.omit_args = true;
        k.extra = c.kernelEntries;
        Metadata md;
        md.kernels = {k};
        vqtest::LogCapture log;
        // Each case gets a fresh image and its own capture.
        loadWith({"k"}, md);
        Kernel* r = kernel("k");
        ASSERT_NE(r, nullptr);
        // The name must still be read, showing that one bad entry does not stop the rest of the
        // map.
        EXPECT_EQ(r->kernelName, "k");
        c.check(*r);
        // Every case must log at least one debug line and no error.
        EXPECT_FALSE(log.at(vqlog::debug).empty());
        EXPECT_TRUE(log.at(vqlog::err).empty());
    }
}

TEST_F(KernelMetadataTest, MalformedTopLevelEntriesAreIgnored) {
    // Each case is a whole descriptor with the version and the kernarg size of "k" it must leave.
    struct Case {
        const char* what;
        Bytes descriptor;
        uint32_t wantVersion;
        uint32_t wantKernargSize;
    };
    KernelMeta k = namedKernel("k");
    k.kernarg_size = 8;
    const Bytes kernels = mp::arr({k.encode()});
    // Worked cases: a one-element version is ignored but the kernels still apply (8). A
    // three-element {1, 2, 3} gives 12 from its first two. A map header claiming 3 pairs with only
    // 1 present, or an array claiming 0xFFFFFFFF elements, makes the whole descriptor fail (0, 0).
    const std::vector<Case> cases = {
        {"version with one element", mp::map({{mp::str("tovuhca.version"), mp::arrU64({2})},
                                              {mp::str("tovuhca.kernels"), kernels}}),
         0, 8},
        {"version as a string", mp::map({{mp::str("tovuhca.version"), mp::str("21")},
                                         {mp::str("tovuhca.kernels"), kernels}}),
         0, 8},
        {"version element as a string",
         mp::map({{mp::str("tovuhca.version"), mp::arr({mp::u64(2), mp::str("1")})}}), 0, 0},
        {"version with three elements", mp::map({{mp::str("tovuhca.version"), mp::arrU64({1, 2, 3})}}), 12, 0},
        {"kernels as a map", mp::map({{mp::str("tovuhca.kernels"), mp::map({{mp::str(".name"), mp::str("k")}})}}),
         0, 0},
        {"kernel maps of other kinds",
         mp::map({{mp::str("tovuhca.kernels"), mp::arr({mp::str("k"), mp::nil(), k.encode()})}}), 0, 8},
        {"descriptor not a map", mp::arr({mp::str("tovuhca.kernels"), kernels}), 0, 0},
        {"descriptor with a count it does not hold", concat({mp::mapHeader(3), mp::str("tovuhca.kernels"), kernels}),
         0, 0},
        {"array count beyond the descriptor", concat({mp::mapHeader(1), mp::str("tovuhca.kernels"),
                                                      mp::arrayHeader(0xFFFFFFFFu), k.encode()}),
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CodeObjectSpec spec = withKernels({"k"});
        // The note record keeps its defaults except for the hand-made descriptor.
        vqtest::NoteRecord r;
        r.desc = c.descriptor;
        spec.addNote(r);
        vqtest::LogCapture log;
        load(spec);
        Kernel* got = kernel("k");
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->version, c.wantVersion);
        EXPECT_EQ(got->kernarg_segment_size, c.wantKernargSize);
        EXPECT_TRUE(log.at(vqlog::err).empty());
        // A debug line is required only when nothing was applied; the other cases may or may not
        // log.
        if (c.wantKernargSize == 0 && c.wantVersion == 0) {
            EXPECT_FALSE(log.at(vqlog::debug).empty());
        }
    }
}

// ---------------------------------------------------------------------------
// The record walk

class NoteWalkTest : public KernelMetadataTest {
protected:
    // Every walk test starts from an image with kernels "a" and "b" and no metadata, so any
    // kernarg size seen comes from parse.
    void SetUp() override {
        KernelMetadataTest::SetUp();
        load(withKernels({"a", "b"}));
    }
    // A metadata descriptor for kernel `name` with ".kernarg_size_bytes" = size.
    static Bytes metadataFor(const std::string& name, uint64_t size, std::optional<uint64_t> version = {}) {
        KernelMeta k = namedKernel(name);
        k.kernarg_size = size;
        Metadata md;
        md.kernels = {k};
        if (version) md.version = std::vector<uint64_t>{*version / 10, *version % 10};
        return md.encode();
    }
    // The kernel must exist, since its record is dereferenced directly.
    uint32_t kernargSize(const std::string& name) { return kernel(name)->kernarg_segment_size; }
    // The encoded kernel map of `name` with ".kernarg_size_bytes" = size.
    static Bytes namedKernelWith(const std::string& name, uint64_t size) {
        KernelMeta k = namedKernel(name);
        k.kernarg_size = size;
        return k.encode();
    }
};

TEST_F(NoteWalkTest, EachRecordIsReadByItsOwnHeader) {
    // A version note first (its descriptor decodes as an integer), then
    // records whose names have other lengths than the first one's.
    parse(concat({noteRecord("QUORV", 1, versionDescriptor(2, 1)),
                  noteRecord("A", 32, metadataFor("a", 16, 21)),
                  noteRecord("A-MUCH-LONGER-NOTE-NAME", 32, metadataFor("b", 24))}));
    EXPECT_EQ(kernargSize("a"), 16u);
    EXPECT_EQ(kernargSize("b"), 24u);
    // The version comes from the "A" record of type 32, which carries it with kernel "a".
    EXPECT_EQ(kernel("a")->version, 21u);
}

TEST_F(NoteWalkTest, DescriptorIsDecodedWithinItsOwnSize) {
    // A descriptor with trailing bytes after its map: the next record
    // still starts where the header says.
    Bytes padded = metadataFor("a", 16);
    // Five extra bytes after the map, counted in the descriptor size, so the record and its
    // padding grow with them.
    padded.insert(padded.end(), {0x91, 0x92, 0x93, 0x94, 0x95});
    parse(concat({noteRecord("QUORV", 32, padded), noteRecord("QUORV", 32, metadataFor("b", 24))}));
    EXPECT_EQ(kernargSize("a"), 16u);
    EXPECT_EQ(kernargSize("b"), 24u);

    // A descriptor size that cuts the map short: that record is skipped
    // without decoding past its size.
    const Bytes meta = metadataFor("a", 40);
    // The header claims three bytes less than the map holds. Kernel "a" stays at the 16 from the
    // first parse, so the cut record changed nothing.
    parse(concat({noteRecord("QUORV", 32, meta, static_cast<uint32_t>(meta.size() - 3))}));
    EXPECT_EQ(kernargSize("a"), 16u);
}

TEST_F(NoteWalkTest, RecordsRunningPastTheSectionEndTheWalk) {
    struct Case {
        const char* what;
        Bytes section;
    };
    // A whole first record; every case must still apply it before stopping.
    const Bytes good = noteRecord("QUORV", 32, metadataFor("a", 16));
    const Bytes meta = metadataFor("b", 24);
    Bytes cut = noteRecord("QUORV", 32, meta);
    // Dropping the last 8 bytes ends the section inside the second descriptor.
    cut.resize(cut.size() - 8);
    // Each case breaks the second record a different way: a descriptor size far beyond the
    // section, one at the top of the 32-bit range, a name size at that top, a descriptor cut by
    // the section end, a header of only 6 bytes, or 20 zero bytes.
    const std::vector<Case> cases = {
        {"descriptor size too large", concat({good, noteRecord("QUORV", 32, meta, 0x7FFFFFFF)})},
        {"descriptor size at the limit", concat({good, noteRecord("QUORV", 32, meta, 0xFFFFFFFF)})},
        {"name size too large", concat({good, noteRecord("QUORV", 32, meta, std::nullopt, 0xFFFFFFFF)})},
        {"section cut inside a descriptor", concat({good, cut})},
        {"section cut inside a header", concat({good, Bytes{6, 0, 0, 0, 4, 0}})},
        {"trailing zeros", concat({good, Bytes(20, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image per case, so nothing from one case carries into the next.
        load(withKernels({"a", "b"}));
        parse(c.section);
        EXPECT_EQ(kernargSize("a"), 16u);
        // Kernel "b" is named only in the broken record and must stay untouched.
        EXPECT_EQ(kernargSize("b"), 0u);
    }
    // Nothing at all, or less than a header.
    load(withKernels({"a", "b"}));
    // A null section of length zero, then three bytes, less than one 12-byte header; neither may
    // change anything.
    obj_->ParseNode(nullptr, 0);
    parse(Bytes{1, 2, 3});
    // Still 0, because this fresh load had no metadata and neither call added any.
    EXPECT_EQ(kernargSize("a"), 0u);
}

TEST_F(NoteWalkTest, LoadNotesWalksEveryNoteSectionInOrder) {
    // Through the image: two sections, the version note in the first, the
    // second redefining kernel "a".
    CodeObjectSpec spec = withKernels({"a", "b"});
    // With abi_version 0 the version is taken from the version note added next.
    spec.abi_version = 0;  // version from the note
    spec.addVersionNote(2, 0);
    vqtest::NoteRecord first;
    first.desc = metadataFor("a", 16, 21);
    spec.addNote(first);
    vqtest::NoteRecord second;
    second.section = ".note.more";
    second.name = "OTHER";
    second.desc = metadataFor("a", 32);
    spec.addNote(second);
    // A copy of the second record with another descriptor, placed in the same ".note.more"
    // section.
    vqtest::NoteRecord third = second;
    third.desc = metadataFor("b", 8);
    spec.addNote(third);
    load(spec);
    // Kernel "a" appears in both sections; the later one gives 32.
    EXPECT_EQ(kernargSize("a"), 32u);
    EXPECT_EQ(kernargSize("b"), 8u);
    EXPECT_EQ(kernel("a")->version, 21u);
    // Kernel "b" has its map only in the second section, which carries no version, and still gets
    // 21 from the first.
    EXPECT_EQ(kernel("b")->version, 21u);
}

// Kernel maps are matched to records whatever their order, also when two
// descriptor symbols share a short name (the later one holds the record).
TEST_F(NoteWalkTest, KernelsAreFoundInAnyOrder) {
    // Kernel maps out of record order, with "ghost" matching no descriptor.
    const Bytes disordered = mp::map({{mp::str("tovuhca.kernels"),
                                       mp::arr({namedKernelWith("c", 3), namedKernelWith("ghost", 9),
                                                namedKernelWith("a", 1), namedKernelWith("d", 4),
                                                namedKernelWith("b", 2)})}});
    const Bytes inOrder = mp::map({{mp::str("tovuhca.kernels"),
                                    mp::arr({namedKernelWith("a", 1), namedKernelWith("b", 2), namedKernelWith("c", 3),
                                             namedKernelWith("d", 4)})}});
    for (int i = 0; i < 4; ++i) {
        // Odd passes add a second descriptor "y:d" that shares the short name "d" with "x:d".
        const bool twoNamedD = i & 1;
        SCOPED_TRACE(i);
        CodeObjectSpec spec = withKernels({"a", "b", "c", "x:d"});
        if (twoNamedD) spec.addKernel("y:d");
        vqtest::NoteRecord r;
        // Passes 0 and 1 use the disordered list, passes 2 and 3 the ordered one, each with and
        // without the second "d".
        r.desc = i < 2 ? disordered : inOrder;
        spec.addNote(r);
        load(spec);
        EXPECT_EQ(kernargSize("a"), 1u);
        EXPECT_EQ(kernargSize("b"), 2u);
        EXPECT_EQ(kernargSize("c"), 3u);
        EXPECT_EQ(kernargSize("d"), 4u);
        // The unmatched "ghost" map never becomes a kernel.
        EXPECT_EQ(kernel("ghost"), nullptr);
    }
}

// A descriptor nested deeper than the MessagePack decoder takes (32 open
// containers) is left out whole, exactly where msgpack-c refuses it.
TEST_F(NoteWalkTest, DescriptorsNestedTooDeepAreLeftOut) {
    // Depths around the decoder's limit, plus one well past it.
    for (int depth : {30, 31, 32, 40}) {
        SCOPED_TRACE(depth);
        // The integer is wrapped in depth one-element arrays, and the outer map adds one more open
        // container.
        Bytes nested = mp::u64(1);
        for (int i = 0; i < depth; ++i) nested = mp::arr({nested});
        const Bytes desc = mp::map({{mp::str("deep"), nested},
                                    {mp::str("tovuhca.kernels"), mp::arr({namedKernelWith("a", 7)})}});
        // The expected outcome is asked of msgpack-c itself, so the test follows the decoder
        // rather than a fixed number.
        msgpack_unpacked unpacked;
        msgpack_unpacked_init(&unpacked);
        size_t used = 0;
        const bool decoderTakesIt = msgpack_unpack_next(&unpacked, reinterpret_cast<const char*>(desc.data()),
                                                        desc.size(), &used) == MSGPACK_UNPACK_SUCCESS;
        msgpack_unpacked_destroy(&unpacked);
        // Pins the decoder's limit for this layout at depth 32; a change in the library shows up
        // here first.
        EXPECT_EQ(decoderTakesIt, depth < 32);

        load(withKernels({"a"}));
        parse(noteRecord("QUORV", 32, desc));
        // When the decoder refuses the descriptor, the shallow map of "a" is lost with it and the
        // kernarg size stays 0.
        EXPECT_EQ(kernargSize("a"), decoderTakesIt ? 7u : 0u);
    }
}

}  // namespace
