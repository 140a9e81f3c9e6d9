// Status codes and shared enumerations of the libvqcompiler interface.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum vqc_status {
    VQC_STATUS_SUCCESS = 0,
    VQC_STATUS_ERROR_INVALID_VALUE = 1,
    VQC_STATUS_ERROR_OUT_OF_MEMORY = 2,
    VQC_STATUS_ERROR_INVALID_SYMBOL = 13,
    VQC_STATUS_ERROR_INVALID_DEVICE = 101,
    VQC_STATUS_ERROR_INVALID_IMAGE = 200,
    VQC_STATUS_ERROR_ALREADY_MAPPED = 208,
    VQC_STATUS_ERROR_NO_BINARY_FOR_GPU = 209,
    VQC_STATUS_ERROR_INVALID_KERNEL_FILE = 218,
    VQC_STATUS_ERROR_TOVU_CLANG_NOT_FOUND = 221,
    VQC_STATUS_ERROR_UNSUPPORTED_KERNEL_VERSION = 222,
    VQC_STATUS_ERROR_INVALID_SOURCE = 300,
    VQC_STATUS_ERROR_FILE_NOT_FOUND = 301,
    VQC_STATUS_ERROR_INVALID_HANDLE = 400,
    VQC_STATUS_ERROR_NOT_FOUND = 500,
    VQC_STATUS_ERROR_UNKNOWN = 999,
    VQC_STATUS_ERROR_DUPLICATE_LOAD_MODULE = 1003,
    VQC_STATUS_ERROR_MODULE_NOT_FOUND = 1004,
    VQC_STATUS_ERROR_DUPLICATE_DEVICE = 1005,
    VQC_STATUS_ERROR_RECOMPILE_LLC_NOT_FOUND = 1006,
    VQC_STATUS_ERROR_RECOMPILE_LLD_NOT_FOUND = 1007,
    VQC_STATUS_ERROR_RECOMPILE_COMMAND_INVALID = 1008,
    VQC_STATUS_ERROR_RECOMPILE_TOVU_CLANG_PATH_ENV_NOT_FOUND = 1009,
    VQC_STATUS_ERROR_FILE_SAVE_FAILED = 1010,
    VQC_STATUS_ERROR_NO_BITCODE_FOR_GPU = 1011,
} vqc_status;
typedef vqc_status vqc_status_t;

typedef enum vqcrtc_result_t {
    VQCRTC_RESULT_SUCCESS = 0,
    VQCRTC_RESULT_ERROR_OUT_OF_MEMORY = 1,
    VQCRTC_RESULT_ERROR_PROGRAM_CREATION_FAILURE = 2,
    VQCRTC_RESULT_ERROR_INVALID_INPUT = 3,
    VQCRTC_RESULT_ERROR_INVALID_PROGRAM = 4,
    VQCRTC_RESULT_ERROR_INVALID_OPTION = 5,
    VQCRTC_RESULT_ERROR_COMPILATION = 6,
    VQCRTC_RESULT_ERROR_BUILTIN_OPERATION_FAILURE = 7,
    VQCRTC_RESULT_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION = 8,
    VQCRTC_RESULT_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION = 9,
    VQCRTC_RESULT_ERROR_NAME_EXPRESSION_NOT_VALID = 10,
    VQCRTC_RESULT_ERROR_INTERNAL_ERROR = 11,
} vqcrtc_result_t;

typedef enum _vqcDataType {
    vqcDataTypeSourceCode = 0,
    vqcDataTypeBitcode = 1,
    vqcDataTypeDeviceObject = 2,
    vqcDataTypeDeviceExecutable = 3,
    vqcDataTypeObject = 4,
    vqcDataTypeLibrary = 5,
    vqcDataTypeFatbinary = 6,
    vqcDataUnknown = 7,
} vqcDataType;

// The language of a program or build input; it chooses the compiler driver.
typedef enum Language_ {
    TOVU = 0,   // the platform's C++ dialect
    OPENCL = 1,
} Language;

// The inputs a link state accepts.
typedef enum _vqcJitInputType {
    vqcJitInputBitcode = 0,
    vqcJitInputDeviceObject = 1,
    vqcJitInputFatbinary = 2,
    vqcJitInputObject = 3,
    vqcJitInputLibrary = 4,
} vqcJitInputType;

// Option codes of link states and module loads. Every code from 0 to 33 is
// valid; only those the library acts on, and the bounds, carry a name.
typedef enum _vqcJitOption {
    vqcJitOptionMaxRegisters = 0,
    vqcJitOptionInfoLogBuffer = 3,
    vqcJitOptionInfoLogBufferSizeBytes = 4,
    vqcJitOptionErrorLogBuffer = 5,
    vqcJitOptionErrorLogBufferSizeBytes = 6,
    vqcJitOverrideDirectiveValues = 33,
    vqcJitOptionNumOptions = 34,
} vqcJitOption;

// Opaque handles. Modules, programs and link states are the library's own
// objects, checked against its tables before every use; a function (or
// kernel) handle is made and owned by the library; a library handle is the
// caller's, stored and handed back.
typedef struct VQmod_st* vqModule_t;
typedef struct VQfunc_st* vqFunction_t;
typedef struct VQfunc_st* vqKernel_t;
typedef struct VQlibrary_st* vqLibrary_t;
typedef struct ivqcProgram_t* vqcProgram_t;
typedef struct ivqrtcProgram_t* vqrtcProgram_t;
typedef struct ivqLinkState_t* vqLinkState_t;
// The host address of a device variable inside a loaded image.
typedef void* vqDeviceptr_t;

#ifdef __cplusplus
}
#endif
