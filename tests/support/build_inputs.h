// Real build inputs for the classification and extraction tests, made once
// per test program in a temporary folder: wrapped bitcode, a device object,
// a device executable and two fat binaries from the compiler-driver
// stand-in; a host object and a host executable from clang-14; and helpers
// that give host objects bundle sections (llvm-objcopy-14) and pack
// archives with the real archivers ("q", which keeps members of the same
// name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vqtest {

struct BuildInputs {
    std::string failure;         // empty when every input was made
    std::string dir;             // where they were made (kept for the whole run)
    std::string bitcode;         // wrapped bitcode of one kernel
    std::string deviceObject;    // device relocatable object with ".llvmbc"
    std::string executable;      // device executable (shared object, machine 253)
    std::string fatbin1000;      // fat binary for vorta1000
    std::string fatbin1000And1002;  // fat binary for vorta1000 and vorta1002
    std::string hostObject;      // host relocatable object, no bundle sections
    std::string hostExecutable;  // host executable (ET_EXEC)
};

const BuildInputs& buildInputs();

// A copy of the host object with these sections added (name, contents), in
// order. Empty (with a test failure) when llvm-objcopy-14 fails.
std::string hostObjectWith(const std::vector<std::pair<std::string, std::string>>& sections);

// The archivers, and the formats they write: GNU ar; llvm-ar-14 with
// --format=gnu, bsd (every name as "#1/<n>" in front of the member's bytes)
// and darwin; llvm-ar-14 --thin ("!<thin>", members left in their files).
enum class Archiver { gnuAr, llvmGnu, llvmBsd, llvmDarwin, llvmThin };
const char* archiverName(Archiver archiver);

// An archive of these members (name, contents), in order. Empty (with a
// test failure) when the archiver fails.
std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& members,
                        Archiver archiver = Archiver::gnuAr);

// The file offset of the ELF64 section header of the first section named
// `name`; throws std::invalid_argument when there is none.
size_t sectionHeaderOffset(const std::string& elf, const std::string& name);

// Little-endian field patches.
void patchU32(std::string& bytes, size_t at, uint32_t value);
void patchU64(std::string& bytes, size_t at, uint64_t value);

}  // namespace vqtest
