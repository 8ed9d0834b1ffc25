// In-memory mouse-button counters for tests: the test counts button events
// itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/display/X11Mouse.h"

namespace PlatformDisplay {

class MemoryMouseButtons : public MouseButtonCounters {
public:
    // A click is a down and an up event of the button (1 left, 3 right).
    void press(int button);
    void release(int button);
    void click(int button);
    void setCounter(CGEventType type, uint32_t value);
    // Called on every counter read (tests watch the calls).
    void setObserver(std::function<void()> observer) { m_observer = std::move(observer); }

    uint32_t counter(CGEventType type) const override;

private:
    void add(CGEventType type);
    std::atomic<uint32_t> m_counters[5] = {};
    std::function<void()> m_observer;
};

}  // namespace PlatformDisplay
