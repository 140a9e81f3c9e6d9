/*
 * These are the out-of-line helpers of the export guard. The two log functions swallow any
 * exception thrown while the error line is formatted or written, so the catch handlers of noexcept
 * exports can call them safely. jitOptionCodesInRange checks each JIT option code against the
 * enumeration's bounds before an export converts it.
 */
#include "vqc_export_guard.h"

namespace vqc::detail {

void logExportFailure(const char* exportName, const char* what) noexcept {
    try {
        VQC_LOG_ERR("%s failed: %s\n", exportName, what);
    } catch (...) {
    }
}

void logEnumOutOfRange(const char* exportName, const char* what, long long value) noexcept {
    try {
        VQC_LOG_ERR("%s: %s %lld is out of range\n", exportName, what, value);
    } catch (...) {
    }
}

}  // namespace vqc::detail

namespace vqc {

bool jitOptionCodesInRange(const char* exportName, unsigned numOptions, const vqcJitOption* options,
                           void* const* optionValues) noexcept {
    if (options == nullptr || optionValues == nullptr) return true;
    for (unsigned i = 0; i < numOptions; ++i) {
        long long code = 0;
        // The first code out of range is logged and ends the check, so any later entries are not
        // read.
        if (!enumInRange(exportName, "JIT option code", options[i], vqcJitOptionMaxRegisters,
                         vqcJitOverrideDirectiveValues, code)) {
            return false;
        }
    }
    return true;
}

}  // namespace vqc
