#include "support/binary_cache_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/build_driver.h"
#include "support/bundle_writer.h"
#include "support/toolchain.h"
#include "utils/binaryCache.h"

namespace vqtest {

CacheBuild::~CacheBuild() {
    for (auto& record : records_) free(record->data);
}

CacheBuild& CacheBuild::add(const std::string& bytes, vqcDataType type, const std::string& name, Language language,
                            bool header) {
    auto record = std::make_unique<vqc::InputData>();
    record->data = static_cast<char*>(malloc(bytes.size() + 1));
    memcpy(record->data, bytes.data(), bytes.size());
    record->dataSize = bytes.size();
    record->dataName = name;
    record->type = type;
    record->language = language;
    record->isHeaderFile = header;
    pointers_.push_back(record.get());
    records_.push_back(std::move(record));
    return *this;
}

CacheBuild& CacheBuild::addFile(const std::string& path, vqcDataType type) {
    auto record = std::make_unique<vqc::InputData>();
    record->filePath = path;
    record->type = type;
    pointers_.push_back(record.get());
    records_.push_back(std::move(record));
    return *this;
}

std::string cachePayload(const std::string& body) {
    const uint32_t fields[5] = {0x0B17C0DE, 0, 20, static_cast<uint32_t>(body.size() + 2), 0};
    std::string payload;
    for (uint32_t field : fields) {
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>(field >> (8 * i)));
    }
    return payload + "BC" + body;
}

namespace {

std::string buildOnce(vqc::BuildProgram& build, const std::string& input, vqcDataType from, vqcDataType to) {
    BuildRecords records(build, to);
    records.add(input, from);
    EXPECT_TRUE(records.build()) << records.logError();
    return records.result();
}

std::vector<PayloadKind> makePayloadKinds() {
    DriverEnv env;
    vqc::BuildProgram build;
    const std::string wrapped = kernelBitcode("cached_kinds");
    const std::string object = buildOnce(build, wrapped, vqcDataTypeBitcode, vqcDataTypeDeviceObject);
    const std::string executable = buildOnce(build, object, vqcDataTypeDeviceObject, vqcDataTypeDeviceExecutable);
    const std::string fatBinary = buildOnce(build, wrapped, vqcDataTypeBitcode, vqcDataTypeFatbinary);
    return {
        {"wrapped bitcode", wrapped},
        {"device object", object},
        {"device executable", executable},
        {"fat binary", fatBinary},
        {"raw bitcode", wrapped.size() > 20 ? wrapped.substr(20) : std::string()},
        {"compressed artifact", compressArtifact(fatBinary)},
    };
}

}  // namespace

const std::vector<PayloadKind>& storedPayloadKinds() {
    static const std::vector<PayloadKind> kinds = makePayloadKinds();
    return kinds;
}

bool saveResult(BinaryCache& cache, const std::string& result) {
    vqc::OutputData out;
    out.data = static_cast<char*>(malloc(result.size() + 1));
    memcpy(out.data, result.data(), result.size());
    out.dataSize = result.size();
    vqc::OutputData* ptr = &out;
    const bool saved = cache.saveBinaryCache(ptr);
    free(out.data);
    return saved;
}

bool findResult(BinaryCache& cache, std::string& result) {
    vqc::OutputData out;
    vqc::OutputData* ptr = &out;
    const bool hit = cache.findBinaryCache(ptr);
    result = hit ? std::string(out.data, out.dataSize) : std::string();
    free(out.data);
    return hit;
}

std::vector<std::string> cacheEnvironment(const std::string& cacheDir, const char* clean) {
    std::vector<std::string> env = {"TOVU_CACHE_DISABLE", "TOVU_CLANG_PATH", "TOVU_CACHE_MAXSIZE",
                                    "TOVU_PATH=" + toolchainDir(), "TOVU_CACHE_PATH=" + cacheDir,
                                    "HOME=" + cacheDir};
    env.push_back(clean != nullptr ? std::string("TOVU_CACHE_CLEAN=") + clean : std::string("TOVU_CACHE_CLEAN"));
    return env;
}

CacheSettings::CacheSettings(const std::string& cacheDir, const char* clean) {
    for (const std::string& entry : cacheEnvironment(cacheDir, clean)) {
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), eq == std::string::npos ? nullptr : value.c_str()));
    }
}

void workerKeyBuild(int key, CacheBuild& build) {
    build.add("__global__ void k" + std::to_string(key) + "() {}\n", vqcDataTypeSourceCode, "k.cu");
    build.command = {toolchainProgram("zado"), "-x", "tovu", "--device-bc", "-DKEY=" + std::to_string(key)};
}

std::string workerKeyPayload(int key) {
    const size_t size = (key == 0 || key == 5) ? (1u << 20) + 4099 * static_cast<size_t>(key + 1)
                                               : 100 + 997 * static_cast<size_t>(key);
    std::string body(size, '\0');
    uint32_t x = 2166136261u ^ static_cast<uint32_t>(key);
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        body[i] = static_cast<char>(x >> 24);
    }
    return cachePayload(body);
}

const std::string& cacheWorkerPath() {
    static const std::string path = VQC_CACHE_WORKER;
    return path;
}

}  // namespace vqtest
