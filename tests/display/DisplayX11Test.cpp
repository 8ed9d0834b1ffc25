// The X11 backend under a private Xvfb: what the grabbers read back, the
// refresh reports of a moving window, and the cursor set by the test.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/DirtyRectCollector.h"
#include "VyrCapture/Source/DirtyRectProvider.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "platform/display/CGSCursor.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/display/X11Display.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/Held.h"
#include "tests/support/Waiting.h"
#include "tests/support/XTestWindow.h"
#include "tests/support/XvfbServer.h"

using namespace VyrCapture;
using OstrelTest::Held;
using OstrelTest::XTestWindow;
using OstrelTest::XvfbServer;

namespace {

// Waits for something the server does asynchronously, up to a deadline.
bool waitUntil(const std::function<bool()>& condition, double seconds = 5.0)
{
    return OstrelTest::waitFor(condition, seconds, std::chrono::milliseconds(5));
}

class DisplayX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = std::make_unique<XvfbServer>(1024, 768);
        backend = std::make_shared<PlatformDisplay::X11Display>(server->displayName().c_str());
    }
    static void TearDownTestSuite()
    {
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
        backend.reset();
        server.reset();
    }
    void SetUp() override
    {
        ASSERT_TRUE(backend->available());
        PlatformDisplay::setBackend(backend);
    }

    static std::unique_ptr<XvfbServer> server;
    static std::shared_ptr<PlatformDisplay::X11Display> backend;
};

std::unique_ptr<XvfbServer> DisplayX11Test::server;
std::shared_ptr<PlatformDisplay::X11Display> DisplayX11Test::backend;

TEST_F(DisplayX11Test, TheScreenIsTheMainDisplay)
{
    const auto displays = backend->displays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(displays[0].bounds, CGRectMake(0, 0, 1024, 768)));
    EXPECT_FALSE(displays[0].captured);
}

TEST_F(DisplayX11Test, GrabbedPatternComesBackBottomRowFirst)
{
    XTestWindow window(server->displayName(), 100, 80, 200, 150);
    window.paintPattern();
    Held<CapturePosition> position(new CapturePosition(100, 80));

    struct Case {
        uint32_t pixelFormat;
        bool dirty;
    };
    for (const Case c :
         {Case{k32BGRAPixelFormat, false}, Case{k32ARGBPixelFormat, false}, Case{k32BGRAPixelFormat, true}}) {
        const tagVyrImageFormat format{200, 150, c.pixelFormat, 4};
        ScreenCapture* grabber =
            c.dirty ? static_cast<ScreenCapture*>(new DirtyRectCaptureDirect(&format, position.get(), true))
                    : static_cast<ScreenCapture*>(new FullFrameCapture(&format, position.get()));
        Held<ScreenCapture> held(grabber);
        Held<FrameBuffer> frame(new FrameBuffer(&format));
        ASSERT_TRUE(grabber->captureFrame(frame.get()));
        const bool bgra = c.pixelFormat == k32BGRAPixelFormat;
        int mismatches = 0;
        for (int row = 0; row < 150; ++row)
            for (int col = 0; col < 200; ++col) {
                const uint32_t rgb = OstrelTest::testPatternPixel(col, 149 - row);
                const unsigned char* p = frame->pixels() + (row * 200 + col) * 4;
                const unsigned char r = rgb >> 16, g = rgb >> 8, b = rgb;
                const bool ok = bgra ? (p[0] == b && p[1] == g && p[2] == r && p[3] == 0xFF)
                                     : (p[0] == 0xFF && p[1] == r && p[2] == g && p[3] == b);
                mismatches += ok ? 0 : 1;
            }
        EXPECT_EQ(mismatches, 0) << "format " << c.pixelFormat << (c.dirty ? " dirty" : " full");
    }
}

// Grabbing in place: the server writes whole rows of the block straight into
// the surface, each band of rows in its place, in the screen's own bytes
// (blue, green, red); rows not asked for keep what they held, and a block
// partly off the screen gets the part on it in place.
TEST_F(DisplayX11Test, RowsGrabbedInPlaceLandWhereTheyBelong)
{
    XTestWindow window(server->displayName(), 100, 80, 200, 150);
    window.paintPattern();
    auto reader = backend->openFrontBuffer(backend->displays()[0].id);
    ASSERT_TRUE(reader);
    std::unique_ptr<PlatformDisplay::GrabSurface> surface = reader->createSurface(200, 150);
    ASSERT_TRUE(surface);
    ASSERT_EQ(surface->width, 200u);
    ASSERT_EQ(surface->height, 150u);
    // The window's block, counted from the screen's bottom-left corner.
    const int x = 100, y = 768 - 80 - 150;
    ASSERT_TRUE(reader->readRows(*surface, x, y, 0, 40));
    ASSERT_TRUE(reader->readRows(*surface, x, y, 90, 60));
    auto pixel = [&](int row, int col) { return surface->bottomRow + row * surface->pitch + col * 4; };
    int mismatches = 0, untouched = 0;
    for (int row = 0; row < 150; ++row)
        for (int col = 0; col < 200; ++col) {
            const unsigned char* p = pixel(row, col);
            if (row >= 40 && row < 90) {
                untouched += p[0] == 0 && p[1] == 0 && p[2] == 0;
                continue;
            }
            const uint32_t rgb = OstrelTest::testPatternPixel(col, 149 - row);
            mismatches += p[0] != uint8_t(rgb) || p[1] != uint8_t(rgb >> 8) || p[2] != uint8_t(rgb >> 16);
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(untouched, 50 * 200);

    // A 15 x 15 block hanging 5 pixels over the screen's left and top edges.
    XTestWindow corner(server->displayName(), 0, 0, 10, 10);
    corner.fill(0x123456);
    std::unique_ptr<PlatformDisplay::GrabSurface> edge = reader->createSurface(15, 15);
    ASSERT_TRUE(edge);
    ASSERT_TRUE(reader->readRows(*edge, -5, 763, 0, 15));
    auto at = [&](int row, int col) { return edge->bottomRow + row * edge->pitch + col * 4; };
    EXPECT_EQ(at(0, 5)[0], 0x56);
    EXPECT_EQ(at(0, 5)[2], 0x12);
    EXPECT_EQ(at(4, 14)[1], 0x34);  // the screen's top row
    EXPECT_EQ(at(0, 4)[0], 0x00);   // left of the screen
    EXPECT_EQ(at(10, 5)[0], 0x00);  // above the screen
    EXPECT_FALSE(reader->readRows(*edge, 5000, 5000, 0, 15));
}

namespace {

// The page faults a process has taken so far (field 10 of its stat line).
long minorFaults(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i)
        if (i == 10)
            return std::atol(field.c_str());
    return -1;
}

}  // namespace

// The server maps a shared segment's pages in on its side at its first write
// into each. A new surface has had that done: the first grab of the whole
// screen into it costs the server no more page faults than a later one (a
// page each, 768 of them, before; a starved server then answered the
// recording's first frames late). The surface still starts zeroed.
TEST_F(DisplayX11Test, TheFirstGrabIntoANewSurfaceMapsNoPagesInTheServer)
{
    XTestWindow window(server->displayName(), 0, 0, 1024, 768);
    window.fill(0x123456);
    auto reader = backend->openFrontBuffer(backend->displays()[0].id);
    ASSERT_TRUE(reader);
    std::unique_ptr<PlatformDisplay::GrabSurface> surface = reader->createSurface(1024, 768);
    ASSERT_TRUE(surface);
    const unsigned char* top = surface->bottomRow + 767 * surface->pitch;
    EXPECT_EQ(surface->bottomRow[0], 0x00);
    EXPECT_EQ(top[1023 * 4 + 2], 0x00);
    const long before = minorFaults(server->pid());
    ASSERT_GE(before, 0);
    ASSERT_TRUE(reader->readRows(*surface, 0, 0, 0, 768));
    const long faults = minorFaults(server->pid()) - before;
    // A few for whatever else the server touches while answering.
    EXPECT_LT(faults, 1024L * 768 * 4 / 4096 / 10);
    EXPECT_EQ(surface->bottomRow[0], 0x56);
    EXPECT_EQ(top[1023 * 4 + 2], 0x12);
}

// A dirty-rectangle capture that grabs in place leaves the frame where the
// reader grabbed it, bottom row first, and does not write the frame's pixels.
TEST_F(DisplayX11Test, DirtyCaptureGrabbingInPlaceLeavesTheFrameInTheSurface)
{
    XTestWindow window(server->displayName(), 100, 80, 200, 150);
    window.paintPattern();
    Held<CapturePosition> position(new CapturePosition(100, 80));
    const tagVyrImageFormat format{200, 150, k32BGRAPixelFormat, 4};
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&format, position.get(), true));
    grabber->setGrabInPlace(true);
    Held<FrameBuffer> frame(new FrameBuffer(&format));
    std::memset(frame->pixels(), 0xEE, frame->byteCount());
    grabber->prepareFrameBuffer(frame.get());
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    const unsigned char* rows = frame->grabbedRows();
    ASSERT_NE(rows, nullptr);
    int mismatches = 0;
    for (int row = 0; row < 150; ++row)
        for (int col = 0; col < 200; ++col) {
            const unsigned char* p = rows + row * frame->grabbedPitch() + col * 4;
            const uint32_t rgb = OstrelTest::testPatternPixel(col, 149 - row);
            mismatches += p[0] != uint8_t(rgb) || p[1] != uint8_t(rgb >> 8) || p[2] != uint8_t(rgb >> 16);
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(frame->pixels()[0], 0xEE);
}

TEST_F(DisplayX11Test, MovingAWindowReportsRectanglesCoveringTheChange)
{
    XTestWindow window(server->displayName(), 50, 60, 120, 90);
    window.paintPattern();
    const tagVyrImageFormat format{800, 600, k32BGRAPixelFormat, 4};
    Held<CapturePosition> position(new CapturePosition(0, 0));
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&format, position.get(), true));
    // The first report of a new registration covers the whole screen.
    ASSERT_TRUE(waitUntil([&] { return grabber->collector()->heldCount() > 0; }));
    Held<FrameBuffer> frame(new FrameBuffer(&format));
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    ASSERT_TRUE(grabber->captureFrame(frame.get()));

    window.move(300, 250);
    // Stored-block coordinates: y counted from the region's bottom edge.
    std::vector<bool> covered(800 * 600, false);
    auto mark = [&](const CGRect& r) {
        for (int y = static_cast<int>(r.origin.y); y < static_cast<int>(r.origin.y + r.size.height); ++y)
            for (int x = static_cast<int>(r.origin.x); x < static_cast<int>(r.origin.x + r.size.width); ++x)
                covered[static_cast<size_t>(y) * 800 + x] = true;
    };
    auto coversWindow = [&](int wx, int wy) {
        for (int y = 600 - wy - 90; y < 600 - wy; ++y)
            for (int x = wx; x < wx + 120; ++x)
                if (!covered[static_cast<size_t>(y) * 800 + x])
                    return false;
        return true;
    };
    const bool done = waitUntil([&] {
        grabber->captureFrame(frame.get());
        for (const CGRect& r : frame->getDirtyRects())
            mark(r);
        return coversWindow(50, 60) && coversWindow(300, 250);
    });
    EXPECT_TRUE(done) << "the reported rectangles do not cover the old and new window places";

    // The window's pattern is read at its new place.
    const unsigned char* p = frame->pixels() + ((600 - 250 - 1) * 800 + 300) * 4;
    const uint32_t rgb = OstrelTest::testPatternPixel(0, 0);
    EXPECT_EQ(p[2], static_cast<unsigned char>(rgb >> 16));
    EXPECT_EQ(p[1], static_cast<unsigned char>(rgb >> 8));
    EXPECT_EQ(p[0], static_cast<unsigned char>(rgb));
}

TEST_F(DisplayX11Test, CursorPictureAndHotSpotMatchTheWindowsCursor)
{
    XTestWindow window(server->displayName(), 10, 10, 100, 100);
    OstrelTest::BitmapCursor shape;
    shape.width = 8;
    shape.height = 6;
    shape.hotX = 3;
    shape.hotY = 2;
    shape.foreground = 0xFF0000;
    shape.background = 0x0000FF;
    for (unsigned y = 0; y < shape.height; ++y)
        for (unsigned x = 0; x < shape.width; ++x) {
            shape.mask.push_back(x < 6);               // two transparent columns
            shape.source.push_back((x + y) % 2 == 0);  // checkerboard
        }
    window.setBitmapCursor(shape);
    window.warpPointer(50, 40);

    Held<CursorCapture> capture(new CGSCursorCapture(new CGSLiveCursorProperties()));
    capture->setMouseLocationCapture(MouseLocationCapture::create());
    Held<CursorBuffer> buffer(new CursorBuffer());
    ASSERT_TRUE(waitUntil([&] {
        capture->captureCursor(buffer.get());
        return buffer->width() == 8 && buffer->height() == 6;
    })) << "the cursor set by the test never became current";

    EXPECT_FLOAT_EQ(buffer->hotSpot.x, 3);
    EXPECT_FLOAT_EQ(buffer->hotSpot.y, 2);
    EXPECT_FLOAT_EQ(buffer->position.x, 60);
    EXPECT_FLOAT_EQ(buffer->position.y, 50);
    EXPECT_TRUE(buffer->notDrawnInFrameBuffer);
    int mismatches = 0;
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 8; ++x) {
            const unsigned char* p = buffer->pixels() + (y * 8 + x) * 4;
            std::vector<unsigned char> expected;
            if (x >= 6)
                expected = {0, 0, 0, 0};
            else if ((x + y) % 2 == 0)
                expected = {0xFF, 0xFF, 0x00, 0x00};
            else
                expected = {0xFF, 0x00, 0x00, 0xFF};
            mismatches += std::vector<unsigned char>(p, p + 4) == expected ? 0 : 1;
        }
    EXPECT_EQ(mismatches, 0);

    // A new cursor changes the seed and is fetched again.
    const int seed = buffer->seed;
    shape.hotX = 1;
    window.setBitmapCursor(shape);
    ASSERT_TRUE(waitUntil([&] { return CGSCurrentCursorSeed() != seed; }));
    capture->captureCursor(buffer.get());
    EXPECT_TRUE(buffer->changed);
    EXPECT_FLOAT_EQ(buffer->hotSpot.x, 1);
    capture->captureCursor(buffer.get());
    EXPECT_FALSE(buffer->changed);
}

// Counts the reports a receiver got and remembers the first one.
struct ReportLog {
    std::mutex mutex;
    int reports = 0;
    std::vector<CGRect> first;
    static void receive(uint32_t count, const CGRect* rects, void* info)
    {
        auto* log = static_cast<ReportLog*>(info);
        std::lock_guard<std::mutex> lock(log->mutex);
        if (log->reports++ == 0)
            log->first.assign(rects, rects + count);
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
};

TEST_F(DisplayX11Test, EachRegistrationStartsWithTheWholeScreenAndEndsCleanly)
{
    for (int round = 0; round < 2; ++round) {
        ReportLog a, b;
        ASSERT_EQ(backend->addRefreshReceiver(&ReportLog::receive, &a), kCGErrorSuccess);
        ASSERT_EQ(backend->addRefreshReceiver(&ReportLog::receive, &b), kCGErrorSuccess);
        ASSERT_TRUE(waitUntil([&] { return a.count() > 0 && b.count() > 0; }));
        for (ReportLog* log : {&a, &b}) {
            ASSERT_EQ(log->first.size(), 1u);
            EXPECT_TRUE(CGRectEqualToRect(log->first[0], CGRectMake(0, 0, 1024, 768)));
        }
        // With one receiver gone the other still hears of drawing.
        ASSERT_EQ(backend->removeRefreshReceiver(&ReportLog::receive, &a), kCGErrorSuccess);
        const int before = b.count();
        XTestWindow window(server->displayName(), 5, 5, 20, 20);
        window.fill(0xFFFFFF);
        EXPECT_TRUE(waitUntil([&] { return b.count() > before; }));
        ASSERT_EQ(backend->removeRefreshReceiver(&ReportLog::receive, &b), kCGErrorSuccess);
        EXPECT_NE(backend->removeRefreshReceiver(&ReportLog::receive, &b), kCGErrorSuccess);
    }
}

// Registering waits for no answer of the server (a recording's start
// registers one): it returns while the server is stopped, and the receiver's
// first report follows once the server runs again.
TEST_F(DisplayX11Test, RegisteringWaitsForNoAnswerOfTheServer)
{
    ReportLog first, second;
    ASSERT_EQ(backend->addRefreshReceiver(&ReportLog::receive, &first), kCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return first.count() > 0; }));
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server->pid()};
    std::atomic<bool> returned{false};
    std::thread registering([&] {
        EXPECT_EQ(backend->addRefreshReceiver(&ReportLog::receive, &second), kCGErrorSuccess);
        returned = true;
    });
    // Without a round trip the call returns at once; the margin is for a
    // loaded machine.
    EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 10.0)) << "registering waited for the stopped server";
    ::kill(server->pid(), SIGCONT);
    registering.join();
    EXPECT_TRUE(waitUntil([&] { return second.count() > 0; }));
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        ASSERT_EQ(second.first.size(), 1u);
        EXPECT_TRUE(CGRectEqualToRect(second.first[0], CGRectMake(0, 0, 1024, 768)));
    }
    ASSERT_EQ(backend->removeRefreshReceiver(&ReportLog::receive, &first), kCGErrorSuccess);
    ASSERT_EQ(backend->removeRefreshReceiver(&ReportLog::receive, &second), kCGErrorSuccess);
}

// The server notifies a damage object once until its damage is taken. An
// event that Xlib read into its own queue just before the refresh thread
// waits (any call that talks to the server may read one) must still be
// reported: waiting on the socket instead would end the reports for good.
TEST_F(DisplayX11Test, AnEventReadIntoXlibsQueueBeforeTheWaitIsReported)
{
    ReportLog log;
    ASSERT_EQ(backend->addRefreshReceiver(&ReportLog::receive, &log), kCGErrorSuccess);
    ASSERT_TRUE(waitUntil([&] { return log.count() > 0; }));
    XTestWindow window(server->displayName(), 40, 40, 30, 30);

    std::atomic<bool> armed{true};
    std::atomic<bool> queued{false};
    std::atomic<int> reportsBefore{-1};
    backend->setRefreshWaitHook([&](::Display* connection) {
        if (!armed.exchange(false))
            return;
        reportsBefore = log.count();
        window.fill(0xFF0000);
        pollfd fd{ConnectionNumber(connection), POLLIN, 0};
        if (poll(&fd, 1, 5000) == 1)
            queued = XEventsQueued(connection, QueuedAfterReading) > 0;
    });
    // Drawing wakes the refresh thread, which reports it and then, before it
    // waits again, runs the hook.
    window.fill(0x0000FF);
    ASSERT_TRUE(waitUntil([&] { return !armed; }));
    backend->setRefreshWaitHook(nullptr);
    ASSERT_TRUE(queued) << "the hook did not get the damage event into Xlib's queue";
    EXPECT_TRUE(waitUntil([&] { return log.count() > reportsBefore; }))
        << "the event read before the wait was never reported";
    ASSERT_EQ(backend->removeRefreshReceiver(&ReportLog::receive, &log), kCGErrorSuccess);
}

// Two monitors side by side, the right one primary: global coordinates start
// at the primary monitor's corner.
TEST_F(DisplayX11Test, PrimaryMonitorIsTheMainDisplayAndTheOrigin)
{
    {
        const OstrelTest::XConnection dpy(server->displayName());
        ASSERT_NE(dpy.get(), nullptr);
        const ::Window root = DefaultRootWindow(dpy.get());
        const Atom left = XInternAtom(dpy, "OSTREL-TEST-LEFT", False);
        const Atom right = XInternAtom(dpy, "OSTREL-TEST-RIGHT", False);
        for (const auto& [name, x, primary] : {std::tuple{left, 0, False}, std::tuple{right, 512, True}}) {
            XRRMonitorInfo* monitor = XRRAllocateMonitor(dpy, 0);
            monitor->name = name;
            monitor->x = x;
            monitor->y = 0;
            monitor->width = 512;
            monitor->height = 768;
            monitor->mwidth = 135;
            monitor->mheight = 203;
            monitor->primary = primary;
            XRRSetMonitor(dpy, root, monitor);
            XRRFreeMonitors(monitor);
        }
        XSync(dpy, False);

        const auto displays = backend->displays();
        ASSERT_GE(displays.size(), 2u);
        EXPECT_EQ(displays[0].id, right);
        EXPECT_TRUE(CGRectEqualToRect(displays[0].bounds, CGRectMake(0, 0, 512, 768)));
        bool leftSeen = false;
        for (const auto& d : displays)
            if (d.id == left) {
                leftSeen = true;
                EXPECT_TRUE(CGRectEqualToRect(d.bounds, CGRectMake(-512, 0, 512, 768)));
            }
        EXPECT_TRUE(leftSeen);

        {
            // A region at global (10, 20) lies on the right monitor, root (522, 20).
            XTestWindow window(server->displayName(), 522, 20, 4, 4);
            window.fill(0x0A0B0C);
            window.warpPointer(1, 2);
            const tagVyrImageFormat format{4, 4, k32BGRAPixelFormat, 4};
            Held<CapturePosition> position(new CapturePosition(10, 20));
            Held<FullFrameCapture> grabber(new FullFrameCapture(&format, position.get()));
            EXPECT_EQ(grabber->display(), right);
            Held<FrameBuffer> frame(new FrameBuffer(&format));
            ASSERT_TRUE(grabber->captureFrame(frame.get()));
            const unsigned char* p = frame->pixels();
            EXPECT_EQ(std::vector<unsigned char>(p, p + 4), (std::vector<unsigned char>{0x0C, 0x0B, 0x0A, 0xFF}));
            Held<MouseLocationCapture> location(MouseLocationCapture::create());
            location->updateLocation();
            EXPECT_FLOAT_EQ(location->getMouseX(), 11);
            EXPECT_FLOAT_EQ(location->getMouseY(), 22);
        }

        XRRDeleteMonitor(dpy, root, left);
        XRRDeleteMonitor(dpy, root, right);
        XSync(dpy, False);
    }
    EXPECT_EQ(backend->displays().size(), 1u);
}

// The check for displays held by another program, made for every frame as
// the changed rectangles are taken, asks the X server nothing: the test's
// connection holds the server while they are taken, so that any request
// would wait for it to let go.
TEST_F(DisplayX11Test, TakingTheChangedRectanglesAsksTheServerNothing)
{
    tagVyrRect area{0, 0, 1024, 768};
    Held<CGScreenRefreshDirtyRectProvider> provider(new CGScreenRefreshDirtyRectProvider());
    Held<DirtyRegionCollector> collector(new DirtyRegionCollector(&area, provider.get()));
    const OstrelTest::XConnection dpy(server->displayName());
    ASSERT_NE(dpy.get(), nullptr);
    XGrabServer(dpy);
    XSync(dpy, False);
    auto taken = std::async(std::launch::async, [&] {
        CGRect* rects = nullptr;
        unsigned int count = 0;
        collector->getDirtyRects(&rects, &count, false);
        std::free(rects);
    });
    // Nothing is asked of the server: the rectangles come as soon as the
    // thread runs; the wait only bounds a failure.
    const bool came = taken.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    XUngrabServer(dpy);
    XSync(dpy, False);
    taken.get();
    EXPECT_TRUE(came) << "taking the rectangles waited for the server";
}

TEST_F(DisplayX11Test, MouseLocationIsTheWarpedPointer)
{
    XTestWindow window(server->displayName(), 200, 100, 50, 50);
    window.warpPointer(23, 45);
    Held<MouseLocationCapture> location(MouseLocationCapture::create());
    location->updateLocation();
    EXPECT_FLOAT_EQ(location->getMouseX(), 223);
    EXPECT_FLOAT_EQ(location->getMouseY(), 145);
}

TEST_F(DisplayX11Test, ReadsBeyondTheScreenAreClippedNotFatal)
{
    XTestWindow window(server->displayName(), 0, 0, 10, 10);
    window.fill(0x123456);
    auto reader = backend->openFrontBuffer(backend->displays()[0].id);
    ASSERT_TRUE(reader);
    // The top-left 10 x 10 of the screen, asked as a block hanging 5 pixels
    // over the left and top edges.
    std::vector<unsigned char> block(15 * 15 * 4, 0xEE);
    ASSERT_TRUE(reader->readPixels(-5, 763, 15, 15, 15, PlatformDisplay::PixelOrder::BGRA, block.data()));
    EXPECT_EQ(block[(0 * 15 + 5) * 4], 0x56);  // bottom-left of what lies on screen
    EXPECT_EQ(block[(0 * 15 + 5) * 4 + 3], 0xFF);
    EXPECT_EQ(block[0], 0xEE);                  // left of the screen
    EXPECT_EQ(block[(14 * 15 + 5) * 4], 0xEE);  // above the screen
    std::vector<unsigned char> none(16, 0xEE);
    EXPECT_FALSE(reader->readPixels(5000, 5000, 2, 2, 2, PlatformDisplay::PixelOrder::BGRA, none.data()));
}

// On a 16-bit screen the server pads every row of a grabbed block to 4 bytes:
// blocks of odd width must come back unsheared, at any place of the screen.
TEST(DisplayX11Depth16, OddWidthBlocksComeBackWithTheirRowsInPlace)
{
    XvfbServer::Options options;
    options.width = 64;
    options.height = 48;
    options.depth = 16;
    XvfbServer server(options);
    PlatformDisplay::X11Display display(server.displayName().c_str());
    ASSERT_TRUE(display.available());
    XTestWindow window(server.displayName(), 0, 0, 64, 48);
    // Raw 5-6-5 pixels, different in every row and column.
    const auto raw = [](int x, int y) { return static_cast<uint32_t>((x * 0x0841 + y * 0x1003) & 0xFFFF); };
    window.paint(raw);
    const auto expand = [](uint32_t v, uint32_t max) { return static_cast<unsigned char>((v * 255 + max / 2) / max); };
    auto reader = display.openFrontBuffer(display.displays().at(0).id);
    ASSERT_TRUE(reader);

    struct Block {
        int x, y, width, height;
    };
    for (const Block b : {Block{3, 5, 7, 9}, Block{0, 0, 1, 3}, Block{10, 20, 33, 4}, Block{0, 0, 64, 48}}) {
        std::vector<unsigned char> out(static_cast<size_t>(b.width) * b.height * 4, 0);
        ASSERT_TRUE(reader->readPixels(b.x, b.y, b.width, b.height, static_cast<unsigned>(b.width),
                                       PlatformDisplay::PixelOrder::BGRA, out.data()));
        int mismatches = 0;
        for (int row = 0; row < b.height; ++row)  // bottom row first
            for (int col = 0; col < b.width; ++col) {
                const uint32_t p = raw(b.x + col, 48 - 1 - (b.y + row));
                const unsigned char* q = &out[(static_cast<size_t>(row) * b.width + col) * 4];
                const bool ok = q[0] == expand(p & 0x1F, 31) && q[1] == expand((p >> 5) & 0x3F, 63) &&
                                q[2] == expand(p >> 11, 31) && q[3] == 0xFF;
                mismatches += ok ? 0 : 1;
            }
        EXPECT_EQ(mismatches, 0) << "block " << b.x << "," << b.y << " " << b.width << "x" << b.height;
    }
}

TEST(DisplayX11Unavailable, NoServerMeansNoDisplay)
{
    PlatformDisplay::X11Display nowhere(":987654");
    EXPECT_FALSE(nowhere.available());
    EXPECT_TRUE(nowhere.displays().empty());
    EXPECT_FALSE(nowhere.openFrontBuffer(1));
    EXPECT_NE(nowhere.addRefreshReceiver([](uint32_t, const CGRect*, void*) {}, nullptr), kCGErrorSuccess);
    int x = 0, y = 0;
    EXPECT_FALSE(nowhere.pointerLocation(x, y));
}

}  // namespace
