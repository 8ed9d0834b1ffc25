// Cursor capture: when the picture is fetched again, what a fetch stores, how
// failures leave the buffer, and the capture position and mouse location.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/support/Held.h"
#include "tests/support/SystemLogCapture.h"

using namespace VyrCapture;
using OstrelTest::Held;
using PlatformDisplay::CursorPicture;
using PlatformDisplay::MemoryDisplay;

namespace {

// Checks the three live cursor captures, and the capture position and mouse location objects,
// against an in-memory display. A fixture test installs a display with a 3 x 2 cursor of seed 5,
// builds a capture and lets captureCursor fill a CursorBuffer. It then changes the display,
// captures into the same buffer again and checks what was fetched, kept or logged. The display
// backend is shared by the whole process, so it is set before a capture runs and replaced when the
// test ends. The first pixel differs from the fill, which lets the byte checks see both byte order
// and pixel order.
CursorPicture picture(uint32_t serial, uint32_t fill, unsigned width = 3, unsigned height = 2)
{
    CursorPicture p;
    p.width = width;
    p.height = height;
    p.rowWords = width;
    p.hotX = 2;
    p.hotY = 1;
    p.serial = serial;
    p.argb.assign(static_cast<size_t>(width) * height, fill);
    p.argb[0] = 0xFF102030;
    return p;
}

enum class Mode { CGS, NS, QD };

// Each mode gets the same kind of properties object, so the modes differ just in the capture
// class. A new Mode needs its own case, because capture would otherwise still be null when the
// mouse location is set below. The raw pointer is meant to go straight into a Held.
LiveCursorCapture* makeCapture(Mode mode)
{
    auto* properties = new CGSLiveCursorProperties();
    LiveCursorCapture* capture = nullptr;
    switch (mode) {
    case Mode::CGS:
        capture = new CGSCursorCapture(properties);
        break;
    case Mode::NS:
        capture = new NSCursorCapture(properties);
        break;
    case Mode::QD:
        capture = new QDCursorCapture(properties);
        break;
    }
    // The pointer position in the buffer comes from this object, separately from the picture,
    // which is why the tests can expect a fresh position without a fetch.
    capture->setMouseLocationCapture(MouseLocationCapture::create());
    return capture;
}

class CursorCaptureTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        display = std::make_shared<MemoryDisplay>();
        display->addDisplay(1, 0, 0, 1440, 900);
        // Seed 5 and the 3 x 2 size are the values the tests look for later to prove that a failed
        // fetch left the first picture in place.
        display->setCursor(picture(5, 0x80FFFFFF));
        display->setPointer(300, 200);
        PlatformDisplay::setBackend(display);
    }
    // A fresh, empty display replaces this one, so that its cursor, pointer and failure settings
    // do not reach the next test.
    void TearDown() override { PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>()); }

    std::shared_ptr<MemoryDisplay> display;
    OstrelTest::SystemLogCapture log;
};

TEST_P(CursorCaptureTest, FetchStoresPictureHotSpotSeedAndPosition)
{
    Held<LiveCursorCapture> capture(makeCapture(GetParam()));
    Held<CursorBuffer> buffer(new CursorBuffer());
    capture->captureCursor(buffer.get());
    EXPECT_TRUE(buffer->changed);
    EXPECT_EQ(buffer->seed, 5);
    EXPECT_TRUE(buffer->visible);
    EXPECT_TRUE(buffer->notDrawnInFrameBuffer);
    ASSERT_EQ(buffer->width(), 3u);
    ASSERT_EQ(buffer->height(), 2u);
    EXPECT_EQ(buffer->pixelFormat(), 32u);
    // Bytes A, R, G, B in every mode.
    const unsigned char* p = buffer->pixels();
    // The first two pixels are 0xFF102030 and the fill 0x80FFFFFF, written out high byte first.
    EXPECT_EQ(std::vector<unsigned char>(p, p + 8),
              (std::vector<unsigned char>{0xFF, 0x10, 0x20, 0x30, 0x80, 0xFF, 0xFF, 0xFF}));
    EXPECT_FLOAT_EQ(buffer->hotSpot.x, 2);
    EXPECT_FLOAT_EQ(buffer->hotSpot.y, 1);
    EXPECT_FLOAT_EQ(buffer->position.x, 300);
    EXPECT_FLOAT_EQ(buffer->position.y, 200);
}

TEST_P(CursorCaptureTest, UnchangedSeedAndVisibilityFetchNothing)
{
    Held<LiveCursorCapture> capture(makeCapture(GetParam()));
    Held<CursorBuffer> buffer(new CursorBuffer());
    capture->captureCursor(buffer.get());
    // The count is taken after the first fetch, so the comparison below covers the second capture
    // alone.
    const int reads = display->cursorReads();
    // The pointer moves but the cursor does not change: the position has to follow while the
    // picture is not read again.
    display->setPointer(10, 20);
    capture->captureCursor(buffer.get());
    EXPECT_EQ(display->cursorReads(), reads);
    EXPECT_FALSE(buffer->changed);
    EXPECT_EQ(buffer->width(), 3u);
    EXPECT_FLOAT_EQ(buffer->position.x, 10);
    EXPECT_FLOAT_EQ(buffer->position.y, 20);
}

TEST_P(CursorCaptureTest, HidingWithoutSeedChangeFetchesOnce)
{
    Held<LiveCursorCapture> capture(makeCapture(GetParam()));
    Held<CursorBuffer> buffer(new CursorBuffer());
    capture->captureCursor(buffer.get());
    const int reads = display->cursorReads();
    // The seed stays at 5, so the change of visibility is the one thing that can trigger this
    // fetch.
    display->setCursorVisible(false);
    display->setCursorDrawnInFrameBuffer(true);
    capture->captureCursor(buffer.get());
    EXPECT_TRUE(buffer->changed);
    EXPECT_FALSE(buffer->visible);
    EXPECT_FALSE(buffer->notDrawnInFrameBuffer);
    // The exact increase depends on the mode, since CGS reads twice per fetch, so the check just
    // asks for more reads.
    EXPECT_GT(display->cursorReads(), reads);
    const int after = display->cursorReads();
    // The hidden state has been recorded by now. Without that, a hidden cursor would be fetched
    // again on each capture.
    capture->captureCursor(buffer.get());
    EXPECT_FALSE(buffer->changed);
    EXPECT_EQ(display->cursorReads(), after);
}

TEST_P(CursorCaptureTest, EverChangingSeedStopsAfterElevenFetches)
{
    Held<LiveCursorCapture> capture(makeCapture(GetParam()));
    Held<CursorBuffer> buffer(new CursorBuffer());
    // Each read moves the seed on, so waiting for a steady seed would not end by itself. The
    // capture has to give up after 11 fetches and still deliver the last picture.
    display->changeSeedOnEveryRead(true);
    capture->captureCursor(buffer.get());
    EXPECT_TRUE(buffer->changed);
    EXPECT_EQ(buffer->width(), 3u);
    // CGS mode reads the picture twice per fetch (its size, then its data).
    const int perFetch = GetParam() == Mode::CGS ? 2 : 1;
    EXPECT_EQ(display->cursorReads(), 11 * perFetch);
}

// The lambda turns the mode into the test name suffix. Google Test needs these names to be unique
// and made of letters, digits or underscores, so a new Mode needs its own label rather than the
// default.
INSTANTIATE_TEST_SUITE_P(AllModes, CursorCaptureTest, ::testing::Values(Mode::CGS, Mode::NS, Mode::QD),
                         [](const auto& info) {
                             switch (info.param) {
                             case Mode::CGS:
                                 return std::string("CGS");
                             case Mode::NS:
                                 return std::string("NS");
                             default:
                                 return std::string("QD");
                             }
                         });

// This is a TEST_F on a parameterised fixture, so there is no parameter to read: the mode is named
// outright and GetParam must not be called.
TEST_F(CursorCaptureTest, QuickDrawTriesElevenTimes)
{
    Held<LiveCursorCapture> capture(makeCapture(Mode::QD));
    Held<CursorBuffer> buffer(new CursorBuffer());
    // Ten failures use up all but the last of the eleven attempts, which then succeeds.
    display->failCursorReads(10);
    capture->captureCursor(buffer.get());
    EXPECT_TRUE(buffer->changed);
    EXPECT_EQ(buffer->width(), 3u);

    // Eleven failures: no picture, the buffer keeps the previous one.
    display->setCursor(picture(6, 0, 5, 5));
    display->failCursorReads(11);
    display->setPointer(1, 2);
    // Clearing the log lets the next check demand exactly one line, whatever was logged before.
    log.clear();
    capture->captureCursor(buffer.get());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"tried to grab the cursor data 11 times and failed!"});
    EXPECT_FALSE(buffer->changed);
    EXPECT_EQ(buffer->width(), 3u);
    // The new cursor has seed 6 and is 5 x 5, so a seed of 5 and a width of 3 show that nothing of
    // it was stored. The position is updated all the same.
    EXPECT_EQ(buffer->seed, 5);
    EXPECT_FLOAT_EQ(buffer->position.x, 1);
}

TEST_F(CursorCaptureTest, PaddedGlobalCursorDataIsLoggedAndThePreviousPictureKept)
{
    Held<LiveCursorCapture> capture(makeCapture(Mode::CGS));
    Held<CursorBuffer> buffer(new CursorBuffer());
    capture->captureCursor(buffer.get());
    ASSERT_TRUE(buffer->changed);

    CursorPicture padded = picture(9, 0xFF000000, 4, 4);
    padded.rowWords = 6;  // row bytes 4 x width + 8
    // The array has to cover the gap as well: 6 words for each of 4 rows, 24 in all, while the
    // picture itself uses 16.
    padded.argb.assign(6 * 4, 0xFF000000);
    display->setCursor(padded);
    display->setPointer(7, 8);
    // The failure must end up in the log and not reach the caller as an exception, and the pointer
    // position must still be updated.
    ASSERT_NO_THROW(capture->captureCursor(buffer.get()));
    EXPECT_FALSE(buffer->changed);
    EXPECT_EQ(buffer->seed, 5);
    EXPECT_EQ(buffer->width(), 3u);
    EXPECT_FLOAT_EQ(buffer->position.x, 7);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), "The data returned from CGSGetGlobalCursorData has padded row bytes");
}

TEST_F(CursorCaptureTest, UnreadableGlobalCursorDataIsLogged)
{
    Held<LiveCursorCapture> capture(makeCapture(Mode::CGS));
    Held<CursorBuffer> buffer(new CursorBuffer());
    // A CGS fetch asks for the size first and the data second, so a single failure hits the size
    // call and gives the message checked below.
    display->failCursorReads(1);
    ASSERT_NO_THROW(capture->captureCursor(buffer.get()));
    EXPECT_FALSE(buffer->changed);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back(), "CGSGetGlobalCursorDataSize failed!");
}

TEST(CapturePositionTest, CallbackOrStoredValuesTruncatedTowardZero)
{
    // The negative value tells truncation from rounding down: -2.9 must give -2, where a floor
    // would give -3.
    Held<CapturePosition> fixed(new CapturePosition(2.9, -2.9));
    int x = 0, y = 0;
    fixed->getPosition(&x, &y);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, -2);
    struct Callback {
        static void get(double* x, double* y, void*)
        {
            *x = 10.7;
            *y = -3.2;
        }
    };
    // Once a callback is set, its values replace the stored 2.9 and -2.9.
    fixed->setPositionCallback(&Callback::get, nullptr);
    fixed->getPosition(&x, &y);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, -3);
    double dx = 0, dy = 0;
    // The double overload hands the callback's values through untruncated.
    fixed->getPosition(&dx, &dy);
    EXPECT_DOUBLE_EQ(dx, 10.7);
    EXPECT_DOUBLE_EQ(dy, -3.2);
}

TEST(CapturePositionTest, HoldsItsMouseLocation)
{
    Held<CapturePosition> position(new CapturePosition());
    MouseLocationCapture* location = MouseLocationCapture::create();
    // The test's own reference keeps the object alive after the position lets go, so its count can
    // still be read. With the position's reference the count is 2, and clearing the position
    // brings it back to 1.
    location->retain();
    position->setMouseLocationCapture(location);
    EXPECT_EQ(location->retainCount(), 2);
    EXPECT_EQ(position->mouseLocationCapture(), location);
    position->setMouseLocationCapture(nullptr);
    EXPECT_EQ(location->retainCount(), 1);
    location->release();
}

TEST(MouseLocationTest, ReadsTheEventManagersPoint)
{
    auto display = std::make_shared<MemoryDisplay>();
    display->addDisplay(1, 0, 0, 800, 600);
    // The y value exceeds a signed 16-bit coordinate and must come back as 32767, while -5 fits
    // and passes unchanged.
    display->setPointer(-5, 40000);
    PlatformDisplay::setBackend(display);
    Held<MouseLocationCapture> location(MouseLocationCapture::create());
    location->updateLocation();
    EXPECT_FLOAT_EQ(location->getMouseX(), -5);
    EXPECT_FLOAT_EQ(location->getMouseY(), 32767);
    int x = 0, y = 0;
    location->getMouseLocation(&x, &y);
    EXPECT_EQ(x, -5);
    EXPECT_EQ(y, 32767);
    // This test does not use the fixture, so it has to replace the backend itself.
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
}

}  // namespace
