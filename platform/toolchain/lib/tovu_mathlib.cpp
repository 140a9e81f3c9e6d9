// Device math library: a few helpers device code links against.
extern "C" {

__device__ float __tovu_fmaf(float a, float b, float c) { return a * b + c; }
__device__ double __tovu_fma(double a, double b, double c) { return a * b + c; }
__device__ float __tovu_fminf(float a, float b) { return a < b ? a : b; }
__device__ float __tovu_fmaxf(float a, float b) { return a > b ? a : b; }
__device__ int __tovu_clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}
