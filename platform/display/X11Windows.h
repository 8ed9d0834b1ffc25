// The on-screen window list and the front application, for the front-most
// window poller.
//
// WindowListSource is the role interface; windowListSource() is the one the
// process uses: an X11WindowList on $DISPLAY unless a test installed another
// (an in-memory list, X11WindowsMemory.h) with setWindowListSource().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/CGGeometry.h"

typedef struct _XDisplay Display;

namespace PlatformDisplay {

// One on-screen window: the owning process and its frame in global display
// coordinates (origin at the top-left corner of the screen, y downwards).
struct WindowListEntry {
    int32_t ownerPID = 0;
    CGRect bounds = CGRect{{0, 0}, {0, 0}};
};

class WindowListSource {
public:
    virtual ~WindowListSource() = default;
    // Windows that are on screen, front to back, without desktop elements.
    virtual std::vector<WindowListEntry> onScreenWindows() = 0;
    // Process id of the front application; 0 when there is none.
    virtual int32_t frontProcessPID() = 0;
    // The front application's on-screen windows, front to back (those of
    // onScreenWindows() that it owns), and its process id in *frontPID.
    virtual std::vector<WindowListEntry> frontProcessWindows(int32_t* frontPID);
};

// The window list of an X server, read on a connection of its own:
// - stacking order from _NET_CLIENT_LIST_STACKING on the root window (the
//   window manager's list, bottom to top), or, without a window manager, the
//   root's mapped children as the server stacks them;
// - the front application from _NET_ACTIVE_WINDOW, or, without one, the owner
//   of the top-most window;
// - the owner of a window from its _NET_WM_PID; a window without one is told
//   apart by the client part of its id (the server's default id layout), as a
//   negative number;
// - the frame includes the decorations that _NET_FRAME_EXTENTS names and is
//   given in global display coordinates (origin at the main display's corner);
// - windows of type _NET_WM_WINDOW_TYPE_DESKTOP and unmapped windows are left out.
// Errors of requests on windows that vanish meanwhile are absorbed; once the
// server has gone away the list has no windows and no front application. All calls
// are serialised by a mutex of the list.
//
// An answer is read from the server again only when the server reported a
// change since it was read (the root's properties and children, and the
// properties, size and place of the windows listed), or when it is
// kMaxAnswerAge seconds old: a poll between changes costs one look at the
// events already sent, not a round trip per window.
class X11WindowList : public WindowListSource {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;
    static constexpr double kMaxAnswerAge = 1.0;

    // Opens its own connection (an empty name means $DISPLAY). Throws
    // std::runtime_error when the display cannot be opened. `clock` ages the
    // answers (a steady clock when empty).
    explicit X11WindowList(const std::string& displayName = std::string(), Clock clock = Clock());
    ~X11WindowList() override;

    X11WindowList(const X11WindowList&) = delete;
    X11WindowList& operator=(const X11WindowList&) = delete;

    std::vector<WindowListEntry> onScreenWindows() override;
    int32_t frontProcessPID() override;
    // Reads the window list once and asks the server about the other
    // processes' windows only for their owner (a window's frame takes
    // several round trips).
    std::vector<WindowListEntry> frontProcessWindows(int32_t* frontPID) override;

private:
    struct Atoms;
    std::vector<unsigned long> stackingFrontToBack();
    // `owner`, when given, is the window's owner already read.
    bool entryFor(unsigned long window, WindowListEntry* entry, const int32_t* owner = nullptr);
    int32_t ownerOf(unsigned long window);
    // Root coordinates of the main display's top-left corner, the origin of
    // global display coordinates (the primary RandR monitor, else the first
    // Xinerama screen, else the root's corner).
    void mainDisplayOrigin(int* x, int* y);

    // When an answer was read: the change count and the clock then.
    struct Stamp {
        uint64_t changes = 0;
        double time = 0;
        bool valid = false;
    };
    // Takes the events the server has sent so far (without waiting) and
    // returns the stamp an answer read now gets.
    Stamp takeChanges();
    // Whether an answer stamped `read` may be given again.
    bool stillValid(const Stamp& read) const;
    // Asks for reports of the changes of the listed windows not yet watched.
    void watch(const std::vector<unsigned long>& windows);

    std::mutex m_mutex;  // guards the connection and what is read through it
    ::Display* m_dpy = nullptr;
    std::unique_ptr<Atoms> m_atoms;
    bool m_randrMonitors = false;
    Clock m_clock;
    uint64_t m_changes = 0;  // events taken from the server so far
    std::set<unsigned long> m_watched;
    std::vector<WindowListEntry> m_onScreen;
    Stamp m_onScreenRead;
    int32_t m_frontPID = 0;
    Stamp m_frontPIDRead;
    std::vector<WindowListEntry> m_frontWindows;
    int32_t m_frontWindowsPID = 0;
    Stamp m_frontWindowsRead;
};

// A list that answers no windows and no front application (where no X display
// can be opened).
class EmptyWindowList : public WindowListSource {
public:
    std::vector<WindowListEntry> onScreenWindows() override { return {}; }
    int32_t frontProcessPID() override { return 0; }
};

// The process's window list. The first call opens an X11WindowList on
// $DISPLAY; when that fails the failure is logged once and an EmptyWindowList
// is used.
std::shared_ptr<WindowListSource> windowListSource();
// Replaces the process's window list (tests); nullptr returns to the default.
void setWindowListSource(std::shared_ptr<WindowListSource> source);

}  // namespace PlatformDisplay
