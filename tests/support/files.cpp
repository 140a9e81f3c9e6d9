/*
 * Whole-file reads and writes through binary-mode standard streams, and an existence check through
 * access().
 */
#include "support/files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vqtest {

std::string readText(const std::string& path) {
    // Binary mode keeps bytes as they are; a file that cannot be opened yields no bytes, so the
    // result is empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeText(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes, so a failed flush also shows in fail().
    out.close();
    return !out.fail();
}

bool pathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace vqtest
