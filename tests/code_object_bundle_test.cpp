// The offload-bundle walker, device triples and the compatibility rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bundle_writer.h"
#include "support/log_capture.h"
#include "vqc_code_object.h"

using vqc::CodeObject;
using vqc::OffloadBundle;
using vqtest::BundleEntry;
using vqtest::BundleOptions;
using vqtest::LogCapture;
using vqtest::pzcTriple;
using vqtest::writeBundle;

namespace {

TEST(OffloadBundleWalker, ReadsEntriesInTableOrder) {
    const std::vector<BundleEntry> entries = {{pzcTriple("vorta1000"), std::string(100, 'a')},
                                              {"host-x86_64-unknown-linux-gnu", ""},
                                              {pzcTriple("vorta1000-bc"), "BCBC"}};
    BundleOptions options;
    options.reverseData = true;  // the last entry's bytes come first
    const std::string bytes = writeBundle(entries, options);
    LogCapture log;
    OffloadBundle bundle;
    ASSERT_EQ(CodeObject::ReadOffloadBundle(bytes.data(), bytes.size(), bundle), VQC_STATUS_SUCCESS);
    ASSERT_EQ(bundle.entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bundle.entries[i].triple, entries[i].triple);
        EXPECT_EQ(bundle.entries[i].size, entries[i].bytes.size());
        // The offset comes from the writer's own layout. With reverseData the offsets run
        // backwards, so a walker that assumed ascending data would fail here.
        EXPECT_EQ(bundle.entries[i].offset, vqtest::bundleDataOffset(entries, options, i));
        // Views into the caller's bytes, not copies.
        EXPECT_GE(bundle.entries[i].triple.data(), bytes.data());
        EXPECT_LT(bundle.entries[i].triple.data(), bytes.data() + bytes.size());
    }
    // The 32-byte header (the 24-character magic plus an 8-byte count), 24 bytes per entry
    // (offset, size, tripleSize), then each triple's characters.
    EXPECT_EQ(bundle.tableEnd, 32u + 3 * 24 + entries[0].triple.size() + entries[1].triple.size() +
                                   entries[2].triple.size());
    // The extent is the furthest data end. With reversed data, entry 0's 100 bytes come last.
    EXPECT_EQ(bundle.extent, bundle.entries[0].offset + 100);  // not the last entry's end
    EXPECT_TRUE(log.at(vqlog::err).empty());
}

// Every refusal names the field that does not fit the bytes held.
TEST(OffloadBundleWalker, RefusalsNameTheBadField) {
    const std::string code(64, 'c');
    BundleEntry one{pzcTriple("vorta1000"), code};
    const std::string good = writeBundle({one});
    BundleOptions lying;
    // 2^63 entries cannot fit. The message gives the capacity as (n - 32) / 24 entries.
    lying.count = 1ull << 63;
    BundleOptions two;
    two.count = 2;
    BundleEntry tableOnly{pzcTriple("vorta1000"), ""};
    // Two entries are declared but only one is written. Entry 1's header would start at 32 + 24 +
    // 33 = 89, the 33 being pzcTriple("vorta1000")'s length.
    tableOnly.offset = 0;
    BundleEntry longTriple = one;
    longTriple.tripleSize = 1000;
    BundleEntry pastEnd = one;
    pastEnd.size = 1000;
    BundleEntry wraps = one;
    // offset ~0 plus size 2 wraps around 64 bits. The message shows the unwrapped operands, so the
    // check does not pass on a wrapped sum.
    wraps.offset = ~0ull;
    wraps.size = 2;
    std::string badMagic = good;
    // Index 23 is the magic's last character.
    badMagic[23] = '-';
    const size_t n = good.size();
    const std::string table = writeBundle({tableOnly}, two);
    struct Row {
        const char* name;
        std::string bytes;
        std::string err;
    } rows[] = {
        {"short header", good.substr(0, 31), "offload bundle: header needs 32 bytes, 31 held\n"},
        {"magic", badMagic, "offload bundle: magic is not __CLANG_OFFLOAD_BUNDLE__\n"},
        {"count", writeBundle({one}, lying),
         "offload bundle: numBundles 9223372036854775808 is more than the " + std::to_string((n - 32) / 24) +
             " entries " + std::to_string(n) + " bytes can hold\n"},
        {"entry header", table,
         "offload bundle: entry 1 header at 89 runs past the " + std::to_string(table.size()) + " bytes held\n"},
        {"triple", writeBundle({longTriple}),
         "offload bundle: entry 0 tripleSize 1000 runs past the " + std::to_string(n) + " bytes held\n"},
        {"size", writeBundle({pastEnd}),
         "offload bundle: entry 0 offset 96 + size 1000 runs past the " + std::to_string(n) + " bytes held\n"},
        {"offset", writeBundle({wraps}),
         "offload bundle: entry 0 offset 18446744073709551615 + size 2 runs past the " + std::to_string(n) +
             " bytes held\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        OffloadBundle bundle;
        // A stale value the refusal must reset: every failing row expects extent 0 and no entries.
        bundle.extent = 7;
        EXPECT_EQ(CodeObject::ReadOffloadBundle(r.bytes.data(), r.bytes.size(), bundle),
                  VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
        EXPECT_TRUE(bundle.entries.empty());
        EXPECT_EQ(bundle.extent, 0u);
        // Exactly one error line per refusal, matched word for word.
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{r.err});
    }
    OffloadBundle bundle;
    // A null buffer is refused even with a nonzero size.
    EXPECT_EQ(CodeObject::ReadOffloadBundle(nullptr, 100, bundle), VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
}

// A device triple is a 24-character prefix ending in "pzc" or "pzg" at positions 5 to 7, then one
// separator character that is skipped without checking. The target id is the rest, and may be
// empty.
TEST(OffloadBundleTriples, TargetIdAfterThePrefixAndOneSeparator) {
    struct Row {
        std::string triple;
        bool device;
        std::string id;
    } rows[] = {
        {"tovu-pzc-quorv-tovuhca--vorta1000", true, "vorta1000"},
        {"tovu-pzg-quorv-tovuhca--vorta2000-bc", true, "vorta2000-bc"},
        {"tovu-pzc-quorv-tovuhca-xvorta1000", true, "vorta1000"},  // the separator is not examined
        {"tovu-pzc-quorv-tovuhca--", true, ""},
        {"tovu-pzc-quorv-tovuhca-", false, ""},  // under 24 characters
        {"tovu-pzx-quorv-tovuhca--vorta1000", false, ""},
        {"host-x86_64-unknown-linux-gnu", false, ""},
        {"", false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.triple);
        // A sentinel: on a false return the output must stay untouched.
        std::string_view id = "unchanged";
        EXPECT_EQ(CodeObject::TripleTargetId(r.triple, id), r.device);
        EXPECT_EQ(id, r.device ? r.id : "unchanged");
    }
}

// An id is compatible only with its own device or with devices in its compatibility row, and the
// row is one-way. Ids are compared whole, and the suffix must appear on both the id and the device
// or on neither.
TEST(CompatibleCodeObject, OwnArchitectureOrItsCompatibilityRow) {
    struct Row {
        const char* id;
        const char* device;
        const char* suffix;
        bool compatible;
    } rows[] = {
        {"vorta1000", "vorta1000", "", true},
        {"vorta1000", "vorta1002", "", true},   // vorta1002 runs vorta1000 code
        {"vorta1002", "vorta1000", "", false},  // not the other way round
        {"vorta1502", "vorta1503", "", true},
        {"vorta1000", "vorta9999", "", false},  // no row: only its own
        {"vorta1000-bc", "vorta1000", "", false},
        {"vorta1000:xnack+", "vorta1000", "", false},  // compared whole
        {"vorta1000-bc", "vorta1000-bc", "bc", true},
        {"vorta1000-bc", "vorta1002-bc", "bc", true},
        {"vorta1002-bc", "vorta1000-bc", "bc", false},
        {"vorta1000", "vorta1000-bc", "bc", false},  // the suffix in one of them only
        {"vorta1000-bc", "vorta1000", "bc", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.id) + " on " + r.device + " suffix " + r.suffix);
        EXPECT_EQ(CodeObject::IsCompatibleCodeObject(r.id, r.device, r.suffix), r.compatible);
    }
}

}  // namespace
