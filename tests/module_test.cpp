// Run-time modules: loads from files, memory, fat binaries and compressed
// artifacts, the per-module look-ups on both devices, refusals, the staged
// image, unserved devices, parent/child bookkeeping and unloading. Each
// test has its own registry; devices 0 = vorta1000, 1 = vorta1500.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/build_driver.h"
#include "support/bundle_writer.h"
#include "support/code_object_builder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/module_inputs.h"
#include "support/registry.h"
#include "support/saved_flags.h"
#include "vqanalyzer.h"
#include "vqc/vqc_api.h"
#include "vqc_build_program.h"
#include "vqc_co_database.h"
#include "vqc_dynamic_code_object.h"

namespace {

using vqc::CODatabase;
using vqc::DeviceFunction;
using vqc::ImageInfo;
using vqtest::LogCapture;
using vqtest::moduleInputs;

// "%p" of a handle, then a line feed.
std::string pointerLine(VQmod_st* module) {
    // Forty bytes hold the "%p" text of any pointer plus the line feed with room to spare, and
    // snprintf truncates rather than overruns. The result is compared byte for byte with logged
    // lines, so the format must match what the registry prints.
    char text[40];
    snprintf(text, sizeof(text), "%p\n", static_cast<void*>(module));
    return text;
}

// Builds the exact err line expected for a handle the registry does not hold. The operation is the
// phrase that follows "dynCO_map_ ", so "when ModuleUnload" with handle 0x1234 yields "can not
// find module in dynCO_map_ when ModuleUnload, module: " followed by that pointer's %p text and a
// line feed.
std::string notFound(const std::string& operation, VQmod_st* module) {
    return "can not find module in dynCO_map_ " + operation + ", module: " + pointerLine(module);
}

// Each test gets a fresh Registry with two devices and a database reference into it. Members are
// built before SetUp runs, so flags_ exists before setReaderFlags changes anything.
class ModuleTest : public ::testing::Test {
protected:
    // Order matters here. Reader flags are set before the shared inputs are first read. A
    // non-empty failure text stops SetUp, and with it the test body, before db_.Init runs.
    void SetUp() override {
        vqtest::setReaderFlags();
        ASSERT_EQ(in().failure, "");
        db_.Init();
    }

    // Static, so lambdas and loops inside tests can reach the inputs without capturing the
    // fixture.
    static const vqtest::ModuleInputs& in() { return moduleInputs(); }
    // ASSERT_EQ in a void helper returns only from add, not from the test. A failed add is
    // recorded, but the calling test keeps running.
    void add(int id, std::string arch) { ASSERT_EQ(registry_.add(id, arch), VQC_STATUS_SUCCESS); }
    // EXPECT rather than ASSERT lets the helper return a value. On failure the list comes back as
    // the call left it.
    std::vector<VQmod_st*> modules() {
        std::vector<VQmod_st*> list;
        EXPECT_EQ(db_.ModuleGetModuleList(list), VQC_STATUS_SUCCESS);
        return list;
    }
    // info starts null, so a failed call that never writes it yields null to the caller.
    ImageInfo* image(VQmod_st* m, int device) {
        ImageInfo* info = nullptr;
        EXPECT_EQ(db_.ModuleGetImageInfo(&info, m, device), VQC_STATUS_SUCCESS);
        return info;
    }
    // Starts null for the same reason: a refused load that leaves the handle alone still gives the
    // caller null.
    VQmod_st* loadFile(const std::string& file) {
        VQmod_st* m = nullptr;
        EXPECT_EQ(db_.ModuleLoadFile(&m, file.c_str()), VQC_STATUS_SUCCESS);
        return m;
    }

    // Declared first, so it is built before and destroyed after every other member.
    vqtest::SavedFlags flags_;
    vqtest::DriverEnv driver_;  // device objects and bitcode are linked by the stand-in
    // Declared before db_: members initialise in declaration order, so db_ binds to an already
    // constructed registry.
    vqtest::Registry registry_{{"vorta1000", "vorta1500"}};
    // A reference, so every fixture call goes to the registry's own database rather than a copy.
    CODatabase& db_ = registry_.db;
};

// How a module is loaded, by source.
struct Source {
    // Label shown by SCOPED_TRACE when a look-up on this source fails.
    const char* name;
    // Loads through the given database, writes the handle through the second argument and returns
    // the load's status.
    std::function<vqc_status_t(CODatabase&, VQmod_st**)> load;
    // Decides whether ModuleUnloadImage is expected to log the freeing line for this source.
    bool expanded;  // from a compressed artifact
};

// Ten ways of reaching the same kernels and variables: file, fat-binary and data loads of a
// bundle, a compressed artifact, a bundle with entries in reverse order, an executable and a
// device object. For ModuleLoadData the third argument is an option count, here 0, and the two
// nulls are the option arrays. No row passes a length.
std::vector<Source> sources() {
    const vqtest::ModuleInputs& in = moduleInputs();
    return {
        {"fat binary file", [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadFile(m, in.fatbinFile.c_str()); },
         false},
        {"vqcModuleLoadFatBinary",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadFatBinary(m, in.fatbin.data()); }, false},
        {"vqcModuleLoadData",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadData(m, in.fatbin.data(), 0, nullptr, nullptr); },
         false},
        {"compressed file",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadFile(m, in.compressedFile.c_str()); }, true},
        {"compressed memory",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadData(m, in.compressed.data(), 0, nullptr, nullptr); },
         true},
        {"reversed entries",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadData(m, in.reversed.data(), 0, nullptr, nullptr); },
         false},
        {"executable file",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadFile(m, in.executableFile.c_str()); }, false},
        {"executable memory",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadData(m, in.executable.data(), 0, nullptr, nullptr); },
         false},
        // Linked by the stand-in into a device executable, which serves
        // every device.
        {"device object file",
         [&](CODatabase& db, VQmod_st** m) { return db.ModuleLoadFile(m, in.deviceObjectFile.c_str()); }, false},
        {"device object memory",
         [&](CODatabase& db, VQmod_st** m) {
             // The device-object bytes go in with no size, like every other memory row, so the
             // load must find the object's extent itself.
             return db.ModuleLoadData(m, in.deviceObject.data(), 0, nullptr, nullptr);
         },
         false},
    };
}

// Every look-up of a loaded module, on both devices.
void expectLookUps(CODatabase& db, VQmod_st* m) {
    // SCOPED_TRACE tags every failure below with the device, and SetCurrentDevice makes that
    // device current before its look-ups.
    for (int device : {0, 1}) {
        SCOPED_TRACE("device " + std::to_string(device));
        ASSERT_EQ(db.SetCurrentDevice(device), VQC_STATUS_SUCCESS);
        std::vector<std::string> names;
        // The names are compared as sets, so the order the module reports them in is not checked.
        ASSERT_EQ(db.ModuleGetAllKernelNames(names, m, device), VQC_STATUS_SUCCESS);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
                  (std::set<std::string>{"vscale", vqtest::kTemplateKernel}));

        VQfunc_st* f = nullptr;
        VQfunc_st* again = nullptr;
        // Two look-ups of the same kernel on the same device must give the same handle, so handles
        // are cached per module, kernel and device.
        ASSERT_EQ(db.ModuleGetFunction(&f, m, "vscale", device), VQC_STATUS_SUCCESS);
        ASSERT_EQ(db.ModuleGetFunction(&again, m, "vscale", device), VQC_STATUS_SUCCESS);
        EXPECT_EQ(f, again);
        // fromHandle gives the object behind a handle. Its kernel, module and device fields must
        // match what was asked for.
        EXPECT_EQ(DeviceFunction::fromHandle(f)->kernel->kernelName, "vscale");
        EXPECT_EQ(DeviceFunction::fromHandle(f)->module, m);
        EXPECT_EQ(DeviceFunction::fromHandle(f)->deviceId, device);
        VQmod_st* owner = nullptr;
        // The reverse map, from function handle back to module, must agree with the module the
        // handle came from.
        EXPECT_EQ(db.ModuleGetModule(&owner, f), VQC_STATUS_SUCCESS);
        EXPECT_EQ(owner, m);

        void* address = nullptr;
        size_t size = 0;
        // The same size variable is reused: counter must report 4 bytes, then mv overwrites it
        // with 8.
        ASSERT_EQ(db.ModuleDynGlobalVar(&address, &size, m, "counter"), VQC_STATUS_SUCCESS);
        EXPECT_EQ(size, 4u);
        void* mvAddress = nullptr;
        // mvAddress is kept so the managed-variable pair checked below can be tied to this
        // address.
        ASSERT_EQ(db.ModuleDynGlobalVar(&mvAddress, &size, m, "mv"), VQC_STATUS_SUCCESS);
        EXPECT_EQ(size, 8u);

        ImageInfo* info = nullptr;
        ASSERT_EQ(db.ModuleGetImageInfo(&info, m, device), VQC_STATUS_SUCCESS);
        ASSERT_NE(info, nullptr);
        // A zero-sized image would make the total-size test trivially pass, so a real extent is
        // required here.
        EXPECT_NE(info->memory_size_, 0u);
        void* byImage = nullptr;
        // Looking a variable up through the host image must give the same device address as
        // looking it up by module and name.
        ASSERT_EQ(db.ModuleDynGlobalVarByHostImage(&byImage, &size, m, "counter", info->asVqImageInfo()),
                  VQC_STATUS_SUCCESS);
        EXPECT_EQ(byImage, address);
        vqc::Kernel* kernel = nullptr;
        // The recompile look-up through the image must give the same Kernel object the function
        // handle points at.
        ASSERT_EQ(db.ModuleGetRecompileKernelByHostImage(&kernel, info->asVqImageInfo(), "vscale", m),
                  VQC_STATUS_SUCCESS);
        EXPECT_EQ(kernel, DeviceFunction::fromHandle(f)->kernel);
        size_t sections = 0;
        // Images may have no relocation sections. Entry 0 of section 0 is probed only when
        // present, and only its status is checked.
        ASSERT_EQ(db.ModuleGetRelocationSectionCount(sections, m, info->asVqImageInfo()), VQC_STATUS_SUCCESS);
        if (sections != 0) {
            size_t entries = 0;
            ASSERT_EQ(db.ModuleGetRelocationEntryCount(entries, 0, m, info->asVqImageInfo()), VQC_STATUS_SUCCESS);
            vqc::RelocationEntry entry;
            if (entries != 0) {
                EXPECT_EQ(db.ModuleGetRelocationEntryValue(entry, 0, 0, m, info->asVqImageInfo()), VQC_STATUS_SUCCESS);
            }
        }

        size_t offset = 0, segment = 0, heap = 0;
        // The data segment must have a size; its offset is not checked.
        EXPECT_EQ(db.ModuleGetDataSegmentInfo(offset, segment, m, device), VQC_STATUS_SUCCESS);
        EXPECT_NE(segment, 0u);
        EXPECT_EQ(db.ModuleGetDeviceMallocHeapInfo(heap, m, device), VQC_STATUS_SUCCESS);
        // The device malloc heap size must come back exactly as the inputs set it.
        EXPECT_EQ(heap, 64u);

        std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
        // Exactly one managed variable. Its key is "mv.managed" and its pair is (size 8, the
        // address DynGlobalVar gave for mv), so both look-ups must agree.
        ASSERT_EQ(db.ModuleGetManagedVarInfoList(m, managed), VQC_STATUS_SUCCESS);
        ASSERT_EQ(managed.size(), 1u);
        EXPECT_EQ(managed.begin()->first, "mv.managed");
        EXPECT_EQ(managed.begin()->second, std::make_pair(size_t{8}, reinterpret_cast<size_t>(mvAddress)));
    }
    // Pre-filled with two nulls: the call must clear the vector rather than append, or three
    // entries would come back.
    std::vector<VQmod_st*> list = {nullptr, nullptr};  // emptied first
    EXPECT_EQ(db.ModuleGetModuleList(list), VQC_STATUS_SUCCESS);
    EXPECT_EQ(list, std::vector<VQmod_st*>{m});
}

// Each source is unloaded at the end of its turn, so every iteration starts from an empty
// registry. That is why expectLookUps can require the list to be exactly {m}.
TEST_F(ModuleTest, EverySourceAnswersEveryLookUpOnBothDevices) {
    for (const Source& source : sources()) {
        SCOPED_TRACE(source.name);
        VQmod_st* m = nullptr;
        ASSERT_EQ(source.load(db_, &m), VQC_STATUS_SUCCESS);
        ASSERT_NE(m, nullptr);
        expectLookUps(db_, m);

        VQfunc_st* f0 = nullptr;
        VQfunc_st* f1 = nullptr;
        // The same kernel on devices 0 and 1 must give two handles, since each handle records a
        // single device.
        ASSERT_EQ(db_.ModuleGetFunction(&f0, m, "vscale", 0), VQC_STATUS_SUCCESS);
        ASSERT_EQ(db_.ModuleGetFunction(&f1, m, "vscale", 1), VQC_STATUS_SUCCESS);
        EXPECT_NE(f0, f1) << "one handle per device";
        // An unknown kernel: nothing cached, so a later call asks again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // A fresh capture each attempt, so the second attempt must log its own err line too; a
            // miss is not remembered silently.
            LogCapture log;
            // Preset to a real handle, so the test sees the failed call write null.
            VQfunc_st* missing = f0;
            EXPECT_EQ(db_.ModuleGetFunction(&missing, m, "absent", 0), VQC_STATUS_ERROR_NOT_FOUND);
            EXPECT_EQ(missing, nullptr);
            EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"ModuleGetFunction error \n"});
        }

        // Clean: the managed pair is gone from the list and the variables.
        ASSERT_EQ(db_.SetCurrentDevice(0), VQC_STATUS_SUCCESS);
        // Runs with device 0 current. Afterwards the list must be empty, although mv.managed was
        // present before.
        EXPECT_EQ(db_.ModuleCleanManagedVarInfo(m), VQC_STATUS_SUCCESS);
        std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
        EXPECT_EQ(db_.ModuleGetManagedVarInfoList(m, managed), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(managed.empty());

        // Opened after the clean, so only the unload's debug output is compared, and it must be
        // exactly one line.
        LogCapture log;
        EXPECT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
        EXPECT_EQ(log.at(vqlog::debug), std::vector<std::string>{"remove module from dynCO_map_, module: " +
                                                                   pointerLine(m)});
        // The registry is empty again before the next source loads.
        EXPECT_TRUE(modules().empty());
    }
}

// Bitcode is linked into a fat binary for the current device only: the
// other device answers 209. One option with both arrays null marks OpenCL
// bitcode, linked by zado-ocl (for every architecture).
TEST_F(ModuleTest, BitcodeIsLinkedForTheCurrentDevice) {
    // One alias for the inputs, used by every row lambda.
    const vqtest::ModuleInputs& i = in();
    // kernel is the name present in that row's bitcode; driver is the file name of the program
    // expected to run; otherDevice is the status expected for device 1.
    struct Row {
        const char* name;
        std::function<vqc_status_t(VQmod_st**)> load;
        const char* kernel;
        const char* driver;
        vqc_status_t otherDevice;
    };
    const std::vector<Row> rows = {
        {"file", [&](VQmod_st** m) { return db_.ModuleLoadFile(m, i.bitcodeFile.c_str()); }, "vscale", "zado",
         VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"memory", [&](VQmod_st** m) { return db_.ModuleLoadData(m, i.bitcode.data(), 0, nullptr, nullptr); },
         "vscale", "zado", VQC_STATUS_ERROR_NO_BINARY_FOR_GPU},
        {"OpenCL", [&](VQmod_st** m) { return db_.ModuleLoadData(m, i.openclBitcode.data(), 1, nullptr, nullptr); },
         "vfill", "zado-ocl", VQC_STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted before the load, so exactly one driver run per load can be required.
        const size_t before = driver_.calls().size();
        VQmod_st* m = nullptr;
        ASSERT_EQ(row.load(&m), VQC_STATUS_SUCCESS);
        const std::vector<vqtest::DriverCall> calls = driver_.calls();
        ASSERT_EQ(calls.size(), before + 1);
        // argv[0] is the program path. rfind('/') + 1 takes its last component: "/opt/bin/zado"
        // gives "zado". With no slash, npos + 1 wraps to 0 and the whole string is kept.
        const std::string program = calls.back().argv.at(0);
        EXPECT_EQ(program.substr(program.rfind('/') + 1), row.driver);
        VQfunc_st* f = nullptr;
        // Device 0 must resolve in every row. Device 1 resolves only for the OpenCL row and gives
        // NO_BINARY_FOR_GPU for the others.
        EXPECT_EQ(db_.ModuleGetFunction(&f, m, row.kernel, 0), VQC_STATUS_SUCCESS);
        EXPECT_EQ(db_.ModuleGetFunction(&f, m, row.kernel, 1), row.otherDevice);
        EXPECT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
    }
}

// Loading the same file twice must give two distinct handles and two list entries; modules are not
// merged by content.
TEST_F(ModuleTest, TheSameImageTwiceMakesTwoModules) {
    VQmod_st* a = loadFile(in().fatbinFile);
    VQmod_st* b = loadFile(in().fatbinFile);
    EXPECT_NE(a, b);
    EXPECT_EQ(modules().size(), 2u);
}

// Refusals: status and line, the caller's handle null, the registry as it
// was.
TEST_F(ModuleTest, RefusedLoadsLeaveTheHandleNullAndTheRegistryAlone) {
    const vqtest::ModuleInputs& i = in();
    // Loaded first, so each refusal can be checked to leave the module list exactly {kept}.
    VQmod_st* kept = loadFile(i.fatbinFile);
    std::string raw;  // bitcode without its wrapper
    {
        const std::string wrapped = vqtest::readText(i.bitcodeFile);
        // The wrapped bitcode file minus its leading wrapper bytes, which the type detection must
        // reject as raw bitcode.
        raw = wrapped.substr(20);
    }
    // A compressed-artifact frame around bytes that do not decompress, for the "damaged
    // compressed" row.
    std::string damaged = vqtest::ccob(std::string(64, 'x'), 4096);
    // A bundle whose only entry targets vorta2500, an architecture neither device has.
    std::string noDevice = vqtest::writeBundle({{vqtest::pzcTriple("vorta2500"), i.executable}});
    // The entries' stated extents now reach past the bytes passed in. Only the length-aware load
    // below sees this.
    std::string cut = i.fatbin.substr(0, i.fatbin.size() - 100);  // the last entry runs past the bytes held
    // Null-terminated through c_str, so the fat-binary loader gets a readable string of bytes that
    // match no known format.
    const std::string junk(64, 'j');
    // A path inside the inputs' directory that is never written.
    const std::string missing = i.dir + "/absent.vqfb";
    // Each row pairs a loader with the status it must return and one err line that must appear
    // among those logged.
    struct Row {
        const char* name;
        std::function<vqc_status_t(VQmod_st**)> load;
        vqc_status_t status;
        std::string line;  // an err line logged
    };
    const std::vector<Row> rows = {
        {"neither", [&](VQmod_st** m) { return db_.ModuleLoadData(m, nullptr, 0, nullptr, nullptr); },
         VQC_STATUS_ERROR_INVALID_VALUE, "ModuleLoad input fileName and image are both nullptr\n"},
        {"both",
         [&](VQmod_st** m) {
             // Called directly because no public loader takes both a file name and an image at
             // once.
             return db_.ModuleLoadWithoutLock(m, i.fatbinFile.c_str(), i.fatbin.data(), 0, false, 0, nullptr, nullptr);
         },
         VQC_STATUS_ERROR_INVALID_VALUE, "ModuleLoad input fileName and image are both not nullptr\n"},
        {"missing file", [&](VQmod_st** m) { return db_.ModuleLoadFile(m, missing.c_str()); },
         VQC_STATUS_ERROR_FILE_NOT_FOUND, "ModuleLoad file:" + missing + " not found\n"},
        {"host object", [&](VQmod_st** m) { return db_.ModuleLoadFile(m, i.hostObjectFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_KERNEL_FILE, "ModuleLoad data is invalid\n"},
        {"archive", [&](VQmod_st** m) { return db_.ModuleLoadFile(m, i.archiveFile.c_str()); },
         VQC_STATUS_ERROR_INVALID_KERNEL_FILE, "ModuleLoad data is invalid\n"},
        {"raw bitcode", [&](VQmod_st** m) { return db_.ModuleLoadDataWithLength(m, raw.data(), raw.size()); },
         VQC_STATUS_ERROR_INVALID_IMAGE, "ModuleLoad get input data type error\n"},
        {"damaged compressed",
         [&](VQmod_st** m) { return db_.ModuleLoadData(m, damaged.data(), 0, nullptr, nullptr); },
         VQC_STATUS_ERROR_UNKNOWN,
         "uncompress compiled artifacts erro with ccob_ver:3, comp_method:1\n"},
        {"no code for any device",
         [&](VQmod_st** m) { return db_.ModuleLoadData(m, noDevice.data(), 0, nullptr, nullptr); },
         VQC_STATUS_ERROR_NO_BINARY_FOR_GPU, "ModuleLoad get input data type error\n"},
        {"entry past the data", [&](VQmod_st** m) { return db_.ModuleLoadDataWithLength(m, cut.data(), cut.size()); },
         VQC_STATUS_ERROR_INVALID_KERNEL_FILE, "ModuleLoad get input data type error\n"},
        // The fat-binary load classifies first and returns the refusal as
        // it comes.
        {"fat binary of junk", [&](VQmod_st** m) { return db_.ModuleLoadFatBinary(m, junk.c_str()); },
         VQC_STATUS_ERROR_INVALID_IMAGE, "GetDataType input data type is unknown\n"},
        {"fat binary without code for any device",
         [&](VQmod_st** m) { return db_.ModuleLoadFatBinary(m, noDevice.data()); }, VQC_STATUS_ERROR_NO_BINARY_FOR_GPU,
         "GetDataType input data is fatbin, but it does not contain  binary! Please compile using "
         "option:--offload-arch=\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // A non-null value that was never a handle, so the test sees the refused load write null
        // over it.
        VQmod_st* m = reinterpret_cast<VQmod_st*>(0x10);
        EXPECT_EQ(row.load(&m), row.status);
        EXPECT_EQ(m, nullptr);
        // contains rather than exact equality: a refusal may log further err lines besides the one
        // named.
        EXPECT_TRUE(log.contains(vqlog::err, row.line)) << row.line;
        // Nothing added or removed: the registry still holds only the module loaded before the
        // rows.
        EXPECT_EQ(modules(), std::vector<VQmod_st*>{kept});
    }
}

// The extent staged from a bare address: for a bundle the furthest entry
// end (entries out of order included), for a compressed artifact its
// header's total size. Under ASan a copy cut at the last entry's end reads
// past the copy.
TEST_F(ModuleTest, MemoryLoadsStageTheWholeObject) {
    const vqtest::ModuleInputs& i = in();
    // Reversed entries put the furthest end somewhere other than the last entry; the compressed
    // artifact takes its extent from its header.
    for (const std::string* bytes : {&i.reversed, &i.compressed}) {
        // An exact-size heap copy: a read past the object is a read past
        // the allocation.
        std::vector<char> exact(bytes->begin(), bytes->end());
        VQmod_st* m = nullptr;
        // No length is given, so the load works out the staged size from the bytes alone.
        ASSERT_EQ(db_.ModuleLoadData(&m, exact.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
        // The buffer is zeroed after the load. If the module still read from it, the look-ups that
        // follow would fail.
        exact.assign(exact.size(), 0);  // the module has its own copy
        expectLookUps(db_, m);
        ASSERT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
    }
    // The length-aware form stages only what the headers give.
    VQmod_st* m = nullptr;
    // Sixty-four zero bytes after the fat binary. The length covers them, but only the headers'
    // extent is staged.
    std::string padded = i.fatbin + std::string(64, '\0');
    ASSERT_EQ(db_.ModuleLoadDataWithLength(&m, padded.data(), padded.size()), VQC_STATUS_SUCCESS);
    // Not unloaded here: the registry lives only as long as this test.
    expectLookUps(db_, m);
}

// Handles not loaded: each operation's line and 500.
TEST_F(ModuleTest, UnknownHandlesAreNotFound) {
    // A non-null address that no load returned, so each call gets past any null check to the
    // module look-up.
    VQmod_st* bogus = reinterpret_cast<VQmod_st*>(0x1234);
    // Output places for every row. None is read afterwards; only the status and the log line are
    // checked.
    size_t a = 0, b = 0;
    void* p = nullptr;
    std::vector<std::string> names;
    std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
    ImageInfo* info = nullptr;
    VQfunc_st* f = nullptr;
    vqc::Kernel* kernel = nullptr;
    vqc::RelocationEntry entry;
    struct Row {
        const char* operation;
        std::function<vqc_status_t()> call;
    };
    // Each operation text is the phrase that follows "dynCO_map_ " in the expected line.
    // ModuleUnloadImage is expected to log the same "when ModuleUnload" text as ModuleUnload.
    const std::vector<Row> rows = {
        {"when ModuleGetImageInfo", [&] { return db_.ModuleGetImageInfo(&info, bogus, 0); }},
        {"when ModuleGetFunction", [&] { return db_.ModuleGetFunction(&f, bogus, "vscale", 0); }},
        {"when ModuleGetAllKernelNames", [&] { return db_.ModuleGetAllKernelNames(names, bogus, 0); }},
        {"when ModuleGetAllVariableNames", [&] { return db_.ModuleGetAllVariableNames(names, bogus, 0); }},
        {"when ModuleDynGlobalVar", [&] { return db_.ModuleDynGlobalVar(&p, &a, bogus, "counter"); }},
        {"by hostImageInfo when ModuleDynGlobalVar",
         [&] { return db_.ModuleDynGlobalVarByHostImage(&p, &a, bogus, "counter", nullptr); }},
        {"when ModuleGetDataSegmentInfo", [&] { return db_.ModuleGetDataSegmentInfo(a, b, bogus, 0); }},
        {"when ModuleGetDeviceMallocHeapInfo", [&] { return db_.ModuleGetDeviceMallocHeapInfo(a, bogus, 0); }},
        {"when ModuleGetManagedVarInfoList", [&] { return db_.ModuleGetManagedVarInfoList(bogus, managed); }},
        {"when ModuleCleanManagedVarInfo", [&] { return db_.ModuleCleanManagedVarInfo(bogus); }},
        {"when ModuleGetRelocationSectionCount", [&] { return db_.ModuleGetRelocationSectionCount(a, bogus, nullptr); }},
        {"when ModuleGetRelocationEntryCount",
         [&] { return db_.ModuleGetRelocationEntryCount(a, 0, bogus, nullptr); }},
        {"when ModuleGetRelocationEntryValue",
         [&] { return db_.ModuleGetRelocationEntryValue(entry, 0, 0, bogus, nullptr); }},
        {"when ModuleGetRecompileKernelByHostImage",
         [&] { return db_.ModuleGetRecompileKernelByHostImage(&kernel, nullptr, "vscale", bogus); }},
        {"when ModuleUnload", [&] { return db_.ModuleUnload(bogus); }},
        {"when ModuleUnload", [&] { return db_.ModuleUnloadImage(bogus); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.operation);
        LogCapture log;
        // Every call must give NOT_FOUND and exactly one err line naming both the operation and
        // the handle.
        EXPECT_EQ(row.call(), VQC_STATUS_ERROR_NOT_FOUND);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{notFound(row.operation, bogus)});
    }
    // No handle taken: always 0.
    VQmod_st* owner = bogus;
    // The "function handle" is the address of the local a, which no look-up made. The call must
    // still succeed and give null.
    EXPECT_EQ(db_.ModuleGetModule(&owner, reinterpret_cast<VQfunc_st*>(&a)), VQC_STATUS_SUCCESS);
    EXPECT_EQ(owner, nullptr);
}

// Null names are refused before anything is made of them.
TEST_F(ModuleTest, NullNamesAreInvalidValues) {
    // A real module and a real device-0 image, so the only bad argument in each row is the null
    // one.
    VQmod_st* m = loadFile(in().fatbinFile);
    ImageInfo* info = image(m, 0);
    VQfunc_st* f = nullptr;
    vqc::Kernel* kernel = nullptr;
    void* p = nullptr;
    size_t size = 0;
    struct Row {
        std::function<vqc_status_t()> call;
        std::string line;
    };
    // The lines are the registry's own wording: ModuleDynGlobalVar logs under
    // "ModuleGetDynGlobalVar" and calls its name argument hostVar.
    const std::vector<Row> rows = {
        {[&] { return db_.ModuleGetFunction(&f, m, nullptr, 0); }, "ModuleGetFunction input kernelName is nullptr\n"},
        {[&] { return db_.ModuleGetRecompileKernelByHostImage(&kernel, info->asVqImageInfo(), nullptr, m); },
         "ModuleGetRecompileKernelByHostImage input kernelName is nullptr\n"},
        {[&] { return db_.ModuleDynGlobalVarByHostImage(&p, &size, m, nullptr, info->asVqImageInfo()); },
         "ModuleDynGlobalVarByHostImage input globalName is nullptr\n"},
        {[&] { return db_.ModuleDynGlobalVar(&p, &size, m, nullptr); }, "ModuleGetDynGlobalVar input hostVar is nullptr\n"},
        {[&] { return db_.ModuleDynGlobalVar(nullptr, nullptr, m, "counter"); },
         "ModuleGetDynGlobalVar input dev_ptr and size_ptr are both nullptr\n"},
    };
    for (const Row& row : rows) {
        LogCapture log;
        // Exactly one err line per refused call.
        EXPECT_EQ(row.call(), VQC_STATUS_ERROR_INVALID_VALUE);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{row.line});
    }
}

// Releasing the staged copy: look-ups answer as before under both memory
// policies; only a module expanded from a compressed artifact really frees
// its copy (nothing points into it); a second call gives 0 too.
TEST_F(ModuleTest, ReleasingTheStagedImageKeepsTheModuleWorking) {
    // The policy is a global written directly, and each policy reruns every source from load to
    // unload.
    for (int32_t policy : {0, -1}) {
        TOVU_HOST_MEMORY_POLICY = policy;
        for (const Source& source : sources()) {
            SCOPED_TRACE(std::string(source.name) + ", policy " + std::to_string(policy));
            VQmod_st* m = nullptr;
            ASSERT_EQ(source.load(db_, &m), VQC_STATUS_SUCCESS);
            LogCapture log;
            // The first release logs a debug line only for sources marked expanded; for the others
            // the log stays empty.
            EXPECT_EQ(db_.ModuleUnloadImage(m), VQC_STATUS_SUCCESS);
            const std::string freed = "remove image_ from dynCO, module: " + pointerLine(m);
            EXPECT_EQ(log.at(vqlog::debug),
                      source.expanded ? std::vector<std::string>{freed} : std::vector<std::string>{});
            // Cleared so the second release is judged on its own output.
            log.clear();
            // A second release must succeed and log nothing, whether or not the first freed
            // anything.
            EXPECT_EQ(db_.ModuleUnloadImage(m), VQC_STATUS_SUCCESS);
            EXPECT_TRUE(log.at(vqlog::debug).empty());
            // Every look-up still answers after the release, on both devices.
            expectLookUps(db_, m);
            ASSERT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
        }
    }
}

// Devices a module image does not serve answer 209 with the hint lines at
// look-up; the served ones work. Serving none fails the load.
TEST_F(ModuleTest, UnservedDevicesAnswerNoBinaryAtLookUp) {
    // Each architecture is given a hint string, and the no-binary lines name the hints rather than
    // the architectures.
    std::string a1000 = "vorta1000", hint = "vorta1000-hint";
    std::string a1500 = "vorta1500", hint1500 = "vorta1500-hint";
    // These entries land in BuildProgram::isaList_, which is erased at the end of the test.
    ASSERT_EQ(db_.SetDeviceIsa(a1000, hint), VQC_STATUS_SUCCESS);
    ASSERT_EQ(db_.SetDeviceIsa(a1500, hint1500), VQC_STATUS_SUCCESS);
    // For "vorta1000-hint" this gives "ErrorNoBinaryForGpu: Couldn't find vorta1000-hint binary
    // for current device! Please compile using option: --offload-arch=vorta1000-hint" and a line
    // feed.
    auto line = [](const std::string& name) {
        return "ErrorNoBinaryForGpu: Couldn't find " + name + " binary for current device! Please compile using "
               "option: --offload-arch=" + name + "\n";
    };
    // A one-architecture image on two devices.
    VQmod_st* m = nullptr;
    // An image built for vorta1000 only, while device 1 is vorta1500.
    ASSERT_EQ(db_.ModuleLoadData(&m, in().fatbin1000.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
    // Device 0 shares the image's architecture and gets an image.
    EXPECT_NE(image(m, 0), nullptr);
    {
        LogCapture log;
        VQfunc_st* f = nullptr;
        // Device 1 is refused at look-up, not at load. Both hint lines are logged, in the order
        // the architectures were registered.
        EXPECT_EQ(db_.ModuleGetFunction(&f, m, "vscale", 1), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
        EXPECT_EQ(log.at(vqlog::err), (std::vector<std::string>{line(hint), line(hint1500)}));
    }
    // A device added after the load.
    add(2, "vorta1000");
    VQmod_st* early = loadFile(in().fatbinFile);
    add(3, "vorta1500");
    {
        LogCapture log;
        ImageInfo* info = nullptr;
        EXPECT_EQ(db_.ModuleGetImageInfo(&info, early, 3), VQC_STATUS_ERROR_NO_BINARY_FOR_GPU);
        EXPECT_EQ(log.at(vqlog::err), (std::vector<std::string>{line(hint), line(hint1500)}));
    }
    // isaList_ is a static of BuildProgram, so it outlives the registry. Erasing the two keys
    // keeps these hints out of later tests. A failed ASSERT above returns before this runs.
    vqc::BuildProgram::isaList_.erase(a1000);
    vqc::BuildProgram::isaList_.erase(a1500);
}

// Module images count among the unchanged images of their devices; a
// device the module does not know adds 0 without a line.
TEST_F(ModuleTest, TotalImageSizeSumsTheModulesOfTheDevice) {
    VQmod_st* a = loadFile(in().fatbinFile);
    VQmod_st* b = loadFile(in().executableFile);
    LogCapture log;
    // Preset to 1, so a call that wrote nothing would not read as 0.
    size_t total = 1;
    EXPECT_EQ(db_.ModuleGetTotalImageSize(0, total), VQC_STATUS_SUCCESS);
    // The device-0 total must equal the sum of the two modules' device-0 image sizes.
    EXPECT_EQ(total, image(a, 0)->memory_size_ + image(b, 0)->memory_size_);
    EXPECT_NE(total, 0u);
    // Device 7 is not in the registry: success, 0, and no err line.
    EXPECT_EQ(db_.ModuleGetTotalImageSize(7, total), VQC_STATUS_SUCCESS);
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(log.at(vqlog::err).empty());
}

// Children record their parent; unloading one (alone or through its
// parent) takes it out of the parent's list and image maps.
TEST_F(ModuleTest, ChildrenLeaveTheirParentWhenUnloaded) {
    // Three modules from the same file, chained parent to child to grandchild; the first argument
    // of the attach is the parent.
    VQmod_st* parent = loadFile(in().fatbinFile);
    VQmod_st* child = loadFile(in().fatbinFile);
    VQmod_st* grandchild = loadFile(in().fatbinFile);
    ASSERT_EQ(db_.ModuleAttachChildWithoutLock(parent, child), VQC_STATUS_SUCCESS);
    ASSERT_EQ(db_.ModuleAttachChildWithoutLock(child, grandchild), VQC_STATUS_SUCCESS);
    // No second parent, no cycle.
    for (auto [up, down] : {std::make_pair(grandchild, parent), std::make_pair(child, child),
                            std::make_pair(parent, grandchild)}) {
        // Each pair is refused: parent under grandchild would close a cycle, child under itself is
        // a self-link, and grandchild under parent would give it a second parent.
        EXPECT_EQ(db_.ModuleAttachChildWithoutLock(up, down), VQC_STATUS_ERROR_INVALID_VALUE);
    }
    // Taken before the unload, so the stale image can be asked about afterwards.
    vqImageInfo_t childImage = image(child, 0)->asVqImageInfo();
    size_t count = 0;
    // The parent answers relocation queries for its child's images.
    EXPECT_EQ(db_.ModuleGetRelocationSectionCount(count, parent, childImage), VQC_STATUS_SUCCESS)
        << "the parent answers for its child's images";

    {
        LogCapture log;
        // Unloading the child takes the grandchild with it, and logs no err line.
        ASSERT_EQ(db_.ModuleUnload(child), VQC_STATUS_SUCCESS);
        EXPECT_TRUE(log.at(vqlog::err).empty());
    }
    EXPECT_EQ(modules(), std::vector<VQmod_st*>{parent}) << "the grandchild went first";
    // (A handle is its module object's address.)
    const vqc::DynamicCodeObject& parentObject = *reinterpret_cast<vqc::DynamicCodeObject*>(parent);
    // The child must be gone from the parent's recompile list and image map. The same query on its
    // image now gives INVALID_VALUE.
    EXPECT_TRUE(parentObject.recompile_module_list.empty());
    EXPECT_EQ(parentObject.fatBinaryDeviceInfo_all_map_.count(childImage), 0u);
    EXPECT_EQ(db_.ModuleGetRelocationSectionCount(count, parent, childImage), VQC_STATUS_ERROR_INVALID_VALUE);

    // Through the parent, several children: each goes once, and no
    // not-found line comes for the child unloaded before.
    for (int i = 0; i < 3; ++i) {
        // Three fresh modules, each attached as the parent's child in the same step as its load.
        ASSERT_EQ(db_.ModuleAttachChildWithoutLock(parent, loadFile(in().fatbinFile)), VQC_STATUS_SUCCESS);
    }
    LogCapture log;
    // Unloading the parent must take all three children. No err line may appear, so the child
    // unloaded earlier is not looked for again.
    ASSERT_EQ(db_.ModuleUnload(parent), VQC_STATUS_SUCCESS);
    EXPECT_TRUE(log.at(vqlog::err).empty());
    EXPECT_TRUE(modules().empty());
}

// The library-kernel table forgets a module's handles with it.
TEST_F(ModuleTest, UnloadForgetsLibraryKernels) {
    // A device-0 handle to register with a library.
    VQmod_st* m = loadFile(in().fatbinFile);
    VQfunc_st* f = nullptr;
    ASSERT_EQ(db_.ModuleGetFunction(&f, m, "vscale", 0), VQC_STATUS_SUCCESS);
    VQlibrary_st* lib = reinterpret_cast<VQlibrary_st*>(0x77);
    // 0x77 is any non-null value. The test never reads through it; it is only stored against the
    // handle.
    ASSERT_EQ(db_.RegisterLibraryKernel(f, lib), VQC_STATUS_SUCCESS);
    // After the unload the handle is only a key. The table must refuse it instead of giving back
    // 0x77.
    ASSERT_EQ(db_.ModuleUnload(m), VQC_STATUS_SUCCESS);
    VQlibrary_st* found = nullptr;
    EXPECT_EQ(db_.GetKernelLibrary(f, &found), VQC_STATUS_ERROR_INVALID_VALUE);
}

// The exports reach the library's own registry.
TEST(ModuleExports, LoadLookUpUnload) {
    // Uses the exports and their global registry, not a vqtest::Registry, so the device is added
    // before vqcInit.
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    ASSERT_EQ(moduleInputs().failure, "");
    std::string arch = "vorta1000";
    ASSERT_EQ(vqcAddDevice(0, arch), VQC_STATUS_SUCCESS);
    ASSERT_EQ(vqcInit(), VQC_STATUS_SUCCESS);
    vqModule_t m = nullptr;
    // The handle from the export must be the one the module list reports and the one
    // ModuleGetModule maps back to.
    ASSERT_EQ(vqcModuleLoadFile(&m, moduleInputs().fatbinFile.c_str()), VQC_STATUS_SUCCESS);
    vqFunction_t f = nullptr;
    ASSERT_EQ(vqcModuleGetFunction(&f, m, "vscale", 0), VQC_STATUS_SUCCESS);
    vqModule_t owner = nullptr;
    EXPECT_EQ(vqcModuleGetModule(&owner, f), VQC_STATUS_SUCCESS);
    EXPECT_EQ(owner, m);
    std::vector<VQmod_st*> list;
    EXPECT_EQ(vqcModuleGetModuleList(list), VQC_STATUS_SUCCESS);
    EXPECT_EQ(list, std::vector<VQmod_st*>{m});
    EXPECT_EQ(vqcModuleUnload(m), VQC_STATUS_SUCCESS);
    // The second unload finds nothing to remove.
    EXPECT_EQ(vqcModuleUnload(m), VQC_STATUS_ERROR_NOT_FOUND);
    // A null output place is refused with INVALID_VALUE, not NOT_FOUND, even for a handle already
    // unloaded.
    EXPECT_EQ(vqcModuleGetFunction(nullptr, m, "vscale", 0), VQC_STATUS_ERROR_INVALID_VALUE);
}

}  // namespace

namespace {

// Eight threads, fixed rounds: each loads a module (file, memory,
// compressed in turn), looks up in its own module and in the others' (which
// may be gone: 500 with its line), releases the staged image and unloads.
// All race for the function handles of one shared module and ask for its
// managed list.
TEST(ModuleThreads, StormOfLoadsLookUpsAndUnloads) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    const vqtest::ModuleInputs& in = moduleInputs();
    ASSERT_EQ(in.failure, "");
    vqtest::Registry registry({"vorta1000", "vorta1500"});
    CODatabase& db = registry.db;
    db.Init();
    // Loaded before the threads start and never unloaded by them, so it is the one module left
    // after the join.
    VQmod_st* shared = nullptr;
    ASSERT_EQ(db.ModuleLoadFile(&shared, in.fatbinFile.c_str()), VQC_STATUS_SUCCESS);

    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    LogCapture log;
    // misses counts NOT_FOUND from other threads' modules that vanished mid-round. wrong counts
    // any other departure from the expected result.
    std::atomic<int> misses{0};
    std::atomic<int> wrong{0};
    // One vector per thread, each written only by its own thread, so no lock is needed.
    std::vector<std::vector<VQfunc_st*>> sharedHandles(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Alternates the device by thread and round: thread 3 in round 0 uses device 1, in
                // round 1 device 0.
                const int device = (t + round) % 2;
                VQfunc_st* f = nullptr;
                if (db.ModuleGetFunction(&f, shared, "vscale", device) != VQC_STATUS_SUCCESS) ++wrong;
                // Only device-0 handles are kept, so every entry across all threads must be the
                // same handle.
                if (device == 0) sharedHandles[t].push_back(f);
                std::unordered_map<std::string, std::pair<size_t, size_t>> managed;
                if (db.ModuleGetManagedVarInfoList(shared, managed) != VQC_STATUS_SUCCESS || managed.size() != 1) {
                    ++wrong;
                }

                VQmod_st* own = nullptr;
                vqc_status_t loaded = VQC_STATUS_ERROR_UNKNOWN;
                // Rotates the source: thread 2 in round 1 gives (2 + 1) % 3 = 0, a file load; in
                // round 2 it gives 1, a fat-binary memory load.
                switch ((t + round) % 3) {
                    case 0: loaded = db.ModuleLoadFile(&own, in.fatbinFile.c_str()); break;
                    case 1: loaded = db.ModuleLoadData(&own, in.fatbin.data(), 0, nullptr, nullptr); break;
                    default: loaded = db.ModuleLoadData(&own, in.compressed.data(), 0, nullptr, nullptr); break;
                }
                if (loaded != VQC_STATUS_SUCCESS) {
                    ++wrong;
                    // A failed load skips the rest of the round, so own is never used while null.
                    continue;
                }
                VQfunc_st* mine = nullptr;
                if (db.ModuleGetFunction(&mine, own, vqtest::kTemplateKernel, device) != VQC_STATUS_SUCCESS) ++wrong;

                std::vector<VQmod_st*> list;
                // A snapshot: any module in it except shared may be unloaded by its thread before
                // this thread queries it.
                db.ModuleGetModuleList(list);
                for (VQmod_st* other : list) {
                    std::vector<std::string> names;
                    vqc_status_t status = db.ModuleGetAllKernelNames(names, other, device);
                    if (status == VQC_STATUS_ERROR_NOT_FOUND) {
                        ++misses;
                    } else if (status != VQC_STATUS_SUCCESS || names.size() != 2) {
                        ++wrong;
                    }
                }
                // Releasing the staged copy must leave the heap query answering 64 before the
                // unload.
                if (db.ModuleUnloadImage(own) != VQC_STATUS_SUCCESS) ++wrong;
                size_t heap = 0;
                if (db.ModuleGetDeviceMallocHeapInfo(heap, own, device) != VQC_STATUS_SUCCESS || heap != 64) ++wrong;
                if (db.ModuleUnload(own) != VQC_STATUS_SUCCESS) ++wrong;
            }
        });
    }
    // Counters and log lines are read only after every thread has finished.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Each 500 has its line, and nothing else was logged at err.
    const std::vector<std::string> errors = log.at(vqlog::err);
    // Each counted miss produced exactly one err line, and no other err line appeared.
    EXPECT_EQ(errors.size(), static_cast<size_t>(misses.load()));
    for (const std::string& line : errors) {
        // rfind with position 0 can only match at the start, so it returns 0 exactly when the line
        // begins with the prefix.
        EXPECT_EQ(line.rfind("can not find module in dynCO_map_ when ModuleGetAllKernelNames, module: ", 0), 0u)
            << line;
    }
    std::set<VQfunc_st*> distinct;
    for (const auto& handles : sharedHandles) distinct.insert(handles.begin(), handles.end());
    // Racing first look-ups of one kernel on one device must all end with one handle.
    EXPECT_EQ(distinct.size(), 1u) << "one handle per (kernel, device)";
    std::vector<VQmod_st*> left;
    db.ModuleGetModuleList(left);
    // Every thread unloaded what it loaded.
    EXPECT_EQ(left, std::vector<VQmod_st*>{shared});
}

}  // namespace

namespace {

// A bundle for vorta1000 whose code object holds one kernel per name.
std::string kernelsBundle(const std::vector<std::string>& names) {
    // One kernel per name in the code object, each with metadata for one global float pointer
    // argument.
    vqtest::CodeObjectSpec spec;
    vqtest::Metadata md;
    md.version = std::vector<uint64_t>{2, 1};
    for (const std::string& name : names) {
        spec.addKernel(name);
        vqtest::KernelMeta k;
        k.name = name;
        // An 8-byte kernarg block: the single pointer argument at offset 0.
        k.kernarg_size = 8;
        k.args = {{"p", "float*", 8, 0, "global_buffer"}};
        md.kernels.push_back(k);
    }
    spec.addMetadata(md);
    const vqtest::Bytes code = vqtest::buildCodeObject(spec);
    // One bundle entry, for vorta1000, matching the registry's single device below.
    return vqtest::writeBundle({{vqtest::pzcTriple("vorta1000"), std::string(code.begin(), code.end())}});
}

// The function-handle cache answers by the bytes of the name, not by where
// they lie: names of every length read through one reused buffer; a name
// whose slot in the cache's index another name holds (as when two names'
// keys collide) is still found, and made, through the table behind it;
// a module loaded where an unloaded one was gets handles of its own.
TEST(ModuleFunctionCache, AnswersByTheNameWhateverHoldsIt) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    // Lengths 1 to 41, so that every way of reading a name is taken;
    // "k1x..." and "k10..." share prefixes.
    std::vector<std::string> names = {"a", "abc"};
    // Name i is "k", then i, then i % 39 letters x: i = 1 gives "k1x", i = 10 gives "k10" plus ten
    // x, i = 40 gives "k40x".
    for (size_t i = 0; i < 48; ++i) {
        std::string name = "k" + std::to_string(i);
        names.push_back(name + std::string(i % 39, 'x'));
    }
    // A kernel not looked up until its slot is taken.
    const std::string fresh = names.back();
    names.pop_back();
    // Pairs of names of one length that differ in one byte: first, middle
    // or last.
    std::vector<std::pair<size_t, size_t>> pairs;
    // Five lengths times three positions make fifteen pairs. Length 3 at position 1 gives "mam"
    // and "mbm", and pairs keeps the two names' indices.
    for (size_t length : {3, 6, 8, 20, 24}) {
        for (size_t at : {size_t{0}, length / 2, length - 1}) {
            std::string name(length, 'm');
            name[at] = 'a';
            names.push_back(name);
            name[at] = 'b';
            names.push_back(name);
            pairs.emplace_back(names.size() - 2, names.size() - 1);
        }
    }
    // The module holds every name plus fresh, so fresh exists as a kernel even though it is never
    // looked up until its slot is taken.
    std::vector<std::string> kernels = names;
    kernels.push_back(fresh);
    const std::string bundle = kernelsBundle(kernels);
    vqtest::Registry registry({"vorta1000"});
    CODatabase& db = registry.db;
    db.Init();
    VQmod_st* m = nullptr;
    ASSERT_EQ(db.ModuleLoadData(&m, bundle.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);

    // One 64-byte buffer for every look-up, enough for the longest name of 41. The name pointer is
    // the same on every call, so the cache can only tell names apart by their bytes.
    char buffer[64];
    const auto lookUp = [&](const std::string& name) {
        snprintf(buffer, sizeof(buffer), "%s", name.c_str());
        VQfunc_st* f = nullptr;
        EXPECT_EQ(db.ModuleGetFunction(&f, m, buffer, 0), VQC_STATUS_SUCCESS) << name;
        return f;
    };
    std::vector<VQfunc_st*> handles;
    // The first pass makes every handle, and each must name its own kernel and module.
    for (const std::string& name : names) {
        handles.push_back(lookUp(name));
        ASSERT_NE(handles.back(), nullptr) << name;
        EXPECT_EQ(DeviceFunction::fromHandle(handles.back())->kernel->kernelName, name);
        EXPECT_EQ(DeviceFunction::fromHandle(handles.back())->module, m);
    }
    // The second pass asks both through the shared buffer and through each string's own storage,
    // and must get the first handle back both times.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(lookUp(names[i]), handles[i]) << names[i];
        VQfunc_st* f = nullptr;
        EXPECT_EQ(db.ModuleGetFunction(&f, m, names[i].c_str(), 0), VQC_STATUS_SUCCESS);
        EXPECT_EQ(f, handles[i]) << names[i];
    }
    // "k1xx" shares its prefix with the kernel "k1x" but is no kernel. It is refused and the
    // preset handle is cleared.
    VQfunc_st* missing = handles[0];
    EXPECT_EQ(db.ModuleGetFunction(&missing, m, "k1xx", 0), VQC_STATUS_ERROR_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);

    // Another name's handle in the slot of a name with a handle (of the
    // same length, one byte apart), and in the slot of one without.
    auto* object = reinterpret_cast<vqc::DynamicCodeObject*>(m);
    for (const auto& pair : pairs) {
        for (const auto& [name, other] : {pair, std::make_pair(pair.second, pair.first)}) {
            // Under the name's key, for device 0, the other name's handle is planted; this is done
            // both ways round for each pair. The look-up must still give the name's own handle.
            object->functionIndex_.insert(vqc::DynamicCodeObject::functionKey(names[name]), 0, handles[other]);
            EXPECT_EQ(lookUp(names[name]), handles[name]) << names[name];
        }
    }
    // fresh's slot now holds the handle of names[6], "k4xxxx". Since fresh was never looked up,
    // its handle must be made from the table behind the index.
    object->functionIndex_.insert(vqc::DynamicCodeObject::functionKey(fresh), 0, handles[6]);
    VQfunc_st* made = lookUp(fresh);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(DeviceFunction::fromHandle(made)->kernel->kernelName, fresh);
    // Once made, fresh's handle is returned again, and "k4xxxx" keeps its own.
    EXPECT_EQ(lookUp(fresh), made);
    EXPECT_EQ(lookUp(names[6]), handles[6]);
    VQmod_st* owner = nullptr;
    // The newly made handle maps back to the module like any other.
    EXPECT_EQ(db.ModuleGetModule(&owner, made), VQC_STATUS_SUCCESS);
    EXPECT_EQ(owner, m);

    ASSERT_EQ(db.ModuleUnload(m), VQC_STATUS_SUCCESS);
    // Four reloads of the same bundle. Each new module must get handles that point at itself,
    // which would fail if a cached handle of the unloaded module were handed out again.
    for (int round = 0; round < 4; ++round) {
        VQmod_st* next = nullptr;
        ASSERT_EQ(db.ModuleLoadData(&next, bundle.data(), 0, nullptr, nullptr), VQC_STATUS_SUCCESS);
        VQfunc_st* f = nullptr;
        // names[5] is "k3xxx"; its handle must record the new module, and ModuleGetModule must map
        // it back there.
        ASSERT_EQ(db.ModuleGetFunction(&f, next, names[5].c_str(), 0), VQC_STATUS_SUCCESS);
        EXPECT_EQ(DeviceFunction::fromHandle(f)->module, next);
        VQmod_st* found = nullptr;
        EXPECT_EQ(db.ModuleGetModule(&found, f), VQC_STATUS_SUCCESS);
        EXPECT_EQ(found, next);
        ASSERT_EQ(db.ModuleUnload(next), VQC_STATUS_SUCCESS);
    }
}

}  // namespace
