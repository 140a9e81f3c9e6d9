// Whole-file helpers for tests. The contents are taken byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace vqtest {

// The contents of the file; empty when it cannot be read.
std::string readText(const std::string& path);

// Replaces the file's contents; false when they could not all be written.
bool writeText(const std::string& path, std::string_view text);

// True when the path names a file, folder or other entry (links followed).
bool pathExists(const std::string& path);

}  // namespace vqtest
