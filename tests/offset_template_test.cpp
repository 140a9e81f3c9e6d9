// The linker script of recompiled code objects and the page-size option.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "offset_template.h"
#include "support/failing_new.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using vqtest::LogCapture;
using vqtest::TempDir;

namespace {

using Offsets = std::unordered_map<std::string, uint64_t>;
using Sections = std::vector<std::pair<std::string, uint64_t>>;
using Names = std::vector<std::string>;

// The scratch fields of one recompile.
struct Scratch {
    Offsets offsets;
    Sections sections;
    Names data;
    Names bss;
    uint64_t pageSize = 0;
};

// The worked example: S1 0x200, S4 0x800, page size 0x100.
Scratch workedExample() {
    // Fields are filled in declaration order: offsets, sections, the data names, the bss names,
    // then the page size.
    return {{{"segmentOffset_1", 0x200}, {"segmentOffset_4", 0x800}},
            {{".data", 0x500}, {".bss", 0x540}},
            {"g1", "g2"},
            {"g3"},
            0x100};
}

// Records everything one call leaves behind: its result, the argument list afterwards, whether
// offset.lds exists, and the file's text, which stays empty when no file exists.
struct Generated {
    bool ok = false;
    std::vector<std::string> args;  // starts as {"-x"}
    bool fileWritten = false;
    std::string script;  // the file's contents
};

// Each call starts from the argument list {"-x"}, so any additions the generator makes show up as
// extra entries after it. The file is looked for at folder + "/offset.lds".
Generated generate(const Scratch& s, const std::string& folder) {
    Generated g;
    g.args = {"-x"};
    g.ok = vqc::GenerateSegmentOffSetTemplate(s.offsets, s.sections, s.data, s.bss, g.args, folder, s.pageSize);
    g.fileWritten = vqtest::pathExists(folder + "/offset.lds");
    if (g.fileWritten) g.script = vqtest::readText(folder + "/offset.lds");
    return g;
}

// Strips only space characters, not tabs. A line of spaces alone gives an empty string. For
// example "  a b " becomes "a b".
std::string trim(const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// The script's lines after the fixed head (the last line of the third load
// segment), blanks trimmed, blank lines left out.
std::vector<std::string> tailLines(const std::string& script) {
    // The last line of the fixed head is the anchor for the tail. If it is missing, the "<no
    // head>" result makes the comparison fail visibly instead of matching an empty expected tail.
    const std::string headEnd = ".dynamic     : { *(.dynamic) }";
    std::vector<std::string> lines;
    size_t at = script.find(headEnd);
    if (at == std::string::npos) return {"<no head>"};
    at += headEnd.size();
    // Splits on '\n'. A final line with no newline runs to the end of the script. Moving to end +
    // 1 steps past the newline and ends the loop once past the last character.
    while (at < script.size()) {
        size_t end = script.find('\n', at);
        if (end == std::string::npos) end = script.size();
        const std::string line = trim(script.substr(at, end - at));
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The generated script must match the stored script byte for byte. On success the generator
// appends the device-linker flag and the script's full path after "-x".
TEST(OffsetTemplate, WorkedExampleMatchesTheHandWrittenScript) {
    const std::string golden = vqtest::readText(VQC_SOURCE_DIR "/tests/data/offset_worked_example.lds");
    ASSERT_FALSE(golden.empty());
    TempDir dir;
    const Generated g = generate(workedExample(), dir.path());
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.script, golden);
    EXPECT_EQ(g.args, (Names{"-x", "-Xtovu-device-linker", dir.file("offset.lds")}));

    // A second run replaces the file rather than adding to it.
    EXPECT_TRUE(generate(workedExample(), dir.path()).ok);
    // Equality with the stored script after the second run shows the file was overwritten, not
    // appended to.
    EXPECT_EQ(vqtest::readText(dir.file("offset.lds")), golden);
}

TEST(OffsetTemplate, NoOffsetsNoScript) {
    // An empty map and a map whose two offsets are both zero are treated alike. The call succeeds,
    // no file is written, and the arguments stay untouched.
    for (const Offsets& offsets : {Offsets{}, Offsets{{"segmentOffset_1", 0}, {"segmentOffset_4", 0}}}) {
        Scratch s = workedExample();
        s.offsets = offsets;
        TempDir dir;
        const Generated g = generate(s, dir.path());
        EXPECT_TRUE(g.ok);
        EXPECT_FALSE(g.fileWritten);
        EXPECT_EQ(g.args, Names{"-x"});
    }
}

TEST(OffsetTemplate, DataSegmentEntries) {
    // Each tail starts with the segment-4 offset. After that, each kept section appears at that
    // offset plus its distance from the first kept section. With .data at 0x500 as the base and S4
    // at 0x800, .sdata at 0x520 lands at 0x800 + 0x20 = 0x820.
    const std::string dataBody = "*(.gnu.linkonce.d.*)SORT(CONSTRUCTORS)}";
    struct Case {
        const char* what;
        Scratch scratch;
        std::vector<std::string> tail;
    } cases[] = {
        {"a third section keeps its distance",
         {{{"segmentOffset_1", 0x200}, {"segmentOffset_4", 0x800}}, {{".data", 0x500}, {".sdata", 0x520}}, {}, {}},
         {". = 0x800;", ".data       :{", dataBody, ". = 0x820;", ".sdata    : { *(.sdata) }", "}"}},
        {"entries at address 0 are left out, .data and .bss too",
         {{{"segmentOffset_4", 0x800}}, {{".data", 0}, {".bss", 0}, {".sdata", 0x500}}, {"g1"}, {"g3"}},
         {". = 0x800;", ".sdata    : { *(.sdata) }", "}"}},
        {"the base is the first entry kept, not a skipped one",
         {{{"segmentOffset_4", 0x800}}, {{".bss", 0}, {".data", 0x500}, {".x", 0x540}}, {}, {}},
         {". = 0x800;", ".data       :{", dataBody, ". = 0x840;", ".x    : { *(.x) }", "}"}},
        {"an entry without a name is left out and sets no base",
         {{{"segmentOffset_4", 0x800}}, {{"", 0x100}, {".data", 0x500}}, {}, {}},
         {". = 0x800;", ".data       :{", dataBody + "}"}},
        {"no sections: the head, then the closing brace", {{{"segmentOffset_1", 0x200}}, {}, {"g1"}, {"g3"}}, {"}"}},
        {"empty symbol lists and empty names",
         {{{"segmentOffset_4", 0x800}}, {{".data", 0x500}, {".bss", 0x540}}, {""}, {"", ""}},
         {". = 0x800;", ".data       :{", dataBody, ". = 0x840;", ".bss   ALIGN (4)          :{", "}}"}},
        {"an address below the base wraps around",
         {{{"segmentOffset_4", 0x100}}, {{".data", 0x500}, {".x", 0x100}}, {}, {}},
         {". = 0x100;", ".data       :{", dataBody, ". = 0xfffffffffffffd00;", ".x    : { *(.x) }", "}"}},
    };
    // The wrap case works like this: 0x100 + (0x100 - 0x500) is -0x300 in 64-bit unsigned
    // arithmetic, so it prints as 0xfffffffffffffd00. Each case runs in its own directory, so
    // earlier files cannot leak into later ones.
    for (const Case& c : cases) {
        TempDir dir;
        const Generated g = generate(c.scratch, dir.path());
        EXPECT_TRUE(g.ok) << c.what;
        EXPECT_EQ(tailLines(g.script), c.tail) << c.what;
    }
}

TEST(OffsetTemplate, FirstOffsetAndPageSize) {
    TempDir dir;
    Scratch s = workedExample();
    // Segment 1 is absent here, so it counts as 0. A nonzero segment 4 alone still produces a
    // script.
    s.offsets = {{"segmentOffset_4", 0x800}};
    s.pageSize = 0;
    const Generated g = generate(s, dir.path());
    ASSERT_TRUE(g.fileWritten);
    // S1 0 still makes a script, whose first offset line sets 0.
    EXPECT_NE(g.script.find(std::string(49, ' ') + "\n  . = 0x0;" + std::string(55, ' ') + "\n/*LOAD 1*/"),
              std::string::npos);
    // No page size: no alignment lines, the segments follow each other.
    EXPECT_EQ(g.script.find("ALIGN(0x"), std::string::npos);
    // The searches include the exact runs of padding spaces, so the fixed column layout between
    // LOAD markers is pinned too. With a zero page size, only padding precedes each marker.
    EXPECT_NE(g.script.find("{ *(.rodata) }" + std::string(33, ' ') + "\n" + std::string(55, ' ') + "\n/*LOAD 2*/"),
              std::string::npos);
    EXPECT_NE(g.script.find("(.text.*) }" + std::string(39, ' ') + "\n" + std::string(55, ' ') + "\n/*LOAD 3*/"),
              std::string::npos);
}

// Names come from the image being rebuilt. One that could end the pattern
// or statement it stands in must never reach the linker.
TEST(OffsetTemplate, NamesOutsideTheSafeSetFailWithoutAFile) {
    // The accepted names use letters, digits, '.', '$' and '_'. Each refused name holds some other
    // character, such as a space, bracket, quote, comment opener or newline.
    const Names accepted = {"g1", "_Z3fooPi", "a.b$c_9", "ABCxyz"};
    const Names refused = {" ", "a b", ")", "}", ";", "/*", "*", "\"", "'", "\n", "a-b", "x) } INCLUDE other.lds /*"};
    enum Where { kSection, kData, kBss };
    // Each name is tried as a section name, a data symbol and a bss symbol, because all three
    // reach the script.
    for (const Where where : {kSection, kData, kBss}) {
        for (const std::string& name : accepted) {
            Scratch s = workedExample();
            if (where == kSection) s.sections.emplace_back(name, 0x600);
            if (where == kData) s.data.push_back(name);
            if (where == kBss) s.bss.push_back(name);
            TempDir dir;
            const Generated g = generate(s, dir.path());
            EXPECT_TRUE(g.ok) << name;
            EXPECT_NE(g.script.find(name), std::string::npos) << name;
        }
        for (const std::string& name : refused) {
            Scratch s = workedExample();
            if (where == kSection) s.sections.emplace_back(name, 0x600);
            // The bad data name goes before the valid ones, so the valid names come later in the
            // list.
            if (where == kData) s.data.insert(s.data.begin(), name);
            if (where == kBss) s.bss.push_back(name);
            TempDir dir;
            LogCapture log;
            const Generated g = generate(s, dir.path());
            EXPECT_FALSE(g.ok) << where << " '" << name << "'";
            EXPECT_FALSE(g.fileWritten) << where << " '" << name << "'";
            EXPECT_EQ(g.args, Names{"-x"});
            // Exactly one error line is logged, and it quotes the name as given.
            EXPECT_EQ(log.at(vqlog::err), Names{"invalid name in linker script: " + name + "\n"});
        }
    }
}

TEST(OffsetTemplate, SaveOrAllocationFailureFailsTheStep) {
    TempDir dir;
    {
        LogCapture log;
        // Naming a directory that does not exist makes the save fail. The error gives the full
        // file path, and the arguments are left unchanged.
        const std::string missing = dir.file("gone");
        const Generated g = generate(workedExample(), missing);
        EXPECT_FALSE(g.ok);
        EXPECT_EQ(g.args, Names{"-x"});
        EXPECT_EQ(log.at(vqlog::err), Names{"save linker script " + missing + "/offset.lds failed\n"});
    }
    {
        LogCapture log;
        Names args = {"-x"};
        const Scratch s = workedExample();
        // Allocations over 1024 bytes fail during this call, which is enough to hit the script
        // buffer. The limit is put back to 0 before the checks run.
        vqtest::failing_new::failAbove = 1024;  // the script is about 2.5 KiB
        const bool ok = vqc::GenerateSegmentOffSetTemplate(s.offsets, s.sections, s.data, s.bss, args, dir.path(),
                                                           s.pageSize);
        vqtest::failing_new::failAbove = 0;
        EXPECT_FALSE(ok);
        EXPECT_EQ(args, Names{"-x"});
        EXPECT_FALSE(vqtest::pathExists(dir.file("offset.lds")));
        EXPECT_EQ(log.at(vqlog::err), Names{"failed to allocate memory!\n"});
    }
}

// The prefix is "0x" or "0X" for hex, a leading '0' for octal, and otherwise decimal. The value
// must be a power of two that fits in int32_t, so 0x3000 and 0x80000000 are refused. Text before
// "max-page-size=" is allowed, but spaces, signs, suffixes and bad octal digits are refused.
TEST(RecompilePageSize, ReadLikeTheLinkerReadsIt) {
    struct Case {
        const char* option;
        int32_t pageSize;  // 0: refused
    } cases[] = {
        {"max-page-size=0x10000", 0x10000},
        {"max-page-size=0X400", 0x400},
        {"max-page-size=65536", 0x10000},
        {"max-page-size=4096", 4096},  // decimal, not 0x4096
        {"max-page-size=010", 8},
        {"max-page-size=1", 1},
        {"max-page-size=0x40000000", 0x40000000},
        {"-Wl,-z,max-page-size=0x400", 0x400},
        {"max-page-size", 0},
        {"max-page-size=", 0},
        {"max-page-size=0", 0},
        {"max-page-size=0x", 0},
        {"max-page-size=0x3000", 0},
        {"max-page-size=0x80000000", 0},
        {"max-page-size=0x100000000", 0},
        {"max-page-size=99999999999999999999999", 0},
        {"max-page-size= 4096", 0},
        {"max-page-size=+4096", 0},
        {"max-page-size=-4096", 0},
        {"max-page-size=4096k", 0},
        {"max-page-size=4096 ", 0},
        {"max-page-size=09", 0},
        {"max-page-size=0b1000", 0},
        {"max-page-size=x=4096", 0},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The -7 marker shows that a refused option leaves the output untouched.
        int32_t pageSize = -7;
        const vqc_status_t status = vqc::ParseRecompilePageSize(c.option, pageSize);
        if (c.pageSize != 0) {
            EXPECT_EQ(status, VQC_STATUS_SUCCESS) << c.option;
            EXPECT_EQ(pageSize, c.pageSize) << c.option;
            EXPECT_TRUE(log.at(vqlog::err).empty()) << c.option;
        } else {
            EXPECT_EQ(status, VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID) << c.option;
            EXPECT_EQ(pageSize, -7) << c.option;
            EXPECT_EQ(log.at(vqlog::err), Names{std::string("Recompile page size option is invalid: ") + c.option + "\n"});
        }
    }
    // Text after a zero byte is not ignored.
    int32_t pageSize = 0;
    // The 20-byte string holds a zero byte followed by 'x'. The parser reads the whole length, so
    // the trailing 'x' makes the option invalid.
    EXPECT_EQ(vqc::ParseRecompilePageSize(std::string("max-page-size=4096\0x", 20), pageSize),
              VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID);
}

}  // namespace
