/* The exports that take enumerations, called as a C program calls them: in
 * C an enumeration is an integer type, and any int may be passed where one
 * is declared. The declarations are the C view of the public header's. */
#include <stddef.h>

#include <vqc/vqc_global.h>

vqc_status_t vqcProgramCreate(vqcProgram_t* prog, Language language);
vqc_status_t vqcLinkCreate(unsigned int numOptions, vqcJitOption* options, void** optionValues,
                           vqLinkState_t* stateOut);
vqc_status_t vqcLinkAddData(vqLinkState_t state, vqcJitInputType type, void* data, size_t size, const char* name,
                            unsigned int numOptions, vqcJitOption* options, void** optionValues);
vqc_status_t vqcLinkAddFile(vqLinkState_t state, vqcJitInputType type, const char* path, unsigned int numOptions,
                            vqcJitOption* options, void** optionValues);
vqc_status_t vqcModuleLoadData(vqModule_t* module, const void* image, unsigned int numOptions,
                               vqcJitOption* options, void** optionValues);
const char* vqcrtcGetErrorString(vqcrtc_result_t result);

vqc_status_t cProgramCreate(vqcProgram_t* prog, int language) { return vqcProgramCreate(prog, (Language)language); }

/* One option with this code and value. */
vqc_status_t cLinkCreate(int code, void* value, vqLinkState_t* stateOut) {
    vqcJitOption options[1] = {(vqcJitOption)code};
    void* values[1] = {value};
    return vqcLinkCreate(1, options, values, stateOut);
}

vqc_status_t cLinkAddData(vqLinkState_t state, int type, int code, void* data, size_t size) {
    vqcJitOption options[1] = {(vqcJitOption)code};
    void* values[1] = {NULL};
    return vqcLinkAddData(state, (vqcJitInputType)type, data, size, "c", 1, options, values);
}

vqc_status_t cLinkAddFile(vqLinkState_t state, int type, int code, const char* path) {
    vqcJitOption options[1] = {(vqcJitOption)code};
    void* values[1] = {NULL};
    return vqcLinkAddFile(state, (vqcJitInputType)type, path, 1, options, values);
}

vqc_status_t cModuleLoadData(vqModule_t* module, const void* image, int code) {
    vqcJitOption options[1] = {(vqcJitOption)code};
    void* values[1] = {NULL};
    return vqcModuleLoadData(module, image, 1, options, values);
}

const char* cRtcGetErrorString(int result) { return vqcrtcGetErrorString((vqcrtc_result_t)result); }
