// The offload bundle that a fat binary is: the 24-byte magic
// "__CLANG_OFFLOAD_BUNDLE__", a 64-bit entry count, the entry table (64-bit
// offset, size and triple length, then the triple text, back to back), and the
// entries' bytes, each starting on a 4096-byte boundary.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zado {

struct BundleEntry {
    std::string triple;
    std::string bytes;
};

std::string writeBundle(const std::vector<BundleEntry>& entries);

// The 20-byte header in front of bitcode: magic 0x0B17C0DE, version 0,
// offset 20, the bitcode's size, CPU type 0.
std::string wrapBitcode(const std::string& bitcode);
// True for bitcode with or without that header.
bool isBitcode(const std::string& bytes);

}  // namespace zado
