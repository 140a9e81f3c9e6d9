/*
 * Copies five platform flags and the installed LLVM version on construction and writes them back
 * in the destructor. setReaderFlags changes three of those flags and saves nothing, so a test
 * holds a SavedFlags first.
 */
#include "support/saved_flags.h"

#include "utils/tool.h"
#include "vqanalyzer.h"

namespace vqtest {

SavedFlags::SavedFlags()
    : imageCheck_(TOVU_DEVICE_IMAGE_CHECK),
      launchMode_(TOVU_LAUNCH_MODE),
      memoryPolicy_(TOVU_HOST_MEMORY_POLICY),
      trapHandler_(TOVU_TRAP_HANDLER),
      sanitizerTrap_(SANITIZER_TOOL_TRAP_MODE),
      installed_(g_tovuSdkLvmVersion.load()) {}

SavedFlags::~SavedFlags() {
    TOVU_DEVICE_IMAGE_CHECK = imageCheck_;
    TOVU_LAUNCH_MODE = launchMode_;
    TOVU_HOST_MEMORY_POLICY = memoryPolicy_;
    TOVU_TRAP_HANDLER = trapHandler_;
    SANITIZER_TOOL_TRAP_MODE = sanitizerTrap_;
    g_tovuSdkLvmVersion.store(installed_);
}

void setReaderFlags() {
    TOVU_DEVICE_IMAGE_CHECK = 1;
    TOVU_TRAP_HANDLER = 0;
    TOVU_HOST_MEMORY_POLICY = 0;
}

}  // namespace vqtest
