// Mouse-button event counters for the cursor-action poller, in the shape of
// the event-source counter calls it was designed against.
//
// The counters count the button events of the whole session since the first
// event source was created: left and right button down and up. While at least
// one event source exists a counter backend is held: by default an
// X11MouseButtonCounters on $DISPLAY, which listens for XInput2 raw button
// events on a connection and thread of its own; tests install another one
// (X11MouseMemory.h) with setMouseButtonCountersFactory().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct _XDisplay Display;

typedef uint32_t CGEventType;
enum : CGEventType {
    kCGEventLeftMouseDown = 1,
    kCGEventLeftMouseUp = 2,
    kCGEventRightMouseDown = 3,
    kCGEventRightMouseUp = 4,
};

typedef int32_t CGEventSourceStateID;
enum : CGEventSourceStateID {
    kCGEventSourceStatePrivate = -1,
    kCGEventSourceStateCombinedSessionState = 0,
    kCGEventSourceStateHIDSystemState = 1,
};

struct CGEventSource;
typedef CGEventSource* CGEventSourceRef;

// A new event source on the given state; never null. Release it with
// CGEventSourceRelease.
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID);
CGEventSourceStateID CGEventSourceGetSourceStateID(CGEventSourceRef source);
void CGEventSourceRelease(CGEventSourceRef source);
// Events of the type counted so far. The counter wraps at 2^32. Event types
// other than the four above count 0.
uint32_t CGEventSourceCounterForEventType(CGEventSourceStateID stateID, CGEventType type);

namespace PlatformDisplay {

class MouseButtonCounters {
public:
    virtual ~MouseButtonCounters() = default;
    virtual uint32_t counter(CGEventType type) const = 0;
};

// Counts XInput2 raw button events (button 1 left, button 3 right) of the
// master pointers of an X server, on a connection and a listener thread of its
// own. Raw events reach it whatever window has the pointer or a grab. When the
// server goes away the listener ends and the counters keep their values.
class X11MouseButtonCounters : public MouseButtonCounters {
public:
    // Opens the display (an empty name means $DISPLAY), selects raw button
    // events on its root window and starts the listener. Throws
    // std::runtime_error when the display cannot be opened or has no XInput 2.
    explicit X11MouseButtonCounters(const std::string& displayName = std::string());
    // Stops and joins the listener, then closes the connection.
    ~X11MouseButtonCounters() override;

    X11MouseButtonCounters(const X11MouseButtonCounters&) = delete;
    X11MouseButtonCounters& operator=(const X11MouseButtonCounters&) = delete;

    uint32_t counter(CGEventType type) const override;

    // Round trip on the listener's connection after which every button event
    // that the server had processed before this call has been counted.
    void sync();

private:
    void listen();
    void count(int button, bool press);

    ::Display* m_dpy = nullptr;
    int m_xiOpcode = 0;
    int m_wakeFds[2] = {-1, -1};
    std::atomic<uint32_t> m_counters[5];
    std::mutex m_syncMutex;  // guards the sync counts and m_stopping, with m_syncDoneCondition
    std::condition_variable m_syncDoneCondition;
    uint64_t m_syncRequested = 0;
    uint64_t m_syncDone = 0;
    bool m_stopping = false;
    std::thread m_listener;
};

// Counters that never move (where no X display can be opened).
class ZeroMouseButtonCounters : public MouseButtonCounters {
public:
    uint32_t counter(CGEventType) const override { return 0; }
};

typedef std::function<std::shared_ptr<MouseButtonCounters>()> MouseButtonCountersFactory;
// Replaces how the counter backend is made (tests); an empty factory returns to
// the default. Takes effect when the next first event source is created.
void setMouseButtonCountersFactory(MouseButtonCountersFactory factory);
// The backend held while event sources exist; null when there is none.
std::shared_ptr<MouseButtonCounters> currentMouseButtonCounters();

}  // namespace PlatformDisplay
