#include "utils/log.h"

namespace vqc {

const std::shared_ptr<vqlog::api::vqlogger>& compilerLogger() {
    // Never deleted: exit handlers that run after this unit's globals are
    // gone still log through it.
    static const auto* const holder =
        new std::shared_ptr<vqlog::api::vqlogger>(vqlog::api::registerLogger("VQC", true));
    return *holder;
}

namespace {
// Registered when the library is loaded, as the platform expects, even if
// nothing logs.
[[maybe_unused]] const bool kRegisteredAtLoad = static_cast<bool>(compilerLogger());
}  // namespace

}  // namespace vqc

bool vqcCheck(bool condition, const char* text, const char* function) {
    if (!condition && TOVU_LAUNCH_MODE == 0) {
        VQC_LOG_ERR("ASSERT: %s %s\n", text, function);
    }
    return condition;
}
