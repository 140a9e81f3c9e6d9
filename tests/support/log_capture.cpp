/*
 * Installs a capture hook in the library's logger for the object's lifetime and appends each level
 * and message to a mutex-guarded list; every query works on a copy of that list.
 */
#include "support/log_capture.h"

namespace vqtest {

LogCapture::LogCapture() {
    // The lock lets the hook and the queries run on different threads; the middle string argument
    // is ignored.
    vqlog::api::setCaptureHook([this](int level, const std::string&, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, text});
    });
}

// Removing the hook first keeps it from writing into an object being destroyed.
LogCapture::~LogCapture() { vqlog::api::setCaptureHook({}); }

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::at(int level) const {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
        if (line.level == level) out.push_back(line.text);
    }
    return out;
}

bool LogCapture::contains(int level, const std::string& text) const {
    for (const LogLine& line : lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace vqtest
