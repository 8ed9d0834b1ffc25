// Collects what the process writes on standard output
// (PlatformFoundation::writeStandardOutput and writeStandardOutputLine) while
// the capture lives; the sink that was there before is put back at its end.
// Writes may come from any thread.
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/StandardOutput.h"

namespace OstrelTest {

class StandardOutputCapture {
public:
    StandardOutputCapture()
        : m_previous(PlatformFoundation::setStandardOutputSink([this](const std::string& text) {
              std::lock_guard<std::mutex> lock(m_mutex);
              m_text += text;
          }))
    {
    }
    ~StandardOutputCapture() { PlatformFoundation::setStandardOutputSink(m_previous); }
    StandardOutputCapture(const StandardOutputCapture&) = delete;
    StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

    // Everything written so far, as it was written.
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    // The complete lines written so far, without their line ends.
    std::vector<std::string> lines() const
    {
        const std::string all = text();
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        if (!all.empty() && all.back() != '\n')
            out.pop_back();  // a text not yet ended by its line end
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_text.clear();
    }

private:
    mutable std::mutex m_mutex;  // guards m_text
    std::string m_text;
    PlatformFoundation::StandardOutputSink m_previous;
};

}  // namespace OstrelTest
