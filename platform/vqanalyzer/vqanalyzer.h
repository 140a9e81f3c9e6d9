// Support library of the platform: logging, settings and the process-wide
// integer flags. This is the project's own small stand-in for the closed
// library the platform ships (soname libvqanalyzer.so.1.10).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vqlog {

enum vqLevel_enum : int {
    verbose = 0,
    debug = 1,
    info = 2,
    warn = 3,
    err = 4,
    critical = 5,
    off = 6,
};

namespace api {

class vqlogger {
public:
    explicit vqlogger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    // True when a message of this level is wanted (the threshold, see
    // setLogLevel; a capture hook, when installed, wants every level).
    // Takes no lock and reads no environment: it runs before every message.
    bool shouldLog(int level) const;

private:
    std::string name_;
};

std::shared_ptr<vqlogger> registerLogger(std::string name, bool);

void vqLog(const std::shared_ptr<vqlogger>& handle, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The lowest level logged, for every logger. Read from VQLOG_LEVEL once at
// load (a name "verbose" ... "off" or a number 0 to 6; default warn);
// setLogLevel changes it for the whole process and returns the level it
// replaced (a value outside 0 to 6 is ignored and changes nothing).
int logLevel();
int setLogLevel(int level);

// Test hook: when set, every message is handed to it (after formatting)
// instead of being written to stderr. Pass an empty function to remove it.
using CaptureHook = std::function<void(int level, const std::string& logger, const std::string& text)>;
void setCaptureHook(CaptureHook hook);

}  // namespace api
}  // namespace vqlog

// The binary cache's settings, read from the environment at every call (an
// unset or empty variable is an absent setting): TOVU_CACHE_DISABLE,
// TOVU_PATH (the install directory), TOVU_CACHE_PATH, TOVU_CACHE_CLEAN and
// TOVU_CACHE_MAXSIZE.
class vqSettings {
public:
    static vqSettings& getInstance();

    const char* getCacheDisable() const;
    const char* getInstalledPath() const;
    const char* getCachePath() const;
    const char* getBinaryCacheClean() const;
    // The byte count in TOVU_CACHE_MAXSIZE (decimal digits only), or null
    // when absent or malformed. The value lives in a slot of the calling
    // thread, so concurrent callers are safe.
    const uint64_t* getCacheSize();

    const char* cacheDisableName() const;
    const char* installedPathName() const;
    const char* cachePathName() const;

private:
    vqSettings() = default;
};

// Strips one pair of surrounding double quotes; never returns null.
const char* removeQuotes(const char* text);

// Process-wide flags, seeded at load from the environment variables of the
// same names (default 0), writable, and read at every use.
extern int32_t TOVU_DEVICE_IMAGE_CHECK;
extern int32_t TOVU_LAUNCH_MODE;
extern int32_t TOVU_HOST_MEMORY_POLICY;
extern int32_t TOVU_TRAP_HANDLER;
extern int32_t SANITIZER_TOOL_TRAP_MODE;
