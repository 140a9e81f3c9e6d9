// Build results that are bitcode, as the program and link tests look at
// them: the wrapper's header, and the LLVM assembly by llvm-dis-14.
// Header-only (over support/process, files and temp_dir), so that a program
// that links only libvqcompiler.so can use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"

namespace vqtest {

// Bitcode in its 20-byte wrapper: the magic, "BC" right after the header,
// and a size field that covers the rest of the bytes exactly.
inline bool isWrappedBitcode(std::string_view bytes) {
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return v;
    };
    return bytes.size() >= 24 && u32(0) == 0x0B17C0DE && bytes.substr(20, 2) == "BC" &&
           uint64_t(u32(12)) + 20 == bytes.size();
}

// The LLVM assembly of bitcode, wrapped or not; a test failure (and the
// tool's complaint as the text) when llvm-dis-14 refuses it.
inline std::string disassemble(const std::string& bitcode) {
    TempDir dir;
    writeText(dir.file("in.bc"), bitcode);
    const RunResult r = run({kLlvmDis, "-o", "-", dir.file("in.bc")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? r.out : std::string(kLlvmDis) + " failed: " + r.err;
}

// Whether the assembly has a line "define ... @function(".
inline bool defines(const std::string& ir, const std::string& function) {
    for (size_t at = ir.find("\ndefine "); at != std::string::npos; at = ir.find("\ndefine ", at)) {
        ++at;
        const std::string line = ir.substr(at, ir.find('\n', at) - at);
        if (line.find("@" + function + "(") != std::string::npos) return true;
    }
    return false;
}

}  // namespace vqtest
