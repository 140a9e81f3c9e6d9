// The binary cache shared by processes: workers killed at any byte of a
// save, a storm of workers on one folder, and a real compile found by
// another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/binary_cache_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/toolchain.h"
#include "support/waiting.h"
#include "utils/binaryCache.h"

using vqtest::CacheBuild;
using vqtest::CacheSettings;
using vqtest::Child;
using vqtest::RunOptions;
using vqtest::TempDir;

namespace {

constexpr int kKilled = 128 + SIGKILL;

class BinaryCacheProcesses : public ::testing::Test {
protected:
    BinaryCacheProcesses() { options_.env = vqtest::cacheEnvironment(cacheDir_); }

    // Runs the worker to its end; its output goes to the test's log file.
    int worker(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {vqtest::cacheWorkerPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, options_, log_);
        EXPECT_TRUE(child.started()) << child.error();
        return child.wait();
    }

    // Every lock file of the folder can be taken at once.
    void expectLocksFree() {
        std::vector<std::string> locks;
        ASSERT_TRUE(getAssignDirAllFilesName(cacheDir_.c_str(), ".lock", locks));
        for (const std::string& name : locks) {
            const int fd = open((cacheDir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0) << name;
            EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << name;
            close(fd);
        }
    }

    std::string workerLog() const { return vqtest::readText(log_); }

    TempDir tmp_;
    std::string cacheDir_ = tmp_.file("cache");
    std::string log_ = tmp_.file("worker.log");
    RunOptions options_;
};

// A worker killed at a byte of each header field, in the payload, or just
// before the rename: a new file is never seen, an existing one still read.
TEST_F(BinaryCacheProcesses, KilledSaveLeavesTheFormerStateWhole) {
    const int key = 0;  // over 1 MiB
    size_t H = 0, total = 0;
    {
        CacheSettings settings(cacheDir_);
        CacheBuild build;
        vqtest::workerKeyBuild(key, build);
        BinaryCache cache(build.inputs(), build.command);
        H = cache.expectedHeaderSize();
        total = H + vqtest::workerKeyPayload(key).size();
    }
    // One input: H = 104 + 128 + S, the command length field at H - S - 8.
    ASSERT_GT(H, 232u);
    const size_t S = H - 232;
    struct Row {
        const char* field;
        size_t at;
    } rows[] = {
        {"library count", 4},       {"library length", 12},   {"library digest", 30},
        {"input count", 90},        {"input head", 150},      {"command length", H - S - 4},
        {"command", H - 2},         {"payload start", H + 1}, {"payload middle", H + (total - H) / 2},
        {"all written", total},     {"before the rename", total * 10},
    };
    for (bool existing : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.field) + (existing ? " over an existing file" : ""));
            std::string path;
            if (existing) {
                ASSERT_EQ(worker({"save", std::to_string(key)}), 0) << workerLog();
            }
            // The file saved over holds another key's bytes: a rename that
            // happened would show.
            EXPECT_EQ(worker({"save", std::to_string(key), "--payload-of", "1", "--kill-at-byte",
                              std::to_string(row.at)}),
                      kKilled)
                << workerLog();
            EXPECT_EQ(worker({"find", std::to_string(key)}), existing ? 0 : 1) << workerLog();
            expectLocksFree();
            std::vector<std::string> names;
            getAssignDirAllFilesName(cacheDir_.c_str(), ".cache", names);
            EXPECT_EQ(names.size(), existing ? 1u : 0u);
            for (const std::string& name : names) unlink((cacheDir_ + "/" + name).c_str());
        }
    }
}

// Sixteen workers on one folder, some killed on the way: every key is then
// a correct hit or a miss, and no lock is left held.
TEST_F(BinaryCacheProcesses, StormOfWorkersWithKills) {
    constexpr int kWorkers = 16;
    // Kills spread over the run, while the others go on: each of these
    // workers is killed as it begins its n-th save (it marks that moment in
    // a file).
    const int killed[] = {3, 7, 11, 14};
    const int killedAtSave[] = {1, 3, 6, 10};
    auto mark = [&](int w) { return tmp_.file("worker" + std::to_string(w) + ".saving"); };
    std::vector<std::unique_ptr<Child>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        std::vector<std::string> argv = {vqtest::cacheWorkerPath(), "storm", std::to_string(1000 + w), "1000"};
        const int* k = std::find(std::begin(killed), std::end(killed), w);
        if (k != std::end(killed)) {
            argv.insert(argv.end(), {"--mark-save", std::to_string(killedAtSave[k - killed]), mark(w)});
        }
        workers.push_back(std::make_unique<Child>(argv, options_, log_));
        ASSERT_TRUE(workers.back()->started()) << workers.back()->error();
    }
    for (int w : killed) {
        EXPECT_TRUE(vqtest::whenWritten(tmp_.path(), [&] { return vqtest::pathExists(mark(w)); })) << "worker " << w;
        workers[w]->signal(SIGKILL);
    }
    for (int w = 0; w < kWorkers; ++w) {
        const int status = workers[w]->wait();
        const bool wasKilled = std::find(std::begin(killed), std::end(killed), w) != std::end(killed);
        if (wasKilled) {
            EXPECT_TRUE(status == kKilled || status == 0) << "worker " << w << ": " << status;
        } else {
            EXPECT_EQ(status, 0) << "worker " << w << "\n" << workerLog();
        }
    }
    for (int key = 0; key < vqtest::kWorkerKeys; ++key) {
        const int found = worker({"find", std::to_string(key)});
        EXPECT_TRUE(found == 0 || found == 1) << "key " << key << ": " << found << "\n" << workerLog();
    }
    expectLocksFree();
}

// A real compile by the driver stand-in, saved by this process and found
// by another with the same bytes.
TEST_F(BinaryCacheProcesses, RealCompileFoundByAnotherProcess) {
    const std::string source = tmp_.file("k.cu");
    ASSERT_TRUE(vqtest::writeText(source, "__global__ void scale(float* p, float f) { p[0] *= f; }\n"));
    const std::vector<std::string> route = {vqtest::toolchainProgram("zado"), "-x", "tovu", "--device-bc"};
    std::vector<std::string> args(route.begin() + 1, route.end());
    args.insert(args.end(), {source, "-o", tmp_.file("k.bc")});
    vqtest::RunResult compiled = vqtest::runDriver(tmp_.path(), "zado", args);
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    const std::string result = vqtest::readText(tmp_.file("k.bc"));
    ASSERT_FALSE(result.empty());

    {
        CacheSettings settings(cacheDir_);
        CacheBuild build;
        build.addFile(source);
        build.command = route;
        BinaryCache cache(build.inputs(), build.command);
        std::string found;
        EXPECT_FALSE(vqtest::findResult(cache, found));
        EXPECT_TRUE(vqtest::saveResult(cache, result));
    }
    std::vector<std::string> findArgs = {"find-file", source, tmp_.file("k.bc")};
    findArgs.insert(findArgs.end(), route.begin(), route.end());
    EXPECT_EQ(worker(findArgs), 0) << workerLog();
    // Another command is another key.
    findArgs.push_back("-O0");
    EXPECT_EQ(worker(findArgs), 1) << workerLog();
}

}  // namespace
