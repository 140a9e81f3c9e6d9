#include "support/build_inputs.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"

namespace vqtest {

namespace {

const char* kKernelSource = R"(
extern "C" __global__ void vscale(float* p, float s) { p[threadIdx.x] *= s; }
)";
const char* kHostSource = "int host_add(int v) { return v + 1; }\n";
const char* kHostMain = "int main(void) { return 0; }\n";

// Runs the step in the folder; false (with the reason in `failure`) when it
// does not exit with 0.
bool step(const std::string& dir, const std::vector<std::string>& argv, std::string& failure) {
    RunOptions options;
    options.cwd = dir;
    RunResult r = run(argv, options);
    if (r.status == 0) return true;
    // The reason names the program and carries its standard output and error.
    failure = argv[0] + " failed: " + r.out + r.err;
    return false;
}

bool driver(const std::string& dir, const std::vector<std::string>& args, std::string& failure) {
    std::vector<std::string> argv = {toolchainProgram("zado")};
    argv.insert(argv.end(), args.begin(), args.end());
    return step(dir, argv, failure);
}

BuildInputs makeInputs() {
    // Static, so the folder and in.dir stay valid after makeInputs returns.
    static TempDir folder;  // lives as long as the program
    BuildInputs in;
    const std::string d = folder.path();
    in.dir = d;
    writeText(d + "/k.cpp", kKernelSource);
    writeText(d + "/h.c", kHostSource);
    writeText(d + "/main.c", kHostMain);
    std::string& f = in.failure;
    // The && chain stops at the first failing step, with that step's message in `f`. k.bc feeds
    // k.o and both fat binaries, and k.o feeds k.out.
    bool ok = driver(d, {"-x", "tovu", "-fgpu-rdc", "--device-bc", d + "/k.cpp", "-o", d + "/k.bc"}, f) &&
              driver(d, {"-device-obj", "--offload-arch=vorta1000", d + "/k.bc", "-o", d + "/k.o"}, f) &&
              driver(d, {"-device-bin", d + "/k.o", "-o", d + "/k.out"}, f) &&
              driver(d, {"--fatbin", "--offload-arch=vorta1000", d + "/k.bc", "-o", d + "/a.vqfb"}, f) &&
              driver(d,
                     {"--fatbin", "--offload-arch=vorta1000", "--offload-arch=vorta1002", d + "/k.bc", "-o",
                      d + "/b.vqfb"},
                     f) &&
              step(d, {kClang, "-c", d + "/h.c", "-o", d + "/h.o"}, f) &&
              step(d, {kClang, "-no-pie", d + "/main.c", "-o", d + "/main"}, f);
    // After a failure every byte field stays empty; only dir and failure are set.
    if (!ok) return in;
    in.bitcode = readText(d + "/k.bc");
    in.deviceObject = readText(d + "/k.o");
    in.executable = readText(d + "/k.out");
    in.fatbin1000 = readText(d + "/a.vqfb");
    in.fatbin1000And1002 = readText(d + "/b.vqfb");
    in.hostObject = readText(d + "/h.o");
    in.hostExecutable = readText(d + "/main");
    return in;
}

}  // namespace

const BuildInputs& buildInputs() {
    // Made on the first call only; later calls return the same inputs, failure included.
    static const BuildInputs inputs = makeInputs();
    return inputs;
}

std::string hostObjectWith(const std::vector<std::pair<std::string, std::string>>& sections) {
    TempDir dir;
    writeText(dir.file("in.o"), buildInputs().hostObject);
    std::vector<std::string> argv = {kObjcopy};
    for (size_t i = 0; i < sections.size(); ++i) {
        // Each section's contents go to their own file s<i>, because --add-section takes
        // name=file.
        const std::string file = dir.file("s" + std::to_string(i));
        writeText(file, sections[i].second);
        argv.push_back("--add-section");
        argv.push_back(sections[i].first + "=" + file);
    }
    argv.push_back(dir.file("in.o"));
    argv.push_back(dir.file("out.o"));
    RunResult r = run(argv);
    if (r.status != 0) {
        ADD_FAILURE() << "llvm-objcopy-14: " << r.err;
        return std::string();
    }
    return readText(dir.file("out.o"));
}

const char* archiverName(Archiver archiver) {
    switch (archiver) {
        case Archiver::gnuAr: return "ar";
        case Archiver::llvmGnu: return "llvm-ar-14 --format=gnu";
        case Archiver::llvmBsd: return "llvm-ar-14 --format=bsd";
        case Archiver::llvmDarwin: return "llvm-ar-14 --format=darwin";
        case Archiver::llvmThin: return "llvm-ar-14 --thin";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& members, Archiver archiver) {
    TempDir dir;
    std::vector<std::string> argv;
    switch (archiver) {
        // "q" appends without replacing, so members that share a name are all kept; "c" suppresses
        // the notice that the archive was created.
        case Archiver::gnuAr: argv = {"ar", "qc"}; break;
        case Archiver::llvmGnu: argv = {kLlvmAr, "qc", "--format=gnu"}; break;
        case Archiver::llvmBsd: argv = {kLlvmAr, "qc", "--format=bsd"}; break;
        case Archiver::llvmDarwin: argv = {kLlvmAr, "qc", "--format=darwin"}; break;
        case Archiver::llvmThin: argv = {kLlvmAr, "qc", "--thin"}; break;
    }
    argv.push_back(dir.file("lib.a"));
    for (size_t i = 0; i < members.size(); ++i) {
        // One folder per member, so that members may share a name.
        const std::string sub = dir.file(std::to_string(i));
        std::error_code error;
        if (!std::filesystem::create_directory(sub, error)) ADD_FAILURE() << "mkdir " << sub;
        writeText(sub + "/" + members[i].first, members[i].second);
        argv.push_back(sub + "/" + members[i].first);
    }
    RunResult r = run(argv);
    if (r.status != 0) {
        ADD_FAILURE() << archiverName(archiver) << ": " << r.out << r.err;
        return std::string();
    }
    return readText(dir.file("lib.a"));
}

size_t sectionHeaderOffset(const std::string& elf, const std::string& name) {
    Elf64_Ehdr eh;
    if (elf.size() < sizeof(eh)) throw std::invalid_argument("not an ELF64 image");
    memcpy(&eh, elf.data(), sizeof(eh));
    // Reads entry i of the section-header table, and throws when its 64 bytes would run past the
    // end of the image.
    auto header = [&](size_t i) {
        Elf64_Shdr sh;
        const size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (at + sizeof(sh) > elf.size()) throw std::invalid_argument("section header past the end");
        memcpy(&sh, elf.data() + at, sizeof(sh));
        return sh;
    };
    // The header of the section-name string table, found through e_shstrndx.
    const Elf64_Shdr names = header(eh.e_shstrndx);
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = header(i);
        // A name offset past the end of the image is skipped rather than read.
        if (names.sh_offset + sh.sh_name >= elf.size()) continue;
        // The name is read up to its terminating zero, and std::string keeps a zero after its last
        // byte, so a name running to the end still stops there. With e_shoff 1000 and a match at i
        // = 3, the result is 1000 + 3·64 = 1192.
        if (name == elf.c_str() + names.sh_offset + sh.sh_name) return eh.e_shoff + i * sizeof(Elf64_Shdr);
    }
    throw std::invalid_argument("no section " + name);
}

void patchU32(std::string& bytes, size_t at, uint32_t value) {
    // Low byte first: 0x01020304 becomes 04 03 02 01. at() throws std::out_of_range if any byte
    // falls past the end.
    for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

void patchU64(std::string& bytes, size_t at, uint64_t value) {
    for (size_t i = 0; i < 8; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace vqtest
