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
        : m_previous(PlatformFoundation::setSystemLogSink([this](const std::string& line) {
              std::lock_guard<std::mutex> lock(m_mutex);
              m_lines.push_back(line);
          }))
    {
    }
    ~SystemLogCapture() { PlatformFoundation::setSystemLogSink(m_previous); }
    SystemLogCapture(const SystemLogCapture&) = delete;
    SystemLogCapture& operator=(const SystemLogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // The number of lines that hold `part`.
    size_t count(const std::string& part) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return size_t(std::count_if(m_lines.begin(), m_lines.end(),
                                    [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    bool contains(const std::string& part) const { return count(part) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;  // guards m_lines
    std::vector<std::string> m_lines;
    PlatformFoundation::SystemLogSink m_previous;
};

}  // namespace OstrelTest
