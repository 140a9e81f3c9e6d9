// Collects what the library logs, for tests that check exact messages.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vqanalyzer.h"

namespace vqtest {

struct LogLine {
    int level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Lines of exactly this level.
    std::vector<std::string> at(int level) const;
    // True when some line of the level contains the text.
    bool contains(int level, const std::string& text) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace vqtest
