/*
 * Answers which windows are on screen and which process is in front, by querying an X server over
 * a private connection. Each X11WindowList query locks m_mutex, takes the pending events and gives
 * its stored answer again if no event came and it is young enough; otherwise it reads the stacking
 * list, watches those windows and builds a new answer. The stamp is taken before the reads, so a
 * change reported during them makes the new answer old by the next query. The process-wide source
 * is made on first use and falls back to an empty list.
 */
#include "platform/display/X11Windows.h"

#include "platform/display/X11ConnectionLoss.h"
#include "platform/display/X11ErrorTrap.h"
#include "platform/foundation/SystemLog.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace PlatformDisplay {

namespace {

// Reads a property of 32-bit items (Xlib hands them out as longs).
std::vector<unsigned long> readLongs(::Display* dpy, Window window, Atom property, Atom type, long maxItems = 65536)
{
    // A lost connection, an absent property, another type and a vanished window give the same
    // empty result, so callers test only for that.
    std::vector<unsigned long> result;
    if (x11ConnectionLost(dpy)) {
        return result;
    }
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, maxItems, False, type, &actualType, &actualFormat, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        if (actualType == type && actualFormat == 32) {
            const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
            result.assign(items, items + count);
        }
    }
    if (data != nullptr) {
        XFree(data);
    }
    return result;
}

// The client part of a window id under the server's default layout (29-bit
// ids, 21 bits per client).
int32_t clientPart(unsigned long window)
{
    // Gives -1 to -256, which cannot be mistaken for a process id or for 0, the answer for no
    // application. Window 0x00A00001 shifted by 21 bits is client 5 and gives -6.
    return -static_cast<int32_t>((window >> 21) & 0xFF) - 1;
}

}  // namespace

// Looked up once by the constructor. The header only declares this type, so the destructor of
// X11WindowList has to be defined where it is complete, as it is below.
struct X11WindowList::Atoms {
    Atom clientListStacking;
    Atom activeWindow;
    Atom wmPid;
    Atom frameExtents;
    Atom windowType;
    Atom windowTypeDesktop;
};

X11WindowList::X11WindowList(const std::string& displayName, Clock clock) : m_clock(std::move(clock))
{
    if (!m_clock) {
        m_clock = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    }
    m_dpy = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (m_dpy == nullptr) {
        throw std::runtime_error("Could not open the X display " +
                                 (displayName.empty() ? std::string("$DISPLAY") : displayName));
    }
    captureX11Errors(m_dpy);
    watchX11Connection(m_dpy);
    m_atoms = std::make_unique<Atoms>();
    // False creates a missing atom rather than returning None, so the ids hold even if a window
    // manager starts later.
    m_atoms->clientListStacking = XInternAtom(m_dpy, "_NET_CLIENT_LIST_STACKING", False);
    m_atoms->activeWindow = XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False);
    m_atoms->wmPid = XInternAtom(m_dpy, "_NET_WM_PID", False);
    m_atoms->frameExtents = XInternAtom(m_dpy, "_NET_FRAME_EXTENTS", False);
    m_atoms->windowType = XInternAtom(m_dpy, "_NET_WM_WINDOW_TYPE", False);
    m_atoms->windowTypeDesktop = XInternAtom(m_dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // XRRGetMonitors needs RandR 1.5: version 1.4 leaves this false and 1.6 sets it. When false,
    // mainDisplayOrigin() goes to Xinerama.
    m_randrMonitors = XRRQueryExtension(m_dpy, &eventBase, &errorBase) && XRRQueryVersion(m_dpy, &major, &minor) &&
                      (major > 1 || (major == 1 && minor >= 5));
    // The root's properties (the window manager's lists, the active window),
    // its children coming, going, moving and changing stacking, and its own
    // size.
    if (!x11ConnectionLost(m_dpy)) {
        XSelectInput(m_dpy, DefaultRootWindow(m_dpy),
                     PropertyChangeMask | SubstructureNotifyMask | StructureNotifyMask);
        // takeChanges() reads events without flushing requests, so an unsent selection could stay
        // in the output buffer.
        XFlush(m_dpy);
    }
}

X11WindowList::Stamp X11WindowList::takeChanges()
{
    Stamp stamp;
    if (x11ConnectionLost(m_dpy))
        return stamp;
    // What any event reports is not looked at: each one makes every answer
    // read before it old.
    while (!x11ConnectionLost(m_dpy) && XEventsQueued(m_dpy, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(m_dpy, &event);
        // A running count instead of a flag, because three stored answers compare against it: a
        // change seen during one query still ages the other two.
        ++m_changes;
    }
    stamp.changes = m_changes;
    stamp.time = m_clock();
    stamp.valid = !x11ConnectionLost(m_dpy);
    return stamp;
}

// Call takeChanges() first, or m_changes lags behind the server. An answer aged 0.9 seconds is
// reused and one aged 1.0 is not; a negative age, from a clock that went back, also forces a read.
bool X11WindowList::stillValid(const Stamp& read) const
{
    if (!read.valid || x11ConnectionLost(m_dpy) || read.changes != m_changes)
        return false;
    const double age = m_clock() - read.time;
    return age >= 0 && age < kMaxAnswerAge;
}

void X11WindowList::watch(const std::vector<unsigned long>& windows)
{
    std::set<unsigned long> listed(windows.begin(), windows.end());
    bool asked = false;
    for (unsigned long window : listed) {
        if (m_watched.count(window) == 0 && !x11ConnectionLost(m_dpy)) {
            // A window that is gone already makes an error the trap absorbs.
            XSelectInput(m_dpy, window, PropertyChangeMask | StructureNotifyMask);
            asked = true;
        }
    }
    if (asked && !x11ConnectionLost(m_dpy))
        XFlush(m_dpy);
    m_watched.swap(listed);
}

void X11WindowList::mainDisplayOrigin(int* x, int* y)
{
    *x = 0;
    *y = 0;
    if (x11ConnectionLost(m_dpy)) {
        return;
    }
    Window root = DefaultRootWindow(m_dpy);
    if (m_randrMonitors) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(m_dpy, root, True, &count);
        bool found = false;
        for (int i = 0; info != nullptr && i < count; ++i) {
            if (info[i].width <= 0 || info[i].height <= 0) {
                continue;
            }
            // The first usable monitor holds the place until a primary one is met. With monitors
            // at x 0 and 1920 and the second primary, the origin is 1920, and a window at root x
            // 2000 is reported at 80.
            if (!found || info[i].primary) {
                *x = info[i].x;
                *y = info[i].y;
                found = true;
            }
            if (info[i].primary) {
                break;
            }
        }
        if (info != nullptr) {
            XRRFreeMonitors(info);
        }
        if (found) {
            return;
        }
    }
    // Also reached when RandR listed no monitor with a size. If Xinerama is off too, the origin
    // stays at 0, 0.
    if (!x11ConnectionLost(m_dpy) && XineramaIsActive(m_dpy)) {
        int count = 0;
        XineramaScreenInfo* info = XineramaQueryScreens(m_dpy, &count);
        if (info != nullptr && count > 0) {
            *x = info[0].x_org;
            *y = info[0].y_org;
        }
        if (info != nullptr) {
            XFree(info);
        }
    }
}

X11WindowList::~X11WindowList()
{
    if (m_dpy != nullptr) {
        closeX11Connection(m_dpy);
        releaseX11Errors(m_dpy);
    }
}

std::vector<unsigned long> X11WindowList::stackingFrontToBack()
{
    Window root = DefaultRootWindow(m_dpy);
    std::vector<unsigned long> windows = readLongs(m_dpy, root, m_atoms->clientListStacking, XA_WINDOW);
    // An empty list is treated like an absent one. The root's children include unmapped windows,
    // which entryFor() drops.
    if (windows.empty() && !x11ConnectionLost(m_dpy)) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(m_dpy, root, &rootReturn, &parent, &children, &count) != 0 && children != nullptr) {
            windows.assign(children, children + count);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    // Both lists run bottom to top.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

int32_t X11WindowList::ownerOf(unsigned long window)
{
    std::vector<unsigned long> pid = readLongs(m_dpy, window, m_atoms->wmPid, XA_CARDINAL, 1);
    if (!pid.empty() && pid[0] != 0) {
        return static_cast<int32_t>(pid[0]);
    }
    return clientPart(window);
}

// On failure *entry is untouched. On success its bounds are root coordinates, which the callers
// shift by the main display's origin.
bool X11WindowList::entryFor(unsigned long window, WindowListEntry* entry, const int32_t* owner)
{
    XWindowAttributes attributes;
    if (x11ConnectionLost(m_dpy) || XGetWindowAttributes(m_dpy, window, &attributes) == 0) {
        return false;
    }
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) {
        return false;
    }
    for (unsigned long type : readLongs(m_dpy, window, m_atoms->windowType, XA_ATOM)) {
        if (type == m_atoms->windowTypeDesktop) {
            return false;
        }
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, often a window manager's frame, so
    // the window's own corner is translated to the root.
    if (x11ConnectionLost(m_dpy) || !XTranslateCoordinates(m_dpy, window, attributes.root, 0, 0, &x, &y, &child)) {
        return false;
    }
    double left = 0, right = 0, top = 0, bottom = 0;
    std::vector<unsigned long> extents = readLongs(m_dpy, window, m_atoms->frameExtents, XA_CARDINAL, 4);
    // The order is left, right, top, bottom. A window at 100, 120 of 800 by 600 with extents 4, 4,
    // 24, 4 gets origin 96, 96 and size 808 by 628.
    if (extents.size() == 4) {
        left = static_cast<double>(extents[0]);
        right = static_cast<double>(extents[1]);
        top = static_cast<double>(extents[2]);
        bottom = static_cast<double>(extents[3]);
    }
    // A connection lost during the read above looks like a window without decorations, so the
    // entry is given up.
    if (x11ConnectionLost(m_dpy)) {
        return false;
    }
    entry->ownerPID = owner != nullptr ? *owner : ownerOf(window);
    entry->bounds = CGRectMake(static_cast<CGFloat>(x - left), static_cast<CGFloat>(y - top),
                               static_cast<CGFloat>(attributes.width + left + right),
                               static_cast<CGFloat>(attributes.height + top + bottom));
    return true;
}

std::vector<WindowListEntry> X11WindowList::onScreenWindows()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Stamp now = takeChanges();
    if (stillValid(m_onScreenRead))
        return m_onScreen;
    int originX = 0;
    int originY = 0;
    mainDisplayOrigin(&originX, &originY);
    std::vector<WindowListEntry> entries;
    const std::vector<unsigned long> stacking = stackingFrontToBack();
    // Watching starts before the frames are read, so a move that follows its read is reported and
    // ages this answer.
    watch(stacking);
    for (unsigned long window : stacking) {
        WindowListEntry entry;
        if (entryFor(window, &entry)) {
            entry.bounds.origin.x -= static_cast<CGFloat>(originX);
            entry.bounds.origin.y -= static_cast<CGFloat>(originY);
            entries.push_back(entry);
        }
    }
    m_onScreen = entries;
    m_onScreenRead = now;
    return entries;
}

std::vector<WindowListEntry> X11WindowList::frontProcessWindows(int32_t* frontPID)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Stamp now = takeChanges();
    if (stillValid(m_frontWindowsRead)) {
        *frontPID = m_frontWindowsPID;
        return m_frontWindows;
    }
    const std::vector<unsigned long> stacking = stackingFrontToBack();
    watch(stacking);
    std::vector<WindowListEntry> entries;
    // The front application, as frontProcessPID() finds it; without an
    // active window it is the owner of the top-most on-screen window, which
    // is then its first window.
    int32_t pid = 0;
    // Shared by both loops below. Without an active window the first loop stops after the top-most
    // visible window, so the second carries on behind it and does not list it twice.
    size_t next = 0;
    Window root = DefaultRootWindow(m_dpy);
    std::vector<unsigned long> active = readLongs(m_dpy, root, m_atoms->activeWindow, XA_WINDOW, 1);
    XWindowAttributes attributes;
    // The property can still name a window that is gone; the attribute query then fails and the
    // stacking order decides.
    if (!active.empty() && active[0] != 0 && !x11ConnectionLost(m_dpy) &&
        XGetWindowAttributes(m_dpy, active[0], &attributes) != 0) {
        pid = ownerOf(active[0]);
    } else {
        for (; next < stacking.size(); ++next) {
            WindowListEntry entry;
            if (entryFor(stacking[next], &entry)) {
                pid = entry.ownerPID;
                entries.push_back(entry);
                ++next;
                break;
            }
        }
    }
    for (; next < stacking.size(); ++next) {
        const int32_t owner = ownerOf(stacking[next]);
        WindowListEntry entry;
        if (owner == pid && entryFor(stacking[next], &entry, &owner)) {
            entries.push_back(entry);
        }
    }
    // Both loops stored root coordinates, so the shift is done once here, and its queries are
    // skipped when there is nothing to shift.
    if (!entries.empty()) {
        int originX = 0;
        int originY = 0;
        mainDisplayOrigin(&originX, &originY);
        for (WindowListEntry& entry : entries) {
            entry.bounds.origin.x -= static_cast<CGFloat>(originX);
            entry.bounds.origin.y -= static_cast<CGFloat>(originY);
        }
    }
    *frontPID = pid;
    m_frontWindows = entries;
    m_frontWindowsPID = pid;
    m_frontWindowsRead = now;
    return entries;
}

int32_t X11WindowList::frontProcessPID()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Stamp now = takeChanges();
    if (stillValid(m_frontPIDRead))
        return m_frontPID;
    int32_t pid = 0;
    Window root = DefaultRootWindow(m_dpy);
    std::vector<unsigned long> active = readLongs(m_dpy, root, m_atoms->activeWindow, XA_WINDOW, 1);
    XWindowAttributes attributes;
    // Read even if the active window settles the answer, because watch() makes the listed windows
    // report changes such as a new _NET_WM_PID.
    const std::vector<unsigned long> stacking = stackingFrontToBack();
    watch(stacking);
    if (!active.empty() && active[0] != 0 && !x11ConnectionLost(m_dpy) &&
        XGetWindowAttributes(m_dpy, active[0], &attributes) != 0) {
        pid = ownerOf(active[0]);
    } else {
        for (unsigned long window : stacking) {
            WindowListEntry entry;
            if (entryFor(window, &entry)) {
                pid = entry.ownerPID;
                break;
            }
        }
    }
    m_frontPID = pid;
    m_frontPIDRead = now;
    return pid;
}

std::vector<WindowListEntry> WindowListSource::frontProcessWindows(int32_t* frontPID)
{
    std::vector<WindowListEntry> entries = onScreenWindows();
    const int32_t pid = frontProcessPID();
    // The pid is asked for after the list and decides what stays; remove_if keeps the
    // front-to-back order.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [pid](const WindowListEntry& entry) { return entry.ownerPID != pid; }),
                  entries.end());
    *frontPID = pid;
    return entries;
}

namespace {
std::mutex g_sourceMutex;
std::shared_ptr<WindowListSource> g_source;
}  // namespace

std::shared_ptr<WindowListSource> windowListSource()
{
    // Held while the list is built, so that simultaneous first callers share one connection.
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    if (!g_source) {
        try {
            g_source = std::make_shared<X11WindowList>();
        } catch (const std::exception& e) {
            PlatformFoundation::SystemLog("Window list unavailable: %s", e.what());
            // Stored like a real list, so later calls neither retry the display nor log again
            // until setWindowListSource(nullptr).
            g_source = std::make_shared<EmptyWindowList>();
        }
    }
    return g_source;
}

void setWindowListSource(std::shared_ptr<WindowListSource> source)
{
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    g_source = std::move(source);
}

}  // namespace PlatformDisplay
