// Queries on a read device code object: kernels, variables, managed
// variables, runtime handles, the heap variable, the data segment, section
// symbols and relocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"
#include "vqc_elf_object.h"

namespace {

using vqtest::Bytes;
using vqtest::CodeObjectSpec;
using vqtest::Rela;
using ManagedList = std::unordered_map<std::string, std::pair<size_t, size_t>>;

// Takes the vector by value and returns it sorted, so comparisons ignore the order in which the
// reader lists names and the caller's vector is left as it was.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Both "helper" and "text_alias" are placed at this offset in .text, so two symbols share one
// address for the name-by-address lookup.
constexpr uint64_t kHelperOffset = 0x400;  // within .text, after the kernels' code

// The rich object: a kernel with its dynamic-parallelism variant and its
// runtime handle, a second kernel, two managed pairs (one with a prefix), a
// handle without its variable, the heap variable, a local, a function and a
// data symbol at the function's address, ".data", ".sdata" and ".bss" in
// one segment, and relocations against ".data".
CodeObjectSpec richSpec() {
    CodeObjectSpec spec;
    vqtest::SectionSpec sdata;
    sdata.name = ".sdata";
    sdata.type = SHT_PROGBITS;
    sdata.flags = SHF_ALLOC | SHF_WRITE;
    sdata.addralign = 4;
    // Index 4 puts .sdata between .data and .bss in the section list; GetDataSegmentAllSectionName
    // is later expected to return the three sections in exactly this order.
    spec.sections.insert(spec.sections.begin() + 4, sdata);  // between .data and .bss

    // The kernel is added under its prefixed name, but kernel lookups succeed only for the short
    // name "vadd".
    spec.addKernel("ns:vadd");
    spec.addDynamicParallelismKernel("ns:vadd");
    spec.addKernel("scale");
    spec.addManaged("mv", 16);
    spec.addManaged("ns:pm", 32);
    // These two look like managed handles but have no matching variable ("ghost") or carry text
    // after ".managed"; the managed list must leave both out.
    spec.addData("ghost.managed", ".data", 8);   // no "ghost"
    spec.addData("mv.managed.old", ".data", 8);  // not a suffix
    // A heap variable of 4096 bytes; GetDeviceMallocHeapInfo adds this size to the caller's value.
    spec.addDeviceMemoryInfo(4096);
    spec.addRuntimeHandle("vadd");
    spec.addData("counter", ".data", 4);
    spec.addData("local_tmp", ".data", 8, STB_LOCAL);
    spec.addData("small", ".sdata", 4);
    spec.addFunction("helper", 32).offset = kHelperOffset;
    // A data symbol in .text at the helper function's address; lookup by that address is expected
    // to return this name, not "helper".
    spec.addData("text_alias", ".text", 4).offset = kHelperOffset;

    // Arguments are offset, symbol, type and addend, as the Relocations test reads back. Index
    // 9999 names no symbol, so entry 2 of the table cannot be resolved.
    Rela unresolved(24, "counter", 3, 0);
    unresolved.sym_index = 9999;
    spec.addRela(".data", {Rela(0, "counter", 1, 5), Rela(8, "helper", 2, -4), unresolved});

    vqtest::Metadata md;
    vqtest::KernelMeta k;
    k.name = "vadd";
    k.kernarg_size = 24;
    // Only "vadd" has metadata; its kernarg size of 24 is checked on the Kernel record.
    md.kernels = {k};
    spec.addMetadata(md);
    return spec;
}

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flags member saved_ is built with the fixture, before this call changes the reader
        // flags.
        vqtest::setReaderFlags();
    }

    // Each step must succeed before the next. ASSERT_TRUE here returns only from load, not from
    // the test. A second call replaces the image, the bytes and the reader. The reader is handed a
    // pointer into bytes_.
    void load(const CodeObjectSpec& spec) {
        img_ = vqtest::buildCodeObjectImage(spec);
        bytes_ = img_.bytes();
        obj_ = std::make_unique<vqc::ElfObject>(false);
        ASSERT_TRUE(obj_->Init(bytes_.data(), bytes_.size()));
        ASSERT_TRUE(obj_->PullElf(vqc::OTHER_TYPE));
        ASSERT_TRUE(obj_->LoadSegments());
        ASSERT_TRUE(obj_->LoadSymbols());
        ASSERT_TRUE(obj_->LoadNotes());
    }

    uint64_t addr(const std::string& section) { return img_.shdr(section).sh_addr; }
    // A symbol's value, as written in the image.
    uint64_t symbolValue(const std::string& name) {
        // In an Elf64_Sym, st_value follows st_name (4 bytes), st_info, st_other and st_shndx (4
        // more), so it sits at byte 8 of the entry.
        uint64_t value = 0;
        memcpy(&value, bytes_.data() + img_.symbolOffset(name) + 8, sizeof(value));
        return value;
    }

    vqtest::Image img_;
    Bytes bytes_;
    std::unique_ptr<vqc::ElfObject> obj_;

private:
    vqtest::SavedFlags saved_;
};

TEST_F(QueryTest, KernelsByNameAndDynamicParallelismVariant) {
    load(richSpec());
    const uint64_t rodata = addr(".rodata");
    struct Row {
        const char* name;
        bool dynamic;
        bool found;
        uint64_t offset;
    };
    // The expected offsets put the three descriptors 64 bytes apart from the start of .rodata, in
    // the order they were added. The dynamic variant is chosen by the flag, not by its name.
    const Row rows[] = {
        {"vadd", false, true, rodata},
        {"vadd", true, true, rodata + 64},
        {"scale", false, true, rodata + 128},
        {"scale", true, false, 0},
        {"ns:vadd", false, false, 0},  // records are keyed by short names
        {"vadd.kd", false, false, 0},
        {"", false, false, 0},
    };
    for (const Row& row : rows) {
        // A sentinel pointer: on a miss, the output must be left exactly as given.
        vqc::Kernel* k = reinterpret_cast<vqc::Kernel*>(0x1);
        EXPECT_EQ(obj_->GetKernelInfo(&k, row.name, row.dynamic), row.found) << row.name << " " << row.dynamic;
        if (row.found) {
            EXPECT_EQ(k->offset, row.offset) << row.name;
        } else {
            EXPECT_EQ(k, reinterpret_cast<vqc::Kernel*>(0x1)) << row.name;
        }
    }
    vqc::Kernel* vadd = nullptr;
    ASSERT_TRUE(obj_->GetKernelInfo(&vadd, "vadd", false));
    EXPECT_EQ(vadd->kernarg_segment_size, 24u);
    // A null output pointer makes the lookup fail even for a known kernel.
    EXPECT_FALSE(obj_->GetKernelInfo(nullptr, "vadd", false));

    // The "stale" entry shows that the output is replaced, not appended to.
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(obj_->GetAllKernelNames(names));
    // The dynamic variant is listed under its short name plus its suffix.
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"scale", "vadd", "vadd.pzc.dynamic.parallelism"}));
}

TEST_F(QueryTest, VariablesSymbolsAndNames) {
    load(richSpec());
    // Variables by short name: address (symbol value) and size.
    struct Row {
        const char* name;
        bool found;
        const char* symbol;
        size_t size;
    };
    // "pm" resolves to the symbol "ns:pm" while the full name does not. The function and the
    // kernel are not variables. A local symbol and a data symbol in .text are.
    const Row rows[] = {
        {"counter", true, "counter", 4},    {"pm", true, "ns:pm", 32},       {"ns:pm", false, "", 0},
        {"helper", false, "", 0},           {"vadd", false, "", 0},          {"vqDeviceMemoryInfo", true, "vqDeviceMemoryInfo", 4096},
        {"local_tmp", true, "local_tmp", 8}, {"text_alias", true, "text_alias", 4},
    };
    for (const Row& row : rows) {
        void* address = reinterpret_cast<void*>(0x1);
        // Odd sentinels (7 and later 9) prove that a failed lookup writes neither output.
        size_t size = 7;
        EXPECT_EQ(obj_->GetVarInfo(&address, &size, row.name), row.found) << row.name;
        size_t offset = 9;
        EXPECT_EQ(obj_->GetSymbolOffsetBySymbolName(offset, row.name), row.found) << row.name;
        if (row.found) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(address), symbolValue(row.symbol)) << row.name;
            EXPECT_EQ(size, row.size) << row.name;
            EXPECT_EQ(offset, symbolValue(row.symbol)) << row.name;
        } else {
            EXPECT_EQ(address, reinterpret_cast<void*>(0x1)) << row.name;
            EXPECT_EQ(size, 7u) << row.name;
            EXPECT_EQ(offset, 9u) << row.name;
        }
    }
    // Both outputs may be null; the call then only reports whether the variable exists.
    EXPECT_TRUE(obj_->GetVarInfo(nullptr, nullptr, "counter"));

    // Names by address: a data symbol before a function at the same
    // address; full names.
    std::string name = "unchanged";
    // Address lookups return full names, unlike the short-name variable queries above.
    EXPECT_TRUE(obj_->GetSymbolNameBySymbolOffset(name, symbolValue("ns:pm")));
    EXPECT_EQ(name, "ns:pm");
    EXPECT_TRUE(obj_->GetSymbolNameBySymbolOffset(name, addr(".text") + kHelperOffset));
    EXPECT_EQ(name, "text_alias");
    EXPECT_TRUE(obj_->GetSymbolNameBySymbolOffset(name, symbolValue("ns:vadd")));
    EXPECT_EQ(name, "ns:vadd");
    name = "unchanged";
    // An address with no symbol fails and leaves the name unchanged.
    EXPECT_FALSE(obj_->GetSymbolNameBySymbolOffset(name, 0xdeadbeef));
    EXPECT_EQ(name, "unchanged");

    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(obj_->GetAllVariableNames(names));
    // Managed handles appear under short names ("pm.managed"). Functions and kernel descriptors do
    // not appear.
    const std::vector<std::string> all = {"counter",     "ghost.managed",      "local_tmp",  "mv",
                                          "mv.managed",  "mv.managed.old",     "pm",         "pm.managed",
                                          "small",       "text_alias",         "vadd.runtime_handle",
                                          "vqDeviceMemoryInfo"};
    EXPECT_EQ(sorted(names), sorted(all));
    EXPECT_TRUE(obj_->GetAllGlobalVariableNames(names));
    std::vector<std::string> globals = all;
    // The global list differs from the full list only by the one STB_LOCAL symbol.
    globals.erase(std::find(globals.begin(), globals.end(), "local_tmp"));
    EXPECT_EQ(sorted(names), sorted(globals));
}

TEST_F(QueryTest, ManagedVariablesAreListedAndForgotten) {
    load(richSpec());
    // The junk entry checks that the list is cleared before it is filled.
    ManagedList list{{"junk", {1, 2}}};
    EXPECT_TRUE(obj_->GetManagedVarInfoList(list));
    // Handles with their variable only; keyed by the handle's full name.
    const ManagedList expected{{"mv.managed", {16, symbolValue("mv")}},
                               {"ns:pm.managed", {32, symbolValue("ns:pm")}}};
    EXPECT_EQ(list, expected);
    // A second call gives the same result, so listing consumes nothing.
    EXPECT_TRUE(obj_->GetManagedVarInfoList(list));
    EXPECT_EQ(list, expected);

    // Cleaning drops each paired variable and its handle. The unpaired lookalikes and the other
    // variables remain.
    EXPECT_TRUE(obj_->CleanManagedVarInfo());
    for (const char* gone : {"mv", "mv.managed", "pm", "pm.managed"}) {
        EXPECT_FALSE(obj_->GetVarInfo(nullptr, nullptr, gone)) << gone;
    }
    std::vector<std::string> names;
    obj_->GetAllVariableNames(names);
    EXPECT_EQ(sorted(names), sorted({"counter", "ghost.managed", "local_tmp", "mv.managed.old", "small",
                                     "text_alias", "vadd.runtime_handle", "vqDeviceMemoryInfo"}));
    EXPECT_TRUE(obj_->GetManagedVarInfoList(list));
    EXPECT_TRUE(list.empty());
    // Cleaning again when nothing is left still succeeds.
    EXPECT_TRUE(obj_->CleanManagedVarInfo());
}

// The list is filled under the registry's shared lock, by several callers
// at once.
using QueryThreads = QueryTest;
TEST_F(QueryThreads, ManagedListIsSafeForConcurrentCallers) {
    load(richSpec());
    const ManagedList expected{{"mv.managed", {16, symbolValue("mv")}},
                               {"ns:pm.managed", {32, symbolValue("ns:pm")}}};
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (size_t t = 0; t < good.size(); ++t) {
        // Each thread writes only its own slot of good, so the counters need no lock. t is copied
        // into the lambda, and everything else is captured by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ManagedList list;
                size_t size = 0;
                // Short-circuit evaluation: a failed listing skips the size check, and that
                // iteration counts as bad.
                bool ok = obj_->GetManagedVarInfoList(list) && list == expected &&
                          obj_->GetVarInfo(nullptr, &size, "mv") && size == 16;
                good[t] += ok ? 1 : 0;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int g : good) EXPECT_EQ(g, 200);
}

TEST_F(QueryTest, RuntimeHandlesFillOnlyTheirFields) {
    load(richSpec());
    vqc::Kernel marker;
    std::unordered_map<std::string, vqc::dynamicParallelismKernelinfo> handles;
    // Only keys that name a handle in the image are filled. The "other" entry, absent from the
    // image, must keep its fields.
    handles["vadd.runtime_handle"].kernelInfo = &marker;
    handles["other"].runtimeHandleOffset = 77;
    EXPECT_TRUE(obj_->GetRuntimeHandleinfo(handles));
    ASSERT_EQ(handles.size(), 2u);
    const vqc::dynamicParallelismKernelinfo& h = handles["vadd.runtime_handle"];
    // The handle's image info and offset are set. kernelInfo keeps the caller's pointer, and
    // kernelHostImageInfo stays null.
    EXPECT_EQ(h.runtimeHandleHostImageInfo, obj_->imageInfo());
    EXPECT_EQ(h.runtimeHandleOffset, symbolValue("vadd.runtime_handle"));
    EXPECT_EQ(h.kernelInfo, &marker);
    EXPECT_EQ(h.kernelHostImageInfo, nullptr);
    EXPECT_EQ(handles["other"].runtimeHandleOffset, 77u);
    EXPECT_EQ(handles["other"].runtimeHandleHostImageInfo, nullptr);
}

TEST_F(QueryTest, HeapSizeIsAddedToTheCallersValue) {
    load(richSpec());
    size_t size = 10;
    EXPECT_TRUE(obj_->GetDeviceMallocHeapInfo(size));
    // Each call adds the heap size again: 10 + 4096 + 4096 = 8202.
    EXPECT_TRUE(obj_->GetDeviceMallocHeapInfo(size));
    EXPECT_EQ(size, 10u + 2 * 4096);

    CodeObjectSpec plain;
    plain.addKernel("k");
    load(plain);
    size = 10;
    // An image without the heap variable still succeeds and leaves the value unchanged.
    EXPECT_TRUE(obj_->GetDeviceMallocHeapInfo(size));
    EXPECT_EQ(size, 10u);
}

TEST_F(QueryTest, DataSegmentSectionsAndTheirSymbols) {
    load(richSpec());
    const Elf64_Phdr* data = nullptr;
    for (const Elf64_Phdr& p : img_.phdrs) {
        // Keeps the last writable PT_LOAD found, which the reader is expected to report as the
        // data segment.
        if (p.p_type == PT_LOAD && (p.p_flags & PF_W)) data = &p;
    }
    ASSERT_NE(data, nullptr);
    size_t offset = 1, size = 1;
    EXPECT_TRUE(obj_->GetDataSegmentInfo(offset, size));
    EXPECT_EQ(offset, data->p_vaddr);
    EXPECT_EQ(size, data->p_memsz);

    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(obj_->GetDataSegmentAllSectionName(names));
    EXPECT_EQ(names, (std::vector<std::string>{".data", ".sdata", ".bss"}));

    // Sentinels for the address, offset, size and index outputs; after every failing query below
    // they must be unchanged.
    size_t a = 1, o = 2, s = 3, i = 4;
    EXPECT_TRUE(obj_->GetSectionInfo(".sdata", a, o, s, i));
    EXPECT_EQ(a, addr(".sdata"));
    EXPECT_EQ(o, img_.shdr(".sdata").sh_offset);
    EXPECT_EQ(s, 4u);
    EXPECT_EQ(i, img_.sectionIndex(".sdata"));
    a = 1, o = 2, s = 3, i = 4;
    // Only sections in the data segment are answered. ".dat" checks that a name prefix does not
    // match.
    for (const char* notData : {".text", ".symtab", ".note", ".rela.data", ".nosuch", ".dat"}) {
        EXPECT_FALSE(obj_->GetSectionInfo(notData, a, o, s, i)) << notData;
    }
    EXPECT_EQ(std::vector<size_t>({a, o, s, i}), std::vector<size_t>({1, 2, 3, 4}));

    // Symbols of a section by ascending value, full names.
    EXPECT_TRUE(obj_->GetSectionSymbolNames(names, ".data"));
    // Listed by ascending symbol value with full names; the local symbol is included.
    EXPECT_EQ(names, (std::vector<std::string>{"mv.managed", "ns:pm.managed", "ghost.managed", "mv.managed.old",
                                               "vadd.runtime_handle", "counter", "local_tmp"}));
    EXPECT_TRUE(obj_->GetSectionSymbolNames(names, ".rodata"));
    EXPECT_EQ(names, (std::vector<std::string>{"ns:vadd.kd", "ns:vadd.pzc.dynamic.parallelism.kd", "scale.kd"}));
    EXPECT_TRUE(obj_->GetSectionSymbolNames(names, ".bss"));
    // The managed variables and the heap variable live in .bss.
    EXPECT_EQ(names, (std::vector<std::string>{"mv", "ns:pm", "vqDeviceMemoryInfo"}));
    // Empty even though "helper" and "text_alias" both lie in .text.
    EXPECT_TRUE(obj_->GetSectionSymbolNames(names, ".text"));
    EXPECT_TRUE(names.empty());
    names = {"stale"};
    // A null section name succeeds with an empty list, clearing the "stale" entry.
    EXPECT_TRUE(obj_->GetSectionSymbolNames(names, nullptr));
    EXPECT_TRUE(names.empty());
}

TEST_F(QueryTest, WithoutDataOrBssTheDataSegmentIsNone) {
    CodeObjectSpec spec;
    spec.comment.reset();
    spec.addKernel("k");
    spec.addData("v", ".mydata", 8);
    // .mydata is writable and allocated but is neither .data nor .bss, so no data segment is
    // found.
    spec.section(".mydata").flags = SHF_ALLOC | SHF_WRITE;
    spec.section(".mydata").addralign = 8;
    // The only unallocated section with contents, so it has no place in any load segment.
    spec.section(".extra").data = Bytes(16, 1);  // not allocated: in no segment
    // No segment covers address 0.
    spec.segments = std::vector<vqtest::Segment>{vqtest::loadSegment(PF_R, {".note", ".rodata"}),
                                                 vqtest::loadSegment(PF_R | PF_X, {".text"}),
                                                 vqtest::loadSegment(PF_R | PF_W, {".mydata"})};
    load(spec);
    size_t offset = 1, size = 1;
    EXPECT_TRUE(obj_->GetDataSegmentInfo(offset, size));
    // With no data segment, both outputs are set to zero rather than left at the sentinels.
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 0u);
    std::vector<std::string> names;
    EXPECT_TRUE(obj_->GetDataSegmentAllSectionName(names));
    // The one section listed is the unallocated .extra; the writable .mydata is not listed.
    EXPECT_EQ(names, std::vector<std::string>{".extra"});
}

TEST_F(QueryTest, Relocations) {
    load(richSpec());
    EXPECT_EQ(obj_->GetRelocationSectionCount(), 1u);
    size_t count = 0;
    EXPECT_TRUE(obj_->GetRelocationEntryCount(count, 0));
    EXPECT_EQ(count, 3u);

    vqc::RelocationEntry e;
    EXPECT_TRUE(obj_->GetRelocationEntryValue(e, 0, 0));
    EXPECT_EQ(e.offset, 0u);
    EXPECT_EQ(e.type, 1u);
    EXPECT_EQ(e.symbolValue, symbolValue("counter"));
    EXPECT_EQ(e.addend, 5u);
    EXPECT_TRUE(obj_->GetRelocationEntryValue(e, 1, 0));
    EXPECT_EQ(e.offset, 8u);
    EXPECT_EQ(e.type, 2u);
    EXPECT_EQ(e.symbolValue, symbolValue("helper"));
    // The addend -4 comes back through a size_t, so it reads as 2^64 - 4.
    EXPECT_EQ(e.addend, static_cast<size_t>(-4));

    struct Bad {
        size_t entry, section;
        const char* message;  // at err, or null
    };
    // Entry 2 fails without a fixed message. Entry 3 is one past the three entries. Section 1 is
    // one past the only table. Maximum values test the largest indices.
    const Bad bad[] = {
        {2, 0, nullptr},  // its symbol index names no symbol
        {3, 0, "entryIndex out of range \n"},
        {0, 1, "RelocationIndex out of range\n"},
        {static_cast<size_t>(-1), static_cast<size_t>(-1), "RelocationIndex out of range\n"},
    };
    for (const Bad& b : bad) {
        // A fresh capture per row, so each row's error lines are checked alone.
        vqtest::LogCapture log;
        vqc::RelocationEntry untouched;
        untouched.offset = 42;
        EXPECT_FALSE(obj_->GetRelocationEntryValue(untouched, b.entry, b.section)) << b.entry << "," << b.section;
        EXPECT_EQ(untouched.offset, 42u);
        if (b.message != nullptr) {
            EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{b.message});
        }
    }
    vqtest::LogCapture log;
    count = 9;
    // A bad section index fails, logs the range error and leaves the count untouched.
    EXPECT_FALSE(obj_->GetRelocationEntryCount(count, 1));
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"RelocationIndex out of range\n"});
}

TEST_F(QueryTest, NoRelocationSections) {
    CodeObjectSpec spec;
    spec.addKernel("k");
    load(spec);
    EXPECT_EQ(obj_->GetRelocationSectionCount(), 0u);
    size_t count = 9;
    // With no relocation sections, any section index gives a count of 0 and succeeds. In the rich
    // object, index 1 fails instead.
    EXPECT_TRUE(obj_->GetRelocationEntryCount(count, 5));
    EXPECT_EQ(count, 0u);
    vqtest::LogCapture log;
    vqc::RelocationEntry e;
    // Reading an entry fails with a count-specific error rather than the range error.
    EXPECT_FALSE(obj_->GetRelocationEntryValue(e, 0, 0));
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"RelocationSection Count == 0 \n"});
}

}  // namespace
