#include "support/binary_cache_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/build_driver.h"
#include "support/bundle_writer.h"
#include "support/elf_writer.h"
#include "support/toolchain.h"
#include "utils/binaryCache.h"

namespace vqtest {

CacheBuild::~CacheBuild() {
    // Frees each record's bytes with free, to match the malloc in add; the records themselves are
    // released by records_.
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
    // The raw pointer is taken before the move, which empties `record`; the object itself does not
    // move, so the pointer in pointers_ stays valid as long as records_ holds it.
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
    // Five 32-bit fields make the 20-byte header: the wrapper's magic, 0, the offset 20 where "BC"
    // starts, the size of "BC" plus the body, and 0. A 10-byte body gives a size field of 12 and a
    // 32-byte payload.
    const uint32_t fields[5] = {0x0B17C0DE, 0, 20, static_cast<uint32_t>(body.size() + 2), 0};
    std::string payload;
    for (uint32_t field : fields) {
        // Writes the low byte first, so the layout does not depend on the host's byte order.
        for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>(field >> (8 * i)));
    }
    return payload + "BC" + body;
}

namespace {

std::string buildOnce(vqc::BuildProgram& build, const std::string& input, vqcDataType from, vqcDataType to) {
    BuildRecords records(build, to);
    records.add(input, from);
    // A failed build records a test failure with the build's error log, but the function still
    // returns whatever result the record holds.
    EXPECT_TRUE(records.build()) << records.logError();
    return records.result();
}

std::vector<PayloadKind> makePayloadKinds() {
    DriverEnv env;
    vqc::BuildProgram build;
    const std::string wrapped = kernelBitcode("cached_kinds");
    const std::string object = buildOnce(build, wrapped, vqcDataTypeBitcode, vqcDataTypeDeviceObject);
    // The executable is linked from the object just built, so the stages form one chain from a
    // single kernel.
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
    // Built on the first call; C++ runs this static's initialisation once, even with concurrent
    // callers.
    static const std::vector<PayloadKind> kinds = makePayloadKinds();
    return kinds;
}

namespace {

// `image`'s bytes with its section-header table written at `tableAt`
// (the writer puts it last; it is left out there), each named section's
// header and bytes moved to the offset given, and the whole cut or grown
// with zeros to `end` bytes.
std::string relaid(const Image& image, uint64_t tableAt, const std::vector<std::pair<std::string, uint64_t>>& moves,
                   uint64_t end) {
    // The writer's own layout, from which each moved section's bytes are copied.
    const std::vector<uint8_t> laid = image.bytes();
    // Copies everything before the section-header table, so the table itself is dropped.
    std::string out(laid.begin(), laid.begin() + static_cast<long>(image.shdrTableOffset()));
    auto put = [&out](uint64_t at, const void* data, size_t size) {
        // Grows `out` with zeros up to the end of the write, so a write past the current end
        // leaves a zero-filled gap.
        if (out.size() < at + size) out.resize(at + size, '\0');
        memcpy(&out[at], data, size);
    };
    std::vector<Elf64_Shdr> headers = image.shdrs;
    for (const auto& [name, offset] : moves) {
        Elf64_Shdr& header = headers.at(image.sectionIndex(name));
        // SHT_NOBITS sections have no file bytes, so only their offset changes; a moved section's
        // old copy stays where it was.
        if (header.sh_type != SHT_NOBITS) put(offset, laid.data() + header.sh_offset, header.sh_size);
        header.sh_offset = offset;
    }
    Elf64_Ehdr ehdr = image.ehdr;
    ehdr.e_shoff = tableAt;
    // The ELF header goes back at offset 0, with e_shoff pointing to the new table.
    put(0, &ehdr, sizeof(ehdr));
    put(tableAt, headers.data(), headers.size() * sizeof(Elf64_Shdr));
    // The final length is `end`, whatever was written beyond it.
    out.resize(end, '\0');
    return out;
}

std::vector<PayloadKind> makeLaidOutPayloadKinds() {
    ElfWriter writer(ET_DYN);
    writer.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR).data.assign(100, 0xC3);
    writer.addSection(".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE).nobits_size = 1 << 20;
    writer.addSection(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE).data.assign(300, 0x5A);
    const Image image = writer.build();
    // The table stays where the writer put it; it ends at T.
    const uint64_t shoff = image.shdrTableOffset();
    const uint64_t T = shoff + image.shdrs.size() * sizeof(Elf64_Shdr);

    // A table at 4004 puts the sh_offset of section 1 (.text, after the
    // table) at bytes 4092 to 4099.
    constexpr uint64_t kAcross = 4004;
    ElfWriter small(ET_DYN);
    small.addSection(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR).data.assign(100, 0xC3);
    const Image smallImage = small.build();
    // Each Elf64_Shdr is 64 bytes, so the table at 4004 ends 64 bytes per section later.
    const uint64_t acrossEnd = kAcross + smallImage.shdrs.size() * sizeof(Elf64_Shdr);

    // Entry 1's size field at bytes 4092 to 4099: its descriptor at 4084,
    // after the 32-byte header and entry 0 with a triple of 4028 bytes.
    std::string longTriple = pzcTriple("vorta1000");
    longTriple.resize(4028, 'x');
    const std::string bundle =
        writeBundle({{longTriple, std::string(50, 'a')}, {pzcTriple("vorta1500"), std::string(70, 'b')}});

    // Each ELF case ends where the section that starts last ends, or at its start for SHT_NOBITS.
    // .data at T+8 with 300 bytes ends at T+308. With .text also moved to T+100, the image stops
    // at T+200 even though .data reaches T+308. A .bss at T+320 ends it at T+320. A .bss at T+8
    // followed by .data at T+16 ends it at T+316. The 100-byte .text at acrossEnd+4 ends it at
    // acrossEnd+104.
    return {
        {"ELF, a section after the section-header table", relaid(image, shoff, {{".data", T + 8}}, T + 308)},
        {"ELF, a later section that starts earlier and ends later does not count",
         relaid(image, shoff, {{".text", T + 100}, {".data", T + 8}}, T + 200)},
        {"ELF, SHT_NOBITS last, after the table", relaid(image, shoff, {{".bss", T + 320}, {".data", T + 8}}, T + 320)},
        {"ELF, SHT_NOBITS after the table, a section after it",
         relaid(image, shoff, {{".bss", T + 8}, {".data", T + 16}}, T + 316)},
        {"ELF, sh_offset across byte 4096", relaid(smallImage, kAcross, {{".text", acrossEnd + 4}}, acrossEnd + 104)},
        {"bundle, an entry's size across byte 4096", bundle},
    };
}

}  // namespace

const std::vector<PayloadKind>& laidOutPayloadKinds() {
    static const std::vector<PayloadKind> kinds = makeLaidOutPayloadKinds();
    return kinds;
}

bool saveResult(BinaryCache& cache, const std::string& result) {
    vqc::OutputData out;
    // Copies into malloc'd memory, as the pipeline's records hold it, and frees that copy after
    // the call returns.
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
    // On a miss `result` is emptied, so an earlier value in the caller's string cannot pass for a
    // hit.
    result = hit ? std::string(out.data, out.dataSize) : std::string();
    free(out.data);
    return hit;
}

std::vector<std::string> cacheEnvironment(const std::string& cacheDir, const char* clean) {
    std::vector<std::string> env = {"TOVU_CACHE_DISABLE", "TOVU_CLANG_PATH", "TOVU_CACHE_MAXSIZE",
                                    "TOVU_PATH=" + toolchainDir(), "TOVU_CACHE_PATH=" + cacheDir,
                                    "HOME=" + cacheDir};
    // With no clean setting, TOVU_CACHE_CLEAN appears bare, so it is unset rather than inherited
    // from the process.
    env.push_back(clean != nullptr ? std::string("TOVU_CACHE_CLEAN=") + clean : std::string("TOVU_CACHE_CLEAN"));
    return env;
}

CacheSettings::CacheSettings(const std::string& cacheDir, const char* clean) {
    for (const std::string& entry : cacheEnvironment(cacheDir, clean)) {
        // Splits at the first '=', so "HOME=/x" sets HOME to "/x"; an entry with no '=' passes a
        // null value, which unsets the name.
        const size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
        env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), eq == std::string::npos ? nullptr : value.c_str()));
    }
}

void workerKeyBuild(int key, CacheBuild& build) {
    // Both the kernel's name in the source and the -DKEY option vary with `key`, so each key makes
    // a different build.
    build.add("__global__ void k" + std::to_string(key) + "() {}\n", vqcDataTypeSourceCode, "k.cu");
    build.command = {toolchainProgram("zado"), "-x", "tovu", "--device-bc", "-DKEY=" + std::to_string(key)};
}

std::string workerKeyPayload(int key) {
    // Keys 0 and 5 get 1 MiB plus 4099·(key+1) bytes, that is 1052675 and 1073170. Every other key
    // gets 100 + 997·key bytes, so key 3 gives 3091.
    const size_t size = (key == 0 || key == 5) ? (1u << 20) + 4099 * static_cast<size_t>(key + 1)
                                               : 100 + 997 * static_cast<size_t>(key);
    std::string body(size, '\0');
    // Bytes come from a 32-bit state seeded with the key and stepped by a multiply-add, each byte
    // being the state's top 8 bits, so the same key always yields the same payload.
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
