// The library's logger handle and the logging and assertion conventions.
//
// A message is formatted only when the logger wants its level, and one that
// cannot be written is dropped without a word to its caller. Internal
// checks never stop the program: a failed VQC_ASSERT logs
// "ASSERT: <condition> <function>" at err when TOVU_LAUNCH_MODE is 0 and
// yields false, so a check that guards a pointer or a range can take its
// failure path:   if (!VQC_ASSERT(p != nullptr)) return false;
#pragma once

#include <exception>
#include <memory>

#include "vqanalyzer.h"

namespace vqc {

// The logger registered under "VQC". It is made on first use and never
// destroyed, so objects built before it (the registry, the launch
// configurations' key) may log from their constructors and from their
// destructors at process exit.
const std::shared_ptr<vqlog::api::vqlogger>& compilerLogger();

// Stands for the logger handle wherever one is wanted (a test, a check, a
// call that takes the handle); holds nothing itself, so it is usable at any
// point of the process's life.
struct CompilerLoggerRef {
    explicit operator bool() const { return static_cast<bool>(compilerLogger()); }
    vqlog::api::vqlogger* operator->() const { return compilerLogger().get(); }
    operator const std::shared_ptr<vqlog::api::vqlogger>&() const { return compilerLogger(); }
};

}  // namespace vqc

inline constexpr vqc::CompilerLoggerRef g_vqCompilerLogger{};

// A line that cannot be written (its formatting, or an argument built for
// it, runs out of memory) is dropped: logging never turns into a failure of
// the operation that logs, which may already have changed state. The try
// costs nothing while nothing throws. Only std::exception is caught, so the
// unwind of a cancelled thread (the write is a cancellation point) goes on.
#define VQC_LOG(level, ...)                                                       \
    do {                                                                          \
        const auto& vqcLogger_ = ::vqc::compilerLogger();                         \
        if (vqcLogger_ && vqcLogger_->shouldLog(level)) {                         \
            try {                                                                 \
                vqlog::api::vqLog(vqcLogger_, level, __VA_ARGS__);                \
            } catch (const std::exception&) {                                     \
            }                                                                     \
        }                                                                         \
    } while (0)

#define VQC_LOG_VERBOSE(...) VQC_LOG(vqlog::verbose, __VA_ARGS__)
#define VQC_LOG_DEBUG(...) VQC_LOG(vqlog::debug, __VA_ARGS__)
#define VQC_LOG_INFO(...) VQC_LOG(vqlog::info, __VA_ARGS__)
#define VQC_LOG_WARN(...) VQC_LOG(vqlog::warn, __VA_ARGS__)
#define VQC_LOG_ERR(...) VQC_LOG(vqlog::err, __VA_ARGS__)
#define VQC_LOG_CRITICAL(...) VQC_LOG(vqlog::critical, __VA_ARGS__)

// Logs a failed check (see above) and returns the condition.
bool vqcCheck(bool condition, const char* text, const char* function);

#define VQC_ASSERT(cond) vqcCheck(static_cast<bool>(cond), #cond, __func__)
