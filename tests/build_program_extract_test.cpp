// Bitcode extraction from device objects, host objects, fat binaries and
// archives. Every test starts with the platform's image check off and
// ends with it still off and no err line: objects make no linker-version
// check.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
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

const std::string kPzc = BuildProgram::BC_PZC_DATA_SECTION_NAME;
const std::string kPzg = BuildProgram::BC_PZG_DATA_SECTION_NAME;

class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vqtest::buildInputs().failure, "");
        TOVU_DEVICE_IMAGE_CHECK = 0;
        log_.clear();
    }
    void TearDown() override {
        EXPECT_EQ(TOVU_DEVICE_IMAGE_CHECK, 0);
        EXPECT_EQ(log_.at(vqlog::err), std::vector<std::string>{});
    }

    // A memory input of these bytes and this kind.
    InputData* input(const std::string& bytes, vqcDataType type) {
        return build_.CreateInputData(bytes.data(), bytes.size(), "", type, {});
    }

    // Checks the outcome of a record-form extraction: the record became
    // exactly `expected`, or (nullopt) kept its bytes and kind.
    static void expectRecord(const InputData* in, const std::string& before, vqcDataType kind, bool extracted,
                             const std::optional<std::string>& expected) {
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(extracted, expected.has_value());
        if (expected) {
            EXPECT_EQ(in->type, vqcDataTypeBitcode);
            EXPECT_EQ(std::string(in->data, in->dataSize), *expected);
        } else {
            EXPECT_EQ(in->type, kind);
            EXPECT_EQ(std::string(in->data, in->dataSize), before);
        }
    }

    vqtest::SavedFlags flags_;
    LogCapture log_;
    BuildProgram build_;
};

Elf64_Shdr sectionHeader(const std::string& elf, const std::string& name) {
    Elf64_Shdr sh;
    memcpy(&sh, elf.data() + vqtest::sectionHeaderOffset(elf, name), sizeof(sh));
    return sh;
}

std::string withSectionField(std::string elf, const std::string& name, size_t field, uint64_t value, size_t width) {
    const size_t at = vqtest::sectionHeaderOffset(elf, name) + field;
    if (width == 4) vqtest::patchU32(elf, at, static_cast<uint32_t>(value));
    else vqtest::patchU64(elf, at, value);
    return elf;
}

std::string withoutSection(const std::string& elf, const std::string& name) {
    TempDir dir;
    vqtest::writeText(dir.file("in.o"), elf);
    vqtest::RunResult r = vqtest::run({"llvm-objcopy-14", "--remove-section", name, dir.file("in.o"), dir.file("out.o")});
    EXPECT_EQ(r.status, 0) << r.err;
    return vqtest::readText(dir.file("out.o"));
}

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
    const std::string bitcode = obj.substr(sh.sh_offset, sh.sh_size);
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
        InputData* in = input(r.bytes, vqcDataTypeDeviceObject);
        const bool extracted = build_.GetBcFromDeviceObject(in);
        expectRecord(in, r.bytes, vqcDataTypeDeviceObject, extracted, r.expected);
        build_.DestroyInputData(in);
    }

    // A file input is read first and becomes a memory input.
    TempDir dir;
    vqtest::writeText(dir.file("k.o"), obj);
    InputData* in = build_.CreateInputData(dir.file("k.o"), "", vqcDataTypeDeviceObject, {});
    ASSERT_TRUE(build_.GetBcFromDeviceObject(in));
    EXPECT_EQ(std::string(in->data, in->dataSize), bitcode);
    EXPECT_TRUE(in->filePath.empty());
    build_.DestroyInputData(in);
    InputData* missing = build_.CreateInputData(dir.file("missing.o"), "", vqcDataTypeDeviceObject, {});
    EXPECT_FALSE(build_.GetBcFromDeviceObject(missing));
    EXPECT_EQ(missing->filePath, dir.file("missing.o"));
    build_.DestroyInputData(missing);
    InputData* none = nullptr;
    EXPECT_FALSE(build_.GetBcFromDeviceObject(none));
}

TEST_F(Extraction, HostObjectSectionCandidates) {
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
        const std::string object = vqtest::hostObjectWith(r.sections);
        ASSERT_FALSE(object.empty());
        InputData* in = input(object, vqcDataTypeObject);
        const bool extracted = build_.GetBcFromObject(in, r.arch);
        expectRecord(in, object, vqcDataTypeObject, extracted, r.expected);
        build_.DestroyInputData(in);
    }
}

TEST_F(Extraction, HostObjectSectionBeyondTheBytes) {
    const std::string object = vqtest::hostObjectWith({{kPzc, "bitcode"}});
    const std::string nobits = withSectionField(
        withSectionField(object, kPzc, offsetof(Elf64_Shdr, sh_type), SHT_NOBITS, 4), kPzc,
        offsetof(Elf64_Shdr, sh_size), 1 << 20, 8);
    const std::string pastEnd = withSectionField(object, kPzc, offsetof(Elf64_Shdr, sh_offset), object.size() - 2, 8);
    for (const std::string& bytes : {nobits, pastEnd}) {
        InputData* in = input(bytes, vqcDataTypeObject);
        const bool extracted = build_.GetBcFromObject(in, "vorta1000");
        expectRecord(in, bytes, vqcDataTypeObject, extracted, std::nullopt);
        build_.DestroyInputData(in);
    }
}

BundleEntry bc(const std::string& arch, const std::string& bytes) { return {pzcTriple(arch + "-bc"), bytes}; }

// The bytes of the entry with this triple (the last of that name).
std::string entryBytes(const std::string& bundle, const std::string& triple) {
    vqc::OffloadBundle read;
    EXPECT_EQ(vqc::CodeObject::ReadOffloadBundle(bundle.data(), bundle.size(), read), VQC_STATUS_SUCCESS);
    std::string found;
    for (const auto& e : read.entries) {
        if (e.triple == triple) found = bundle.substr(e.offset, e.size);
    }
    EXPECT_FALSE(found.empty()) << triple;
    return found;
}

TEST_F(Extraction, FatBinaryEntryChoice) {
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    BundleEntry pastEnd = bc("vorta1000", "bits");
    pastEnd.size = 1 << 20;
    vqtest::BundleOptions none;
    none.count = 0;
    struct Row {
        const char* name;
        const char* arch;
        std::string bundle;
        std::optional<std::string> expected;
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
        {"no triple prefix for the architecture", "vorta9999", writeBundle({bc("vorta9999", "bits")}), std::nullopt},
        {"code objects only", "vorta1000", writeBundle({{pzcTriple("vorta1000"), "code"}}), std::nullopt},
        {"count 0", "vorta1000", writeBundle({bc("vorta1000", "bits")}, none), std::nullopt},
        {"compressed", "vorta1000", vqtest::compressArtifact(writeBundle({bc("vorta1000", "bits")})), std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        InputData* rec = input(r.bundle, vqcDataTypeFatbinary);
        const bool extracted = build_.GetBcFromFatbinary(rec, r.arch);
        expectRecord(rec, r.bundle, vqcDataTypeFatbinary, extracted, r.expected);
        build_.DestroyInputData(rec);

        // The memory form points into the caller's bundle.
        const void* bundle = r.bundle.data();
        const void* bitcode = nullptr;
        size_t size = 0;
        EXPECT_EQ(build_.GetBcFromFatbinary(bundle, r.bundle.size(), r.arch, bitcode, size), r.expected.has_value());
        if (r.expected) {
            EXPECT_GE(bitcode, static_cast<const void*>(r.bundle.data()));
            EXPECT_EQ(std::string(static_cast<const char*>(bitcode), size), *r.expected);
        }
    }

    // A bundle that runs past its bytes: refused, with the walker's line.
    const std::string bad = writeBundle({pastEnd});
    InputData* rec = input(bad, vqcDataTypeFatbinary);
    const bool extracted = build_.GetBcFromFatbinary(rec, "vorta1000");
    expectRecord(rec, bad, vqcDataTypeFatbinary, extracted, std::nullopt);
    build_.DestroyInputData(rec);
    ASSERT_EQ(log_.at(vqlog::err).size(), 1u);
    EXPECT_NE(log_.at(vqlog::err)[0].find("size 1048576 runs past"), std::string::npos);
    log_.clear();
}

// Archives are read in the process: no folder, no shell, no "ar" (PATH is
// emptied to prove it).
TEST_F(Extraction, ArchiveMembersInArchiveOrder) {
    const std::string one = vqtest::hostObjectWith({{kPzc, "bitcode one"}});
    const std::string two = vqtest::hostObjectWith({{kPzc + "--vorta1000", "bitcode two"}});
    const std::string& plain = vqtest::buildInputs().hostObject;
    const std::string dup = vqtest::makeArchive({{"dup.o", one}, {"dup.o", two}});
    struct Row {
        const char* name;
        std::string archive;
        std::vector<std::string> expected;  // empty: refused
    } rows[] = {
        {"same-named members", dup, {"bitcode one", "bitcode two"}},
        {"long name, other members skipped",
         vqtest::makeArchive({{"a_rather_long_member_name.o", one}, {"notes.txt", "text"}, {"b.o", two}}),
         {"bitcode one", "bitcode two"}},
        {"an object without a section", vqtest::makeArchive({{"one.o", one}, {"plain.o", plain}}), {}},
        {"no object member", vqtest::makeArchive({{"notes.txt", "text"}}), {}},
        {"cut inside the second member", dup.substr(0, dup.size() - one.size() / 2), {}},
        {"archive magic only", "!<arch>\n", {}},
        {"not an archive", one, {}},
    };
    vqtest::ScopedEnv path("PATH", "");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        InputData* library = input(r.archive, vqcDataTypeLibrary);
        std::vector<InputData*> members;
        const bool extracted = build_.GetBcFromLibrary(library, members, "vorta1000");
        EXPECT_EQ(extracted, !r.expected.empty());
        std::vector<std::string> got;
        for (InputData*& m : members) {
            EXPECT_EQ(m->type, vqcDataTypeBitcode);
            got.emplace_back(m->data, m->dataSize);
            build_.DestroyInputData(m);
        }
        EXPECT_EQ(got, r.expected);
        // The library record itself is not changed.
        EXPECT_EQ(library->type, vqcDataTypeLibrary);
        EXPECT_EQ(std::string(library->data, library->dataSize), r.archive);
        build_.DestroyInputData(library);
    }
}

}  // namespace
