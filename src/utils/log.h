// The library's logger handle and the logging and assertion conventions.
//
// A message is formatted only when the logger wants its level. Internal
// checks never stop the program: a failed VQC_ASSERT logs
// "ASSERT: <condition> <function>" at err when TOVU_LAUNCH_MODE is 0 and
// yields false, so a check that guards a pointer or a range can take its
// failure path:   if (!VQC_ASSERT(p != nullptr)) return false;
#pragma once

#include <memory>

#include "vqanalyzer.h"

extern std::shared_ptr<vqlog::api::vqlogger> g_vqCompilerLogger;

#define VQC_LOG(level, ...)                                                       \
    do {                                                                          \
        if (g_vqCompilerLogger && g_vqCompilerLogger->shouldLog(level)) {         \
            vqlog::api::vqLog(g_vqCompilerLogger, level, __VA_ARGS__);            \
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
