// Files named by callers that are not regular files: a FIFO, a folder,
// devices. Every place that reads or writes a caller's name refuses such a
// file at once, with its own result and an err line, and nothing waits on
// it. A module file, though, is missing only when it cannot be opened: what
// opens is found, and classification refuses it.
//
// A call that opened the FIFO for reading the blocking way would wait for a
// writer for ever. The open shim (support/open_shim.h) refuses such an open
// and records it, so the test fails at once; as a backstop each call runs
// on a thread, and one that has not come back within 20 seconds fails the
// test and is released by opening the FIFO here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/open_shim.h"
#include "support/registry.h"
#include "support/registry_fixtures.h"
#include "support/saved_flags.h"
#include "support/temp_dir.h"
#include "support/waiting.h"
#include "utils/tool.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_elf_image.h"

namespace {

using vqtest::LogCapture;
using vqtest::TempDir;
using vqtest::opens::Watch;

// The call's result, from a thread; see the top of the file.
int returnsWithoutWaiting(const std::string& path, const std::function<int()>& call) {
    int result = -1;
    EXPECT_TRUE(vqtest::endsWithoutWaitingOn(path, [&] { result = call(); })) << "still waiting on " << path;
    return result;
}

// The err line of a refusal; the mode as stat gives it.
std::string notRegular(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return "stat failed for " + path;
    char text[32];
    snprintf(text, sizeof(text), "%o", static_cast<unsigned>(info.st_mode));
    return "open " + path + " refused: not a regular file (mode 0" + text + ")\n";
}

bool isFolder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFifo(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// What a write to the name logs: nothing when it cannot be opened for
// writing at once (a folder; a FIFO that no one reads).
std::vector<std::string> writeRefusal(const std::string& path) {
    if (isFolder(path) || isFifo(path)) return {};
    return {notRegular(path)};
}

// The errno a refusal leaves.
int refusedErrno(const std::string& path) { return isFolder(path) ? EISDIR : EINVAL; }

class CallerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo(tmp_.file("fifo").c_str(), 0600), 0);  // never given a writer
        ASSERT_EQ(mkdir(tmp_.file("folder").c_str(), 0700), 0);
        // A name inside, so that no file system reports the folder's size as 0.
        ASSERT_TRUE(vqtest::writeText(tmp_.file("folder/name"), ""));
        ASSERT_TRUE(vqtest::writeText(tmp_.file("store"), ""));
    }

    // Every kind of file that is not regular, found at a caller's name.
    std::vector<std::string> notRegularFiles() const {
        return {tmp_.file("fifo"), tmp_.file("folder"), "/dev/null", "/dev/zero"};
    }

    TempDir tmp_;
};

// One row per place that opens a caller's file: the call (its result as a
// number), the result of a refusal, and the err lines it logs.
struct Opener {
    const char* name;
    std::function<int(const std::string&)> call;
    int refused;
    std::function<std::vector<std::string>(const std::string&)> lines;
};

TEST_F(CallerFiles, EveryOpenerRefusesWhatIsNotARegularFileWithoutWaiting) {
    vqtest::Registry registry;
    vqc::BuildProgram& build = registry.build;
    vqc::CODatabase& db = registry.db;
    vqc::elf::FileImage store;
    ASSERT_TRUE(store.create(tmp_.file("store")));

    const std::vector<Opener> openers = {
        {"LoadDataFromFile",
         [](const std::string& path) {
             char* data = reinterpret_cast<char*>(0x10);
             size_t size = 7;
             const bool read = LoadDataFromFile(&data, &size, path.c_str());
             // Nothing written to the outputs.
             EXPECT_EQ(data, reinterpret_cast<char*>(0x10));
             EXPECT_EQ(size, 7u);
             return int(read);
         },
         0, [](const std::string& path) { return std::vector<std::string>{notRegular(path)}; }},
        {"GetFileHandle",
         [](const std::string& path) {
             int fd = 0;
             size_t size = 0;
             const bool opened = GetFileHandle(path.c_str(), &fd, &size);
             if (opened) close(fd);
             return int(opened);
         },
         0,
         [](const std::string& path) {
             return std::vector<std::string>{notRegular(path),
                                             "open file error, errno:" + std::to_string(refusedErrno(path)) + "\n"};
         }},
        {"program built from a file",
         [&db](const std::string& path) {
             void* out = nullptr;
             size_t outSize = 0;
             const vqc_status_t status =
                 db.BuildProgramWithLock(nullptr, path.c_str(), vqcDataTypeDeviceObject, &out, &outSize);
             EXPECT_EQ(out, nullptr);
             return int(status);
         },
         VQC_STATUS_ERROR_INVALID_VALUE,
         [](const std::string& path) {
             return std::vector<std::string>{notRegular(path), "BuildProgram: cannot read " + path + "\n"};
         }},
        {"build input from a file",
         [&build](const std::string& path) {
             vqc::InputData* input = build.CreateInputData(path, "", vqcDataTypeDeviceObject, {});
             EXPECT_NE(input, nullptr);
             const bool extracted = input != nullptr && build.GetBcFromDeviceObject(input);
             build.DestroyInputData(input);
             return int(extracted);
         },
         0,
         // (The extraction's own reason goes to debug.)
         [](const std::string& path) { return std::vector<std::string>{notRegular(path)}; }},
        {"ELF store read from a file", [&store](const std::string& path) { return int(store.readFrom(path)); }, 0,
         [](const std::string& path) {
             return std::vector<std::string>{notRegular(path),
                                             std::string("Error: open failed: ") + strerror(refusedErrno(path)) +
                                                 "\n"};
         }},
        // Written, not read. A FIFO without a reader cannot be opened
        // without waiting; one with a reader, or a device, would take bytes
        // meant for a file.
        {"SaveDataToFile", [](const std::string& path) { return int(SaveDataToFile("abc", 3, path.c_str())); }, 0,
         [](const std::string& path) { return writeRefusal(path); }},
        {"AppendDataToFile", [](const std::string& path) { return int(AppendDataToFile("abc", 3, path.c_str())); },
         0, [](const std::string& path) { return writeRefusal(path); }},
        // A FIFO would take the image, or make the writes wait once its
        // buffer is full.
        {"ELF store created at a name",
         [](const std::string& path) {
             vqc::elf::FileImage image;
             return int(image.create(path));
         },
         0,
         [](const std::string& path) {
             return std::vector<std::string>{isFolder(path) ? "Error: open failed: Is a directory\n"
                                                            : "Error: open failed: not a regular file\n"};
         }},
    };
    for (const Opener& opener : openers) {
        for (const std::string& path : notRegularFiles()) {
            SCOPED_TRACE(std::string(opener.name) + " of " + path);
            LogCapture log;
            const Watch watch({path});
            EXPECT_EQ(returnsWithoutWaiting(path, [&] { return opener.call(path); }), opener.refused);
            EXPECT_EQ(log.at(vqlog::err), opener.lines(path));
            EXPECT_FALSE(watch.opens().empty()) << "opened past the shim";
            EXPECT_EQ(watch.faults(), std::vector<std::string>{});
        }
    }
}

// A module file is missing (301) only when it cannot be opened. A folder, a
// FIFO or a device opens, so it exists, logs nothing there, and is refused
// by classification; none is waited on.
TEST_F(CallerFiles, ModuleFileIsMissingOnlyWhenItCannotBeOpened) {
    vqtest::Registry registry;
    const std::string missing = tmp_.file("missing");
    // What classification logs for a name that opens but is no regular file.
    // Nothing to read (a FIFO, a device without size) is an empty file; a
    // folder (never of size 0 while it holds a name) is no file to read.
    const std::string notAFile = "GetFileType input file mmap failed\n";
    const std::string empty = "GetFileType input file size is 0\n";
    const std::string typeError = "ModuleLoad get input data type error\n";
    const struct Row {
        std::string path;
        bool exists;
        vqc_status_t status;
        std::vector<std::string> errs;
    } rows[] = {
        {tmp_.file("folder"), true, VQC_STATUS_ERROR_INVALID_KERNEL_FILE, {notAFile, typeError}},
        {tmp_.file("fifo"), true, VQC_STATUS_ERROR_INVALID_KERNEL_FILE, {empty, typeError}},
        {"/dev/null", true, VQC_STATUS_ERROR_INVALID_KERNEL_FILE, {empty, typeError}},
        {"/dev/zero", true, VQC_STATUS_ERROR_INVALID_KERNEL_FILE, {empty, typeError}},
        {missing, false, VQC_STATUS_ERROR_FILE_NOT_FOUND, {"ModuleLoad file:" + missing + " not found\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        LogCapture log;
        const Watch watch({row.path});
        EXPECT_EQ(returnsWithoutWaiting(row.path, [&] { return int(IsFileExist(row.path)); }), int(row.exists));
        EXPECT_TRUE(log.lines().empty());
        VQmod_st* module = reinterpret_cast<VQmod_st*>(0x10);
        const int status =
            returnsWithoutWaiting(row.path, [&] { return int(registry.db.ModuleLoadFile(&module, row.path.c_str())); });
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(module, nullptr);
        EXPECT_EQ(log.at(vqlog::err), row.errs);
        EXPECT_EQ(watch.faults(), std::vector<std::string>{});
    }
}

// A module file is opened twice: once to see that it exists, once to be
// read. Classification's bounded reads and the one whole read of the bytes
// that load go through that one descriptor, and the copy is classified
// again before it loads.
TEST_F(CallerFiles, AModuleFileIsReadOnceForClassificationAndLoad) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    vqtest::Registry registry({"vorta1000"});
    registry.db.Init();
    const std::string file = tmp_.file("module.vqfb");
    ASSERT_TRUE(vqtest::writeText(file, vqtest::bundleOf({{"vorta1000", vqtest::deviceCode()}})));
    VQmod_st* module = nullptr;
    {
        const Watch watch({file});
        ASSERT_EQ(registry.db.ModuleLoadFile(&module, file.c_str()), VQC_STATUS_SUCCESS);
        EXPECT_EQ(watch.opens().size(), 2u);
        EXPECT_EQ(watch.faults(), std::vector<std::string>{});
    }
    VQfunc_st* function = nullptr;
    EXPECT_EQ(registry.db.ModuleGetFunction(&function, module, "vscale", 0), VQC_STATUS_SUCCESS);
    EXPECT_EQ(registry.db.ModuleUnload(module), VQC_STATUS_SUCCESS);
}

// Descriptors that a call opens and closes itself are close-on-exec too:
// another thread may start a program while the call holds one.
TEST_F(CallerFiles, OpensInsideACallAreCloseOnExec) {
    const std::string file = tmp_.file("file");
    ASSERT_TRUE(vqtest::writeText(file, "twelve bytes"));
    vqc::BuildProgram build;
    const struct Row {
        const char* name;
        std::function<void()> call;
    } rows[] = {
        {"IsFileExist", [&] { EXPECT_TRUE(IsFileExist(file)); }},
        {"LoadDataFromFile",
         [&] {
             char* data = nullptr;
             size_t size = 0;
             EXPECT_TRUE(LoadDataFromFile(&data, &size, file.c_str()));
             free(data);
         }},
        {"GetFileType",
         [&] {
             vqcDataType type = vqcDataUnknown;
             size_t size = 0;
             const LogCapture quiet;  // the bytes are of no known kind
             EXPECT_EQ(build.GetFileType(file.c_str(), type, size), VQC_STATUS_ERROR_INVALID_IMAGE);
         }},
        {"ELF store created", [&] { EXPECT_TRUE(vqc::elf::FileImage().create(tmp_.file("created"))); }},
        {"ELF store read from a file",
         [&] {
             vqc::elf::FileImage store;
             ASSERT_TRUE(store.create(tmp_.file("store")));
             EXPECT_TRUE(store.readFrom(file));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Watch watch({tmp_.path()});
        row.call();
        EXPECT_FALSE(watch.opens().empty()) << "opened past the shim";
        EXPECT_EQ(watch.faults(), std::vector<std::string>{});
    }
}

// A terminal named by the caller never becomes the controlling terminal
// of a process that leads a session without one, as a daemon does: every
// opener asks for O_NOCTTY. Each row runs in a child that starts a session
// of its own, opens the name of a pseudo-terminal's other end, and then
// sees whether it has a controlling terminal ("/dev/tty" opens). The first
// row shows that a plain open of the name does take it.
TEST_F(CallerFiles, ATerminalNamedByTheCallerIsNeverTakenAsTheControllingOne) {
    const struct Row {
        const char* name;
        std::function<void(const char*)> open;
        bool takes;
    } rows[] = {
        {"plain open", [](const char* path) { (void)::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }, true},
        {"IsFileExist", [](const char* path) { (void)IsFileExist(path); }, false},
        {"LoadDataFromFile",
         [](const char* path) {
             char* data = nullptr;
             size_t size = 0;
             (void)LoadDataFromFile(&data, &size, path);
             free(data);
         },
         false},
        {"GetFileType",
         [](const char* path) {
             vqc::BuildProgram build;
             vqcDataType type = vqcDataUnknown;
             size_t size = 0;
             (void)build.GetFileType(path, type, size);
         },
         false},
        {"ELF store created", [](const char* path) { (void)vqc::elf::FileImage().create(path); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const char* name = ptsname(master);
        ASSERT_NE(name, nullptr);
        const std::string terminal = name;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setsid() < 0) _exit(2);
            {
                const LogCapture quiet;  // the refusals' lines
                row.open(terminal.c_str());
            }
            const int controlling = ::open("/dev/tty", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            _exit(controlling >= 0 ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(master);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), row.takes ? 1 : 0) << terminal;
    }
    // Linux hands the terminal over only to an open for reading, so the
    // writers' flag is seen at the open instead.
    const std::string file = tmp_.file("written");
    for (const auto& write : {SaveDataToFile, AppendDataToFile}) {
        const Watch watch({file});
        EXPECT_TRUE(write("x", 1, file.c_str()));
        ASSERT_FALSE(watch.opens().empty()) << "opened past the shim";
        for (const vqtest::opens::Open& open : watch.opens()) EXPECT_NE(open.flags & O_NOCTTY, 0) << open.call;
    }
}

// A regular file, also behind a link, is opened as before: close-on-exec,
// whole, and with its size.
TEST_F(CallerFiles, RegularFilesAreOpenedCloseOnExec) {
    const std::string file = tmp_.file("file");
    ASSERT_TRUE(vqtest::writeText(file, "twelve bytes"));
    ASSERT_EQ(symlink(file.c_str(), tmp_.file("link").c_str()), 0);
    for (const std::string& path : {file, tmp_.file("link")}) {
        SCOPED_TRACE(path);
        LogCapture log;
        EXPECT_TRUE(IsFileExist(path));
        int fd = -1;
        size_t size = 0;
        ASSERT_TRUE(GetFileHandle(path.c_str(), &fd, &size));
        EXPECT_EQ(size, 12u);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        fd = OpenRegularFile(path.c_str(), size);
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        const void* address = nullptr;
        ASSERT_TRUE(MemoryMapFile(path.c_str(), &address, &size));
        EXPECT_EQ(std::string(static_cast<const char*>(address), size), "twelve bytes");
        EXPECT_TRUE(MemoryUnmapFile(address, size));
        EXPECT_TRUE(log.lines().empty());
    }
    // A missing file is no refusal of its kind: nothing is logged.
    LogCapture log;
    size_t size = 0;
    EXPECT_EQ(OpenRegularFile(tmp_.file("missing").c_str(), size), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(IsFileExist(tmp_.file("missing")));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
