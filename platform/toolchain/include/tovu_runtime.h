// Prelude of the platform's C++ dialect. The compiler driver includes it in
// front of every device source; device code may include it again.
//
// Conventions the driver relies on when it builds device objects:
//   - a kernel is a function carrying the annotation "tovu.kernel"
//     (`__global__`); template kernels are found in every instantiation;
//   - `__launch_bounds__(maxThreads[, minBlocks])` adds the annotation
//     "tovu.launch_bounds" with its arguments; the first one becomes the
//     kernel's maximum block size;
//   - `__shared__` variables carry the annotation "tovu.shared" (and, as in
//     the dialect, live once per program, not once per call); their sizes
//     make up the shared memory size of every kernel that uses them;
//   - the built-in indices and dimensions and the barrier are functions the
//     device runtime provides.
#ifndef TOVU_RUNTIME_H
#define TOVU_RUNTIME_H

#define __global__ __attribute__((annotate("tovu.kernel")))
#define __device__
#define __host__
#define __constant__
#define __shared__ static __attribute__((annotate("tovu.shared")))
#define __launch_bounds__(...) __attribute__((annotate("tovu.launch_bounds", __VA_ARGS__)))
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __restrict__ __restrict

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

extern "C" {
uint3 __tovu_thread_idx(void);
uint3 __tovu_block_idx(void);
uint3 __tovu_block_dim(void);
uint3 __tovu_grid_dim(void);
void __tovu_syncthreads(void);
}

#define threadIdx (__tovu_thread_idx())
#define blockIdx (__tovu_block_idx())
#define blockDim (__tovu_block_dim())
#define gridDim (__tovu_grid_dim())
#define __syncthreads() __tovu_syncthreads()

#endif  // TOVU_RUNTIME_H
