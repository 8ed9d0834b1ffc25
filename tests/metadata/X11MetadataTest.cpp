// The metadata streams against a private Xvfb: the window list and the
// button counters of the X11 backing, then a whole metadata recording while
// xdotool moves the mouse, clicks and raises windows.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CursorActionPoller.h"
#include "VyrCapture/Source/CursorLocationPoller.h"
#include "VyrCapture/Source/DirtyRectInput.h"
#include "VyrCapture/Source/FrontMostWindowPoller.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/WindowCoordinates.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/X11Mouse.h"
#include "platform/display/X11Windows.h"
#include "platform/foundation/AbsoluteTime.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/Command.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbDisplay.h"

using namespace VyrCapture;
using MetadataTest::TempDir;
using MetadataTest::Watchdog;
using OstrelTest::XTestWindow;
using OstrelTest::XvfbEnvironment;
using PlatformDisplay::WindowListEntry;

namespace {

// One private X server for the whole program; every default backend of the
// process ($DISPLAY) goes to it.
::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment(1024, 768));

#define REQUIRE_XVFB()                                                                                                 \
    do {                                                                                                               \
        if (XvfbEnvironment::server() == nullptr) {                                                                    \
            GTEST_SKIP() << "Xvfb is not installed";                                                                   \
        }                                                                                                              \
    } while (0)

void xdotool(const std::string& arguments)
{
    std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    ASSERT_EQ(OstrelTest::runWithStatus(command, nullptr), 0) << command;
}

// The test's own connection, for root-window properties and queries.
class Connection {
public:
    Connection() : dpy(XvfbEnvironment::server()->displayName()) {}
    Atom atom(const char* name) { return XInternAtom(dpy, name, False); }
    void setWindows(Window window, const char* property, const std::vector<Window>& values)
    {
        std::vector<long> longs(values.begin(), values.end());
        XChangeProperty(dpy, window, atom(property), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        XSync(dpy, False);
    }
    void setCardinals(Window window, const char* property, const std::vector<long>& values)
    {
        XChangeProperty(dpy, window, atom(property), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(dpy, False);
    }
    void remove(Window window, const char* property)
    {
        XDeleteProperty(dpy, window, atom(property));
        XSync(dpy, False);
    }
    Window root() { return DefaultRootWindow(dpy.get()); }
    bool pointerAt(int x, int y)
    {
        Window r, c;
        int rx, ry, wx, wy;
        unsigned int mask;
        return XQueryPointer(dpy, root(), &r, &c, &rx, &ry, &wx, &wy, &mask) && rx == x && ry == y;
    }
    OstrelTest::XConnection dpy;
};

bool sameRect(const CGRect& r, float x, float y, float w, float h)
{
    return r.origin.x == x && r.origin.y == y && r.size.width == w && r.size.height == h;
}

std::string describe(const CGRect& r)
{
    return "(" + std::to_string(r.origin.x) + ", " + std::to_string(r.origin.y) + ", " + std::to_string(r.size.width) +
           ", " + std::to_string(r.size.height) + ")";
}

bool waitFor(const std::function<bool()>& condition, double seconds = 10.0)
{
    return OstrelTest::waitFor(condition, seconds, std::chrono::milliseconds(2));
}

}  // namespace

// The lists below run on a clock that stands still, so that what they
// answer after a change comes from the server's report of that change, not
// from the age of what they read before. A report reaches the list's
// connection a moment after the change completes on the test's connection:
// the checks after a change wait for it.
PlatformDisplay::X11WindowList::Clock stillClock()
{
    return [] { return 100.0; };
}

TEST(X11WindowList, FollowsTheWindowManagersPropertiesWhenPresent)
{
    REQUIRE_XVFB();
    Connection x;
    XTestWindow a(XvfbEnvironment::server()->displayName(), 100, 150, 300, 200);
    XTestWindow b(XvfbEnvironment::server()->displayName(), 200, 250, 400, 300);
    x.setCardinals(a.window(), "_NET_WM_PID", {1001});
    x.setCardinals(b.window(), "_NET_WM_PID", {1002});
    x.setWindows(x.root(), "_NET_CLIENT_LIST_STACKING", {a.window(), b.window()});
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {b.window()});

    PlatformDisplay::X11WindowList list(XvfbEnvironment::server()->displayName(), stillClock());
    std::vector<WindowListEntry> windows = list.onScreenWindows();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].ownerPID, 1002) << "front to back";
    EXPECT_TRUE(sameRect(windows[0].bounds, 200, 250, 400, 300)) << describe(windows[0].bounds);
    EXPECT_EQ(windows[1].ownerPID, 1001);
    EXPECT_EQ(list.frontProcessPID(), 1002);
    int32_t pid = 0;
    EXPECT_EQ(list.frontProcessWindows(&pid).size(), 1u);
    EXPECT_EQ(pid, 1002);

    // The active window's application is the front one even when it is not on top.
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {a.window()});
    x.setCardinals(a.window(), "_NET_FRAME_EXTENTS", {2, 3, 20, 4});
    EXPECT_TRUE(waitFor([&] { return list.frontProcessPID() == 1001; }));
    CGRect front;
    EXPECT_TRUE(waitFor([&] {
        front = WindowCoordinates::findFrontMost(list.onScreenWindows(), list.frontProcessPID());
        return sameRect(front, 98, 130, 305, 224);
    })) << "frame includes decorations: "
        << describe(front);
    EXPECT_TRUE(waitFor([&] {
        const std::vector<WindowListEntry> own = list.frontProcessWindows(&pid);
        return pid == 1001 && own.size() == 1 && sameRect(own[0].bounds, 98, 130, 305, 224);
    }));

    // A moved window is seen where it went.
    XMoveWindow(a.display(), a.window(), 120, 170);
    a.sync();
    EXPECT_TRUE(waitFor([&] {
        const std::vector<WindowListEntry> own = list.frontProcessWindows(&pid);
        return own.size() == 1 && sameRect(own[0].bounds, 118, 150, 305, 224);
    }));

    // An unmapped window is not on screen.
    XUnmapWindow(b.display(), b.window());
    b.sync();
    EXPECT_TRUE(waitFor([&] {
        windows = list.onScreenWindows();
        return windows.size() == 1 && windows[0].ownerPID == 1001;
    }));

    x.remove(x.root(), "_NET_CLIENT_LIST_STACKING");
    x.remove(x.root(), "_NET_ACTIVE_WINDOW");
}

TEST(X11WindowList, WithoutAWindowManagerTheTopWindowIsTheFrontOne)
{
    REQUIRE_XVFB();
    Connection x;
    XTestWindow a(XvfbEnvironment::server()->displayName(), 10, 20, 100, 80);
    XTestWindow b(XvfbEnvironment::server()->displayName(), 30, 40, 120, 90);
    x.setCardinals(a.window(), "_NET_WM_PID", {2001});
    PlatformDisplay::X11WindowList list(XvfbEnvironment::server()->displayName(), stillClock());

    xdotool("windowraise " + std::to_string(a.window()));
    a.sync();
    EXPECT_TRUE(waitFor([&] { return list.frontProcessPID() == 2001; }));
    CGRect front;
    EXPECT_TRUE(waitFor([&] {
        front = WindowCoordinates::findFrontMost(list.onScreenWindows(), list.frontProcessPID());
        return sameRect(front, 10, 20, 100, 80);
    })) << describe(front);

    xdotool("windowraise " + std::to_string(b.window()));
    b.sync();
    int32_t owner = 0;
    EXPECT_TRUE(waitFor([&] { return (owner = list.frontProcessPID()) < 0; }))
        << "a window without _NET_WM_PID is told apart by its client";
    EXPECT_TRUE(waitFor([&] {
        front = WindowCoordinates::findFrontMost(list.onScreenWindows(), owner);
        return sameRect(front, 30, 40, 120, 90);
    })) << describe(front);
}

// Between changes the list answers from what it read: no request goes to the
// server. The test's connection holds the server meanwhile, so that any
// request of the list would wait for it to let go. The window is in place
// before the list exists, so that no report of its making comes after.
TEST(X11WindowList, BetweenChangesAnswersWithoutAskingTheServer)
{
    REQUIRE_XVFB();
    Connection x;
    XTestWindow a(XvfbEnvironment::server()->displayName(), 60, 70, 200, 100);
    x.setCardinals(a.window(), "_NET_WM_PID", {4001});
    std::atomic<double> clock{100.0};
    PlatformDisplay::X11WindowList list(XvfbEnvironment::server()->displayName(), [&clock] { return clock.load(); });
    int32_t pid = 0;
    const std::vector<WindowListEntry> first = list.frontProcessWindows(&pid);
    ASSERT_EQ(pid, 4001);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(sameRect(first[0].bounds, 60, 70, 200, 100)) << describe(first[0].bounds);
    ASSERT_EQ(list.frontProcessPID(), 4001);
    ASSERT_EQ(list.onScreenWindows().size(), 1u);

    // At once and when almost as old as an answer is kept.
    for (double age : {0.0, 0.9}) {
        SCOPED_TRACE(age);
        clock = 100.0 + age;
        XGrabServer(x.dpy);
        XSync(x.dpy, False);
        auto answer = std::async(std::launch::async, [&] {
            int32_t front = 0;
            const std::vector<WindowListEntry> own = list.frontProcessWindows(&front);
            return front == 4001 && own.size() == 1 && sameRect(own[0].bounds, 60, 70, 200, 100) &&
                   list.frontProcessPID() == 4001 && list.onScreenWindows().size() == 1;
        });
        // An answer from memory needs nothing from the server: it comes as
        // soon as its thread runs; the wait only bounds a failure.
        const bool came = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        XUngrabServer(x.dpy);
        XSync(x.dpy, False);
        EXPECT_TRUE(came) << "the list waited for the server";
        EXPECT_TRUE(answer.get());
    }
}

TEST(X11MouseButtonCounters, CountsClicksOfTheLeftAndRightButtons)
{
    REQUIRE_XVFB();
    PlatformDisplay::X11MouseButtonCounters counters(XvfbEnvironment::server()->displayName());
    xdotool("click 1");
    xdotool("click 1");
    xdotool("mousedown 3");
    xdotool("click 2");
    counters.sync();
    EXPECT_EQ(counters.counter(kCGEventLeftMouseDown), 2u);
    EXPECT_EQ(counters.counter(kCGEventLeftMouseUp), 2u);
    EXPECT_EQ(counters.counter(kCGEventRightMouseDown), 1u);
    EXPECT_EQ(counters.counter(kCGEventRightMouseUp), 0u);
    xdotool("mouseup 3");
    counters.sync();
    EXPECT_EQ(counters.counter(kCGEventRightMouseUp), 1u);
}

namespace {

// Polled last in every pass of a polling input: counts the passes, and its
// stream holds the time at which each pass had polled everything before it.
class PassProbe : public MetadataPoller<PassProbe, int> {
public:
    void poll(double) override
    {
        SlotType* slot = beginPoll();
        slot->value = m_passes.load() + 1;
        endPoll(slot);
        ++m_passes;
    }
    int passes() const { return m_passes.load(); }

private:
    std::atomic<int> m_passes{0};
};

// The dirty-rectangle stream's writer, noting when a report timed from a
// given moment on covers a given area (global coordinates).
class WatchedRectWriter : public BinaryWriter<DirtyRectInput, DirtyRectArray> {
public:
    WatchedRectWriter(const std::string& path, CGRect area)
        : BinaryWriter<DirtyRectInput, DirtyRectArray>(path), m_area(area)
    {
    }
    void watchFrom(double time) { m_from = time; }
    void event(DirtyRectInput* input, Buffer<DirtyRectArray>* slot) override
    {
        for (uint32_t i = 0; i < slot->value.count() && slot->time >= m_from.load(); ++i) {
            const CGRect& r = slot->value[i];
            if (r.origin.x <= m_area.origin.x && r.origin.y <= m_area.origin.y &&
                r.origin.x + r.size.width >= m_area.origin.x + m_area.size.width &&
                r.origin.y + r.size.height >= m_area.origin.y + m_area.size.height) {
                m_covered = true;
            }
        }
        BinaryWriter<DirtyRectInput, DirtyRectArray>::event(input, slot);
    }
    bool covered() const { return m_covered.load(); }

private:
    CGRect m_area;
    std::atomic<double> m_from{1e300};
    std::atomic<bool> m_covered{false};
};

}  // namespace

// A whole metadata recording: the three pollers in one polling input at 30 Hz
// and the dirty-rectangle input, writing the stream files, while the test
// moves the mouse, clicks, changes the front window and paints.
//
// Nothing here depends on how fast the machine is: after each step the test
// waits until a whole poll pass has begun after it (a probe polled last counts
// the passes), and every check of a record's time is an order: a poller reads
// its source after it stamps its record (the cursor-action poller before), so
// a record that shows a step was read after the step began, and one stamped
// after the step ended shows it.
TEST(X11MetadataRecording, StreamFilesHoldTheEventsAtTheirTimes)
{
    REQUIRE_XVFB();
    Watchdog watchdog(90, "metadata recording under Xvfb");
    TempDir dir;
    Connection x;
    XTestWindow a(XvfbEnvironment::server()->displayName(), 50, 60, 200, 150);
    XTestWindow b(XvfbEnvironment::server()->displayName(), 400, 300, 250, 180);
    x.setCardinals(a.window(), "_NET_WM_PID", {3001});
    x.setCardinals(b.window(), "_NET_WM_PID", {3002});
    x.setWindows(x.root(), "_NET_CLIENT_LIST_STACKING", {a.window(), b.window()});
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {b.window()});
    xdotool("mousemove 10 10");
    ASSERT_TRUE(waitFor([&] { return x.pointerAt(10, 10); }));
    PlatformDisplay::setWindowListSource(nullptr);  // the default: X11 on $DISPLAY

    const double rate = 30.0;
    MouseLocationCapture* mouse = MouseLocationCapture::create();
    CursorLocationPoller* location = new CursorLocationPoller(mouse);
    FrontMostWindowPoller* front = new FrontMostWindowPoller;
    CursorActionPoller* action = new CursorActionPoller;
    PassProbe* probe = new PassProbe;
    auto* locationWriter = new BinaryWriter<CursorLocationPoller, CGPoint>(dir.file("cursorlocation.dat"));
    auto* frontWriter = new BinaryWriter<FrontMostWindowPoller, CGRect>(dir.file("frontmost.dat"));
    auto* actionWriter = new BinaryWriter<CursorActionPoller, int>(dir.file("cursoraction.dat"));
    auto* probeWriter = new BinaryWriter<PassProbe, int>(dir.file("passes.dat"));
    // The painted area in global coordinates: a's rectangle at 50 + 20, 60 + 30.
    auto* rectWriter = new WatchedRectWriter(dir.file("dirtyrect.dat"), CGRectMake(70, 90, 40, 50));
    location->setCaptureHandler(locationWriter);
    front->setCaptureHandler(frontWriter);
    action->setCaptureHandler(actionWriter);
    probe->setCaptureHandler(probeWriter);
    PollingInput* input = new PollingInput(rate);
    input->retain();
    for (Poller* poller : std::vector<Poller*>{location, front, action, probe}) {
        poller->retain();
        input->addPoller(poller);
    }
    DirtyRectInput* rects = new DirtyRectInput;
    rects->retain();
    rects->setCaptureHandler(rectWriter);
    const std::vector<CaptureHandler*> handlers{locationWriter, frontWriter, actionWriter, probeWriter, rectWriter};

    auto counters = [] {
        return dynamic_cast<PlatformDisplay::X11MouseButtonCounters*>(
            PlatformDisplay::currentMouseButtonCounters().get());
    };
    ASSERT_NE(counters(), nullptr) << "the cursor-action poller listens to the X server";

    // Waits until a whole pass has begun after now; answers the number of
    // that pass (counted from 1), whose probe record closes it.
    auto passAfterNow = [&] {
        const int pass = probe->passes() + 2;
        EXPECT_TRUE(waitFor([&] { return probe->passes() >= pass; }, 30.0)) << "pass " << pass;
        return pass;
    };

    input->prepareCapture();
    rects->prepareCapture();
    const double beforeHeaders = CFAbsoluteTimeGetCurrent();
    for (CaptureHandler* h : handlers) {
        h->startCapture();
    }
    const double start = CFAbsoluteTimeGetCurrent();
    input->startCapture();
    rects->startCapture();
    passAfterNow();

    const double moveBefore = CFAbsoluteTimeGetCurrent();
    xdotool("mousemove 321 234");
    ASSERT_TRUE(waitFor([&] { return x.pointerAt(321, 234); }));
    const double moveAfter = CFAbsoluteTimeGetCurrent();
    const int movePass = passAfterNow();

    const double clickBefore = CFAbsoluteTimeGetCurrent();
    xdotool("click 1");
    counters()->sync();
    const int clickPass = passAfterNow();

    const double rightBefore = CFAbsoluteTimeGetCurrent();
    xdotool("click 3");
    counters()->sync();
    const int rightPass = passAfterNow();

    const double raiseBefore = CFAbsoluteTimeGetCurrent();
    xdotool("windowraise " + std::to_string(a.window()));
    x.setWindows(x.root(), "_NET_CLIENT_LIST_STACKING", {b.window(), a.window()});
    x.setWindows(x.root(), "_NET_ACTIVE_WINDOW", {a.window()});
    const double raiseAfter = CFAbsoluteTimeGetCurrent();
    const int raisePass = passAfterNow();

    const double paintBefore = CFAbsoluteTimeGetCurrent();
    rectWriter->watchFrom(paintBefore);
    a.fillRect(20, 30, 40, 50, 0xFF0000);
    EXPECT_TRUE(waitFor([&] { return rectWriter->covered(); }, 30.0)) << "the paint is reported";

    rects->stopCapture();
    input->stopCapture();
    const double stop = CFAbsoluteTimeGetCurrent();
    for (CaptureHandler* h : handlers) {
        h->stopCapture();
    }
    x.remove(x.root(), "_NET_CLIENT_LIST_STACKING");
    x.remove(x.root(), "_NET_ACTIVE_WINDOW");

    // Headers: start times at the writers' start.
    for (const char* name : {"cursorlocation.dat", "frontmost.dat", "cursoraction.dat", "dirtyrect.dat"}) {
        MetadataTest::Header header = MetadataTest::readHeader(MetadataTest::readBytes(dir.file(name)));
        ASSERT_TRUE(header.valid) << name;
        EXPECT_LE(header.startTime, start) << name;
        EXPECT_GE(header.startTime, beforeHeaders) << name;
    }

    // One probe record per pass, in order; a pass's records are stamped
    // before its probe record. passEnd(n) is the time of pass n's.
    auto passes = MetadataTest::readIntRecords(dir.file("passes.dat"));
    ASSERT_GE(passes.size(), static_cast<size_t>(raisePass));
    for (size_t i = 0; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i].value, static_cast<int>(i) + 1);
    }
    auto passEnd = [&](int pass) { return passes[static_cast<size_t>(pass) - 1].time; };

    // Cursor location: one record per pass, never more often than the rate,
    // strictly increasing times; the move seen in the pass that read after it.
    auto locations = MetadataTest::readPointRecords(dir.file("cursorlocation.dat"));
    const double seconds = stop - start;
    EXPECT_EQ(locations.size(), passes.size());
    EXPECT_LE(locations.size(), static_cast<size_t>(seconds * rate + 3));
    size_t firstMoved = locations.size();
    for (size_t i = 0; i < locations.size(); ++i) {
        EXPECT_GE(locations[i].time, start - 0.01);
        EXPECT_LE(locations[i].time, stop);
        if (i > 0) {
            EXPECT_GT(locations[i].time, locations[i - 1].time);
        }
        if (i < passes.size()) {
            EXPECT_LT(locations[i].time, passes[i].time) << "stamped before its pass's probe";
        }
        bool moved = locations[i].value.x == 321.0f && locations[i].value.y == 234.0f;
        if (moved && firstMoved == locations.size()) {
            firstMoved = i;
        }
        if (firstMoved == locations.size()) {
            EXPECT_EQ(locations[i].value.x, 10.0f);
            EXPECT_EQ(locations[i].value.y, 10.0f);
        } else {
            EXPECT_TRUE(moved) << "the pointer stays where it went: record " << i;
        }
    }
    ASSERT_LT(firstMoved, locations.size());
    ASSERT_GT(firstMoved, 0u) << "passes before the move";
    EXPECT_LT(locations[firstMoved - 1].time, moveAfter) << "the last record before the move was read before it";
    EXPECT_GE(passes[firstMoved].time, moveBefore) << "the first record after the move was read after it began";
    EXPECT_LE(locations[firstMoved].time, passEnd(movePass)) << "the move seen in the pass after it";

    // Cursor actions: 16 at the first poll, then the left button's down and up
    // bits, then the right button's, each read after its click began and
    // within the pass after it.
    auto actions = MetadataTest::readIntRecords(dir.file("cursoraction.dat"));
    ASSERT_GE(actions.size(), 3u);
    EXPECT_EQ(actions[0].value, 16);
    // Taken in the first poll pass, after the cursor location and before the
    // second pass.
    ASSERT_GE(locations.size(), 2u);
    EXPECT_GE(actions[0].time, locations[0].time) << "taken at the first poll";
    EXPECT_LT(actions[0].time, locations[1].time) << "taken at the first poll";
    int left = 0;
    int right = 0;
    for (size_t i = 1; i < actions.size(); ++i) {
        int value = actions[i].value;
        EXPECT_NE(value, 0);
        if (value & 3) {
            EXPECT_EQ(value & 12, 0);
            EXPECT_GE(actions[i].time, clickBefore);
            EXPECT_LE(actions[i].time, passEnd(clickPass));
            left |= value;
        } else {
            EXPECT_GE(actions[i].time, rightBefore);
            EXPECT_LE(actions[i].time, passEnd(rightPass));
            right |= value;
        }
    }
    EXPECT_EQ(left, 1 | 2);
    EXPECT_EQ(right, 4 | 8);

    // Front-most window: b, then a from the raise on (one record per pass).
    auto fronts = MetadataTest::readRectRecords(dir.file("frontmost.dat"));
    EXPECT_EQ(fronts.size(), passes.size());
    size_t firstA = fronts.size();
    for (size_t i = 0; i < fronts.size(); ++i) {
        const auto& record = fronts[i];
        bool isA = record.value.x == 50 && record.value.y == 60 && record.value.w == 200 && record.value.h == 150;
        bool isB = record.value.x == 400 && record.value.y == 300 && record.value.w == 250 && record.value.h == 180;
        EXPECT_TRUE(isA || isB) << record.time;
        if (isA && firstA == fronts.size()) {
            firstA = i;
        }
        if (firstA != fronts.size()) {
            EXPECT_TRUE(isA) << "a stays in front: record " << i;
        }
    }
    ASSERT_LT(firstA, fronts.size());
    ASSERT_GT(firstA, 0u);
    EXPECT_LT(fronts[firstA - 1].time, raiseAfter) << "the last b was read before the raise ended";
    EXPECT_GE(passes[firstA].time, raiseBefore) << "the first a was read after the raise began";
    EXPECT_LE(fronts[firstA].time, passEnd(raisePass)) << "a seen in the pass after the raise";

    // Dirty rectangles: the whole screen at the start, later the painted area.
    auto dirty = MetadataTest::readRectListRecords(dir.file("dirtyrect.dat"));
    ASSERT_FALSE(dirty.empty());
    bool sawPaint = false;
    for (const auto& record : dirty) {
        EXPECT_GE(record.time, start - 0.01);
        EXPECT_LE(record.time, stop);
        for (const auto& r : record.value) {
            if (record.time >= paintBefore && r.x <= 70 && r.y <= 90 && r.x + r.w >= 110 && r.y + r.h >= 140) {
                sawPaint = true;
            }
        }
    }
    EXPECT_TRUE(sawPaint) << "a record covers the painted rectangle";
    bool fullScreen = false;
    for (const auto& r : dirty[0].value) {
        fullScreen = fullScreen || (r.x == 0 && r.y == 0 && r.w == 1024 && r.h == 768);
    }
    EXPECT_TRUE(fullScreen) << "the first report covers the screen";

    rects->release();
    input->release();
    for (Poller* poller : std::vector<Poller*>{location, front, action, probe}) {
        poller->release();
    }
    (void)g_environment;
}
