// The exports when memory runs out, seen from a program that links only
// libvqcompiler.so: this program's global operator new throws while armed
// (on the arming thread), for the library's allocations too. An armed call
// returns the out-of-memory result; once disarmed the same call succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>

#include <vqc/vqc_api.h>

#include "support/failing_new.h"

using vqtest::failing_new::Armed;

namespace {

std::string arch = "vorta1000", isa = "vorta1000";
auto kernel = reinterpret_cast<vqKernel_t>(0x4000);
auto library = reinterpret_cast<vqLibrary_t>(0x5000);

struct Row {
    const char* name;
    std::function<vqc_status_t()> call;
};

// The host programs' fat binary (built by the driver stand-in), with one
// stub.
const std::string kFatBinary = [] {
    std::ifstream in(VQC_HOST_FATBIN, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}();
const __TovuFatBinaryWrapper kWrapper{0x544F5655u, 1u, kFatBinary.data(), nullptr};
char stub = 0;

const Row kRows[] = {
    {"vqcAddDevice", [] { return vqcAddDevice(0, arch); }},
    {"vqcSetDeviceIsa", [] { return vqcSetDeviceIsa(arch, isa); }},
    {"vqcRegisterLibraryKernel", [] { return vqcRegisterLibraryKernel(kernel, library); }},
    {"vqcInit", [] { return vqcInit(); }},
    {"vqcStatGetFunc", [] {
         vqFunction_t function = nullptr;
         return vqcStatGetFunc(&function, &stub, 0);
     }},
    {"vqcStatGetAllImageInfo", [] {
         std::vector<vqc::ImageInfo*> images;
         return vqcStatGetAllImageInfo(0, images);
     }},
};

}  // namespace

TEST(ExportsOutOfMemory, ArmedCallsReturnTwoThenSucceed) {
    ASSERT_FALSE(kFatBinary.empty());
    // Registration: an armed call gives a null handle and registers nothing.
    vqc::FatBinaryInfo** handle = nullptr;
    {
        Armed on;
        handle = __vqRegisterFatBinary(&kWrapper);
        __vqRegisterFunction(handle, &stub, nullptr, "_Z5scalePffi", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(handle, nullptr);
    handle = __vqRegisterFatBinary(&kWrapper);
    ASSERT_NE(handle, nullptr);
    {
        Armed on;
        __vqRegisterFunction(handle, &stub, nullptr, "_Z5scalePffi", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    const char* name = nullptr;
    EXPECT_EQ(vqcStatGetKernelName(&name, &stub), VQC_STATUS_ERROR_INVALID_HANDLE) << "not registered";
    __vqRegisterFunction(handle, &stub, nullptr, "_Z5scalePffi", 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(vqcStatGetKernelName(&name, &stub), VQC_STATUS_SUCCESS);

    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        vqc_status_t armed;
        {
            Armed on;
            armed = row.call();
        }
        EXPECT_EQ(armed, VQC_STATUS_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(row.call(), VQC_STATUS_SUCCESS);
    }
    // What the armed calls left behind is whole: the library kernel is
    // there once.
    vqLibrary_t got = nullptr;
    EXPECT_EQ(vqcGetKernelLibrary(kernel, &got), VQC_STATUS_SUCCESS);
    EXPECT_EQ(got, library);
}
