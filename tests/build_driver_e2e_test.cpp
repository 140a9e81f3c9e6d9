// Builds from end to end through the build driver and the stand-in: source
// to bitcode to device object to executable, fat binaries, OpenCL, and a
// link of every input kind; the results are read back with the library's
// own code-object reader and classification.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/build_driver.h"
#include "support/build_inputs.h"
#include "support/saved_flags.h"
#include "vqc/vqc_kernel.h"
#include "vqc_fatbinary_dev_info.h"

namespace {

using vqtest::BuildRecords;

// One step: the inputs' bytes (of one kind and language) to the output kind.
std::string step(vqc::BuildProgram& build, const std::vector<std::string>& inputs, vqcDataType from,
                 vqcDataType to, Language language = TOVU, std::string* log = nullptr) {
    // The records target the output kind `to`, and the build's result is returned whatever
    // happened; a failed build only records a non-fatal expectation carrying the error log, so the
    // caller still gets a string, possibly empty.
    BuildRecords records(build, to);
    // Only source input gets a file name ("k.src"); every other kind is added with an empty name,
    // and each record carries the same language.
    for (const std::string& bytes : inputs) records.add(bytes, from, from == vqcDataTypeSourceCode ? "k.src" : "", {}, language);
    EXPECT_TRUE(records.build()) << records.logError();
    // The log is copied out after the build, so a caller can look for warnings in it even when the
    // build succeeded.
    if (log != nullptr) *log = records.logError();
    return records.result();
}

// The kernel names of a device executable, as the code-object reader finds them.
std::vector<std::string> kernelsOf(const std::string& executable) {
    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    // The reader is given a pointer into this local copy, storage the function owns for as long as
    // `info` lives.
    std::string image = executable;
    vqc::FatBinaryDeviceInfo info(image.data(), image.size(), "vorta1000", false);
    EXPECT_TRUE(info.Build());
    std::vector<std::string> names;
    EXPECT_TRUE(info.GetAllKernelNames(names));
    // Sorting makes the comparison with an expected list independent of the order in which the
    // reader reports kernels.
    std::sort(names.begin(), names.end());
    return names;
}

bool usableFatBinary(vqc::BuildProgram& build, const std::string& bytes) {
    // This replaces the program's device list with the single device "vorta1000", and the change
    // stays on `build` after the call.
    build.deviceList_ = {{0, "vorta1000"}};
    vqcDataType type = vqcDataUnknown;
    size_t size = 0;
    // The bytes pass only when the classification succeeds and names them a fat binary; the size
    // it reports is not checked.
    const vqc_status_t status = build.GetDataType(bytes.data(), bytes.size(), type, size);
    return status == VQC_STATUS_SUCCESS && type == vqcDataTypeFatbinary;
}

TEST(BuildDriverEndToEnd, TemplateKernelsFromSourceToAnExecutable) {
    vqtest::DriverEnv env;
    vqc::BuildProgram build;
    const std::string source = R"(
template <typename T> __global__ void scale(T* p, T s) { p[threadIdx.x] *= s; }
template __global__ void scale<float>(float*, float);
template __global__ void scale<int>(int*, int);
struct Pair { int a; float b; };
extern "C" __global__ void mixed(double* out, Pair pair, char c, long n, const int* __restrict__ in) {
    out[blockIdx.x] = pair.a + pair.b + c + n + in[0];
}
)";
    // Each step feeds the previous step's result: source to bitcode, bitcode to device object,
    // object to executable.
    const std::string bitcode = step(build, {source}, vqcDataTypeSourceCode, vqcDataTypeBitcode);
    const std::string object = step(build, {bitcode}, vqcDataTypeBitcode, vqcDataTypeDeviceObject);
    const std::string executable = step(build, {object}, vqcDataTypeDeviceObject, vqcDataTypeDeviceExecutable);
    ASSERT_FALSE(executable.empty());
    // The two explicit template instantiations appear under their mangled names, while the extern
    // "C" kernel keeps its plain name.
    EXPECT_EQ(kernelsOf(executable), (std::vector<std::string>{"_Z5scaleIfEvPT_S0_", "_Z5scaleIiEvPT_S0_", "mixed"}));

    vqtest::SavedFlags flags;
    vqtest::setReaderFlags();
    std::string image = executable;
    vqc::FatBinaryDeviceInfo info(image.data(), image.size(), "vorta1000", false);
    ASSERT_TRUE(info.Build());
    vqc::Kernel* mixed = nullptr;
    ASSERT_TRUE(info.GetKernel(&mixed, "mixed", false));
    // `mixed` declares five parameters (out, pair, c, n, in), so the reader must count a struct
    // passed by value as one argument.
    EXPECT_EQ(mixed->explicit_kernelarg_count, 5u);

    // The fat binary is built from the same bitcode rather than from the executable.
    const std::string fatbin = step(build, {bitcode}, vqcDataTypeBitcode, vqcDataTypeFatbinary);
    EXPECT_TRUE(usableFatBinary(build, fatbin));
}

TEST(BuildDriverEndToEnd, ASuccessfulCompileKeepsItsWarnings) {
    vqtest::DriverEnv env;
    vqc::BuildProgram build;
    std::string log;
    const std::string bitcode =
        step(build, {"#warning \"mind the gap\"\nextern \"C\" __global__ void w(int* p) { p[0] = 1; }\n"},
             vqcDataTypeSourceCode, vqcDataTypeBitcode, TOVU, &log);
    EXPECT_FALSE(bitcode.empty());
    // A #warning does not fail the build, but its text must still reach the log.
    EXPECT_NE(log.find("mind the gap"), std::string::npos) << log;
}

TEST(BuildDriverEndToEnd, OpenclSourceToAFatBinary) {
    vqtest::DriverEnv env;
    vqc::BuildProgram build;
    const std::string bitcode = step(build, {"__kernel void cl_k(__global float* p, float s) { p[0] *= s; }\n"},
                                     vqcDataTypeSourceCode, vqcDataTypeBitcode, OPENCL);
    // The OpenCL language is passed to both steps, not just to the source compile.
    const std::string fatbin = step(build, {bitcode}, vqcDataTypeBitcode, vqcDataTypeFatbinary, OPENCL);
    EXPECT_TRUE(usableFatBinary(build, fatbin));
}

TEST(BuildDriverEndToEnd, EveryInputKindLinkedThenBuiltToAnExecutable) {
    vqtest::DriverEnv env;
    vqc::BuildProgram build;
    // The library is an archive with one host object that carries kernel bitcode.
    const std::string library = vqtest::makeArchive(
        {{"l1.o", vqtest::hostObjectCarrying(vqtest::kernelBitcode("from_library"))}});
    const std::string object =
        step(build, {vqtest::kernelBitcode("from_object")}, vqcDataTypeBitcode, vqcDataTypeDeviceObject);
    const std::string fatbin =
        step(build, {vqtest::kernelBitcode("from_fatbin")}, vqcDataTypeBitcode, vqcDataTypeFatbinary);
    const std::string host = vqtest::hostObjectCarrying(vqtest::kernelBitcode("from_host"));

    // Five input kinds are linked into one bitcode, each carrying a kernel with a distinct name.
    BuildRecords link(build, vqcDataTypeBitcode);
    link.add(library, vqcDataTypeLibrary);
    link.add(object, vqcDataTypeDeviceObject);
    link.add(fatbin, vqcDataTypeFatbinary);
    link.add(host, vqcDataTypeObject);
    link.add(vqtest::kernelBitcode("from_bitcode"), vqcDataTypeBitcode);
    ASSERT_TRUE(link.build()) << link.logError();

    const std::string linked = link.result();
    const std::string linkedObject = step(build, {linked}, vqcDataTypeBitcode, vqcDataTypeDeviceObject);
    const std::string executable =
        step(build, {linkedObject}, vqcDataTypeDeviceObject, vqcDataTypeDeviceExecutable);
    // All five kernels in the executable show that every input kind contributed its code to the
    // link.
    EXPECT_EQ(kernelsOf(executable), (std::vector<std::string>{"from_bitcode", "from_fatbin", "from_host",
                                                               "from_library", "from_object"}));
}

}  // namespace
