/*
 * Runs the compression strategies on small frames and checks the chunks they write. The path is
 * the same in most tests: setup with a format, a buffer sized by maxPayloadLength, compress, which
 * moves the output pointer past what it wrote, and a split of the used bytes into chunks. The
 * run-length output serves as the yardstick for the deflated output, and the decoder confirms
 * which rectangle was coded. Setup has to come before compress, and the format has to outlive the
 * strategies, since they hand back the very pointer they were given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <zlib.h>

#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "platform/foundation/PixelFormats.h"

namespace {

// One chunk without its 9-byte head; length is the number read from the head.
struct Chunk {
    uint32_t length;
    std::vector<uint8_t> bytes;
};

// A chunk is five tag bytes, a 4-byte length and that many bytes of body, so a body of 2 bytes
// makes a chunk of 11. The checks are EXPECT and not ASSERT because ASSERT needs a function that
// returns void.
std::vector<Chunk> parseChunks(const std::vector<uint8_t>& payload, size_t used)
{
    std::vector<Chunk> chunks;
    size_t pos = 0;
    // The loop ends at the used bytes, not at the vector's end, because the buffer is allocated
    // for the worst case.
    while (pos < used) {
        EXPECT_EQ(std::memcmp(payload.data() + pos, "DRDT\0", 5), 0);
        uint32_t len;
        // Copied with memcpy because pos + 5 need not be aligned for a 32-bit read.
        std::memcpy(&len, payload.data() + pos + 5, 4);
        chunks.push_back(
            {len, std::vector<uint8_t>(payload.begin() + long(pos) + 9, payload.begin() + long(pos + 9 + len))});
        pos += 9 + len;
    }
    // A wrong length in a head makes the walk overshoot, which shows here if it has not failed
    // before.
    EXPECT_EQ(pos, used);
    return chunks;
}

std::vector<uint8_t> runCompress(CompressionStrategy& s, VyrImage* current, VyrImage* previous,
                                 std::vector<CGRect> rects, bool key, size_t* used)
{
    std::vector<uint8_t> out(
        s.maxPayloadLength(unsigned(rects.size()), rects.data(), current->width(), current->height()));
    // compress advances p, so the distance from the start of the buffer is the payload's size. The
    // returned value is the number of rectangles handled.
    unsigned char* p = out.data();
    EXPECT_EQ(s.compress(current, previous, unsigned(rects.size()), rects.data(), key, &p), rects.size());
    *used = size_t(p - out.data());
    EXPECT_LE(*used, out.size());
    return out;
}

TEST(CompressionStrategy, TypesAndFormats)
{
    // Declared before the strategies, so it is destroyed after them.
    tagVyrImageFormat format{16, 8, k32BGRAPixelFormat, 4};
    std::unique_ptr<CompressionStrategy> def(CompressionStrategy::create());
    std::unique_ptr<CompressionStrategy> rle(DeltaRLEStrategy::create());
    std::unique_ptr<CompressionStrategy> jpeg(BlockJPEGWriterStrategy::create());
    def->setup(&format);
    rle->setup(&format);
    jpeg->setup(&format);
    // The default strategy is the deflating one, type 3.
    EXPECT_EQ(def->compressionType(), 3);
    EXPECT_EQ(rle->compressionType(), 2);
    EXPECT_EQ(jpeg->compressionType(), 5);
    EXPECT_EQ(def->imageFormat(), &format);
    EXPECT_EQ(rle->imageFormat(), &format);
    // The block JPEG strategy reports no format even after setup.
    EXPECT_EQ(jpeg->imageFormat(), nullptr);
}

// Type 3 chunks inflate to exactly the type 2 chunks of the same rectangles.
TEST(CompressionStrategy, ZlibChunksInflateToRunLengthChunks)
{
    tagVyrImageFormat format{64, 32, k32BGRAPixelFormat, 4};
    VyrImage previous(&format), current(&format);
    std::mt19937 rng(7);
    for (size_t i = 0; i < current.byteCount(); ++i)
        current.pixels()[i] = uint8_t(rng() % 3);
    std::unique_ptr<RectCompressionStrategy> rle(DeltaRLEStrategy::create());
    std::unique_ptr<RectCompressionStrategy> zlib(DeltaRLEZlibStrategy::create());
    rle->setup(&format);
    zlib->setup(&format);
    // Position and size are truncated each on its own: 20.9 + 30.2 would end at column 51, but 20
    // + 30 ends at 50.
    const std::vector<CGRect> rects = {CGRectMake(0, 0, 10, 5), CGRectMake(20.9f, 3.5f, 30.2f, 20.7f)};
    size_t usedRle = 0, usedZlib = 0;
    const auto a = runCompress(*rle, &current, &previous, rects, false, &usedRle);
    const auto b = runCompress(*zlib, &current, &previous, rects, false, &usedZlib);
    const auto ca = parseChunks(a, usedRle), cb = parseChunks(b, usedZlib);
    ASSERT_EQ(ca.size(), 2u);
    ASSERT_EQ(cb.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // The 16 spare bytes let a stream that is too long inflate and fail the comparison with
        // its contents, instead of failing for lack of room.
        std::vector<uint8_t> inflated(ca[i].length + 16);
        // uncompress reads the capacity from len and leaves the real size in it.
        uLongf len = uLongf(inflated.size());
        ASSERT_EQ(uncompress(inflated.data(), &len, cb[i].bytes.data(), cb[i].length), Z_OK);
        inflated.resize(len);
        EXPECT_EQ(inflated, ca[i].bytes);
    }
    // The second rectangle is truncated toward zero: (20, 3, 30, 20).
    VyrImage decoded(&format);
    // The decoder returns the bytes it consumed, so equality means that the stream fits this
    // rectangle and ends with the chunk.
    EXPECT_EQ(
        DeltaRLE::decompress32(decoded.pixels(), ca[1].bytes.data(), ca[1].length, 64, 32, 20, 3, 30, 20, 0x00FFFFFF),
        int(ca[1].length));
}

// Key frames of regions narrower than six pixels code to more than
// width x height x 4 bytes; the strategies' buffers hold them.
TEST(CompressionStrategy, NarrowKeyFramesFitTheBuffers)
{
    // At width 5 a row is a literal of three (2 + 9 bytes), two runs of one (4 + 4) and a line or
    // picture end (2): 21 bytes against 20 raw. At width 1 it is 6 against 4.
    for (uint32_t width : {1u, 2u, 5u}) {
        tagVyrImageFormat format{width, 64, k32BGRAPixelFormat, 4};
        VyrImage current(&format);
        for (size_t i = 0; i < current.byteCount(); ++i)
            current.pixels()[i] = uint8_t(i * 37);
        for (bool zlib : {false, true}) {
            // The cast gives both arms of the conditional the same type.
            std::unique_ptr<RectCompressionStrategy> s(
                zlib ? static_cast<RectCompressionStrategy*>(DeltaRLEZlibStrategy::create())
                     : DeltaRLEStrategy::create());
            s->setup(&format);
            size_t used = 0;
            const auto out = runCompress(*s, &current, nullptr, {CGRectMake(0, 0, float(width), 64)}, true, &used);
            // Deflating may shrink the stream below the raw size, so only the plain coder is held
            // to this.
            if (!zlib) {
                EXPECT_GT(used, size_t(width) * 64 * 4);
            }
        }
    }
}

TEST(CompressionStrategy, RectanglesOutsideTheFrameAreClipped)
{
    tagVyrImageFormat format{10, 10, k32BGRAPixelFormat, 4};
    VyrImage previous(&format), current(&format);
    std::memset(current.pixels(), 0x55, current.byteCount());
    std::unique_ptr<RectCompressionStrategy> s(DeltaRLEStrategy::create());
    s->setup(&format);
    size_t used = 0;
    // The first rectangle is larger than the frame on all sides, the second lies outside it and
    // the third has a negative width. The last two still get a chunk each, holding just the end of
    // picture, so chunks and rectangles keep the same count and order.
    const auto out =
        runCompress(*s, &current, &previous,
                    {CGRectMake(-5, -5, 1000, 1000), CGRectMake(50, 50, 3, 3), CGRectMake(2, 2, -4, 3)}, false, &used);
    const auto chunks = parseChunks(out, used);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].bytes, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(chunks[2].bytes, (std::vector<uint8_t>{0, 1}));
}

TEST(CompressionStrategy, BlockJPEGWritesEmptyChunks)
{
    tagVyrImageFormat format{10, 10, k32BGRAPixelFormat, 4};
    VyrImage current(&format);
    std::unique_ptr<RectCompressionStrategy> s(BlockJPEGWriterStrategy::create());
    s->setup(&format);
    std::vector<uint8_t> out(32, 0xEE);
    unsigned char* p = out.data();
    CGRect rect = CGRectMake(0, 0, 10, 10);
    EXPECT_EQ(s->compress(&current, nullptr, 1, &rect, true, &p), 1u);
    // Only the head is written, with a length of 0, and the rectangle still counts as handled.
    EXPECT_EQ(p - out.data(), 9);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9),
              (std::vector<uint8_t>{'D', 'R', 'D', 'T', 0, 0, 0, 0, 0}));
}

}  // namespace
