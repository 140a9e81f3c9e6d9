// Host programs built as the platform's compiler builds them
// (tests/host_program): device code compiled at build time by the driver
// stand-in, the fat binary embedded with .incbin, start-up code that
// registers it with libvqcompiler.so. Each runs as a process of its own and
// must exit 0 (in the ASan build too, whose leak check runs at exit).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/toolchain.h"

namespace {

// The build's toolchain, so that vqcInit's probe of the installed LLVM
// version succeeds and logs nothing.
vqtest::RunResult runHost(const std::vector<std::string>& argv) {
    return vqtest::run(argv, {"", {"TOVU_PATH=" + vqtest::toolchainDir(), "TOVU_DEVICE_IMAGE_CHECK=0"}});
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Per device: both kernels with the offsets and sizes of their arguments
// (float* data, float factor, int n), the variable's size (int[4]). The
// program itself checks one handle per (stub, device), the same handle on
// a second look-up, and the stub back from the handle.
const char kBothDevices[] =
    "device 0 vorta1002\n"
    "  kernel _Z5scalePffi args 8@0 4@8 4@12\n"
    "  kernel _Z4fillIiEvPT_S0_j args 8@0 4@8 4@12\n"
    "  variable counter size 16\n"
    "device 1 vorta1503\n"
    "  kernel _Z5scalePffi args 8@0 4@8 4@12\n"
    "  kernel _Z4fillIiEvPT_S0_j args 8@0 4@8 4@12\n"
    "  variable counter size 16\n";

TEST(HostProgram, KernelsAndVariableOnCompatibleDevices) {
    const vqtest::RunResult r = runHost({VQC_HOST_PROGRAM});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, kBothDevices);
    EXPECT_EQ(r.err, "");
}

// One device the fat binary has no code for: digestion keeps nothing, so
// every device answers 209, each look-up with one line per device's
// architecture.
TEST(HostProgram, ADeviceWithoutCodeLeavesEveryDeviceWithout) {
    const vqtest::RunResult r = runHost({VQC_HOST_PROGRAM, "missing"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "device 0 vorta1002\n"
              "  stub scale: 209\n"
              "  stub fill<int>: 209\n"
              "  variable counter: 209\n"
              "device 1 vorta2000\n"
              "  stub scale: 209\n"
              "  stub fill<int>: 209\n"
              "  variable counter: 209\n");
    const std::string kLine1002 =
        "ErrorNoBinaryForGpu: Couldn't find vorta1002 binary for current device! Please compile using option: "
        "--offload-arch=vorta1002";
    const std::string kLine2000 =
        "ErrorNoBinaryForGpu: Couldn't find vorta2000 binary for current device! Please compile using option: "
        "--offload-arch=vorta2000";
    std::vector<std::string> noBinary;
    for (const std::string& line : lines(r.err)) {
        if (line.find("ErrorNoBinaryForGpu") != std::string::npos) noBinary.push_back(line);
    }
    ASSERT_EQ(noBinary.size(), 12u) << r.err;  // 2 devices x 3 look-ups x 2 architectures
    for (size_t i = 0; i < noBinary.size(); ++i) {
        EXPECT_NE(noBinary[i].find(i % 2 == 0 ? kLine1002 : kLine2000), std::string::npos) << noBinary[i];
    }
}

// A host library loaded after vqcInit has its fat binary digested at
// registration; once it is unloaded (its exit code unregisters), its stub
// is unknown.
TEST(HostProgram, HostLibraryLoadedAndUnloadedAfterInit) {
    const vqtest::RunResult r = runHost({VQC_HOST_PROGRAM, "library", VQC_HOST_LIBRARY});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(kBothDevices) +
                         "library stub: 0\n"
                         "library kernel _Z5scalePffi\n"
                         "library stub after dlclose: 13\n");
    EXPECT_EQ(r.err, "");
}

// A program whose exit handler unregisters after the library's registry is
// gone: the call does nothing but say so, and the process ends cleanly.
TEST(HostProgram, UnregisteringAfterTheRegistryIsGone) {
    const vqtest::RunResult r = runHost({VQC_LATE_EXIT});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "registered: yes\nunregistered after the library's exit handler\n");
    EXPECT_NE(r.err.find("__vqUnregisterFatBinary: called after the library's registry was destroyed"),
              std::string::npos)
        << r.err;
}

}  // namespace
