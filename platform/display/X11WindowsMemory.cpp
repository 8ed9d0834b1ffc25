#include "platform/display/X11WindowsMemory.h"

namespace PlatformDisplay {

void MemoryWindowList::setWindows(std::vector<WindowListEntry> windows) {
    std::lock_guard<std::mutex> lock(mutex_);
    windows_ = std::move(windows);
}

void MemoryWindowList::setFrontProcessPID(int32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    frontPID_ = pid;
}

void MemoryWindowList::setObserver(std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::vector<WindowListEntry> MemoryWindowList::onScreenWindows() {
    std::function<void()> observer;
    std::vector<WindowListEntry> windows;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = observer_;
        windows = windows_;
    }
    if (observer) {
        observer();
    }
    return windows;
}

int32_t MemoryWindowList::frontProcessPID() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frontPID_;
}

}  // namespace PlatformDisplay
