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

#include <cstring>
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

// ---- Enumerations from C callers ----
//
// A C caller may pass any int where an export declares an enumeration, and
// loading an enumeration object that holds a value outside the
// enumeration's range is undefined behaviour. An export therefore reads
// such an argument's bytes as the underlying integer, checks the range, and
// only then converts:
//
//   long long value = 0;
//   if (!vqc::enumInRange("vqcProgramCreate", "language", language, TOVU, OPENCL, value)) return 1;
//   ... static_cast<Language>(value) ...

// The argument's value as the signed integer a C caller passed.
template <typename E>
long long enumArgument(const E& argument) noexcept {
    static_assert(std::is_enum_v<E>, "an enumeration argument");
    using Raw = std::underlying_type_t<E>;
    Raw raw;
    std::memcpy(&raw, &argument, sizeof raw);
    return static_cast<long long>(static_cast<std::make_signed_t<Raw>>(raw));
}

namespace detail {
void logEnumOutOfRange(const char* exportName, const char* what, long long value) noexcept;
}

// Whether the argument lies in [first, last]; `value` receives it either
// way. Out of range: an err line naming the export and the argument.
template <typename E>
bool enumInRange(const char* exportName, const char* what, const E& argument, E first, E last,
                 long long& value) noexcept {
    value = enumArgument(argument);
    if (value >= static_cast<long long>(first) && value <= static_cast<long long>(last)) return true;
    detail::logEnumOutOfRange(exportName, what, value);
    return false;
}

// The codes of a JIT option array, each read as an integer: every one of
// the `numOptions` entries must be a code from vqcJitOptionMaxRegisters (0)
// to vqcJitOverrideDirectiveValues (33). Entries are read only when both
// arrays are given, as the operations read them: a count without its
// arrays is for the operation to judge, and is never read past.
bool jitOptionCodesInRange(const char* exportName, unsigned numOptions, const vqcJitOption* options,
                           void* const* optionValues) noexcept;

}  // namespace vqc
