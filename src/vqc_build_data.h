// The records every build works on: one output and a list of inputs, the
// owners that hold them, and the header in front of wrapped bitcode.
// Records are made and released only by the build object's own functions
// (CreateInputData, CreateOutputData, DestroyInputData, DestroyOutputData);
// byte buffers are malloc'd or calloc'd and released with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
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

// ---- Owners ----
//
// Between its creation and its release every record has exactly one owner:
// a record on its own is held by an InputDataPtr or OutputDataPtr, whose
// deleter is the record's release (what DestroyInputData and
// DestroyOutputData do); a list of inputs that a build takes as
// std::vector<InputData*>& is held by an InputDataList; a record kept by a
// longer-lived object (a link state, a device program) is held by one of
// these as its member. A failure path then leaves nothing behind and
// releases nothing twice.

// Release a record with the byte buffers it owns (an input's data; an
// output's data, logInfo and logError). Null is ignored.
struct InputDataRelease {
    void operator()(InputData* input) const noexcept;
};
struct OutputDataRelease {
    void operator()(OutputData* output) const noexcept;
};
using InputDataPtr = std::unique_ptr<InputData, InputDataRelease>;
using OutputDataPtr = std::unique_ptr<OutputData, OutputDataRelease>;

// Puts `block` (from malloc or calloc, or null) into one of a record's byte
// fields and releases the block the field held: the one way such a field
// changes hands besides the release of the whole record. A field handed to
// a caller is taken with std::exchange(field, nullptr) instead.
void ReplaceRecordBuffer(char*& field, char* block) noexcept;

// A list of input records and their owner: the records in the list when it
// goes are released. The build takes records() and may change it in place
// (a library input gives way to its members); whatever it leaves there
// belongs to the list.
class InputDataList {
public:
    InputDataList() = default;
    ~InputDataList() { clear(); }
    InputDataList(const InputDataList&) = delete;
    InputDataList& operator=(const InputDataList&) = delete;

    std::vector<InputData*>& records() noexcept { return records_; }
    const std::vector<InputData*>& records() const noexcept { return records_; }
    bool empty() const noexcept { return records_.empty(); }
    size_t size() const noexcept { return records_.size(); }

    // Appends the record, which the list then owns. When the list cannot
    // grow, std::bad_alloc is thrown and the record released.
    void push_back(InputDataPtr record);
    // Moves every record of `other` to the end of this list. When this list
    // cannot grow, std::bad_alloc is thrown and both stay as they were.
    void append(InputDataList& other);
    // Hands every record to the caller; the list is empty afterwards.
    std::vector<InputData*> release() noexcept { return std::exchange(records_, {}); }
    // Releases every record and empties the list.
    void clear() noexcept;

private:
    std::vector<InputData*> records_;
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
