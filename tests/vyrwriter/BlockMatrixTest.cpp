// Block change matrices, block operations, the JPEG helper and the block-JPEG
// payload: bit order, block image layout and payload bytes against golden
// values, packing and restoring, and pictures that do not fit their buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "VyrWriter/Source/BlockJPEGPayload.h"
#include "VyrWriter/Source/BlockMatrix.h"
#include "VyrWriter/Source/BlockUtil.h"
#include "VyrWriter/Source/JPEGHelper.h"
#include "foundation/VyrException.h"
#include "platform/ipp/JPEGCodec.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

// A frame of w x h 4-byte pixels whose every pixel differs from its
// neighbours, so that misplaced rows or columns show.
std::vector<uint8_t> frame(int w, int h, uint32_t seed)
{
    // The casts come before the products, so the size is computed in size_t and not in int.
    std::vector<uint8_t> f(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < f.size() / 4; ++i) {
        // The odd multiplier makes the word differ for each index below 2^32, with wrap-around
        // being defined for unsigned values. The seed adds one constant to the whole frame, so
        // frames of seeds 100 apart differ at each pixel by 100 * 40503.
        const uint32_t v = uint32_t(i) * 2654435761u + seed * 40503u;
        std::memcpy(&f[i * 4], &v, 4);
    }
    return f;
}

// Pixel (x, y) of a frame of width w.
const uint8_t* at(const std::vector<uint8_t>& f, int w, int x, int y)
{
    // The offset counts pixels first and then bytes: in a frame 48 wide, pixel (32, 16) is at (16
    // * 48 + 32) * 4 = 3200. There is no bounds check, so x must stay below w and y below the
    // height.
    return f.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
}

// Both strides are in bytes and may differ, so a tightly packed block (stride 64) can be compared
// with one still inside a frame (stride w * 4). Only the 64 bytes of 16 pixels are compared in
// each row; what lies between rows is ignored.
bool sameBlock16(const uint8_t* a, int strideA, const uint8_t* b, int strideB)
{
    for (int r = 0; r < 16; ++r)
        if (std::memcmp(a + size_t(r) * size_t(strideA), b + size_t(r) * size_t(strideB), 64) != 0)
            return false;
    return true;
}

// Takes a copy of the whole buffer, padding bits of the last byte included, so a comparison with
// golden bytes also pins the padding.
std::vector<uint8_t> bitsOf(const BitMatrix& m)
{
    return std::vector<uint8_t>(m.bits(), m.bits() + m.bufferSizeInBytes());
}

}  // namespace

// Bits are numbered row by row, y * width + x, and fill each byte from its lowest bit. The steps
// build on each other, so a new step has to fit the bits left by those before it.
TEST(BitMatrix, BitOrderAndSize)
{
    BitMatrix m(3, 3);
    // Nine bits round up to two bytes.
    EXPECT_EQ(m.bufferSizeInBytes(), 2);
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0, 0}));
    m.setBit(2, 2);  // bit 8: bit 0 of byte 1
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0x00, 0x01}));
    m.setBit(1, 0);
    m.setBit(0, 1);  // bit 3
    // Pixel (1, 0) is bit 1 and (0, 1) is bit 3: 0x02 + 0x08 = 0x0A.
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0x0A, 0x01}));
    EXPECT_TRUE(m.isBitSet(0, 1));
    EXPECT_FALSE(m.isBitSet(1, 1));
    EXPECT_EQ(m.countSetBits(), 3);
    m.clearBit(1, 0);
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0x08, 0x01}));
    m.setAllBits();
    // Whole bytes are filled, so the seven padding bits of the second byte are set too; the count
    // below must still stop at nine.
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(m.countSetBits(), 9) << "padding bits are not blocks";
    m.clearMatrix();
    EXPECT_EQ(bitsOf(m), (std::vector<uint8_t>{0, 0}));
}

TEST(BlockUtil, RangesAndCounts)
{
    int bx, by, nx, ny;
    // The rectangle covers columns 20 to 49, that is blocks 20 / 16 = 1 to 49 / 16 = 3, and rows 0
    // to 15. Its bottom edge at 16 is exclusive and must not bring in a second block row.
    BlockUtil::calculateBlockRangeThatIntersectsRect(16, 20, 0, 30, 16, &bx, &by, &nx, &ny);
    EXPECT_EQ(bx, 1);
    EXPECT_EQ(by, 0);
    EXPECT_EQ(nx, 3);
    EXPECT_EQ(ny, 1);
    // Rows 17 to 31 lie inside block row 1: a start off the block grid with an end exactly on it
    // still gives one block.
    BlockUtil::calculateBlockRangeThatIntersectsRect(16, 16, 17, 1, 15, &bx, &by, &nx, &ny);
    EXPECT_EQ(bx, 1);
    EXPECT_EQ(by, 1);
    EXPECT_EQ(nx, 1);
    EXPECT_EQ(ny, 1);
    EXPECT_EQ(BlockUtil::numBlocksNeededForPixels(33, 16), 3);
    EXPECT_EQ(BlockUtil::numBlocksNeededForPixels(32, 16), 2);
    EXPECT_EQ(divideIntegersAndRoundUp(1, 8), 1);
    EXPECT_EQ(BlockMatrix::blockMaskImageNumXBlocks(), 2);
    // A block takes 16 * 16 * 4 = 1024 bytes and the image is two blocks wide, so three blocks
    // need two full rows, as many bytes as four.
    EXPECT_EQ(BlockMatrix::blockImageBytes(3), 4u * 1024u);
    EXPECT_EQ(BlockMatrix::blockImageBytes(4), 4u * 1024u);
    EXPECT_EQ(BlockMatrix::blockImageBytes(0), 0u);
}

TEST(BlockUtil, CompareCopyFillAndFlip)
{
    const int w = 48, h = 32;
    auto a = frame(w, h, 1);
    auto b = a;
    b[(size_t(20) * w + 40) * 4 + 2] ^= 1;  // one byte of block (2, 1) of 16, (5, 2) of 8
    EXPECT_TRUE(BlockUtil::blockEqual16x16(a.data(), b.data(), w, 1, 1));
    EXPECT_FALSE(BlockUtil::blockEqual16x16(a.data(), b.data(), w, 2, 1));
    EXPECT_TRUE(BlockUtil::blockEqual8x8(a.data(), b.data(), w, 4, 2));
    EXPECT_FALSE(BlockUtil::blockEqual8x8(a.data(), b.data(), w, 5, 2));
    EXPECT_FALSE(BlockUtil::blockEqualGeneric(a.data(), b.data(), w, 1, 0, 32));
    // Columns 0 to 31 leave out the changed column 40, so this block is still equal.
    EXPECT_TRUE(BlockUtil::blockEqualGeneric(a.data(), b.data(), w, 0, 0, 32));

    uint8_t packed[16 * 64];
    BlockUtil::blockCopy16x16(packed, a.data(), w, 2, 1);
    // Block (2, 1) begins at pixel (32, 16); the copy has its rows 64 bytes apart with no gap.
    EXPECT_TRUE(sameBlock16(packed, 64, at(a, w, 32, 16), w * 4));
    uint8_t small[8 * 32];
    // This copy works on blocks of 8 x 8 pixels: block (3, 2) begins at pixel (24, 16) and packs
    // into eight rows of 32 bytes.
    BlockUtil::blockCopy(small, a.data(), w, 3, 2);
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(std::memcmp(small + r * 32, at(a, w, 24, 16 + r), 32), 0);

    std::vector<uint8_t> flipped(a.size(), 0);
    // Source block (0, 1) lands in block (2, 0) with its rows reversed: target row 0 holds source
    // row 31, and target row 15 holds source row 16.
    BlockUtil::blockCopyAndFlip16x16(a.data(), w * 4, 0, 1, flipped.data(), w * 4, 2, 0);
    for (int r = 0; r < 16; ++r)
        EXPECT_EQ(std::memcmp(at(flipped, w, 32, r), at(a, w, 0, 16 + 15 - r), 64), 0) << r;

    // The fill changes the frame in place, so checks that need the original pixels of this block
    // have to come before it.
    BlockUtil::fillBlock(1, 0, 16, a.data(), w, 0x5A);
    EXPECT_TRUE(BlockUtil::isBlockFilledWithValue(1, 0, 16, a.data(), w, 0x5A));
    EXPECT_FALSE(BlockUtil::isBlockFilledWithValue(0, 0, 16, a.data(), w, 0x5A));
    EXPECT_EQ(BlockUtil::imagePointerWithBlockOffset(a.data(), w, 1, 1, 16), at(a, w, 16, 16));

    // Three full-size one-byte planes.
    std::vector<uint8_t> y(size_t(16) * 16 * 3, 7), z = y;
    EXPECT_TRUE(BlockUtil::blockEqual8x8_YUV(y.data(), z.data(), 16, 16, 1, 1));
    // The third plane starts at byte 512, so this is byte 512 + 9 * 16 + 9 = 665. The first two
    // planes stay equal, which shows that the comparison goes on to the last plane.
    z[size_t(16) * 16 * 2 + 9 * 16 + 9] = 8;  // third plane, block (1, 1)
    EXPECT_FALSE(BlockUtil::blockEqual8x8_YUV(y.data(), z.data(), 16, 16, 1, 1));
    EXPECT_TRUE(BlockUtil::blockEqual8x8_YUV(y.data(), z.data(), 16, 16, 0, 1));
}

// Three changed blocks pack into a 32 x 32 block image: blocks 0 and 1 side
// by side in the top half, block 2 at the left of the bottom half.
TEST(BlockMatrix, PackingLayoutAndRestore)
{
    const int w = 64, h = 48;  // 4 x 3 blocks
    const auto previous = frame(w, h, 1);
    auto current = previous;
    // Pairs of block column and row, in the order of their bits (row * 4 + column: 3, 5, 10). The
    // block image is packed in that order, so the layout checks below depend on it.
    const int changed[][2] = {{3, 0}, {1, 1}, {2, 2}};
    // One flipped bit at pixel (7, 5) of a block is enough to make the whole block count as
    // changed.
    for (const auto& c : changed)
        current[(size_t(c[1] * 16 + 5) * w + size_t(c[0] * 16 + 7)) * 4] ^= 0x80;

    BlockMatrix m(4, 3);
    // All twelve bits start set; the call below leaves just those of the changed blocks.
    m.bits().setAllBits();
    // Room for all twelve blocks, since the number of changed ones is known only after the call.
    // The 0xEE filling shows which bytes were left unwritten.
    std::vector<uint8_t> image(BlockMatrix::blockImageBytes(12), 0xEE);
    ASSERT_EQ(m.createBlockMaskImageWithFrames(image.data(), current.data(), previous.data(), w, h), 3);
    // Bits 3, 5 and 10 of 12.
    EXPECT_EQ(bitsOf(m.bits()), (std::vector<uint8_t>{0x28, 0x04}));
    // The block image is 32 pixels wide, so its rows are 128 bytes apart; the second block starts
    // 64 bytes in and the third after 16 full rows.
    EXPECT_TRUE(sameBlock16(image.data(), 128, at(current, w, 48, 0), w * 4));
    EXPECT_TRUE(sameBlock16(image.data() + 64, 128, at(current, w, 16, 16), w * 4));
    EXPECT_TRUE(sameBlock16(image.data() + 16 * 128, 128, at(current, w, 32, 32), w * 4));
    EXPECT_EQ(image[16 * 128 + 64], 0xEE) << "the right half of the last block row holds no block";

    // The target starts as zeros, so the restore must also fill in the unchanged blocks from the
    // previous frame, not just place the changed ones.
    std::vector<uint8_t> restored(previous.size());
    m.restoreImage16x16(restored.data(), previous.data(), w, h, image.data());
    EXPECT_EQ(restored, current);

    // The same through the temporary-image operation, and a frame compared
    // with itself.
    BlockMatrix t(4, 3);
    // Filled with the same 0xEE as the first image, so that comparing the whole buffers also
    // covers the bytes that no block was written to.
    std::vector<uint8_t> image2(image.size(), 0xEE);
    EXPECT_EQ(t.calculateFromImagesAndCreateTemporaryImage16x16(current.data(), previous.data(), w, image2.data()), 3);
    EXPECT_EQ(bitsOf(t.bits()), bitsOf(m.bits()));
    EXPECT_EQ(image2, image);
    // The matrix already holds the result here, so this checks that a second calculation gives the
    // same bits again.
    t.calculateFromImages16x16(current.data(), previous.data(), w);
    EXPECT_EQ(bitsOf(t.bits()), bitsOf(m.bits()));
    BlockMatrix eights(8, 6);
    eights.calculateFromImages8x8(current.data(), previous.data(), w);
    // The changed pixel (7, 5) of a 16 x 16 block lies in its upper left 8 x 8 quarter, so there
    // are still three changed blocks, at doubled coordinates: (3, 0) becomes (6, 0) and (2, 2)
    // becomes (4, 4).
    EXPECT_EQ(eights.bits().countSetBits(), 3);
    EXPECT_TRUE(eights.bits().isBitSet(6, 0));
    EXPECT_TRUE(eights.bits().isBitSet(4, 4));

    BlockMatrix same(4, 3);
    same.bits().setAllBits();
    // With nothing changed the call must return 0 and clear all the bits that were set before it.
    EXPECT_EQ(same.createBlockMaskImageWithFrames(image.data(), previous.data(), previous.data(), w, h), 0);
    EXPECT_EQ(bitsOf(same.bits()), (std::vector<uint8_t>{0, 0}));
}

// A random mask over a frame of an odd block count, every block changed: the
// block image of an even block count takes them all (the sanitizer build
// checks the bounds), and restoring gives the frame back.
TEST(BlockMatrix, RandomMasksRoundTrip)
{
    const int w = 80, h = 48;  // 5 x 3 = 15 blocks
    std::mt19937 rng(9);
    for (int round = 0; round < 20; ++round) {
        const auto previous = frame(w, h, uint32_t(round));
        auto current = frame(w, h, uint32_t(round + 100));
        // Copies about half the blocks back from the previous frame, which makes them unchanged.
        // Round 0 copies none, so it is the full case of 15 changed blocks.
        for (int b = 0; b < 15; ++b)
            if (round > 0 && rng() % 2)
                for (int r = 0; r < 16; ++r)
                    std::memcpy(&current[(size_t((b / 5) * 16 + r) * w + size_t(b % 5) * 16) * 4],
                                at(previous, w, (b % 5) * 16, (b / 5) * 16 + r), 64);
        BlockMatrix m(5, 3);
        m.bits().setAllBits();
        // Fifteen blocks take eight rows of two, so the buffer is 16 * 1024 bytes, the last block
        // being spare.
        std::unique_ptr<uint8_t[]> image(new uint8_t[BlockMatrix::blockImageBytes(15)]);
        const int count = m.createBlockMaskImageWithFrames(image.get(), current.data(), previous.data(), w, h);
        // The returned count and the bits left set must agree, because restoring walks the bits to
        // find the blocks in the image.
        EXPECT_EQ(count, m.bits().countSetBits());
        if (round == 0) {
            EXPECT_EQ(count, 15);
        }
        std::vector<uint8_t> restored(previous.size());
        m.restoreImage16x16(restored.data(), previous.data(), w, h, image.get());
        ASSERT_EQ(restored, current) << "round " << round;
    }
}

TEST(JPEGHelper, SamplingNames)
{
    const struct {
        int code;
        const char* name;
    } cases[] = {{0, "444"}, {1, "422"}, {2, "244"}, {3, "411"}, {9, "Unknown sampling"}, {-1, "Unknown sampling"}};
    // Codes outside the table, negative ones included, give a fixed text.
    for (const auto& c : cases)
        EXPECT_STREQ(JPEGHelper::strFromJSS(c.code), c.name);
    EXPECT_EQ(JPEGHelper::bytesPerPixelForFormat(0), 3);
    EXPECT_EQ(JPEGHelper::bytesPerPixelForFormat(3), 4);
    // Format 4 has no pixel size; decompress refuses the same number in the next test.
    EXPECT_EQ(JPEGHelper::bytesPerPixelForFormat(4), 0);
    EXPECT_EQ(JPEGHelper::bytesPerPixelForFormat(-2), 0);
}

// A 32 x 16 BGRA block image at quality 100 decodes back to a 32 x 16
// picture of the same colours; every sampling the codec takes gives the
// picture's size back; each pixel format puts the channels in its order.
TEST(JPEGHelper, EncodeAndDecode)
{
    std::vector<uint8_t> pixels(32 * 16 * 4);
    // i counts bytes: i / 4 % 32 is the column and i / 128 the row. Blue reaches 20 + 31 * 6 = 206
    // and green 40 + 15 * 9 = 175, so neither wraps and the gradients stay smooth enough for the
    // tight tolerance.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = uint8_t(20 + (i / 4) % 32 * 6);   // B
        pixels[i + 1] = uint8_t(40 + (i / 128) * 9);  // G
        pixels[i + 2] = 200;                          // R
        pixels[i + 3] = 255;
    }
    std::vector<uint8_t> buffer(32 * 16 * 4);
    // Sampling 0 is "444", which keeps colour at full resolution; with a coarser one the per-pixel
    // tolerance of 3 would not be a fair demand.
    const int size =
        JPEGHelper::compress(pixels.data(), 32, 16, kJPEGColourBGRA, buffer.data(), int(buffer.size()), 0, 100);
    ASSERT_GT(size, 0);
    // 0xFF 0xD8 is the marker that starts a JPEG stream.
    ASSERT_EQ(buffer[0], 0xFF);
    ASSERT_EQ(buffer[1], 0xD8);
    int w = 0, h = 0, bytes = 0;
    // The caller owns the returned array, which is why it goes straight into a unique_ptr.
    std::unique_ptr<uint8_t[]> decoded(JPEGHelper::decompress(buffer.data(), size, JPEGHelper::kBGRA, &w, &h, &bytes));
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 16);
    ASSERT_EQ(bytes, 32 * 16 * 4);
    // The fourth byte is compared too, so the decoder has to fill it with a value near 255.
    for (size_t i = 0; i < pixels.size(); ++i)
        ASSERT_NEAR(decoded[i], pixels[i], 3) << i;

    // RGB (format 0) puts red first.
    std::unique_ptr<uint8_t[]> rgb(JPEGHelper::decompress(buffer.data(), size, 0, &w, &h, &bytes));
    EXPECT_EQ(bytes, 32 * 16 * 3);
    // The first pixel has red 200 and blue 20, so swapped channels could not pass.
    EXPECT_NEAR(rgb[0], 200, 3);

    for (int sampling : {1, 3}) {
        const int n = JPEGHelper::compress(pixels.data(), 32, 16, kJPEGColourBGRA, buffer.data(), int(buffer.size()),
                                           sampling, 75);
        std::vector<uint8_t> out(32 * 16 * 4);
        JPEGHelper::decompressToBuffer(buffer.data(), n, out.data(), int(out.size()), JPEGHelper::kBGRA, &w, &h);
        EXPECT_EQ(w, 32) << sampling;
        EXPECT_EQ(h, 16) << sampling;
    }
    // Sampling code 2 has a name but the encoder refuses it; a quality of 0 is refused as well.
    EXPECT_THROW(
        JPEGHelper::compress(pixels.data(), 32, 16, kJPEGColourBGRA, buffer.data(), int(buffer.size()), 2, 100),
        VyrException);
    EXPECT_THROW(JPEGHelper::compress(pixels.data(), 32, 16, kJPEGColourBGRA, buffer.data(), int(buffer.size()), 0, 0),
                 VyrException);
    EXPECT_THROW(JPEGHelper::decompress(buffer.data(), size, 4, &w, &h, &bytes), VyrException);
}

// Pictures that do not fit their buffers are refused, and nothing is written
// past a buffer's end; corrupt data is refused.
TEST(JPEGHelper, BuffersTooSmallAndCorruptData)
{
    std::mt19937 rng(4);
    std::vector<uint8_t> noise(64 * 64 * 4);
    for (auto& b : noise)
        b = uint8_t(rng());
    // Noise at quality 100 codes to more than its raw size.
    std::vector<uint8_t> buffer(noise.size() + 16, 0xA5);
    // A plain try is used because the message is checked as well as the type of the exception.
    try {
        JPEGHelper::compress(noise.data(), 64, 64, kJPEGColourBGRA, buffer.data(), int(noise.size()), 0, 100);
        ADD_FAILURE() << "a picture larger than its buffer was accepted";
    } catch (const VyrException& e) {
        EXPECT_NE(std::string(e.what()).find("does not fit"), std::string::npos) << e.what();
    }
    // The encoder was told only the noise's size, so the 16 bytes after it must be intact even
    // though the call failed.
    for (size_t i = noise.size(); i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << "written past the end";

    std::vector<uint8_t> smooth(32 * 32 * 4, 0x40);
    std::vector<uint8_t> jpeg(32 * 32 * 4);
    const int size =
        JPEGHelper::compress(smooth.data(), 32, 32, kJPEGColourBGRA, jpeg.data(), int(jpeg.size()), 0, 100);
    std::vector<uint8_t> out(32 * 32 * 4 + 16, 0xA5);
    int w = 0, h = 0;
    // The stated capacity is one row short while the vector is really large enough, so a decoder
    // that wrote before checking would show in out[0].
    EXPECT_THROW(JPEGHelper::decompressToBuffer(jpeg.data(), size, out.data(), 32 * 31 * 4, JPEGHelper::kBGRA, &w, &h),
                 VyrException);
    EXPECT_EQ(out[0], 0xA5);
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + size / 2);
    EXPECT_THROW(JPEGHelper::decompressToBuffer(cut.data(), int(cut.size()), out.data(), int(out.size()),
                                                JPEGHelper::kBGRA, &w, &h),
                 VyrException);
    uint8_t junk[] = {1, 2, 3, 4};
    EXPECT_THROW(JPEGHelper::decompressToBuffer(junk, 4, out.data(), int(out.size()), JPEGHelper::kBGRA, &w, &h),
                 VyrException);
    // After a corrupt header (a Huffman table's code counts) the next
    // picture decodes.
    std::vector<uint8_t> bogus(jpeg.begin(), jpeg.begin() + size);
    // Looks for 0xFF 0xC4, the marker of a Huffman table. Behind it come two length bytes and one
    // byte of class and number, so the 16 code counts start at offset 5 and end at offset 20.
    size_t dht = 0;
    while (dht + 1 < bogus.size() && !(bogus[dht] == 0xFF && bogus[dht + 1] == 0xC4))
        ++dht;
    // Stops the test if no marker was found, before the memset could run past the vector.
    ASSERT_LT(dht + 21, bogus.size());
    std::memset(&bogus[dht + 5], 0xFF, 16);
    EXPECT_THROW(
        JPEGHelper::decompressToBuffer(bogus.data(), size, out.data(), int(out.size()), JPEGHelper::kBGRA, &w, &h),
        VyrException);
    // The intact picture goes through straight after the failure, so an error must leave nothing
    // behind that upsets the next decode.
    JPEGHelper::decompressToBuffer(jpeg.data(), size, out.data(), int(out.size()), JPEGHelper::kBGRA, &w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_NEAR(out[0], 0x40, 2);
}

TEST(JPEGHelper, FilesRoundTrip)
{
    OstrelTest::TempDir dir;
    const std::string path = dir.path() + "/block.jpg";
    std::vector<uint8_t> pixels(48 * 16 * 4, 0x80);
    const int size = JPEGHelper::compress(pixels.data(), 48, 16, kJPEGColourBGRA, path, 0, 90);
    // The path overload returns the number of bytes in the file.
    EXPECT_EQ(int(OstrelTest::readBytes(path).size()), size);
    int w = 0, h = 0, bytes = 0;
    std::unique_ptr<uint8_t[]> decoded(JPEGHelper::decompress(path, JPEGHelper::kBGRA, &w, &h, &bytes));
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 16);
    EXPECT_NEAR(decoded[5], 0x80, 2);
    EXPECT_THROW(JPEGHelper::decompress(dir.path() + "/missing.jpg", JPEGHelper::kBGRA, &w, &h, &bytes), VyrException);
    // The parent directory does not exist, so the file cannot be created.
    EXPECT_THROW(JPEGHelper::compress(pixels.data(), 48, 16, kJPEGColourBGRA, dir.path() + "/no/such.jpg", 0, 90),
                 VyrException);
}

// The payload bytes in front of the JPEG, for a key frame and for a delta
// frame of a 7 x 4 matrix (a 100 x 50 region padded to 112 x 64).
TEST(BlockJPEGPayload, GoldenBytes)
{
    // 28 blocks fill three bytes and half of a fourth; bit 27 is the last one, so the end of the
    // matrix is covered too.
    BlockMatrix m(7, 4);
    m.bits().setBit(0, 0);
    m.bits().setBit(3, 1);  // bit 10
    m.bits().setBit(6, 3);  // bit 27
    ASSERT_EQ(m.bits().bufferSizeInBytes(), 4);
    // Five bytes of tag, three 4-byte numbers (width, height, byte count) and 4 bytes of bits: 5 +
    // 12 + 4 = 21.
    EXPECT_EQ(BlockJPEGPayload::blockMatrixChunkSize(m.bits()), 21u);

    std::vector<uint8_t> out(64, 0xEE);
    EXPECT_EQ(BlockJPEGPayload::headerSize(true, m.bits()), 14u);
    // Only the 14 header bytes are written, but the result includes the JPEG that is to follow: 14
    // + 258 = 272.
    EXPECT_EQ(BlockJPEGPayload::writeHeader(out.data(), true, m.bits(), 0x0102), 14u + 0x0102);
    // Numbers are stored lowest byte first. The length 0x0107 = 263 counts what follows it: one
    // flag byte, the 4-byte JPEG size and 258 JPEG bytes. The closing 0xEE shows that nothing is
    // written past the header.
    const std::vector<uint8_t> key = {'D', 'R', 'D', 'T', 0, 0x07, 0x01, 0, 0, 0, 0x02, 0x01, 0, 0, 0xEE};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 15), key);

    // Refilled so that bytes left from the key header cannot pass for delta bytes.
    std::fill(out.begin(), out.end(), 0xEE);
    // The 14 bytes of a key header plus the 21 of the matrix chunk.
    EXPECT_EQ(BlockJPEGPayload::headerSize(false, m.bits()), 35u);
    EXPECT_EQ(BlockJPEGPayload::writeHeader(out.data(), false, m.bits(), 300), 35u + 300);
    const std::vector<uint8_t> delta = {'D',  'R',  'D', 'T', 0,   0x46, 0x01, 0,    0,  // L = 1 + 21 + 4 + 300
                                        1,    'B',  'M', 'T', 'X', 0,    7,    0,    0,    0,    4, 0,
                                        0,    0,    4,   0,   0,   0,    0x01, 0x04, 0x00, 0x08,  // bits 0, 10, 27
                                        0x2C, 0x01, 0,   0,                                       // J = 300
                                        0xEE};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 36), delta);
}
