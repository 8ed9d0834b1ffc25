/*
 * Turns block coordinates into byte offsets and compares, copies, flips or fills the pixels found
 * there. The frame-based methods share one offset formula and then work row by row or hand the
 * block to an ippi copy; the Direct variants take ready pointers and byte strides. No method
 * checks bounds, so a block has to lie wholly inside its frame. Nothing is kept between calls.
 */
#include "VyrWriter/Source/BlockUtil.h"

#include <cstring>

#include "platform/ipp/ippi.h"

namespace {

// Rows of `rowBytes` bytes, strides apart; memcmp stops at the first
// difference and compares whole words.
bool rowsEqual(const unsigned char* a, size_t strideA, const unsigned char* b, size_t strideB, size_t rowBytes,
               int rows)
{
    for (int r = 0; r < rows; ++r, a += strideA, b += strideB)
        if (std::memcmp(a, b, rowBytes) != 0)
            return false;
    return true;
}

size_t blockOffset(int width, int bx, int by, int n)
{
    // n x (bx + width x by) pixels: bx blocks across, by block rows down.
    return size_t(n) * (size_t(bx) + size_t(width) * size_t(by)) * 4;
}

}  // namespace

bool BlockUtil::blockEqual16x16Direct(const unsigned char* a, int strideA, const unsigned char* b, int strideB)
{
    // A row of 16 pixels is 64 bytes, and all four bytes of a pixel count, so a difference in
    // alpha alone makes blocks unequal.
    return rowsEqual(a, size_t(strideA), b, size_t(strideB), 64, 16);
}

bool BlockUtil::blockEqual8x8Direct(const unsigned char* a, int strideA, const unsigned char* b, int strideB)
{
    return rowsEqual(a, size_t(strideA), b, size_t(strideB), 32, 8);
}

bool BlockUtil::blockEqual16x16(const unsigned char* a, const unsigned char* b, int width, int bx, int by)
{
    const size_t offset = blockOffset(width, bx, by, 16);
    return blockEqual16x16Direct(a + offset, width * 4, b + offset, width * 4);
}

bool BlockUtil::blockEqual8x8(const unsigned char* a, const unsigned char* b, int width, int bx, int by)
{
    const size_t offset = blockOffset(width, bx, by, 8);
    return blockEqual8x8Direct(a + offset, width * 4, b + offset, width * 4);
}

bool BlockUtil::blockEqualGeneric(const unsigned char* a, const unsigned char* b, int width, int bx, int by, int n)
{
    const size_t offset = blockOffset(width, bx, by, n);
    const size_t stride = size_t(width) * 4;
    return rowsEqual(a + offset, stride, b + offset, stride, size_t(n) * 4, n);
}

bool BlockUtil::blockEqual8x8_YUV(const unsigned char* a, const unsigned char* b, int width, int height, int bx, int by)
{
    const size_t plane = size_t(width) * size_t(height);
    // Samples are single bytes here, so the offset has no factor 4, and it is the same within each
    // plane because none is subsampled.
    const size_t offset = size_t(by) * 8 * size_t(width) + size_t(bx) * 8;
    for (int p = 0; p < 3; ++p)
        if (!blockEqual8x8_YUV_SubPlane(a + p * plane + offset, b + p * plane + offset, width))
            return false;
    return true;
}

bool blockEqual8x8_YUV_SubPlane(const unsigned char* a, const unsigned char* b, int stride)
{
    return rowsEqual(a, size_t(stride), b, size_t(stride), 8, 8);
}

void BlockUtil::blockCopy16x16Direct(unsigned char* destination, int destinationStride, const unsigned char* source,
                                     int sourceStride)
{
    // The ippi call takes the source first, the reverse of this method's own order. Strides are in
    // bytes, the size in pixels.
    ippiCopy_8u_C4R(source, sourceStride, destination, destinationStride, IppiSize{16, 16});
}

void BlockUtil::blockCopy16x16(unsigned char* destination, const unsigned char* source, int width, int bx, int by)
{
    blockCopy16x16Direct(destination, 64, source + blockOffset(width, bx, by, 16), width * 4);
}

void BlockUtil::blockCopy(unsigned char* destination, const unsigned char* source, int width, int bx, int by)
{
    ippiCopy_8u_C4R(source + blockOffset(width, bx, by, 8), width * 4, destination, 32, IppiSize{8, 8});
}

void BlockUtil::blockCopyAndFlip16x16(const unsigned char* source, int sourceStride, int bx, int by,
                                      unsigned char* destination, int destinationStride, int dx, int dy, int w, int h)
{
    // Strides are given in bytes, so the two images may have different widths or padded rows; a
    // 16-pixel block is 64 bytes across.
    const unsigned char* from = source + size_t(by) * 16 * size_t(sourceStride) + size_t(bx) * 64;
    unsigned char* to = destination + size_t(dy) * 16 * size_t(destinationStride) + size_t(dx) * 64;
    // Row r lands in row h - 1 - r, counted from the top of the destination block. With h = 10 the
    // first source row goes to row 9 and rows 10 to 15 stay untouched. The images must not
    // overlap, as memcpy is used.
    for (int r = 0; r < h; ++r)
        std::memcpy(to + size_t(h - 1 - r) * size_t(destinationStride), from + size_t(r) * size_t(sourceStride),
                    size_t(w) * 4);
}

// The end is rounded up and the start down. For n = 16, x = 10 and w = 10 the pixels 10 to 19 give
// bx = 0 and nx = 2 - 0 = 2. Coordinates must not be negative, because integer division rounds
// those toward zero instead of down.
void BlockUtil::calculateBlockRangeThatIntersectsRect(int n, int x, int y, int w, int h, int* bx, int* by, int* nx,
                                                      int* ny)
{
    *bx = x / n;
    *by = y / n;
    *nx = divideIntegersAndRoundUp(x + w, n) - *bx;
    *ny = divideIntegersAndRoundUp(y + h, n) - *by;
}

unsigned char* BlockUtil::imagePointerWithBlockOffset(unsigned char* pixels, int width, int bx, int by, int n)
{
    return pixels + blockOffset(width, bx, by, n);
}

const unsigned char* BlockUtil::imagePointerWithBlockOffset(const unsigned char* pixels, int width, int bx, int by,
                                                            int n)
{
    return pixels + blockOffset(width, bx, by, n);
}

void BlockUtil::fillBlock(int bx, int by, int n, unsigned char* pixels, int width, unsigned char value)
{
    unsigned char* row = imagePointerWithBlockOffset(pixels, width, bx, by, n);
    for (int r = 0; r < n; ++r, row += size_t(width) * 4)
        std::memset(row, value, size_t(n) * 4);
}

bool BlockUtil::isBlockFilledWithValue(int bx, int by, int n, const unsigned char* pixels, int width,
                                       unsigned char value)
{
    const unsigned char* row = imagePointerWithBlockOffset(pixels, width, bx, by, n);
    // Stops at the first byte that differs; the value is compared with each of a pixel's four
    // bytes, not with the pixel as a whole.
    for (int r = 0; r < n; ++r, row += size_t(width) * 4)
        for (size_t i = 0; i < size_t(n) * 4; ++i)
            if (row[i] != value)
                return false;
    return true;
}

int BlockUtil::numBlocksNeededForPixels(int pixels, int n)
{
    return divideIntegersAndRoundUp(pixels, n);
}

int divideIntegersAndRoundUp(int a, int b)
{
    // Adding b - 1 lifts every remainder over the next multiple: with b = 16, a = 17 gives 32 / 16
    // = 2, a = 16 gives 31 / 16 = 1 and a = 0 gives 0. The sum a + b - 1 has to fit an int.
    return (a + b - 1) / b;
}
