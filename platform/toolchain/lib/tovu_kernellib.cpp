// Device kernel library: helpers that kernels call for bulk memory work.
extern "C" {

__device__ void __tovu_memset_u32(unsigned int* dst, unsigned int value, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) dst[i] = value;
}

__device__ void __tovu_memcpy_u8(unsigned char* dst, const unsigned char* src, unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) dst[i] = src[i];
}

}
