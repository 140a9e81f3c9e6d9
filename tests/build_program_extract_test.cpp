// Bitcode extraction from device objects, host objects, fat binaries and
// archives. Every test starts with the platform's image check off and
// ends with it still off and no err line left unchecked: objects make no
// linker-version check, and every refusal logs why, at debug only.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqanalyzer.h"
#include "vqc_build_program.h"
#include "vqc_code_object.h"

using vqc::BuildProgram;
using vqc::InputData;
using vqtest::BundleEntry;
using vqtest::LogCapture;
using vqtest::pzcTriple;
using vqtest::TempDir;
using vqtest::writeBundle;

namespace {

// Host objects name their bitcode sections with this base, alone or followed by "--" and an
// architecture, as the rows below build them; kPzg is the other family's base.
const std::string kPzc = BuildProgram::BC_PZC_DATA_SECTION_NAME;
const std::string kPzg = BuildProgram::BC_PZG_DATA_SECTION_NAME;

// Archives are read in the process: no folder, no shell, no "ar" (PATH is
// emptied to prove it). Each row: the archive, the bitcode of its members
// in order, or (none) the err line of the refusal.
struct ArchiveRow {
    std::string name;
    std::string archive;
    // Members' bitcode in archive order; an empty list means the whole library is refused.
    std::vector<std::string> expected;  // empty: refused
    // A fragment that some debug line must contain when the row is refused; rows that extract
    // leave it empty.
    std::string why = "";
};

// Each test gets its own BuildProgram, log capture and saved flags; `build_` is declared last, so
// it is destroyed before the log capture and `flags_`.
class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no row runs against inputs that could not
        // be built.
        ASSERT_EQ(vqtest::buildInputs().failure, "");
        TOVU_DEVICE_IMAGE_CHECK = 0;
        // Drops whatever was logged while the shared inputs were built, so only the test's own
        // lines are checked.
        log_.clear();
    }
    void TearDown() override {
        // No extraction may have turned the image check back on.
        EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0);
        // Every err line must have been checked and cleared by the helpers below or by
        // log_.clear(); one left over fails the test.
        EXPECT_EQ(log_.at(vqlog::err), std::vector<std::string>{});
    }

    // A memory input of these bytes and this kind.
    InputData* input(const std::string& bytes, vqcDataType type) {
        // Empty name and no options: extraction looks only at the bytes and the kind.
        return build_.CreateInputData(bytes.data(), bytes.size(), "", type, {});
    }

    // Checks the outcome of a record-form extraction: the record became
    // exactly `expected` with nothing logged, or (nullopt) kept its bytes
    // and kind and logged a debug line containing `why`. Empties the log.
    void expectRecord(const InputData* in, const std::string& before, vqcDataType kind, bool extracted,
                      const std::optional<std::string>& expected, const std::string& why) {
        ASSERT_NE(in, nullptr);
        // Success must be reported exactly when a result is expected.
        EXPECT_EQ(extracted, expected.has_value());
        if (expected) {
            EXPECT_EQ(in->type, vqcDataTypeBitcode);
            // The record now holds exactly the bitcode and nothing around it.
            EXPECT_EQ(std::string(in->data, in->dataSize), *expected);
            EXPECT_EQ(log_.at(vqlog::err), std::vector<std::string>{});
        } else {
            // A refusal leaves both the kind and the bytes as they were.
            EXPECT_EQ(in->type, kind);
            EXPECT_EQ(std::string(in->data, in->dataSize), before);
            expectLogged(why);
        }
        // The next row then starts from an empty log.
        log_.clear();
    }

    // The outcome of GetBcFromLibrary on one row of an archive table.
    void expectLibrary(const ArchiveRow& row);

    // A refusal said why: some debug line contains `why`, and extraction
    // logged nothing at err of its own (a failed build reports it; the ELF
    // reader keeps its own lines). Empties the log.
    void expectLogged(const std::string& why) {
        // `contains` takes a fragment, so a row can name part of a line, such as the bundle
        // walker's "size 1048576 runs past".
        EXPECT_TRUE(log_.contains(vqlog::debug, why)) << "no debug line with: " << why;
        for (const std::string& line : log_.at(vqlog::err)) {
            // Err lines from other readers are allowed; only lines of the extraction functions
            // themselves are not.
            EXPECT_EQ(line.find("GetBcFrom"), std::string::npos) << line;
        }
        log_.clear();
    }

    vqtest::SavedFlags flags_;
    LogCapture log_;
    BuildProgram build_;
};

// memcpy rather than a cast: the string's bytes need not be aligned for an Elf64_Shdr.
Elf64_Shdr sectionHeader(const std::string& elf, const std::string& name) {
    Elf64_Shdr sh;
    memcpy(&sh, elf.data() + vqtest::sectionHeaderOffset(elf, name), sizeof(sh));
    return sh;
}

// Returns a patched copy. The width is 4 for a 32-bit field such as sh_type and 8 for a 64-bit one
// such as sh_size or sh_offset.
std::string withSectionField(std::string elf, const std::string& name, size_t field, uint64_t value, size_t width) {
    const size_t at = vqtest::sectionHeaderOffset(elf, name) + field;
    if (width == 4) vqtest::patchU32(elf, at, static_cast<uint32_t>(value));
    else vqtest::patchU64(elf, at, value);
    return elf;
}

std::string withoutSection(const std::string& elf, const std::string& name) {
    TempDir dir;
    vqtest::writeText(dir.file("in.o"), elf);
    // objcopy runs on a copy in a temporary folder; a nonzero status fails the test with objcopy's
    // stderr.
    vqtest::RunResult r = vqtest::run({vqtest::kObjcopy, "--remove-section", name, dir.file("in.o"), dir.file("out.o")});
    EXPECT_EQ(r.status, 0) << r.err;
    return vqtest::readText(dir.file("out.o"));
}

// The memory form returns a pointer into the caller's image, at the section's file offset and with
// the section's size, not a copy.
TEST_F(Extraction, DeviceObjectPointsIntoTheImage) {
    const std::string& obj = vqtest::buildInputs().deviceObject;
    const Elf64_Shdr sh = sectionHeader(obj, ".llvmbc");
    const void* image = obj.data();
    const void* bitcode = nullptr;
    size_t size = 0;
    ASSERT_TRUE(build_.GetBcFromDeviceObject(image, obj.size(), bitcode, size));
    EXPECT_EQ(bitcode, obj.data() + sh.sh_offset);
    EXPECT_EQ(size, sh.sh_size);
    EXPECT_TRUE(BuildProgram::IsBitCodeWithWrapper(bitcode, size));
}

TEST_F(Extraction, DeviceObjects) {
    const std::string& obj = vqtest::buildInputs().deviceObject;
    const Elf64_Shdr sh = sectionHeader(obj, ".llvmbc");
    // The expected result is the raw .llvmbc section bytes, wrapper included.
    const std::string bitcode = obj.substr(sh.sh_offset, sh.sh_size);
    // Each row gives the name, the input bytes, and either the bitcode or nullopt for a refusal.
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    } rows[] = {
        {"device object", obj, bitcode},
        {"section removed", withoutSection(obj, ".llvmbc"), std::nullopt},
        {"NOBITS claiming 1 MiB",
         withSectionField(withSectionField(obj, ".llvmbc", offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4), ".llvmbc",
                          offsetof(Elf64_Shdr, sh_size), 1 << 20, 8),
         std::nullopt},
        {"NOBITS within the file", withSectionField(obj, ".llvmbc", offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4),
         std::nullopt},
        {"empty", withSectionField(obj, ".llvmbc", offsetof(Elf64_Shdr, sh_size), 0, 8), std::nullopt},
        {"past the end", withSectionField(obj, ".llvmbc", offsetof(Elf64_Shdr, sh_offset), obj.size() - 8, 8),
         std::nullopt},
        {"device executable", vqtest::buildInputs().executable, std::nullopt},
        {"not an ELF", "plain text", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Every refused row shares the single debug line below, whatever made the section
        // unusable.
        InputData* in = input(r.bytes, vqcDataTypeDeviceObject);
        const bool extracted = build_.GetBcFromDeviceObject(in);
        expectRecord(in, r.bytes, vqcDataTypeDeviceObject, extracted, r.expected,
                     "GetBcFromDeviceObject input is not a device object with a usable .llvmbc section\n");
        build_.DestroyInputData(in);
    }

    // A file input is read first and becomes a memory input.
    TempDir dir;
    // Writes the object to disk to test the file form, not the memory form.
    vqtest::writeText(dir.file("k.o"), obj);
    InputData* in = build_.CreateInputData(dir.file("k.o"), "", vqcDataTypeDeviceObject, {});
    ASSERT_TRUE(build_.GetBcFromDeviceObject(in));
    // The file is read, and its section then replaces the record's data; the record no longer
    // names the file.
    EXPECT_EQ(std::string(in->data, in->dataSize), bitcode);
    EXPECT_TRUE(in->filePath.empty());
    build_.DestroyInputData(in);
    // A file that cannot be read is refused before anything changes: filePath stays set and the
    // cannot-read line names it.
    InputData* missing = build_.CreateInputData(dir.file("missing.o"), "", vqcDataTypeDeviceObject, {});
    EXPECT_FALSE(build_.GetBcFromDeviceObject(missing));
    EXPECT_EQ(missing->filePath, dir.file("missing.o"));
    expectLogged("GetBcFromDeviceObject cannot read input file " + dir.file("missing.o") + "\n");
    build_.DestroyInputData(missing);
    InputData* none = nullptr;
    // A null record is refused with a line of its own.
    EXPECT_FALSE(build_.GetBcFromDeviceObject(none));
    expectLogged("GetBcFromDeviceObject input is nullptr\n");
}

TEST_F(Extraction, HostObjectSectionCandidates) {
    // Read together, the rows show the order in which candidates are tried. The bare kPzc name
    // comes first, then kPzc--arch, then compatible architectures. For vorta1000, kPzc wins over
    // kPzg. The kPzg family is tried only with the architecture itself.
    struct Row {
        const char* arch;
        std::vector<std::pair<std::string, std::string>> sections;
        std::optional<std::string> expected;
    } rows[] = {
        {"vorta1000", {{kPzc + "--vorta1000", "own"}, {kPzc, "alone"}}, "alone"},
        {"vorta1000", {{kPzg + "--vorta1000", "other family"}, {kPzc + "--vorta1000", "own"}}, "own"},
        // Compatible architectures in row order (vorta1501, vorta1500, vorta1502), not section order.
        {"vorta1503", {{kPzc + "--vorta1502", "1502"}, {kPzc + "--vorta1500", "1500"}}, "1500"},
        {"vorta2000", {{kPzg + "--vorta2000", "own, other family"}}, "own, other family"},
        // The other family is tried with the architecture itself only.
        {"vorta1002", {{kPzg + "--vorta1000", "compatible, other family"}}, std::nullopt},
        {"vorta1000", {}, std::nullopt},
        // The first candidate present decides, and an empty one holds nothing.
        {"vorta1000", {{kPzc, ""}, {kPzc + "--vorta1000", "own"}}, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.arch) + (r.expected ? " -> " + *r.expected : " -> none"));
        // Builds a host object that holds exactly these sections; an empty result means building
        // failed, so the row stops there.
        const std::string object = vqtest::hostObjectWith(r.sections);
        ASSERT_FALSE(object.empty());
        InputData* in = input(object, vqcDataTypeObject);
        const bool extracted = build_.GetBcFromObject(in, r.arch);
        expectRecord(in, object, vqcDataTypeObject, extracted, r.expected,
                     "GetBcFromObject input object has no usable device bitcode section for " + std::string(r.arch) +
                         "\n");
        build_.DestroyInputData(in);
    }
}

TEST_F(Extraction, HostObjectSectionBeyondTheBytes) {
    const std::string object = vqtest::hostObjectWith({{kPzc, "bitcode"}});
    // Section type set to SHT_NOBITS with a claimed size of 1 << 20 = 1048576 bytes: it holds no
    // bytes in the file.
    const std::string nobits = withSectionField(
        withSectionField(object, kPzc, offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4), kPzc,
        offsetof(Elf64_Shdr, sh_size), 1 << 20, 8);
    // Offset moved to 2 bytes before the end, so the section's bytes would run past the object.
    const std::string pastEnd = withSectionField(object, kPzc, offsetof(Elf64_Shdr, sh_offset), object.size() - 2, 8);
    for (const std::string& bytes : {nobits, pastEnd}) {
        InputData* in = input(bytes, vqcDataTypeObject);
        const bool extracted = build_.GetBcFromObject(in, "vorta1000");
        expectRecord(in, bytes, vqcDataTypeObject, extracted, std::nullopt,
                     "GetBcFromObject input object has no usable device bitcode section for vorta1000\n");
        build_.DestroyInputData(in);
    }
}

// A bitcode entry for `arch`: its triple is the device triple of "<arch>-bc", and an entry without
// the "-bc" suffix is code, not bitcode.
BundleEntry bc(const std::string& arch, const std::string& bytes) { return {pzcTriple(arch + "-bc"), bytes}; }

// The bytes of the entry with this triple (the last of that name).
std::string entryBytes(const std::string& bundle, const std::string& triple) {
    vqc::OffloadBundle read;
    // Reads the bundle with the library's own reader, so expected offsets match what extraction
    // sees.
    EXPECT_EQ(vqc::CodeObject::ReadOffloadBundle(bundle.data(), bundle.size(), read), VQC_STATUS_SUCCESS);
    std::string found;
    for (const auto& e : read.entries) {
        // Later matches overwrite earlier ones, so the last entry of that triple wins, as
        // extraction chooses.
        if (e.triple == triple) found = bundle.substr(e.offset, e.size);
    }
    // A missing triple fails here, not later as a confusing empty expectation.
    EXPECT_FALSE(found.empty()) << triple;
    return found;
}

TEST_F(Extraction, FatBinaryEntryChoice) {
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    // Holds 4 bytes ("bits") but declares 1 << 20 bytes, so the entry runs past the end of the
    // bundle.
    BundleEntry pastEnd = bc("vorta1000", "bits");
    pastEnd.size = 1 << 20;
    vqtest::BundleOptions none;
    // The bundle header declares zero entries while one is still written after it.
    none.count = 0;
    struct Row {
        const char* name;
        const char* arch;
        std::string bundle;
        std::optional<std::string> expected;
        const char* why = "";  // the record form's line when refused
    } rows[] = {
        {"own after compatible", "vorta1002", writeBundle({bc("vorta1000", "compatible"), bc("vorta1002", "own")}),
         "own"},
        {"first of the row", "vorta1503", writeBundle({bc("vorta1502", "1502"), bc("vorta1500", "1500")}), "1500"},
        {"duplicates: the last", "vorta1000", writeBundle({bc("vorta1000", "first"), bc("vorta1000", "second")}),
         "second"},
        {"other family's prefix", "vorta1000",
         writeBundle({{std::string(vqtest::kPzgTriple) + "-vorta1000-bc", "pzg"}}), "pzg"},
        {"driver's fat binary, own", "vorta1002", in.fatbin1000And1002,
         entryBytes(in.fatbin1000And1002, pzcTriple("vorta1002-bc"))},
        {"driver's fat binary, compatible", "vorta1004", in.fatbin1000,
         entryBytes(in.fatbin1000, pzcTriple("vorta1000-bc"))},
        {"no triple prefix for the architecture", "vorta9999", writeBundle({bc("vorta9999", "bits")}), std::nullopt,
         "GetBcFromFatbinary no bundle triple is known for vorta9999\n"},
        {"code objects only", "vorta1000", writeBundle({{pzcTriple("vorta1000"), "code"}}), std::nullopt,
         "GetBcFromFatbinary input offload bundle holds no bitcode for vorta1000\n"},
        {"count 0", "vorta1000", writeBundle({bc("vorta1000", "bits")}, none), std::nullopt,
         "GetBcFromFatbinary input offload bundle holds no bitcode for vorta1000\n"},
        {"compressed", "vorta1000", vqtest::compressArtifact(writeBundle({bc("vorta1000", "bits")})), std::nullopt,
         "GetBcFromFatbinary input data is not an uncompressed offload bundle\n"},
        // The bundle walker's line naming the field comes first, at debug
        // too: extraction logs nothing at err.
        {"entry past the end", "vorta1000", writeBundle({pastEnd}), std::nullopt, "size 1048576 runs past"},
        {"entry past the end: ours", "vorta1000", writeBundle({pastEnd}), std::nullopt,
         "GetBcFromFatbinary input offload bundle cannot be read\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The record form reports and logs; below, the memory form is checked on the same bytes.
        InputData* rec = input(r.bundle, vqcDataTypeFatbinary);
        const bool extracted = build_.GetBcFromFatbinary(rec, r.arch);
        expectRecord(rec, r.bundle, vqcDataTypeFatbinary, extracted, r.expected, r.why);
        build_.DestroyInputData(rec);

        // The memory form points into the caller's bundle and logs nothing
        // at err (callers probe with it).
        const void* bundle = r.bundle.data();
        const void* bitcode = nullptr;
        size_t size = 0;
        // The memory form must agree with the record form on every row.
        EXPECT_EQ(build_.GetBcFromFatbinary(bundle, r.bundle.size(), r.arch, bitcode, size), r.expected.has_value());
        if (r.expected) {
            // The result lies at or after the start of the caller's bundle, so it points into the
            // bundle and is not copied.
            EXPECT_GE(bitcode, static_cast<const void*>(r.bundle.data()));
            EXPECT_EQ(std::string(static_cast<const char*>(bitcode), size), *r.expected);
        }
        // The memory form logs nothing at err, even when it refuses.
        EXPECT_EQ(log_.at(vqlog::err), std::vector<std::string>{});
        log_.clear();
    }
}

// Runs GetBcFromLibrary for vorta1000. It yields one bitcode record per object member, in archive
// order, and each of those records is the caller's to destroy.
void Extraction::expectLibrary(const ArchiveRow& r) {
    SCOPED_TRACE(r.name);
    InputData* library = input(r.archive, vqcDataTypeLibrary);
    std::vector<InputData*> members;
    const bool extracted = build_.GetBcFromLibrary(library, members, "vorta1000");
    // Success requires at least one member; a single unusable object member refuses the whole
    // library.
    EXPECT_EQ(extracted, !r.expected.empty());
    std::vector<std::string> got;
    // Each member record is checked and destroyed here, so nothing is left to leak.
    for (InputData*& m : members) {
        EXPECT_EQ(m->type, vqcDataTypeBitcode);
        got.emplace_back(m->data, m->dataSize);
        build_.DestroyInputData(m);
    }
    EXPECT_EQ(got, r.expected);
    if (r.expected.empty()) {
        expectLogged(r.why);
    } else {
        EXPECT_EQ(log_.at(vqlog::err), std::vector<std::string>{});
        log_.clear();
    }
    // The library record itself is not changed.
    EXPECT_EQ(library->type, vqcDataTypeLibrary);
    EXPECT_EQ(std::string(library->data, library->dataSize), r.archive);
    build_.DestroyInputData(library);
}

TEST_F(Extraction, ArchiveMembersInArchiveOrder) {
    const std::string one = vqtest::hostObjectWith({{kPzc, "bitcode one"}});
    // `one` uses the bare section and `two` the --vorta1000 one; both extract for vorta1000.
    const std::string two = vqtest::hostObjectWith({{kPzc + "--vorta1000", "bitcode two"}});
    // A host object with no bitcode section: an object member that refuses.
    const std::string& plain = vqtest::buildInputs().hostObject;
    const std::string dup = vqtest::makeArchive({{"dup.o", one}, {"dup.o", two}});
    // Drops the last one.size()/2 bytes, so the second member's declared size runs past the
    // archive.
    const std::string cut = dup.substr(0, dup.size() - one.size() / 2);
    const ArchiveRow rows[] = {
        {"same-named members", dup, {"bitcode one", "bitcode two"}},
        {"long name, other members skipped",
         vqtest::makeArchive({{"a_rather_long_member_name.o", one}, {"notes.txt", "text"}, {"b.o", two}}),
         {"bitcode one", "bitcode two"}},
        {"an object without a section", vqtest::makeArchive({{"one.o", one}, {"plain.o", plain}}), {},
         "GetBcFromLibrary archive member plain.o at "},
        {"no object member", vqtest::makeArchive({{"notes.txt", "text"}}), {},
         "GetBcFromLibrary archive has no object member\n"},
        {"cut inside the second member", cut, {},
         "runs past the " + std::to_string(cut.size()) + " bytes held\n"},
        {"archive magic only", "!<arch>\n", {}, "GetBcFromLibrary archive has no object member\n"},
        {"not an archive", one, {}, "GetBcFromLibrary input data is not an archive\n"},
    };
    // PATH is empty while the rows run, so any attempt to start "ar" would fail.
    vqtest::ScopedEnv path("PATH", "");
    for (const ArchiveRow& r : rows) expectLibrary(r);
}

// What the archivers write: names longer than the 16-byte field, names
// with blanks, same-named members (kept, in order), other members skipped.
// BSD and darwin archives name every member "#1/<n>" and keep the name in
// front of its bytes.
TEST_F(Extraction, ArchivesOfEveryArchiver) {
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> bitcode;
    for (const char* name : {"a_member_name_longer_than_sixteen.o", "with a blank.o", "dup.o", "notes.txt", "dup.o",
                             "x.o", "__.SYMDEF"}) {
        // Appending the index keeps the two dup.o members' bitcode apart (for example "bitcode of
        // dup.o 2" and "bitcode of dup.o 4").
        const std::string text = std::string("bitcode of ") + name + " " + std::to_string(members.size());
        const std::string_view view(name);
        // A name counts as an object only if it is longer than two characters and ends in ".o":
        // "x.o" counts, "__.SYMDEF" does not.
        const bool object = view.size() > 2 && view.substr(view.size() - 2) == ".o";
        // Objects carry `text` in a bare kPzc section; other members are the text itself and must
        // be skipped.
        members.emplace_back(name, object ? vqtest::hostObjectWith({{kPzc, text}}) : text);
        if (object) bitcode.push_back(text);
    }
    using vqtest::Archiver;
    std::vector<ArchiveRow> rows;
    for (Archiver archiver : {Archiver::gnuAr, Archiver::llvmGnu, Archiver::llvmBsd, Archiver::llvmDarwin}) {
        // Every archiver's archive must yield the same bitcode in the same order.
        rows.push_back({vqtest::archiverName(archiver), vqtest::makeArchive(members, archiver), bitcode});
    }
    // A thin archive keeps no member in itself: it is not a library.
    rows.push_back({"llvm-ar-14 --thin", vqtest::makeArchive({members[0]}, Archiver::llvmThin), {},
                    "GetBcFromLibrary input data is not an archive\n"});
    vqtest::ScopedEnv path("PATH", "");
    for (const ArchiveRow& r : rows) expectLibrary(r);
}

// One archive member as written by hand: the 16-byte name field as given,
// and the size of `body` declared unless `sizeField` says otherwise.
struct HandMember {
    std::string field;
    std::string body;
    // Unset: the decimal size of `body` is written.
    std::optional<std::string> sizeField = std::nullopt;
};

std::string handMadeArchive(const std::vector<HandMember>& members) {
    // resize pads with blanks to the field width and cuts longer text.
    auto fieldOf = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text;
    };
    std::string archive = "!<arch>\n";
    for (const HandMember& m : members) {
        // Fields of 16, 12, 6, 6, 8 and 10 bytes plus "`\n" make the 60-byte member header.
        archive += fieldOf(m.field, 16) + fieldOf("0", 12) + fieldOf("0", 6) + fieldOf("0", 6) + fieldOf("644", 8) +
                   fieldOf(m.sizeField.value_or(std::to_string(m.body.size())), 10) + "`\n" + m.body;
        // Members start at even offsets: a body of odd length is followed by one '\n'.
        if (archive.size() % 2 != 0) archive += '\n';
    }
    return archive;
}

// A BSD extended name "#1/<n>" is checked against the member before its n
// bytes are taken: damage is refused with a line naming it, never read past.
TEST_F(Extraction, ExtendedNamesCheckedAgainstTheMember) {
    const std::string one = vqtest::hostObjectWith({{kPzc, "bitcode one"}});
    const std::string two = vqtest::hostObjectWith({{kPzc, "bitcode two"}});
    // Pads `name` with NULs to n bytes, the extended-name area that precedes the member's bytes.
    auto named = [](const std::string& name, size_t n) { return name + std::string(n - name.size(), '\0'); };
    // "member one.o" is exactly 12 bytes, so no padding is needed.
    const HandMember good{"#1/12", named("member one.o", 12) + one};
    // Where the second member's header begins.
    const std::string second = std::to_string(8 + 60 + good.body.size() + good.body.size() % 2);
    // A 12-byte name plus `two`: the whole member body, as used by the row where the name takes
    // all of it.
    const std::string size = std::to_string(12 + two.size());
    auto invalid = [](const std::string& field) {
        return "has an invalid extended name \"" + field + "\"\n";
    };
    // The second member has a 40-byte name; the cut below keeps 20 or 21 of those bytes, depending
    // on the pad byte.
    const std::string whole = handMadeArchive({good, {"#1/40", named("cut.o", 40) + two}});
    const ArchiveRow rows[] = {
        {"name of n bytes, then the object", handMadeArchive({good, {"#1/16", named("x.o", 16) + two}}),
         {"bitcode one", "bitcode two"}},
        {"short BSD name, no slash", handMadeArchive({{"one.o", one}, {"#1/0012", named("two.o", 12) + two}}),
         {"bitcode one", "bitcode two"}},
        {"n one larger than the member",
         handMadeArchive({good, {"#1/" + std::to_string(two.size() + 6), "two.o" + two}}), {},
         "has an extended name of " + std::to_string(two.size() + 6) + " bytes but holds " +
             std::to_string(two.size() + 5) + "\n"},
        {"n of 13 digits", handMadeArchive({good, {"#1/9999999999999", "two.o" + two}}), {},
         "has an extended name of 9999999999999 bytes but holds "},
        {"n = 0", handMadeArchive({good, {"#1/0", two}}), {}, invalid("#1/0")},
        {"non-digits", handMadeArchive({good, {"#1/1x", two}}), {}, invalid("#1/1x")},
        {"a blank before the digits", handMadeArchive({good, {"#1/ 12", named("two.o", 12) + two}}), {},
         invalid("#1/ 12")},
        {"a sign", handMadeArchive({good, {"#1/-5", two}}), {}, invalid("#1/-5")},
        {"a control byte", handMadeArchive({good, {std::string("#1/1\x01", 5), two}}), {}, invalid("#1/1?")},
        {"the name takes the whole member", handMadeArchive({good, {"#1/" + size, named("two.o", 12 + two.size())}}),
         {}, "GetBcFromLibrary archive member two.o at "},
        {"#1/ and blanks: the ordinary name \"#1\"", handMadeArchive({{"#1/", one}}), {},
         "GetBcFromLibrary archive has no object member\n"},
        {"cut inside the name", whole.substr(0, whole.size() - two.size() - 20), {},
         "GetBcFromLibrary archive member at " + second + " runs past the "},
        // libelf reads "<size>x" as <size>.
        {"a size field that is no number",
         handMadeArchive({good, {"#1/12", named("two.o", 12) + two, std::to_string(12 + two.size()) + "x"}}), {},
         "GetBcFromLibrary archive member at " + second + " has an invalid size field\n"},
        {"a size field that is no number, GNU name",
         handMadeArchive({good, {"two.o/", two, std::to_string(two.size()) + "x"}}), {},
         "GetBcFromLibrary archive member two.o at " + second + " has an invalid size field\n"},
    };
    // As above, no archiver may be found on PATH.
    vqtest::ScopedEnv path("PATH", "");
    for (const ArchiveRow& r : rows) expectLibrary(r);
}

}  // namespace
