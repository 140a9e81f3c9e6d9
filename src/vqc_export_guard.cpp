#include "vqc_export_guard.h"

namespace vqc::detail {

void logExportFailure(const char* exportName, const char* what) noexcept {
    try {
        VQC_LOG_ERR("%s failed: %s\n", exportName, what);
    } catch (...) {
    }
}

}  // namespace vqc::detail
