// Answers of system and library calls that this machine never gives on its
// own: directory entries without a type, a truncated link, a short read, a
// libelf that hands out a section block reaching past the bytes held, and a
// source file that ends before the size it reported (as sysfs files do).
// tests/CMakeLists.txt links this suite with -Wl,--wrap for each call
// wrapped below; a wrapper passes the call through until a test arms it.
#include <dirent.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/elf_image_samples.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/tool.h"
#include "vqc_elf_image.h"

namespace {

// What the wrappers do; everything off between tests.
struct Faults {
    bool untypedEntries = false;  // readdir: every entry's type is DT_UNKNOWN
    int readdirCalls = 0;
    std::string exeLink;          // readlink of /proc/self/exe: this text, cut to the caller's room
    bool halfReads = false;       // fread: half of the items asked for
    size_t stretchedSection = 0;  // elf_getdata: this section's block reaches past the bytes held
    uint64_t stretchBy = 0;
    bool sourceEndsEarly = false;  // sendfile: nothing more to send
};
Faults faults;

class FaultTest : public ::testing::Test {
protected:
    void TearDown() override { faults = Faults(); }
};

}  // namespace

extern "C" {
struct dirent* __real_readdir(DIR* dir);
ssize_t __real_readlink(const char* path, char* out, size_t room);
size_t __real_fread(void* out, size_t size, size_t count, FILE* file);
Elf_Data* __real_elf_getdata(Elf_Scn* scn, Elf_Data* data);
ssize_t __real_sendfile(int out, int in, off_t* offset, size_t count);

ssize_t __wrap_sendfile(int out, int in, off_t* offset, size_t count) {
    return faults.sourceEndsEarly ? 0 : __real_sendfile(out, in, offset, count);
}

struct dirent* __wrap_readdir(DIR* dir) {
    struct dirent* entry = __real_readdir(dir);
    if (entry != nullptr && faults.untypedEntries) {
        ++faults.readdirCalls;
        entry->d_type = DT_UNKNOWN;
    }
    return entry;
}

ssize_t __wrap_readlink(const char* path, char* out, size_t room) {
    if (faults.exeLink.empty() || strcmp(path, "/proc/self/exe") != 0) return __real_readlink(path, out, room);
    // readlink fills at most `room` bytes and says nothing of the rest.
    const size_t n = std::min(room, faults.exeLink.size());
    memcpy(out, faults.exeLink.data(), n);
    return static_cast<ssize_t>(n);
}

size_t __wrap_fread(void* out, size_t size, size_t count, FILE* file) {
    return __real_fread(out, size, faults.halfReads ? count / 2 : count, file);
}

Elf_Data* __wrap_elf_getdata(Elf_Scn* scn, Elf_Data* data) {
    Elf_Data* block = __real_elf_getdata(scn, data);
    if (block == nullptr || faults.stretchedSection == 0 || elf_ndxscn(scn) != faults.stretchedSection) return block;
    static Elf_Data stretched;
    stretched = *block;
    stretched.d_size += faults.stretchBy;
    return &stretched;
}
}  // extern "C"

namespace {

using DeleteDirFaults = FaultTest;
using GetCurrentDirFaults = FaultTest;
using LoadDataFromFileFaults = FaultTest;
using ElfImageFaults = FaultTest;
using FileStoreFaults = FaultTest;

// A source that yields fewer bytes than its size (sysfs reports a page for a
// few bytes): sendfile then transfers 0 bytes, and the copy stops with an
// error instead of spinning.
TEST_F(FileStoreFaults, SourceShorterThanItsSizeEndsTheCopy) {
    vqtest::TempDir tmp;
    ASSERT_TRUE(vqtest::writeText(tmp.file("source"), "0-7\n"));
    vqc::elf::FileImage store;
    ASSERT_TRUE(store.create(tmp.file("store")));
    ASSERT_TRUE(store.readFrom(tmp.file("source")));  // unarmed, the copy works
    EXPECT_EQ(store.getSize(), 4u);

    faults.sourceEndsEarly = true;
    vqtest::LogCapture log;
    EXPECT_FALSE(store.readFrom(tmp.file("source")));
    EXPECT_TRUE(log.contains(vqlog::err, "sendfile failed"));
}

// Some file systems leave the entry type unknown: deleteDir asks lstat, so
// folders are still emptied and links to folders are removed, not followed.
TEST_F(DeleteDirFaults, EntriesWithoutTypeAreLookedAtWithLstat) {
    vqtest::TempDir tmp;
    const std::string root = tmp.file("tree"), outside = tmp.file("outside");
    ASSERT_EQ(mkdir_p((root + "/sub/deeper").c_str(), 0777), 0);
    ASSERT_EQ(mkdir_p(outside.c_str(), 0777), 0);
    ASSERT_TRUE(vqtest::writeText(root + "/sub/deeper/f", "1"));
    ASSERT_TRUE(vqtest::writeText(root + "/g", "2"));
    ASSERT_TRUE(vqtest::writeText(outside + "/keep", "k"));
    ASSERT_EQ(symlink(outside.c_str(), (root + "/sub/link").c_str()), 0);

    faults.untypedEntries = true;
    EXPECT_TRUE(deleteDir(root.c_str()));
    EXPECT_GE(faults.readdirCalls, 5);  // g, sub, deeper, f, link
    EXPECT_FALSE(vqtest::pathExists(root));
    EXPECT_TRUE(vqtest::pathExists(outside + "/keep"));
}

// The executable's path comes from a link read into a fixed area: a result
// that fills it may have been cut, and is no path at all.
TEST_F(GetCurrentDirFaults, ALinkThatFillsTheAreaIsAFailure) {
    struct Case {
        size_t length;  // of the link's text
        bool found;
    } const cases[] = {{1023, true}, {1024, false}, {4000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        faults.exeLink = "/" + std::string(c.length - 5, 'd') + "/exe";
        const std::string dir = getCurrentDir();
        EXPECT_EQ(dir, c.found ? faults.exeLink.substr(0, c.length - 3) : std::string());
        EXPECT_EQ(genPathByCurrentPathAndFilePath("src/k.cu"), c.found ? dir + "src/" : std::string());
    }
}

TEST_F(LoadDataFromFileFaults, AShortReadIsAFailure) {
    vqtest::TempDir tmp;
    ASSERT_TRUE(vqtest::writeText(tmp.file("f"), std::string(4096, 'x')));
    faults.halfReads = true;
    char* data = nullptr;
    size_t size = 7;
    EXPECT_FALSE(LoadDataFromFile(&data, &size, tmp.file("f").c_str()));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 7u);
    free(data);
}

// A section block that libelf accepted but that reaches past the bytes held
// gives no data: no symbols from the symbol table, no bytes from getData.
TEST_F(ElfImageFaults, SectionBlocksPastTheBytesHeldGiveNoData) {
    std::vector<uint8_t> bytes = vqtest::richImage().bytes();
    auto indexOf = [&bytes](const std::string& name) {
        std::unique_ptr<vqc::elf::Image> img(vqc::elf::NewElf64Image());
        if (!img->initAsBuffer(bytes.data(), bytes.size())) return size_t{0};
        for (size_t i = 0; i < img->sectionCount(); ++i) {
            vqc::elf::Section* s = img->section(i);
            if (s != nullptr && s->Name() == name) return i;
        }
        return size_t{0};
    };
    const size_t symtab = indexOf(".symtab"), data = indexOf(".data");
    ASSERT_NE(symtab, 0u);
    ASSERT_NE(data, 0u);

    // Each block then reaches past the last byte held.
    faults.stretchBy = bytes.size() + 24;
    faults.stretchedSection = symtab;
    std::unique_ptr<vqc::elf::Image> img(vqc::elf::NewElf64Image());
    ASSERT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(img->symtab()->symbolCount(), 0u);

    faults.stretchedSection = data;
    ASSERT_TRUE(img->initAsBuffer(bytes.data(), bytes.size()));
    EXPECT_EQ(img->symtab()->symbolCount(), 6u);  // the null symbol and five others
    char byte = '#';
    EXPECT_FALSE(img->section(data)->getData(0, &byte, 1));
    EXPECT_EQ(byte, '#');
}

}  // namespace
