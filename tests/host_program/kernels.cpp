// Device code of the host-program tests: a plain kernel, a template kernel
// and a device variable, compiled at build time into a fat binary for
// vorta1000 and vorta1500.
#include <tovu_runtime.h>

__global__ void scale(float* data, float factor, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] *= factor;
}

template <typename T>
__global__ void fill(T* out, T value, unsigned count) {
    for (unsigned i = threadIdx.x; i < count; i += blockDim.x) out[i] = value;
}
template __global__ void fill<int>(int*, int, unsigned);

__device__ int counter[4];
