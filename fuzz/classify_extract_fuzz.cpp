// Classification and bitcode extraction of arbitrary bytes held by the
// caller. The first byte picks the architecture; the rest is the input.
// The input is also classified as a file, which must give the kind, size,
// status and err lines its bytes give.
// The input is also extracted as the one member of a BSD archive whose
// "#1/<n>" name takes n from the input's first byte (so the name may be
// empty, fit, or run past the member). Traps when a size exceeds the bytes
// held, a memory form points outside them, a library record changes, or
// the platform's image-check flag changes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vqanalyzer.h"
#include "vqc_build_program.h"

namespace {

const char* const kArchs[] = {"vorta1000", "vorta1002", "vorta1503", "vorta2000", "vorta9999"};

vqc::BuildProgram& build() {
    static vqc::BuildProgram* program = [] {
        auto* p = new vqc::BuildProgram;
        p->deviceList_ = {{0, "vorta1000"}, {1, "vorta1503"}, {2, "vorta2000"}};
        return p;
    }();
    return *program;
}

// The bytes as the one member of a BSD archive named "#1/<bytes[0]>".
std::string bsdArchiveOf(const std::vector<uint8_t>& bytes) {
    auto field = [](std::string text, size_t width) {
        text.resize(width, ' ');
        return text;
    };
    std::string archive = "!<arch>\n";
    archive += field("#1/" + std::to_string(bytes.empty() ? 0 : bytes[0]), 16) + field("0", 12) + field("0", 6) +
               field("0", 6) + field("644", 8) + field(std::to_string(bytes.size()), 10) + "`\n";
    archive.append(bytes.begin(), bytes.end());
    return archive;
}

// Extracts the library, on a record of its own; members are no larger than
// `limit`, and the library record itself never changes.
void extractLibrary(vqc::BuildProgram& program, const std::string& library, const std::string& arch,
                    size_t limit) {
    vqc::InputData* input =
        program.CreateInputData(library.data(), library.size(), "", vqcDataTypeLibrary, {});
    if (input == nullptr) __builtin_trap();
    std::vector<vqc::InputData*> members;
    const bool extracted = program.GetBcFromLibrary(input, members, arch);
    if (extracted == members.empty()) __builtin_trap();
    if (input->type != vqcDataTypeLibrary || input->dataSize != library.size() ||
        memcmp(input->data, library.data(), library.size()) != 0) {
        __builtin_trap();
    }
    for (vqc::InputData*& member : members) {
        if (member->type != vqcDataTypeBitcode || member->dataSize > limit) __builtin_trap();
        program.DestroyInputData(member);
    }
    program.DestroyInputData(input);
}

// The err lines logged while `errs` is set.
std::vector<std::string>* g_errs = nullptr;

// A file of the process's own, removed from its folder at once and named
// through /proc/self/fd.
std::string g_filePath;
int g_file = -1;

bool writeInput(const std::vector<uint8_t>& bytes) {
    if (ftruncate(g_file, 0) != 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(g_file, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file of the bytes classifies as the bytes do, line by line.
void expectFileAgrees(vqc::BuildProgram& program, const std::vector<uint8_t>& bytes) {
    std::vector<std::string> bytesErrs, fileErrs;
    vqcDataType bytesType = vqcDataUnknown, fileType = vqcDataUnknown;
    size_t bytesSize = 0, fileSize = 0;
    g_errs = &bytesErrs;
    const vqc_status_t bytesStatus = program.GetDataType(bytes.data(), bytes.size(), bytesType, bytesSize);
    g_errs = &fileErrs;
    if (!writeInput(bytes)) abort();
    const vqc_status_t fileStatus = program.GetFileType(g_filePath.c_str(), fileType, fileSize);
    g_errs = nullptr;
    if (fileStatus != bytesStatus || fileType != bytesType || fileSize != bytesSize || fileErrs != bytesErrs) {
        __builtin_trap();
    }
}

void expectInside(const void* pointer, size_t size, const std::vector<uint8_t>& bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(pointer);
    if (p < bytes.data() || p > bytes.data() + bytes.size()) __builtin_trap();
    if (size > static_cast<size_t>(bytes.data() + bytes.size() - p)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Format every message (all levels) but print none; keep err lines
    // when asked.
    vqlog::api::setCaptureHook([](int level, const std::string&, const std::string& text) {
        if (g_errs != nullptr && level == vqlog::err) g_errs->push_back(text);
    });
    char name[] = "/tmp/classify_extract_fuzz_XXXXXX";
    g_file = mkostemp(name, O_CLOEXEC);
    if (g_file < 0 || unlink(name) != 0) abort();
    g_filePath = "/proc/self/fd/" + std::to_string(g_file);
    vqc::BuildProgram::isaList_ = {{"vorta1000", "vorta1000"}, {"vorta1503", "vorta1503"}};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string arch = kArchs[data[0] % (sizeof(kArchs) / sizeof(kArchs[0]))];
    // An exact-size copy, so that any read past the bytes held is caught.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const int32_t imageCheck = TOVU_DEVICE_IMAGE_CHECK;
    vqc::BuildProgram& program = build();

    vqcDataType type = vqcDataUnknown;
    size_t found = 0;
    program.GetDataType(bytes.data(), bytes.size(), type, found);
    if (found > bytes.size()) __builtin_trap();
    expectFileAgrees(program, bytes);

    const void* image = bytes.data();
    const void* bitcode = nullptr;
    size_t bitcodeSize = 0;
    if (program.GetBcFromDeviceObject(image, bytes.size(), bitcode, bitcodeSize)) {
        expectInside(bitcode, bitcodeSize, bytes);
    }
    if (program.GetBcFromFatbinary(image, bytes.size(), arch, bitcode, bitcodeSize)) {
        expectInside(bitcode, bitcodeSize, bytes);
    }

    // Callers dispatch on the kind they were told, so every record form
    // sees every input, each on its own copy.
    for (int form = 0; form < 4; ++form) {
        vqc::InputData* input = program.CreateInputData(bytes.data(), bytes.size(), "", type, {});
        if (input == nullptr) __builtin_trap();
        std::vector<vqc::InputData*> members;
        bool extracted = false;
        switch (form) {
            case 0: extracted = program.GetBcFromDeviceObject(input); break;
            case 1: extracted = program.GetBcFromObject(input, arch); break;
            case 2: extracted = program.GetBcFromFatbinary(input, arch); break;
            default: extracted = program.GetBcFromLibrary(input, members, arch); break;
        }
        if (extracted && form != 3 && (input->type != vqcDataTypeBitcode || input->dataSize > bytes.size())) {
            __builtin_trap();
        }
        if (!extracted && (input->dataSize != bytes.size() || memcmp(input->data, bytes.data(), bytes.size()) != 0)) {
            __builtin_trap();  // a failing record keeps its bytes
        }
        for (vqc::InputData*& member : members) {
            if (member->dataSize > bytes.size()) __builtin_trap();
            program.DestroyInputData(member);
        }
        program.DestroyInputData(input);
    }

    // The BSD extended name, whatever its length says.
    extractLibrary(program, bsdArchiveOf(bytes), arch, bytes.size());

    if (TOVU_DEVICE_IMAGE_CHECK != imageCheck) __builtin_trap();
    return 0;
}
