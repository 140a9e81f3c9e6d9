// Code objects: the device code a fat binary or a module carries, per
// device architecture.
#pragma once

#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vqc {

class CodeObject {
public:
    // Architecture name -> (offload-bundle triple prefix, device family).
    // Every prefix is 23 characters long and ends with '-'; the family is
    // its second dash-separated component.
    using NameTripleTable = std::unordered_map<std::string, std::tuple<std::string, std::string>>;
    // Device architecture -> the other architectures whose code that device
    // runs, most preferred first. A device's own architecture is never in
    // its list: readers try the exact name first and the list after it.
    // Architectures without a row run only their own code.
    using IsaCompatibleTable = std::unordered_map<std::string, std::vector<std::string>>;

    // Both tables are built during static initialisation, nameTripleList
    // first, and are read-only afterwards, so readers on any thread need no
    // lock. Look rows up with find(): a missing row is not an error.
    static const NameTripleTable nameTripleList;
    static const IsaCompatibleTable isaCompatibleList;
};

}  // namespace vqc
