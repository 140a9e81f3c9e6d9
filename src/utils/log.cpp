#include "utils/log.h"

std::shared_ptr<vqlog::api::vqlogger> g_vqCompilerLogger = vqlog::api::registerLogger("VQC", true);

bool vqcCheck(bool condition, const char* text, const char* function) {
    if (!condition && TOVU_LAUNCH_MODE == 0) {
        VQC_LOG_ERR("ASSERT: %s %s\n", text, function);
    }
    return condition;
}
