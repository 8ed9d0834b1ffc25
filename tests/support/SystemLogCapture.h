// Collects the lines the library writes to the console log
// (PlatformFoundation::SystemLog) while the capture lives; the sink that was
// there before is put back at its end. Lines may come from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/SystemLog.h"

namespace OstrelTest {

class SystemLogCapture {
public:
    SystemLogCapture()
        : previous_(PlatformFoundation::setSystemLogSink([this](const std::string& line) {
              std::lock_guard<std::mutex> lock(mutex_);
              lines_.push_back(line);
          }))
    {
    }
    ~SystemLogCapture() { PlatformFoundation::setSystemLogSink(previous_); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The number of lines that hold `part`.
    size_t count(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_t(std::count_if(lines_.begin(), lines_.end(),
                                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    bool contains(const std::string& part) const { return count(part) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
    PlatformFoundation::SystemLogSink previous_;
};

}  // namespace OstrelTest
