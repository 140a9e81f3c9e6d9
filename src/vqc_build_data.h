// The records every build works on: one output and a list of inputs, and
// the header in front of wrapped bitcode. Records are made and released only
// by the build object's own functions (CreateInputData, CreateOutputData,
// DestroyInputData, DestroyOutputData); byte buffers are malloc'd or
// calloc'd and released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vqc/vqc_global.h"

namespace vqc {

// One build input: a file input (filePath set, data null until read) or a
// memory input (filePath empty, data owned).
struct InputData {
    std::string filePath;
    char* data = nullptr;
    size_t dataSize = 0;
    std::string dataName;
    vqcDataType type = vqcDataUnknown;
    std::vector<std::string> originOptions;
    bool isHeaderFile = false;
    Language language = TOVU;
};

// One build output. data, logInfo and logError are owned; the logs end in a
// NUL byte that their sizes do not count.
struct OutputData {
    std::string fileTitle;
    std::string fileAbsolutePath;
    std::string fileExtension;
    char* data = nullptr;
    size_t dataSize = 0;
    vqcDataType type = vqcDataUnknown;
    char* logInfo = nullptr;
    size_t logInfoSize = 0;
    char* logError = nullptr;
    size_t logErrorSize = 0;
    std::string deviceName;
    bool enableCacheBinary = true;
    std::string tmpFolder;
    int32_t pageSize = 0;
    std::string filePath;
};

// The 20-byte header of wrapped bitcode (all fields little-endian); the
// bitcode itself, beginning with "BC", follows it.
struct TovuBitCodeWrapper {
    static constexpr uint32_t kMagic = 0x0B17C0DE;
    uint32_t magic;
    uint32_t version;
    uint32_t offset;
    uint32_t bcDataSize;
    uint32_t cpuType;
};
static_assert(sizeof(TovuBitCodeWrapper) == 20, "the bitcode wrapper is 20 bytes");

}  // namespace vqc
