/*
 * Reports a failed step of a ThreadLocal's key. It logs the system's text for the error code at
 * err, then passes a false "!ret" check to vqcCheck, tagged with the step's function.
 */
#include "utils/threadLocal.h"

#include <cstring>

#include "utils/log.h"

namespace vqc {

void threadLocalFailed(ThreadLocalStep step, int err) {
    const char* text = strerror(err);
    switch (step) {
    case ThreadLocalStep::Create:
        VQC_LOG_ERR("Create thread local variable key failed! Err msg: %s", text);
        vqcCheck(false, "!ret", "ThreadLocal");
        break;
    case ThreadLocalStep::Store:
        // The Store step is reported under instance()'s name.
        VQC_LOG_ERR("Get thread local variable instance failed! Err msg: %s", text);
        vqcCheck(false, "!ret", "instance");
        break;
    case ThreadLocalStep::Delete:
        VQC_LOG_ERR("Delete thread local variable key failed! Err msg: %s", text);
        vqcCheck(false, "!ret", "~ThreadLocal");
        break;
    }
}

}  // namespace vqc
