// The display layer's calls over the in-memory backend.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/display/CGDisplay.h"
#include "platform/display/CGSCursor.h"
#include "platform/display/CarbonMouse.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/display/TwoScreenTest.h"

using PlatformDisplay::CursorPicture;
using PlatformDisplay::MemoryDisplay;
using PlatformDisplay::PixelOrder;

namespace {

// Drives the display, cursor and mouse calls against a two-screen in-memory backend and checks
// their results, error codes and output buffers. Display 1 is 1440 x 900 at the origin, and
// display 2 is 1024 x 768 to its right, starting at x = 1440. Tests set up state through the
// fixture's display object and read it back through the C-style calls, or through a front buffer
// reader. Outputs often start with a marker such as 99 or 0xEE, so that a value left unwritten can
// be told from a real result.
class DisplayLayerTest : public TwoScreenTest {};

// A rectangle and the displays it must hit, in the order in which the call returns them.
struct RectQuery {
    CGRect rect;
    std::vector<CGDirectDisplayID> expected;
};

TEST_F(DisplayLayerTest, DisplaysWithRectFollowTheBounds)
{
    // The screens meet at x = 1440, so a rectangle from 1400 to 1500 hits both. The empty
    // rectangle hits neither, although its origin lies on the corner of display 2.
    const std::vector<RectQuery> cases = {
        {CGRectMake(100, 50, 640, 480), {1}},    {CGRectMake(1500, 100, 640, 480), {2}},
        {CGRectMake(1400, 0, 100, 100), {1, 2}}, {CGRectMake(3000, 3000, 10, 10), {}},
        {CGRectMake(1440, 0, 0, 0), {}},
    };
    for (const auto& c : cases) {
        CGDirectDisplayID ids[10] = {};
        uint32_t count = 99;
        ASSERT_EQ(CGGetDisplaysWithRect(c.rect, 10, ids, &count), kCGErrorSuccess);
        EXPECT_EQ(std::vector<CGDirectDisplayID>(ids, ids + count), c.expected)
            << c.rect.origin.x << "," << c.rect.origin.y;
    }
    // At most maxDisplays are stored.
    CGDirectDisplayID one[1] = {};
    uint32_t count = 0;
    // The rectangle spans both screens but there is room for one, so count gives the number stored
    // rather than the number hit.
    ASSERT_EQ(CGGetDisplaysWithRect(CGRectMake(0, 0, 3000, 100), 1, one, &count), kCGErrorSuccess);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(one[0], 1u);
}

TEST_F(DisplayLayerTest, DisplayListMainBoundsAndCapture)
{
    CGDirectDisplayID ids[10] = {};
    uint32_t count = 0;
    ASSERT_EQ(CGGetActiveDisplayList(10, ids, &count), kCGErrorSuccess);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(CGMainDisplayID(), 1u);
    EXPECT_TRUE(CGRectEqualToRect(CGDisplayBounds(2), CGRectMake(1440, 0, 1024, 768)));
    // An unknown display gives the zero rectangle instead of an error.
    EXPECT_TRUE(CGRectEqualToRect(CGDisplayBounds(7), CGRectZero));
    EXPECT_FALSE(CGDisplayIsCaptured(2));
    display->setCaptured(2, true);
    EXPECT_TRUE(CGDisplayIsCaptured(2));
}

TEST_F(DisplayLayerTest, NoDisplayMeansErrorsAndNullMain)
{
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
    // count starts at 5 so that the check for 0 proves the failing call cleared it.
    uint32_t count = 5;
    CGDirectDisplayID ids[2];
    EXPECT_NE(CGGetActiveDisplayList(2, ids, &count), kCGErrorSuccess);
    EXPECT_EQ(count, 0u);
    EXPECT_NE(CGGetDisplaysWithRect(CGRectMake(0, 0, 1, 1), 2, ids, &count), kCGErrorSuccess);
    EXPECT_EQ(CGMainDisplayID(), kCGNullDirectDisplay);
    CGSConnectionID connection = 0;
    EXPECT_NE(CGSNewConnection(nullptr, &connection), kCGErrorSuccess);
}

TEST_F(DisplayLayerTest, FrontBufferReadsBottomRowFirstWithOpaqueAlpha)
{
    // A 3 x 2 block at the top-left corner of display 2; the fourth byte of
    // the stored pixels is junk and must come back as 0xFF.
    const uint32_t top[3] = {0x00010203, 0xAB040506, 0x00070809};
    const uint32_t bottom[3] = {0x000A0B0C, 0x000D0E0F, 0xFF101112};
    for (int c = 0; c < 3; ++c) {
        display->setPixel(1440 + c, 0, top[c]);
        display->setPixel(1440 + c, 1, bottom[c]);
    }
    auto reader = display->openFrontBuffer(2);
    ASSERT_TRUE(reader);
    // Bottom-left origin: the top two rows of a 768-high display start at y = 766.
    std::vector<unsigned char> bgra(2 * 4 * 4, 0xEE);
    ASSERT_TRUE(reader->readPixels(0, 766, 3, 2, 4, PixelOrder::BGRA, bgra.data()));
    // Row 0 of the block is the lower screen row; rows are 4 pixels apart.
    EXPECT_EQ(std::vector<unsigned char>(bgra.begin(), bgra.begin() + 12),
              (std::vector<unsigned char>{0x0C, 0x0B, 0x0A, 0xFF, 0x0F, 0x0E, 0x0D, 0xFF, 0x12, 0x11, 0x10, 0xFF}));
    EXPECT_EQ(bgra[12], 0xEE);  // the padding pixel is untouched
    // Byte 16 is the start of the second row, 4 pixels of 4 bytes further on. It holds the upper
    // screen row, so 0x00010203 comes back as 03 02 01 with alpha FF.
    EXPECT_EQ(std::vector<unsigned char>(bgra.begin() + 16, bgra.begin() + 20),
              (std::vector<unsigned char>{0x03, 0x02, 0x01, 0xFF}));

    std::vector<unsigned char> argb(3 * 4);
    // Counted from the bottom, y = 767 is the top row of the 768-high display.
    ASSERT_TRUE(reader->readPixels(0, 767, 3, 1, 3, PixelOrder::ARGB, argb.data()));
    EXPECT_EQ(argb,
              (std::vector<unsigned char>{0xFF, 0x01, 0x02, 0x03, 0xFF, 0x04, 0x05, 0x06, 0xFF, 0x07, 0x08, 0x09}));
}

TEST_F(DisplayLayerTest, FrontBufferLeavesPartsOutsideTheDisplayAlone)
{
    display->fillRect(0, 0, 1440, 900, 0x00404040);
    auto reader = display->openFrontBuffer(1);
    ASSERT_TRUE(reader);
    // 2 x 2 block hanging one pixel over the left and bottom edges.
    std::vector<unsigned char> block(16, 0xEE);
    ASSERT_TRUE(reader->readPixels(-1, -1, 2, 2, 2, PixelOrder::BGRA, block.data()));
    EXPECT_EQ(block[0], 0xEE);
    EXPECT_EQ(block[4], 0xEE);
    EXPECT_EQ(block[8], 0xEE);
    // Just the block's upper right pixel lies on the display: row 1, column 1 of a 2-pixel stride,
    // at byte (1 x 2 + 1) x 4 = 12.
    EXPECT_EQ(block[12], 0x40);
    std::vector<unsigned char> none(16, 0xEE);
    // The block lies entirely to the right of the 1440-wide display, so the read reports failure.
    // The partial overlap above counted as success.
    EXPECT_FALSE(reader->readPixels(2000, 0, 2, 2, 2, PixelOrder::BGRA, none.data()));
    EXPECT_EQ(none, std::vector<unsigned char>(16, 0xEE));
    EXPECT_FALSE(display->openFrontBuffer(9));
}

// Records each callback as its own list. receive is static because the callback is a plain
// function; info carries the object. The rectangles are copied so the test can look at them after
// the call has returned.
struct Reports {
    std::vector<std::vector<CGRect>> received;
    static void receive(uint32_t count, const CGRect* rects, void* info)
    {
        static_cast<Reports*>(info)->received.emplace_back(rects, rects + count);
    }
};

TEST_F(DisplayLayerTest, RefreshReceiversStartWithTheWholeScreen)
{
    Reports reports;
    ASSERT_EQ(CGRegisterScreenRefreshCallback(&Reports::receive, &reports), kCGErrorSuccess);
    // Registering delivers a first report by itself, before any refresh takes place.
    ASSERT_EQ(reports.received.size(), 1u);
    EXPECT_EQ(reports.received[0].size(), 2u);  // one rectangle per display
    display->reportRefresh({CGRectMake(1, 2, 3, 4)});
    ASSERT_EQ(reports.received.size(), 2u);
    EXPECT_TRUE(CGRectEqualToRect(reports.received[1][0], CGRectMake(1, 2, 3, 4)));
    // The same function and info pair as at registration identifies the receiver. It has to be
    // removed before reports goes out of scope, since the callback writes into it.
    CGUnregisterScreenRefreshCallback(&Reports::receive, &reports);
    display->reportRefresh({CGRectMake(1, 2, 3, 4)});
    EXPECT_EQ(reports.received.size(), 2u);
}

TEST_F(DisplayLayerTest, UnregisteringReachesTheBackendOfTheRegistration)
{
    Reports reports;
    ASSERT_EQ(CGRegisterScreenRefreshCallback(&Reports::receive, &reports), kCGErrorSuccess);
    // Swapping the backend does not move the registration: the old display still counts one
    // receiver. Unregistering has to find that display, not the one now installed.
    PlatformDisplay::setBackend(std::make_shared<MemoryDisplay>());
    EXPECT_EQ(display->receiverCount(), 1u);
    CGUnregisterScreenRefreshCallback(&Reports::receive, &reports);
    EXPECT_EQ(display->receiverCount(), 0u);
}

TEST_F(DisplayLayerTest, RefusedRegistrationIsAnError)
{
    display->failRegistrations(true);
    Reports reports;
    EXPECT_NE(CGRegisterScreenRefreshCallback(&Reports::receive, &reports), kCGErrorSuccess);
    EXPECT_NE(CGRegisterScreenRefreshCallback(nullptr, &reports), kCGErrorSuccess);
}

// A cursor whose parts are easy to tell apart: the hot spot (1, 0) shows swapped axes, and
// 0xFF112233 shows swapped bytes.
CursorPicture twoByTwoCursor()
{
    CursorPicture p;
    p.width = 2;
    p.height = 2;
    p.rowWords = 2;
    p.hotX = 1;
    p.hotY = 0;
    p.serial = 42;
    p.argb = {0xFF112233, 0x00000000, 0x80404040, 0xFFFFFFFF};
    return p;
}

TEST_F(DisplayLayerTest, GlobalCursorDataIsArgbBytes)
{
    display->setCursor(twoByTwoCursor());
    EXPECT_EQ(CGSCurrentCursorSeed(), 42);
    CGSConnectionID connection = 0;
    ASSERT_EQ(CGSNewConnection(nullptr, &connection), kCGErrorSuccess);
    int size = 0;
    ASSERT_EQ(CGSGetGlobalCursorDataSize(connection, &size), kCGErrorSuccess);
    ASSERT_EQ(size, 16);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    // stored goes in as the size of the buffer and comes back as the number of bytes written, here
    // 2 x 2 x 4 = 16.
    int stored = size, rowBytes = 0, depth = 0, components = 0, bits = 0;
    CGRect rect;
    CGPoint hot;
    ASSERT_EQ(
        CGSGetGlobalCursorData(connection, data.data(), &stored, &rowBytes, &rect, &hot, &depth, &components, &bits),
        kCGErrorSuccess);
    EXPECT_EQ(stored, 16);
    EXPECT_EQ(rowBytes, 8);
    EXPECT_TRUE(CGRectEqualToRect(rect, CGRectMake(0, 0, 2, 2)));
    EXPECT_TRUE(CGPointEqualToPoint(hot, CGPointMake(1, 0)));
    EXPECT_EQ(data, (std::vector<unsigned char>{0xFF, 0x11, 0x22, 0x33, 0, 0, 0, 0, 0x80, 0x40, 0x40, 0x40, 0xFF, 0xFF,
                                                0xFF, 0xFF}));
    // A buffer too small for the picture is refused, not overrun.
    std::vector<unsigned char> small(8, 0xEE);
    // The picture needs 16 bytes, so 8 must be refused before anything is written, which the
    // untouched marker bytes confirm.
    int smallSize = 8;
    EXPECT_NE(CGSGetGlobalCursorData(connection, small.data(), &smallSize, &rowBytes, &rect, &hot, &depth, &components,
                                     &bits),
              kCGErrorSuccess);
    EXPECT_EQ(small, std::vector<unsigned char>(8, 0xEE));
    EXPECT_EQ(CGSReleaseConnection(connection), kCGErrorSuccess);
}

TEST_F(DisplayLayerTest, MouseIsClampedTo16BitsAndKeptOnFailure)
{
    PlatformDisplay::Point p{0, 0};
    // Both values exceed a signed 16-bit coordinate and are held at its limits, 32767 and -32768,
    // instead of wrapping round.
    display->setPointer(70000, -40000);
    PlatformDisplay::GetMouse(&p);
    EXPECT_EQ(p.h, 32767);
    EXPECT_EQ(p.v, -32768);
    display->setPointer(-12, 34);
    PlatformDisplay::GetMouse(&p);
    EXPECT_EQ(p.h, -12);
    EXPECT_EQ(p.v, 34);
    // With pointer reads failing, p must keep -12, 34 from the previous call and not take the new
    // 1, 1.
    display->failPointer(true);
    display->setPointer(1, 1);
    PlatformDisplay::GetMouse(&p);
    EXPECT_EQ(p.h, -12);
    EXPECT_EQ(p.v, 34);
}

TEST_F(DisplayLayerTest, CursorStateCalls)
{
    // A new display starts with the cursor visible and not drawn in the frame buffer. Hiding it
    // must leave the second state at 0, which shows that the two are kept apart.
    EXPECT_EQ(CGCursorIsVisible(), 1);
    display->setCursorVisible(false);
    EXPECT_EQ(CGCursorIsVisible(), 0);
    EXPECT_EQ(CGCursorIsDrawnInFramebuffer(), 0);
    display->setCursorDrawnInFrameBuffer(true);
    EXPECT_EQ(CGCursorIsDrawnInFramebuffer(), 1);
}

}  // namespace
