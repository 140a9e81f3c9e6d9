// The build records when memory runs out. The creators answer null, also
// when the record was made and one of its fields could not be (the half-made
// record goes); a build fails with its own line, removes its folder and
// leaves its records whole. Under the sanitizers a record or buffer left
// behind is a leak report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/build_driver.h"
#include "support/failing_new.h"
#include "support/log_capture.h"
#include "vqc_build_program.h"

namespace {

using vqtest::BuildRecords;
using vqtest::DriverEnv;
using vqtest::LogCapture;
namespace failing_new = vqtest::failing_new;

// While it lives, every request above `limit` bytes fails: a record (a few
// hundred bytes) is made, a text of kLong is not.
class FailAbove {
public:
    explicit FailAbove(size_t limit) { failing_new::failAbove = limit; }
    ~FailAbove() { failing_new::failAbove = 0; }
    FailAbove(const FailAbove&) = delete;
    FailAbove& operator=(const FailAbove&) = delete;
};

constexpr size_t kLimit = 64 * 1024;
const std::string kLong(4 * kLimit, 'x');

bool folderExists(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(BuildRecordsOutOfMemory, CreatorsAnswerNull) {
    vqc::BuildProgram build;
    // Everything the calls take is made before memory runs short.
    const std::string bytes = "not looked at";
    const std::string path = "/tmp/input.bc";
    const std::string longPath = "/tmp/" + kLong;
    const std::string empty;
    const std::vector<std::string> none;
    const std::vector<std::string> longOption = {kLong};
    struct Row {
        const char* name;
        // Makes the record and releases it; whether one was made.
        std::function<bool()> make;
    };
    auto input = [&build](vqc::InputData* made) {
        const bool any = made != nullptr;
        build.DestroyInputData(made);
        return any;
    };
    auto output = [&build](vqc::OutputData* made) {
        const bool any = made != nullptr;
        build.DestroyOutputData(made);
        return any;
    };
    const Row rows[] = {
        {"memory input, long name",
         [&] { return input(build.CreateInputData(bytes.data(), bytes.size(), kLong, vqcDataTypeBitcode, none)); }},
        {"memory input, long option",
         [&] {
             return input(build.CreateInputData(bytes.data(), bytes.size(), empty, vqcDataTypeBitcode, longOption));
         }},
        {"file input, long name", [&] { return input(build.CreateInputData(path, kLong, vqcDataTypeBitcode, none)); }},
        {"file input, long path",
         [&] { return input(build.CreateInputData(longPath, empty, vqcDataTypeBitcode, none)); }},
        {"file input, long option",
         [&] { return input(build.CreateInputData(path, empty, vqcDataTypeBitcode, longOption)); }},
        {"output, long device name", [&] { return output(build.CreateOutputData(vqcDataTypeBitcode, kLong)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bool armed = true, large = true;
        {
            failing_new::Armed on;
            armed = row.make();
        }
        {
            FailAbove limit(kLimit);
            large = row.make();
        }
        EXPECT_FALSE(armed) << "every request failing";
        EXPECT_FALSE(large) << "the long text failing";
        EXPECT_TRUE(row.make()) << "with memory to spare";
    }
}

// The build runs out of memory before its folder is made (copying the
// caller's sub-folder) and after (joining the title to the folder).
TEST(BuildRecordsOutOfMemory, ABuildFailsWithItsLineAndKeepsItsRecords) {
    struct Row {
        const char* name;
        std::string sub;
        std::string title;
        bool folderMade;
    };
    const Row rows[] = {
        {"long sub-folder", kLong, "", false},
        {"long title", "", kLong, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DriverEnv env;
        vqc::BuildProgram build;
        BuildRecords records(build, vqcDataTypeBitcode);
        const vqc::InputData* input = records.add("bitcode bytes", vqcDataTypeBitcode, "a");
        records.out->fileAbsolutePath = row.sub;
        records.out->fileTitle = row.title;
        LogCapture log;
        bool built = true;
        {
            FailAbove limit(kLimit);
            built = records.build();
        }
        EXPECT_FALSE(built);
        EXPECT_EQ(log.at(vqlog::err), std::vector<std::string>{"Build error:out of memory\n"});
        ASSERT_EQ(records.inputs.size(), 1u);
        EXPECT_EQ(records.inputs[0], input);
        EXPECT_EQ(std::string(input->data, input->dataSize), "bitcode bytes");
        EXPECT_EQ(records.out->data, nullptr);
        EXPECT_EQ(records.out->dataSize, 0u);
        EXPECT_EQ(records.out->tmpFolder.empty(), !row.folderMade);
        EXPECT_FALSE(folderExists(records.out->tmpFolder));
        EXPECT_TRUE(env.calls().empty());
    }
}

}  // namespace
