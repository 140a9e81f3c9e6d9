/*
 * Maps each device architecture name to the bundle triple prefix its code is filed under, using
 * one fixed table searched by exact name.
 */
#include "arch.h"

namespace zado {

namespace {
// Only vorta2000 uses the second prefix; every other row uses this one.
constexpr const char* kPzc = "tovu-pzc-quorv-tovuhca-";
constexpr const char* kPzg = "tovu-pzg-quorv-tovuhca-";
}  // namespace

const std::vector<ArchRow>& archTable() {
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<ArchRow> rows = {
        {"vorta1000", kPzc}, {"vorta1002", kPzc}, {"vorta1004", kPzc}, {"vorta1006", kPzc},
        {"vorta1010", kPzc}, {"vorta1020", kPzc}, {"vorta1080", kPzc}, {"vorta1088", kPzc},
        {"vorta1089", kPzc}, {"vorta1100", kPzc}, {"vorta1500", kPzc}, {"vorta1501", kPzc},
        {"vorta1502", kPzc}, {"vorta1503", kPzc}, {"vorta1504", kPzc}, {"vorta1505", kPzc},
        {"vorta1520", kPzc}, {"vorta1521", kPzc}, {"vorta1522", kPzc}, {"vorta1523", kPzc},
        {"vorta1580", kPzc}, {"vorta1600", kPzc}, {"vorta1700", kPzc}, {"vorta2000", kPzg},
        {"vorta2500", kPzc},
    };
    return rows;
}

// Linear, exact, case-sensitive scan, so 'VORTA1000' is unknown.
const char* triplePrefixOf(const std::string& arch) {
    for (const ArchRow& row : archTable())
        if (arch == row.name) return row.triplePrefix;
    return nullptr;
}

}  // namespace zado
