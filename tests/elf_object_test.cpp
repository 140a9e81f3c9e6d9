// The device code-object reader over images made by the code-object
// builder: version checks, the linker-version check, symbol acceptance,
// loading segments under both host-memory policies, kernel records and the
// trap-handler patch, and malformed input.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/code_object_builder.h"
#include "support/log_capture.h"
#include "support/saved_flags.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_elf_object.h"

using vqtest::Bytes;
using vqtest::CodeObjectBuilder;
using vqtest::CodeObjectSpec;
using vqtest::LogCapture;

namespace {

// The reader's record lists have no query of their own here; they are read
// through member pointers, which an explicit instantiation may name.
template <typename Tag, typename Tag::type Member>
struct Expose {
    // Defined inside the class template, this friend has no declaration outside the tag, so only
    // argument-dependent lookup on a Tag argument finds it. Each explicit instantiation below
    // defines exactly one such function, for exactly one member.
    friend typename Tag::type member(Tag) { return Member; }
};
// Each tag may be instantiated only once: a second instantiation for the same tag would define
// member(Tag) twice. The Type argument must match the member's declared type exactly, or the
// pointer-to-member template argument does not compile.
#define EXPOSE(Tag, Type, field)                      \
    struct Tag {                                      \
        using type = Type vqc::ElfObject::*;          \
        friend type member(Tag);                      \
    };                                                \
    template struct Expose<Tag, &vqc::ElfObject::field>;

using KernelMap = std::unordered_map<std::string, vqc::Kernel*>;
using VariableMap = std::unordered_map<std::string, vqc::Variable*>;
// The kernel map holds descriptors keyed by short name. The other three maps share one value type,
// so variables, functions and symbols differ only by the tag used to reach them.
EXPOSE(KernelsOf, KernelMap, kernelInfoList_)
EXPOSE(VariablesOf, VariableMap, varInfoList_)
EXPOSE(FunctionsOf, VariableMap, textInfoList_)
EXPOSE(SymbolsOf, std::vector<vqc::BaseSymbol*>, symbols_)
EXPOSE(SegmentsOf, std::vector<vqc::elf::Segment*>, dataSegments_)
EXPOSE(DataSectionsOf, std::vector<vqc::elf::Section*>, dataSections_)
EXPOSE(RelocationsOf, std::vector<vqc::elf::RelocationSection*>, relocationSections_)
EXPOSE(NotesOf, std::vector<vqc::elf::NoteSection*>, noteSections_)
EXPOSE(TextOf, vqc::elf::Section*, text_)
EXPOSE(CommentOf, vqc::elf::Section*, comment_)
#undef EXPOSE

template <typename Tag>
auto& get(vqc::ElfObject& obj) {
    // Calls member() through argument-dependent lookup on a value-initialized tag, then applies .*
    // to the reader. The result is a reference to the reader's live member, so each call sees the
    // lists as they are at that moment.
    return obj.*member(Tag{});
}

// Collects the keys into an ordered set, so a test can compare them with a literal set whatever
// order the hash map uses.
std::set<std::string> keys(const KernelMap& m) {
    std::set<std::string> out;
    for (const auto& e : m) out.insert(e.first);
    return out;
}
// Same as the kernel overload, for the variable and function maps, whose value type differs.
std::set<std::string> keys(const VariableMap& m) {
    std::set<std::string> out;
    for (const auto& e : m) out.insert(e.first);
    return out;
}

// Keeps the reader's order, so a comparison with a literal vector also checks the order in which
// sections were recorded.
std::vector<std::string> sectionNames(const std::vector<vqc::elf::Section*>& sections) {
    std::vector<std::string> out;
    for (vqc::elf::Section* s : sections) out.push_back(s->Name());
    return out;
}

// memcpy reads four bytes at any offset, aligned or not, in host byte order. Descriptor fields sit
// at offsets such as 52 from an arbitrary base, so a direct cast could read unaligned memory.
uint32_t u32At(const void* p, size_t offset) {
    uint32_t v;
    memcpy(&v, static_cast<const char*>(p) + offset, sizeof(v));
    return v;
}

// A size of zero gives true, so segments with no bss tail and empty gaps pass the checks.
bool allZero(const void* p, size_t size) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < size; ++i)
        if (b[i] != 0) return false;
    return true;
}

// A writable, page-aligned copy of an image followed by `extraPages` pages
// of 0xAA: the caller's bytes that memory policy -1 loads and patches in
// place.
class PageCopy {
public:
    // The image is rounded up to whole pages, and the extra pages follow it directly in one
    // mapping. When mmap fails, data() is null and nothing is copied; every caller asserts on this
    // before use.
    explicit PageCopy(const Bytes& bytes, size_t extraPages = 0) : size_(bytes.size()) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Worked example: with 4096-byte pages, a 5000-byte image takes (5000 + 4095) / 4096 *
        // 4096 = 8192 bytes. The 3192 bytes after the image are part of the anonymous mapping, so
        // they stay zero.
        imagePages_ = (bytes.size() + page - 1) / page * page;
        mapped_ = imagePages_ + extraPages * page;
        // An anonymous private mapping is page-aligned and zero-filled. Because it is
        // page-aligned, msync and mprotect can later be applied to its start and to extra().
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (data_ == nullptr) return;
        memcpy(data_, bytes.data(), bytes.size());
        // Only the extra pages are filled with 0xAA; the zero tail of the last image page is left
        // alone. A test can therefore tell a write past the image apart from the image's own
        // padding.
        memset(data_ + imagePages_, 0xAA, mapped_ - imagePages_);
    }
    // Unmaps the whole length, extra pages included, so the unmap matches what the constructor
    // mapped.
    ~PageCopy() {
        if (data_ != nullptr) munmap(data_, mapped_);
    }
    // Copying is disabled, so each mapping is unmapped exactly once.
    PageCopy(const PageCopy&) = delete;
    PageCopy& operator=(const PageCopy&) = delete;

    uint8_t* data() const { return data_; }
    // Returns the exact image length, not the rounded length, so the reader is given the same size
    // as the original bytes.
    size_t size() const { return size_; }
    // The pages after the image: made read-only, all 0xAA.
    uint8_t* extra() const { return data_ + imagePages_; }
    size_t extraSize() const { return mapped_ - imagePages_; }
    // mprotect needs a page-aligned start. extra() is one, because imagePages_ is a whole number
    // of pages counted from a page-aligned base. Returns false if the call fails.
    bool protectExtra() const { return mprotect(extra(), extraSize(), PROT_READ) == 0; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t imagePages_ = 0;
    size_t mapped_ = 0;
};

// These are exact log lines, trailing space and newline included; every comparison below matches
// them byte for byte.
const std::string kNoteMissing = "Failed to find note, type: 1d \n";
const std::string kInvalidMajor = "Invalid majorVersion \n";
const std::string kSetVersionFailed = "call setImageLlvmVersion failed!\n";
const std::string kCheckDisabled = "device image(llvm version) check function will be disabled.\n";

class ElfObjectTest : public ::testing::Test {
protected:
    // The members, saved_ among them, are built before SetUp runs. Launch mode is reset here
    // because the trap-handler patch depends on it, and an earlier test may have changed it.
    void SetUp() override {
        vqtest::setReaderFlags();
        TOVU_LAUNCH_MODE = 0;
    }
    // && stops after a failed Init, so PullElf only ever runs on a reader whose Init succeeded.
    // The type defaults to OTHER_TYPE, the path for linked images.
    static bool pull(vqc::ElfObject& obj, const void* bytes, size_t size, vqc::elfTypes type = vqc::OTHER_TYPE) {
        return obj.Init(bytes, size) && obj.PullElf(type);
    }
    static bool pull(vqc::ElfObject& obj, const Bytes& bytes, vqc::elfTypes type = vqc::OTHER_TYPE) {
        return pull(obj, bytes.data(), bytes.size(), type);
    }
    // The whole set-up up to the symbols; false at the first step that fails.
    static bool load(vqc::ElfObject& obj, const void* bytes, size_t size) {
        // Follows the order the reader needs: segments are read by PullElf, loaded into a host
        // image, and only then are symbols read against that image.
        return pull(obj, bytes, size) && obj.LoadSegments() && obj.LoadSymbols();
    }

private:
    vqtest::SavedFlags saved_;
};

// ---------------------------------------------------------------------------
// Versions

struct VersionCase {
    // Each row gives the input (abi byte, optional version note, its descriptor size, the section
    // holding it) and what is expected from GetCodeObjectVersion and from PullElf. For the version
    // call that means the result, both out values and the error lines; for PullElf the result and
    // its error lines.
    const char* what;
    uint8_t abi;
    // When empty, no version note is added to the image.
    std::optional<uint32_t> noteMajor;  // a version note {major, 1}
    size_t noteSize;                    // its descriptor size
    const char* noteSection;
    bool versionOk;
    // 77 is the value the out arguments start with. Expecting 77 means the call left them
    // untouched; expecting 0 means it wrote zeros.
    uint32_t major, minor;
    std::vector<std::string> versionErrors;
    bool pulled;
    std::vector<std::string> pullErrors;
};

// Reading the table: abi 1 yields 3.0 and abi 2 yields 4.0, whatever the note says. Abi 0 takes
// the major from the note with minor 1, but the pull only accepts major 2. Abi 3 and 255 are
// refused and zero both outputs without logging. A note with major 3 reports 3.1 yet fails
// silently.
TEST_F(ElfObjectTest, CodeObjectVersionMatrix) {
    // The short-note message: the descriptor is 4 bytes where at least 8 are needed for the two
    // 32-bit values.
    const std::string mismatch = "Note size mismatch, type: 1d  size: 4d expected at least 8d \n";
    const VersionCase cases[] = {
        {"abi 1", 1, std::nullopt, 8, ".note", true, 3, 0, {}, true, {}},
        {"abi 2", 2, std::nullopt, 8, ".note", true, 4, 0, {}, true, {}},
        {"abi 1 wins over a note", 1, 0u, 8, ".note", true, 3, 0, {}, true, {}},
        {"abi 0, note 2", 0, 2u, 8, ".note", true, 2, 1, {}, true, {}},
        {"abi 0, longer note 2", 0, 2u, 12, ".note", true, 2, 1, {}, true, {}},
        {"abi 0, note 1", 0, 1u, 8, ".note", true, 1, 1, {}, false, {kInvalidMajor}},
        {"abi 0, note 0", 0, 0u, 8, ".note", true, 0, 1, {}, false, {kInvalidMajor}},
        {"abi 0, note 3", 0, 3u, 8, ".note", false, 3, 1, {}, false, {}},
        {"abi 0, no note", 0, std::nullopt, 8, ".note", false, 77, 77, {kNoteMissing}, false, {kNoteMissing}},
        {"abi 0, note elsewhere", 0, 2u, 8, ".note.other", false, 77, 77, {kNoteMissing}, false, {kNoteMissing}},
        {"abi 0, short note", 0, 2u, 4, ".note", false, 77, 77, {mismatch}, false, {mismatch}},
        {"abi 3", 3, 2u, 8, ".note", false, 0, 0, {}, false, {}},
        {"abi 255", 255, std::nullopt, 8, ".note", false, 0, 0, {}, false, {}},
    };
    // Each row builds its own image and reader, so no state carries from one row to the next.
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        CodeObjectSpec spec;
        spec.abi_version = c.abi;
        spec.addKernel("k");
        if (c.noteMajor) spec.addVersionNote(*c.noteMajor, 1, c.noteSize, c.noteSection);
        Bytes bytes = vqtest::buildCodeObject(spec);

        vqc::ElfObject obj(false);
        ASSERT_TRUE(obj.Init(bytes.data(), bytes.size()));
        // The capture starts after Init, so only lines from the version call and the pull are
        // compared.
        LogCapture log;
        uint32_t major = 77, minor = 77;
        EXPECT_EQ(c.versionOk, obj.GetCodeObjectVersion(&major, &minor));
        EXPECT_EQ(c.major, major);
        EXPECT_EQ(c.minor, minor);
        EXPECT_EQ(c.versionErrors, log.at(vqlog::err));
        log.clear();
        EXPECT_EQ(c.pulled, obj.PullElf(vqc::OTHER_TYPE));
        EXPECT_EQ(c.pullErrors, log.at(vqlog::err));
        // A failed pull records no symbols, and a successful one records at least the kernel's.
        EXPECT_EQ(c.pulled, !get<SymbolsOf>(obj).empty());
    }
}

// An ET_REL object with abi 0 and no version note fails on the linked-image path with the
// missing-note error. A type value outside the ones used here is also refused. The OBJ_TYPE path
// reads it without any version and without logging.
TEST_F(ElfObjectTest, RelocatableObjectIsReadWithoutVersion) {
    CodeObjectSpec spec;
    spec.type = ET_REL;
    spec.abi_version = 0;
    spec.addKernel("k");
    spec.addData("d", ".data", 8);
    spec.addData("z", ".bss", 16);
    spec.addRela(".data", {{0, "d", 1, 0}});
    vqtest::Metadata md;
    md.version = {{1, 2}};
    spec.addMetadata(md);
    Bytes bytes = vqtest::buildCodeObject(spec);

    vqc::ElfObject obj(false);
    LogCapture log;
    EXPECT_FALSE(pull(obj, bytes));
    EXPECT_EQ(std::vector<std::string>{kNoteMissing}, log.at(vqlog::err));
    // The cast reaches an enum value the test uses nowhere else; the reader refuses it, and the
    // test checks only that refusal.
    EXPECT_FALSE(obj.PullElf(static_cast<vqc::elfTypes>(3)));
    log.clear();

    ASSERT_TRUE(obj.PullElf(vqc::OBJ_TYPE));
    // lines() covers every level, so the OBJ_TYPE pull must log nothing at all, not just no
    // errors.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(get<SegmentsOf>(obj).empty());
    // PROGBITS and NOBITS sections without the executable flag, in order.
    EXPECT_EQ((std::vector<std::string>{".rodata", ".data", ".bss", ".comment"}),
              sectionNames(get<DataSectionsOf>(obj)));
    // The relocation section for .data from addRela is the only one recorded.
    ASSERT_EQ(1u, get<RelocationsOf>(obj).size());
    EXPECT_EQ(".rela.data", get<RelocationsOf>(obj)[0]->Name());
    ASSERT_EQ(1u, get<NotesOf>(obj).size());
    ASSERT_NE(nullptr, get<TextOf>(obj));
    EXPECT_EQ(".text", get<TextOf>(obj)->Name());
    // k.kd, k, d, z.
    EXPECT_EQ(4u, get<SymbolsOf>(obj).size());
    // Nothing to load.
    EXPECT_FALSE(obj.LoadSegments());
}

// A relocatable object's ".comment" names the compiler that made it: it is
// never checked for a linker version, and never turns the check off.
TEST_F(ElfObjectTest, RelocatableObjectMakesNoLinkerVersionCheck) {
    // The second comment has the same form that the linked-image check parses in the next test,
    // yet it is still ignored here.
    for (const char* comment : {"Debian clang version 14.0.6", "Linker: LLD 15.0.0"}) {
        SCOPED_TRACE(comment);
        // The check is turned on and a version is installed, so any reading of the comment would
        // show up as a changed flag, a log line or a nonzero version.
        TOVU_DEVICE_IMAGE_CHECK = 0;
        g_tovuSdkLvmVersion.store({14, 0, 0});
        CodeObjectSpec spec;
        spec.type = ET_REL;
        spec.addKernel("k");
        spec.comment = comment;
        Bytes bytes = vqtest::buildCodeObject(spec);

        vqc::ElfObject obj(false);
        LogCapture log;
        EXPECT_TRUE(pull(obj, bytes, vqc::OBJ_TYPE));
        EXPECT_EQ(0, TOVU_DEVICE_IMAGE_CHECK);
        EXPECT_TRUE(log.lines().empty());
        // Under OBJ_TYPE, .comment is not kept as the comment section.
        EXPECT_EQ(nullptr, get<CommentOf>(obj));
        EXPECT_EQ(0u, obj.imageInfo()->llvmVersion.major);
        // The two symbols are the kernel and its descriptor symbol.
        EXPECT_EQ(2u, get<SymbolsOf>(obj).size());
    }
}

// ---------------------------------------------------------------------------
// The linker-version check

struct LlvmCase {
    // A row gives the flag before the pull, the installed version and an optional .comment.
    // Against these it checks the pull result, the flag afterwards, the version read and the error
    // lines; the wildcard "*" means exactly two errors whose text is not compared.
    const char* what;
    int32_t flag;
    LlvmVersionInfo installed;
    std::optional<std::string> comment;
    bool pulled;
    int32_t flagAfter;
    LlvmVersionInfo read;
    std::vector<std::string> errors;  // empty: none; one "*": some
};

// Only a major newer than the installed one fails the pull: 15 against 14 fails, while 14 against
// 15 or 14 passes. A comment with no linker entry, or with a number the reader refuses, still
// passes, but logs three errors and sets the flag to 1, turning the check off for the rest of the
// process.
TEST_F(ElfObjectTest, LinkerVersionCheck) {
    const LlvmVersionInfo v14{14, 0, 0}, v15{15, 0, 0}, none{};
    // The "older image" comment is 16 characters of compiler text, a NUL and 18 characters of
    // linker text: 35 bytes in all. The length argument keeps the NUL, so the linker entry is
    // found after a NUL-separated entry.
    const LlvmCase cases[] = {
        {"same major", 0, v14, "Linker: LLD 14.0.6", true, 0, {14, 0, 6}, {}},
        {"older image", 0, v15, std::string("clang version 14\0Linker: LLD 14.0.6", 35), true, 0, {14, 0, 6}, {}},
        {"newer image", 0, v14, "Linker: LLD 15.0.1", false, 0, {15, 0, 1}, {"*"}},
        {"no linker version", 0, v14, "clang version 14.0.6", true, 1, none,
         {"call extractLlvmVersionStr failed.\n", kSetVersionFailed, kCheckDisabled}},
        {"number too large", 0, v14, "Linker: LLD 99999999999.0.0", true, 1, none,
         {"setImageLlvmVersion failed,llvmVersionStr=99999999999.0.0\n", kSetVersionFailed, kCheckDisabled}},
        {"no .comment", 0, v14, std::nullopt, true, 0, none, {}},
        {"check off", 1, v14, "Linker: LLD 15.0.1", true, 1, none, {}},
    };
    for (const LlvmCase& c : cases) {
        SCOPED_TRACE(c.what);
        TOVU_DEVICE_IMAGE_CHECK = c.flag;
        // The installed version is process-wide state, and each row sets it before its pull.
        g_tovuSdkLvmVersion.store(c.installed);
        CodeObjectSpec spec;
        spec.addKernel("k");
        spec.comment = c.comment;
        Bytes bytes = vqtest::buildCodeObject(spec);

        vqc::ElfObject obj(false);
        LogCapture log;
        EXPECT_EQ(c.pulled, pull(obj, bytes));
        EXPECT_EQ(c.flagAfter, TOVU_DEVICE_IMAGE_CHECK);
        const LlvmVersionInfo& read = obj.imageInfo()->llvmVersion;
        EXPECT_EQ(c.read.major, read.major);
        EXPECT_EQ(c.read.minor, read.minor);
        EXPECT_EQ(c.read.patch, read.patch);
        // For the newer-image row only the count is checked: one line about the mismatch and one
        // about the failed pull.
        if (c.errors == std::vector<std::string>{"*"}) {
            EXPECT_EQ(2u, log.at(vqlog::err).size());
        } else {
            EXPECT_EQ(c.errors, log.at(vqlog::err));
        }
        // The comment section is recorded only when the check is on and the image has a .comment.
        // A row with the flag already at 1 never looks at it.
        EXPECT_EQ(c.flag == 0 && c.comment.has_value(), get<CommentOf>(obj) != nullptr);
    }
}

// A NOBITS .comment has no file bytes. With an absurd size it yields no version; the error is
// logged without the extraction message, and the flag turns to 1. After that, even a newer image
// is read with no check and no version.
TEST_F(ElfObjectTest, UnreadableLinkerVersionDisablesTheCheckForLaterImages) {
    TOVU_DEVICE_IMAGE_CHECK = 0;
    g_tovuSdkLvmVersion.store({14, 0, 0});
    CodeObjectSpec spec;
    spec.addKernel("k");
    // A ".comment" without bytes of its own that claims a huge size.
    spec.comment.reset();
    vqtest::SectionSpec& comment = spec.section(".comment");
    comment.type = SHT_NOBITS;
    comment.keep = true;
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    // 2^62 is set after building, so the header claims far more bytes than any buffer holds, and
    // the reader must not read them.
    img.shdr(".comment").sh_size = uint64_t{1} << 62;
    Bytes odd = img.bytes();

    LogCapture log;
    vqc::ElfObject first(false);
    EXPECT_TRUE(pull(first, odd));
    EXPECT_EQ((std::vector<std::string>{kSetVersionFailed, kCheckDisabled}), log.at(vqlog::err));
    // The flag is global, which is why the second reader below is affected by the first one's
    // failure.
    EXPECT_EQ(1, TOVU_DEVICE_IMAGE_CHECK);

    // A newer image is now read without any check.
    log.clear();
    // A fresh spec drops the NOBITS .comment set up above.
    spec = CodeObjectSpec();
    spec.addKernel("k");
    spec.comment = "Linker: LLD 15.0.0";
    Bytes newer = vqtest::buildCodeObject(spec);
    vqc::ElfObject second(false);
    EXPECT_TRUE(pull(second, newer));
    EXPECT_TRUE(log.at(vqlog::err).empty());
    // With the check off, the version is never parsed and stays at 0.
    EXPECT_EQ(0u, second.imageInfo()->llvmVersion.major);
}

// Readers on many threads find no linker version at once: each sets the
// process-wide flag while the others read it.
using ElfObjectThreads = ElfObjectTest;
// Eight threads each pull 25 times, so all 200 pulls must succeed, even while each failure writes
// the flag. Every thread reads its own copy of the bytes.
TEST_F(ElfObjectThreads, UnreadableLinkerVersionsOnManyThreads) {
    TOVU_DEVICE_IMAGE_CHECK = 0;
    g_tovuSdkLvmVersion.store({14, 0, 0});
    CodeObjectSpec spec;
    spec.addKernel("k");
    spec.comment = "clang version 14.0.6";
    const Bytes bytes = vqtest::buildCodeObject(spec);

    LogCapture log;
    // The counter is atomic because all eight threads increment it.
    std::atomic<int> pulled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            const Bytes mine = bytes;
            for (int round = 0; round < 25; ++round) {
                vqc::ElfObject obj(false);
                if (pull(obj, mine)) ++pulled;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // 8 threads times 25 rounds gives 200.
    EXPECT_EQ(200, pulled.load());
    EXPECT_EQ(1, TOVU_DEVICE_IMAGE_CHECK);
}

// ---------------------------------------------------------------------------
// Symbols of type 10

TEST_F(ElfObjectTest, IndirectFunctionSymbolsNeedACodeSection) {
    // An empty section name makes the symbol undefined. .comment is a section the reader refuses
    // as code, while .text and .data are both accepted. Each refusal is a warning, not an error,
    // and the pull fails.
    struct Case {
        const char* section;
        bool pulled;
        std::vector<std::string> warnings;
    } const cases[] = {
        {"", false, {"Failed to find section for symbol ns:resolver \n"}},
        {".comment", false, {"Invalid code section for symbol ns:resolver \n"}},
        {".text", true, {}},
        {".data", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        CodeObjectSpec spec;
        spec.addKernel("k");
        spec.addData("before", ".data", 8);
        vqtest::SymbolSpec& sym = spec.addData("ns:resolver", c.section, 8);
        // kSymbolTypeIfunc is the value 10 that the record is checked for below.
        sym.type = vqtest::kSymbolTypeIfunc;
        Bytes bytes = vqtest::buildCodeObject(spec);

        vqc::ElfObject obj(false);
        LogCapture log;
        EXPECT_EQ(c.pulled, pull(obj, bytes));
        EXPECT_EQ(c.warnings, log.at(vqlog::warn));
        if (!c.pulled) continue;
        ASSERT_TRUE(obj.LoadSegments());
        ASSERT_TRUE(obj.LoadSymbols());
        // The record is keyed by "resolver", the part after the colon, and it goes to the variable
        // map; the function map does not get it.
        ASSERT_EQ(1u, get<VariablesOf>(obj).count("resolver"));
        EXPECT_EQ(10u, get<VariablesOf>(obj).at("resolver")->type);
        EXPECT_EQ(0u, get<FunctionsOf>(obj).count("resolver"));
    }
}

// ---------------------------------------------------------------------------
// Loading segments

// Three load segments at chosen addresses with gaps between them, a note
// segment that is not loaded, and file bytes that are not zero right after
// the code segment's file image.
CodeObjectSpec gappedSpec() {
    // Load segments start at 0x1000, 0x4000 and 0x8000, and the note segment sits between the
    // first two in the program header table. The loaded ones are therefore entries 0, 2 and 3, and
    // the host image spans from 0x1000 to the end of entry 3.
    CodeObjectSpec spec;
    spec.addVersionNote(2, 0);
    vqtest::KernelSpec& k = spec.addKernel("k");
    k.code = Bytes(16, 0xC3);
    spec.addData("d", ".data", 8).init = {1, 2, 3, 4, 5, 6, 7, 8};
    spec.addData("z", ".bss", 0x40);
    vqtest::Segment note;
    note.type = PT_NOTE;
    note.sections = {".note"};
    spec.segments = std::vector<vqtest::Segment>{
        vqtest::loadSegment(PF_R, {".note", ".rodata"}, 0x1000),
        note,
        vqtest::loadSegment(PF_R | PF_X, {".text"}, 0x4000),
        vqtest::loadSegment(PF_R | PF_W, {".data", ".bss"}, 0x8000),
    };
    return spec;
}

// Under the default policy the reader copies the segments into a buffer of its own. Its size is
// the last segment's end minus 0x1000. Gaps and memory tails are zero, the caller's bytes are
// unchanged, and no separate data-and-bss copy exists.
TEST_F(ElfObjectTest, PrivateCopyKeepsGapsAndTailsZero) {
    vqtest::Image img = vqtest::buildCodeObjectImage(gappedSpec());
    // The code segment now claims 0x40 bytes of memory beyond its file bytes, so its tail must
    // come out as zeros.
    img.phdrs[2].p_memsz += 0x40;  // the code segment gets a tail beyond its file bytes
    Bytes bytes = img.bytes();
    const Bytes original = bytes;
    const Elf64_Phdr& text = img.phdrs[2];
    // A nonzero file byte right after the code's file image shows that the zero tail was cleared,
    // not copied from the file.
    ASSERT_NE(0, bytes[text.p_offset + text.p_filesz]) << "the tail must not be zero in the file";

    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));
    vqc::ImageInfo* info = obj.imageInfo();
    // Three segments are loaded: the PT_NOTE entry does not count.
    ASSERT_EQ(3u, get<SegmentsOf>(obj).size());  // the note segment is not a load segment
    const Elf64_Phdr* loads[] = {&img.phdrs[0], &img.phdrs[2], &img.phdrs[3]};
    const uint64_t base = 0x1000;
    ASSERT_EQ(loads[2]->p_vaddr + loads[2]->p_memsz - base, info->memory_size_);
    EXPECT_FALSE(info->is_released_);
    ASSERT_NE(nullptr, info->memory_);
    ASSERT_NE(static_cast<const void*>(bytes.data()), info->memory_);
    const uint8_t* host = static_cast<const uint8_t*>(info->memory_);

    // covered is the end of the previous segment, relative to the base. For the first segment at
    // 0x1000, at is 0 and the gap checked is empty.
    uint64_t covered = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Elf64_Phdr& ph = *loads[i];
        const uint64_t at = ph.p_vaddr - base;
        EXPECT_EQ(0, memcmp(host + at, bytes.data() + ph.p_offset, ph.p_filesz));
        EXPECT_TRUE(allZero(host + at + ph.p_filesz, ph.p_memsz - ph.p_filesz));
        // The gap before this segment.
        ASSERT_LE(covered, at);
        // Bytes between two segments belong to neither, so they must be zero in the host image.
        EXPECT_TRUE(allZero(host + covered, at - covered));
        covered = at + ph.p_memsz;

        EXPECT_EQ(ph.p_vaddr, info->segments_offset_[i]);
        EXPECT_EQ(ph.p_memsz, info->segments_size_[i]);
        EXPECT_EQ(ph.p_align, info->segments_align_[i]);
    }
    // Slot 3 stays zero because only three segments were loaded.
    EXPECT_EQ(0u, info->segments_offset_[3]);
    EXPECT_EQ(0u, info->segments_size_[3]);
    EXPECT_EQ(original, bytes);
    EXPECT_TRUE(info->is_DBreleased_);
    EXPECT_EQ(nullptr, info->dataAndBss_memory_);
}

// With policy -1 the host image is the caller's buffer, starting at the first segment's file
// offset. The last segment, which holds data and bss, is copied to a mapping of its own memory
// size, with its tail zeroed. Destroying the reader unmaps that copy and leaves the caller's
// buffer mapped.
TEST_F(ElfObjectTest, CallerBytesAreTheHostImageUnderPolicyMinusOne) {
    TOVU_HOST_MEMORY_POLICY = -1;
    CodeObjectSpec spec;
    spec.addKernel("k");
    spec.addData("d", ".data", 8).init = {9, 8, 7, 6, 5, 4, 3, 2};
    spec.addData("z", ".bss", 0x100);
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    // The default layout has three load segments.
    ASSERT_EQ(3u, img.phdrs.size());
    const Elf64_Phdr first = img.phdrs[0], last = img.phdrs[2];
    // The last segment has bss, so the copy has a tail to clear.
    ASSERT_LT(last.p_filesz, last.p_memsz);
    PageCopy buffer(img.bytes());
    ASSERT_NE(nullptr, buffer.data());

    // Held by unique_ptr so the reader can be destroyed before the msync checks.
    auto obj = std::make_unique<vqc::ElfObject>(false);
    ASSERT_TRUE(load(*obj, buffer.data(), buffer.size()));
    vqc::ImageInfo* info = obj->imageInfo();
    EXPECT_EQ(buffer.data() + first.p_offset, info->memory_);
    EXPECT_EQ(last.p_vaddr + last.p_memsz - first.p_vaddr, info->memory_size_);
    EXPECT_TRUE(info->is_released_);
    // The offset is measured from the first segment's address, the same base that memory_size_
    // uses.
    EXPECT_EQ(last.p_vaddr - first.p_vaddr, info->dataAndBss_offset_);
    ASSERT_FALSE(info->is_DBreleased_);
    ASSERT_NE(nullptr, info->dataAndBss_memory_);
    ASSERT_EQ(last.p_memsz, info->dataAndBss_size_);
    const uint8_t* copy = static_cast<const uint8_t*>(info->dataAndBss_memory_);
    EXPECT_EQ(0, memcmp(copy, buffer.data() + last.p_offset, last.p_filesz));
    EXPECT_TRUE(allZero(copy + last.p_filesz, last.p_memsz - last.p_filesz));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(img.phdrs[i].p_vaddr, info->segments_offset_[i]);
        EXPECT_EQ(img.phdrs[i].p_memsz, info->segments_size_[i]);
        EXPECT_EQ(img.phdrs[i].p_align, info->segments_align_[i]);
    }
    // The reader unmaps only its own copy.
    obj.reset();
    // msync on a mapped page succeeds; on an address with no mapping, Linux returns -1 with
    // ENOMEM. This tells which of the two regions was unmapped.
    EXPECT_EQ(0, msync(buffer.data(), 1, MS_ASYNC));
    EXPECT_EQ(-1, msync(const_cast<uint8_t*>(copy), 1, MS_ASYNC));
}

// Loading a second time switches from a private copy to the caller's bytes, and the earlier
// private mapping is given back. The last segment is emptied, so no data-and-bss copy is made, and
// its size stays 0.
TEST_F(ElfObjectTest, PolicyMinusOneWithEmptyLastSegmentMakesNoCopy) {
    CodeObjectSpec spec;
    spec.addKernel("k");
    spec.addData("d", ".data", 8);
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    // Zero file size and zero memory size leave the last segment nothing to copy.
    img.phdrs.back().p_filesz = 0;
    img.phdrs.back().p_memsz = 0;
    PageCopy buffer(img.bytes());
    ASSERT_NE(nullptr, buffer.data());

    vqc::ElfObject obj(false);
    ASSERT_TRUE(pull(obj, buffer.data(), buffer.size()));
    // A private copy first; loading again in place gives that mapping back.
    ASSERT_TRUE(obj.LoadSegments());
    void* privateCopy = obj.imageInfo()->memory_;
    ASSERT_FALSE(obj.imageInfo()->is_released_);

    // The policy changes between the two loads, so the second LoadSegments takes the in-place
    // path.
    TOVU_HOST_MEMORY_POLICY = -1;
    ASSERT_TRUE(obj.LoadSegments());
    vqc::ImageInfo* info = obj.imageInfo();
    // memory_ is the buffer's start because the first segment's file offset is 0 in this layout.
    EXPECT_EQ(buffer.data(), info->memory_);
    EXPECT_TRUE(info->is_released_);
    EXPECT_TRUE(info->is_DBreleased_);
    EXPECT_EQ(nullptr, info->dataAndBss_memory_);
    EXPECT_EQ(0u, info->dataAndBss_size_);
    // errno is cleared so the ENOMEM check below can only come from this msync.
    errno = 0;
    EXPECT_EQ(-1, msync(privateCopy, 1, MS_ASYNC)) << "the private copy is still mapped";
    EXPECT_EQ(ENOMEM, errno);
}

// Layouts have 3, 4 and 5 load segments at 0x1000 + 0x2000 * i, so the fifth starts at 0x9000. Up
// to 4 are loaded when the reader is built with false; with true, only 3 of 4 are loaded. Five
// segments fail either way, with one error and no host image.
TEST_F(ElfObjectTest, SegmentCountLimits) {
    const std::vector<std::vector<std::string>> layouts[] = {
        {{".note", ".rodata"}, {".text"}, {".data", ".bss"}},
        {{".note", ".rodata"}, {".text"}, {".data"}, {".bss"}},
        {{".note"}, {".rodata"}, {".text"}, {".data"}, {".bss"}},
    };
    struct Case {
        bool recompiled;
        size_t layout;
        bool loaded;
        size_t count;  // segments loaded
    } const cases[] = {
        {false, 0, true, 3}, {true, 0, true, 3},  {false, 1, true, 4},
        {true, 1, true, 3},  {false, 2, false, 0}, {true, 2, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "recompiled " << c.recompiled << ", layout " << c.layout);
        CodeObjectSpec spec;
        spec.addVersionNote(2, 0);
        spec.addKernel("k");
        spec.addData("d", ".data", 8);
        spec.addData("z", ".bss", 32);
        std::vector<vqtest::Segment> segments;
        for (size_t i = 0; i < layouts[c.layout].size(); ++i) {
            segments.push_back(vqtest::loadSegment(PF_R, layouts[c.layout][i], 0x1000 + 0x2000 * i));
        }
        spec.segments = segments;
        vqtest::Image img = vqtest::buildCodeObjectImage(spec);
        Bytes bytes = img.bytes();

        vqc::ElfObject obj(c.recompiled);
        ASSERT_TRUE(pull(obj, bytes));
        // The capture starts after the pull, so the only error compared is the segment count.
        LogCapture log;
        ASSERT_EQ(c.loaded, obj.LoadSegments());
        vqc::ImageInfo* info = obj.imageInfo();
        if (!c.loaded) {
            EXPECT_EQ(std::vector<std::string>{"Unknown elf file format, dataSegmentCount is 5 \n"},
                      log.at(vqlog::err));
            EXPECT_EQ(nullptr, info->memory_);
            continue;
        }
        const Elf64_Phdr& last = img.phdrs[c.count - 1];
        // memory_size_ ends at the last loaded segment. With true and four segments that is .data
        // at 0x5000, and .bss is left out.
        EXPECT_EQ(last.p_vaddr + last.p_memsz - 0x1000, info->memory_size_);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(i < c.count ? img.phdrs[i].p_vaddr : 0, info->segments_offset_[i]);
            EXPECT_EQ(i < c.count ? img.phdrs[i].p_memsz : 0, info->segments_size_[i]);
        }
    }
}

// Each edit breaks one rule for load segments: a file range past the buffer, an offset of 2^62, a
// second address below the first, file size above memory size, an address range that wraps past
// 2^64, or an earlier segment that ends after the last. Under both policies the load fails with
// one error and leaves no data-and-bss copy.
TEST_F(ElfObjectTest, MalformedLoadSegmentsAreRejected) {
    struct Case {
        const char* what;
        // Captureless lambdas convert to this function pointer, so the table can hold all the
        // edits.
        void (*edit)(vqtest::Image&, uint64_t fileSize);
    } const cases[] = {
        {"file range past the buffer",
         [](vqtest::Image& img, uint64_t size) { img.phdrs[3].p_offset = size - img.phdrs[3].p_filesz / 2; }},
        {"file offset far past the buffer",
         [](vqtest::Image& img, uint64_t) { img.phdrs[2].p_offset = uint64_t{1} << 62; }},
        {"vaddr below the first", [](vqtest::Image& img, uint64_t) { img.phdrs[2].p_vaddr = 0x800; }},
        {"file size above memory size",
         [](vqtest::Image& img, uint64_t) { img.phdrs[0].p_filesz = img.phdrs[0].p_memsz + 8; }},
        {"memory size wraps", [](vqtest::Image& img, uint64_t) { img.phdrs[2].p_memsz = ~uint64_t{0} - 0x100; }},
        {"earlier segment ends after the last",
         [](vqtest::Image& img, uint64_t) { img.phdrs[0].p_memsz = 0x100000; }},
    };
    for (int32_t policy : {0, -1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", policy " << policy);
            TOVU_HOST_MEMORY_POLICY = policy;
            vqtest::Image img = vqtest::buildCodeObjectImage(gappedSpec());
            // The size passed in is the file length before the edit, so the first edit puts half
            // of segment 3's file bytes past the end.
            c.edit(img, img.size());
            PageCopy buffer(img.bytes());
            ASSERT_NE(nullptr, buffer.data());

            vqc::ElfObject obj(false);
            ASSERT_TRUE(pull(obj, buffer.data(), buffer.size()));
            LogCapture log;
            EXPECT_FALSE(obj.LoadSegments());
            EXPECT_EQ(1u, log.at(vqlog::err).size());
            EXPECT_TRUE(obj.imageInfo()->is_DBreleased_);
        }
    }
}

// Load segments must ascend: each one starts at or after the end of the one
// before it. Four segments ({.note, .rodata}, {.text}, {.data}, {.bss}) at
// the addresses of each row.
TEST_F(ElfObjectTest, LoadSegmentsMustAscend) {
    // Each row sets the four segment addresses and, optionally, the code segment's memory size. A
    // segment may start exactly where the one before ends, but not before that point. Starting
    // below the first segment counts as out of order too, even though it ends inside the span.
    struct Case {
        const char* what;
        std::vector<uint64_t> vaddrs;
        uint64_t textMemSize;  // 0: as laid out
        bool loaded;
    } const cases[] = {
        {"ascending with gaps", {0x1000, 0x3000, 0x6000, 0x8000}, 0, true},
        {"each starting where the one before ends", {0x1000, 0x3000, 0x3010, 0x3018}, 0x10, true},
        {"out of order", {0x1000, 0x6000, 0x3000, 0x8000}, 0, false},
        {"overlapping the one before", {0x1000, 0x3000, 0x3008, 0x8000}, 0x10, false},
        // Ends inside the span: loading it would write before the host image.
        {"starting below the first", {0x1000, 0x800, 0x3000, 0x8000}, 0x1000, false},
    };
    for (int32_t policy : {0, -1}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", policy " << policy);
            TOVU_HOST_MEMORY_POLICY = policy;
            CodeObjectSpec spec;
            spec.addKernel("k");
            spec.addData("d", ".data", 8);
            spec.addData("z", ".bss", 16);
            const std::vector<std::string> groups[] = {{".note", ".rodata"}, {".text"}, {".data"}, {".bss"}};
            std::vector<vqtest::Segment> segments;
            for (size_t i = 0; i < 4; ++i) segments.push_back(vqtest::loadSegment(PF_R, groups[i], c.vaddrs[i]));
            spec.segments = segments;
            vqtest::Image img = vqtest::buildCodeObjectImage(spec);
            if (c.textMemSize != 0) {
                // The file size is cut down to the new memory size, so the file size never exceeds
                // memory size and only ordering is under test.
                img.phdrs[1].p_filesz = std::min(img.phdrs[1].p_filesz, c.textMemSize);
                img.phdrs[1].p_memsz = c.textMemSize;
            }
            PageCopy buffer(img.bytes());
            ASSERT_NE(nullptr, buffer.data());

            vqc::ElfObject obj(false);
            ASSERT_TRUE(pull(obj, buffer.data(), buffer.size()));
            LogCapture log;
            EXPECT_EQ(c.loaded, obj.LoadSegments());
            EXPECT_EQ(c.loaded ? 0u : 1u, log.at(vqlog::err).size());
            if (c.loaded) {
                EXPECT_EQ(img.phdrs[3].p_vaddr + img.phdrs[3].p_memsz - 0x1000, obj.imageInfo()->memory_size_);
            } else {
                // A refused load leaves neither a host image nor a data-and-bss copy under either
                // policy.
                EXPECT_TRUE(obj.imageInfo()->is_released_);
                EXPECT_TRUE(obj.imageInfo()->is_DBreleased_);
            }
        }
    }
}

// Every cut is tried on the image with and without section headers, under both policies. The cuts
// are inside the 64-byte ELF header, at its end, after three 56-byte program headers, halfway
// through the segments, one byte short of their end, at their end, and one byte short of the whole
// file.
TEST_F(ElfObjectTest, TruncatedImagesAreRejected) {
    // The trap handler is on, so LoadSymbols also takes the patch path on every image that loads.
    TOVU_TRAP_HANDLER = 1;
    CodeObjectSpec spec;
    spec.addKernel("k");
    spec.addData("d", ".data", 8);
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    const Bytes full = img.bytes();
    // The same image without section headers: its segments still load.
    img.ehdr.e_shoff = 0;
    img.ehdr.e_shnum = 0;
    img.ehdr.e_shstrndx = 0;
    const Bytes bare = img.bytes();
    uint64_t segmentsEnd = 0;
    // segmentsEnd is the highest file offset any segment's file bytes reach.
    for (const Elf64_Phdr& ph : img.phdrs) segmentsEnd = std::max(segmentsEnd, ph.p_offset + ph.p_filesz);

    for (int32_t policy : {0, -1}) {
        TOVU_HOST_MEMORY_POLICY = policy;
        for (const Bytes* image : {&full, &bare}) {
            for (uint64_t cut : {uint64_t{16}, uint64_t{64}, uint64_t{64 + 3 * 56}, segmentsEnd / 2,
                                 segmentsEnd - 1, segmentsEnd, full.size() - 1}) {
                SCOPED_TRACE(testing::Message() << (image == &full ? "full" : "bare") << ", cut " << cut
                                                << ", policy " << policy);
                // The buffer holds only the first cut bytes, and the reader is given exactly that
                // size.
                PageCopy buffer(Bytes(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(cut)));
                ASSERT_NE(nullptr, buffer.data());
                vqc::ElfObject obj(false);
                const bool loaded = pull(obj, buffer.data(), buffer.size()) && obj.LoadSegments();
                // Without its section headers (at the end) the full image is not read at all.
                EXPECT_EQ(image == &bare && cut >= segmentsEnd, loaded);
                if (loaded) {
                    EXPECT_TRUE(obj.LoadSymbols());
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Kernels and variables

TEST_F(ElfObjectTest, RecordsAreKeyedByTheNameAfterTheLastColon) {
    // Kernels, variables and functions are keyed by the text after the last colon: "prefix:vadd"
    // gives "vadd" and "a:b:counter" gives "counter". The record keeps the full name. Of "x:dup"
    // and "y:dup" the later one wins. Kernels also appear in the function map, under their own
    // short names.
    CodeObjectSpec spec;
    spec.addKernel("prefix:vadd");
    spec.addData("a:b:counter", ".data", 4, STB_LOCAL);
    spec.addData("plain", ".bss", 16);
    spec.addData("x:dup", ".data", 8);
    spec.addData("y:dup", ".data", 2);
    spec.addFunction("ns:helper", 32);
    // The builder is kept so the image can be asked for section addresses.
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    Bytes bytes = img.bytes();

    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));

    EXPECT_EQ(std::set<std::string>{"vadd"}, keys(get<KernelsOf>(obj)));
    EXPECT_EQ(std::unordered_set<std::string>{"vadd"}, obj.imageInfo()->kernel_names_);
    const vqc::Kernel* k = get<KernelsOf>(obj).at("vadd");
    const uint64_t kd = img.shdr(".rodata").sh_addr;
    // The kernel's offset is the descriptor's address in .rodata. Its entry offset is the code's
    // address minus that, so adding the two gives the start of .text.
    EXPECT_EQ(kd, k->offset);
    EXPECT_EQ(img.shdr(".text").sh_addr - kd, k->kernel_code_entry_byte_offset);
    // -1 and the two empty names are the values a record gets from the descriptor path alone.
    EXPECT_EQ(-1, k->atomic_flag);
    EXPECT_EQ(0, k->streg_block_dim_grid_dim_en);
    EXPECT_TRUE(k->kernelName.empty());
    EXPECT_TRUE(k->kernelSignature.empty());

    EXPECT_EQ((std::set<std::string>{"counter", "plain", "dup"}), keys(get<VariablesOf>(obj)));
    const vqc::Variable* counter = get<VariablesOf>(obj).at("counter");
    EXPECT_EQ("a:b:counter", counter->name);
    EXPECT_EQ(4u, counter->size);
    EXPECT_EQ(uint32_t{STT_OBJECT}, counter->type);
    EXPECT_EQ(uint32_t{STB_LOCAL}, counter->binding);
    EXPECT_EQ(img.shdr(".data").sh_addr, counter->address);
    // Inserted under "dup", "y:dup" replaces "x:dup" because it comes later in the symbol table.
    EXPECT_EQ("y:dup", get<VariablesOf>(obj).at("dup")->name);  // the later one replaces
    EXPECT_EQ(uint32_t{STB_GLOBAL}, get<VariablesOf>(obj).at("plain")->binding);

    EXPECT_EQ((std::set<std::string>{"vadd", "helper"}), keys(get<FunctionsOf>(obj)));
    const vqc::Variable* helper = get<FunctionsOf>(obj).at("helper");
    EXPECT_EQ("ns:helper", helper->name);
    EXPECT_EQ(uint32_t{STT_FUNC}, helper->type);
    EXPECT_EQ(32u, helper->size);
    EXPECT_EQ("prefix:vadd", get<FunctionsOf>(obj).at("vadd")->name);
}

// Two descriptors under one short name: the later one's record replaces the
// earlier one's, which is freed (the sanitizer build's leak check sees it).
TEST_F(ElfObjectTest, KernelRecordReplacedUnderTheSameShortName) {
    // "a:k" and "b:k" both shorten to "k", so one record remains: the later one. Its bit 9 makes
    // the grid and block flag 1, which tells it apart from the first.
    CodeObjectSpec spec;
    spec.addKernel("a:k");
    spec.addKernel("b:k").descriptor.enable_setup_of_streg = 1u << 9;
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    Bytes bytes = img.bytes();

    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));
    ASSERT_EQ(std::set<std::string>{"k"}, keys(get<KernelsOf>(obj)));
    const vqc::Kernel* k = get<KernelsOf>(obj).at("k");
    // descriptorOffset gives a file offset, which equals the address in the default layout.
    EXPECT_EQ(builder.descriptorOffset(img, "b:k"), k->offset);  // the default layout: address = file offset
    EXPECT_EQ(1, k->streg_block_dim_grid_dim_en);
}

// Tables of thousands of names are entered in an order of their own: every
// record is still found under its name, and of two symbols with one short
// name the later one holds it, as with a few names.
TEST_F(ElfObjectTest, LargeTablesKeepEveryNameAndTheLaterOfTwo) {
    // 3000 kernels and 3000 variables, then a second "k7" and a second "v7" under other prefixes.
    // Counts must stay at 3000, and the late pair must win.
    constexpr int kCount = 3000;
    CodeObjectSpec spec;
    for (int i = 0; i < kCount; ++i) {
        spec.addKernel("k" + std::to_string(i));
        spec.addData("v" + std::to_string(i), ".data", 8);
    }
    spec.addKernel("late:k7");
    spec.addData("late:v7", ".data", 2);
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    Bytes bytes = img.bytes();
    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));

    ASSERT_EQ(size_t{kCount}, get<KernelsOf>(obj).size());
    ASSERT_EQ(size_t{kCount}, get<VariablesOf>(obj).size());
    ASSERT_EQ(size_t{kCount}, obj.imageInfo()->kernel_names_.size());
    std::set<uint64_t> offsets;
    for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(1u, get<KernelsOf>(obj).count("k" + n)) << n;
        ASSERT_EQ(1u, obj.imageInfo()->kernel_names_.count("k" + n)) << n;
        offsets.insert(get<KernelsOf>(obj).at("k" + n)->offset);
        // Only "v7" maps to the late symbol; every other name maps to its own.
        ASSERT_EQ(i == 7 ? "late:v7" : "v" + n, get<VariablesOf>(obj).at("v" + n)->name) << n;
    }
    // 3000 distinct offsets show that each kernel record points at its own descriptor.
    EXPECT_EQ(size_t{kCount}, offsets.size());  // one descriptor each
    // The later descriptor of "k7" lies after every other one.
    EXPECT_EQ(*offsets.rbegin(), get<KernelsOf>(obj).at("k7")->offset);
}

// The flag is 1 when bit 8 or bit 9 is set, and 0 otherwise. 0xff sets only bits 0 to 7; ~(3 << 8)
// sets every bit except 8 and 9. Both give 0.
TEST_F(ElfObjectTest, GridAndBlockDimensionFlagFromBits8And9) {
    const std::pair<uint32_t, uint8_t> cases[] = {
        {0, 0}, {1u << 8, 1}, {1u << 9, 1}, {3u << 8, 1}, {0xff, 0}, {~(3u << 8), 0},
    };
    CodeObjectSpec spec;
    for (size_t i = 0; i < std::size(cases); ++i) {
        spec.addKernel("k" + std::to_string(i)).descriptor.enable_setup_of_streg = cases[i].first;
    }
    Bytes bytes = vqtest::buildCodeObject(spec);
    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));
    ASSERT_EQ(std::size(cases), get<KernelsOf>(obj).size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(cases[i].second, get<KernelsOf>(obj).at("k" + std::to_string(i))->streg_block_dim_grid_dim_en);
    }
}

// Four descriptor symbols lack descriptor bytes: one is undefined, one runs past its section, one
// has no file bytes, and one has no section. Each is skipped with one error naming it, and none
// becomes a kernel or a variable. Only "good" is recorded.
TEST_F(ElfObjectTest, DescriptorSymbolsWithoutDescriptorBytesAreSkipped) {
    // The trap handler is on, so any descriptor that was accepted would also be patched.
    TOVU_TRAP_HANDLER = 1;
    CodeObjectSpec spec;
    spec.addKernel("good");
    spec.addData("ghost.kd", "", 64);                             // undefined
    spec.addData("edge.kd", ".rodata", 8).offset = 56;            // 64 bytes run past .rodata
    spec.addData("bss.kd", ".bss", 64);                           // no file bytes
    spec.addData("abs.kd", ".data", 64).shndx = uint16_t{SHN_ABS};  // no section
    Bytes bytes = vqtest::buildCodeObject(spec);

    vqc::ElfObject obj(false);
    ASSERT_TRUE(pull(obj, bytes));
    ASSERT_TRUE(obj.LoadSegments());
    LogCapture log;
    EXPECT_TRUE(obj.LoadSymbols());
    EXPECT_EQ(std::set<std::string>{"good"}, keys(get<KernelsOf>(obj)));
    EXPECT_EQ(std::unordered_set<std::string>{"good"}, obj.imageInfo()->kernel_names_);
    // The order of the errors is not checked, only that each of the four names appears in some
    // line.
    std::vector<std::string> errors = log.at(vqlog::err);
    ASSERT_EQ(4u, errors.size());
    for (const char* name : {"ghost.kd", "edge.kd", "bss.kd", "abs.kd"}) {
        bool named = false;
        for (const std::string& e : errors) named = named || e.find(name) != std::string::npos;
        EXPECT_TRUE(named) << name;
    }
    EXPECT_TRUE(get<VariablesOf>(obj).empty());
}

// A second PullElf, LoadSegments and LoadSymbols on the same reader, then a full Init and load
// again, must leave every list and set the same size. Each pass therefore replaces its records
// instead of adding to them.
TEST_F(ElfObjectTest, PullingAgainDoesNotDuplicateRecords) {
    CodeObjectSpec spec;
    spec.addKernel("ns:k");
    spec.addKernel("m");
    spec.addData("d", ".data", 8);
    spec.addFunction("f");
    spec.addRela(".data", {{0, "d", 1, 0}});
    spec.addMetadata(vqtest::Metadata());
    Bytes bytes = vqtest::buildCodeObject(spec);

    vqc::ElfObject obj(false);
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));
    auto counts = [&obj] {
        return std::vector<size_t>{get<SegmentsOf>(obj).size(),     get<DataSectionsOf>(obj).size(),
                                   get<RelocationsOf>(obj).size(),  get<NotesOf>(obj).size(),
                                   get<SymbolsOf>(obj).size(),      get<KernelsOf>(obj).size(),
                                   get<VariablesOf>(obj).size(),    get<FunctionsOf>(obj).size(),
                                   obj.imageInfo()->kernel_names_.size()};
    };
    const std::vector<size_t> once = counts();
    // The counts follow the order of the lambda: 3 segments, 3 data sections, 1 relocation
    // section, 1 note, 6 symbols, 2 kernels, 1 variable, 3 functions and 2 kernel names.
    EXPECT_EQ((std::vector<size_t>{3, 3, 1, 1, 6, 2, 1, 3, 2}), once);

    ASSERT_TRUE(obj.PullElf(vqc::OTHER_TYPE));
    ASSERT_TRUE(obj.LoadSegments());
    ASSERT_TRUE(obj.LoadSymbols());
    EXPECT_EQ(once, counts());
    // The owner's retry: the same reader opened again.
    ASSERT_TRUE(load(obj, bytes.data(), bytes.size()));
    EXPECT_EQ(once, counts());
}

// ---------------------------------------------------------------------------
// The trap-handler patch

TEST_F(ElfObjectTest, TrapHandlerPatchSetsThreeBitsInTheHostImage) {
    // A row sets launch mode, trap handler and policy. Launch mode 0 or 3 with a nonzero trap
    // handler patches; launch mode 5 or a trap handler of 0 does not. Under policy -1 the patch
    // lands in the caller's bytes.
    struct Case {
        int32_t launchMode, trapHandler, policy;
        bool patched;
    } const cases[] = {
        {0, 1, 0, true}, {3, 7, 0, true}, {5, 1, 0, false}, {0, 0, 0, false},
        {0, 1, -1, true}, {5, 1, -1, false}, {0, 0, -1, false},
    };
    // These are the values for the word at offset 52 of each descriptor. A patch ORs in 0x6040:
    // 0x80000081 becomes 0x800060C1 and 0x00ff4040 becomes 0x00ff6040.
    const uint32_t rsrc2[] = {0x80000081u, 0x00ff4040u};
    CodeObjectSpec spec;
    spec.addKernel("a").descriptor.compute_pgm_rsrc2 = rsrc2[0];
    vqtest::KernelSpec& b = spec.addKernel("ns:b");
    b.descriptor.compute_pgm_rsrc2 = rsrc2[1];
    b.descriptor.compute_pgm_rsrc1 = 0x12345678;
    b.descriptor.enable_setup_of_streg = 0x20a;
    spec.addData("d", ".data", 8);
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    const Bytes original = img.bytes();
    const uint64_t fileOffsets[] = {builder.descriptorOffset(img, "a"), builder.descriptorOffset(img, "ns:b")};
    // Because addresses equal file offsets, a descriptor's file offset is also its offset in the
    // host image.
    ASSERT_EQ(0u, img.phdrs[0].p_vaddr);  // the default layout: addresses equal file offsets

    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "launch mode " << c.launchMode << ", trap handler " << c.trapHandler
                                        << ", policy " << c.policy);
        TOVU_LAUNCH_MODE = c.launchMode;
        TOVU_TRAP_HANDLER = c.trapHandler;
        TOVU_HOST_MEMORY_POLICY = c.policy;
        // Each row gets a fresh copy of the unpatched bytes, so a patch from one row cannot carry
        // into the next.
        PageCopy buffer(original);
        ASSERT_NE(nullptr, buffer.data());
        vqc::ElfObject obj(false);
        ASSERT_TRUE(load(obj, buffer.data(), buffer.size()));
        const uint8_t* host = static_cast<const uint8_t*>(obj.imageInfo()->memory_);
        ASSERT_EQ(c.policy == -1, host == buffer.data());

        Bytes expected = original;
        for (size_t i = 0; i < 2; ++i) {
            // Both bits stay clear unless the row patches; expected collects the bytes the
            // caller's buffer should hold under policy -1.
            const uint32_t want = c.patched ? (rsrc2[i] | 0x6040u) : rsrc2[i];
            EXPECT_EQ(want, u32At(host, fileOffsets[i] + 52)) << i;
            memcpy(&expected[fileOffsets[i] + 52], &want, 4);
            // The other 60 bytes of the descriptor are as in the file.
            EXPECT_EQ(0, memcmp(host + fileOffsets[i], &original[fileOffsets[i]], 52));
            EXPECT_EQ(0, memcmp(host + fileOffsets[i] + 56, &original[fileOffsets[i] + 56], 8));
        }
        // The caller's bytes change only in place, and only there.
        const Bytes after(buffer.data(), buffer.data() + buffer.size());
        // Under policy 0 the caller's bytes must be unchanged even when the host copy was patched.
        EXPECT_EQ(c.policy == -1 ? expected : original, after);
    }
}

// A descriptor whose address lies beyond the caller's bytes but within the
// span of the image (the bss of the last segment) has no place to be patched
// in place, however the reader was opened and whatever the policy says by
// the time the symbols are read.
TEST_F(ElfObjectTest, TrapHandlerPatchStaysInsideTheCallersBytes) {
    // The descriptor's section and symbol are moved one page plus 0x100 past their file position,
    // into the last segment's enlarged memory. There are no caller bytes there to patch, and the
    // pages after the buffer are read-only 0xAA. Whether the size is given or 0, and whatever the
    // policy when symbols are read, the kernel is still recorded, one error is logged, and nothing
    // is written.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    CodeObjectSpec spec;
    spec.addKernel("k");
    spec.addData("d", ".data", 8);
    // Addresses equal file offsets, and the first segment starts after the
    // headers, not at the first byte.
    spec.segments = std::vector<vqtest::Segment>{
        vqtest::loadSegment(PF_R, {".rodata"}),
        vqtest::loadSegment(PF_R | PF_X, {".text"}),
        vqtest::loadSegment(PF_R | PF_W, {".data"}),
    };
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    // The image fits in one page, so the shifted address lies past the caller's bytes.
    ASSERT_LT(img.size(), page);
    ASSERT_NE(0u, img.phdrs[0].p_offset);
    ASSERT_EQ(img.phdrs[0].p_offset, img.phdrs[0].p_vaddr);
    // The descriptor's section and symbol claim an address one page on;
    // the last segment's memory reaches past it.
    const uint64_t shift = page + 0x100;
    img.shdr(".rodata").sh_addr += shift;
    // symbolOffset gives the symbol entry's file offset; adding the position of st_value reaches
    // the 8-byte address to shift.
    const uint64_t symValue = img.symbolOffset("k.kd") + offsetof(Elf64_Sym, st_value);
    uint64_t value = 0;
    Bytes plain = img.bytes();
    memcpy(&value, &plain[symValue], 8);
    img.patchU64(symValue, value + shift);
    // Two extra pages of memory keep the shifted descriptor inside the span of the image.
    img.phdrs.back().p_memsz += 2 * page;
    const Bytes bytes = img.bytes();

    struct Case {
        bool sizeGiven;
        int32_t policyAtSymbols;
    } const cases[] = {{true, -1}, {false, -1}, {true, 0}, {false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size given " << c.sizeGiven << ", policy " << c.policyAtSymbols);
        TOVU_TRAP_HANDLER = 1;
        TOVU_HOST_MEMORY_POLICY = -1;
        PageCopy buffer(bytes, 2);
        ASSERT_NE(nullptr, buffer.data());
        // The extra pages become read-only, so a stray write past the caller's bytes would fault
        // instead of passing silently.
        ASSERT_TRUE(buffer.protectExtra());
        vqc::ElfObject obj(false);
        // A size of 0 here checks that the patch is bounded without the reader knowing the
        // buffer's length.
        ASSERT_TRUE(pull(obj, buffer.data(), c.sizeGiven ? buffer.size() : 0));
        ASSERT_TRUE(obj.LoadSegments());
        // The host image starts at the first segment's nonzero file offset inside the buffer.
        EXPECT_EQ(buffer.data() + img.phdrs[0].p_offset, obj.imageInfo()->memory_);
        TOVU_HOST_MEMORY_POLICY = c.policyAtSymbols;
        LogCapture log;
        ASSERT_TRUE(obj.LoadSymbols());
        EXPECT_EQ(1u, get<KernelsOf>(obj).size());
        EXPECT_EQ(1u, log.at(vqlog::err).size());
        EXPECT_EQ(0, memcmp(buffer.data(), bytes.data(), bytes.size()));
        bool untouched = true;
        // Every byte after the image must still be 0xAA.
        for (size_t i = 0; i < buffer.extraSize(); ++i) untouched = untouched && buffer.extra()[i] == 0xAA;
        EXPECT_TRUE(untouched);
    }
}

// The patch goes to the host image that LoadSegments made, also when the
// policy changes before the symbols are read.
TEST_F(ElfObjectTest, TrapHandlerPatchFollowsTheLoadedImage) {
    // The policy is flipped between LoadSegments and LoadSymbols. The patch lands in memory_
    // either way, giving 0x1 | 0x6040 = 0x6041. The caller's bytes change only when they were the
    // host image at load time.
    TOVU_TRAP_HANDLER = 1;
    CodeObjectSpec spec;
    spec.addKernel("k").descriptor.compute_pgm_rsrc2 = 0x1;
    CodeObjectBuilder builder(spec);
    vqtest::Image img = builder.image();
    const Bytes bytes = img.bytes();
    const uint64_t at = builder.descriptorOffset(img, "k") + 52;
    for (int32_t policy : {0, -1}) {
        SCOPED_TRACE(policy);
        PageCopy buffer(bytes);
        ASSERT_NE(nullptr, buffer.data());
        TOVU_HOST_MEMORY_POLICY = policy;
        vqc::ElfObject obj(false);
        ASSERT_TRUE(pull(obj, buffer.data(), buffer.size()));
        ASSERT_TRUE(obj.LoadSegments());
        // Flipping here checks that the patch target comes from the load, not from the policy at
        // the time symbols are read.
        TOVU_HOST_MEMORY_POLICY = policy == 0 ? -1 : 0;
        ASSERT_TRUE(obj.LoadSymbols());
        EXPECT_EQ(0x6041u, u32At(obj.imageInfo()->memory_, at));
        EXPECT_EQ(policy == 0 ? 0x1u : 0x6041u, u32At(buffer.data(), at));
    }
}

}  // namespace
