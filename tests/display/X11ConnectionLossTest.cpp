// The X11 backends when their server goes away: every call fails promptly
// through its usual failure path, threads end, destructors return, and the
// process is not ended by Xlib. A connection that is not the layer's keeps the
// I/O error handling that was installed before.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/display/X11Display.h"
#include "platform/display/X11Mouse.h"
#include "platform/display/X11Windows.h"
#include "platform/runloop/HotKeys.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/XvfbServer.h"

namespace {

using namespace PlatformDisplay;

// The test's own connection and what its I/O error handler saw. The
// connection stays reachable after its server is gone (it cannot be closed).
::Display* g_own = nullptr;
std::vector<::Display*> g_ownHandlerCalls;

int ownIOErrorHandler(::Display* dpy)
{
    g_ownHandlerCalls.push_back(dpy);
    return 0;
}

void ownExitHandler(::Display*, void*) {}

void countReport(uint32_t, const CGRect*, void* info)
{
    static_cast<std::atomic<int>*>(info)->fetch_add(1);
}

TEST(X11ConnectionLoss, CallsFailAndThreadsEndWhenTheServerGoesAway)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    // Watchdog: a call that blocks on a dead connection ends the test here.
    alarm(60);
    OstrelTest::XvfbServer server(320, 240);
    const std::string name = server.displayName();

    g_own = XOpenDisplay(name.c_str());
    ASSERT_NE(g_own, nullptr);
    XSetIOErrorHandler(ownIOErrorHandler);
    XSetIOErrorExitHandler(g_own, ownExitHandler, nullptr);

    {
        X11Display display(name.c_str());
        ASSERT_TRUE(display.available());
        const std::vector<DisplayDescription> displays = display.displays();
        ASSERT_FALSE(displays.empty());
        std::unique_ptr<FrontBufferReader> reader = display.openFrontBuffer(displays[0].id);
        ASSERT_NE(reader, nullptr);
        std::vector<unsigned char> pixels(320 * 240 * 4);
        ASSERT_TRUE(reader->readPixels(0, 0, 320, 240, 320, PixelOrder::BGRA, pixels.data()));
        std::atomic<int> reports{0};
        ASSERT_EQ(display.addRefreshReceiver(countReport, &reports), kCGErrorSuccess);
        X11WindowList windows(name);
        X11MouseButtonCounters counters(name);
        counters.sync();
        platform::RunLoop loop;
        platform::HotKeys keys(loop, name);
        ASSERT_EQ(keys.registerHotKey(platform::HotKeys::kUpArrowKey, platform::HotKeys::cmdKey, {1, 1}), 0);

        server.stop();

        // Each call twice: the first may be the one that finds the server gone.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_FALSE(reader->readPixels(0, 0, 320, 240, 320, PixelOrder::BGRA, pixels.data()));
            int x = 0, y = 0;
            EXPECT_FALSE(display.pointerLocation(x, y));
            CursorPicture picture;
            EXPECT_FALSE(display.currentCursor(picture));
            display.cursorSeed();
            EXPECT_TRUE(display.displays().empty());
            EXPECT_EQ(display.openFrontBuffer(displays[0].id), nullptr);
            EXPECT_TRUE(windows.onScreenWindows().empty());
            EXPECT_EQ(windows.frontProcessPID(), 0);
            // Returns once the listener has ended.
            counters.sync();
            EXPECT_EQ(loop.runFor(0.05), platform::RunLoop::Result::TimedOut);
            EXPECT_EQ(keys.registerHotKey(platform::HotKeys::kDownArrowKey, platform::HotKeys::cmdKey, {1, 2}), -1);
        }
        EXPECT_EQ(display.addRefreshReceiver(countReport, &reports), kCGErrorCannotComplete);
        display.removeRefreshReceiver(countReport, &reports);
        // The destructors run here and must not wait on the dead connections.
    }
    // None of the layer's connections reached the handler installed before.
    EXPECT_TRUE(g_ownHandlerCalls.empty());

    // The test's own connection still goes to that handler.
    XSync(g_own, False);
    ASSERT_FALSE(g_ownHandlerCalls.empty());
    for (::Display* dpy : g_ownHandlerCalls)
        EXPECT_EQ(dpy, g_own);
    alarm(0);
}

}  // namespace
