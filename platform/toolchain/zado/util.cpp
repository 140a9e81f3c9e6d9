/*
 * Messages, whole-file reads and writes over raw descriptors, the executable's folder,
 * little-endian byte packing and a per-run temporary folder for the compiler driver. Each helper
 * stands alone; they share only g_programName, which error puts before every message.
 */
#include "util.h"

#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/owners.h"

namespace zado {

std::string g_programName = "zado";

// The fixed buffer cuts the formatted text to 2047 bytes. The prefix and line feed are joined
// around it so that one fputs writes the whole line.
void error(const char* format, ...) {
    std::string text = g_programName + ": error: ";
    va_list args;
    va_start(args, format);
    char buffer[2048];
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    text += buffer;
    text += "\n";
    fputs(text.c_str(), stderr);
}

// out is cleared only once the open succeeds, so a read error after that returns false with out
// holding the bytes read so far. Reads interrupted by a signal are retried.
bool readFile(const std::string& path, std::string& out) {
    const vqc::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// O_TRUNC drops any earlier contents, and short writes continue from where they stopped. The
// result of the close counts too, so a failure reported only at close gives false.
bool writeFile(const std::string& path, std::string_view data) {
    vqc::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fd.close();
}

std::string selfDir() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so its returned length builds the string. For example,
    // "/usr/bin/zado" gives "/usr/bin" and "/zado" gives "/".
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void putLE(std::string& bytes, size_t offset, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

uint64_t getLE(std::string_view bytes, size_t offset, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

bool WorkDir::create() {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, and then both attempts use /tmp.
    const std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/zado-XXXXXX";
    return folder_.create(pattern) || folder_.create("/tmp/zado-XXXXXX");
}

}  // namespace zado
