// What reading a caller's file costs, counted through the io shim
// (support/io_shim.h): classification reads the headers that tell the
// file's kind, never the whole file, and a module load reads a file it
// keeps once, whole. Files of a gibibyte are sparse (a hole after a small
// head), so making and reading them is cheap.
//
// Allocations are watched too: the shim also wraps malloc, calloc and
// realloc, and the suite's operator new (support/failing_new.h) takes its
// memory from malloc, so the largest request the library makes while a
// call runs is seen below.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bundle_writer.h"
#include "support/failing_new.h"
#include "support/files.h"
#include "support/io_shim.h"
#include "support/log_capture.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"

namespace {

using vqtest::LogCapture;
using vqtest::TempDir;

constexpr long long kMiB = 1 << 20;
constexpr long long kGiB = 1 << 30;

// What a call read and the largest allocation it asked for.
struct Cost {
    long long bytesRead = 0;
    size_t largestAllocation = 0;
};

template <typename Call>
Cost costOf(Call call, const vqtest::io::Faults& faults = {}) {
    {
        const vqtest::io::Armed armed(faults);
        call();
    }
    const vqtest::io::Counters counters = vqtest::io::counters();
    return {counters.bytesRead, counters.largestAllocation};
}

// `head`, then a hole up to `size` bytes.
void writeSparse(const std::string& path, const std::string& head, off_t size) {
    ASSERT_TRUE(vqtest::writeText(path, head));
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

class CallerFileReads : public ::testing::Test {
protected:
    void SetUp() override {
        vqtest::setReaderFlags();
        ASSERT_EQ(vqtest::libraryDevicesReady(), VQC_STATUS_SUCCESS);
    }

    vqtest::SavedFlags flags_;
    TempDir dir_;
};

// A device executable and an archive, each its magic and headers followed
// by a hole up to a gibibyte, and a fat binary whose second entry has a
// triple of a gibibyte (the hole; no device's code has so long a name).
// Adding any of them to a link reads less than a mebibyte and allocates no
// more; so does the module load of the archive, which is refused. The
// module load of the executable reads the file once, whole, and loads it.
TEST_F(CallerFileReads, FilesOfAGibibyteAreClassifiedByTheirHeaders) {
    const std::string executable = dir_.file("executable");
    const std::string archive = dir_.file("archive");
    const std::string fatBinary = dir_.file("fat binary");
    writeSparse(executable, vqtest::deviceCode(), kGiB);
    writeSparse(archive, "!<arch>\n", kGiB);
    vqtest::BundleEntry longTriple{"host", ""};
    longTriple.tripleSize = kGiB;
    writeSparse(fatBinary, vqtest::writeBundle({{vqtest::pzcTriple("vorta1000"), "code"}, longTriple}),
                kGiB + kMiB);

    for (const auto& [path, type] : {std::make_pair(executable, vqcJitInputDeviceObject),
                                     std::make_pair(archive, vqcJitInputLibrary),
                                     std::make_pair(fatBinary, vqcJitInputFatbinary)}) {
        SCOPED_TRACE(path);
        vqLinkState_t state = nullptr;
        ASSERT_EQ(vqcLinkCreate(0, nullptr, nullptr, &state), VQC_STATUS_SUCCESS);
        LogCapture log;
        vqc_status_t status = VQC_STATUS_ERROR_UNKNOWN;
        const Cost cost = costOf([&] { status = vqcLinkAddFile(state, type, path.c_str(), 0, nullptr, nullptr); });
        EXPECT_EQ(status, VQC_STATUS_SUCCESS);
        EXPECT_LT(cost.bytesRead, kMiB);
        EXPECT_LT(cost.largestAllocation, size_t(kMiB));
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{});
        EXPECT_EQ(vqcLinkDestroy(state), VQC_STATUS_SUCCESS);
    }

    {
        LogCapture log;
        vqModule_t module = nullptr;
        vqc_status_t status = VQC_STATUS_SUCCESS;
        const Cost cost = costOf([&] { status = vqcModuleLoadFile(&module, archive.c_str()); });
        EXPECT_EQ(status, VQC_STATUS_ERROR_INVALID_KERNEL_FILE);
        EXPECT_EQ(module, nullptr);
        EXPECT_LT(cost.bytesRead, kMiB);
        EXPECT_LT(cost.largestAllocation, size_t(kMiB));
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"ModuleLoad data is invalid\n"});
    }

    vqModule_t module = nullptr;
    vqc_status_t status = VQC_STATUS_ERROR_UNKNOWN;
    const Cost cost = costOf([&] { status = vqcModuleLoadFile(&module, executable.c_str()); });
    ASSERT_EQ(status, VQC_STATUS_SUCCESS);
    EXPECT_GE(cost.bytesRead, kGiB);
    EXPECT_LT(cost.bytesRead, kGiB + kMiB);
    vqFunction_t function = nullptr;
    EXPECT_EQ(vqcModuleGetFunction(&function, module, "vscale", 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(vqcModuleUnload(module), VQC_STATUS_SUCCESS);
}

// A module load reads the file it keeps a second time, whole, after the
// bounded reads that classified it, and classifies that copy again. A copy
// that comes back short, or other than what was classified (the file was
// cut or rewritten in between), is not loaded. The io shim makes the whole
// read find the end of the file, or bytes other than the file's.
TEST_F(CallerFileReads, AModuleFileThatChangesBetweenItsReadsIsNotLoaded) {
    const std::string path = dir_.file("module");
    ASSERT_TRUE(vqtest::writeText(path, vqtest::deviceCode()));
    // The bytes the bounded reads take.
    long long classified = 0;
    {
        vqc::BuildProgram build;
        vqcDataType type = vqcDataUnknown;
        size_t size = 0;
        classified = costOf([&] { EXPECT_EQ(build.GetFileType(path.c_str(), type, size), VQC_STATUS_SUCCESS); })
                         .bytesRead;
        EXPECT_EQ(type, vqcDataTypeDeviceExecutable);
    }
    ASSERT_GT(classified, 0);
    const std::string typeError = "ModuleLoad get input data type error\n";
    vqtest::io::Faults asIs, cutShort, rewritten;
    cutShort.readFailAt = classified;
    cutShort.readErrno = 0;  // the end of the file, early
    rewritten.readChangedFrom = classified;
    const struct Row {
        const char* name;
        vqtest::io::Faults faults;
        vqc_status_t status;
        std::vector<std::string> errs;
    } rows[] = {
        {"cut short", cutShort, VQC_STATUS_ERROR_INVALID_KERNEL_FILE,
         {"GetFileType input file mmap failed\n", typeError}},
        // Every byte inverted: the copy is of no known kind.
        {"rewritten", rewritten, VQC_STATUS_ERROR_INVALID_KERNEL_FILE,
         {"GetDataType input data type is unknown\n", "GetFileType input file changed while it was read\n",
          typeError}},
        // (Last: no earlier load left a copy of the file in freed memory.)
        {"as it is", asIs, VQC_STATUS_SUCCESS, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        vqModule_t module = nullptr;
        vqc_status_t status = VQC_STATUS_ERROR_UNKNOWN;
        const Cost cost = costOf([&] { status = vqcModuleLoadFile(&module, path.c_str()); }, r.faults);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(log.at(vqlog::err), r.errs);
        if (status == VQC_STATUS_SUCCESS) {
            // Read twice: the headers, then the whole file once.
            EXPECT_EQ(cost.bytesRead, classified + static_cast<long long>(vqtest::deviceCode().size()));
            EXPECT_EQ(vqcModuleUnload(module), VQC_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(module, nullptr);
        }
    }
}

}  // namespace
