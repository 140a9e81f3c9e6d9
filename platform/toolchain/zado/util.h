// Small helpers of the compiler driver: messages, whole-file I/O and the
// private work folder of one run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/owners.h"

namespace zado {

// Name under which the driver was started ("zado" or "zado-ocl"); prefixes
// every message.
extern std::string g_programName;

// "<program>: error: <text>" on standard error.
void error(const char* format, ...) __attribute__((format(printf, 1, 2)));

bool readFile(const std::string& path, std::string& out);
bool writeFile(const std::string& path, std::string_view data);

// The folder that holds the running executable (symbolic links resolved).
std::string selfDir();

// Little-endian stores and loads on byte strings; callers check bounds.
void putLE(std::string& bytes, size_t offset, uint64_t value, unsigned width);
uint64_t getLE(std::string_view bytes, size_t offset, unsigned width);

// A fresh folder for intermediate files, removed with its contents at the end.
class WorkDir {
public:
    // Under $TMPDIR, or /tmp when that fails.
    bool create();
    const std::string& path() const { return folder_.path(); }
    std::string file(const std::string& name) const { return path() + "/" + name; }

private:
    vqc::TempFolder folder_;
};

}  // namespace zado
