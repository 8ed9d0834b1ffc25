/*
 * Gives a CSWFWriter two frames that differ in chosen pixels and checks the box of change, the
 * regions it is split into and the bitmaps made from them. Frames builds the pair and load() hands
 * it over; FindRectanglesOfChange must run before the regions are read or CreateSWFBitmap is
 * called. The last two tests bypass this path and check the row copy and the pixel conversion on
 * their own. Test coordinates count from the top of the image while the buffers start with the
 * bottom row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "swf/SWFWriter.h"

namespace {

// Two frames of one size and depth, bottom row first; changes are made in
// image coordinates (row 0 at the top).
class Frames {
public:
    Frames(int width, int height, int bitCount) : m_width(width), m_height(height), m_pixelBytes(bitCount / 8)
    {
        m_header = tagBITMAPINFOHEADER{};
        m_header.biSize = 40;
        m_header.biWidth = width;
        m_header.biHeight = height;
        m_header.biPlanes = 1;
        m_header.biBitCount = static_cast<uint16_t>(bitCount);
        // Rows are stored without padding. Bitmap rows are normally aligned to 4 bytes, so a
        // 16-bit frame needs an even width for this size to agree with that layout.
        m_header.biSizeImage = static_cast<uint32_t>(width * height * m_pixelBytes);
        // All zero, like the previous frame made in load(), so only pixels passed to change()
        // differ.
        m_current.assign(m_header.biSizeImage, 0);
    }
    // Sets every byte of the pixel. A value of 0 would equal the previous frame and count as no
    // change.
    void change(int x, int y, uint8_t value = 0x55)
    {
        std::memset(&m_current[offset(x, y)], value, static_cast<size_t>(m_pixelBytes));
    }
    size_t offset(int x, int y) const
    {
        // Turns the image row into a memory row: in an 8 x 6 frame at 32 bits, (0, 4) lies in
        // memory row 6 - 1 - 4 = 1, at byte 32.
        return (static_cast<size_t>(m_height - 1 - y) * m_width + x) * static_cast<size_t>(m_pixelBytes);
    }
    // Hands a zeroed previous frame to the writer.
    void load(CSWFWriter& writer)
    {
        auto* previous = new unsigned char[m_header.biSizeImage]();
        // The writer gets a pointer into m_current, not a copy made here, so this object has to
        // outlive the writer's use of it. The tests declare it before the writer for that reason
        // to hold.
        writer.SetFrameState(m_header, m_current.data(), previous);
    }
    std::vector<uint8_t>& current() { return m_current; }
    tagBITMAPINFOHEADER m_header;

private:
    int m_width, m_height, m_pixelBytes;
    std::vector<uint8_t> m_current;
};

// Right and bottom are exclusive: a single pixel at (0, 0) is {0, 0, 1, 1}.
struct Box {
    int left, top, right, bottom;
};

// Keeps the writer's order, so comparing with an expected list checks the order of the regions
// too.
std::vector<Box> regionsOf(const CSWFWriter& writer)
{
    std::vector<Box> out;
    for (int i = 0; i < writer.RegionCount(); ++i) {
        const CRect& r = writer.Region(i);
        out.push_back({r.left, r.top, r.right, r.bottom});
    }
    return out;
}

bool operator==(const Box& a, const Box& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

TEST(SwfRegions, BoxesSplitIntoQuadrantsOnlyWhenLargeInOneDirectionAndThickInBoth)
{
    struct Case {
        const char* name;
        Box changed;  // two opposite corners are changed
        int regions;
    };
    // The cases pin both limits: 96 is still whole while 97 is split, and a thickness of 4
    // prevents a split while 5 allows it. Only two opposite corners change, so a split box gives
    // two regions, the other two quadrants being empty.
    const Case cases[] = {
        {"96 x 96 stays one", {10, 10, 106, 106}, 1},
        {"97 x 10 is split", {10, 10, 107, 20}, 2},
        {"200 x 4 is not split", {0, 0, 200, 4}, 1},
        {"5 x 97 is split", {3, 3, 8, 100}, 2},
    };
    for (const Case& c : cases) {
        Frames frames(256, 128, 32);
        frames.change(c.changed.left, c.changed.top);
        // The box's right and bottom are exclusive, so the last changed pixel is one less in each
        // direction.
        frames.change(c.changed.right - 1, c.changed.bottom - 1);
        CSWFWriter writer;
        frames.load(writer);
        ASSERT_TRUE(writer.FindRectanglesOfChange()) << c.name;
        const _RECT& box = writer.ChangeRect();
        EXPECT_EQ(box.left, c.changed.left) << c.name;
        EXPECT_EQ(box.top, c.changed.top) << c.name;
        EXPECT_EQ(box.right, c.changed.right) << c.name;
        EXPECT_EQ(box.bottom, c.changed.bottom) << c.name;
        EXPECT_EQ(writer.RegionCount(), c.regions) << c.name;
    }
}

TEST(SwfRegions, OppositeCornersGiveTwoOnePixelRegions)
{
    Frames frames(640, 480, 32);
    frames.change(0, 0);
    frames.change(639, 479);
    CSWFWriter writer;
    frames.load(writer);
    ASSERT_TRUE(writer.FindRectanglesOfChange());
    // The full-frame box is split and each quadrant shrinks to its changed pixel. At 32 bits the
    // odd 1 x 1 size is kept.
    const std::vector<Box> expected = {{0, 0, 1, 1}, {639, 479, 640, 480}};
    EXPECT_EQ(regionsOf(writer), expected);
    ASSERT_TRUE(writer.CreateSWFBitmap());
    EXPECT_EQ(writer.Slot(0).width, 1);
    EXPECT_EQ(writer.Slot(1).height, 1);
}

TEST(SwfRegions, NoChangeFindsNothing)
{
    Frames frames(64, 64, 32);
    CSWFWriter writer;
    frames.load(writer);
    EXPECT_FALSE(writer.FindRectanglesOfChange());
    EXPECT_EQ(writer.RegionCount(), 0);
}

TEST(SwfRegions, SixteenBitRegionsBecomeEvenInsideTheFrame)
{
    struct Case {
        const char* name;
        Box changed;
        Box expected;
    };
    // In the first case 3 x 3 becomes 4 x 4. In the second, the right edge 64 is already the
    // frame's width, so the left moves from 61 to 60, while the height still grows downwards from
    // 1 to 2.
    const Case cases[] = {
        {"odd box grows right and down", {10, 10, 13, 13}, {10, 10, 14, 14}},
        {"box at the right edge grows left", {61, 5, 64, 6}, {60, 5, 64, 7}},
        {"box ending at width - 1 at the left edge stays odd", {0, 0, 63, 2}, {0, 0, 63, 2}},
    };
    for (const Case& c : cases) {
        Frames frames(64, 32, 16);
        frames.change(c.changed.left, c.changed.top);
        frames.change(c.changed.right - 1, c.changed.bottom - 1);
        CSWFWriter writer;
        frames.load(writer);
        ASSERT_TRUE(writer.FindRectanglesOfChange()) << c.name;
        ASSERT_EQ(writer.RegionCount(), 1) << c.name;
        ASSERT_TRUE(writer.CreateSWFBitmap()) << c.name;
        // Compared only after CreateSWFBitmap, so the expected boxes describe the regions as that
        // call leaves them.
        EXPECT_EQ(regionsOf(writer)[0], c.expected) << c.name;
    }
}

// Several regions at 16 bits: the left edge of a region never goes below 0
// and every region is even.
TEST(SwfRegions, SixteenBitQuadrantsKeepTheirLowerBound)
{
    Frames frames(200, 200, 16);
    frames.change(0, 0);      // top-left quadrant: a 1 x 1 box at the frame's left edge
    // This one-pixel box spans 199 to 200 and cannot grow to the right, so it can only become even
    // by moving its left edge.
    frames.change(199, 150);  // bottom-right quadrant, at the right edge
    CSWFWriter writer;
    frames.load(writer);
    ASSERT_TRUE(writer.FindRectanglesOfChange());
    ASSERT_EQ(writer.RegionCount(), 2);
    ASSERT_TRUE(writer.CreateSWFBitmap());
    for (const Box& b : regionsOf(writer)) {
        EXPECT_GE(b.left, 0);
        EXPECT_GE(b.top, 0);
        EXPECT_LE(b.right, 200);
        EXPECT_LE(b.bottom, 200);
        EXPECT_EQ((b.right - b.left) % 2, 0);
        EXPECT_EQ((b.bottom - b.top) % 2, 0);
    }
}

TEST(SwfRegions, AFullWidthSectionIsTheFramesRowsUnchanged)
{
    Frames frames(8, 6, 32);
    // The frame has 8 * 6 * 4 = 192 bytes, fewer than 256, so no value repeats and a copy from a
    // wrong offset cannot match.
    for (size_t i = 0; i < frames.current().size(); ++i)
        frames.current()[i] = static_cast<uint8_t>(i);
    CSWFWriter writer;
    // Filled in by CopyBitmapSection with memory that the caller has to release with delete[].
    unsigned char* copy = nullptr;
    const CRect rows(0, 2, 8, 5);  // image rows 2..4
    const int allocated = writer.CopyBitmapSection(frames.current().data(), &copy, &frames.m_header, rows, 1);
    ASSERT_GT(allocated, 0);
    // Memory rows 6 - 5 = 1 to 3.
    EXPECT_EQ(std::memcmp(copy, frames.current().data() + frames.offset(0, 4), 3 * 8 * 4), 0);
    delete[] copy;
}

TEST(SwfRegions, ConversionTurnsRowsTopDownAndSwapsBgraToArgb)
{
    // 2 x 2, bottom row first: bottom row pixels 1, 2; top row 3, 4.
    std::vector<uint8_t> pixels = {1, 0, 0, 9, 2, 0, 0, 9, 3, 0, 0, 9, 4, 0, 0, 9};
    tagBITMAPINFOHEADER header{};
    header.biWidth = 2;
    header.biHeight = 2;
    header.biBitCount = 32;
    header.biSizeImage = 16;
    std::vector<unsigned char> buffer(64);
    SwfBitmap slot;
    EXPECT_EQ(CSWFHelper::ConvertToSwfBitmap(pixels.data(), &header, &slot), 0);  // no pixel buffer
    slot.pixels = buffer.data();
    ASSERT_EQ(CSWFHelper::ConvertToSwfBitmap(pixels.data(), &header, &slot), 1);
    EXPECT_EQ(slot.dataSize, 16);
    // Pixel 3 starts the top row, which now comes first. A row takes 2 * 4 = 8 bytes, so the
    // bottom row begins at index 8 with pixel 1.
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(buffer[8], 1);
    // Works in place on the slot's buffer. The source's fourth byte, 9, is not carried over; the
    // alpha becomes 0xFF.
    EXPECT_EQ(CSWFHelper::SwapBitsInBitmap(&slot), 2);
    // (B, G, R, A) = (3, 0, 0, 9) becomes (0xFF, R, G, B).
    EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4)), (std::vector<uint8_t>{0xFF, 0, 0, 3}));
}
