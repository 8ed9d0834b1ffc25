// The display layer's backend over an X11 server.
//
// - Displays: the RandR monitors of the default screen (Xinerama screens or the
//   whole root window when RandR 1.5 is missing); the primary monitor is the
//   main display and its top-left corner the origin of global coordinates.
// - Front-buffer reads: XShmGetImage of the root window into a shared segment
//   kept for the reader's life (XGetImage when shared memory is unavailable),
//   each reader on a connection of its own. Grab surfaces are shared
//   segments of their own attached on the reader's connection, which the
//   server writes whole rows into in place (top-down, the screen's bytes).
// - Refresh reports: one XDamage object on the root window per receiver, on a
//   connection and thread of their own; each notification becomes one report
//   of the damaged rectangles.
// - Cursor: XFixes cursor images, their serial as the seed (kept current by
//   cursor notifications); the server does not draw the cursor into what a
//   read returns.
// - Mouse: XQueryPointer.
// X errors on the backend's connections are caught and turn into failed calls
// instead of ending the process. When the server goes away the connections are
// marked lost: reads, queries and reports fail from then on and the refresh
// thread ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/display/DisplaySources.h"

typedef struct _XDisplay Display;

namespace PlatformDisplay {

class X11Display : public DisplayBackend {
public:
    // Connects to displayName (null or empty: $DISPLAY). When the server cannot
    // be reached the backend is unavailable: it lists no display and every
    // other call fails.
    explicit X11Display(const char* displayName);
    ~X11Display() override;

    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    bool available() const;
    const std::string& displayName() const;

    std::vector<DisplayDescription> displays() override;
    std::unique_ptr<FrontBufferReader> openFrontBuffer(CGDirectDisplayID display) override;
    // No program holds an X screen for itself as far as the protocol tells.
    bool displaysCanBeCaptured() const override { return false; }
    CGError addRefreshReceiver(CGScreenRefreshCallback receiver, void* info) override;
    CGError removeRefreshReceiver(CGScreenRefreshCallback receiver, void* info) override;
    int cursorSeed() override;
    bool cursorVisible() override;
    bool cursorDrawnInFrameBuffer() override;
    bool currentCursor(CursorPicture& picture) override;
    bool pointerLocation(int& x, int& y) override;

    // For tests: called on the refresh thread, with its connection, each time
    // the thread has handled every event it had and is about to wait for more.
    using RefreshWaitHook = std::function<void(::Display* refreshConnection)>;
    void setRefreshWaitHook(RefreshWaitHook hook);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace PlatformDisplay
