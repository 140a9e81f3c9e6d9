// The binary cache's file I/O under injected faults (this program is linked
// with the I/O shim of support/io_shim.h): a save either stores the whole
// file or fails with its message, leaving no temporary file, the earlier
// file intact and the lock free.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/files.h"
#include "support/io_shim.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/binaryCache.h"

using vqtest::CacheBuild;
using vqtest::CacheSettings;
using vqtest::LogCapture;
using vqtest::TempDir;
namespace io = vqtest::io;

namespace {

bool saveArmed(BinaryCache& cache, const std::string& payload, const io::Faults& faults) {
    io::Armed armed(faults);
    return vqtest::saveResult(cache, payload);
}

std::string findArmed(CacheBuild& build, const io::Faults& faults) {
    BinaryCache cache(build.inputs(), build.command);
    std::string bytes;
    io::Armed armed(faults);
    return vqtest::findResult(cache, bytes) ? bytes : "miss";
}

bool lockIsFree(const std::string& path) {
    const int fd = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return free;
}

class BinaryCacheFaults : public ::testing::Test {
protected:
    void SetUp() override {
        build_.add(std::string(500, 's'), vqcDataTypeSourceCode, "k.cu");
        build_.command = {"zado", "--device-bc"};
        BinaryCache cache(build_.inputs(), build_.command);
        ASSERT_TRUE(cache.isEnabled());
        ASSERT_TRUE(saveArmed(cache, earlier_, io::Faults{}));  // memo warm, the earlier file in place
        path_ = cache.cacheFilePath();
        headerSize_ = cache.expectedHeaderSize();
    }

    TempDir tmp_;
    CacheSettings settings_{tmp_.file("cache")};
    CacheBuild build_;
    const std::string earlier_ = vqtest::cachePayload("EARLIER RESULT");
    const std::string payload_ = vqtest::cachePayload(std::string(100000, 'n') + "END");
    std::string path_;
    size_t headerSize_ = 0;
};

TEST_F(BinaryCacheFaults, SaveIsWholeOrFailsCleanly) {
    struct Row {
        const char* name;
        io::Faults faults;
        bool saved;
        std::string message;  // part of the err line of a failure
    };
    auto faults = [](auto change) {
        io::Faults f;
        change(f);
        return f;
    };
    const long long H = static_cast<long long>(headerSize_);
    const Row rows[] = {
        {"short writes", faults([](io::Faults& f) { f.maxChunk = 7; }), true, ""},
        {"interrupted writes", faults([](io::Faults& f) { f.eintrEvery = 2; }), true, ""},
        {"both", faults([](io::Faults& f) { f.maxChunk = 4096, f.eintrEvery = 3; }), true, ""},
        {"no space at once", faults([](io::Faults& f) { f.writeFailAt = 0; }), false, "File write fail:errNO[28]"},
        {"no space in the header", faults([](io::Faults& f) { f.writeFailAt = 100; }), false,
         "File write fail:errNO[28]"},
        {"no space in the payload", faults([H](io::Faults& f) { f.writeFailAt = H + 5000; }), false,
         "File write fail:errNO[28]"},
        {"i/o error", faults([](io::Faults& f) { f.writeFailAt = 10, f.writeErrno = EIO; }), false,
         "File write fail:errNO[5]"},
        {"failed fsync", faults([](io::Faults& f) { f.fsyncErrno = EIO; }), false, "File write fail:errNO[5]"},
        {"failed rename", faults([](io::Faults& f) { f.renameErrno = EACCES; }), false,
         "file(" + path_ + ") rename fail:errNO[13]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BinaryCache cache(build_.inputs(), build_.command);
        LogCapture log;
        EXPECT_EQ(saveArmed(cache, payload_, row.faults), row.saved);
        const io::Counters counters = io::counters();
        EXPECT_GT(counters.writes, 0u);  // the writes went through the shim
        EXPECT_EQ(counters.eintrs > 0, row.faults.eintrEvery > 0);
        if (row.saved) {
            EXPECT_TRUE(log.at(vqlog::err).empty());
        } else {
            EXPECT_TRUE(log.contains(vqlog::err, row.message)) << row.message;
        }
        EXPECT_FALSE(vqtest::pathExists(path_ + ".tmp"));
        EXPECT_TRUE(lockIsFree(path_));
        EXPECT_EQ(findArmed(build_, io::Faults{}), row.saved ? payload_ : earlier_);
        // Put the earlier result back for the next row.
        BinaryCache again(build_.inputs(), build_.command);
        ASSERT_TRUE(saveArmed(again, earlier_, io::Faults{}));
    }
}

TEST_F(BinaryCacheFaults, LookUpReadsThroughShortAndInterruptedReads) {
    BinaryCache cache(build_.inputs(), build_.command);
    ASSERT_TRUE(saveArmed(cache, payload_, io::Faults{}));
    io::Faults faults;
    faults.maxChunk = 1000;
    faults.eintrEvery = 3;
    EXPECT_EQ(findArmed(build_, faults), payload_);
    EXPECT_GT(io::counters().reads, 100u);
    EXPECT_GT(io::counters().eintrs, 0u);
}

// Other threads may start the driver at any moment: no descriptor the cache
// holds while it reads or writes may pass to a program.
TEST_F(BinaryCacheFaults, DescriptorsAreCloseOnExec) {
    io::Faults faults;
    faults.checkDescriptors = true;
    BinaryCache cache(build_.inputs(), build_.command);
    ASSERT_TRUE(saveArmed(cache, payload_, faults));
    EXPECT_GT(io::counters().fsyncs, 0u);
    EXPECT_EQ(io::counters().inheritable, 0u);
    EXPECT_EQ(findArmed(build_, faults), payload_);
    EXPECT_GT(io::counters().reads, 0u);
    EXPECT_EQ(io::counters().inheritable, 0u);
}

// A lock file that opens but cannot be locked: the look-up misses rather
// than read without the lock, and the save stores nothing.
TEST_F(BinaryCacheFaults, ALockNotTakenIsAMissAndNoSave) {
    io::Faults faults;
    faults.flockErrno = ENOLCK;
    LogCapture log;
    EXPECT_EQ(findArmed(build_, faults), "miss");
    EXPECT_GT(io::counters().flocks, 0u);
    EXPECT_EQ(io::counters().reads, 0u);
    BinaryCache cache(build_.inputs(), build_.command);
    EXPECT_FALSE(saveArmed(cache, payload_, faults));
    EXPECT_EQ(io::counters().writes, 0u);
    const std::string line = "BinaryCache Error:lockfile(" + path_ + ".lock) lock fail:errNO[" +
                             std::to_string(ENOLCK) + "]errMsg[" + strerror(ENOLCK) + "]\n";
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>(2, line));
    EXPECT_EQ(findArmed(build_, io::Faults{}), earlier_);
}

// With cleaning on, an invalid file (its header or its payload) goes while
// its lock is still held: no writer can have put a new file in its place.
TEST_F(BinaryCacheFaults, InvalidFileIsRemovedUnderItsLock) {
    CacheSettings clean(tmp_.file("cache"), "ON");
    const std::string whole = vqtest::readText(path_);
    std::string flipped = whole;
    flipped[20] ^= 0x01;
    for (const std::string& bytes : {flipped, whole.substr(0, whole.size() - 1), whole + "Z"}) {
        ASSERT_TRUE(vqtest::writeText(path_, bytes));
        EXPECT_EQ(findArmed(build_, io::Faults{}), "miss");
        EXPECT_FALSE(vqtest::pathExists(path_));
        EXPECT_EQ(io::counters().unlinks, 1u);
        EXPECT_EQ(io::counters().unlinksUnderLock, 1u);
        EXPECT_TRUE(lockIsFree(path_));
    }
}

// A planted file grown by a hole far past what its payload's own size
// fields give, its header intact, is refused after a few small reads: the
// payload is neither allocated nor read. Rows: every kind the cache
// stores, ELF images and bundles laid out unusually (each whole, so a hit
// until it grows), and raw bitcode whose first block claims to run to the
// new end, which only a walk that skips block bodies refuses without
// reading them.
TEST_F(BinaryCacheFaults, GrownFileIsRefusedBeforeItIsRead) {
    constexpr off_t kHole = off_t(64) << 20;
    constexpr long long kFewReads = 64 << 10;
    std::vector<vqtest::PayloadKind> rows = vqtest::storedPayloadKinds();
    for (const vqtest::PayloadKind& kind : vqtest::laidOutPayloadKinds()) rows.push_back(kind);
    std::string raw;
    for (const vqtest::PayloadKind& kind : rows) {
        if (kind.name == "raw bitcode") raw = kind.bytes;
    }
    // The first block's ENTER_SUBBLOCK (abbreviation 1, then the block id
    // and the width, one chunk each) fits in the word at byte 4; its
    // length in words follows at byte 8.
    ASSERT_GT(raw.size(), 12u);
    ASSERT_EQ(raw[4] & 3, 1);
    ASSERT_EQ(raw[5] & 0x22, 0);  // no chunk says that another follows
    const uint64_t words = (raw.size() + static_cast<uint64_t>(kHole) - 12) / 4;
    for (int i = 0; i < 4; ++i) raw[8 + i] = static_cast<char>(words >> (8 * i));
    rows.push_back({"raw bitcode whose first block runs to the end", raw});

    for (const vqtest::PayloadKind& row : rows) {
        SCOPED_TRACE(row.name);
        BinaryCache cache(build_.inputs(), build_.command);
        ASSERT_TRUE(saveArmed(cache, row.bytes, io::Faults{}));
        const long long fileSize = static_cast<long long>(headerSize_ + row.bytes.size());
        if (row.bytes != raw) {
            EXPECT_EQ(findArmed(build_, io::Faults{}), row.bytes);
            // The reads and the payload's allocation go through the shim.
            EXPECT_GE(io::counters().bytesRead, fileSize);
            EXPECT_GE(io::counters().largestAllocation, row.bytes.size());
        }
        ASSERT_EQ(truncate(path_.c_str(), fileSize + kHole), 0);
        EXPECT_EQ(findArmed(build_, io::Faults{}), "miss");
        EXPECT_GE(io::counters().bytesRead, static_cast<long long>(headerSize_));
        EXPECT_LT(io::counters().bytesRead, static_cast<long long>(headerSize_) + kFewReads);
        EXPECT_LT(io::counters().largestAllocation, static_cast<size_t>(kFewReads));
    }
}

// A read that fails or comes short while the look-up reads the file is a
// miss, never an invalid file: with cleaning on the file stays, and the
// next look-up finds it. The first read of the payload is the probe of its
// size fields; the last rows fail the read of the whole payload, which
// follows the probe's few KiB.
TEST_F(BinaryCacheFaults, FailedReadIsAMissThatKeepsTheFile) {
    CacheSettings clean(tmp_.file("cache"), "ON");
    BinaryCache cache(build_.inputs(), build_.command);
    ASSERT_TRUE(saveArmed(cache, payload_, io::Faults{}));
    const std::string whole = vqtest::readText(path_);
    const long long H = static_cast<long long>(headerSize_);
    const long long end = static_cast<long long>(whole.size());
    struct Row {
        const char* name;
        long long failAt;  // bytes read in all before the failure
        int error;         // 0: the read comes short
    } rows[] = {
        {"the probe's first read fails", H, EIO},
        {"the probe's first read comes short", H + 10, 0},
        {"the payload's read fails", end - 10, EIO},
        {"the payload's read comes short", end - 10, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        io::Faults faults;
        faults.readFailAt = row.failAt;
        faults.readErrno = row.error;
        LogCapture log;
        EXPECT_EQ(findArmed(build_, faults), "miss");
        EXPECT_EQ(io::counters().bytesRead, row.failAt);
        const std::vector<std::string> lines = log.at(vqlog::err);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("LoadDataFromFileWithLock error, readbytes:", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(", codesiz:" + std::to_string(end) + " "), std::string::npos) << lines[0];
        EXPECT_EQ(io::counters().unlinks, 0u);
        EXPECT_EQ(vqtest::readText(path_), whole);
        EXPECT_TRUE(lockIsFree(path_));
        EXPECT_EQ(findArmed(build_, io::Faults{}), payload_);
    }
}

// Bytes changed in place (by a process that ignores the lock) after the
// probe judged the payload whole and before it is read: the bytes read are
// judged again, and a payload no longer whole is an invalid file, a miss,
// removed when cleaning is on; its new bytes are never a hit.
TEST_F(BinaryCacheFaults, PayloadChangedAfterTheProbeIsNoHit) {
    const std::string whole = vqtest::readText(path_);
    // The read of the payload is the look-up's last read call.
    ASSERT_EQ(findArmed(build_, io::Faults{}), earlier_);
    const size_t lastRead = io::counters().reads;
    auto changed = [&](size_t at, const std::string& bytes) {
        std::string file = whole;
        file.replace(headerSize_ + at, bytes.size(), bytes);
        return file;
    };
    const size_t wrappedSize = earlier_.size() - 20;
    struct Row {
        const char* name;
        std::string file;
    } rows[] = {
        {"the wrapper's size field", changed(12, std::string(1, static_cast<char>(wrappedSize + 1)))},
        {"the wrapper's magic", changed(0, "XXXX")},
        {"the payload zeroed", changed(0, std::string(earlier_.size(), '\0'))},
    };
    for (const char* cleaning : {"ON", "OFF"}) {
        CacheSettings settings(tmp_.file("cache"), cleaning);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", cleaning " + cleaning);
            ASSERT_NE(row.file, whole);
            ASSERT_TRUE(vqtest::writeText(path_, whole));
            long long readBefore = -1;
            io::Faults faults;
            faults.beforeReadAt = lastRead;
            faults.beforeRead = [&] {
                readBefore = io::counters().bytesRead;
                const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(pwrite(fd, row.file.data(), row.file.size(), 0), static_cast<ssize_t>(row.file.size()));
                close(fd);
            };
            EXPECT_EQ(findArmed(build_, faults), "miss");
            // The change came after the probe's reads, before the payload's.
            EXPECT_GT(readBefore, static_cast<long long>(headerSize_));
            EXPECT_EQ(io::counters().bytesRead, readBefore + static_cast<long long>(earlier_.size()));
            const bool removed = std::string(cleaning) == "ON";
            EXPECT_EQ(vqtest::pathExists(path_), !removed);
            if (!removed) {
                EXPECT_EQ(vqtest::readText(path_), row.file);
            }
            EXPECT_TRUE(lockIsFree(path_));
        }
    }
}

TEST_F(BinaryCacheFaults, FolderInPlaceOfTheTemporaryFile) {
    ASSERT_EQ(mkdir((path_ + ".tmp").c_str(), 0755), 0);
    BinaryCache cache(build_.inputs(), build_.command);
    LogCapture log;
    EXPECT_FALSE(saveArmed(cache, payload_, io::Faults{}));
    EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:file(" + path_ + ".tmp) open fail:errNO["));
    EXPECT_TRUE(lockIsFree(path_));
    EXPECT_EQ(findArmed(build_, io::Faults{}), earlier_);
    ASSERT_EQ(rmdir((path_ + ".tmp").c_str()), 0);
    EXPECT_TRUE(saveArmed(cache, payload_, io::Faults{}));
    EXPECT_EQ(findArmed(build_, io::Faults{}), payload_);
}

}  // namespace
