/*
 * Keeps button counts in memory and lets the caller move them by hand, so that code reading
 * MouseButtonCounters can run without an X server.
 */
#include "platform/display/X11MouseMemory.h"

namespace PlatformDisplay {

void MemoryMouseButtons::add(CGEventType type)
{
    if (type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseUp) {
        m_counters[type].fetch_add(1);
    }
}

void MemoryMouseButtons::press(int button)
{
    // Other buttons become type 0, which add() drops, so press(2) counts nothing.
    add(button == 1 ? kCGEventLeftMouseDown : button == 3 ? kCGEventRightMouseDown : CGEventType(0));
}

void MemoryMouseButtons::release(int button)
{
    add(button == 1 ? kCGEventLeftMouseUp : button == 3 ? kCGEventRightMouseUp : CGEventType(0));
}

void MemoryMouseButtons::click(int button)
{
    press(button);
    release(button);
}

void MemoryMouseButtons::setCounter(CGEventType type, uint32_t value)
{
    if (type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseUp) {
        m_counters[type].store(value);
    }
}

uint32_t MemoryMouseButtons::counter(CGEventType type) const
{
    // Runs before the load, so a value the observer sets is what this same read returns.
    if (m_observer) {
        m_observer();
    }
    if (type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseUp) {
        return m_counters[type].load();
    }
    return 0;
}

}  // namespace PlatformDisplay
