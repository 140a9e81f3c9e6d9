// Demo of libvqcompiler: loads the library and reports what it set up.
#include <cstdio>

#include "utils/log.h"
#include "utils/uuid.h"

int main() {
    printf("libvqcompiler loaded\n");
    printf("  logger registered: \"%s\"\n", g_vqCompilerLogger ? g_vqCompilerLogger->name().c_str() : "(none)");
    printf("  flags: TOVU_DEVICE_IMAGE_CHECK=%d TOVU_LAUNCH_MODE=%d TOVU_HOST_MEMORY_POLICY=%d\n",
           TOVU_DEVICE_IMAGE_CHECK, TOVU_LAUNCH_MODE, TOVU_HOST_MEMORY_POLICY);
    printf("  a temporary-folder name: /tmp/%s\n", generate_hex(16).c_str());
    return 0;
}
