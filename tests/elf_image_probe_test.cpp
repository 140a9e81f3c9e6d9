// The ELF header probes, note names, Buffer and string tables.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/elf_image_samples.h"
#include "support/elf_writer.h"
#include "support/log_capture.h"
#include "vqc_elf_image.h"

using namespace vqc::elf;
using vqtest::LogCapture;

namespace {

// End of the section-header table of a built fixture.
uint64_t tableEnd(const vqtest::Image& f) { return f.shdrTableOffset() + 64 * f.shdrs.size(); }

}  // namespace

// Each case edits a fresh rich fixture and names the size it must give, and the unbounded form and
// the form bounded by the full byte count must agree. The expectations show the rule: the size is
// the end of whichever starts last, a section or the section-header table, and a NOBITS section
// counts only its offset. For example, .data is 10 bytes, so moving it to tableEnd+16 gives
// tableEnd+26.
TEST(ElfImageProbe, ElfSize) {
    struct Case {
        const char* what;
        void (*edit)(vqtest::Image&);
        uint64_t (*expected)(const vqtest::Image&);
    } cases[] = {
        {"all sections before the table: end of the table", [](vqtest::Image&) {},
         [](const vqtest::Image& f) { return tableEnd(f); }},
        {"a section after the table: its end",
         [](vqtest::Image& f) {
             f.shdr(".data").sh_offset = tableEnd(f) + 16;  // the bytes need not be there
         },
         [](const vqtest::Image& f) { return tableEnd(f) + 16 + 10; }},
        {"NOBITS last: its offset",
         [](vqtest::Image& f) {
             f.shdr(".data").sh_offset = tableEnd(f) + 16;
             f.shdr(".bss").sh_offset = tableEnd(f) + 64;
         },
         [](const vqtest::Image& f) { return tableEnd(f) + 64; }},
        {"a section that starts earlier but ends later does not count",
         [](vqtest::Image& f) {
             f.shdr(".text").sh_offset = tableEnd(f) + 16;
             f.shdr(".text").sh_size = 1000;
             // .text now ends at tableEnd+1016, far past .data's tableEnd+42, yet the expected
             // size is .data's end, so only the section that starts last decides.
             f.shdr(".data").sh_offset = tableEnd(f) + 32;  // later section index
         },
         [](const vqtest::Image& f) { return tableEnd(f) + 32 + 10; }},
        {"no sections: e_shoff",
         [](vqtest::Image& f) {
             // With no section headers there is no table to end, and the size is e_shoff as it
             // stands.
             f.ehdr.e_shnum = 0;
             f.ehdr.e_shoff = 0x123;
         },
         [](const vqtest::Image&) -> uint64_t { return 0x123; }},
        {"e_version 0", [](vqtest::Image& f) { f.ehdr.e_version = 0; },
         [](const vqtest::Image&) -> uint64_t { return 0; }},
        {"e_shentsize 32", [](vqtest::Image& f) { f.ehdr.e_shentsize = 32; },
         [](const vqtest::Image&) -> uint64_t { return 0; }},
        {"e_shentsize 0xFFFF (the 32-bit product would overflow)",
         [](vqtest::Image& f) {
             // An entry size other than 64 gives 0; here both 16-bit fields are also at their
             // maximum, so their large product must not change that result.
             f.ehdr.e_shentsize = 0xFFFF;
             f.ehdr.e_shnum = 0xFFFF;
         },
         [](const vqtest::Image&) -> uint64_t { return 0; }},
        {"section end past 2^64",
         [](vqtest::Image& f) {
             // max-8 plus 100 passes 2^64, and the probe must report 0 rather than the small
             // wrapped end.
             f.shdr(".data").sh_offset = std::numeric_limits<uint64_t>::max() - 8;
             f.shdr(".data").sh_size = 100;
         },
         [](const vqtest::Image&) -> uint64_t { return 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture is rebuilt for each case, so edits from one case never carry into the next.
        vqtest::Image fixture = vqtest::richImage();
        c.edit(fixture);
        std::vector<uint8_t> bytes = fixture.bytes();
        const uint64_t expected = c.expected(fixture);
        EXPECT_EQ(expected, ElfSize(bytes.data()));
        EXPECT_EQ(expected, ElfSize(bytes.data(), bytes.size()));
    }
    // A null image gives 0 with or without a length.
    EXPECT_EQ(0u, ElfSize(nullptr));
    EXPECT_EQ(0u, ElfSize(nullptr, 100));
}

// Each length gets a heap block of exactly that many bytes. Any length short of the table's end
// gives 0, and a length beyond it still gives the headers' end, not the length.
TEST(ElfImageProbe, BoundedElfSizeStaysWithinTheLengthHeld) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> bytes = fixture.bytes();
    const uint64_t end = tableEnd(fixture);
    // The rich fixture's bytes end exactly where its section-header table ends, and the length
    // cases below rely on that.
    ASSERT_EQ(end, bytes.size());
    struct Case {
        size_t length;
        uint64_t expected;
    } cases[] = {
        {0, 0}, {63, 0}, {64, 0}, {end - 1, 0}, {end, end}, {end + 1000, end},
    };
    for (const Case& c : cases) {
        // Exactly `length` bytes on the heap, so a read past them is caught.
        std::unique_ptr<uint8_t[]> held(new uint8_t[c.length == 0 ? 1 : c.length]);
        memcpy(held.get(), bytes.data(), std::min<size_t>(c.length, bytes.size()));
        EXPECT_EQ(c.expected, ElfSize(held.get(), c.length)) << c.length;
    }
    // An e_shoff far outside the bytes is never followed.
    fixture.ehdr.e_shoff = 1ull << 62;
    // The bytes are rebuilt from the edited header before probing.
    bytes = fixture.bytes();
    EXPECT_EQ(0u, ElfSize(bytes.data(), bytes.size()));
    // Here adding the table's size to e_shoff would wrap past 2^64, and the bounded form must
    // still give 0.
    fixture.ehdr.e_shoff = std::numeric_limits<uint64_t>::max() - 100;
    bytes = fixture.bytes();
    EXPECT_EQ(0u, ElfSize(bytes.data(), bytes.size()));
}

// e_type sits at byte 16, e_machine at 18 and e_version at 20 to 23, so 24 bytes is the least the
// bounded forms accept. At 23 bytes e_version is cut and both give 0, which shows the version is
// read along with the field asked for.
TEST(ElfImageProbe, TypeAndMachine) {
    vqtest::Image fixture = vqtest::richImage();
    std::vector<uint8_t> good = fixture.bytes();
    EXPECT_EQ(ET_DYN, ElfType(good.data()));
    EXPECT_EQ(vqtest::kSampleMachine, ElfMachine(good.data()));
    EXPECT_EQ(ET_DYN, ElfType(good.data(), 24));
    EXPECT_EQ(vqtest::kSampleMachine, ElfMachine(good.data(), 24));
    EXPECT_EQ(0u, ElfType(good.data(), 23));
    EXPECT_EQ(0u, ElfMachine(good.data(), 23));
    EXPECT_EQ(0u, ElfType(nullptr));
    EXPECT_EQ(0u, ElfMachine(nullptr, 64));

    // e_version 0 makes type, machine and size all read as 0, even though the rest of the header
    // is intact.
    fixture.ehdr.e_version = 0;
    std::vector<uint8_t> old = fixture.bytes();
    EXPECT_EQ(0u, ElfType(old.data()));
    EXPECT_EQ(0u, ElfMachine(old.data()));
    EXPECT_EQ(0u, ElfSize(old.data()));
}

// IsElfMagic needs the four magic bytes in order, and with a length, fewer than four bytes held is
// false even when those bytes match.
TEST(ElfImageProbe, IsElfMagic) {
    const char good[] = "\x7F" "ELF";
    EXPECT_TRUE(IsElfMagic(good));
    EXPECT_TRUE(IsElfMagic(good, 4));
    EXPECT_FALSE(IsElfMagic(good, 3));
    EXPECT_FALSE(IsElfMagic("\x7F" "ELG"));
    // A NUL inside the magic fails the probe instead of ending a shorter compare.
    EXPECT_FALSE(IsElfMagic("\x7F" "E\0F"));
    EXPECT_FALSE(IsElfMagic(nullptr));
    EXPECT_FALSE(IsElfMagic(nullptr, 4));
    // A short text is not read past its NUL (exact-size heap copies).
    for (const char* text : {"", "\x7F", "\x7F" "E", "\x7F" "EL"}) {
        // n counts the terminator, so each copy ends exactly at its NUL, and reading a fourth byte
        // would go past the block.
        const size_t n = strlen(text) + 1;
        std::unique_ptr<char[]> copy(new char[n]);
        memcpy(copy.get(), text, n);
        EXPECT_FALSE(IsElfMagic(copy.get())) << n;
    }
    // Nor are unterminated bytes read past the length given.
    std::unique_ptr<char[]> three(new char[3]{0x7F, 'E', 'L'});
    // The three bytes match the magic so far, so only the length stops the probe.
    EXPECT_FALSE(IsElfMagic(three.get(), 3));
}

// The cases show the rule: namesz bytes are taken, less one trailing NUL when the last byte is
// NUL. namesz 0 gives the empty string, and a name without a terminator is kept whole. An inner
// NUL, as in "a\0b", is kept because only the last byte is checked.
TEST(ElfImageProbe, GetNoteString) {
    struct Case {
        uint32_t namesz;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {0, "ignored", ""},
        {6, std::string("QUORV\0", 6), "QUORV"},
        {6, "QUORVX", "QUORVX"},
        {1, std::string("\0", 1), ""},
        {3, std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, GetNoteString(c.namesz, c.bytes.data())) << c.namesz;
    }
}

// Offsets trace as follows. "hello" lands at 0 (size 5), and align(8) pads three zero bytes up to
// 8. "ab" plus its NUL takes 8 to 10 and "c" plus its NUL takes 11 to 12. "x" with alignment 4
// starts at 16, and the 24-byte Elf64_Rela is reserved at 24, aligned to 8, ending the buffer at
// 48. Every add returns the offset where its bytes begin.
TEST(ElfImageBuffer, AlignAndAdd) {
    LogCapture log;
    Buffer b;
    // A default Buffer owns its storage and starts empty.
    EXPECT_FALSE(b.isConst());
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(0u, b.addRaw("hello", 5, 1));
    EXPECT_EQ(8u, b.align(8));
    EXPECT_EQ(8u, b.size());
    EXPECT_EQ(0, memcmp(b.raw(), "hello\0\0\0", 8));
    EXPECT_EQ(8u, b.align(8));  // already aligned: nothing added
    EXPECT_EQ(8u, b.size());
    // The no-argument form reports the buffer's alignment, which is at least the 8 asked for
    // above.
    EXPECT_GE(b.align(), 8u);
    EXPECT_EQ(8u, b.addString("ab"));  // alignment 0 means 1
    EXPECT_EQ(11u, b.addString("c", 0));
    EXPECT_EQ(16u, b.addRaw("x", 1, 4));
    EXPECT_EQ(24u, b.reserve<Elf64_Rela>());
    EXPECT_EQ(48u, b.size());
    // has() is true only for offsets below size(), and the pointer form checks the same range.
    EXPECT_TRUE(b.has(47));
    EXPECT_FALSE(b.has(48));
    EXPECT_TRUE(b.has(b.raw() + 47));
    EXPECT_FALSE(b.has(b.raw() + 48));
    // For an offset inside the buffer, getRawOffset undoes getRaw.
    EXPECT_EQ(11u, b.getRawOffset(b.getRaw(11)));
    // None of these calls logs anything; the error cases are in the next test.
    EXPECT_TRUE(log.lines().empty());
}

// Each misuse logs an ASSERT line at error level and returns without crashing. The log is cleared
// between checks, so each contains() tests only the latest calls.
TEST(ElfImageBuffer, CallerErrorsAreAssertedAndSurvived) {
    LogCapture log;
    Buffer b;
    b.addRaw("abc", 3, 1);
    // Alignment 0 counts as 1: the bytes land right after the others.
    EXPECT_EQ(3u, b.align(0));
    EXPECT_EQ(3u, b.addRaw("d", 1, 0));
    EXPECT_EQ(4u, b.size());
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: 0 != align align"));
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: 0 != align addRaw"));
    log.clear();

    // A null source adds nothing and returns the current size as its offset.
    EXPECT_EQ(4u, b.addRaw(nullptr, 4, 1));
    EXPECT_EQ(4u, b.size());
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: nullptr != src addRaw"));
    log.clear();

    // Offset 4 equals the size, one past the last byte, so getRaw asserts.
    b.getRaw(4);
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: this->has(offset) getRaw"));
    log.clear();

    // A view is never written.
    const char bytes[4] = {1, 2, 3, 4};
    // A Buffer made from caller bytes is a read-only view. Additions are refused and leave its
    // size at 4, and mutableRaw gives null.
    Buffer view(bytes, sizeof bytes, 4);
    EXPECT_TRUE(view.isConst());
    view.addRaw("zz", 2, 1);
    EXPECT_EQ(4u, view.size());
    EXPECT_EQ(nullptr, view.mutableRaw());
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: !this->isConst() addRaw"));
    // A view of no bytes is an empty owned buffer.
    Buffer none(bytes, 0, 4);
    EXPECT_FALSE(none.isConst());
    EXPECT_TRUE(none.isEmpty());
}

// alignUp rounds up to the next multiple of a power of two, so 0x1001 with 16 becomes 0x1010, and
// values already aligned, 0 included, stay put. An alignment of 0 gives 0, and 6 is rejected as
// not a power of two; both are logged.
TEST(ElfImageBuffer, AlignUp) {
    LogCapture log;
    EXPECT_EQ(8u, alignUp(5, 4));
    EXPECT_EQ(8u, alignUp(8, 8));
    EXPECT_EQ(0u, alignUp(0, 16));
    EXPECT_EQ(0x1010u, alignUp(0x1001, 16));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(0u, alignUp(5, 0));
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: align alignUp"));
    alignUp(5, 6);
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: (align & (align - 1)) == 0 alignUp"));
}

// Offsets trace as: "a" at 1 to 2, a second "a" at 3 to 4 because equal strings are not merged,
// and "bcd" at 5 to 8, so the size is 9. An offset inside a string reads its tail, so 6 gives
// "cd".
TEST(ElfImageStringTable, BuiltTable) {
    GElfImage image(ELFCLASS64);
    GElfStringTable table(&image);
    // Before any add the table is empty, so not even offset 0 exists.
    EXPECT_EQ(nullptr, table.getString(0));
    EXPECT_EQ(1u, table.addString1("a"));  // offset 0 holds the empty string
    EXPECT_EQ(3u, table.addString1("a"));  // no deduplication
    const char* copy = table.addString("bcd");
    EXPECT_STREQ("bcd", copy);
    // getStringIndex maps a pointer returned by addString back to its offset.
    EXPECT_EQ(5u, table.getStringIndex(copy));
    EXPECT_STREQ("", table.getString(0));
    EXPECT_STREQ("a", table.getString(1));
    EXPECT_STREQ("cd", table.getString(6));
    EXPECT_EQ(9u, table.size());
    EXPECT_EQ(nullptr, table.getString(9));  // the size itself
    // An offset at the maximum of size_t gives null rather than wrapping.
    EXPECT_EQ(nullptr, table.getString(~size_t(0)));

    LogCapture log;
    // A pointer outside the table gives 0, the offset of the empty string, and logs an error.
    EXPECT_EQ(0u, table.getStringIndex("elsewhere"));
    EXPECT_TRUE(log.contains(vqlog::err, "ASSERT: false getStringIndex"));
}
