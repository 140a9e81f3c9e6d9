// Real build inputs for the classification and extraction tests, made once
// per test program in a temporary folder: wrapped bitcode, a device object,
// a device executable and two fat binaries from the compiler-driver
// stand-in; a host object and a host executable from clang-14; and helpers
// that give host objects bundle sections (llvm-objcopy-14) and pack
// archives (ar q, which keeps members of the same name).
#pragma once

#include <cstddef>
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

// An archive of these members (name, contents), in order, made by "ar q".
std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& members);

// The file offset of the ELF64 section header of the first section named
// `name`; throws std::invalid_argument when there is none.
size_t sectionHeaderOffset(const std::string& elf, const std::string& name);

// Little-endian field patches.
void patchU32(std::string& bytes, size_t at, uint32_t value);
void patchU64(std::string& bytes, size_t at, uint64_t value);

}  // namespace vqtest
