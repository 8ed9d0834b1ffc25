/*
 * Checks VyrImage, a block of 4-byte pixels that is either allocated by the image or wrapped
 * around the caller's memory, along with the CoreGraphics and CoreVideo views made over it and the
 * VyrRect conversions. Most image cases build a tiny image, write known bytes through pixels() or
 * a wrapped array, run one operation and compare single pixels read back with pixelAt. Blending is
 * covered twice: a parameterised suite fixes the channel order for pairs of formats on one pixel,
 * and a clipping case uses a source whose colours encode coordinates, so each result shows which
 * source pixel landed there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/SetupException.h"
#include "foundation/VyrImage.h"

namespace {

// 4-byte pixels given as {b0, b1, b2, b3}.
using Px = std::vector<unsigned char>;

// Relies on rows being packed without padding: in a 5-wide image, pixel (1, 2) starts at byte (2 *
// 5 + 1) * 4 = 44. The column and row must lie inside the image.
Px pixelAt(const VyrImage& img, unsigned col, unsigned row)
{
    // The row is widened first so that the whole offset is computed in size_t rather than
    // unsigned.
    const unsigned char* p = img.pixels() + (static_cast<size_t>(row) * img.width() + col) * img.bytesPerPixel();
    return Px(p, p + 4);
}

// Steps by whole pixels, so value needs four bytes and the block a length that is a multiple of
// four.
void fill(VyrImage& img, const Px& value)
{
    for (size_t i = 0; i < img.byteCount(); i += 4)
        for (int b = 0; b < 4; ++b)
            img.pixels()[i + b] = value[b];
}

TEST(VyrImageTest, OwnedImageIsZeroedAndFreedWrappedImageIsNot)
{
    // A null block makes the image allocate its own memory; a non-null one, as further down, is
    // wrapped.
    VyrImage owned(3, 2, k32ARGBPixelFormat, 4, nullptr);
    EXPECT_TRUE(owned.isInitialised());
    EXPECT_TRUE(owned.ownsPixels());
    for (size_t i = 0; i < owned.byteCount(); ++i)
        EXPECT_EQ(owned.pixels()[i], 0);
    // Destroying also resets the object: the pointer becomes null and the width 0, so the state
    // can still be queried afterwards.
    owned.destroy();
    EXPECT_FALSE(owned.isInitialised());
    EXPECT_EQ(owned.pixels(), nullptr);
    EXPECT_EQ(owned.width(), 0u);

    std::vector<unsigned char> block(2 * 2 * 4, 7);
    {
        // The scope makes both the explicit destroy() and the destructor run before the block is
        // checked.
        VyrImage wrapped(2, 2, k32BGRAPixelFormat, 4, block.data());
        EXPECT_FALSE(wrapped.ownsPixels());
        EXPECT_EQ(wrapped.pixels(), block.data());
        wrapped.destroy();
    }
    // The block is still ours and intact (ASan would report a free of it).
    EXPECT_EQ(block[0], 7);

    // Width and height differ so that swapping them on the way in or out would show.
    tagVyrImageFormat format{4, 5, k32BGRAPixelFormat, 4};
    VyrImage fromFormat(&format);
    tagVyrImageFormat back{};
    fromFormat.getFormat(&back);
    EXPECT_EQ(back.width, 4u);
    EXPECT_EQ(back.height, 5u);
    EXPECT_EQ(back.pixelFormat, k32BGRAPixelFormat);
    EXPECT_EQ(back.bytesPerPixel, 4u);
    EXPECT_TRUE(fromFormat.ownsPixels());
}

TEST(VyrImageTest, CopyHasItsOwnBlockAndViews)
{
    std::vector<unsigned char> block(2 * 2 * 4, 9);
    VyrImage source(2, 2, k32ARGBPixelFormat, 4, block.data());
    // The source's context exists before the copy is made; a copy that took over the cached view
    // would then return this same pointer below.
    CGContextRef sourceContext = source.getCGContextRef();
    VyrImage copy(source);
    EXPECT_TRUE(copy.ownsPixels());
    EXPECT_NE(copy.pixels(), source.pixels());
    // Writing through the copy must leave the source's wrapped bytes at 9.
    copy.pixels()[0] = 1;
    EXPECT_EQ(block[0], 9);
    CGContextRef copyContext = copy.getCGContextRef();
    ASSERT_NE(copyContext, nullptr);
    EXPECT_NE(copyContext, sourceContext);
    EXPECT_EQ(CGBitmapContextGetData(copyContext), copy.pixels());
}

TEST(VyrImageTest, CoreGraphicsViewsDescribeThePixels)
{
    // Unequal sides tell width from height; a row is 5 * 4 = 20 bytes.
    VyrImage img(5, 3, k32ARGBPixelFormat, 4, nullptr);
    CGContextRef ctx = img.getCGContextRef();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(img.getCGContextRef(), ctx);  // cached
    EXPECT_EQ(CGBitmapContextGetData(ctx), img.pixels());
    EXPECT_EQ(CGBitmapContextGetWidth(ctx), 5u);
    EXPECT_EQ(CGBitmapContextGetHeight(ctx), 3u);
    EXPECT_EQ(CGBitmapContextGetBytesPerRow(ctx), 20u);
    EXPECT_EQ(CGBitmapContextGetBitsPerComponent(ctx), 8u);
    EXPECT_EQ(CGBitmapContextGetBitmapInfo(ctx), 8194u);
    EXPECT_STREQ(CGColorSpaceGetName(CGBitmapContextGetColorSpace(ctx)), kCGColorSpaceGenericRGB);

    CGImageRef image = img.getCGImageRef();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(img.getCGImageRef(), image);
    EXPECT_EQ(CGImageGetBitsPerPixel(image), 32u);
    EXPECT_EQ(CGImageGetBytesPerRow(image), 20u);
    EXPECT_EQ(CGImageGetBitmapInfo(image), 8194u);
    // The image's data provider points at the pixels themselves, so this view is no snapshot: it
    // depends on the block staying alive.
    EXPECT_EQ(CGDataProviderGetBytePointer(CGImageGetDataProvider(image)), img.pixels());

    // A new context may get the address of the released one, so only its existence is checked, not
    // that it differs from ctx.
    img.releaseCGContextRef();
    CGContextRef again = img.getCGContextRef();
    ASSERT_NE(again, nullptr);
}

TEST(VyrImageTest, PixelBufferViewIsCachedPerFormat)
{
    VyrImage img(4, 2, k32ARGBPixelFormat, 4, nullptr);
    // The format asked for differs from the image's own, yet the buffer's base address is the
    // image's block: the bytes are relabelled, not converted.
    CVPixelBufferRef bgra = img.getCVPixelBufferWithPixelFormat(k32BGRAPixelFormat);
    ASSERT_NE(bgra, nullptr);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(bgra), k32BGRAPixelFormat);
    EXPECT_EQ(CVPixelBufferGetBaseAddress(bgra), img.pixels());
    EXPECT_EQ(CVPixelBufferGetBytesPerRow(bgra), 16u);
    EXPECT_EQ(img.getCVPixelBufferWithPixelFormat(k32BGRAPixelFormat), bgra);
    // Without a format argument the cached buffer is returned, here BGRA although the image is
    // ARGB.
    EXPECT_EQ(img.getCVPixelBuffer(), bgra);

    // The cached BGRA buffer cannot serve this request, so the cache has to go by format and not
    // merely by a buffer being present.
    CVPixelBufferRef argb = img.getCVPixelBufferWithPixelFormat(k32ARGBPixelFormat);
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(argb), k32ARGBPixelFormat);

    VyrImage fresh(2, 2, k32BGRAPixelFormat, 4, nullptr);
    // No format has been asked for here, so the buffer takes the image's own.
    fresh.init();
    EXPECT_EQ(CVPixelBufferGetPixelFormatType(fresh.getCVPixelBuffer()), k32BGRAPixelFormat);
}

TEST(VyrImageTest, PixelBufferFailureThrowsSetupExceptionWithCodeZero)
{
    VyrImage empty;
    try {
        empty.init();
        // Reached only if init() returns normally; an exception of another type escapes the
        // handler and fails the test as well.
        FAIL() << "no exception";
    } catch (const SetupException& e) {
        EXPECT_EQ(e.code(), 0);
        EXPECT_STREQ(e.what(), "error creating new cv pixel buffer, errCode = 0");
    }
}

TEST(VyrImageTest, FlipReversesRowsIntoAnOwnedBlockAndDropsViews)
{
    // Each row is one pixel with its own value, so a single pixel tells which row it came from.
    unsigned char rows[3 * 4] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    VyrImage img(1, 3, k32ARGBPixelFormat, 4, rows);
    // Makes a view over the wrapped block before the flip, so a stale buffer would be caught by
    // the base address check at the end.
    img.getCVPixelBuffer();
    img.flipInPlace();
    EXPECT_TRUE(img.ownsPixels());
    EXPECT_NE(img.pixels(), rows);
    // Parentheses matter: Px(4, 3) is four bytes of value 3, while Px{4, 3} would be the two bytes
    // 4 and 3.
    EXPECT_EQ(pixelAt(img, 0, 0), Px(4, 3));
    EXPECT_EQ(pixelAt(img, 0, 1), Px(4, 2));
    EXPECT_EQ(pixelAt(img, 0, 2), Px(4, 1));
    EXPECT_EQ(rows[0], 1);  // the wrapped block is untouched
    // Views are made again over the new block.
    EXPECT_EQ(CVPixelBufferGetBaseAddress(img.getCVPixelBuffer()), img.pixels());
    EXPECT_EQ(CGBitmapContextGetData(img.getCGContextRef()), img.pixels());
}

TEST(VyrImageTest, SwapBytesReversesEveryPixel)
{
    VyrImage img(2, 2, k32ARGBPixelFormat, 4, nullptr);
    // Byte i holds i, so pixel (1, 1) starts at (1 * 2 + 1) * 4 = 12 and its bytes 12 to 15 must
    // come back as 15 to 12.
    for (size_t i = 0; i < img.byteCount(); ++i)
        img.pixels()[i] = static_cast<unsigned char>(i);
    img.swapBytes();
    EXPECT_EQ(pixelAt(img, 0, 0), (Px{3, 2, 1, 0}));
    EXPECT_EQ(pixelAt(img, 1, 1), (Px{15, 14, 13, 12}));
}

TEST(VyrImageTest, BlitOntoCopiesTheWholeBlock)
{
    VyrImage a(2, 1, k32ARGBPixelFormat, 4, nullptr);
    VyrImage b(2, 1, k32ARGBPixelFormat, 4, nullptr);
    fill(a, {1, 2, 3, 4});
    a.blitOnto(&b);
    // Pixel (1, 0) is the last one, so the copy must have reached the end of the block.
    EXPECT_EQ(pixelAt(b, 1, 0), (Px{1, 2, 3, 4}));
}

// One blend of a single source pixel over a single destination pixel. The bytes are in memory
// order, so the place of alpha and colours depends on the format beside them.
struct BlendCase {
    // Becomes the test's name suffix; GoogleTest needs it to be unique and made of letters, digits
    // or underscores.
    const char* name;
    uint32_t sourceFormat;
    Px source;
    uint32_t destFormat;
    Px dest;
    Px expected;
};

class AlphaBlitChannelTest : public ::testing::TestWithParam<BlendCase> {};

TEST_P(AlphaBlitChannelTest, BlendsEachChannelIntoItsPlace)
{
    const BlendCase& c = GetParam();
    VyrImage src(1, 1, c.sourceFormat, 4, nullptr);
    fill(src, c.source);
    VyrImage dst(1, 1, c.destFormat, 4, nullptr);
    fill(dst, c.dest);
    // Covers exactly the one pixel, so clipping plays no part in these cases.
    tagVyrRect rect = VyrRectCreate(0, 0, 1, 1);
    dst.alphaBlit(&src, &rect);
    EXPECT_EQ(pixelAt(dst, 0, 0), c.expected);
}

// An ARGB destination has alpha in byte 0 and colours in bytes 1 to 3; a BGRA one has the colours
// reversed in bytes 0 to 2 and alpha in byte 3. The destination's alpha is replaced by the
// source's, not blended: in "half" the 9 becomes 128.
INSTANTIATE_TEST_SUITE_P(
    Formats, AlphaBlitChannelTest,
    ::testing::Values(
        // Source 32: colours in bytes 0..2, alpha in byte 3.
        BlendCase{"opaque32onto32",
                  k32ARGBPixelFormat,
                  {10, 20, 30, 255},
                  k32ARGBPixelFormat,
                  {0, 1, 2, 3},
                  {255, 10, 20, 30}},
        BlendCase{"opaque32ontoBGRA",
                  k32ARGBPixelFormat,
                  {10, 20, 30, 255},
                  k32BGRAPixelFormat,
                  {0, 1, 2, 3},
                  {30, 20, 10, 255}},
        // Source 'RGBA': alpha in byte 0, colours in bytes 1..3.
        BlendCase{"opaqueRGBAonto32",
                  k32RGBAPixelFormat,
                  {255, 10, 20, 30},
                  k32ARGBPixelFormat,
                  {0, 1, 2, 3},
                  {255, 10, 20, 30}},
        BlendCase{"opaqueRGBAontoBGRA",
                  k32RGBAPixelFormat,
                  {255, 10, 20, 30},
                  k32BGRAPixelFormat,
                  {0, 1, 2, 3},
                  {30, 20, 10, 255}},
        // Alpha 0 keeps the destination colours and sets its alpha to 0.
        BlendCase{
            "transparent", k32ARGBPixelFormat, {10, 20, 30, 0}, k32BGRAPixelFormat, {40, 50, 60, 70}, {40, 50, 60, 0}},
        // (s*a + d*(255-a)) / 255 truncated: (200*128 + 100*127)/255 = 150.17.
        BlendCase{"half",
                  k32ARGBPixelFormat,
                  {200, 200, 200, 128},
                  k32ARGBPixelFormat,
                  {9, 100, 100, 100},
                  {128, 150, 150, 150}},
        // Any other pair of formats changes nothing.
        BlendCase{
            "unsupportedSource", k32BGRAPixelFormat, {10, 20, 30, 255}, k32ARGBPixelFormat, {1, 2, 3, 4}, {1, 2, 3, 4}},
        BlendCase{
            "unsupportedDest", k32ARGBPixelFormat, {10, 20, 30, 255}, k32RGBAPixelFormat, {1, 2, 3, 4}, {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<BlendCase>& info) { return std::string(info.param.name); });

// Source pixel (c, r) holds colour bytes {c, r, 77} and alpha 255.
VyrImage* makeSource(unsigned w, unsigned h)
{
    auto* src = new VyrImage(w, h, k32ARGBPixelFormat, 4, nullptr);
    for (unsigned r = 0; r < h; ++r)
        for (unsigned c = 0; c < w; ++c) {
            unsigned char* p = src->pixels() + (r * w + c) * 4;
            // Coordinates are narrowed to a byte, so they stay distinct only for sides up to 256.
            p[0] = static_cast<unsigned char>(c);
            p[1] = static_cast<unsigned char>(r);
            p[2] = 77;
            p[3] = 255;
        }
    // The caller gives this reference back with release() and must not delete the image itself.
    src->retain();
    return src;
}

TEST(VyrImageTest, AlphaBlitClipsAtTheEdges)
{
    VyrImage* src = makeSource(3, 3);
    {
        VyrImage dst(4, 4, k32ARGBPixelFormat, 4, nullptr);
        tagVyrRect outside = VyrRectCreate(10, 10, 3, 3);
        dst.alphaBlit(src, &outside);
        // Ends at x = -3 + 3 = 0, so it touches the left edge without covering a column.
        tagVyrRect negative = VyrRectCreate(-3, 0, 3, 3);
        dst.alphaBlit(src, &negative);
        for (size_t i = 0; i < dst.byteCount(); ++i)
            EXPECT_EQ(dst.pixels()[i], 0) << i;
    }
    {
        // Hanging over the left and top edges: the source's first column and
        // first row are cut off; source (1,1) lands at (0,0).
        VyrImage dst(4, 4, k32ARGBPixelFormat, 4, nullptr);
        tagVyrRect rect = VyrRectCreate(-1, -1, 3, 3);
        dst.alphaBlit(src, &rect);
        // The blend moves alpha to the front: source (1, 1) holds {1, 1, 77, 255} and arrives as
        // {255, 1, 1, 77}.
        EXPECT_EQ(pixelAt(dst, 0, 0), (Px{255, 1, 1, 77}));
        EXPECT_EQ(pixelAt(dst, 1, 0), (Px{255, 2, 1, 77}));
        EXPECT_EQ(pixelAt(dst, 1, 1), (Px{255, 2, 2, 77}));
        // The rectangle ends at -1 + 3 = 2, so column 2 and row 2 stay zero.
        EXPECT_EQ(pixelAt(dst, 2, 0), (Px{0, 0, 0, 0}));
        EXPECT_EQ(pixelAt(dst, 0, 2), (Px{0, 0, 0, 0}));
    }
    {
        // Hanging over the right and bottom edges.
        VyrImage dst(4, 4, k32ARGBPixelFormat, 4, nullptr);
        // Only columns 2 and 3 and row 3 are inside, so a 2 by 1 piece of the source's top row is
        // drawn.
        tagVyrRect rect = VyrRectCreate(2, 3, 3, 3);
        dst.alphaBlit(src, &rect);
        EXPECT_EQ(pixelAt(dst, 2, 3), (Px{255, 0, 0, 77}));
        EXPECT_EQ(pixelAt(dst, 3, 3), (Px{255, 1, 0, 77}));
        EXPECT_EQ(pixelAt(dst, 1, 3), (Px{0, 0, 0, 0}));
    }
    {
        // A rectangle larger than the source reads only the source's pixels.
        VyrImage dst(8, 8, k32ARGBPixelFormat, 4, nullptr);
        // Source columns and rows 0 to 2 land at 1 to 3; (4, 4) would need source pixel (3, 3),
        // which does not exist.
        tagVyrRect rect = VyrRectCreate(1, 1, 7, 7);
        dst.alphaBlit(src, &rect);
        EXPECT_EQ(pixelAt(dst, 3, 3), (Px{255, 2, 2, 77}));
        EXPECT_EQ(pixelAt(dst, 4, 4), (Px{0, 0, 0, 0}));
    }
    src->release();
}

TEST(VyrImageTest, WritePPMDumpsBytesOneToThree)
{
    VyrImage img(2, 1, k32ARGBPixelFormat, 4, nullptr);
    unsigned char* p = img.pixels();
    // The 255 in byte 0 of each pixel must not turn up among the written samples.
    p[0] = 255, p[1] = 1, p[2] = 2, p[3] = 3;
    p[4] = 255, p[5] = 4, p[6] = 5, p[7] = 6;
    // mkstemp overwrites the X characters in place, so the path has to be a writable array.
    char path[] = "/tmp/vyrimage-ppm-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed, since writePPM opens the file by path.
    close(fd);
    img.writePPM(path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "P3\n2 1\n255\n1 2 3 4 5 6 \n");
    unlink(path);
    img.writePPM("/nonexistent-folder/x.ppm");  // nothing, no crash
}

TEST(VyrRectTest, Conversions)
{
    tagVyrRect r = VyrRectCreate(10, 20, 30, 40);
    // The flipped y is 100 - 20 - 40 = 40; the same formula undoes it: 100 - 40 - 40 = 20.
    VyrRectConvertToBottomLeftOrigin(&r, 100);
    EXPECT_EQ(r.y, 40);
    VyrRectConvertToTopLeftOrigin(&r, 100);
    EXPECT_EQ(r.y, 20);

    Rect qt{};
    // A QuickTime Rect stores edges instead of a size: bottom is 20 + 40 = 60 and right is 10 + 30
    // = 40.
    VyrRectConvertToQTRect(&r, &qt);
    EXPECT_EQ(qt.top, 20);
    EXPECT_EQ(qt.left, 10);
    EXPECT_EQ(qt.bottom, 60);
    EXPECT_EQ(qt.right, 40);
    tagVyrRect back{};
    VyrRectCreateFromQTRect(&back, &qt);
    EXPECT_EQ(back.x, 10);
    EXPECT_EQ(back.y, 20);
    EXPECT_EQ(back.width, 30);
    EXPECT_EQ(back.height, 40);

    CGRect cg{};
    VyrRectConvertToCGRect(&r, &cg);
    EXPECT_TRUE(CGRectEqualToRect(cg, CGRectMake(10, 20, 30, 40)));
}

}  // namespace
