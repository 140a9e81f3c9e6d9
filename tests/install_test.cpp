// The install of this build into a fresh prefix, and a program built
// against what it installed, through the CMake package and through
// pkg-config, then run against the installed library (in a cross build the
// program is of the build's target, run like the tests themselves). The
// install writes nothing into the build tree: it runs the build's install
// script with its manifest put in the test's own folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = VQC_BINARY_DIR;
const std::string kSource = VQC_SOURCE_DIR;
const std::string kConsumer = kSource + "/tests/install_consumer";
// The consumers are built for the machine the library was built for: with
// the build's C++ compiler and, in a cross build, its CMake toolchain file.
const std::string kCompiler = VQC_CONSUMER_CXX;
const std::string kToolchainFile = VQC_CONSUMER_TOOLCHAIN_FILE;

// A sanitizer build installs an instrumented library; its consumers need
// the same run-time support.
std::vector<std::string> sanitizerFlags() {
#if defined(__SANITIZE_ADDRESS__)
    return {"-fsanitize=address,undefined"};
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return {"-fsanitize=address,undefined"};
#endif
#endif
    return {};
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Files under the folder, as paths relative to it.
std::set<std::string> filesUnder(const std::string& dir) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), dir).string());
    }
    return files;
}

// What `cmake --install kBuild --prefix prefix` does, but with the list of
// installed files ("install_manifest.txt", which the build's script writes
// into the build tree) written into `scratch`: a copy of the top-level
// install script that differs only in that path. The subfolders' scripts
// it includes write no manifest.
vqtest::RunResult install(const std::string& prefix, const std::string& scratch) {
    std::string script = vqtest::readText(kBuild + "/cmake_install.cmake");
    const std::string manifest = "file(WRITE \"" + kBuild + "/${CMAKE_INSTALL_MANIFEST}\"";
    const size_t at = script.find(manifest);
    if (at == std::string::npos || script.find(manifest, at + 1) != std::string::npos) {
        return {-1, "", "the install script writes its manifest elsewhere:\n" + script};
    }
    script.replace(at, manifest.size(), "file(WRITE \"" + scratch + "/${CMAKE_INSTALL_MANIFEST}\"");
    const std::string copy = scratch + "/cmake_install.cmake";
    if (!vqtest::writeText(copy, script)) return {-1, "", "cannot write " + copy};
    return vqtest::runMerged({"cmake", "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P", copy});
}

// The build tree as an install could change it: every entry (folders
// too) by its path, and the files of the top folder, where the manifest
// would go, with their times of last change. CTest's own folder is left
// out: it writes there while the tests run.
std::set<std::string> buildTreeState() {
    std::set<std::string> state;
    fs::recursive_directory_iterator it(kBuild), end;
    for (; it != end; ++it) {
        const std::string path = fs::relative(it->path(), kBuild).string();
        if (path == "Testing") {
            it.disable_recursion_pending();
            continue;
        }
        state.insert(path);
        if (it.depth() == 0 && it->is_regular_file()) {
            state.insert(path + " changed " + std::to_string(it->last_write_time().time_since_epoch().count()));
        }
    }
    return state;
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        prefix_ = tmp_.file("prefix");
        const std::string scratch = tmp_.file("install");
        fs::create_directories(scratch);
        const std::set<std::string> before = buildTreeState();
        const vqtest::RunResult r = install(prefix_, scratch);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(vqtest::pathExists(scratch + "/install_manifest.txt"));
        std::vector<std::string> changed;
        const std::set<std::string> after = buildTreeState();
        std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                      std::back_inserter(changed));
        EXPECT_EQ(changed, std::vector<std::string>{}) << "the install changed the build tree";
        // The platform provides the support library; here the build's
        // stand-in, in a folder of its own so nothing else of the build is
        // found beside it.
        platform_ = tmp_.file("platform");
        fs::create_directories(platform_);
        fs::create_symlink(kBuild + "/libvqanalyzer.so.1.10", platform_ + "/libvqanalyzer.so.1.10");
    }

    // The linker looks for the library's own dependencies there too: a
    // native one through LD_LIBRARY_PATH, a cross linker only where told.
    std::vector<std::string> linkEnv() const { return {"LD_LIBRARY_PATH=" + platform_}; }
    std::vector<std::string> linkFlags() const {
        if (kToolchainFile.empty()) return {};
        return {"-Wl,-rpath-link," + platform_};
    }

    // Runs the consumer; it must have loaded the installed library.
    void runConsumer(const std::string& program) const {
        const vqtest::RunResult r =
            vqtest::runMerged({program}, {"", {"LD_LIBRARY_PATH=" + prefix_ + "/lib:" + platform_,
                                               // no toolchain here: vqcInit probes nothing
                                               "TOVU_DEVICE_IMAGE_CHECK=1"}});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "library " + prefix_ + "/lib/libvqcompiler.so\n");
    }

    vqtest::TempDir tmp_;
    std::string prefix_;
    std::string platform_;
};

TEST_F(Install, TheLibraryHeadersAndPackageFilesAndNothingElse) {
    std::set<std::string> want = {"lib/libvqcompiler.so", "lib/cmake/vqcompiler/vqcompilerConfig.cmake",
                                  "lib/cmake/vqcompiler/vqcompilerConfigVersion.cmake",
                                  "lib/pkgconfig/vqcompiler.pc"};
    for (const std::string& header : filesUnder(kSource + "/include/vqc")) {
        want.insert("include/vqc/" + header);
        EXPECT_EQ(vqtest::readText(prefix_ + "/include/vqc/" + header),
                  vqtest::readText(kSource + "/include/vqc/" + header))
            << header;
    }
    // Never the support-library stand-in: the platform's own goes by that
    // name, and ours must not shadow it.
    EXPECT_EQ(filesUnder(prefix_), want);
}

TEST_F(Install, ConsumerBuiltWithTheCMakePackage) {
    const std::string build = tmp_.file("cmake-build");
    std::vector<std::string> argv = {"cmake", "-S", kConsumer, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix_,
                                     "-DCMAKE_CXX_FLAGS=" + joined(sanitizerFlags())};
    if (!kToolchainFile.empty()) {
        argv.push_back("-DCMAKE_TOOLCHAIN_FILE=" + kToolchainFile);
        argv.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + joined(linkFlags()));
    }
    vqtest::RunResult r = vqtest::runMerged(argv, {"", linkEnv()});
    ASSERT_EQ(r.status, 0) << r.out;
    r = vqtest::runMerged({"cmake", "--build", build}, {"", linkEnv()});
    ASSERT_EQ(r.status, 0) << r.out;
    runConsumer(build + "/vqc_consumer");
}

TEST_F(Install, ConsumerBuiltWithPkgConfig) {
    vqtest::RunResult r = vqtest::run({"pkg-config", "--cflags", "--libs", "vqcompiler"},
                                      {"", {"PKG_CONFIG_PATH=" + prefix_ + "/lib/pkgconfig"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string program = tmp_.file("pkg-config-consumer");
    std::vector<std::string> argv = {kCompiler, "-std=c++17", kConsumer + "/consumer.cpp", "-o", program};
    for (const std::string& flag : sanitizerFlags()) argv.push_back(flag);
    for (const std::string& flag : words(r.out)) argv.push_back(flag);
    for (const std::string& flag : linkFlags()) argv.push_back(flag);
    r = vqtest::runMerged(argv, {"", linkEnv()});
    ASSERT_EQ(r.status, 0) << r.out;
    runConsumer(program);
}

}  // namespace
