// Screen grabbers over the in-memory display: which block of which display is
// read, where it lands in the frame, and how rectangles and the cursor are
// brought into the stored block's coordinates.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/DirtyRectCollector.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/VyrException.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/display/TwoScreenTest.h"
#include "tests/support/Held.h"
#include "tests/support/SystemLogCapture.h"

using namespace VyrCapture;
using OstrelTest::Held;
using PlatformDisplay::MemoryDisplay;

namespace {

// Each test builds real grabbers over the fixture's in-memory screens, 1440 x 900 at the origin
// and 1024 x 768 to its right, then checks either the read requests that the backend logged or the
// bytes left in the frame. Screen coordinates count y downwards from the top, while stored blocks
// count rows upwards from the bottom, so most expected values contain a flip.
class ScreenCaptureTest : public TwoScreenTest {
protected:
    // The last member is the number of bytes per pixel; both pixel formats used here take 4.
    static tagVyrImageFormat format(uint32_t w, uint32_t h, uint32_t pixelFormat = k32BGRAPixelFormat)
    {
        return tagVyrImageFormat{w, h, pixelFormat, 4};
    }

    // The 4 bytes of the stored block at (column, stored row).
    static std::vector<unsigned char> at(const VyrImage& image, unsigned column, unsigned row)
    {
        // Stored row 0 is the bottom row of the region, so a pixel seen at the top of a block of
        // height h is looked up at row h - 1.
        const unsigned char* p = image.pixels() + (static_cast<size_t>(row) * image.width() + column) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
};

// The position is global with y counted from the top, while the expected read is local to the
// chosen display with y counted from that display's bottom edge.
struct RegionCase {
    double x, y;
    CGDirectDisplayID display;
    MemoryDisplay::ReadRequest read;
};

TEST_F(ScreenCaptureTest, WholeRegionReadOnTheDisplayUnderTheRegion)
{
    // In the straddling case the region ends at x = 1640, past the first display's right edge at
    // 1440, yet the request still asks for the full 640 columns: the grabber does not cut the
    // width and leaves the overhang to the backend.
    const std::vector<RegionCase> cases = {
        // 900 - 50 - 480 = 370
        {100, 50, 1, {1, 100, 370, 640, 480, 640, PlatformDisplay::PixelOrder::BGRA}},
        // second display: x - 1440, 768 - 100 - 480
        {1500, 100, 2, {2, 60, 188, 640, 480, 640, PlatformDisplay::PixelOrder::BGRA}},
        // straddling both: the first display returned, the main one
        {1000, 0, 1, {1, 1000, 420, 640, 480, 640, PlatformDisplay::PixelOrder::BGRA}},
    };
    for (const auto& c : cases) {
        // The backend's log of reads accumulates, so it is emptied for each case. As this happens
        // before the grabber is built, the count of one below also shows that construction reads
        // no pixels.
        display->clearReadRequests();
        const auto f = format(640, 480);
        Held<CapturePosition> position(new CapturePosition(c.x, c.y));
        Held<FullFrameCapture> grabber(new FullFrameCapture(&f, position.get()));
        EXPECT_EQ(grabber->display(), c.display);
        Held<FrameBuffer> frame(new FrameBuffer(&f));
        ASSERT_TRUE(grabber->captureFrame(frame.get()));
        const auto reads = display->readRequests();
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].display, c.read.display);
        EXPECT_EQ(reads[0].x, c.read.x) << c.x;
        EXPECT_EQ(reads[0].y, c.read.y) << c.x;
        EXPECT_EQ(reads[0].width, 640);
        EXPECT_EQ(reads[0].height, 480);
        EXPECT_EQ(reads[0].rowLength, 640u);
    }
}

TEST_F(ScreenCaptureTest, RegionOnNoDisplayReadsTheMainDisplay)
{
    const auto f = format(64, 48);
    // Both screens together end at x = 2464 and y = 900, so this region touches neither of them.
    Held<CapturePosition> position(new CapturePosition(3000, 3000));
    // The display is chosen in the grabber's constructor, so both captures have to be running
    // before it is built.
    OstrelTest::SystemLogCapture log;
    testing::internal::CaptureStdout();
    Held<FullFrameCapture> grabber(new FullFrameCapture(&f, position.get()));
    // Standard output is the recorder's status channel: the note goes to the log.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"No displays intersect the recording area(3000.000000, "
                                                    "3000.000000, 64.000000, 48.000000)! Selecting the main "
                                                    "display ..."});
    EXPECT_EQ(grabber->display(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(grabber->displayBounds(), CGRectMake(0, 0, 1440, 900)));
}

TEST_F(ScreenCaptureTest, ConstructionFailsCleanly)
{
    Held<CapturePosition> position(new CapturePosition(0, 0));
    // Three bytes per pixel do not fit the 32-bit format, and the constructor has to refuse the
    // combination.
    const tagVyrImageFormat threeBytes{64, 48, k32BGRAPixelFormat, 3};
    EXPECT_THROW(FullFrameCapture(&threeBytes, position.get()), VyrException);
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());  // no display at all
    const auto f = format(64, 48);
    testing::internal::CaptureStdout();
    EXPECT_THROW(FullFrameCapture(&f, position.get()), VyrException);
    testing::internal::GetCapturedStdout();
    // Neither failed constructor may keep a reference to the position: the one left is the test's
    // own.
    EXPECT_EQ(position->retainCount(), 1);
}

TEST_F(ScreenCaptureTest, FramesAreStoredBottomRowFirstInTheAskedByteOrder)
{
    // Region (100, 50) 4 x 3: mark its top-left and bottom-right pixels.
    display->setPixel(100, 50, 0x00112233);
    // Column 3, row 2 from the top of a 3-row region is stored at row 3 - 1 - 2 = 0. The two
    // marked pixels carry different top bytes, 0x00 and 0xFF, and both must come back with alpha
    // 0xFF, so the screen's own top byte is not passed on.
    display->setPixel(103, 52, 0xFFAABBCC);
    Held<CapturePosition> position(new CapturePosition(100, 50));

    const auto bgra = format(4, 3, k32BGRAPixelFormat);
    Held<FullFrameCapture> bgraGrabber(new FullFrameCapture(&bgra, position.get()));
    Held<FrameBuffer> bgraFrame(new FrameBuffer(&bgra));
    ASSERT_TRUE(bgraGrabber->captureFrame(bgraFrame.get()));
    EXPECT_EQ(at(*bgraFrame.get(), 0, 2), (std::vector<unsigned char>{0x33, 0x22, 0x11, 0xFF}));
    EXPECT_EQ(at(*bgraFrame.get(), 3, 0), (std::vector<unsigned char>{0xCC, 0xBB, 0xAA, 0xFF}));

    const auto argb = format(4, 3, k32ARGBPixelFormat);
    Held<FullFrameCapture> argbGrabber(new FullFrameCapture(&argb, position.get()));
    // The pixel type goes with the byte order in the frame: here the bytes really are A, R, G, B.
    // The direct dirty-rectangle grabber reports the reversed type for the same format, because it
    // stores B, G, R, A.
    EXPECT_EQ(argbGrabber->glPixelType(), kPixelTypeUnsignedInt8888);
    Held<FrameBuffer> argbFrame(new FrameBuffer(&argb));
    ASSERT_TRUE(argbGrabber->captureFrame(argbFrame.get()));
    EXPECT_EQ(at(*argbFrame.get(), 0, 2), (std::vector<unsigned char>{0xFF, 0x11, 0x22, 0x33}));
}

TEST_F(ScreenCaptureTest, SingleRectangleLandsAtItsStoredRow)
{
    const auto f = format(640, 480);
    Held<CapturePosition> position(new CapturePosition(100, 50));
    Held<FullFrameCapture> grabber(new FullFrameCapture(&f, position.get()));
    // The rectangle (90, 40, 30, 20) meets the region at (100, 50, 20, 10), whose last row is y =
    // 59. Counted from the bottom of the 900-row display, the read starts at 900 - 60 = 840.
    display->setPixel(100, 59, 0x00010203);  // bottom-left pixel of the intersection
    display->clearReadRequests();
    std::vector<unsigned char> block(640 * 480 * 4, 0);
    grabber->captureScreenRectToBuffer(block.data(), CGRectMake(90, 40, 30, 20));
    const auto reads = display->readRequests();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].x, 100);
    EXPECT_EQ(reads[0].y, 840);
    EXPECT_EQ(reads[0].width, 20);
    EXPECT_EQ(reads[0].height, 10);
    // Stored row 480 - 0 - 10 = 470, column 0.
    const unsigned char* p = block.data() + (470 * 640 + 0) * 4;
    EXPECT_EQ(std::vector<unsigned char>(p, p + 4), (std::vector<unsigned char>{3, 2, 1, 0xFF}));

    display->clearReadRequests();
    // This rectangle ends at (10, 10), before the region begins at (100, 50): an empty
    // intersection must cause no read at all, not one of zero size.
    grabber->captureScreenRectToBuffer(block.data(), CGRectMake(0, 0, 10, 10));
    EXPECT_TRUE(display->readRequests().empty());
}

TEST_F(ScreenCaptureTest, FullFrameDirtyAreaListsTheRegion)
{
    const auto f = format(64, 48);
    Held<CapturePosition> position(new CapturePosition(10, 20));
    Held<FullFrameCapture> grabber(new FullFrameCapture(&f, position.get()));
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    // The full-frame grabber lists its region in global coordinates, so the origin is (10, 20).
    // The dirty-rectangle grabbers list stored-block coordinates, where the same whole region
    // would start at (0, 0).
    grabber->captureDirtyArea(frame.get());
    ASSERT_EQ(frame->getDirtyRects().size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(frame->getDirtyRects()[0], CGRectMake(10, 20, 64, 48)));
    // captureFrame leaves the list alone.
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    EXPECT_EQ(frame->getDirtyRects().size(), 1u);
}

TEST_F(ScreenCaptureTest, FrameOfAnotherSizeIsNotWritten)
{
    const auto f = format(64, 48);
    // Only the width differs from the grabbers' format. The size has to be checked before reading,
    // since 64-pixel rows would not fit a 32-pixel frame.
    const auto other = format(32, 48);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    Held<FullFrameCapture> full(new FullFrameCapture(&f, position.get()));
    Held<DirtyRectCaptureDirect> dirty(new DirtyRectCaptureDirect(&f, position.get(), true));
    Held<FrameBuffer> frame(new FrameBuffer(&other));
    display->clearReadRequests();
    EXPECT_FALSE(full->captureFrame(frame.get()));
    EXPECT_FALSE(dirty->captureFrame(frame.get()));
    EXPECT_TRUE(display->readRequests().empty());
}

TEST_F(ScreenCaptureTest, FirstDirtyFrameReadsTheWholeRegionAndDropsEarlierReports)
{
    const auto f = format(640, 480);
    Held<CapturePosition> position(new CapturePosition(100, 50));
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), true));
    // Reported after the grabber registered but before its first frame. That frame reads
    // everything, so the report must neither appear in its list nor turn up in the next one.
    display->reportRefresh({CGRectMake(200, 200, 10, 10)});
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    ASSERT_EQ(frame->getDirtyRects().size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(frame->getDirtyRects()[0], CGRectMake(0, 0, 640, 480)));

    // Later frames list what was reported since, in stored-block coordinates:
    // (90, 40, 30, 20) pads to (90, 40, 32, 24), clips to (100, 50, 22, 14),
    // which is stored at row 480 - 0 - 14 = 466.
    display->reportRefresh({CGRectMake(90, 40, 30, 20)});
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    ASSERT_EQ(frame->getDirtyRects().size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(frame->getDirtyRects()[0], CGRectMake(0, 466, 22, 14)));
    // Taking a frame uses up the gathered reports and replaces the frame's old list, so with
    // nothing new reported the list becomes empty.
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    EXPECT_TRUE(frame->getDirtyRects().empty());
}

// A change that is never reported (a stalled or lossy report source) reaches
// the frames at the next full read, one interval after the previous one.
TEST_F(ScreenCaptureTest, FullReadIntervalBringsInAChangeThatWasNeverReported)
{
    const auto f = format(8, 8, k32BGRAPixelFormat);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), true));
    // The interval counts frames from one full read to the next: with 3, frame 1 reads everything,
    // frames 2 and 3 follow the reports only, and frame 4 reads everything again.
    grabber->setFullReadInterval(3);
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    display->fillRect(0, 0, 8, 8, 0x00000000);
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    // Filling the screen changes its pixels without sending a refresh report, which is what makes
    // this a missed change.
    display->fillRect(0, 0, 8, 8, 0x00405060);
    // Taken from the frame, not from the screen, so it still holds the old colour although the
    // screen has already been filled with the new one.
    const std::vector<unsigned char> before = at(*frame.get(), 2, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(grabber->captureFrame(frame.get()));
        EXPECT_TRUE(frame->getDirtyRects().empty()) << "frame " << i + 2;
        EXPECT_EQ(at(*frame.get(), 2, 2), before) << "frame " << i + 2;
    }
    // A report gathered meanwhile is covered by the whole region.
    display->reportRefresh({CGRectMake(0, 0, 1, 1)});
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    ASSERT_EQ(frame->getDirtyRects().size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(frame->getDirtyRects()[0], CGRectMake(0, 0, 8, 8)));
    EXPECT_EQ(at(*frame.get(), 2, 2), (std::vector<unsigned char>{0x60, 0x50, 0x40, 0xFF}));
    // Frame 5 starts a new interval, and the report gathered before frame 4 was used up by the
    // full read, so nothing is listed.
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    EXPECT_TRUE(frame->getDirtyRects().empty());
}

// The recorder builder reads the whole region once per key-frame interval.
TEST_F(ScreenCaptureTest, BuilderSetsTheFullReadIntervalToTheKeyFrameRate)
{
    // A key-frame rate of 0 has to become an interval of 1, a full read for every frame, rather
    // than being passed on as 0.
    for (const auto& [keyFrameRate, interval] : {std::pair{45, 45u}, std::pair{0, 1u}}) {
        RecorderBuilder::CaptureOptions options;
        options.screenCaptureMethod = 2;
        options.keyFrameRate = keyFrameRate;
        tagVyrImageFormat f = format(64, 48);
        Held<CapturePosition> position(new CapturePosition(0, 0));
        Held<ScreenCapture> capture(RecorderBuilder::generateScreenCapture(options, f, position.get()));
        // The interval exists only on dirty-rectangle grabbers, so the cast also checks that
        // capture method 2 builds one.
        auto* dirty = dynamic_cast<DirtyRectCapture*>(capture.get());
        ASSERT_NE(dirty, nullptr);
        EXPECT_EQ(dirty->fullReadInterval(), interval) << keyFrameRate;
    }
}

TEST_F(ScreenCaptureTest, DirectFramesOnlyRefreshTheListedRectangles)
{
    const auto f = format(8, 8, k32ARGBPixelFormat);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), true));
    EXPECT_EQ(grabber->glPixelType(), kPixelTypeUnsignedInt8888Rev);
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    // The first frame has used up the initial full read. Overwriting the frame now gives every
    // byte a marker, so whatever the next capture does not write still shows 0xEE.
    std::memset(frame->pixels(), 0xEE, frame->byteCount());
    display->fillRect(0, 0, 8, 8, 0x00102030);
    display->reportRefresh({CGRectMake(0, 0, 1, 1)});  // padded to 4 x 4 at the top-left
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    // The top-left 4 x 4 is stored in rows 4..7; it is read as B, G, R, A.
    EXPECT_EQ(at(*frame.get(), 0, 7), (std::vector<unsigned char>{0x30, 0x20, 0x10, 0xFF}));
    EXPECT_EQ(at(*frame.get(), 3, 4), (std::vector<unsigned char>{0x30, 0x20, 0x10, 0xFF}));
    EXPECT_EQ(at(*frame.get(), 4, 7), (std::vector<unsigned char>{0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(at(*frame.get(), 0, 3), (std::vector<unsigned char>{0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(ScreenCaptureTest, OffscreenFramesShowTheWholeLastReadScreen)
{
    const auto f = format(8, 8);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    // With the last argument false the grabber keeps the screen it last read apart from the frame
    // and fills the whole frame from it, where a direct grabber writes only the listed rectangles.
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), false));
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    display->fillRect(0, 0, 8, 8, 0x00010101);
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    std::memset(frame->pixels(), 0xEE, frame->byteCount());
    display->fillRect(0, 0, 8, 8, 0x00020202);
    display->reportRefresh({CGRectMake(0, 0, 1, 1)});
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    // The padded 4 x 4 at the top left was read again and shows 2. The opposite corner shows 1
    // from the first read: the 0xEE marker is overwritten, but the unreported change to 2 is not
    // picked up.
    EXPECT_EQ(at(*frame.get(), 0, 7), (std::vector<unsigned char>{2, 2, 2, 0xFF}));
    EXPECT_EQ(at(*frame.get(), 7, 0), (std::vector<unsigned char>{1, 1, 1, 0xFF}));
}

// A region that moves between frames (a position callback) can leave gathered
// rectangles partly outside it: they are clipped, never thrown.
struct MovingOrigin {
    double x = 100, y = 50;
    // Static because the position object takes a plain function pointer and a context pointer. The
    // parameters hide the fields of the same name, so the fields are reached through the context.
    static void get(double* x, double* y, void* info)
    {
        auto* self = static_cast<MovingOrigin*>(info);
        *x = self->x;
        *y = self->y;
    }
};

TEST_F(ScreenCaptureTest, RectanglesOutsideAMovedRegionAreClipped)
{
    const auto f = format(64, 48);
    // Declared before the position and the grabber so that it is destroyed after them: the
    // callback keeps a bare pointer to it.
    MovingOrigin origin;
    Held<CapturePosition> position(new CapturePosition());
    position->setPositionCallback(&MovingOrigin::get, &origin);
    Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), true));
    EXPECT_EQ(grabber->captureRect().x, 100);  // known from construction
    EXPECT_EQ(grabber->captureRect().y, 50);
    Held<FrameBuffer> frame(new FrameBuffer(&f));
    ASSERT_TRUE(grabber->captureFrame(frame.get()));
    display->reportRefresh({CGRectMake(100, 50, 60, 40)});
    // The region moves after the report was gathered and before the frame is taken, so the
    // rectangle is converted against an origin it was not gathered for.
    origin.x = 130;
    origin.y = 70;
    ASSERT_NO_THROW(grabber->captureFrame(frame.get()));
    for (const CGRect& r : frame->getDirtyRects()) {
        EXPECT_GE(r.origin.x, 0);
        EXPECT_GE(r.origin.y, 0);
        EXPECT_LE(r.origin.x + r.size.width, 64);
        EXPECT_LE(r.origin.y + r.size.height, 48);
    }
    // (100, 50, 64, 44) against the region at (130, 70): (0, 0, 34, 24) from the
    // top, stored from row 48 - 24 = 24.
    ASSERT_EQ(frame->getDirtyRects().size(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(frame->getDirtyRects()[0], CGRectMake(0, 24, 34, 24)));
    // The part cut off by the move is dropped, not held back for a later frame.
    EXPECT_EQ(grabber->collector()->heldCount(), 0u);
}

TEST_F(ScreenCaptureTest, CursorIsBroughtIntoTheStoredBlock)
{
    const auto f = format(640, 480);
    Held<CapturePosition> position(new CapturePosition(100, 50));
    Held<FullFrameCapture> grabber(new FullFrameCapture(&f, position.get()));
    // Two pixels of 4 bytes make a row of 8 bytes, so the third and bottom row starts at byte 16.
    Held<CursorBuffer> cursor(new CursorBuffer(2, 3, k32ARGBPixelFormat, 4));
    cursor->pixels()[0] = 1;   // top row
    cursor->pixels()[16] = 3;  // bottom row
    cursor->hotSpot = CGPointMake(1, 1);
    cursor->position = CGPointMake(110, 60);
    cursor->changed = true;
    // Converts the cursor in place. The rows are turned over, the hot spot becomes 3 - 1 = 2 from
    // the bottom, and the position becomes (110 - 100, 480 - (60 - 50)) = (10, 470).
    grabber->manipulateMouse(cursor.get());
    EXPECT_EQ(cursor->pixels()[0], 3);
    EXPECT_EQ(cursor->pixels()[16], 1);
    EXPECT_FLOAT_EQ(cursor->hotSpot.x, 1);
    EXPECT_FLOAT_EQ(cursor->hotSpot.y, 2);
    EXPECT_FLOAT_EQ(cursor->position.x, 10);
    EXPECT_FLOAT_EQ(cursor->position.y, 470);

    // An unchanged picture stays as it is; only the position is converted.
    cursor->changed = false;
    // The position was overwritten by the first conversion, so a new global one is set. Turning
    // the picture over again would put its rows and hot spot back the wrong way up, which is why
    // the changed flag decides.
    cursor->position = CGPointMake(100, 50);
    grabber->manipulateMouse(cursor.get());
    EXPECT_EQ(cursor->pixels()[0], 3);
    EXPECT_FLOAT_EQ(cursor->hotSpot.y, 2);
    EXPECT_FLOAT_EQ(cursor->position.x, 0);
    EXPECT_FLOAT_EQ(cursor->position.y, 480);
}

TEST_F(ScreenCaptureTest, TranslationMatrixTurnsTheRowsOver)
{
    const auto f = format(640, 480);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    Held<FullFrameCapture> full(new FullFrameCapture(&f, position.get()));
    Held<DirtyRectCaptureDirect> dirty(new DirtyRectCaptureDirect(&f, position.get(), true));
    for (ScreenCapture* grabber : {static_cast<ScreenCapture*>(full.get()), static_cast<ScreenCapture*>(dirty.get())}) {
        float m[3][3];
        grabber->getTranslationMatrix(m);
        // The offset sits in the last row, so a point is multiplied as a row vector: (x, y, 1)
        // becomes (x, 480 - y, 1), and y = 60 goes to 420.
        const float expected[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 480, 1}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_FLOAT_EQ(m[r][c], expected[r][c]);
        const tagVyrRect area = grabber->getArea();
        EXPECT_EQ(area.x, 0);
        EXPECT_EQ(area.width, 640);
        EXPECT_EQ(area.height, 480);
    }
}

TEST_F(ScreenCaptureTest, DirtyGrabberStopsItsReportsWhenDestroyed)
{
    const auto f = format(64, 48);
    Held<CapturePosition> position(new CapturePosition(0, 0));
    {
        // The inner block ends the grabber's life before the second count, which must show that
        // its refresh receiver was removed with it.
        Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&f, position.get(), true));
        EXPECT_EQ(display->receiverCount(), 1u);
    }
    EXPECT_EQ(display->receiverCount(), 0u);
    // Without refresh reports the grabber could not learn of changes, so a refused registration
    // must make the constructor throw.
    display->failRegistrations(true);
    EXPECT_THROW(DirtyRectCaptureDirect(&f, position.get(), true), VyrException);
}

TEST_F(ScreenCaptureTest, PrintRecordedDisplayListsEveryDisplay)
{
    OstrelTest::SystemLogCapture log;
    printRecordedDisplay(2);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"displayRect 0 = 0, 0, 1440, 900",
                                                     "displayRect 1 = 1440, 0, 1024, 768 (recording)"}));
}

}  // namespace
