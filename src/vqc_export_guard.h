// The one try block around every exported function.
//
// Nothing may leave an export as an exception: its callers are C code and
// code generated into host programs. An export runs its body through
// guardExport, which turns an escaping std::bad_alloc into the
// out-of-memory result of the export's family and anything else into its
// internal-error result, with an err line that names the export:
//
//   vqc_status_t vqcInit() noexcept {
//       return vqc::guardExport("vqcInit", [&] { return vqc::CODatabase::coDatabase_.Init(); });
//   }
//
// The failure results follow from the body's result type:
//   vqc_status_t     VQC_STATUS_ERROR_OUT_OF_MEMORY (2), VQC_STATUS_ERROR_UNKNOWN (999)
//   vqcrtc_result_t  VQCRTC_RESULT_ERROR_OUT_OF_MEMORY (1), VQCRTC_RESULT_ERROR_INTERNAL_ERROR (11)
//   pointers         null (a fat-binary handle)
//   integers         0 (the launch-configuration pair)
//   void             nothing
// An export with other needs passes its own ExportFailure.
//
// Locks are held by owner objects inside the body, so none outlives the
// exception that unwinds it.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "utils/log.h"
#include "vqc/vqc_global.h"

namespace vqc {

template <typename R>
struct ExportFailure {
    R outOfMemory;
    R unknown;
};

template <typename R>
constexpr ExportFailure<R> defaultExportFailure() {
    if constexpr (std::is_same_v<R, vqc_status_t>) {
        return {VQC_STATUS_ERROR_OUT_OF_MEMORY, VQC_STATUS_ERROR_UNKNOWN};
    } else if constexpr (std::is_same_v<R, vqcrtc_result_t>) {
        return {VQCRTC_RESULT_ERROR_OUT_OF_MEMORY, VQCRTC_RESULT_ERROR_INTERNAL_ERROR};
    } else {
        static_assert(std::is_pointer_v<R> || std::is_integral_v<R>,
                      "an export of this result type names its failure results");
        return {R{}, R{}};
    }
}

namespace detail {

// Logging must not throw out of a catch handler (the formatting may itself
// run out of memory): a line that cannot be written is dropped.
void logExportFailure(const char* exportName, const char* what) noexcept;

// Runs the body; on an exception, logs it and stores which kind it was.
// Returns true when the body returned normally.
template <typename Body>
bool runGuarded(const char* exportName, Body& body, bool& outOfMemory) noexcept {
    try {
        body();
        return true;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        logExportFailure(exportName, "out of memory");
    } catch (const std::exception& e) {
        logExportFailure(exportName, e.what());
    } catch (...) {
        logExportFailure(exportName, "unknown exception");
    }
    return false;
}

}  // namespace detail

// Result types of exports are enumerations, integers and pointers: a
// default value is always there to assign to.
template <typename Body, typename R = std::invoke_result_t<Body&>>
R guardExport(const char* exportName, Body&& body, const ExportFailure<R>& failure) noexcept {
    R result{};
    bool outOfMemory = false;
    auto store = [&] { result = body(); };
    if (detail::runGuarded(exportName, store, outOfMemory)) return result;
    return outOfMemory ? failure.outOfMemory : failure.unknown;
}

template <typename Body, typename R = std::invoke_result_t<Body&>>
R guardExport(const char* exportName, Body&& body) noexcept {
    if constexpr (std::is_void_v<R>) {
        bool outOfMemory = false;
        detail::runGuarded(exportName, body, outOfMemory);
    } else {
        return guardExport(exportName, std::forward<Body>(body), defaultExportFailure<R>());
    }
}

}  // namespace vqc
