// An in-memory window list for tests: the windows (front to back) and the
// front process are set by the test.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/display/X11Windows.h"

namespace PlatformDisplay {

class MemoryWindowList : public WindowListSource {
public:
    void setWindows(std::vector<WindowListEntry> windows);
    void setFrontProcessPID(int32_t pid);
    // Called on every onScreenWindows() (tests watch the calls).
    void setObserver(std::function<void()> observer);

    std::vector<WindowListEntry> onScreenWindows() override;
    int32_t frontProcessPID() override;

private:
    std::mutex m_mutex;  // guards m_windows, m_frontPID and m_observer
    std::vector<WindowListEntry> m_windows;
    int32_t m_frontPID = 0;
    std::function<void()> m_observer;
};

}  // namespace PlatformDisplay
