// Builds and settings for tests of the binary cache: inputs owned by the
// test, the settings under which the cache writes into a folder of the
// test's own (never under the real HOME), and the keys shared by the worker
// program and the tests that start it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vqc_build_data.h"

class BinaryCache;

namespace vqtest {

// A build's inputs (records owned here, bytes malloc'd as the pipeline
// does) and its command.
class CacheBuild {
public:
    CacheBuild() = default;
    ~CacheBuild();
    CacheBuild(const CacheBuild&) = delete;
    CacheBuild& operator=(const CacheBuild&) = delete;

    CacheBuild& add(const std::string& bytes, vqcDataType type = vqcDataTypeSourceCode, const std::string& name = "",
                    Language language = TOVU, bool header = false);
    // A file input: only its path, read by the cache.
    CacheBuild& addFile(const std::string& path, vqcDataType type = vqcDataTypeSourceCode);

    std::vector<vqc::InputData*>& inputs() { return pointers_; }
    std::vector<std::string> command;

private:
    std::vector<std::unique_ptr<vqc::InputData>> records_;
    std::vector<vqc::InputData*> pointers_;
};

// A build result the cache takes whole: `body` after "BC" inside the
// 20-byte bitcode wrapper, whose size field covers both.
std::string cachePayload(const std::string& body);

// One kind of build result the cache stores, with bytes of that kind.
struct PayloadKind {
    std::string name;
    std::string bytes;
};
// What the build pipeline gets from the driver stand-in (the cache off),
// one result per output kind: wrapped bitcode, a device object, a device
// executable, a fat binary; and the kinds made of them that other drivers
// write: raw bitcode (the wrapped one's) and a compressed artifact (of the
// fat binary). Made once per program.
const std::vector<PayloadKind>& storedPayloadKinds();

// Whole results whose size fields lie where a reader may mismeasure them:
// ELF images with sections after the section-header table (among them
// SHT_NOBITS ones, which count by where they start, and one that starts
// before the last but ends after it, which does not count), and an ELF
// image and an offload bundle with a size field across byte 4096 (a file
// read in 4 KiB windows needs a second read for it). Each is as long as
// vqc::elf::ElfSize or the bundle reader says. Made once per program.
const std::vector<PayloadKind>& laidOutPayloadKinds();

// Saves `result` as the cache's build result; false when not stored.
bool saveResult(BinaryCache& cache, const std::string& result);
// Looks the build up; on a hit `result` holds the stored bytes.
bool findResult(BinaryCache& cache, std::string& result);

// The environment entries ("NAME=value", a bare "NAME" unsets) under which
// the cache is on and writes into `cacheDir`: this build's toolchain tree
// as TOVU_PATH, TOVU_CACHE_PATH, HOME pointed at the cache folder too, the
// clean setting when given, no size setting and no TOVU_CLANG_PATH.
std::vector<std::string> cacheEnvironment(const std::string& cacheDir, const char* clean = nullptr);

// Applies cacheEnvironment to this process for the object's life.
class CacheSettings {
public:
    explicit CacheSettings(const std::string& cacheDir, const char* clean = nullptr);

private:
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Keys of the worker program: key k is a build of one source input and a
// short command; its payload (a cachePayload) is derived from k (keys 0 and
// 5 are over 1 MiB, the others small).
constexpr int kWorkerKeys = 8;
void workerKeyBuild(int key, CacheBuild& build);
std::string workerKeyPayload(int key);

// The worker program built beside the tests.
const std::string& cacheWorkerPath();

}  // namespace vqtest
