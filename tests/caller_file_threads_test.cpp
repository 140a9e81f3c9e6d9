// Loads of a caller's file that another thread truncates and writes again
// while they run. Whatever state of the file a load meets (empty, cut
// short, whole), it ends with a status: nothing reads the file through a
// mapping, whose pages past the file's new end would fault (SIGBUS) and
// kill the process. A fault ends this test program, which then fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/bundle_writer.h"
#include "support/code_object_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "vqc/vqc_api.h"

namespace {

using vqtest::LogCapture;
using vqtest::TempDir;

// A fat binary whose one code object, for vorta1000, holds kernel "k",
// behind 256 host entries: its entry table spans several pages, all of
// which classification reads.
std::string fatBinary() {
    vqtest::CodeObjectSpec spec;
    spec.addKernel("k");
    vqtest::Metadata md;
    md.version = std::vector<uint64_t>{2, 1};
    vqtest::KernelMeta k;
    k.name = "k";
    k.kernarg_size = 8;
    k.args = {{"p", "float*", 8, 0, "global_buffer"}};
    md.kernels.push_back(k);
    spec.addMetadata(md);
    const vqtest::Bytes code = vqtest::buildCodeObject(spec);
    std::vector<vqtest::BundleEntry> entries;
    for (int i = 0; i < 256; ++i) entries.emplace_back("host-aarch64-unknown-linux-gnu-" + std::to_string(i), "");
    entries.emplace_back(vqtest::pzcTriple("vorta1000"), std::string(code.begin(), code.end()));
    return vqtest::writeBundle(entries);
}

// Cuts the file down to `cut` bytes, then writes it whole again.
bool rewrite(int fd, const std::string& bytes, size_t cut = 0) {
    if (ftruncate(fd, static_cast<off_t>(cut)) != 0) return false;
    size_t done = cut;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One way of loading a file through the exports. `load` runs once per
// load on a loader thread and returns the load's status (`whole` when the
// file is known to stay whole meanwhile); `begin` and `end` run once per
// loader thread around its loads.
struct Loader {
    std::function<void*()> begin;
    std::function<vqc_status_t(void*, const std::string&, bool whole)> load;
    std::function<void(void*)> end;
};

// Three threads load the file a fixed number of times each while a fourth
// cuts it short (every other time to nothing) and writes it whole again,
// until they are done. Every load returns (success, or the status of what
// it met), and a load of the whole file afterwards succeeds.
void loadWhileRewritten(const Loader& loader) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    ASSERT_EQ(vqtest::libraryDevicesReady(), VQC_STATUS_SUCCESS);
    const std::string bytes = fatBinary();
    ASSERT_FALSE(bytes.empty());
    TempDir dir;
    const std::string path = dir.file("module.vqfb");
    ASSERT_TRUE(vqtest::writeText(path, bytes));
    const int writing = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writing, 0);

    // Loads enough that, read through a mapping of the file, every run
    // faults.
    constexpr int kThreads = 3, kLoads = 3000;
    LogCapture log;  // the refusals' lines
    // The writer and the loaders keep pace: the n-th rewrite waits until n
    // loads are done, and a loader's n-th load waits for the n-th rewrite,
    // so that both are at work all along, however the threads are
    // scheduled.
    std::atomic<int> loading{kThreads};
    std::atomic<int> loads{0};
    std::atomic<int> rewrites{0};
    std::atomic<bool> writeFailed{false};
    std::atomic<int> stalled{0};
    std::thread writer([&] {
        for (int round = 0; loading.load() > 0; ++round) {
            if (!vqtest::eventually([&] { return loads.load() >= round || loading.load() == 0; })) ++stalled;
            // Emptied every other time, else cut somewhere.
            const size_t cut = round % 2 == 0 ? 0 : (round * size_t(131)) % bytes.size();
            if (!rewrite(writing, bytes, cut)) {
                writeFailed = true;
                break;
            }
            rewrites.fetch_add(1);
        }
    });
    std::vector<std::thread> loaders;
    for (int t = 0; t < kThreads; ++t) {
        loaders.emplace_back([&] {
            void* state = loader.begin();
            for (int i = 0; i < kLoads; ++i) {
                if (!vqtest::eventually([&] { return rewrites.load() > i || writeFailed.load(); })) ++stalled;
                (void)loader.load(state, path, false);
                loads.fetch_add(1);
            }
            loading.fetch_sub(1);
            loader.end(state);
        });
    }
    for (std::thread& thread : loaders) thread.join();
    writer.join();
    EXPECT_FALSE(writeFailed.load());
    EXPECT_EQ(stalled.load(), 0);

    // Whole again: it loads.
    ASSERT_TRUE(rewrite(writing, bytes));
    close(writing);
    void* state = loader.begin();
    EXPECT_EQ(loader.load(state, path, true), VQC_STATUS_SUCCESS);
    loader.end(state);
}

TEST(CallerFileThreads, ModuleLoadsOfAFileRewrittenMeanwhileEndWithAStatus) {
    loadWhileRewritten({[] { return static_cast<void*>(nullptr); },
                        [](void*, const std::string& path, bool whole) {
                            vqModule_t module = nullptr;
                            const vqc_status_t status = vqcModuleLoadFile(&module, path.c_str());
                            if (status == VQC_STATUS_SUCCESS) {
                                // Meanwhile, not necessarily the whole bytes: a
                                // read that meets a cut may copy a page while the
                                // cut zeroes its tail, and a code object with a
                                // few bytes zeroed can still be read (without its
                                // kernel "k", say). Whatever was loaded answers a
                                // look-up and unloads.
                                vqFunction_t function = nullptr;
                                const vqc_status_t found = vqcModuleGetFunction(&function, module, "k", 0);
                                if (whole) {
                                    EXPECT_EQ(found, VQC_STATUS_SUCCESS);
                                }
                                if (found == VQC_STATUS_SUCCESS) {
                                    EXPECT_NE(function, nullptr);
                                }
                                EXPECT_EQ(vqcModuleUnload(module), VQC_STATUS_SUCCESS);
                            }
                            return status;
                        },
                        [](void*) {}});
}

// Each thread adds the file to a link state of its own.
TEST(CallerFileThreads, LinkInputsOfAFileRewrittenMeanwhileEndWithAStatus) {
    loadWhileRewritten({[] {
                            vqLinkState_t state = nullptr;
                            EXPECT_EQ(vqcLinkCreate(0, nullptr, nullptr, &state), VQC_STATUS_SUCCESS);
                            return static_cast<void*>(state);
                        },
                        [](void* state, const std::string& path, bool) {
                            return vqcLinkAddFile(static_cast<vqLinkState_t>(state), vqcJitInputFatbinary,
                                                  path.c_str(), 0, nullptr, nullptr);
                        },
                        [](void* state) {
                            EXPECT_EQ(vqcLinkDestroy(static_cast<vqLinkState_t>(state)), VQC_STATUS_SUCCESS);
                        }});
}

}  // namespace
