// ELF forms the library does not read: images of another class or byte
// order, and images with extended section or program-header numbering.
// The copies are made with the real tools (GNU objcopy, llvm-objcopy-14)
// or by swapping every header field, and checked with llvm-readelf-14.
// Each is refused where it is read, with an err line naming what was
// found: by the image layer, by classification (device code only), by the
// module loads (directly and inside a fat binary) and by bitcode
// extraction from host objects. None is ever read as an empty image.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/build_driver.h"
#include "support/build_inputs.h"
#include "support/bundle_writer.h"
#include "support/code_object_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "vqanalyzer.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_elf_image.h"
#include "vqc_fatbinary_info.h"

namespace {

using vqc::BuildProgram;
using vqc::CODatabase;
using vqc::InputData;
using vqtest::LogCapture;
using vqtest::TempDir;

const std::string kFormLine = "only ELFCLASS64 ELFDATA2LSB";
const std::string kInvalidElf = "GetDataType input data has elf header, but its elf type is invalid\n";
const std::string kExtendedSections = "extended section numbering";

// Some err line contains `text`.
::testing::AssertionResult logged(const LogCapture& log, const std::string& text) {
    if (log.contains(vqlog::err, text)) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "no err line with \"" << text << "\"; err lines:";
    for (const std::string& line : log.at(vqlog::err)) failure << "\n  " << line;
    return failure;
}

// What llvm-readelf-14 -h says of the bytes.
std::string readelfHeader(const std::string& bytes) {
    TempDir dir;
    vqtest::writeText(dir.file("image"), bytes);
    vqtest::RunResult r = vqtest::run({vqtest::kReadelf, "-h", dir.file("image")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The value llvm-readelf-14 -h prints for a field, e.g. "Class".
std::string headerField(const std::string& header, const std::string& field) {
    std::smatch m;
    const std::regex line("\\n\\s*" + field + ":\\s*([^\\n]*)");
    return std::regex_search(header, m, line) ? m[1].str() : std::string("(missing)");
}

uint16_t u16At(const std::string& bytes, size_t at) {
    uint16_t v;
    memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

std::string withMachine(std::string bytes, uint16_t machine) {
    memcpy(&bytes[offsetof(Elf64_Ehdr, e_machine)], &machine, sizeof machine);
    return bytes;
}

// GNU objcopy's 32-bit copy (`-I elf64-little -O elf32-little`), checked
// with llvm-readelf-14. Its generic target cannot convert the relocations
// of a relocatable object, so those are left out of such a copy.
std::string elf32Copy(const std::string& elf64) {
    TempDir dir;
    vqtest::writeText(dir.file("in"), elf64);
    std::vector<std::string> argv = {vqtest::kGnuObjcopy, "-I", "elf64-little", "-O", "elf32-little"};
    if (u16At(elf64, offsetof(Elf64_Ehdr, e_type)) == ET_REL) argv.push_back("--remove-relocations=*");
    argv.push_back(dir.file("in"));
    argv.push_back(dir.file("out"));
    vqtest::RunResult r = vqtest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string copy = vqtest::readText(dir.file("out"));
    EXPECT_EQ(headerField(readelfHeader(copy), "Class"), "ELF32");
    return copy;
}

// The image with every field of its ELF header, program headers and
// section headers in big-endian order (contents untouched), checked with
// llvm-readelf-14: the same header, read the other way round.
std::string bigEndianCopy(const std::string& elf64) {
    std::string out = elf64;
    auto swap = [&out](size_t at, size_t width) {
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at),
                     out.begin() + static_cast<std::ptrdiff_t>(at + width));
    };
    Elf64_Ehdr eh;
    memcpy(&eh, elf64.data(), sizeof eh);
    // Field offsets and widths of each record, in order.
    const std::vector<std::pair<size_t, size_t>> ehdr = {{16, 2}, {18, 2}, {20, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 4},
                                                         {52, 2}, {54, 2}, {56, 2}, {58, 2}, {60, 2}, {62, 2}};
    const std::vector<std::pair<size_t, size_t>> phdr = {{0, 4},  {4, 4},  {8, 8},  {16, 8},
                                                         {24, 8}, {32, 8}, {40, 8}, {48, 8}};
    const std::vector<std::pair<size_t, size_t>> shdr = {{0, 4},  {4, 4},  {8, 8},  {16, 8}, {24, 8},
                                                         {32, 8}, {40, 4}, {44, 4}, {48, 8}, {56, 8}};
    for (const auto& f : ehdr) swap(f.first, f.second);
    for (size_t i = 0; i < eh.e_phnum; ++i) {
        for (const auto& f : phdr) swap(eh.e_phoff + i * sizeof(Elf64_Phdr) + f.first, f.second);
    }
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        for (const auto& f : shdr) swap(eh.e_shoff + i * sizeof(Elf64_Shdr) + f.first, f.second);
    }
    out[EI_DATA] = static_cast<char>(ELFDATA2MSB);
    const std::string before = readelfHeader(elf64), after = readelfHeader(out);
    EXPECT_NE(headerField(after, "Data").find("big endian"), std::string::npos);
    for (const char* field : {"Type", "Machine", "Start of section headers", "Number of section headers",
                              "Number of program headers", "Section header string table index"}) {
        EXPECT_EQ(headerField(after, field), headerField(before, field)) << field;
    }
    return out;
}

// The image with 65280 empty sections added, so that its section count
// no longer fits e_shnum, by llvm-objcopy-14 or GNU objcopy (whose generic
// target writes machine 0: set back to the device's). Checked with
// llvm-readelf-14: e_shnum 0 with the count in section 0, and (GNU
// objcopy, which puts the name table last) e_shstrndx SHN_XINDEX.
std::string withExtendedNumbering(const std::string& image, bool gnu) {
    TempDir dir;
    vqtest::writeText(dir.file("in"), image);
    vqtest::writeText(dir.file("empty"), "");
    std::string options;
    for (int i = 0; i < 65280; ++i) options += "--add-section=.x" + std::to_string(i) + "=" + dir.file("empty") + "\n";
    vqtest::writeText(dir.file("options"), options);
    std::vector<std::string> argv = {gnu ? vqtest::kGnuObjcopy : vqtest::kObjcopy};
    if (gnu) argv.insert(argv.end(), {"-I", "elf64-little", "-O", "elf64-little"});
    argv.insert(argv.end(), {"@" + dir.file("options"), dir.file("in"), dir.file("out")});
    vqtest::RunResult r = vqtest::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = vqtest::readText(dir.file("out"));
    if (gnu) out = withMachine(out, vqtest::kDeviceMachine);
    const std::string header = readelfHeader(out);
    EXPECT_TRUE(std::regex_match(headerField(header, "Number of section headers"), std::regex("0 \\(65[0-9]{3}\\)")))
        << header;
    if (gnu) {
        EXPECT_TRUE(std::regex_match(headerField(header, "Section header string table index"),
                                     std::regex("65535 \\(65[0-9]{3}\\)")))
            << header;
    }
    return out;
}

// A module load, by the way the bytes reach the registry.
struct Load {
    const char* how;
    std::function<vqc_status_t(CODatabase&, VQmod_st**, const std::string& bytes, const std::string& file)> load;
};

const std::vector<Load>& directLoads() {
    static const std::vector<Load> loads = {
        {"file", [](CODatabase& db, VQmod_st** m, const std::string&, const std::string& file) {
             return db.ModuleLoadFile(m, file.c_str());
         }},
        {"memory with its length",
         [](CODatabase& db, VQmod_st** m, const std::string& bytes, const std::string&) {
             return db.ModuleLoadDataWithLength(m, bytes.data(), bytes.size());
         }},
        {"memory", [](CODatabase& db, VQmod_st** m, const std::string& bytes, const std::string&) {
             return db.ModuleLoadData(m, bytes.data(), 0, nullptr, nullptr);
         }},
    };
    return loads;
}

// Loads into a registry of one vorta1000 device.
class ElfFormsModules : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        ASSERT_EQ(vqtest::buildInputs().failure, "");
        ASSERT_TRUE(vqtest::toolRuns(vqtest::kGnuObjcopy));
        ASSERT_TRUE(vqtest::toolRuns(vqtest::kObjcopy));
        ASSERT_TRUE(vqtest::toolRuns(vqtest::kReadelf));
        db_.Init();
    }

    // Every way of loading: the bytes refused with `status` and an err line
    // containing `line`, the handle left null and no module loaded. Inside
    // a fat binary the code object fails to build (1).
    void expectRefused(const std::string& bytes, vqc_status_t direct, const std::string& line) {
        vqtest::writeText(dir_.file("image"), bytes);
        for (const Load& load : directLoads()) {
            expectLoad(load, bytes, dir_.file("image"), direct, line);
        }
        const std::string fatbin = vqtest::writeBundle({{vqtest::pzcTriple("vorta1000"), bytes}});
        vqtest::writeText(dir_.file("fatbin"), fatbin);
        for (const Load& load : directLoads()) {
            SCOPED_TRACE("inside a fat binary");
            expectLoad(load, fatbin, dir_.file("fatbin"), VQC_STATUS_ERROR_INVALID_VALUE, line);
        }
    }

    void expectLoad(const Load& load, const std::string& bytes, const std::string& file, vqc_status_t status,
                    const std::string& line) {
        SCOPED_TRACE(load.how);
        LogCapture log;
        VQmod_st* m = reinterpret_cast<VQmod_st*>(0x10);
        EXPECT_EQ(load.load(db_, &m, bytes, file), status);
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(logged(log, line));
        std::vector<VQmod_st*> modules;
        EXPECT_EQ(db_.ModuleGetModuleList(modules), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(modules.empty());
    }

    vqtest::SavedFlags flags_;
    vqtest::DriverEnv driver_;
    vqtest::Registry registry_{{"vorta1000"}};
    CODatabase& db_ = registry_.db;
    TempDir dir_;
};

}  // namespace

// The image layer refuses every form but ELF64 little-endian before it
// reads a record, whatever size it is given.
TEST(ElfForms, ImagesOfAnotherClassOrByteOrderAreNotRead) {
    ASSERT_EQ(vqtest::buildInputs().failure, "");
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kGnuObjcopy));
    const std::string& executable = vqtest::buildInputs().executable;
    vqtest::ElfWriter writer(ET_DYN, vqtest::kDeviceMachine);
    writer.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR).data = {1, 2, 3, 4};
    vqtest::Image noClass = writer.build(), noOrder = writer.build();
    noClass.ehdr.e_ident[EI_CLASS] = 7;
    noOrder.ehdr.e_ident[EI_DATA] = ELFDATANONE;
    auto text = [](const vqtest::Image& img) {
        const std::vector<uint8_t> b = img.bytes();
        return std::string(b.begin(), b.end());
    };
    struct Row {
        const char* name;
        std::string bytes;
        std::string found;
    };
    const std::vector<Row> rows = {
        {"GNU objcopy's 32-bit copy", elf32Copy(executable), "ELFCLASS32 ELFDATA2LSB"},
        {"big-endian copy", bigEndianCopy(executable), "ELFCLASS64 ELFDATA2MSB"},
        {"class 7", text(noClass), "EI_CLASS 7 ELFDATA2LSB"},
        {"no byte order", text(noOrder), "ELFCLASS64 ELFDATANONE"},
    };
    for (const Row& row : rows) {
        for (size_t size : {row.bytes.size(), size_t{0}}) {
            SCOPED_TRACE(testing::Message() << row.name << ", size " << size);
            LogCapture log;
            std::unique_ptr<vqc::elf::Image> img(vqc::elf::NewElf64Image());
            EXPECT_FALSE(img->initAsBuffer(row.bytes.data(), size));
            EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"Error: initAsBuffer: " + row.found +
                                                                   " image refused: " + kFormLine +
                                                                   " images are read\n"});
            EXPECT_EQ(img->sectionCount(), 0u);
            EXPECT_EQ(img->segmentCount(), 0u);
        }
    }
    std::unique_ptr<vqc::elf::Image> img(vqc::elf::NewElf64Image());
    EXPECT_TRUE(img->initAsBuffer(executable.data(), executable.size()));
}

// Loaded directly, the copies are refused by classification (218); inside
// a fat binary, by the reader (the code object does not build: 1). GNU
// objcopy's generic target writes machine 0 into its copy; the device's
// own tools would keep 253, so the direct loads get that back (machine 0
// of a shared object is refused by classification whatever the class, as
// an invalid elf type).
TEST_F(ElfFormsModules, CopiesOfAnotherClassOrByteOrderAreRefused) {
    const std::string& executable = vqtest::buildInputs().executable;
    const std::string elf32 = elf32Copy(executable);
    struct Row {
        const char* name;
        std::string bytes;
        std::string found;
    };
    const std::vector<Row> rows = {
        {"GNU objcopy's 32-bit copy", withMachine(elf32, vqtest::kDeviceMachine), "ELFCLASS32 ELFDATA2LSB"},
        {"big-endian copy", bigEndianCopy(executable), "ELFCLASS64 ELFDATA2MSB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectRefused(row.bytes, VQC_STATUS_ERROR_INVALID_KERNEL_FILE, row.found + " image");
    }
    {
        SCOPED_TRACE("the copy as GNU objcopy wrote it, inside a fat binary");
        const std::string fatbin = vqtest::writeBundle({{vqtest::pzcTriple("vorta1000"), elf32}});
        expectLoad(directLoads()[1], fatbin, "", VQC_STATUS_ERROR_INVALID_VALUE, "ELFCLASS32 ELFDATA2LSB image");
    }
    // The original loads, with its kernel.
    VQmod_st* m = nullptr;
    ASSERT_EQ(db_.ModuleLoadDataWithLength(&m, executable.data(), executable.size()), VQC_STATUS_SUCCESS);
    VQfunc_st* f = nullptr;
    EXPECT_EQ(db_.ModuleGetFunction(&f, m, "vscale", 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
}

// A bare device code object registered as a fat binary is judged by its
// form before its headers are measured as ELF64: refused like a code
// object that does not build, with or without its length.
TEST_F(ElfFormsModules, BareCodeObjectsOfAnotherFormAreNotMeasured) {
    const std::string& executable = vqtest::buildInputs().executable;
    for (const std::string& bytes : {elf32Copy(executable), bigEndianCopy(executable)}) {
        for (size_t held : {bytes.size(), size_t{0}}) {
            SCOPED_TRACE(testing::Message() << (bytes[EI_CLASS] == ELFCLASS32 ? "32-bit" : "big-endian") << ", held "
                                            << held);
            LogCapture log;
            vqc::FatBinaryInfo info(bytes.data(), held);
            std::unordered_map<int, std::string> devices{{0, "vorta1000"}};
            info.SetDevices(devices);
            EXPECT_EQ(info.ExtractFatBinary(), VQC_STATUS_ERROR_INVALID_VALUE);
            EXPECT_TRUE(logged(log, "is an " + std::string(bytes[EI_CLASS] == ELFCLASS32 ? "ELFCLASS32 ELFDATA2LSB"
                                                                                        : "ELFCLASS64 ELFDATA2MSB") +
                                        " image: " + kFormLine + " images are read\n"));
            EXPECT_FALSE(info.checkFatBinaryInfoTargetPlatform(0));
        }
    }
}

// Classification never calls device code of another form a device object
// or executable: the elf type refusal (218 and its line), after a line
// naming the form found. Host objects of other machines are not judged by
// their form here (bitcode extraction refuses them, below).
TEST(ElfForms, ClassificationRefusesDeviceCodeOfAnotherForm) {
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    ASSERT_EQ(in.failure, "");
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kGnuObjcopy));
    const uint16_t device = vqtest::kDeviceMachine;
    struct Row {
        const char* name;
        std::string bytes;
        std::string found;  // empty: a host object
    };
    const std::vector<Row> rows = {
        {"32-bit device executable", withMachine(elf32Copy(in.executable), device), "ELFCLASS32 ELFDATA2LSB"},
        {"32-bit device object", withMachine(elf32Copy(in.deviceObject), device), "ELFCLASS32 ELFDATA2LSB"},
        {"big-endian device executable", bigEndianCopy(in.executable), "ELFCLASS64 ELFDATA2MSB"},
        {"big-endian device object", bigEndianCopy(in.deviceObject), "ELFCLASS64 ELFDATA2MSB"},
        {"32-bit host object", elf32Copy(in.hostObject), ""},
        {"big-endian host object", bigEndianCopy(in.hostObject), ""},
    };
    BuildProgram build;
    for (const Row& row : rows) {
        for (bool withLength : {true, false}) {
            SCOPED_TRACE(testing::Message() << row.name << (withLength ? ", with its length" : ", without"));
            LogCapture log;
            vqcDataType type = vqcDataTypeSourceCode;
            size_t size = 1;
            const vqc_status_t status = withLength ? build.GetDataType(row.bytes.data(), row.bytes.size(), type, size)
                                                   : build.GetDataType(row.bytes.data(), type, size);
            EXPECT_NE(type, vqcDataTypeDeviceObject);
            EXPECT_NE(type, vqcDataTypeDeviceExecutable);
            if (row.found.empty()) {
                for (const std::string& line : log.at(vqlog::err)) EXPECT_EQ(line.find(kFormLine), std::string::npos);
                continue;
            }
            EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
            EXPECT_EQ(type, vqcDataUnknown);
            EXPECT_EQ(log.at(vqlog::err),
                      (std::vector<std::string>{"GetDataType input data is an " + row.found +
                                                    " image of machine 253: " + kFormLine + " device code is read\n",
                                                kInvalidElf}));
        }
    }
}

// Host objects are searched for bitcode through the same 64-bit reader: a
// copy of another form gives none, and the record keeps its bytes.
TEST(ElfForms, BitcodeIsNotTakenFromHostObjectsOfAnotherForm) {
    const vqtest::BuildInputs& in = vqtest::buildInputs();
    ASSERT_EQ(in.failure, "");
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kGnuObjcopy));
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    const std::string section = std::string(BuildProgram::BC_PZC_DATA_SECTION_NAME) + "--vorta1000";
    const std::string host = vqtest::hostObjectWith({{section, in.bitcode}});
    ASSERT_FALSE(host.empty());
    BuildProgram build;
    struct Row {
        const char* name;
        std::string bytes;
        std::string found;  // empty: read
    };
    const std::vector<Row> rows = {
        {"the host object", host, ""},
        {"GNU objcopy's 32-bit copy", elf32Copy(host), "ELFCLASS32 ELFDATA2LSB"},
        {"big-endian copy", bigEndianCopy(host), "ELFCLASS64 ELFDATA2MSB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        InputData* input = build.CreateInputData(row.bytes.data(), row.bytes.size(), "", vqcDataTypeObject, {});
        ASSERT_NE(input, nullptr);
        const bool found = build.GetBcFromObject(input, "vorta1000");
        EXPECT_EQ(found, row.found.empty());
        if (found) {
            EXPECT_EQ(std::string(input->data, input->dataSize), in.bitcode);
        } else {
            EXPECT_EQ(input->type, vqcDataTypeObject);
            EXPECT_EQ(std::string(input->data, input->dataSize), row.bytes);
            EXPECT_TRUE(logged(log, "Error: initAsBuffer: " + row.found + " image refused"));
        }
        build.DestroyInputData(input);
    }
}

// 65280 sections or more: e_shnum 0 and the count in section 0. Refused
// where the image is read, never digested as an image without sections;
// the size probe keeps its rule (e_shoff for e_shnum 0).
TEST_F(ElfFormsModules, ExtendedSectionNumberingIsRefused) {
    const std::string& executable = vqtest::buildInputs().executable;
    for (bool gnu : {false, true}) {
        SCOPED_TRACE(gnu ? "GNU objcopy" : "llvm-objcopy-14");
        const std::string bytes = withExtendedNumbering(executable, gnu);
        Elf64_Ehdr eh;
        memcpy(&eh, bytes.data(), sizeof eh);
        EXPECT_EQ(vqc::elf::ElfSize(bytes.data(), bytes.size()), eh.e_shoff);
        {
            LogCapture log;
            std::unique_ptr<vqc::elf::Image> img(vqc::elf::NewElf64Image());
            EXPECT_FALSE(img->initAsBuffer(bytes.data(), bytes.size()));
            EXPECT_TRUE(logged(log, "Error: initAsBuffer: " + kExtendedSections));
        }
        expectRefused(bytes, VQC_STATUS_ERROR_INVALID_VALUE, kExtendedSections);
    }
}

// PN_XNUM: the program-header count in section 0's sh_info.
TEST_F(ElfFormsModules, ExtendedProgramHeaderNumberingIsRefused) {
    vqtest::CodeObjectSpec spec;
    spec.addKernel("vscale");
    vqtest::Image img = vqtest::buildCodeObjectImage(spec);
    ASSERT_GT(img.phdrs.size(), 0u);
    img.shdrs.at(0).sh_info = static_cast<uint32_t>(img.phdrs.size());
    img.ehdr.e_phnum = PN_XNUM;
    const std::vector<uint8_t> raw = img.bytes();
    const std::string bytes(raw.begin(), raw.end());
    {
        LogCapture log;
        std::unique_ptr<vqc::elf::Image> image(vqc::elf::NewElf64Image());
        EXPECT_FALSE(image->initAsBuffer(bytes.data(), bytes.size()));
        EXPECT_EQ(log.at(vqlog::err),
                  std::vector<std::string>{
                      "Error: initAsBuffer: extended program-header numbering (e_phnum 65535) is not read: image "
                      "refused\n"});
    }
    expectRefused(bytes, VQC_STATUS_ERROR_INVALID_VALUE, "extended program-header numbering");
}
