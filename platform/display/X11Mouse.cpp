/*
 * Counts left and right button presses and releases across an X session and hands out the totals
 * through C-style event-source calls. The first source created builds a backend under
 * g_countersMutex, and releasing the last one drops it. In the X backend a listener thread sleeps
 * on the X connection and a wake-up pipe and turns raw XInput2 events into atomic increments,
 * which counter() loads without a lock. sync() and the destructor steer that thread by changing
 * fields under m_syncMutex and then writing a byte to the pipe.
 */
#include "platform/display/X11Mouse.h"

#include "platform/display/X11ConnectionLoss.h"
#include "platform/display/X11ErrorTrap.h"
#include "platform/foundation/SystemLog.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

struct CGEventSource {
    CGEventSourceStateID stateID;
};

namespace PlatformDisplay {

namespace {

// Counter slots by event type (1 to 4); slot 0 is unused.
bool countedType(CGEventType type)
{
    return type >= kCGEventLeftMouseDown && type <= kCGEventRightMouseUp;
}

}  // namespace

X11MouseButtonCounters::X11MouseButtonCounters(const std::string& displayName)
{
    for (auto& c : m_counters) {
        c.store(0, std::memory_order_relaxed);
    }
    m_dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (m_dpy == nullptr) {
        throw std::runtime_error("Could not open the X display " +
                                 (displayName.empty() ? std::string("$DISPLAY") : displayName));
    }
    captureX11Errors(m_dpy);
    watchX11Connection(m_dpy);
    int event = 0;
    int error = 0;
    // In and out: 2.2 is the version asked for, and the server's answer overwrites it before major
    // is tested.
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(m_dpy, "XInputExtension", &m_xiOpcode, &event, &error) ||
        XIQueryVersion(m_dpy, &major, &minor) != Success || major < 2) {
        // A constructor that throws gets no destructor call, so each failure path from here on
        // undoes the connection itself, closing it before its error capture is released.
        closeX11Connection(m_dpy);
        releaseX11Errors(m_dpy);
        m_dpy = nullptr;
        throw std::runtime_error("The X display has no XInput 2 extension");
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {0};
    XISetMask(mask, XI_RawButtonPress);
    XISetMask(mask, XI_RawButtonRelease);
    XIEventMask eventMask;
    // Slave devices report the same physical click too, so selecting all devices could count it
    // twice.
    eventMask.deviceid = XIAllMasterDevices;
    eventMask.mask_len = sizeof(mask);
    eventMask.mask = mask;
    XISelectEvents(m_dpy, DefaultRootWindow(m_dpy), &eventMask, 1);
    XSync(m_dpy, False);
    // Non-blocking on both ends: the listener can read until the pipe is empty, and a write to a
    // full pipe returns at once, which loses nothing because a full pipe already wakes poll().
    if (pipe2(m_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeX11Connection(m_dpy);
        releaseX11Errors(m_dpy);
        m_dpy = nullptr;
        throw std::runtime_error("Could not create the mouse listener's wake-up pipe");
    }
    m_listener = std::thread([this] { listen(); });
}

X11MouseButtonCounters::~X11MouseButtonCounters()
{
    {
        std::lock_guard<std::mutex> lock(m_syncMutex);
        m_stopping = true;
    }
    char byte = 1;
    ssize_t ignored = write(m_wakeFds[1], &byte, 1);
    (void)ignored;
    if (m_listener.joinable()) {
        // The listener uses the pipe and the connection until it returns, so both are closed only
        // after the join.
        m_listener.join();
    }
    close(m_wakeFds[0]);
    close(m_wakeFds[1]);
    closeX11Connection(m_dpy);
    releaseX11Errors(m_dpy);
}

uint32_t X11MouseButtonCounters::counter(CGEventType type) const
{
    return countedType(type) ? m_counters[type].load(std::memory_order_acquire) : 0;
}

// The event type doubles as the slot: a press of button 3 gives type 3 and adds one to
// m_counters[3]. Other buttons are dropped, among them 4 and 5, which X uses for wheel steps.
void X11MouseButtonCounters::count(int button, bool press)
{
    CGEventType type;
    if (button == 1) {
        type = press ? kCGEventLeftMouseDown : kCGEventLeftMouseUp;
    } else if (button == 3) {
        type = press ? kCGEventRightMouseDown : kCGEventRightMouseUp;
    } else {
        return;
    }
    m_counters[type].fetch_add(1, std::memory_order_acq_rel);
}

void X11MouseButtonCounters::sync()
{
    std::unique_lock<std::mutex> lock(m_syncMutex);
    // Each call takes a number of its own. With calls 4 and 5 waiting, one listener pass that sets
    // m_syncDone to 5 releases both.
    uint64_t ticket = ++m_syncRequested;
    char byte = 1;
    ssize_t ignored = write(m_wakeFds[1], &byte, 1);
    (void)ignored;
    // m_stopping stays set once the listener has ended, so a later call returns at once instead of
    // waiting forever.
    m_syncDoneCondition.wait(lock, [&] { return m_syncDone >= ticket || m_stopping; });
}

void X11MouseButtonCounters::listen()
{
    auto drain = [this] {
        while (!x11ConnectionLost(m_dpy) && XPending(m_dpy) > 0 && !x11ConnectionLost(m_dpy)) {
            XEvent event;
            XNextEvent(m_dpy, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != m_xiOpcode) {
                continue;
            }
            if (!x11ConnectionLost(m_dpy) && XGetEventData(m_dpy, cookie)) {
                if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
                    const XIRawEvent* raw = static_cast<const XIRawEvent*>(cookie->data);
                    count(raw->detail, cookie->evtype == XI_RawButtonPress);
                }
                XFreeEventData(m_dpy, cookie);
            }
        }
    };
    pollfd fds[2];
    fds[0].fd = ConnectionNumber(m_dpy);
    fds[0].events = POLLIN;
    fds[1].fd = m_wakeFds[0];
    fds[1].events = POLLIN;
    for (;;) {
        // Must come before poll(): Xlib may already have moved events from the socket into its own
        // queue, and poll() would sleep on those.
        drain();
        uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(m_syncMutex);
            if (m_stopping || x11ConnectionLost(m_dpy)) {
                break;
            }
            if (m_syncRequested > m_syncDone) {
                ticket = m_syncRequested;
            }
        }
        if (ticket != 0) {
            if (!x11ConnectionLost(m_dpy)) {
                // Events the server sent before its reply are in Xlib's queue when this returns,
                // so the next drain counts them. Requests that arrive meanwhile have higher
                // tickets and wait for the next pass.
                XSync(m_dpy, False);
            }
            drain();
            std::lock_guard<std::mutex> lock(m_syncMutex);
            m_syncDone = ticket;
            m_syncDoneCondition.notify_all();
            continue;
        }
        // A poll() cut short by a signal may leave revents as they were, so they are cleared to
        // keep old flags from being acted on.
        fds[0].revents = 0;
        fds[1].revents = 0;
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            char bytes[64];
            while (read(m_wakeFds[0], bytes, sizeof(bytes)) > 0) {
            }
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            // The server went away: the counters keep their last values.
            markX11ConnectionLost(m_dpy);
            break;
        }
    }
    // Release anyone waiting for a sync that can no longer come.
    std::lock_guard<std::mutex> lock(m_syncMutex);
    m_stopping = true;
    m_syncDoneCondition.notify_all();
}

namespace {

std::mutex g_countersMutex;
int g_sourceCount = 0;
std::shared_ptr<MouseButtonCounters> g_counters;
MouseButtonCountersFactory g_factory;
bool g_reportedFailure = false;

// Never returns null. It runs with g_countersMutex held, so an installed factory must not call
// functions here that take that mutex.
std::shared_ptr<MouseButtonCounters> makeCounters()
{
    if (g_factory) {
        std::shared_ptr<MouseButtonCounters> counters = g_factory();
        if (counters) {
            return counters;
        }
        return std::make_shared<ZeroMouseButtonCounters>();
    }
    try {
        return std::make_shared<X11MouseButtonCounters>();
    } catch (const std::exception& e) {
        if (!g_reportedFailure) {
            g_reportedFailure = true;
            PlatformFoundation::SystemLog("Mouse-button counters unavailable: %s", e.what());
        }
        return std::make_shared<ZeroMouseButtonCounters>();
    }
}

}  // namespace

void setMouseButtonCountersFactory(MouseButtonCountersFactory factory)
{
    std::lock_guard<std::mutex> lock(g_countersMutex);
    g_factory = std::move(factory);
}

std::shared_ptr<MouseButtonCounters> currentMouseButtonCounters()
{
    std::lock_guard<std::mutex> lock(g_countersMutex);
    // The copied pointer keeps the backend alive for a reader while another thread releases the
    // last source.
    return g_counters;
}

}  // namespace PlatformDisplay

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID stateID)
{
    using namespace PlatformDisplay;
    std::lock_guard<std::mutex> lock(g_countersMutex);
    if (g_sourceCount++ == 0) {
        g_counters = makeCounters();
    }
    return new CGEventSource{stateID};
}

CGEventSourceStateID CGEventSourceGetSourceStateID(CGEventSourceRef source)
{
    return source != nullptr ? source->stateID : kCGEventSourceStatePrivate;
}

void CGEventSourceRelease(CGEventSourceRef source)
{
    using namespace PlatformDisplay;
    if (source == nullptr) {
        return;
    }
    std::shared_ptr<MouseButtonCounters> last;
    {
        std::lock_guard<std::mutex> lock(g_countersMutex);
        delete source;
        if (--g_sourceCount == 0) {
            last = std::move(g_counters);
        }
    }
    // The backend (and its listener thread) ends outside the lock.
}

// The state is ignored: sources of each kind read the same totals, and the result is 0 while no
// source exists.
uint32_t CGEventSourceCounterForEventType(CGEventSourceStateID, CGEventType type)
{
    std::shared_ptr<PlatformDisplay::MouseButtonCounters> counters = PlatformDisplay::currentMouseButtonCounters();
    return counters ? counters->counter(type) : 0;
}
