// The expected builds of binary_cache_fuzz and its seed generator: the
// selector byte s picks s % 4 inputs (short, longer than a head, empty,
// header) and, when s & 4, a long command (else none).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utils/binaryCache.h"

namespace fuzzcache {

constexpr int kBuilds = 8;

struct Build {
    std::vector<vqc::InputData> records;
    std::vector<vqc::InputData*> inputs;
    std::vector<std::string> command;
    std::unique_ptr<BinaryCache> cache;

    explicit Build(int selector) {
        const std::string bytes[] = {"__global__ void k() {}", std::string(300, 'b'), "", "#define H 1\n"};
        const int count = selector % 4;
        records.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            vqc::InputData& input = records[static_cast<size_t>(i)];
            input.data = static_cast<char*>(malloc(bytes[i].size() + 1));
            memcpy(input.data, bytes[i].c_str(), bytes[i].size() + 1);
            input.dataSize = bytes[i].size();
            input.type = vqcDataTypeSourceCode;
            input.isHeaderFile = i == 3;
        }
        for (vqc::InputData& input : records) inputs.push_back(&input);
        if (selector & 4) command = {"/opt/tovu/pzgpu_llvm/bin/zado", "-x", "tovu", "--device-bc", std::string(200, 'D')};
        cache = std::make_unique<BinaryCache>(inputs, command,
                                              std::vector<std::string>{std::string(32, '1'), std::string(32, '2')});
    }
    ~Build() {
        for (vqc::InputData& input : records) free(input.data);
    }
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;
};

}  // namespace fuzzcache
