// Build records and input classification: GetDataType (both forms),
// GetFileType and the record creators.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/files.h"
#include "support/io_shim.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "vqc_build_program.h"

using vqc::BuildProgram;
using vqc::InputData;
using vqc::OutputData;
using vqtest::BundleEntry;
using vqtest::BundleOptions;
using vqtest::LogCapture;
using vqtest::pzcTriple;
using vqtest::TempDir;
using vqtest::writeBundle;

namespace {

// These lines are compared whole against the captured err log, trailing newline included, so any
// change to the classifier's wording must be mirrored here.
const std::string kInvalidElf = "GetDataType input data has elf header, but its elf type is invalid\n";
const std::string kInvalidBitcode = "GetDataType input data is invalid bitcode\n";
const std::string kInvalidFatbin = "GetDataType input data is invalid fatbin\n";
const std::string kUnknown = "GetDataType input data type is unknown\n";

// Builds the line logged for one device hint; with an empty hint (vorta2000 has none in the table
// below) both slots come out empty, as the "no code for the devices" case expects.
std::string noBinary(const std::string& hint) {
    return "GetDataType input data is fatbin, but it does not contain " + hint +
           " binary! Please compile using option:--offload-arch=" + hint + "\n";
}

// Keeps the first n bytes so a case can end its input at a chosen offset inside a header; n past
// the end keeps the whole string.
std::string cut(const std::string& bytes, size_t n) { return bytes.substr(0, n); }

// Takes the bytes by value and returns the patched copy, so patches can be nested on one shared
// input without changing it.
std::string withU32(std::string bytes, size_t at, uint32_t v) {
    vqtest::patchU32(bytes, at, v);
    return bytes;
}

// Writes v little-endian, low byte at `at` and high byte at `at + 1`; at() throws if either offset
// is past the end. With offset 16 and ET_DYN it rewrites e_type of the ELF header, and with offset
// 18 it rewrites e_machine.
std::string withU16(std::string bytes, size_t at, uint16_t v) {
    bytes.at(at) = static_cast<char>(v & 0xff);
    bytes.at(at + 1) = static_cast<char>(v >> 8);
    return bytes;
}

// The registry's hint table as vqcSetDeviceIsa would leave it: vorta1002
// shows the hint of vorta1000; vorta2000 has none.
class Classification : public ::testing::Test {
protected:
    // Swaps in a fixed three-entry hint table so results do not depend on the host's registry; the
    // assert stops the test early when the shared build inputs could not be produced.
    void SetUp() override {
        saved_ = BuildProgram::isaList_;
        BuildProgram::isaList_ = {{"vorta1000", "vorta1000"}, {"vorta1002", "vorta1000"}, {"vorta1503", "vorta1503"}};
        ASSERT_EQ(vqtest::buildInputs().failure, "");
    }
    // Restores the saved table so later tests see the registry exactly as before.
    void TearDown() override { BuildProgram::isaList_ = saved_; }

    // Registers the archs at device indexes 0, 1, 2 in order; an empty list leaves deviceList_ as
    // a fresh BuildProgram has it.
    static void registerDevices(BuildProgram& build, const std::vector<std::string>& archs) {
        for (size_t i = 0; i < archs.size(); ++i) build.deviceList_[static_cast<int32_t>(i)] = archs[i];
    }

private:
    // Copy of the hint table taken in SetUp and put back in TearDown.
    std::unordered_map<std::string, std::string> saved_;
};

// One row of the table: input bytes and registered devices, then the type, size, status and err
// lines GetDataType is expected to give for them.
struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> devices;
    vqcDataType type;
    // The length the classifier reports; 0 where classification fails, and also for archives and
    // compressed artifacts in this table.
    size_t size;
    vqc_status_t status;
    std::vector<std::string> errs;  // the err lines, in order
};

// 300 host entries, then `entries`.
std::vector<BundleEntry> manyHostEntries(const std::vector<BundleEntry>& entries) {
    // Host entries with empty contents: they make the entry table long without adding any code for
    // a device.
    std::vector<BundleEntry> all;
    for (int i = 0; i < 300; ++i) all.emplace_back("host-aarch64-unknown-linux-gnu-" + std::to_string(i), "");
    all.insert(all.end(), entries.begin(), entries.end());
    return all;
}

std::vector<Case> cases() {
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    const std::vector<std::string> v1000 = {"vorta1000"};
    const std::string& obj = in.deviceObject;
    const std::string& bc = in.bitcode;
    const std::string code(64, 'c');
    // 28 bytes: the same four-byte magic that starts `bc`, 16 zero bytes, then "BC" at offset 20
    // and six filler bytes.
    const std::string bits = "\xDE\xC0\x17\x0B" + std::string(16, '\0') + "BC" + std::string(6, 'x');
    // A bundle of one code-object entry for vorta1000 and its bitcode.
    const std::vector<BundleEntry> pair = {{pzcTriple("vorta1000"), code}, {pzcTriple("vorta1000-bc"), bits}};
    // The bundle the cut cases truncate at 23, 31, 32, 70 and size - 1 bytes.
    const std::string bundle = writeBundle(pair);
    BundleOptions reversed;
    reversed.reverseData = true;
    // With the data written in reverse order the reported size is expected to be where entry 0's
    // 64 bytes of code end, not where the last entry in the table ends.
    const uint64_t firstEnd = vqtest::bundleDataOffset(pair, reversed, 0) + code.size();
    BundleOptions lyingCount;
    // A count of 2^63 entries: any size computed from it overflows, so the walker must reject it
    // rather than trust it.
    lyingCount.count = 1ull << 63;
    BundleOptions twoOfOne;
    // Claims two entries while only one entry header is written, so reading the second header runs
    // past the end of the bytes.
    twoOfOne.count = 2;
    BundleEntry longTriple{pzcTriple("vorta1000"), code};
    // The triple length field claims 1 MiB, far past the end of the bundle.
    longTriple.tripleSize = 1 << 20;
    BundleEntry pastEnd{pzcTriple("vorta1000"), code};
    // The entry's size field claims 1 MiB of code past the end of the bundle.
    pastEnd.size = 1 << 20;
    BundleEntry wraps{pzcTriple("vorta1000"), code};
    // offset + size wraps past 2^64 to 8, so a bound check that adds them without care for
    // overflow would accept this entry.
    wraps.offset = ~0ull - 7;
    wraps.size = 16;
    // An entry with no contents and offset 0, used with twoOfOne so that only the entry table
    // itself is present.
    BundleEntry tableOnly{pzcTriple("vorta1000"), ""};
    tableOnly.offset = 0;
    const std::string onlyBitcode = writeBundle({{pzcTriple("vorta1000-bc"), bits}});
    const std::string compressed = vqtest::compressArtifact(in.fatbin1000);
    auto oneEntry = [&code](const std::string& triple) { return writeBundle({{triple, code}}); };
    // The prefix is followed by 'x' instead of the usual separator; the table expects it still to
    // match vorta1000 and succeed.
    const std::string separatorX = oneEntry(std::string(vqtest::kPzcTriple) + "xvorta1000");
    // Another family's prefix before the architecture; the table expects this to match vorta1000
    // as well.
    const std::string otherFamily = oneEntry(std::string(vqtest::kPzgTriple) + "-vorta1000");
    // The prefix alone, 23 characters with no architecture, so it matches no device and gives
    // NOBIN.
    const std::string shortTriple = oneEntry(vqtest::kPzcTriple);
    const std::string hostEntry = oneEntry("host-x86_64-unknown-linux-gnu");
    // Headers a file reads past its first page: section headers after 8 KiB
    // of contents; an entry table of 300 host entries before the code; a
    // triple of 5000 characters.
    const std::string bigObject = vqtest::hostObjectWith({{".big", std::string(8192, 'x')}});
    const std::string longTable = writeBundle(manyHostEntries(pair));
    const std::string longTriple5000 = writeBundle({{pzcTriple("vorta1000") + std::string(5000, 'x'), code}});

    // Short names keep each table row on one or two lines.
    const auto R = vqcDataTypeDeviceObject;
    const auto F = vqcDataTypeFatbinary;
    const auto U = vqcDataUnknown;
    const auto OK = VQC_STATUS_SUCCESS;
    const auto BAD = VQC_STATUS_ERROR_INVALID_KERNEL_FILE;
    const auto NOBIN = VQC_STATUS_ERROR_NO_BINARY_FOR_GPU;
    const auto IMG = VQC_STATUS_ERROR_INVALID_IMAGE;
    // Each row reads: name, bytes, devices, expected type, size, status, err lines.
    return {
        // ELF: the kind from e_type and e_machine, the size from the headers.
        {"device object", obj, v1000, R, obj.size(), OK, {}},
        {"device executable", in.executable, v1000, vqcDataTypeDeviceExecutable, in.executable.size(), OK, {}},
        {"device object as shared object", withU16(obj, 16, ET_DYN), v1000, vqcDataTypeDeviceExecutable, obj.size(),
         OK, {}},
        {"host object", in.hostObject, v1000, vqcDataTypeObject, in.hostObject.size(), OK, {}},
        {"section headers past the first page", bigObject, v1000, vqcDataTypeObject, bigObject.size(), OK, {}},
        {"host executable", in.hostExecutable, v1000, U, in.hostExecutable.size(), BAD, {kInvalidElf}},
        {"shared object of another machine", withU16(withU16(obj, 16, ET_DYN), 18, 62), v1000, U, obj.size(), BAD,
         {kInvalidElf}},
        {"elf of version 0", withU32(obj, 20, 0), v1000, U, 0, BAD, {kInvalidElf}},
        {"elf cut inside the header", cut(obj, 63), v1000, U, 0, BAD, {kInvalidElf}},
        {"elf one byte short", cut(obj, obj.size() - 1), v1000, U, 0, BAD, {kInvalidElf}},
        {"elf magic only", cut(obj, 4), v1000, U, 0, BAD, {kInvalidElf}},
        // Archives.
        {"archive", "!<arch>\nmember", v1000, vqcDataTypeLibrary, 0, OK, {}},
        {"archive magic cut short", "!<arch", v1000, U, 0, IMG, {kUnknown}},
        {"BSD archive", vqtest::makeArchive({{"a_name_longer_than_sixteen.o", "x"}}, vqtest::Archiver::llvmBsd), v1000,
         vqcDataTypeLibrary, 0, OK, {}},
        // A thin archive holds paths, not members.
        {"thin archive", vqtest::makeArchive({{"a.o", "x"}}, vqtest::Archiver::llvmThin), v1000, U, 0, IMG,
         {kUnknown}},
        // Wrapped bitcode: header, "BC", bcDataSize + 20 within the bytes.
        {"wrapped bitcode", bc, v1000, vqcDataTypeBitcode, bc.size(), OK, {}},
        {"wrapped bitcode with trailing bytes", bc + "tail", v1000, vqcDataTypeBitcode, bc.size(), OK, {}},
        {"wrapped bitcode one byte short", cut(bc, bc.size() - 1), v1000, U, 0, BAD, {kInvalidBitcode}},
        {"wrapper and one byte of BC", cut(bc, 21), v1000, U, 0, BAD, {kInvalidBitcode}},
        {"wrapper alone", cut(bc, 20), v1000, U, 0, BAD, {kInvalidBitcode}},
        {"wrapper magic cut short", cut(bc, 3), v1000, U, 0, IMG, {kUnknown}},
        {"wrapper without BC", withU16(bc, 20, 0x4141), v1000, U, 0, BAD, {kInvalidBitcode}},
        {"bcDataSize 0xFFFFFFF0", withU32(bc, 12, 0xFFFFFFF0u), v1000, U, 0, BAD, {kInvalidBitcode}},
        {"raw bitcode", bc.substr(20), v1000, U, 0, IMG, {kUnknown}},
        {"source text", "__global__ void k(int* p) { *p = 1; }\n", v1000, U, 0, IMG, {kUnknown}},
        // Compressed artifacts are fat binaries whatever they hold.
        {"compressed", compressed, {"vorta2000"}, F, 0, OK, {}},
        {"compressed header cut short", cut(compressed, 31), v1000, U, 0, IMG, {kUnknown}},
        // Offload bundles.
        {"fat binary of the driver", in.fatbin1000, v1000, F, in.fatbin1000.size(), OK, {}},
        {"vorta1002 served by vorta1000 code", in.fatbin1000, {"vorta1002"}, F, in.fatbin1000.size(), OK, {}},
        {"two architectures", in.fatbin1000And1002, {"vorta1002"}, F, in.fatbin1000And1002.size(), OK, {}},
        {"no code for the devices", in.fatbin1000, {"vorta2000", "vorta1503"}, F, in.fatbin1000.size(), NOBIN,
         {noBinary(""), noBinary("vorta1503")}},
        {"no device registered", in.fatbin1000, {}, F, in.fatbin1000.size(), NOBIN, {}},
        {"bitcode entries never count, one line per hint", onlyBitcode, {"vorta1000", "vorta1002"}, F,
         onlyBitcode.size(), NOBIN, {noBinary("vorta1000")}},
        {"entry count 0", writeBundle({}), v1000, F, 32, NOBIN, {noBinary("vorta1000")}},
        {"entries out of offset order", writeBundle(pair, reversed), v1000, F, firstEnd, OK, {}},
        {"separator x", separatorX, v1000, F, separatorX.size(), OK, {}},
        {"the other family's prefix", otherFamily, v1000, F, otherFamily.size(), OK, {}},
        {"triple of 23 characters", shortTriple, v1000, F, shortTriple.size(), NOBIN, {noBinary("vorta1000")}},
        {"host entry", hostEntry, v1000, F, hostEntry.size(), NOBIN, {noBinary("vorta1000")}},
        {"entry table past the first page", longTable, v1000, F, longTable.size(), OK, {}},
        {"entry table past the first page, no code for the device", longTable, {"vorta1503"}, F, longTable.size(),
         NOBIN, {noBinary("vorta1503")}},
        {"triple of 5000 characters", longTriple5000, v1000, F, longTriple5000.size(), NOBIN,
         {noBinary("vorta1000")}},
        {"bundle magic cut short", cut(bundle, 23), v1000, U, 0, IMG, {kUnknown}},
        {"bundle cut before the count", cut(bundle, 31), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"bundle cut after the count", cut(bundle, 32), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"bundle cut inside a triple", cut(bundle, 70), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"bundle one byte short", cut(bundle, bundle.size() - 1), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"entry count 2^63", writeBundle(pair, lyingCount), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"entry header past the end", writeBundle({tableOnly}, twoOfOne), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"triple past the end", writeBundle({longTriple}), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"entry past the end", writeBundle({pastEnd}), v1000, U, 0, BAD, {kInvalidFatbin}},
        {"entry offset + size wraps", writeBundle({wraps}), v1000, U, 0, BAD, {kInvalidFatbin}},
    };
}

// The err lines of the classification itself (the bundle walker adds one
// line of its own naming the field, checked in its own tests).
std::vector<std::string> classificationErrs(const LogCapture& log) {
    // Drops the walker's own lines so the table lists only the classifier's err lines.
    std::vector<std::string> out;
    for (const std::string& line : log.at(vqlog::err)) {
        // rfind with position 0 matches only at the start, so this keeps every line not beginning
        // with the walker's prefix.
        if (line.rfind("offload bundle: ", 0) != 0) out.push_back(line);
    }
    return out;
}

TEST_F(Classification, TableOfInputsAndDevices) {
    // Taken before the loop to show that no case changes the hint table.
    const auto isaBefore = BuildProgram::isaList_;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh BuildProgram per case so devices registered for one row never leak into the
        // next.
        BuildProgram build;
        registerDevices(build, c.devices);
        // Once at an odd address too: headers are read without alignment.
        for (size_t shift : {0, 1}) {
            SCOPED_TRACE(shift);
            // The bytes start at offset shift; with shift 1 every multi-byte header field lies at
            // an odd address.
            std::unique_ptr<char[]> held(new char[c.bytes.size() + shift + 1]);
            memcpy(held.get() + shift, c.bytes.data(), c.bytes.size());
            LogCapture log;
            // Sentinel values that no row expects, so each EXPECT shows the call wrote type and
            // size on that path, failures included.
            vqcDataType type = vqcDataTypeSourceCode;
            size_t size = 12345;
            EXPECT_EQ(build.GetDataType(held.get() + shift, c.bytes.size(), type, size), c.status);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(size, c.size);
            // On any input the reported size never exceeds the length passed in.
            EXPECT_LE(size, c.bytes.size());
            EXPECT_EQ(classificationErrs(log), c.errs);
        }
        // Whole, sound inputs: the form without a length agrees.
        if (c.status == VQC_STATUS_SUCCESS || c.status == VQC_STATUS_ERROR_NO_BINARY_FOR_GPU) {
            LogCapture log;
            vqcDataType type = vqcDataTypeSourceCode;
            size_t size = 12345;
            EXPECT_EQ(build.GetDataType(c.bytes.data(), type, size), c.status);
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(classificationErrs(log), c.errs);
        }
    }
    EXPECT_EQ(BuildProgram::isaList_, isaBefore);
}

// A file gives what its bytes give: kind, size, status and every err line,
// the bundle walker's included.
TEST_F(Classification, FilesAgreeWithTheirBytes) {
    // Each case is written to the same file name in turn and read back through GetFileType.
    TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        BuildProgram build;
        registerDevices(build, c.devices);
        ASSERT_TRUE(vqtest::writeText(dir.file("input"), c.bytes));
        LogCapture log;
        vqcDataType bytesType = vqcDataTypeSourceCode;
        size_t bytesSize = 12345;
        // The length form on the raw bytes is the reference for the file form.
        const vqc_status_t bytesStatus = build.GetDataType(c.bytes.data(), c.bytes.size(), bytesType, bytesSize);
        // Holds every err line, the walker's included, before the log is cleared.
        const std::vector<std::string> bytesErrs = log.at(vqlog::err);
        // Cleared so the file form's lines are compared alone.
        log.clear();
        vqcDataType type = vqcDataTypeSourceCode;
        size_t size = 12345;
        EXPECT_EQ(build.GetFileType(dir.file("input").c_str(), type, size), bytesStatus);
        EXPECT_EQ(type, bytesType);
        EXPECT_EQ(size, bytesSize);
        EXPECT_EQ(log.at(vqlog::err), bytesErrs);
        // The reference itself must match the table, so neither form can drift along with the
        // other.
        EXPECT_EQ(bytesStatus, c.status);
        EXPECT_EQ(classificationErrs(log), c.errs);
    }
}

// A file that ends before the length it had when opened (cut short by
// another process) cannot be classified, wherever the bounded reads meet
// the end: in its first bytes, in the section headers or in the bundle's
// entry table past the first page. Nothing else is logged; `size` is left
// alone.
TEST_F(Classification, FilesCutShortWhileTheyAreRead) {
    // Shared inputs provide the small device object; the other two files are built to be longer
    // than 8 KiB.
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    const std::string bigObject = vqtest::hostObjectWith({{".big", std::string(8192, 'x')}});
    const std::string longTable = writeBundle(manyHostEntries({{pzcTriple("vorta1000"), std::string(64, 'c')}}));
    // These sizes keep the 4096-byte fault point inside each file, so that the end is met past the
    // first bytes and inside the headers.
    ASSERT_GT(bigObject.size(), 8192u);
    ASSERT_GT(longTable.size(), 8192u);
    const struct Row {
        const char* name;
        std::string bytes;
        // Offset at which the shimmed reads report the end of the file.
        long long endAt;  // bytes read before the reads find the end
    } rows[] = {
        {"nothing read", in.deviceObject, 0},
        {"first bytes", in.deviceObject, 10},
        {"section headers", bigObject, 4096},
        {"entry table", longTable, 4096},
    };
    TempDir dir;
    BuildProgram build;
    registerDevices(build, {"vorta1000"});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(vqtest::writeText(dir.file("input"), r.bytes));
        LogCapture log;
        vqcDataType type = vqcDataTypeSourceCode;
        size_t size = 12345;
        vqc_status_t status = VQC_STATUS_SUCCESS;
        vqtest::io::Faults faults;
        // A read of an errno of 0 at this offset reports an early end rather than an I/O error.
        faults.readFailAt = r.endAt;
        faults.readErrno = 0;  // the end of the file, early
        {
            // The faults hold only inside this block, so the second GetFileType below reads the
            // file unfaulted.
            const vqtest::io::Armed armed(faults);
            status = build.GetFileType(dir.file("input").c_str(), type, size);
        }
        EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
        EXPECT_EQ(type, vqcDataUnknown);
        // size keeps its sentinel while type is set to unknown.
        EXPECT_EQ(size, 12345u);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"GetFileType input file mmap failed\n"});
        // Whole, the same file is classified.
        log.clear();
        // Succeeding on the whole file shows that the failure above came from the early end alone.
        EXPECT_EQ(build.GetFileType(dir.file("input").c_str(), type, size), VQC_STATUS_SUCCESS);
    }
}

// The form without a length compares magics byte by byte: a short text is
// not read past its end (AddressSanitizer watches the exact allocations).
TEST_F(Classification, ShortTextsThroughTheFormWithoutALength) {
    BuildProgram build;
    registerDevices(build, {"vorta1000"});
    // Each text stops short of a full magic or of a sound header.
    for (const char* text : {"", "\x7f", "\x7f" "EL", "!<a", "\xDE\xC0", "CC", "CCO", "__CLANG_OFFLOAD"}) {
        SCOPED_TRACE(text);
        // n counts the terminating NUL, and the buffer is exactly n bytes, so any read past that
        // NUL lands outside the allocation.
        const size_t n = strlen(text) + 1;
        std::unique_ptr<char[]> held(new char[n]);
        memcpy(held.get(), text, n);
        LogCapture log;
        vqcDataType type = vqcDataTypeSourceCode;
        size_t size = 12345;
        EXPECT_EQ(build.GetDataType(held.get(), type, size), VQC_STATUS_ERROR_INVALID_IMAGE);
        EXPECT_EQ(type, vqcDataUnknown);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{kUnknown});
        // The one-argument forms of these helpers reject the same texts without reading past them.
        EXPECT_FALSE(BuildProgram::IsLibrary(held.get()));
        EXPECT_FALSE(BuildProgram::IsBitCodeWithWrapper(held.get()));
    }
    // A null pointer is refused rather than dereferenced.
    EXPECT_FALSE(BuildProgram::IsLibrary(nullptr));
    EXPECT_FALSE(BuildProgram::IsBitCodeWithWrapper(nullptr, 4));
    // Seven bytes "!<arch>" are enough for IsLibrary; six are not, which matches "archive magic
    // cut short" in the table.
    EXPECT_TRUE(BuildProgram::IsLibrary("!<arch>", 7));
    EXPECT_FALSE(BuildProgram::IsLibrary("!<arch>", 6));
}

// Both forms refuse null with INVALID_VALUE before touching size, but they still set type to
// unknown.
TEST_F(Classification, NullData) {
    BuildProgram build;
    for (bool withLength : {false, true}) {
        LogCapture log;
        vqcDataType type = vqcDataTypeBitcode;
        size_t size = 12345;
        vqc_status_t status = withLength ? build.GetDataType(nullptr, 10, type, size)
                                         : build.GetDataType(nullptr, type, size);
        EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_VALUE);
        EXPECT_EQ(type, vqcDataUnknown);
        EXPECT_EQ(size, 12345u);  // not touched
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"GetDataType input data is nullptr\n"});
    }
}

// Paths that open but give no bytes to classify, a missing path, and a null path.
TEST_F(Classification, FilesThatCannotBeClassified) {
    TempDir dir;
    ASSERT_TRUE(vqtest::writeText(dir.file("empty"), ""));
    // The folder holds a file so it is not empty on any file system.
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_TRUE(vqtest::writeText(dir.file("folder/name"), ""));  // a folder of size 0 on no file system
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
    // The size the open file gives decides first (a FIFO and /dev/null have
    // none); a folder is no file whose bytes can be had.
    const std::string mmapFailed = "GetFileType input file mmap failed\n";
    // Logged when the opened file reports a size of 0.
    const std::string empty = "GetFileType input file size is 0\n";
    // Expected status, type and err lines for one path; the missing file logs nothing and leaves
    // type at its initial value.
    struct Row {
        std::string path;
        vqc_status_t status;
        vqcDataType type;
        std::vector<std::string> errs;
    } rows[] = {
        {dir.file("missing"), VQC_STATUS_ERROR_FILE_NOT_FOUND, vqcDataTypeBitcode, {}},  // type untouched
        {dir.file("empty"), VQC_STATUS_ERROR_INVALID_KERNEL_FILE, vqcDataUnknown, {empty}},
        {dir.file("folder"), VQC_STATUS_ERROR_INVALID_KERNEL_FILE, vqcDataUnknown, {mmapFailed}},
        {dir.file("fifo"), VQC_STATUS_ERROR_INVALID_KERNEL_FILE, vqcDataUnknown, {empty}},
        {"/dev/null", VQC_STATUS_ERROR_INVALID_KERNEL_FILE, vqcDataUnknown, {empty}},
    };
    // One BuildProgram serves every row, since no device is needed to reach these failures.
    BuildProgram build;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        LogCapture log;
        vqcDataType type = vqcDataTypeBitcode;
        size_t size = 0;
        vqc_status_t status = VQC_STATUS_SUCCESS;
        // An open that waits on the FIFO fails the test instead of hanging it.
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(dir.file("fifo"),
                                                 [&] { status = build.GetFileType(r.path.c_str(), type, size); }));
        // Status is checked only after the call is known to have returned without waiting.
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(log.at(vqlog::err), r.errs);
    }
    vqcDataType type = vqcDataTypeBitcode;
    size_t size = 0;
    // A null path is refused with INVALID_VALUE and type set to unknown, as with null data.
    EXPECT_EQ(build.GetFileType(nullptr, type, size), VQC_STATUS_ERROR_INVALID_VALUE);
    EXPECT_EQ(type, vqcDataUnknown);
}

// ---------------------------------------------------------------------------
// Records

TEST(BuildRecords, OutputExtensionByKind) {
    // Expected extension and err lines for each kind; unsupported kinds log the enum's numeric
    // value.
    struct Row {
        vqcDataType type;
        const char* extension;
        std::vector<std::string> errs;
    } rows[] = {
        {vqcDataTypeBitcode, ".bc", {}},
        {vqcDataTypeFatbinary, ".vqfb", {}},
        {vqcDataTypeDeviceExecutable, ".out", {}},
        {vqcDataTypeDeviceObject, ".o", {}},
        {vqcDataTypeObject, ".o", {}},
        {vqcDataTypeLibrary, "", {"unsuppored OutputData 5 \n"}},
        {vqcDataTypeSourceCode, "", {"unsuppored OutputData 0 \n"}},
        {vqcDataUnknown, "", {"unsuppored OutputData 7 \n"}},
    };
    BuildProgram build;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        LogCapture log;
        // A record comes back even for an unsupported kind, with an empty extension and the error
        // logged.
        OutputData* out = build.CreateOutputData(r.type, "vorta1000");
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->fileExtension, r.extension);
        EXPECT_EQ(out->type, r.type);
        EXPECT_EQ(out->deviceName, "vorta1000");
        EXPECT_TRUE(out->enableCacheBinary);
        EXPECT_EQ(out->pageSize, 0);
        EXPECT_EQ(out->data, nullptr);
        EXPECT_EQ(out->fileTitle, "");
        EXPECT_EQ(log.at(vqlog::err), r.errs);
        // DestroyOutputData takes the pointer by reference and sets it to null.
        build.DestroyOutputData(out);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(BuildRecords, InputsFromFilesAndMemory) {
    BuildProgram build;
    const std::vector<std::string> options = {"-O2", "-DX=1"};
    // An empty path and null data are both refused with nullptr rather than giving an empty
    // record.
    EXPECT_EQ(build.CreateInputData(std::string(), "n", vqcDataTypeBitcode, options), nullptr);
    EXPECT_EQ(build.CreateInputData(nullptr, 4, "n", vqcDataTypeBitcode, options), nullptr);

    // A relative path is stored made absolute: the driver runs elsewhere.
    const std::string cwd = std::filesystem::current_path().string();
    for (const std::string& path : {std::string("sub/k.bc"), std::string("/abs/k.bc")}) {
        InputData* in = build.CreateInputData(path, "k", vqcDataTypeBitcode, options);
        ASSERT_NE(in, nullptr);
        // An absolute path is stored unchanged; a relative one is joined to the working directory
        // with '/'.
        EXPECT_EQ(in->filePath, path[0] == '/' ? path : cwd + "/" + path);
        EXPECT_EQ(in->data, nullptr);
        EXPECT_EQ(in->dataName, "k");
        EXPECT_EQ(in->originOptions, options);
        EXPECT_FALSE(in->isHeaderFile);
        EXPECT_EQ(in->language, TOVU);
        build.DestroyInputData(in);
        EXPECT_EQ(in, nullptr);
    }

    // The embedded NUL shows the data is copied by length, not as a C string.
    std::string bytes("abc\0def", 7);
    InputData* in = build.CreateInputData(bytes.data(), bytes.size(), "", vqcDataTypeObject, {});
    ASSERT_NE(in, nullptr);
    // Changing the source after creation must not reach the record.
    bytes[0] = 'X';  // the record holds its own copy
    EXPECT_EQ(std::string(in->data, in->dataSize), std::string("abc\0def", 7));
    EXPECT_TRUE(in->filePath.empty());
    EXPECT_EQ(in->type, vqcDataTypeObject);
    build.DestroyInputData(in);

    // Destroying null pointers of either kind does nothing and leaves them null.
    InputData* none = nullptr;
    OutputData* noOut = nullptr;
    build.DestroyInputData(none);
    build.DestroyOutputData(noOut);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(noOut, nullptr);
}

}  // namespace
