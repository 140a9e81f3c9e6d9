/*
 * Checks CodeObject's two static architecture tables against each other and against
 * IsCompatibleCodeObject. nameTripleList maps each architecture name to a row whose first element
 * is a prefix string and whose second is a family. isaCompatibleList maps a device to the
 * architectures whose code it may also run. The helpers look up a device's compatibility row and
 * build its preference order, which the tests compare with fixed expectations, and both table
 * sizes are pinned (25 and 20).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "vqc_code_object.h"

using vqc::CodeObject;

namespace {

// Accepts exactly "vorta" followed by four digits. "vorta100" (8 characters) and "vorta1000 " both
// fail on size alone.
bool isArchName(const std::string& name) {
    return name.size() == 9 && name.compare(0, 5, "vorta") == 0 &&
           std::all_of(name.begin() + 5, name.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); });
}

// Returns null for a device without a row, which these tests read as "runs only its own code". The
// pointer refers into the static table itself.
const std::vector<std::string>* compatibleWith(const std::string& device) {
    auto row = CodeObject::isaCompatibleList.find(device);
    return row == CodeObject::isaCompatibleList.end() ? nullptr : &row->second;
}

// The order in which a device tries code: its own architecture, then its list.
std::vector<std::string> preference(const std::string& device) {
    std::vector<std::string> order{device};
    // The row is appended in the table's own order, not sorted: vorta1503 gives itself, then
    // vorta1501, vorta1500, vorta1502.
    if (const auto* list = compatibleWith(device)) order.insert(order.end(), list->begin(), list->end());
    return order;
}

}  // namespace

TEST(ArchTables, NameTripleRowsAreWellFormed) {
    ASSERT_EQ(CodeObject::nameTripleList.size(), 25u);
    std::set<std::string> pzg;
    for (const auto& [arch, row] : CodeObject::nameTripleList) {
        const std::string& prefix = std::get<0>(row);
        const std::string& family = std::get<1>(row);
        EXPECT_TRUE(isArchName(arch)) << arch;
        // 23 = 5 for "tovu-", plus 15 for "-quorv-tovuhca-", plus 3, so together with the next
        // check every family is three characters long.
        EXPECT_EQ(prefix.size(), 23u) << arch;
        EXPECT_EQ(prefix.back(), '-') << arch;
        // The family is the second dash-separated component of the prefix.
        EXPECT_EQ(prefix, "tovu-" + family + "-quorv-tovuhca-") << arch;
        if (family == "pzg") pzg.insert(arch);
        else EXPECT_EQ(family, "pzc") << arch;
    }
    // Only vorta2000 has family pzg. The else branch above fails any family other than pzg or pzc.
    EXPECT_EQ(pzg, std::set<std::string>{"vorta2000"});
    EXPECT_EQ(std::get<1>(CodeObject::nameTripleList.at("vorta2500")), "pzc");
}

TEST(ArchTables, CompatibilityRowsNameKnownArchitecturesOnly) {
    ASSERT_EQ(CodeObject::isaCompatibleList.size(), 20u);
    for (const auto& [device, list] : CodeObject::isaCompatibleList) {
        EXPECT_TRUE(CodeObject::nameTripleList.count(device)) << device;
        EXPECT_FALSE(list.empty()) << device;
        // A device listing itself would repeat the first entry of its preference order.
        EXPECT_EQ(std::count(list.begin(), list.end(), device), 0) << device << " lists itself";
        for (const std::string& arch : list) EXPECT_TRUE(CodeObject::nameTripleList.count(arch)) << arch;
        // The set keeps the list's size only if no architecture appears twice in one row.
        EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size()) << device;
    }
    // Every known architecture but these five has a row.
    std::set<std::string> ownCodeOnly;
    for (const auto& row : CodeObject::nameTripleList) {
        // 25 names minus 20 rows leaves exactly the five architectures expected below.
        if (!compatibleWith(row.first)) ownCodeOnly.insert(row.first);
    }
    EXPECT_EQ(ownCodeOnly, (std::set<std::string>{"vorta1000", "vorta1100", "vorta1500", "vorta2000", "vorta2500"}));
}

// Compatibility is one-way, and code-object selection follows the rows: a
// device runs the code of every architecture its row lists, and no listed
// architecture runs the device's code.
TEST(ArchTables, CompatibilityIsOneWayAndSelectionFollowsTheRows) {
    size_t pairs = 0;
    for (const auto& [device, list] : CodeObject::isaCompatibleList) {
        for (const std::string& arch : list) {
            SCOPED_TRACE(device + " and " + arch);
            ++pairs;
            if (const auto* back = compatibleWith(arch)) {
                // If arch's own row named device, compatibility would run both ways.
                EXPECT_EQ(std::count(back->begin(), back->end(), device), 0);
            }
            // The architecture whose code is offered comes first and the device second, as the
            // reversed call below shows.
            EXPECT_TRUE(CodeObject::IsCompatibleCodeObject(arch, device, ""));
            EXPECT_FALSE(CodeObject::IsCompatibleCodeObject(device, arch, ""));
        }
    }
    // Each row is non-empty, so every row adds at least one pair.
    EXPECT_GE(pairs, CodeObject::isaCompatibleList.size());
}

TEST(ArchTables, PreferenceOrderAndOneWayCompatibility) {
    using V = std::vector<std::string>;
    EXPECT_EQ(preference("vorta1503"), (V{"vorta1503", "vorta1501", "vorta1500", "vorta1502"}));
    EXPECT_EQ(preference("vorta1505"), (V{"vorta1505", "vorta1501", "vorta1500", "vorta1504"}));
    EXPECT_EQ(preference("vorta1521"), (V{"vorta1521", "vorta1501", "vorta1500", "vorta1520"}));
    EXPECT_EQ(preference("vorta1523"), (V{"vorta1523", "vorta1501", "vorta1500", "vorta1522"}));
    EXPECT_EQ(preference("vorta1089"), (V{"vorta1089", "vorta1000", "vorta1088"}));
    EXPECT_EQ(preference("vorta1004"), (V{"vorta1004", "vorta1000"}));
    EXPECT_EQ(preference("vorta1700"), (V{"vorta1700", "vorta1500"}));
    // A vorta1500 device offered only vorta1501 code has none it can run.
    EXPECT_EQ(preference("vorta1500"), V{"vorta1500"});
}

TEST(ArchTables, UnknownNamesFindNothing) {
    // Near misses: empty, unknown digits, wrong case, a trailing space and one digit short.
    // Lookups match exactly.
    for (const char* name : {"", "vorta9999", "VORTA1000", "vorta1000 ", "vorta100"}) {
        EXPECT_EQ(CodeObject::nameTripleList.find(name), CodeObject::nameTripleList.end()) << name;
        EXPECT_EQ(CodeObject::isaCompatibleList.find(name), CodeObject::isaCompatibleList.end()) << name;
    }
    // Sizes are checked again so the failed finds above are shown to have added no entries.
    EXPECT_EQ(CodeObject::nameTripleList.size(), 25u);
    EXPECT_EQ(CodeObject::isaCompatibleList.size(), 20u);
}
