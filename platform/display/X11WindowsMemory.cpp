/*
 * Keeps a settable window list and front process id behind one mutex, so one thread can change
 * them while another reads.
 */
#include "platform/display/X11WindowsMemory.h"

namespace PlatformDisplay {

void MemoryWindowList::setWindows(std::vector<WindowListEntry> windows)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_windows = std::move(windows);
}

void MemoryWindowList::setFrontProcessPID(int32_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frontPID = pid;
}

void MemoryWindowList::setObserver(std::function<void()> observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

std::vector<WindowListEntry> MemoryWindowList::onScreenWindows()
{
    std::function<void()> observer;
    std::vector<WindowListEntry> windows;
    {
        // The observer runs after this lock is released, since the mutex is not recursive and an
        // observer calling setWindows would deadlock. Such a change shows in the next call's
        // result, not this one's.
        std::lock_guard<std::mutex> lock(m_mutex);
        observer = m_observer;
        windows = m_windows;
    }
    if (observer) {
        observer();
    }
    return windows;
}

int32_t MemoryWindowList::frontProcessPID()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frontPID;
}

}  // namespace PlatformDisplay
