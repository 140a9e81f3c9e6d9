/*
 * Process-wide logging, environment settings and integer flags. The log threshold is an atomic
 * that starts at -1 and is filled from VQLOG_LEVEL on first read, which g_thresholdAtLoad forces
 * during load. shouldLog reads it without a lock, while vqLog formats each message and either
 * hands it to the capture hook under hookMutex or prints it to stderr. vqSettings reads its
 * variables again at every call.
 */
#include "vqanalyzer.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Base 0 accepts decimal, "0x" hexadecimal and leading-"0" octal, so "0x10" gives 16 and "010"
// gives 8. Text after the number is ignored ("12abc" gives 12), and unparsable or out-of-range
// text gives 0.
int32_t flagFromEnv(const char* name) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 0);
    if (errno != 0 || end == text || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
}

// A name must match exactly; here it is "err", while messages print "error". A number must be
// decimal and fill the whole text, so "2" gives info, while "7", "-1" or "0x2" fall back to warn.
int thresholdFromEnv() {
    const char* text = getenv("VQLOG_LEVEL");
    if (text == nullptr || *text == '\0') return vqlog::warn;
    static const char* const names[] = {"verbose", "debug", "info", "warn", "err", "critical", "off"};
    for (int i = 0; i <= vqlog::off; ++i) {
        if (strcmp(text, names[i]) == 0) return i;
    }
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= vqlog::verbose && value <= vqlog::off) return static_cast<int>(value);
    return vqlog::warn;
}

// The threshold and whether a hook is installed are read without a lock by
// shouldLog; the hook itself is called under hookMutex. Both start constant
// (no load-order question for loggers used by other initialisers): -1 means
// "not read from VQLOG_LEVEL yet", which the first use does once.
std::atomic<int> g_threshold{-1};
std::atomic<bool> g_hookInstalled{false};

int threshold() {
    int level = g_threshold.load(std::memory_order_relaxed);
    if (level >= 0) return level;
    // Concurrent first callers may each parse VQLOG_LEVEL, but only one compare-exchange stores a
    // value, and every loser returns that stored value.
    int expected = -1;
    level = thresholdFromEnv();
    // A setLogLevel that came first wins.
    if (!g_threshold.compare_exchange_strong(expected, level, std::memory_order_relaxed)) return expected;
    return level;
}

// Read at load, as documented, not at the first message.
[[maybe_unused]] const int g_thresholdAtLoad = threshold();

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

vqlog::api::CaptureHook& hook() {
    static vqlog::api::CaptureHook h;
    return h;
}

const char* const kLevelNames[] = {"verbose", "debug", "info", "warn", "error", "critical", "off"};

const char* envOrNull(const char* name) {
    const char* text = getenv(name);
    return (text != nullptr && *text != '\0') ? text : nullptr;
}

}  // namespace

int32_t TOVU_DEVICE_IMAGE_CHECK = flagFromEnv("TOVU_DEVICE_IMAGE_CHECK");
int32_t TOVU_LAUNCH_MODE = flagFromEnv("TOVU_LAUNCH_MODE");
int32_t TOVU_HOST_MEMORY_POLICY = flagFromEnv("TOVU_HOST_MEMORY_POLICY");
int32_t TOVU_TRAP_HANDLER = flagFromEnv("TOVU_TRAP_HANDLER");
int32_t SANITIZER_TOOL_TRAP_MODE = flagFromEnv("SANITIZER_TOOL_TRAP_MODE");

namespace vqlog {
namespace api {

bool vqlogger::shouldLog(int level) const {
    // A level of off or beyond is never wanted. With a hook installed, the threshold is skipped
    // for every valid level.
    if (level < verbose || level >= off) return false;
    if (g_hookInstalled.load(std::memory_order_relaxed)) return true;
    return level >= threshold();
}

int logLevel() { return threshold(); }

int setLogLevel(int level) {
    // Calling threshold first puts the environment's value in place, so on first use the exchange
    // returns that value rather than -1.
    int previous = threshold();
    if (level < verbose || level > off) return previous;
    return g_threshold.exchange(level, std::memory_order_relaxed);
}

std::shared_ptr<vqlogger> registerLogger(std::string name, bool) {
    return std::make_shared<vqlogger>(std::move(name));
}

void vqLog(const std::shared_ptr<vqlogger>& handle, int level, const char* format, ...) {
    if (format == nullptr) return;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass uses a copy of the argument list and only measures. The buffer gets one more
    // byte for vsnprintf's terminator, which is then trimmed. A length of zero or below leaves
    // text empty.
    int needed = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);

    const std::string loggerName = handle ? handle->name() : std::string();
    {
        // The hook runs with hookMutex held, so it must not call vqLog or setCaptureHook. The
        // stderr write happens after the lock is released.
        std::lock_guard<std::mutex> lock(hookMutex());
        if (hook()) {
            hook()(level, loggerName, text);
            return;
        }
    }
    const char* levelName = (level >= verbose && level <= off) ? kLevelNames[level] : "?";
    fprintf(stderr, "[%s] [%s] %s", loggerName.c_str(), levelName, text.c_str());
}

void setCaptureHook(CaptureHook newHook) {
    std::lock_guard<std::mutex> lock(hookMutex());
    hook() = std::move(newHook);
    // An empty function clears the flag, so shouldLog goes back to the threshold.
    g_hookInstalled.store(static_cast<bool>(hook()), std::memory_order_relaxed);
}

}  // namespace api
}  // namespace vqlog

vqSettings& vqSettings::getInstance() {
    static vqSettings instance;
    return instance;
}

const char* vqSettings::getCacheDisable() const { return envOrNull(cacheDisableName()); }
const char* vqSettings::getInstalledPath() const { return envOrNull(installedPathName()); }
const char* vqSettings::getCachePath() const { return envOrNull(cachePathName()); }
const char* vqSettings::getBinaryCacheClean() const { return envOrNull("TOVU_CACHE_CLEAN"); }

const uint64_t* vqSettings::getCacheSize() {
    const char* text = envOrNull("TOVU_CACHE_MAXSIZE");
    if (text == nullptr) return nullptr;
    // Decimal digits only: strtoull alone would take blanks, a sign and
    // "-1" as the largest value.
    uint64_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return nullptr;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        // This is checked before multiplying. For example, with "18446744073709551616" the last
        // digit fails, since the value before it, 1844674407370955161, exceeds (UINT64_MAX - 6) /
        // 10.
        if (value > (UINT64_MAX - digit) / 10) return nullptr;
        value = value * 10 + digit;
    }
    // One slot per thread: concurrent callers never see each other's value,
    // and the pointer stays valid for the calling thread's life.
    thread_local uint64_t slot = 0;
    slot = value;
    return &slot;
}

const char* vqSettings::cacheDisableName() const { return "TOVU_CACHE_DISABLE"; }
const char* vqSettings::installedPathName() const { return "TOVU_PATH"; }
const char* vqSettings::cachePathName() const { return "TOVU_CACHE_PATH"; }

const char* removeQuotes(const char* text) {
    // The returned pointer refers to this thread's buffer and stays valid until the same thread
    // calls again. A lone quote is one character and stays as it is, and null gives "".
    thread_local std::string value;
    value = text != nullptr ? text : "";
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value.c_str();
}
