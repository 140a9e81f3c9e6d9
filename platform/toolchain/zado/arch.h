// The device architectures the driver builds for, with the offload-bundle
// triple prefix under which each one's code is filed.
#pragma once

#include <string>
#include <vector>

namespace zado {

struct ArchRow {
    const char* name;
    const char* triplePrefix;  // 23 characters, ending in '-'
};

const std::vector<ArchRow>& archTable();

// The triple prefix of an architecture, or null when it is unknown.
const char* triplePrefixOf(const std::string& arch);

}  // namespace zado
