// Kernels compiled by the demo with the platform's compiler driver.
#include <tovu_runtime.h>

__global__ void saxpy(float a, const float* x, float* y, int n) {
    int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) y[i] = a * x[i] + y[i];
}

__device__ int launches;

template <typename T>
__global__ void fill(T* out, T value, unsigned count) {
    for (unsigned i = threadIdx.x; i < count; i += blockDim.x) out[i] = value;
}

template __global__ void fill<double>(double*, double, unsigned);
