// The binary cache: its key, settings, compiler version, file format,
// look-up and save, and its file helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/bundle_writer.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "support/toolchain.h"
#include "utils/binaryCache.h"
#include "utils/tool.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"

using vqtest::CacheBuild;
using vqtest::CacheSettings;
using vqtest::LogCapture;
using vqtest::ScopedEnv;
using vqtest::TempDir;

namespace {

const std::string kDigestA(32, 'a');
const std::string kDigestB(32, 'b');

// Owns what a look-up hands back.
struct Found {
    bool hit = false;
    std::string bytes;
};

Found find(BinaryCache& cache) {
    Found found;
    found.hit = vqtest::findResult(cache, found.bytes);
    return found;
}

Found find(CacheBuild& build) {
    BinaryCache cache(build.inputs(), build.command);
    return find(cache);
}

bool save(BinaryCache& cache, const std::string& payload) { return vqtest::saveResult(cache, payload); }

bool save(CacheBuild& build, const std::string& payload) {
    BinaryCache cache(build.inputs(), build.command);
    return save(cache, payload);
}

std::vector<std::string> listNames(const std::string& dir, const char* suffix) {
    std::vector<std::string> names;
    getAssignDirAllFilesName(dir.c_str(), suffix, names);
    std::sort(names.begin(), names.end());
    return names;
}

// The err line of a step that found something other than a regular file
// at its name; `kind` is "lockfile" or "file".
std::string notRegularLine(const char* kind, const std::string& path) {
    return std::string("BinaryCache Error:") + kind + "(" + path + ") open fail:errNO[" + std::to_string(EINVAL) +
           "]errMsg[not a regular file]\n";
}

// Each test starts from an empty process memo (as at load time) and the
// cache on, in a folder of its own; the memo is emptied again afterwards so
// that no test sees another's compiler version.
class BinaryCacheTest : public ::testing::Test {
protected:
    void SetUp() override { BinaryCache::resetProcessMemo(); }
    void TearDown() override { BinaryCache::resetProcessMemo(); }

    TempDir tmp_;
    std::string cacheDir_ = tmp_.file("cache");
};

// ---- The key ----

TEST_F(BinaryCacheTest, KeyFramesEveryInputAndCommandElement) {
    CacheSettings settings(cacheDir_);
    const std::string big(300, 'x');
    std::string bigChanged = big;
    bigChanged[200] = 'y';
    // A kernel source and a header handed in as inputs.
    struct Row {
        const char* name;
        std::string source, header;
        Language language;
        bool headerFlag;
        std::vector<std::string> command;
        bool same;  // as the first row
    } rows[] = {
        {"identical", big, "a.h", TOVU, true, {"zado", "-DX=1", "-DY"}, true},
        {"split command", big, "a.h", TOVU, true, {"zado", "-DX=1-DY"}, false},
        {"byte past 128", bigChanged, "a.h", TOVU, true, {"zado", "-DX=1", "-DY"}, false},
        {"header named b.h", big, "b.h", TOVU, true, {"zado", "-DX=1", "-DY"}, false},
        {"no header flag", big, "a.h", TOVU, false, {"zado", "-DX=1", "-DY"}, false},
        {"other language", big, "a.h", OPENCL, true, {"zado", "-DX=1", "-DY"}, false},
    };
    auto base = [&](CacheBuild& b, const Row& row) {
        b.add(row.source, vqcDataTypeSourceCode, "k.cu")
            .add("int x;", vqcDataTypeSourceCode, row.header, row.language, row.headerFlag);
        b.command = row.command;
    };
    CacheBuild reference;
    base(reference, rows[0]);
    BinaryCache referenceCache(reference.inputs(), reference.command);
    ASSERT_TRUE(referenceCache.isEnabled());
    for (const Row& row : rows) {
        CacheBuild build;
        base(build, row);
        BinaryCache cache(build.inputs(), build.command);
        EXPECT_EQ(cache.getCompoundMd5() == referenceCache.getCompoundMd5(), row.same) << row.name;
        EXPECT_EQ(cache.getCompoundMd5().size(), 32u);
    }

    // Pairs that joined or unframed bytes would confuse.
    struct Pair {
        const char* name;
        std::function<void(CacheBuild&)> a, b;
        bool same;
    } pairs[] = {
        {"shifted input boundary",
         [](CacheBuild& b) { b.add("ab", vqcDataTypeBitcode).add("c", vqcDataTypeBitcode); },
         [](CacheBuild& b) { b.add("a", vqcDataTypeBitcode).add("bc", vqcDataTypeBitcode); }, false},
        {"link inputs under random names",
         [](CacheBuild& b) { b.add("BC", vqcDataTypeBitcode, "in_program0_1a2b3c"); },
         [](CacheBuild& b) { b.add("BC", vqcDataTypeBitcode, "in_program0_9f8e7d"); }, true},
        {"kind", [](CacheBuild& b) { b.add("BC", vqcDataTypeBitcode); },
         [](CacheBuild& b) { b.add("BC", vqcDataTypeDeviceObject); }, false},
        {"input bytes or command element",
         [](CacheBuild& b) {
             b.add("x", vqcDataTypeBitcode);
             b.command = {"y"};
         },
         [](CacheBuild& b) {
             b.add("xy", vqcDataTypeBitcode);
             b.command = {};
         }, false},
        // As many elements, the same bytes in a row, one boundary moved.
        {"shifted command boundary", [](CacheBuild& b) { b.add("x").command = {"zado", "-DX=1", "-DY"}; },
         [](CacheBuild& b) { b.add("x").command = {"zado", "-DX=", "1-DY"}; }, false},
        {"shifted boundary between a source's name and its bytes",
         [](CacheBuild& b) { b.add("bc", vqcDataTypeSourceCode, "a"); },
         [](CacheBuild& b) { b.add("c", vqcDataTypeSourceCode, "ab"); }, false},
    };
    for (const Pair& pair : pairs) {
        CacheBuild a, b;
        pair.a(a);
        pair.b(b);
        BinaryCache cacheA(a.inputs(), a.command), cacheB(b.inputs(), b.command);
        EXPECT_EQ(cacheA.getCompoundMd5() == cacheB.getCompoundMd5(), pair.same) << pair.name;
    }
}

TEST_F(BinaryCacheTest, FileInputsAreReadIntoMemory) {
    CacheSettings settings(cacheDir_);
    const std::string source = tmp_.file("k.cu");
    ASSERT_TRUE(vqtest::writeText(source, "__global__ void k() {}\n"));
    CacheBuild fromFile, fromMemory;
    fromFile.addFile(source);
    fromMemory.add("__global__ void k() {}\n");
    BinaryCache a(fromFile.inputs(), fromFile.command), b(fromMemory.inputs(), fromMemory.command);
    ASSERT_TRUE(a.isEnabled());
    EXPECT_EQ(a.getCompoundMd5(), b.getCompoundMd5());
    const vqc::InputData* input = fromFile.inputs()[0];
    EXPECT_EQ(input->filePath, "");
    EXPECT_EQ(std::string(input->data, input->dataSize), "__global__ void k() {}\n");

    LogCapture log;
    CacheBuild missing;
    missing.addFile(tmp_.file("none.cu"));
    BinaryCache c(missing.inputs(), missing.command);
    EXPECT_FALSE(c.isEnabled());
    EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"BinaryCache Error:Failed to load data.\n"});
    EXPECT_EQ(missing.inputs()[0]->filePath, tmp_.file("none.cu"));

    // A FIFO named as an input is refused at once, not waited on.
    log.clear();
    const std::string fifo = tmp_.file("fifo.cu");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    CacheBuild fromFifo;
    fromFifo.addFile(fifo);
    bool enabled = true;
    EXPECT_TRUE(vqtest::endsWithoutWaitingOn(fifo, [&] {
        enabled = BinaryCache(fromFifo.inputs(), fromFifo.command).isEnabled();
    }));
    EXPECT_FALSE(enabled);
    const std::vector<std::string> lines = log.at(vqlog::err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("open " + fifo + " refused: not a regular file (mode ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "BinaryCache Error:Failed to load data.\n");

    log.clear();
    CacheBuild empty;
    BinaryCache d(empty.inputs(), empty.command);
    EXPECT_FALSE(d.isEnabled());
    EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:Input data is empty.\n"));
}

// ---- Settings ----

TEST_F(BinaryCacheTest, SettingsDecideWhetherTheCacheIsUsed) {
    const std::string aFile = tmp_.file("a-file");
    ASSERT_TRUE(vqtest::writeText(aFile, "x"));
    const std::string home = tmp_.file("home");
    enum Installed { kTree, kUnset, kFile };
    struct Row {
        const char* name;
        const char* disable;
        Installed installed;
        const char* cachePath;  // "-" : the test's folder
        const char* homeValue;  // "-" : the test's home
        const char* size;
        bool enabled;
        std::string message;  // a line logged (err when disabled, else debug)
        std::string folder;
        size_t maxSize;
    } rows[] = {
        {"disabled", "1", kTree, "-", "-", nullptr, false, "BinaryCache disabled:TOVU_CACHE_DISABLE = 1\n", "", 0},
        {"zero is no disable", "0", kTree, "-", "-", nullptr, true, "BinaryCache enabled\n", cacheDir_, 268435456},
        {"true is no disable", "true", kTree, "-", "-", nullptr, true, "BinaryCache enabled\n", cacheDir_, 268435456},
        {"no install path", nullptr, kUnset, "-", "-", nullptr, false,
         "BinaryCache disabled:No tovu environment detected,please set TOVU_PATH\n", "", 0},
        {"install path a file", nullptr, kFile, "-", "-", nullptr, false,
         "BinaryCache disabled:No tovu environment detected,please set TOVU_PATH\n", "", 0},
        {"no path, no home", nullptr, kTree, nullptr, nullptr, nullptr, false,
         "BinaryCache disabled:Cache path not found, please set TOVU_CACHE_PATH\n", "", 0},
        {"no path, empty home", nullptr, kTree, nullptr, "", nullptr, false,
         "BinaryCache disabled:Cache path not found, please set TOVU_CACHE_PATH\n", "", 0},
        {"home alone", nullptr, kTree, nullptr, "-", nullptr, true, "BinaryCache:binaryFilePath=" + home +
         "/.quorv/shadercache\n", home + "/.quorv/shadercache", 268435456},
        {"path alone", nullptr, kTree, "-", nullptr, nullptr, true, "BinaryCache enabled\n", cacheDir_, 268435456},
        {"size capped", nullptr, kTree, "-", "-", "8589934592", true, "BinaryCache:cacheFileMaxSize=4294967296\n",
         cacheDir_, 4294967296},
        {"size at the cap", nullptr, kTree, "-", "-", "4294967296", true, "BinaryCache enabled\n", cacheDir_,
         4294967296},
        {"size zero", nullptr, kTree, "-", "-", "0", true, "BinaryCache:cacheFileMaxSize=0\n", cacheDir_, 0},
        {"size with a unit", nullptr, kTree, "-", "-", "12MB", true, "BinaryCache:cacheFileMaxSize=268435456\n",
         cacheDir_, 268435456},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string installed = row.installed == kTree ? vqtest::toolchainDir() : aFile;
        ScopedEnv disable("TOVU_CACHE_DISABLE", row.disable);
        ScopedEnv path("TOVU_PATH", row.installed == kUnset ? nullptr : installed.c_str());
        ScopedEnv cachePath("TOVU_CACHE_PATH",
                            row.cachePath == nullptr ? nullptr : std::string(row.cachePath) == "-" ? cacheDir_.c_str()
                                                                                                  : row.cachePath);
        ScopedEnv homeEnv("HOME",
                          row.homeValue == nullptr ? nullptr : std::string(row.homeValue) == "-" ? home.c_str()
                                                                                                : row.homeValue);
        ScopedEnv size("TOVU_CACHE_MAXSIZE", row.size);
        ScopedEnv clang("TOVU_CLANG_PATH", nullptr);
        LogCapture log;
        CacheBuild build;
        build.add("x");
        BinaryCache cache(build.inputs(), build.command);
        EXPECT_EQ(cache.isEnabled(), row.enabled);
        EXPECT_TRUE(log.contains(row.enabled || std::string(row.name) == "disabled" ? vqlog::debug : vqlog::err,
                                 row.message))
            << row.message;
        if (!row.enabled) {
            EXPECT_TRUE(log.at(vqlog::err).size() <= 1u);
            continue;
        }
        EXPECT_TRUE(log.at(vqlog::err).empty());
        EXPECT_EQ(cache.getBinaryFilePath(), row.folder);
        EXPECT_EQ(cache.getCacheFileMaxSize(), row.maxSize);
    }
    EXPECT_FALSE(vqtest::pathExists(home + "/.quorv"));  // nothing is written before a look-up
}

// ---- The compiler version ----

TEST(BinaryCacheVersion, Parsers) {
    struct FileRow {
        std::string text;
        bool ok;
        std::string version;
    } files[] = {
        {"pzcc: 1.2.3\nsecond line\n", true, " 1.2.3"},
        {"1.2.3", true, "1.2.3"},
        {"1.2.3\r\n", true, "1.2.3\r"},
        {"a:b:c\n", true, "b:c"},
        {"\nlater", true, ""},
        {"", false, ""},
    };
    for (const FileRow& row : files) {
        std::string version = "unset";
        EXPECT_EQ(parseVersionFileText(row.text.data(), row.text.size(), version), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(version, row.version) << row.text;
        }
    }

    const std::string far(70, ' ');
    struct OutputRow {
        std::string output;
        std::string version;
    } outputs[] = {
        {"pzcc version 1.2.3 (build-42)\nmore (x)\n", "build-42"},
        {"Tovu zado version 1.0.0 (1.0.0-llvm-14.0.6)\nLLVM version 14.0.6\n", "1.0.0-llvm-14.0.6"},
        {"pzcc version 1.2.3\n(next line)\n", ""},
        {"v (a/b%c)\r\n", "a/b%c"},
        {"v (1.2.3\r\n", "1.2.3\r"},
        {std::string(60, 'v') + " (abcdefgh)", "ab"},  // cut at 64 characters
        {far + "(late)", ""},
        {"", ""},
    };
    for (const OutputRow& row : outputs) EXPECT_EQ(parseZadoVersionOutput(row.output), row.version) << row.output;

    struct NameRow {
        std::string version, name;
    } names[] = {
        {"1.0.0-llvm-14.0.6", "1.0.0-llvm-14.0.6"}, {"A_z+9", "A_z+9"},          {" 1.2.3\r", "%201.2.3%0D"},
        {"../a/b", "..%2Fa%2Fb"},                   {"50%", "50%25"},            {"%25", "%2525"},
        {std::string("\xff\0", 2), "%FF%00"},       {"", ""},
    };
    for (const NameRow& row : names) EXPECT_EQ(cacheFileVersionName(row.version), row.name) << row.version;
}

// A toolchain of the test's own, under a path no shell would take as it is:
// <root>/Version.txt, <root>/x/version.txt, <root>/x/bin/zado (a script
// that records its arguments in <root>/calls and prints `output`).
class FakeToolchain {
public:
    explicit FakeToolchain(const std::string& base) : root_(base + "/tree 'q' $(x)") {
        EXPECT_EQ(mkdir_p(bin().c_str(), 0755), 0);
        setDriver("pzcc version 1.2.3 (build-42)\n", 0);
    }
    std::string bin() const { return root_ + "/x/bin"; }
    std::string versionFile() const { return root_ + "/x/version.txt"; }
    std::string upperVersionFile() const { return root_ + "/Version.txt"; }
    void setDriver(const std::string& output, int status) {
        vqtest::writeText(root_ + "/output", output);
        const std::string script = bin() + "/zado";
        vqtest::writeText(script, "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/../../calls\"\necho >> "
                                  "\"$(dirname \"$0\")/../../calls\"\ncat \"$(dirname \"$0\")/../../output\"\nexit " +
                                      std::to_string(status) + "\n");
        chmod(script.c_str(), 0755);
    }
    std::string calls() const { return vqtest::readText(root_ + "/calls"); }

private:
    std::string root_;
};

TEST_F(BinaryCacheTest, CompilerVersionFromFilesOrTheDriver) {
    CacheSettings settings(cacheDir_);
    FakeToolchain tree(tmp_.path());
    ScopedEnv clang("TOVU_CLANG_PATH", tree.bin().c_str());
    CacheBuild build;
    build.add("x");
    ASSERT_GE(createDir(cacheDir_), 0);
    auto fileName = [&]() {
        BinaryCache cache(build.inputs(), build.command);
        find(cache);
        const std::string name = cache.getCacheFileName();
        return !cache.isEnabled() ? std::string("disabled") : name.size() < 33 ? std::string("unnamed") : name.substr(33);
    };

    ASSERT_TRUE(vqtest::writeText(tree.versionFile(), "pzcc: 1.2.3\nmore\n"));
    ASSERT_TRUE(vqtest::writeText(tree.upperVersionFile(), "9.9.9"));
    EXPECT_EQ(fileName(), "%201.2.3.cache");
    BinaryCache::resetProcessMemo();
    ASSERT_TRUE(vqtest::writeText(tree.versionFile(), ""));  // empty: the next file
    EXPECT_EQ(fileName(), "9.9.9.cache");
    EXPECT_EQ(tree.calls(), "");

    // No file: the driver is asked, from an argument vector.
    BinaryCache::resetProcessMemo();
    unlink(tree.versionFile().c_str());
    unlink(tree.upperVersionFile().c_str());
    EXPECT_EQ(fileName(), "build-42.cache");
    EXPECT_EQ(tree.calls(), "--version|\n");

    // A failure is retried by the next build; an empty version, once read,
    // is kept like any other.
    BinaryCache::resetProcessMemo();
    tree.setDriver("pzcc version 1.2.3 (build-42)\n", 1);
    {
        LogCapture log;
        EXPECT_EQ(fileName(), "disabled");
        EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:Failed to obtain the pzcc version number.\n"));
    }
    tree.setDriver("pzcc version 1.2.3\n", 0);
    EXPECT_EQ(fileName(), ".cache");
    EXPECT_EQ(fileName(), ".cache");
    EXPECT_EQ(tree.calls(), "--version|\n--version|\n--version|\n");
}

TEST_F(BinaryCacheTest, MissingToolchainPartsDisableTheCache) {
    // An install folder without libraries, digests or driver.
    const std::string bare = tmp_.file("bare");
    ASSERT_EQ(mkdir_p(bare.c_str(), 0755), 0);
    CacheSettings settings(cacheDir_);
    ScopedEnv path("TOVU_PATH", bare.c_str());
    LogCapture log;
    CacheBuild build;
    build.add("x");
    BinaryCache cache(build.inputs(), build.command);
    EXPECT_FALSE(cache.isEnabled());
    EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:Failed to obtain the Md5 code of tovu_kernellib.bc.\n"));
    if (access("/opt/tovu/pzgpu_llvm/bin", F_OK) != 0) {
        EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:pzcc not found.\n"));
    }

    // The failure was not remembered: the real tree works at once, digests
    // from their files.
    ScopedEnv realPath("TOVU_PATH", vqtest::toolchainDir().c_str());
    log.clear();
    BinaryCache again(build.inputs(), build.command);
    EXPECT_TRUE(again.isEnabled());
    EXPECT_TRUE(log.contains(vqlog::debug, "Get tovu_kernellib.bc md5 from file.\n"));
    EXPECT_TRUE(log.contains(vqlog::debug, "Get tovu_mathlib.bc md5 from file.\n"));
}

TEST(BinaryCacheThreads, FirstBuildsAskTheDriverOnce) {
    BinaryCache::resetProcessMemo();
    TempDir tmp;
    std::string cacheDir = tmp.file("cache");
    ASSERT_GE(createDir(cacheDir), 0);
    CacheSettings settings(cacheDir);
    ScopedEnv trace("ZADO_TRACE_FILE", tmp.file("trace").c_str());
    std::vector<std::string> names(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < names.size(); ++t) {
        threads.emplace_back([t, &names] {
            CacheBuild build;
            build.add("kernel " + std::to_string(t));
            BinaryCache cache(build.inputs(), build.command);
            find(cache);
            names[t] = cache.getCacheFileName().substr(32);
        });
    }
    for (std::thread& t : threads) t.join();
    const std::string calls = vqtest::readText(tmp.file("trace"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    EXPECT_NE(calls.find("\t--version"), std::string::npos) << calls;
    for (const std::string& name : names) EXPECT_EQ(name, names[0]);
    EXPECT_NE(names[0].find("-llvm-"), std::string::npos) << names[0];
    BinaryCache::resetProcessMemo();
}

namespace {

// True while a thread of this process waits in flock for the lock on
// `path`: the kernel lists such a waiter in /proc/locks ("->") with the
// process id and the file's inode.
bool waitsInFlock(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    const std::string inode = ":" + std::to_string(info.st_ino);
    const std::string pid = std::to_string(getpid());
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode, owner, file;
        fields >> number >> arrow >> kind >> advisory >> mode >> owner >> file;
        if (arrow == "->" && kind == "FLOCK" && owner == pid && file.size() > inode.size() &&
            file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
            return true;
        }
    }
    return false;
}

// Waits until thread `tid` sleeps in flock for the lock on `path`, after
// more than `sleptBefore` sleeps; false when it ends first.
bool asleepInFlock(pid_t tid, const std::string& path, unsigned long sleptBefore = 0) {
    bool gone = false;
    const bool asleep = vqtest::eventually([&] {
        const vqtest::ThreadState t = vqtest::threadState(tid);
        gone = !t.exists || t.state == 'Z' || t.state == 'X';
        return gone || (t.state == 'S' && t.sleeps > sleptBefore && waitsInFlock(path));
    });
    return asleep && !gone;
}

}  // namespace

// A wait for a cache file's lock goes on when a signal interrupts it: each
// signal reaches the waiter while it sleeps in flock, it waits there again
// afterwards, and it gets the lock once the holder lets it go. Rows: the
// helper, and a look-up through the cache's own lock, which then hits.
TEST(BinaryCacheThreads, LockWaitGoesOnAfterSignals) {
    BinaryCache::resetProcessMemo();
    TempDir tmp;
    CacheSettings settings(tmp.file("cache"));
    CacheBuild build;
    build.add("__global__ void k() {}", vqcDataTypeSourceCode, "k.cu");
    build.command = {"zado", "--device-bc"};
    const std::string payload = vqtest::cachePayload("RESULT");
    std::string lock;
    {
        // The compiler version is learnt here, not on the waiter.
        BinaryCache cache(build.inputs(), build.command);
        ASSERT_TRUE(save(cache, payload));
        lock = cache.cacheFilePath() + ".lock";
    }

    struct Row {
        const char* name;
        // Runs on the waiter: publishes its id, waits, and answers whether
        // it got what it waited for.
        std::function<bool(vqtest::ThreadIdHandoff&)> wait;
    } rows[] = {
        {"waitlock_fd",
         [&](vqtest::ThreadIdHandoff& handoff) {
             const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
             handoff.publish();  // nothing but the wait from here on
             const bool locked = fd >= 0 && waitlock_fd(fd);
             if (fd >= 0) close(fd);
             return locked;
         }},
        {"look-up",
         [&](vqtest::ThreadIdHandoff& handoff) {
             BinaryCache cache(build.inputs(), build.command);
             handoff.publish();
             const Found found = find(cache);
             return found.hit && found.bytes == payload;
         }},
    };

    struct sigaction action = {}, old = {};
    action.sa_handler = [](int) {};  // no SA_RESTART: flock fails with EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int holder = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        std::atomic<int> result{-1};
        vqtest::ThreadIdHandoff handoff;
        std::thread waiter([&] { result = row.wait(handoff) ? 1 : 0; });
        const pid_t waiterId = handoff.wait();
        bool waiting = asleepInFlock(waiterId, lock);
        EXPECT_TRUE(waiting) << "the waiter never blocked in flock";
        for (int i = 0; i < 5 && waiting; ++i) {
            const unsigned long sleeps = vqtest::threadState(waiterId).sleeps;
            pthread_kill(waiter.native_handle(), SIGUSR1);
            // Woken by the signal, it waits in flock again.
            waiting = asleepInFlock(waiterId, lock, sleeps);
            EXPECT_TRUE(waiting) << "no wait after signal " << i;
        }
        EXPECT_EQ(result.load(), -1);  // still waiting
        ASSERT_EQ(flock(holder, LOCK_UN), 0);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        close(holder);
    }
    sigaction(SIGUSR1, &old, nullptr);
    BinaryCache::resetProcessMemo();
}

// ---- The file format ----

TEST(BinaryCacheFormat, CountFields) {
    struct Row {
        std::string field;
        bool ok;
        uint64_t value;
    } rows[] = {
        {std::string("32\0\0\0\0\0\0", 8), true, 32},
        {std::string("0\0\0\0\0\0\0\0", 8), true, 0},
        {std::string("9999999\0", 8), true, 9999999},
        {"12345678", false, 0},                         // eight digits
        {std::string("032\0\0\0\0\0", 8), false, 0},    // leading zero
        {std::string("00\0\0\0\0\0\0", 8), false, 0},
        {std::string("\0\0\0\0\0\0\0\0", 8), false, 0},  // no digit
        {std::string("32\0\0\0\0\0x", 8), false, 0},    // not zero to the end
        {std::string("3\0" "2\0\0\0\0\0", 8), false, 0},
        {std::string(" 32\0\0\0\0\0", 8), false, 0},
        {std::string("+32\0\0\0\0\0", 8), false, 0},
        {std::string("0x20\0\0\0\0", 8), false, 0},
    };
    for (const Row& row : rows) {
        uint64_t value = 12345;
        EXPECT_EQ(parseCountField(row.field.data(), value), row.ok) << row.field;
        EXPECT_EQ(value, row.ok ? row.value : 12345u) << row.field;
    }
}

TEST(BinaryCacheFormat, HeaderLayout) {
    CacheBuild build;
    build.add(std::string(200, 'p'), vqcDataTypeBitcode).add("short", vqcDataTypeBitcode);
    build.command = {std::string(100, 'c'), std::string(200, 'd')};
    BinaryCache cache(build.inputs(), build.command, {kDigestA, kDigestB});
    EXPECT_FALSE(cache.isEnabled());
    EXPECT_EQ(cache.expectedHeaderSize(), 104u + 256u + 300u);
    std::string header;
    ASSERT_TRUE(cache.headerBytes(header));
    std::string expected = std::string("2\0\0\0\0\0\0\0" "32\0\0\0\0\0\0", 16) + kDigestA +
                           std::string("32\0\0\0\0\0\0", 8) + kDigestB + std::string("2\0\0\0\0\0\0\0", 8) +
                           std::string(128, 'p') + "short" + std::string(123, '\0') +
                           std::string("300\0\0\0\0\0", 8) + std::string(100, 'c') + std::string(200, 'd');
    EXPECT_EQ(header, expected);

    size_t offset = 0;
    EXPECT_FALSE(cache.splitCacheFile(header.data(), header.size(), offset));  // no payload
    const std::string file = header + vqtest::cachePayload("R");
    ASSERT_TRUE(cache.splitCacheFile(file.data(), file.size(), offset));
    EXPECT_EQ(offset, 660u);
    EXPECT_FALSE(cache.splitCacheFile(file.data(), file.size() - 1, offset));  // a payload cut short

    // An empty command is valid without command bytes.
    CacheBuild bare;
    bare.add("x");
    BinaryCache empty(bare.inputs(), bare.command, {kDigestA, kDigestB});
    ASSERT_TRUE(empty.headerBytes(header));
    EXPECT_EQ(header.size(), 104u + 128u);
    EXPECT_EQ(header.substr(224), std::string("0\0\0\0\0\0\0\0", 8));
    char* bytes = &header[0];
    size_t size = header.size();
    EXPECT_TRUE(empty.headerValidation(bytes, size));
}

// ---- Look-up and save ----

TEST_F(BinaryCacheTest, SavedResultIsFoundByTheNextBuild) {
    const std::string folder = cacheDir_ + "/deeper/still";
    CacheSettings settings(folder);
    CacheBuild build;
    build.add(std::string(300, 's'), vqcDataTypeSourceCode, "k.cu");
    build.command = {"zado", "--device-bc", "-O2"};
    const std::string payload = vqtest::cachePayload("RESULT" + std::string(5000, '\x7f'));

    LogCapture log;
    EXPECT_FALSE(find(build).hit);  // creates the folder, a miss
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0755u & ~mask);

    BinaryCache writer(build.inputs(), build.command);
    ASSERT_TRUE(save(writer, payload));
    EXPECT_TRUE(log.contains(vqlog::debug, "BinaryCache:binary cache file save sucess!\n"));
    const std::string path = writer.cacheFilePath();
    TempDir runDir;
    const std::string version = parseZadoVersionOutput(vqtest::runDriver(runDir.path(), "zado", {"--version"}).out);
    EXPECT_EQ(path, folder + "/" + writer.getCompoundMd5() + "_" + cacheFileVersionName(version) + ".cache");
    std::string header;
    ASSERT_TRUE(writer.headerBytes(header));
    EXPECT_EQ(vqtest::readText(path), header + payload);
    EXPECT_TRUE(vqtest::pathExists(path + ".lock"));
    EXPECT_FALSE(vqtest::pathExists(path + ".tmp"));

    Found found = find(build);
    EXPECT_TRUE(found.hit);
    EXPECT_EQ(found.bytes, payload);
    EXPECT_TRUE(log.contains(vqlog::debug, "BinaryCache:binary cache file matching sucess!\n"));

    // Saving again replaces the file whole.
    const std::string second = vqtest::cachePayload("second");
    ASSERT_TRUE(save(build, second));
    EXPECT_EQ(find(build).bytes, second);
    EXPECT_TRUE(log.at(vqlog::err).empty());

    // Nothing to save: no file is touched.
    EXPECT_FALSE(save(build, ""));
    EXPECT_EQ(find(build).bytes, second);
}

TEST_F(BinaryCacheTest, CommandsBeyondSevenDigitsAreNeitherLookedUpNorSaved) {
    CacheSettings settings(cacheDir_);
    CacheBuild fits, over;
    fits.add("x").command = {"zado", std::string(9999999 - 4, 'o')};
    over.add("x").command = {"zado", std::string(9999999 - 3, 'o')};
    ASSERT_TRUE(save(fits, vqtest::cachePayload("fits")));
    EXPECT_EQ(find(fits).bytes, vqtest::cachePayload("fits"));

    LogCapture log;
    BinaryCache cache(over.inputs(), over.command);
    EXPECT_FALSE(find(cache).hit);
    EXPECT_FALSE(save(cache, vqtest::cachePayload("over")));
    EXPECT_TRUE(log.contains(vqlog::err, "BinaryCache Error:File write fail:errNO[" + std::to_string(EOVERFLOW) + "]"));
    EXPECT_EQ(listNames(cacheDir_, ".cache").size(), 1u);
}

// A real cache file with every field broken in turn: always a miss; with
// clean "ON" an invalid header is removed, a short file never.
TEST_F(BinaryCacheTest, DamagedFilesAreMisses) {
    CacheSettings settings(cacheDir_, "ON");
    CacheBuild build;
    build.add(std::string(200, 'p'), vqcDataTypeBitcode).add("short", vqcDataTypeBitcode);
    build.command = {"zado", "-device-obj", "-O3"};
    const std::string payload = vqtest::cachePayload("PAYLOAD");
    BinaryCache writer(build.inputs(), build.command);
    ASSERT_TRUE(save(writer, payload));
    const std::string path = writer.cacheFilePath();
    const std::string valid = vqtest::readText(path);
    const size_t H = writer.expectedHeaderSize();
    ASSERT_EQ(valid.size(), H + payload.size());
    // Field offsets: library count, first length and digest, second length
    // and digest, input count, the two heads, command length, command.
    const size_t fields[] = {0, 8, 16, 48, 56, 88, 96, 224, 352, 360};

    struct Row {
        std::string name;
        std::string bytes;
        bool removed;
    };
    std::vector<Row> rows;
    for (size_t boundary : fields) {
        for (long delta : {-1L, 0L, 1L}) {
            if (boundary == 0 && delta < 0) continue;
            const size_t size = boundary + delta;
            rows.push_back({"cut at " + std::to_string(size), valid.substr(0, size), false});
        }
    }
    rows.push_back({"header alone", valid.substr(0, H), false});
    rows.push_back({"header less one", valid.substr(0, H - 1), false});
    for (size_t at : {size_t(0), size_t(8), size_t(16), size_t(47), size_t(48), size_t(56), size_t(88), size_t(96),
                      size_t(223), size_t(224), size_t(351), size_t(352), size_t(360), H - 1}) {
        std::string flipped = valid;
        flipped[at] ^= 0x01;
        rows.push_back({"flip at " + std::to_string(at), flipped, true});
    }
    auto withField = [&](size_t at, const std::string& field) {
        std::string bytes = valid;
        bytes.replace(at, 8, field);
        return bytes;
    };
    rows.push_back({"count with a leading zero", withField(88, std::string("02\0\0\0\0\0\0", 8)), true});
    rows.push_back({"count not zero-padded", withField(88, std::string("2\0\0\0\0\0\0x", 8)), true});
    rows.push_back({"count of eight digits", withField(352, "00000017"), true});
    rows.push_back({"count with a blank", withField(0, std::string(" 2\0\0\0\0\0\0", 8)), true});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(vqtest::writeText(path, row.bytes));
        Found found = find(build);
        EXPECT_FALSE(found.hit);
        EXPECT_EQ(found.bytes, "");
        EXPECT_EQ(vqtest::pathExists(path), !row.removed);
    }

    // Other kinds of file under the name: misses with one err line, never
    // read, and no look-up hangs.
    unlink(path.c_str());
    ASSERT_FALSE(vqtest::pathExists(path));
    const std::string elsewhere = tmp_.file("valid-copy");
    ASSERT_TRUE(vqtest::writeText(elsewhere, valid));
    struct Other {
        const char* name;
        std::function<int()> make;
        std::string line;
    } others[] = {
        {"folder", [&] { return mkdir(path.c_str(), 0755); }, notRegularLine("file", path)},
        {"fifo", [&] { return mkfifo(path.c_str(), 0644); }, notRegularLine("file", path)},
        {"symlink", [&] { return symlink(elsewhere.c_str(), path.c_str()); },
         "BinaryCache Error:file(" + path + ") open fail:errNO[" + std::to_string(ELOOP) + "]errMsg[" +
             strerror(ELOOP) + "]\n"},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        ASSERT_EQ(other.make(), 0);
        LogCapture log;
        Found found;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(path, [&] { found = find(build); }));
        EXPECT_FALSE(found.hit);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{other.line});
        EXPECT_EQ(remove(path.c_str()), 0);
    }

    // Without clean "ON" an invalid file stays.
    CacheSettings noClean(cacheDir_);
    std::string flipped = valid;
    flipped[20] ^= 0x01;
    ASSERT_TRUE(vqtest::writeText(path, flipped));
    EXPECT_FALSE(find(build).hit);
    EXPECT_TRUE(vqtest::pathExists(path));
    ASSERT_TRUE(vqtest::writeText(path, valid));
    EXPECT_EQ(find(build).bytes, payload);
}

// A result counts only with the length its own size fields give: every
// kind the cache stores, and ELF images and bundles laid out unusually,
// cut at any byte or grown, is refused.
TEST(BinaryCachePayload, SizeFieldsDecideWhetherAResultIsWhole) {
    LogCapture quiet;  // the bundle reader names the field a cut bundle breaks
    std::vector<vqtest::PayloadKind> kinds = vqtest::storedPayloadKinds();
    for (const vqtest::PayloadKind& kind : vqtest::laidOutPayloadKinds()) kinds.push_back(kind);
    for (const vqtest::PayloadKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string& bytes = kind.bytes;
        ASSERT_GT(bytes.size(), 64u);
        EXPECT_EQ(cachePayloadSize(bytes.data(), bytes.size()), bytes.size());
        // Each prefix, and the whole, in a buffer of exactly its size, so
        // that a read past the bytes held is caught.
        std::vector<size_t> accepted;
        for (size_t length = 1; length <= bytes.size(); ++length) {
            const std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<long>(length));
            const uint64_t size = cachePayloadSize(prefix.data(), length);
            if (size == length) accepted.push_back(length);
            // An ELF image's or a bundle's extent is the one the ELF layer
            // or the bundle reader gives over the same bytes.
            if (vqc::elf::IsElfMagic(bytes.data(), bytes.size())) {
                EXPECT_EQ(size, vqc::elf::ElfSize(prefix.data(), length)) << length;
            } else if (vqc::CodeObject::IsOffloadBundle(bytes.data(), bytes.size())) {
                vqc::OffloadBundle bundle;
                const bool read = vqc::CodeObject::ReadOffloadBundle(prefix.data(), length, bundle) == 0;
                EXPECT_EQ(size, read ? bundle.extent : 0u) << length;
            }
        }
        EXPECT_EQ(accepted, std::vector<size_t>{bytes.size()});
        const bool wrapped = kind.bytes.compare(0, 4, "\xDE\xC0\x17\x0B") == 0;
        for (const std::string& tail : {std::string(1, '\0'), std::string(4, '\0'), std::string(64, 'Z'), bytes}) {
            const std::string grown = bytes + tail;
            // Zeros that bring wrapped bitcode to a multiple of 16 bytes are
            // the padding LLVM's writer adds, taken with it.
            const bool padding = wrapped && tail.find_first_not_of('\0') == std::string::npos && tail.size() < 16 &&
                                 grown.size() % 16 == 0;
            EXPECT_EQ(cachePayloadSize(grown.data(), grown.size()) == grown.size(), padding)
                << "grown by " << tail.size();
        }
    }

    // What the cache never stores, and bytes of no kind.
    const std::string& wrapped = vqtest::storedPayloadKinds().front().bytes;
    std::string unwrappedMagic = wrapped;
    unwrappedMagic[20] = 'X';
    const std::string none[] = {
        "!<arch>\n" + std::string(100, ' '),
        "plain text, no header at all",
        unwrappedMagic,
        vqtest::ccob(vqtest::zstdCompress("bundle"), 6, vqtest::CcobHeader{2, 1, 0, 0}),
        std::string("BC\xC0\xDE", 4),
        std::string("BC\xC0\xDE", 4) + std::string(64, '\0'),
    };
    for (const std::string& bytes : none) EXPECT_EQ(cachePayloadSize(bytes.data(), bytes.size()), 0u) << bytes;
}

// Through the files: a stored result of each kind is found whole; cut
// inside or grown it is an invalid file, a miss, removed with cleaning on.
TEST_F(BinaryCacheTest, PayloadsCutOrGrownAreInvalidFiles) {
    const std::vector<vqtest::PayloadKind>& kinds = vqtest::storedPayloadKinds();
    vqtest::LogCapture quiet;  // the bundle reader names the field a cut bundle breaks
    CacheSettings settings(cacheDir_, "ON");
    CacheBuild build;
    build.add("__global__ void k() {}", vqcDataTypeSourceCode, "k.cu");
    build.command = {"zado", "--device-bc"};
    BinaryCache writer(build.inputs(), build.command);
    const size_t H = writer.expectedHeaderSize();
    for (const vqtest::PayloadKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(save(writer, kind.bytes));
        const std::string path = writer.cacheFilePath();
        const std::string whole = vqtest::readText(path);
        EXPECT_EQ(find(build).bytes, kind.bytes);
        const std::string damaged[] = {
            whole.substr(0, whole.size() - 1),
            whole.substr(0, H + kind.bytes.size() / 2),
            whole + std::string(16, '\0'),  // more than wrapped bitcode's zero padding
            whole + kind.bytes,
        };
        for (const std::string& bytes : damaged) {
            ASSERT_TRUE(vqtest::writeText(path, bytes));
            Found found = find(build);
            EXPECT_FALSE(found.hit) << bytes.size() - H;
            EXPECT_EQ(found.bytes, "");
            EXPECT_FALSE(vqtest::pathExists(path)) << bytes.size() - H;
        }
    }
}

// LLVM's bitcode writer pads wrapped bitcode with zeros to a multiple of 16
// bytes and leaves the padding out of the wrapper's size field. Such a
// result is a hit, padding and all, and its file stays; padding that is not
// zero, or runs short of or past the multiple of 16, makes an invalid file.
TEST_F(BinaryCacheTest, WrappedBitcodePaddedAsLlvmWritesIt) {
    // clang-14 wraps bitcode for targets whose objects are Mach-O. The
    // module's names move its size, so that some of these are padded.
    ASSERT_TRUE(vqtest::toolRuns(vqtest::kClang));
    TempDir work;
    std::string llvmPadded;
    for (int n = 1; n <= 8 && llvmPadded.empty(); ++n) {
        ASSERT_TRUE(vqtest::writeText(work.file("k.c"), "int f" + std::string(n, 'x') + "(int v) { return v + 1; }\n"));
        vqtest::RunOptions options;
        options.cwd = work.path();
        const vqtest::RunResult run = vqtest::run(
            {vqtest::kClang, "-target", "arm64-apple-macos", "-c", "-emit-llvm", "-o", "k.bc", "k.c"}, options);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = vqtest::readText(work.file("k.bc"));
        ASSERT_GT(bytes.size(), 22u);
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= uint32_t(static_cast<unsigned char>(bytes[12 + i])) << (8 * i);
        ASSERT_EQ(bytes.size() % 16, 0u);
        ASSERT_LE(size + 20u, bytes.size());
        ASSERT_GT(size + 20u + 16u, bytes.size());
        if (size + 20u < bytes.size()) llvmPadded = bytes;
    }
    ASSERT_FALSE(llvmPadded.empty()) << "clang-14 padded none of its wrapped bitcode";

    // The stand-in's kind of result, padded by 12, 8 and 4 bytes, and at
    // a multiple of 16 already.
    auto wrapped = [](size_t end) { return vqtest::cachePayload(std::string(end - 22, 'b')); };
    struct Row {
        std::string name;
        std::string bytes;
        bool hit;
    } rows[] = {
        {"as clang-14 writes it", llvmPadded, true},
        {"unpadded", wrapped(100), true},
        {"padded by 12", wrapped(100) + std::string(12, '\0'), true},
        {"padded by 8", wrapped(104) + std::string(8, '\0'), true},
        {"padded by 4", wrapped(108) + std::string(4, '\0'), true},
        {"at a multiple of 16", wrapped(112), true},
        {"padding not zero", llvmPadded.substr(0, llvmPadded.size() - 1) + '\x01', false},
        {"padding short", wrapped(100) + std::string(8, '\0'), false},
        {"padding past 16", wrapped(100) + std::string(28, '\0'), false},
        {"padding of a multiple of 16", wrapped(112) + std::string(16, '\0'), false},
    };
    CacheSettings settings(cacheDir_, "ON");
    CacheBuild build;
    build.add("__global__ void k() {}", vqcDataTypeSourceCode, "k.cu");
    build.command = {"zado", "--device-bc"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cachePayloadSize(row.bytes.data(), row.bytes.size()) == row.bytes.size(), row.hit);
        BinaryCache writer(build.inputs(), build.command);
        ASSERT_TRUE(save(writer, row.bytes));
        const Found found = find(build);
        EXPECT_EQ(found.hit, row.hit);
        EXPECT_EQ(found.bytes, row.hit ? row.bytes : "");
        EXPECT_EQ(vqtest::pathExists(writer.cacheFilePath()), row.hit);
    }
}

// A FIFO planted at a lock or temporary name fails that step at once, with
// one err line naming it: no open waits for the other end.
TEST_F(BinaryCacheTest, FifosAtCacheNamesFailTheirStepWithoutWaiting) {
    CacheBuild build;
    build.add("__global__ void k() {}", vqcDataTypeSourceCode, "k.cu");
    build.command = {"zado", "--device-bc"};
    const std::string payload = vqtest::cachePayload("RESULT");
    std::string path, md5;
    {
        CacheSettings settings(cacheDir_);
        BinaryCache cache(build.inputs(), build.command);
        ASSERT_TRUE(save(cache, payload));
        path = cache.cacheFilePath();
        md5 = cache.getCompoundMd5();
    }

    // At the file's lock: a miss, and a save that does not happen.
    const std::string lock = path + ".lock";
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
    {
        CacheSettings settings(cacheDir_);
        LogCapture log;
        Found found;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(lock, [&] { found = find(build); }));
        EXPECT_FALSE(found.hit);
        bool saved = true;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(lock, [&] { saved = save(build, vqtest::cachePayload("OTHER")); }));
        EXPECT_FALSE(saved);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>(2, notRegularLine("lockfile", lock)));
    }
    ASSERT_EQ(unlink(lock.c_str()), 0);
    {
        CacheSettings settings(cacheDir_);
        EXPECT_EQ(find(build).bytes, payload);  // the file as it was
    }

    // At the temporary file: unlinked under the lock, the file made anew.
    const std::string temporary = path + ".tmp";
    ASSERT_EQ(mkfifo(temporary.c_str(), 0644), 0);
    {
        CacheSettings settings(cacheDir_);
        LogCapture log;
        const std::string next = vqtest::cachePayload("NEXT");
        bool saved = false;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(temporary, [&] { saved = save(build, next); }));
        EXPECT_TRUE(saved);
        EXPECT_FALSE(vqtest::pathExists(temporary));
        EXPECT_EQ(find(build).bytes, next);
        EXPECT_TRUE(log.at(vqlog::err).empty());
    }

    // At another compiler version's lock, met while stale names go
    // (cleaning on, this build's own file missing): that name stays.
    const std::string stale = cacheDir_ + "/" + md5 + "_0.9.cache";
    ASSERT_TRUE(vqtest::writeText(stale, "old"));
    ASSERT_EQ(mkfifo((stale + ".lock").c_str(), 0644), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    {
        CacheSettings settings(cacheDir_, "ON");
        LogCapture log;
        Found found;
        EXPECT_TRUE(vqtest::endsWithoutWaitingOn(stale + ".lock", [&] { found = find(build); }));
        EXPECT_FALSE(found.hit);
        EXPECT_TRUE(vqtest::pathExists(stale));
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{notRegularLine("lockfile", stale + ".lock")});
    }
}

// Lock files are made only for names that were found or saved: look-ups of
// names never saved leave the folder as it was.
TEST_F(BinaryCacheTest, LockFilesOnlyForNamesFoundOrSaved) {
    CacheSettings settings(cacheDir_, "ON");
    ASSERT_EQ(createDir(cacheDir_), 0);
    CacheBuild build;
    build.add("never saved");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(find(build).hit);
    char* data = nullptr;
    size_t size = 0;
    EXPECT_FALSE(LoadDataFromFileWithLock(&data, &size, (cacheDir_ + "/none").c_str()));
    EXPECT_EQ(listNames(cacheDir_, ""), std::vector<std::string>{});

    BinaryCache cache(build.inputs(), build.command);
    ASSERT_TRUE(save(cache, vqtest::cachePayload("saved")));
    EXPECT_TRUE(find(build).hit);
    EXPECT_EQ(listNames(cacheDir_, ""),
              (std::vector<std::string>{cache.getCacheFileName(), cache.getCacheFileName() + ".lock"}));
}

// Other files of the same digest (another compiler version) go at a miss,
// with clean "ON" only, and only when their lock is free.
TEST_F(BinaryCacheTest, StaleNamesGoAtAMissWhenCleaningIsOn) {
    CacheBuild build;
    build.add("source");
    std::string md5, current;
    {
        CacheSettings settings(cacheDir_);
        BinaryCache cache(build.inputs(), build.command);
        ASSERT_TRUE(save(cache, vqtest::cachePayload("current")));
        md5 = cache.getCompoundMd5();
        current = cache.getCacheFileName();
    }
    const std::string stale = md5 + "_0.9.cache", busy = md5 + "_0.8.cache", other = std::string(32, 'f') + "_0.9.cache",
                      underscore = "_" + md5 + ".cache", folder = md5 + "_dir.cache";
    for (const std::string& name : {stale, busy, other, underscore}) {
        ASSERT_TRUE(vqtest::writeText(cacheDir_ + "/" + name, "old"));
    }
    ASSERT_EQ(mkdir((cacheDir_ + "/" + folder).c_str(), 0755), 0);
    const int held = open((cacheDir_ + "/" + busy + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    const std::vector<std::string> all = listNames(cacheDir_, ".cache");
    {
        // A hit opens its file by name and lists nothing.
        CacheSettings settings(cacheDir_, "ON");
        EXPECT_TRUE(find(build).hit);
        EXPECT_EQ(listNames(cacheDir_, ".cache"), all);
    }
    ASSERT_EQ(unlink((cacheDir_ + "/" + current).c_str()), 0);
    {
        CacheSettings settings(cacheDir_, "on");  // not "ON"
        EXPECT_FALSE(find(build).hit);
        EXPECT_EQ(listNames(cacheDir_, ".cache").size(), all.size() - 1);
    }
    {
        CacheSettings settings(cacheDir_, "ON");
        EXPECT_FALSE(find(build).hit);
    }
    std::vector<std::string> left = {busy, other, underscore};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listNames(cacheDir_, ".cache"), left);
    EXPECT_TRUE(vqtest::pathExists(cacheDir_ + "/" + folder));
    close(held);
}

// ---- File and folder helpers ----

TEST(BinaryCacheHelpers, FoldersAndListing) {
    TempDir tmp;
    std::string missing = tmp.file("a/b"), file = tmp.file("f.cache");
    EXPECT_FALSE(checkDir(missing));
    EXPECT_EQ(createDir(missing), 0);
    EXPECT_EQ(createDir(missing), 1);
    EXPECT_TRUE(checkDir(missing));
    ASSERT_TRUE(vqtest::writeText(file, "x"));
    EXPECT_FALSE(checkDir(file));
    std::string under = file + "/sub";
    EXPECT_EQ(createDir(under), -1);

    ASSERT_TRUE(vqtest::writeText(tmp.file(".cache"), ""));
    ASSERT_TRUE(vqtest::writeText(tmp.file("g.cache.lock"), ""));
    ASSERT_EQ(mkdir(tmp.file("d.cache").c_str(), 0755), 0);
    ASSERT_EQ(symlink("f.cache", tmp.file("l.cache").c_str()), 0);
    std::vector<std::string> names = {"left over"};
    EXPECT_TRUE(getAssignDirAllFilesName(tmp.path().c_str(), ".cache", names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".cache", "f.cache", "l.cache"}));
    EXPECT_FALSE(getAssignDirAllFilesName(missing.append("/none").c_str(), ".cache", names));
    EXPECT_TRUE(names.empty());

    size_t size = 0;
    EXPECT_TRUE(getFileSize(file.c_str(), size));
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(getFileSize(tmp.file("none").c_str(), size));
    EXPECT_EQ(deleteFile(file), 0);
    EXPECT_NE(deleteFile(file), 0);
}

TEST(BinaryCacheHelpers, LocksDigestsAndSmallParsers) {
    TempDir tmp;
    const std::string path = tmp.file("data");
    ASSERT_TRUE(vqtest::writeText(path, "abc"));
    std::string md5;
    ASSERT_TRUE(getFileMd5(path.c_str(), md5));
    EXPECT_EQ(md5, "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_TRUE(vqtest::writeText(path, std::string(40000, 'a')));  // over several chunks
    ASSERT_TRUE(getFileMd5(path.c_str(), md5));
    EXPECT_EQ(md5, "15725c9aaac02fda4d458ad5416f6992");
    EXPECT_FALSE(getFileMd5(tmp.file("none").c_str(), md5));
    // Only regular files are measured, digested or read; a FIFO is never
    // waited on.
    const std::string fifo = tmp.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    bool digested = true, measured = true, loaded = true;
    size_t fifoSize = 0;
    char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(vqtest::endsWithoutWaitingOn(fifo, [&] {
        digested = getFileMd5(fifo.c_str(), md5);
        measured = getFileSize(fifo.c_str(), fifoSize);
        loaded = LoadDataFromFileWithLock(&data, &size, fifo.c_str());
    }));
    EXPECT_FALSE(digested);
    EXPECT_FALSE(measured);
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(getFileMd5(tmp.path().c_str(), md5));
    EXPECT_FALSE(getFileSize(tmp.path().c_str(), fifoSize));

    ASSERT_TRUE(LoadDataFromFileWithLock(&data, &size, path.c_str()));
    EXPECT_EQ(size, 40000u);
    EXPECT_EQ(data[40000], '\0');
    free(data);
    EXPECT_TRUE(vqtest::pathExists(path + ".lock"));
    EXPECT_FALSE(LoadDataFromFileWithLock(&data, &size, tmp.file("none").c_str()));

    // Locks are per open file: a second open of the lock file is refused
    // while the first holds it.
    const int a = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC), b = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(waitlock_fd(a));
    EXPECT_FALSE(trylock_fd(b));
    EXPECT_TRUE(unlock_fd(a));
    EXPECT_TRUE(trylock_fd(b));
    close(a);
    close(b);

    struct Row {
        const char* text;
        bool ok;
        uint64_t value;
    } rows[] = {{"12MB", true, 12}, {"0", true, 0}, {"18446744073709551615", true, UINT64_MAX},
                {"18446744073709551616", false, 0}, {"", false, 0}, {"MB", false, 0}, {"-1", false, 0}};
    for (const Row& row : rows) {
        uint64_t value = 7;
        EXPECT_EQ(memorySizeConversion(row.text, value), row.ok) << row.text;
        EXPECT_EQ(value, row.ok ? row.value : 7u) << row.text;
    }
    std::string user;
    EXPECT_TRUE(getUserName(user));
    EXPECT_FALSE(user.empty());
}

}  // namespace
