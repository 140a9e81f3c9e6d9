// Launch configurations: what a host program's kernel launch stub pushes
// before a launch and pops again to hand to the runtime, per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct VQstream_st* vqStream_t;

// Three 32-bit unsigned values (thread and block indices).
struct uint3 {
    uint32_t x;
    uint32_t y;
    uint32_t z;
};

// Grid or block dimensions; each one defaults to 1.
struct dim3 {
    uint32_t x;
    uint32_t y;
    uint32_t z;
    constexpr dim3(uint32_t vx = 1, uint32_t vy = 1, uint32_t vz = 1) : x(vx), y(vy), z(vz) {}
};

namespace vqc {

// One launch configuration. A default record has grid and block (1, 1, 1),
// no shared memory, no stream and no argument bytes.
struct ivqExec_t {
    dim3 gridDim_;
    dim3 blockDim_;
    size_t sharedMem_ = 0;         // dynamic shared-memory bytes
    vqStream_t hStream_ = nullptr;  // the caller's, handed back as given
    std::vector<uint8_t> arguments_;
};

}  // namespace vqc

extern "C" {

// Pushes a configuration on the calling thread's stack. Always 0.
uint32_t __vqPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, vqStream_t stream) noexcept;

// Pops the calling thread's newest configuration into the outputs that are
// not null; an empty stack gives the default record. Always 0.
uint32_t __vqPopCallConfiguration(dim3* gridDim, dim3* blockDim, size_t* sharedMem, vqStream_t* stream) noexcept;

}
