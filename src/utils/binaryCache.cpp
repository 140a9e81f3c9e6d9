#include "utils/binaryCache.h"

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "utils/boundedBytes.h"
#include "utils/decompress.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/owners.h"
#include "utils/programRunner.h"
#include "utils/tool.h"
#include "vqanalyzer.h"
#include "vqc_code_object.h"
#include "vqc_elf_image.h"

namespace {

constexpr size_t kDefaultCacheFileMaxSize = 268435456;  // 256 MiB
constexpr size_t kCacheFileMaxSizeCap = 4294967296;     // 4 GiB, allowed itself
constexpr size_t kMaxVersionOutput = 64 * 1024;
constexpr size_t kVersionLineLimit = 64;
constexpr size_t kMd5FileChunk = 16384;
constexpr size_t kDigestTextSize = 32;

// The compiler version and the dependency-library digests, determined once
// per process. `mutex` guards every member; it is the only lock the cache
// takes inside the process and is never held together with a file lock.
// A thread that finds a value missing computes it while the others wait;
// a failure leaves it missing, so the next build tries again.
struct ProcessMemo {
    vqc::Mutex mutex;
    bool versionKnown GUARDED_BY(mutex) = false;  // an empty version, once read, counts as known
    std::string zadoVersion GUARDED_BY(mutex);
    std::map<std::string, std::string> libList GUARDED_BY(mutex) = {{"tovu_mathlib.bc", ""},
                                                                    {"tovu_kernellib.bc", ""}};
};
ProcessMemo g_memo;

// The open-fail line of a step whose file is there but is no regular file
// (a FIFO, a device, a socket): `kind` is "lockfile" or "file".
void logNotRegular(const char* kind, const std::string& path) {
    VQC_LOG_ERR("BinaryCache Error:%s(%s) open fail:errNO[%d]errMsg[%s]\n", kind, path.c_str(), EINVAL,
                "not a regular file");
}

void logOpenFailed(const char* kind, const std::string& path) {
    VQC_LOG_ERR("BinaryCache Error:%s(%s) open fail:errNO[%d]errMsg[%s]\n", kind, path.c_str(), errno,
                strerror(errno));
}

// Opens a cache file for reading without following a link or waiting on a
// FIFO; empty unless it is a regular file (errno ENOENT when nothing is
// there, EINVAL when something else is). Files outside the cache folder go
// through OpenRegularFile.
vqc::Fd openCacheFileForReading(const char* path) {
    vqc::Fd fd;
    if (vqc::openRegular(path, O_RDONLY | O_NOFOLLOW, 0, fd) == vqc::OpenResult::kNotRegular) errno = EINVAL;
    return fd;
}

// Takes the lock of the cache file at `path` (its "<path>.lock"); false
// when it is not held, with the cache's line unless it was only busy.
bool lockCacheFile(vqc::LockFile& lock, const std::string& path, bool wait) {
    switch (lock.acquire(path, wait)) {
        case vqc::LockFile::kLocked:
            return true;
        case vqc::LockFile::kBusy:
            return false;
        case vqc::LockFile::kOpenFailed:
            logOpenFailed("lockfile", lock.path());
            return false;
        case vqc::LockFile::kNotRegular:
            logNotRegular("lockfile", lock.path());
            return false;
        case vqc::LockFile::kLockFailed:
            VQC_LOG_ERR("BinaryCache Error:lockfile(%s) lock fail:errNO[%d]errMsg[%s]\n", lock.path().c_str(), errno,
                        strerror(errno));
            return false;
    }
    return false;
}

// Makes the temporary file of a cache file's new contents; false with the
// cache's line when it cannot.
bool openCacheTemporary(vqc::TemporaryFile& file) {
    switch (file.open()) {
        case vqc::TemporaryFile::kDone:
            return true;
        case vqc::TemporaryFile::kNotRegular:
            logNotRegular("file", file.path());
            return false;
        default:
            logOpenFailed("file", file.path());
            return false;
    }
}

// Renames the temporary file onto the cache file; false with the cache's
// line when it cannot (the temporary file is gone then).
bool commitCacheTemporary(vqc::TemporaryFile& file, const std::string& target) {
    switch (file.commit(target)) {
        case vqc::TemporaryFile::kDone:
            return true;
        case vqc::TemporaryFile::kRenameFailed:
            VQC_LOG_ERR("BinaryCache Error:file(%s) rename fail:errNO[%d]errMsg[%s]\n", target.c_str(), errno,
                        strerror(errno));
            return false;
        default:
            VQC_LOG_ERR("BinaryCache Error:File write fail:errNO[%d]errMsg[%s]\n", errno, strerror(errno));
            return false;
    }
}

// A whole file (LoadDataFromFile), held by `bytes`.
bool loadFile(const std::string& path, vqc::MallocPtr<char>& bytes, size_t& size) {
    char* data = nullptr;
    if (!LoadDataFromFile(&data, &size, path.c_str())) return false;
    bytes.reset(data);
    return true;
}

bool cleanIsOn(const char* clean) { return clean != nullptr && strcmp(clean, "ON") == 0; }

std::string hexDigest(const unsigned char* digest, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 15]);
    }
    return text;
}

// Lengths and small numbers enter the key as 8 bytes, little-endian.
void feedNumber(CryptoPP::Weak1::MD5& md5, uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    md5.Update(bytes, sizeof(bytes));
}

void feedBytes(CryptoPP::Weak1::MD5& md5, const void* data, size_t size) {
    feedNumber(md5, size);
    if (size != 0) md5.Update(static_cast<const CryptoPP::byte*>(data), size);
}

void appendCountField(std::string& out, uint64_t value) {
    char field[kCountFieldSize + 1] = {};
    snprintf(field, sizeof(field), "%llu", static_cast<unsigned long long>(value));
    out.append(field, kCountFieldSize);
}

void logOverflow() {
    VQC_LOG_ERR("BinaryCache Error:File write fail:errNO[%d]errMsg[%s]\n", EOVERFLOW, strerror(EOVERFLOW));
}

// Walks a header held in memory; every step checks its bounds first.
class HeaderReader {
public:
    HeaderReader(const char* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool count(uint64_t expected) {
        uint64_t value = 0;
        if (size_ - pos_ < kCountFieldSize || !parseCountField(bytes_ + pos_, value)) return false;
        pos_ += kCountFieldSize;
        return value == expected;
    }
    bool bytes(const char* expected, size_t size) {
        if (size_ - pos_ < size || (size != 0 && memcmp(bytes_ + pos_, expected, size) != 0)) return false;
        pos_ += size;
        return true;
    }

private:
    const char* bytes_;
    size_t size_;
    size_t pos_ = 0;
};

// The outcome of reading one cache file under its lock.
enum class ReadOutcome { kHit, kMiss, kInvalid };

// ---- Payload sizes ----

constexpr uint32_t kWrapperMagic = 0x0B17C0DE;
constexpr size_t kWrapperSize = 20;           // five 32-bit fields; the bitcode size at byte 12
constexpr size_t kWrapperAlignment = 16;      // of wrapped bitcode with its padding
constexpr size_t kCompressedHeaderSize = 32;  // the total size at byte 8
constexpr unsigned char kRawBitcodeMagic[] = {'B', 'C', 0xC0, 0xDE};
constexpr uint64_t kEnterSubblock = 1;   // abbreviation id at the top level (2 bits wide)
constexpr uint64_t kStrtabBlockId = 23;  // the string table, written after everything else

uint64_t littleEndian(const unsigned char* p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return value;
}

bool allZero(const unsigned char* p, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

// The bits of an LLVM bitstream, least significant bit of each byte first;
// never reads past its bytes.
class BitstreamReader {
public:
    BitstreamReader(const unsigned char* data, size_t size, uint64_t bit)
        : data_(data), bits_(static_cast<uint64_t>(size) * 8), bit_(bit) {}

    bool fixed(unsigned width, uint64_t& value) {
        if (width > 64 || bit_ > bits_ || width > bits_ - bit_) return false;
        value = 0;
        for (unsigned i = 0; i < width; ++i, ++bit_) {
            value |= static_cast<uint64_t>((data_[bit_ >> 3] >> (bit_ & 7)) & 1) << i;
        }
        return true;
    }
    // Chunks of `width` bits; the top bit of each says that another follows.
    bool vbr(unsigned width, uint64_t& value) {
        const uint64_t more = uint64_t(1) << (width - 1);
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += width - 1) {
            uint64_t chunk = 0;
            if (!fixed(width, chunk)) return false;
            value |= (chunk & (more - 1)) << shift;
            if ((chunk & more) == 0) return true;
        }
        return false;
    }
    void align32() { bit_ = (bit_ + 31) & ~uint64_t(31); }
    uint64_t byteOffset() const { return bit_ / 8; }

private:
    const unsigned char* data_;
    uint64_t bits_;
    uint64_t bit_;
};

// A payload is read through bounded reads (utils/boundedBytes.h), held in
// memory or in the cache file.
using PayloadBytes = vqc::BoundedBytes;
using HeldPayload = vqc::HeldBytes;
using FilePayload = vqc::FileBytes;
using vqc::elfExtent;

// An offload bundle's extent, as the bundle reader takes it: the end of
// its entry table or of the furthest code object. 0 when the table or an
// entry runs past the payload.
uint64_t bundleExtent(PayloadBytes& payload) {
    constexpr uint64_t kHeaderSize = 32, kDescSize = 24;  // magic and count; offset, size, triple size
    unsigned char field[kDescSize];
    if (!payload.read(24, field, 8)) return 0;
    const uint64_t count = littleEndian(field, 8);
    if (count > (payload.size() - kHeaderSize) / kDescSize) return 0;
    uint64_t at = kHeaderSize;
    uint64_t extent = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!payload.read(at, field, kDescSize)) return 0;
        at += kDescSize;
        const uint64_t offset = littleEndian(field, 8);
        const uint64_t size = littleEndian(field + 8, 8);
        const uint64_t tripleSize = littleEndian(field + 16, 8);
        if (tripleSize > payload.size() - at) return 0;
        if (offset > payload.size() || size > payload.size() - offset) return 0;
        at += tripleSize;
        extent = std::max(extent, offset + size);
    }
    return std::max(extent, at);
}

// Raw bitcode is a row of top-level blocks, each an ENTER_SUBBLOCK (block
// id, abbreviation width, 32-bit alignment) followed by its length in
// 32-bit words. Its extent is the end of its string-table block, which the
// writer puts last (0 when the walk meets anything else first, or a block
// that runs past the payload): a file cut inside any block or at a
// boundary before the string table, or grown past it, gives another extent
// than its length. The walk reads each block's header and skips its body.
uint64_t rawBitcodeExtent(PayloadBytes& payload) {
    uint64_t at = sizeof(kRawBitcodeMagic);
    while (at < payload.size()) {
        // An ENTER_SUBBLOCK with its word count takes at most 28 bytes.
        unsigned char header[PayloadBytes::kMaxRead];
        const size_t held = static_cast<size_t>(std::min<uint64_t>(sizeof(header), payload.size() - at));
        if (!payload.read(at, header, held)) return 0;
        BitstreamReader reader(header, held, 0);
        uint64_t abbrev = 0, blockId = 0, width = 0, words = 0;
        if (!reader.fixed(2, abbrev) || abbrev != kEnterSubblock || !reader.vbr(8, blockId) ||
            !reader.vbr(4, width)) {
            return 0;
        }
        reader.align32();
        if (!reader.fixed(32, words)) return 0;
        const uint64_t end = at + reader.byteOffset() + words * 4;
        if (blockId == kStrtabBlockId) return end;
        if (end > payload.size()) return 0;
        at = end;  // at least 8 bytes further
    }
    return 0;
}

// The number of bytes the payload occupies by its own size fields (see
// cachePayloadSize), read through bounded reads only.
uint64_t payloadExtent(PayloadBytes& payload) {
    unsigned char head[kCompressedHeaderSize] = {};
    const size_t held = static_cast<size_t>(std::min<uint64_t>(sizeof(head), payload.size()));
    if (held == 0 || !payload.read(0, head, held)) return 0;
    const char* text = reinterpret_cast<const char*>(head);
    // The kinds in the order classification tries them.
    if (vqc::elf::IsElfMagic(text, held)) return elfExtent(payload);
    if (held >= 4 && littleEndian(head, 4) == kWrapperMagic) {
        if (held < kWrapperSize + 2 || head[kWrapperSize] != 'B' || head[kWrapperSize + 1] != 'C') return 0;
        const uint64_t end = kWrapperSize + littleEndian(head + 12, 4);
        // LLVM's bitcode writer pads the wrapped file with zeros to a
        // multiple of 16 bytes; the size field leaves the padding out.
        const uint64_t padded = (end + kWrapperAlignment - 1) & ~uint64_t(kWrapperAlignment - 1);
        unsigned char padding[kWrapperAlignment];
        if (padded != end && padded <= payload.size() && payload.read(end, padding, padded - end) &&
            allZero(padding, padded - end)) {
            return padded;
        }
        return end;
    }
    if (held >= 4 && memcmp(head, "CCOB", 4) == 0) {
        if (held < kCompressedHeaderSize || !Decompression::isCompressed(head, held)) return 0;
        return littleEndian(head + 8, 8);
    }
    if (vqc::CodeObject::IsOffloadBundle(head, held)) return bundleExtent(payload);
    if (held >= sizeof(kRawBitcodeMagic) && memcmp(head, kRawBitcodeMagic, sizeof(kRawBitcodeMagic)) == 0) {
        return rawBitcodeExtent(payload);
    }
    return 0;
}

bool payloadIsWhole(const char* payload, size_t size) {
    return size != 0 && cachePayloadSize(payload, size) == size;
}

}  // namespace

uint64_t cachePayloadSize(const char* data, size_t length) {
    if (data == nullptr || length == 0) return 0;
    HeldPayload payload(reinterpret_cast<const unsigned char*>(data), length);
    return payloadExtent(payload);
}

// ---- Count fields and versions ----

bool parseCountField(const char* field, uint64_t& value) {
    size_t digits = 0;
    while (digits < kCountFieldSize && field[digits] >= '0' && field[digits] <= '9') ++digits;
    if (digits == 0 || digits > 7) return false;
    if (field[0] == '0' && digits > 1) return false;
    for (size_t i = digits; i < kCountFieldSize; ++i) {
        if (field[i] != '\0') return false;
    }
    uint64_t result = 0;
    for (size_t i = 0; i < digits; ++i) result = result * 10 + static_cast<uint64_t>(field[i] - '0');
    value = result;
    return true;
}

bool parseVersionFileText(const char* data, size_t size, std::string& version) {
    if (data == nullptr || size == 0) return false;
    std::string line(data, size);
    size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    size_t colon = line.find(':');
    version = colon == std::string::npos ? line : line.substr(colon + 1);
    return true;
}

std::string parseZadoVersionOutput(const std::string& output) {
    std::string line = output.substr(0, output.find('\n'));
    if (line.size() > kVersionLineLimit) line.resize(kVersionLineLimit);
    size_t open = line.find('(');
    if (open == std::string::npos) return std::string();
    size_t close = line.find(')', open + 1);
    return line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

std::string cacheFileVersionName(const std::string& version) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(version.size());
    for (unsigned char c : version) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '+' || c == '-';
        if (plain) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(kHex[c >> 4]);
            name.push_back(kHex[c & 15]);
        }
    }
    return name;
}

// ---- BinaryCache ----

BinaryCache::BinaryCache(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command) {
    checkEnv();
    if (enabled) init(inputs, command);
}

BinaryCache::BinaryCache(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command,
                         const std::vector<std::string>& libDigests) {
    describeInputs(inputs, false);
    joinCommand(command);
    setLibDatas(libDigests);
    setCompoundMd5(inputs, command);
    enabled = false;
}

BinaryCache::~BinaryCache() {
    for (int i = 0; i < cacheData.libCount && cacheData.libDatas != nullptr; ++i) free(cacheData.libDatas[i].md5Data);
    free(cacheData.libDatas);
    free(cacheData.compileOption);
}

void BinaryCache::resetProcessMemo() {
    vqc::MutexLock lock(g_memo.mutex);
    g_memo.versionKnown = false;
    g_memo.zadoVersion.clear();
    for (auto& entry : g_memo.libList) entry.second.clear();
}

void BinaryCache::checkEnv() {
    vqSettings& settings = vqSettings::getInstance();
    const char* disable = settings.getCacheDisable();
    if (disable != nullptr && strcmp(disable, "1") == 0) {
        enabled = false;
        VQC_LOG_DEBUG("BinaryCache disabled:%s = 1\n", settings.cacheDisableName());
        return;
    }
    installedPath = settings.getInstalledPath();
    std::string installed = installedPath != nullptr ? installedPath : "";
    if (installedPath == nullptr || !checkDir(installed)) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache disabled:No tovu environment detected,please set %s\n", settings.installedPathName());
        return;
    }
    binaryFilePathEnv = settings.getCachePath();
    userHomePathEnv = getenv("HOME");
    if (userHomePathEnv != nullptr && userHomePathEnv[0] == '\0') userHomePathEnv = nullptr;
    if (binaryFilePathEnv == nullptr && userHomePathEnv == nullptr) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache disabled:Cache path not found, please set %s\n", settings.cachePathName());
        return;
    }
    cleanCacheFile = settings.getBinaryCacheClean();
    enabled = true;
    VQC_LOG_DEBUG("BinaryCache enabled\n");
}

void BinaryCache::init(std::vector<vqc::InputData*>& inputs, std::vector<std::string>& command) {
    if (!describeInputs(inputs, true)) return;
    joinCommand(command);
    setDependencyLibInfo();
    setBinaryFilePath();
    setZadoVersion();
    setCompoundMd5(inputs, command);
    setCacheFileMaxSize();
}

bool BinaryCache::describeInputs(std::vector<vqc::InputData*>& inputs, bool readFiles) {
    cacheData.codeDataArray.clear();
    cacheData.codeDataArray.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        vqc::InputData* input = inputs[i];
        if (input == nullptr) {
            enabled = false;
            VQC_LOG_ERR("BinaryCache Error:Failed to load data.\n");
            return false;
        }
        if (readFiles && !input->filePath.empty() && input->data == nullptr) {
            char* data = nullptr;
            size_t size = 0;
            if (!LoadDataFromFile(&data, &size, input->filePath.c_str())) {
                enabled = false;
                VQC_LOG_ERR("BinaryCache Error:Failed to load data.\n");
                return false;
            }
            // The build then writes these bytes like those of a memory input.
            input->data = data;
            input->dataSize = size;
            input->filePath.clear();
        }
        CodeData head;
        memset(head.code, 0, sizeof(head.code));
        if (input->data != nullptr) memcpy(head.code, input->data, std::min(input->dataSize, CodeData::kSize));
        head.index = static_cast<int>(i);
        cacheData.codeDataArray.push_back(head);
    }
    cacheData.codeCount = static_cast<int>(inputs.size());
    return true;
}

void BinaryCache::joinCommand(const std::vector<std::string>& command) {
    size_t length = 0;
    for (const std::string& part : command) length += part.size();
    // A command too long for its count field is never looked up nor saved;
    // it is not copied either.
    oversized = length > kCountFieldMax;
    if (oversized) length = 0;
    cacheData.compileOption = static_cast<char*>(calloc(length + 1, 1));
    if (cacheData.compileOption == nullptr) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache Error:out of memory\n");
        return;
    }
    if (!oversized) {
        char* p = cacheData.compileOption;
        for (const std::string& part : command) {
            memcpy(p, part.data(), part.size());
            p += part.size();
        }
    }
    cacheData.compileOptionSize = static_cast<int>(length);
}

void BinaryCache::setLibDatas(const std::vector<std::string>& digests) {
    cacheData.libDatas = static_cast<LibInfoData*>(calloc(digests.size() + 1, sizeof(LibInfoData)));
    if (cacheData.libDatas == nullptr) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache Error:out of memory\n");
        return;
    }
    cacheData.libCount = static_cast<int>(digests.size());
    for (size_t i = 0; i < digests.size(); ++i) {
        LibInfoData& lib = cacheData.libDatas[i];
        lib.md5Data = static_cast<char*>(malloc(digests[i].size() + 1));
        if (lib.md5Data == nullptr) {
            enabled = false;
            VQC_LOG_ERR("BinaryCache Error:out of memory\n");
            return;
        }
        memcpy(lib.md5Data, digests[i].c_str(), digests[i].size() + 1);
        lib.dataSize = static_cast<int>(digests[i].size());
    }
}

void BinaryCache::setDependencyLibInfo() {
    std::string libDir;
    if (installedPath != nullptr) {
        libDir = std::string(installedPath) + "/lib/";
    } else {
        std::string fallback = "/opt/tovu/lib";
        if (checkDir(fallback)) libDir = "/opt/tovu/lib/";
    }
    std::vector<std::string> digests;
    {
        vqc::MutexLock lock(g_memo.mutex);
        for (auto& entry : g_memo.libList) {
            const std::string& name = entry.first;
            std::string& digest = entry.second;
            vqc::MallocPtr<char> data;
            size_t size = 0;
            if (digest.empty() && loadFile(libDir + "../etc/md5/" + name, data, size) && size == kDigestTextSize) {
                digest.assign(data.get(), size);
                VQC_LOG_DEBUG("Get %s md5 from file.\n", name.c_str());
            }
            if (digest.empty()) {
                std::string computed;
                if (getFileMd5((libDir + name).c_str(), computed)) {
                    digest = computed;
                    VQC_LOG_DEBUG("Get %s md5 from lib.\n", name.c_str());
                }
            }
            if (digest.empty()) {
                enabled = false;
                VQC_LOG_ERR("BinaryCache Error:Failed to obtain the Md5 code of %s.\n", name.c_str());
                break;
            }
            digests.push_back(digest);
        }
    }
    if (!enabled) return;
    setLibDatas(digests);
}

void BinaryCache::setBinaryFilePath() {
    if (binaryFilePathEnv != nullptr) {
        binaryFilePath = binaryFilePathEnv;
    } else if (userHomePathEnv != nullptr) {
        binaryFilePath = std::string(userHomePathEnv) + "/.quorv/shadercache";
    }
    VQC_LOG_DEBUG("BinaryCache:binaryFilePath=%s\n", binaryFilePath.c_str());
}

void BinaryCache::setZadoVersion() {
    vqc::MutexLock lock(g_memo.mutex);
    if (g_memo.versionKnown) return;
    std::string dir;
    if (!getCompilerPath(dir) || dir.empty()) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache Error:pzcc not found.\n");
        return;
    }
    std::string version;
    bool found = false;
    for (const char* file : {"/../version.txt", "/../../Version.txt"}) {
        vqc::MallocPtr<char> data;
        size_t size = 0;
        found = loadFile(dir + file, data, size) && parseVersionFileText(data.get(), size, version);
        if (found) break;
    }
    if (!found) {
        std::string output;
        if (!runProgram({dir + "/zado", "--version"}, kMaxVersionOutput, output)) {
            enabled = false;
            VQC_LOG_ERR("BinaryCache Error:Failed to obtain the pzcc version number.\n");
            return;
        }
        version = parseZadoVersionOutput(output);
    }
    g_memo.zadoVersion = version;
    g_memo.versionKnown = true;
}

void BinaryCache::setCompoundMd5(const std::vector<vqc::InputData*>& inputs, const std::vector<std::string>& command) {
    if (inputs.empty()) {
        enabled = false;
        VQC_LOG_ERR("BinaryCache Error:Input data is empty.\n");
        return;
    }
    // A framed record, so that moving bytes between neighbouring inputs or
    // command elements always changes the key. Names count for source code
    // only: includes resolve by them, while other inputs get random names.
    CryptoPP::Weak1::MD5 md5;
    feedNumber(md5, inputs.size());
    for (const vqc::InputData* input : inputs) {
        if (input == nullptr) continue;
        feedNumber(md5, static_cast<uint64_t>(input->type));
        feedNumber(md5, static_cast<uint64_t>(input->language));
        feedNumber(md5, input->isHeaderFile ? 1 : 0);
        if (input->type == vqcDataTypeSourceCode) feedBytes(md5, input->dataName.data(), input->dataName.size());
        feedBytes(md5, input->data, input->data != nullptr ? input->dataSize : 0);
    }
    feedNumber(md5, command.size());
    for (const std::string& part : command) feedBytes(md5, part.data(), part.size());
    unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    md5.Final(digest);
    compoundMd5 = hexDigest(digest, sizeof(digest));
}

void BinaryCache::setCacheFileMaxSize() {
    const uint64_t* size = vqSettings::getInstance().getCacheSize();
    if (size == nullptr) {
        cacheFileMaxSize = kDefaultCacheFileMaxSize;
    } else {
        cacheFileMaxSize = *size > kCacheFileMaxSizeCap ? kCacheFileMaxSizeCap : static_cast<size_t>(*size);
    }
    VQC_LOG_DEBUG("BinaryCache:cacheFileMaxSize=%lu\n", static_cast<unsigned long>(cacheFileMaxSize));
}

bool BinaryCache::setCacheFileName() {
    if (compoundMd5.empty()) return false;
    setZadoVersion();
    vqc::MutexLock lock(g_memo.mutex);
    if (!g_memo.versionKnown) return false;
    cacheFileName = compoundMd5 + "_" + cacheFileVersionName(g_memo.zadoVersion) + ".cache";
    return true;
}

std::string BinaryCache::cacheFilePath() const {
    if (cacheFileName.empty()) return std::string();
    return binaryFilePath + "/" + cacheFileName;
}

bool BinaryCache::headerBytes(std::string& header) const {
    header.clear();
    const size_t size = expectedHeaderSize();
    if (size == 0) {
        logOverflow();
        return false;
    }
    header.reserve(size);
    appendCountField(header, static_cast<uint64_t>(cacheData.libCount));
    for (int i = 0; i < cacheData.libCount; ++i) {
        const LibInfoData& lib = cacheData.libDatas[i];
        appendCountField(header, static_cast<uint64_t>(lib.dataSize));
        header.append(lib.md5Data, static_cast<size_t>(lib.dataSize));
    }
    appendCountField(header, static_cast<uint64_t>(cacheData.codeCount));
    for (const CodeData& code : cacheData.codeDataArray) header.append(code.code, CodeData::kSize);
    appendCountField(header, static_cast<uint64_t>(cacheData.compileOptionSize));
    header.append(cacheData.compileOption != nullptr ? cacheData.compileOption : "",
                  static_cast<size_t>(cacheData.compileOptionSize));
    return true;
}

size_t BinaryCache::expectedHeaderSize() const {
    if (oversized || cacheData.libCount < 0 || static_cast<uint64_t>(cacheData.libCount) > kCountFieldMax ||
        cacheData.codeCount < 0 || static_cast<uint64_t>(cacheData.codeCount) > kCountFieldMax ||
        cacheData.codeDataArray.size() != static_cast<size_t>(cacheData.codeCount) ||
        (cacheData.libCount > 0 && cacheData.libDatas == nullptr)) {
        return 0;
    }
    size_t size = kCountFieldSize;
    for (int i = 0; i < cacheData.libCount; ++i) {
        const int length = cacheData.libDatas[i].dataSize;
        if (length < 0 || static_cast<uint64_t>(length) > kCountFieldMax) return 0;
        size += kCountFieldSize + static_cast<size_t>(length);
    }
    size += kCountFieldSize + CodeData::kSize * static_cast<size_t>(cacheData.codeCount);
    size += kCountFieldSize + static_cast<size_t>(cacheData.compileOptionSize);
    return size;
}

bool BinaryCache::headerValidation(char*& header, size_t& size) {
    if (header == nullptr || size == 0) return false;
    HeaderReader reader(header, size);
    if (!reader.count(static_cast<uint64_t>(cacheData.libCount))) return false;
    for (int i = 0; i < cacheData.libCount; ++i) {
        const LibInfoData& lib = cacheData.libDatas[i];
        if (!reader.count(static_cast<uint64_t>(lib.dataSize))) return false;
        if (!reader.bytes(lib.md5Data, static_cast<size_t>(lib.dataSize))) return false;
    }
    if (!reader.count(static_cast<uint64_t>(cacheData.codeCount))) return false;
    for (const CodeData& code : cacheData.codeDataArray) {
        if (!reader.bytes(code.code, CodeData::kSize)) return false;
    }
    if (!reader.count(static_cast<uint64_t>(cacheData.compileOptionSize))) return false;
    if (cacheData.compileOptionSize == 0) return true;
    return reader.bytes(cacheData.compileOption, static_cast<size_t>(cacheData.compileOptionSize));
}

bool BinaryCache::splitCacheFile(const char* bytes, size_t size, size_t& payloadOffset) {
    size_t headerSize = expectedHeaderSize();
    // A file of the header alone holds no result: a miss.
    if (bytes == nullptr || headerSize == 0 || size <= headerSize) return false;
    char* header = const_cast<char*>(bytes);
    if (!headerValidation(header, headerSize)) return false;
    if (!payloadIsWhole(bytes + headerSize, size - headerSize)) return false;
    payloadOffset = headerSize;
    return true;
}

namespace {

// Reads the cache file open at `fd` (its lock held) into `out` when its
// header matches `cache`'s build.
ReadOutcome readCacheFile(BinaryCache& cache, int fd, const std::string& path, vqc::OutputData* out) {
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        logNotRegular("file", path);
        return ReadOutcome::kMiss;
    }
    const size_t fileSize = static_cast<size_t>(info.st_size);
    size_t headerSize = cache.expectedHeaderSize();
    // Shorter than the header, or the header alone: a miss; the file stays.
    if (headerSize == 0 || fileSize <= headerSize) return ReadOutcome::kMiss;

    std::string header(headerSize, '\0');
    size_t got = 0;
    if (!readAll(fd, &header[0], headerSize, got) || got != headerSize) {
        VQC_LOG_ERR("LoadDataFromFileWithLock error, readbytes:%d, codesiz:%d erro:%d\n", static_cast<int>(got),
                    static_cast<int>(fileSize), errno);
        return ReadOutcome::kMiss;
    }
    char* headerBytes = &header[0];
    if (!cache.headerValidation(headerBytes, headerSize)) return ReadOutcome::kInvalid;

    // Nothing in the file records the payload's length: a payload cut short
    // or grown passes the header, but not its own size fields. They are
    // read first, a few bytes at a time, so that a file whose length
    // disagrees with them (grown by a hole to gigabytes, say) is refused
    // before its payload is allocated or read.
    const size_t payloadSize = fileSize - headerSize;
    FilePayload probe(fd, headerSize, payloadSize);
    const uint64_t extent = payloadExtent(probe);
    if (probe.failed()) {
        VQC_LOG_ERR("LoadDataFromFileWithLock error, readbytes:%d, codesiz:%d erro:%d\n",
                    static_cast<int>(headerSize + probe.bytesRead()), static_cast<int>(fileSize), errno);
        return ReadOutcome::kMiss;
    }
    if (extent != payloadSize) {
        VQC_LOG_DEBUG("BinaryCache:file(%s) payload of %zu bytes is not whole\n", path.c_str(), payloadSize);
        return ReadOutcome::kInvalid;
    }
    vqc::MallocPtr<char> payload(static_cast<char*>(malloc(payloadSize)));
    if (payload == nullptr) {
        VQC_LOG_ERR("BinaryCache Error:out of memory\n");
        return ReadOutcome::kMiss;
    }
    if (lseek(fd, static_cast<off_t>(headerSize), SEEK_SET) < 0 || !readAll(fd, payload.get(), payloadSize, got) ||
        got != payloadSize) {
        VQC_LOG_ERR("LoadDataFromFileWithLock error, readbytes:%d, codesiz:%d erro:%d\n",
                    static_cast<int>(headerSize + got), static_cast<int>(fileSize), errno);
        return ReadOutcome::kMiss;
    }
    // Judged again on the bytes handed out: a process that writes in place,
    // without the lock, may have changed them since the probe.
    if (!payloadIsWhole(payload.get(), payloadSize)) {
        VQC_LOG_DEBUG("BinaryCache:file(%s) payload of %zu bytes is not whole\n", path.c_str(), payloadSize);
        return ReadOutcome::kInvalid;
    }
    const vqc::MallocPtr<void> former(out->data);  // the output's earlier bytes, replaced
    out->data = payload.release();
    out->dataSize = payloadSize;
    return ReadOutcome::kHit;
}

}  // namespace

bool BinaryCache::findBinaryCache(vqc::OutputData*& out) {
    if (out == nullptr || !enabled || oversized) return false;
    std::string dir = binaryFilePath;
    if (!checkDir(dir)) {
        if (createDir(dir) < 0) {
            VQC_LOG_ERR("BinaryCache Error:mkdir(%s) fail:errNO[%d]errMsg[%s]\n", dir.c_str(), errno, strerror(errno));
        }
        return false;
    }
    if (!setCacheFileName()) return false;
    const std::string path = cacheFilePath();
    ReadOutcome outcome = ReadOutcome::kMiss;
    struct stat entry;
    if (lstat(path.c_str(), &entry) != 0) {
        // Nothing saved under this name: a miss that creates no lock file.
        if (errno != ENOENT) {
            VQC_LOG_ERR("BinaryCache Error:file(%s) open fail:errNO[%d]errMsg[%s]\n", path.c_str(), errno,
                        strerror(errno));
        }
    } else {
        // Held from before the open through the read, the validation and the
        // removal of an invalid file: no writer replaces the file meanwhile.
        vqc::LockFile lock;
        if (!lockCacheFile(lock, path, true)) return false;
        vqc::Fd fd;
        switch (vqc::openRegular(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, fd)) {
            case vqc::OpenResult::kOpened:
                outcome = readCacheFile(*this, fd.get(), path, out);
                break;
            case vqc::OpenResult::kNotRegular:
                logNotRegular("file", path);
                break;
            case vqc::OpenResult::kFailed:
                if (errno != ENOENT) logOpenFailed("file", path);
                break;
        }
        if (outcome == ReadOutcome::kInvalid && cleanIsOn(cleanCacheFile) && deleteFile(path) != 0 &&
            errno != ENOENT) {
            VQC_LOG_ERR("BinaryCache Error:File deletion failure(%s).\n", path.c_str());
        }
    }
    if (outcome == ReadOutcome::kHit) {
        VQC_LOG_DEBUG("BinaryCache:binary cache file matching sucess!\n");
        return true;
    }
    if (cleanIsOn(cleanCacheFile)) removeStaleFiles();
    return false;
}

void BinaryCache::removeStaleFiles() {
    std::vector<std::string> names;
    if (!getAssignDirAllFilesName(binaryFilePath.c_str(), ".cache", names)) return;
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '_' || name == cacheFileName) continue;
        if (name.compare(0, name.find('_'), compoundMd5) != 0) continue;
        const std::string stale = binaryFilePath + "/" + name;
        vqc::LockFile lock;
        if (!lockCacheFile(lock, stale, false)) continue;  // in use: next time
        if (deleteFile(stale) != 0 && errno != ENOENT) {
            VQC_LOG_ERR("BinaryCache Error:File deletion failure(%s).\n", stale.c_str());
        }
    }
}

bool BinaryCache::saveBinaryCache(vqc::OutputData*& out) {
    if (out == nullptr || !enabled) return false;
    if (cacheFileName.empty() && !setCacheFileName()) return false;
    if (binaryFilePath.empty()) setBinaryFilePath();
    // The look-up made the folder; it may have gone since.
    if (createDir(binaryFilePath) < 0) {
        VQC_LOG_ERR("BinaryCache Error:mkdir(%s) fail:errNO[%d]errMsg[%s]\n", binaryFilePath.c_str(), errno,
                    strerror(errno));
        return false;
    }
    void* data = out->data;
    size_t size = out->dataSize;
    if (!saveBinaryDataToCacheFile(data, size)) return false;
    VQC_LOG_DEBUG("BinaryCache:binary cache file save sucess!\n");
    return true;
}

bool BinaryCache::saveBinaryDataToCacheFile(void*& data, size_t& size) {
    if (data == nullptr || size == 0 || cacheFileName.empty()) return false;
    if (expectedHeaderSize() == 0) {
        logOverflow();
        return false;
    }
    const std::string path = cacheFilePath();
    // Declared first, released last: the temporary file is removed, or
    // renamed into place, while the lock is still held.
    vqc::LockFile lock;
    if (!lockCacheFile(lock, path, true)) return false;
    vqc::TemporaryFile file(path + ".tmp");
    if (!openCacheTemporary(file)) return false;
    if (!saveBinaryDataToCacheFileWithLock(data, size, file.fd(), lock.fd())) return false;
    return commitCacheTemporary(file, path);
}

bool BinaryCache::saveBinaryDataToCacheFileWithLock(void*& data, size_t& size, int fd, int lockFd) {
    (void)lockFd;  // held by the caller for the whole write
    if (data == nullptr || size == 0) return false;
    std::string header;
    if (!headerBytes(header)) return false;
    if (!writeAll(fd, header.data(), header.size()) || !writeAll(fd, data, size)) {
        VQC_LOG_ERR("BinaryCache Error:File write fail:errNO[%d]errMsg[%s]\n", errno, strerror(errno));
        return false;
    }
    return true;
}

// ---- File and folder helpers ----

bool LoadDataFromFileWithLock(char** data, size_t* size, const char* path) {
    if (data == nullptr || size == nullptr || path == nullptr) return false;
    struct stat entry;
    if (lstat(path, &entry) != 0) return false;  // no lock file for a name with nothing there
    vqc::LockFile lock;
    if (!lockCacheFile(lock, path, true)) return false;
    vqc::Fd fd = openCacheFileForReading(path);
    struct stat info;
    if (!fd || fstat(fd.get(), &info) != 0) return false;
    const size_t length = static_cast<size_t>(info.st_size);
    vqc::MallocPtr<char> buffer(static_cast<char*>(calloc(length + 1, 1)));
    if (buffer == nullptr) return false;
    size_t got = 0;
    if (!readAll(fd.get(), buffer.get(), length, got) || got != length) {
        VQC_LOG_ERR("LoadDataFromFileWithLock error, readbytes:%d, codesiz:%d erro:%d\n", static_cast<int>(got),
                    static_cast<int>(length), errno);
        *data = nullptr;
        return false;
    }
    *data = buffer.release();
    *size = length;
    return true;
}

bool getAssignDirAllFilesName(const char* dir, const char* suffix, std::vector<std::string>& names) {
    names.clear();
    if (dir == nullptr || suffix == nullptr) return false;
    vqc::Dir listing(dir);
    if (!listing) return false;
    const size_t suffixLength = strlen(suffix);
    while (struct dirent* entry = listing.next()) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            std::string child = std::string(dir) + "/" + entry->d_name;
            isDir = lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        if (isDir) continue;
        const size_t length = strlen(entry->d_name);
        if (length >= suffixLength && memcmp(entry->d_name + length - suffixLength, suffix, suffixLength) == 0) {
            names.emplace_back(entry->d_name, length);
        }
    }
    return true;
}

bool checkDir(std::string& path) { return static_cast<bool>(vqc::Dir(path.c_str())); }

int createDir(std::string& path) {
    if (checkDir(path)) return 1;
    return mkdir_p(path.c_str(), 0755) == 0 && checkDir(path) ? 0 : -1;
}

int deleteFile(std::string path) { return unlink(path.c_str()); }

bool waitlock_fd(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool unlock_fd(int fd) { return flock(fd, LOCK_UN) == 0; }

bool trylock_fd(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool getFileSize(const char* path, size_t& size) {
    if (path == nullptr) return false;
    size_t length = 0;
    vqc::Fd fd(OpenRegularFile(path, length));
    if (fd.get() < 0) return false;
    size = length;
    return true;
}

bool memorySizeConversion(const char* text, uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t result = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool getUserName(std::string& name) {
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_name == nullptr) {
        return false;
    }
    name = result->pw_name;
    return true;
}

bool getFileMd5(const char* path, std::string& md5) {
    if (path == nullptr) return false;
    size_t length = 0;
    vqc::Fd fd(OpenRegularFile(path, length));
    if (fd.get() < 0) return false;
    CryptoPP::Weak1::MD5 hash;
    std::vector<unsigned char> chunk(kMd5FileChunk);
    for (;;) {
        size_t got = 0;
        if (!readAll(fd.get(), chunk.data(), chunk.size(), got)) return false;
        if (got > 0) hash.Update(chunk.data(), got);
        if (got < chunk.size()) break;
    }
    unsigned char digest[CryptoPP::Weak1::MD5::DIGESTSIZE];
    hash.Final(digest);
    md5 = hexDigest(digest, sizeof(digest));
    return true;
}
