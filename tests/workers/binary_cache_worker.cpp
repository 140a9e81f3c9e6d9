// Looks up and saves binary-cache entries from a process of its own, for the
// cache's process tests. Settings come from the environment
// (vqtest::cacheEnvironment). Exit status: 0 done (a hit with the right
// bytes, or a save), 1 a miss or a failed save, 2 a hit with other bytes,
// 3 bad usage.
//
//   binary_cache_worker find KEY
//   binary_cache_worker save KEY [--payload-of KEY2] [--kill-at-byte N]
//       --kill-at-byte: SIGKILL once N bytes of the cache file are written,
//       or before the rename when the file is shorter
//   binary_cache_worker storm SEED OPERATIONS [--mark-save N FILE]
//       random keys: a look-up, and a save after a miss or now and then;
//       --mark-save: FILE is created as the N-th save (from 1) begins
//   binary_cache_worker find-file SOURCE EXPECTED ARG...
//       a build of the source file with the command ARG...; the hit must
//       hold the bytes of the file EXPECTED
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "support/binary_cache_fixture.h"
#include "support/files.h"
#include "support/io_shim.h"
#include "utils/binaryCache.h"

namespace {

// 0 hit with `expected`, 1 miss, 2 hit with other bytes.
int find(vqtest::CacheBuild& build, const std::string& expected) {
    BinaryCache cache(build.inputs(), build.command);
    std::string found;
    if (!vqtest::findResult(cache, found)) return 1;
    if (found == expected) return 0;
    fprintf(stderr, "worker: %s holds other bytes\n", cache.getCacheFileName().c_str());
    return 2;
}

int save(vqtest::CacheBuild& build, const std::string& payload, long long killAtByte) {
    BinaryCache cache(build.inputs(), build.command);
    if (!cache.isEnabled()) return 1;
    vqtest::io::Faults faults;
    faults.killAtByte = killAtByte;
    // Disarmed faults pass every call through.
    std::unique_ptr<vqtest::io::Armed> armed;
    if (killAtByte >= 0) armed = std::make_unique<vqtest::io::Armed>(faults);
    return vqtest::saveResult(cache, payload) ? 0 : 1;
}

int keyArgument(const char* text) {
    int key = atoi(text);
    return key >= 0 && key < vqtest::kWorkerKeys ? key : -1;
}

int storm(unsigned seed, int operations, int markSave, const char* markFile) {
    std::mt19937 random(seed);
    int saves = 0;
    std::string payloads[vqtest::kWorkerKeys];
    for (int k = 0; k < vqtest::kWorkerKeys; ++k) payloads[k] = vqtest::workerKeyPayload(k);
    for (int i = 0; i < operations; ++i) {
        const int key = static_cast<int>(random() % vqtest::kWorkerKeys);
        vqtest::CacheBuild build;
        vqtest::workerKeyBuild(key, build);
        const int found = find(build, payloads[key]);
        if (found == 2) return 2;
        if (found != 1 && random() % 16 != 0) continue;
        if (++saves == markSave && !vqtest::writeText(markFile, "")) return 3;
        if (save(build, payloads[key], -1) != 0) {
            fprintf(stderr, "worker: save of key %d failed\n", key);
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string op = argc > 1 ? argv[1] : "";
    if ((op == "find" || op == "save") && argc >= 3) {
        const int key = keyArgument(argv[2]);
        if (key < 0) return 3;
        vqtest::CacheBuild build;
        vqtest::workerKeyBuild(key, build);
        if (op == "find") return find(build, vqtest::workerKeyPayload(key));
        int payloadKey = key;
        long long killAt = -1;
        for (int i = 3; i + 1 < argc; i += 2) {
            if (strcmp(argv[i], "--payload-of") == 0) {
                payloadKey = keyArgument(argv[i + 1]);
            } else if (strcmp(argv[i], "--kill-at-byte") == 0) {
                killAt = atoll(argv[i + 1]);
            } else {
                return 3;
            }
        }
        if (payloadKey < 0) return 3;
        return save(build, vqtest::workerKeyPayload(payloadKey), killAt);
    }
    if (op == "storm" && argc == 4) return storm(static_cast<unsigned>(atoi(argv[2])), atoi(argv[3]), 0, nullptr);
    if (op == "storm" && argc == 7 && strcmp(argv[4], "--mark-save") == 0) {
        return storm(static_cast<unsigned>(atoi(argv[2])), atoi(argv[3]), atoi(argv[5]), argv[6]);
    }
    if (op == "find-file" && argc >= 5) {
        vqtest::CacheBuild build;
        build.addFile(argv[2]);
        for (int i = 4; i < argc; ++i) build.command.push_back(argv[i]);
        return find(build, vqtest::readText(argv[3]));
    }
    fprintf(stderr, "usage: %s find|save|storm|find-file ...\n", argv[0]);
    return 3;
}
