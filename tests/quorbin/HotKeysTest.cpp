// Hot keys under a private Xvfb: presses sent with xdotool reach the handler
// with the registered identity; a grab another client holds is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop/HotKeys.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/Command.h"
#include "tests/support/XvfbServer.h"

// Last: its macros (None, Bool) clash with the test framework's names.
#include <X11/Xlib.h>

namespace {

using platform::HotKeys;

int xdotool(const OstrelTest::XvfbServer& server, const std::string& keys)
{
    return OstrelTest::runWithStatus("DISPLAY=" + server.displayName() + " xdotool key " + keys + " 2>/dev/null",
                                     nullptr);
}

TEST(HotKeys, PressesReachTheHandler)
{
    OstrelTest::XvfbServer server(320, 240);
    platform::RunLoop loop;
    HotKeys keys(loop, server.displayName());
    ASSERT_TRUE(keys.available());
    std::vector<uint32_t> seen;
    keys.setHandler([&](const HotKeys::Id& id) {
        EXPECT_EQ(id.signature, 0x68746b31u);
        seen.push_back(id.id);
        if (id.id == 3)
            loop.quit();
    });
    EXPECT_EQ(keys.registerHotKey(HotKeys::kLeftArrowKey, HotKeys::cmdKey, {0x68746b31u, 1}), 0);
    EXPECT_EQ(keys.registerHotKey(HotKeys::kRightArrowKey, HotKeys::cmdKey, {0x68746b31u, 2}), 0);
    EXPECT_EQ(keys.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {0x68746b31u, 3}), 0);

    // Unmodified arrows and other combinations are not hot keys.
    ASSERT_EQ(xdotool(server, "Up ctrl+Up super+Left super+Right super+Up"), 0);
    EXPECT_EQ(loop.runFor(20.0), platform::RunLoop::Result::Quit);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(HotKeys, GrabHeldByAnotherClientIsRefused)
{
    OstrelTest::XvfbServer server(320, 240);
    platform::RunLoop loop;
    HotKeys first(loop, server.displayName());
    HotKeys second(loop, server.displayName());
    EXPECT_EQ(first.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), 0);
    EXPECT_EQ(second.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), -3);
    EXPECT_EQ(second.registerHotKey(HotKeys::kDownArrowKey, HotKeys::cmdKey, {1, 4}), 0);
}

// Another part of the process installs its own X error handler, chaining to
// the one before it, as the ordinary way to do it.
std::atomic<XErrorHandler> g_chained{nullptr};
std::atomic<int> g_otherHandlerCalls{0};

int otherHandler(Display* display, XErrorEvent* event)
{
    ++g_otherHandlerCalls;
    XErrorHandler next = g_chained.load();
    return next ? next(display, event) : 0;
}

// A handler installed from another thread while hot keys are registered stays
// installed, and the hot keys still see the refused grabs through it.
TEST(HotKeys, AHandlerInstalledMeanwhileIsKeptAndGrabsAreStillRefused)
{
    OstrelTest::XvfbServer server(320, 240);
    platform::RunLoop loop;
    HotKeys first(loop, server.displayName());
    HotKeys second(loop, server.displayName());
    ASSERT_EQ(first.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), 0);

    std::atomic<bool> go{false};
    std::thread installer([&] {
        while (!go.load())
            std::this_thread::yield();
        g_chained = XSetErrorHandler(otherHandler);
    });
    go = true;
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(second.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), -3);
    installer.join();
    EXPECT_EQ(second.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), -3);
    EXPECT_GT(g_otherHandlerCalls.load(), 0);
    // Puts the handler from before back; the one found is the other thread's.
    EXPECT_EQ(XSetErrorHandler(g_chained.load()), &otherHandler);
}

TEST(HotKeys, WithoutDisplayOrForUnknownKeys)
{
    platform::RunLoop loop;
    HotKeys none(loop, "");
    EXPECT_FALSE(none.available());
    EXPECT_EQ(none.registerHotKey(HotKeys::kUpArrowKey, HotKeys::cmdKey, {1, 3}), -1);

    OstrelTest::XvfbServer server(320, 240);
    HotKeys keys(loop, server.displayName());
    EXPECT_EQ(keys.registerHotKey(49, HotKeys::cmdKey, {1, 1}), -2);
    EXPECT_EQ(keys.registerHotKey(HotKeys::kUpArrowKey, 0x8000, {1, 1}), -2);
}

}  // namespace
