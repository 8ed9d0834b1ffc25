// Square blocks of frames of 4-byte pixels: comparing, copying, filling and
// flipping them, and the blocks a rectangle touches. Frames are rows of
// `width` pixels with nothing between them; (bx, by) is a block's column and
// row, n its size in pixels.
#pragma once

#include <cstddef>

class BlockUtil {
public:
    // 16 rows of 16 pixels at a and b (strides in bytes) are equal.
    static bool blockEqual16x16Direct(const unsigned char* a, int strideA, const unsigned char* b, int strideB);
    static bool blockEqual8x8Direct(const unsigned char* a, int strideA, const unsigned char* b, int strideB);
    // Block (bx, by) of two frames of the same width is equal.
    static bool blockEqual16x16(const unsigned char* a, const unsigned char* b, int width, int bx, int by);
    static bool blockEqual8x8(const unsigned char* a, const unsigned char* b, int width, int bx, int by);
    static bool blockEqualGeneric(const unsigned char* a, const unsigned char* b, int width, int bx, int by, int n);
    // The 8 x 8 block of one-byte samples in three full-size planes laid one
    // after the other (each width x height).
    static bool blockEqual8x8_YUV(const unsigned char* a, const unsigned char* b, int width, int height, int bx,
                                  int by);

    // Copies 16 x 16 pixels between strides.
    static void blockCopy16x16Direct(unsigned char* destination, int destinationStride, const unsigned char* source,
                                     int sourceStride);
    // Copies block (bx, by) of a frame into a packed 16 x 16 block (rows 64
    // bytes apart).
    static void blockCopy16x16(unsigned char* destination, const unsigned char* source, int width, int bx, int by);
    // The same for an 8 x 8 block (rows 32 bytes apart).
    static void blockCopy(unsigned char* destination, const unsigned char* source, int width, int bx, int by);
    // Copies 16-pixel block (bx, by) of source to 16-pixel block (dx, dy) of
    // destination with its rows in reverse order: w x h pixels of it.
    static void blockCopyAndFlip16x16(const unsigned char* source, int sourceStride, int bx, int by,
                                      unsigned char* destination, int destinationStride, int dx, int dy, int w = 16,
                                      int h = 16);

    // First block column and row of the rectangle and how many of each it
    // touches.
    static void calculateBlockRangeThatIntersectsRect(int n, int x, int y, int w, int h, int* bx, int* by, int* nx,
                                                      int* ny);
    static unsigned char* imagePointerWithBlockOffset(unsigned char* pixels, int width, int bx, int by, int n);
    static const unsigned char* imagePointerWithBlockOffset(const unsigned char* pixels, int width, int bx, int by,
                                                            int n);
    // Sets every byte of the block to value.
    static void fillBlock(int bx, int by, int n, unsigned char* pixels, int width, unsigned char value);
    static bool isBlockFilledWithValue(int bx, int by, int n, const unsigned char* pixels, int width,
                                       unsigned char value);
    // Blocks of n pixels that cover that many pixels.
    static int numBlocksNeededForPixels(int pixels, int n);
};

// 8 rows of 8 bytes, stride bytes apart, are equal.
bool blockEqual8x8_YUV_SubPlane(const unsigned char* a, const unsigned char* b, int stride);

// a / b rounded up (b > 0, a >= 0).
int divideIntegersAndRoundUp(int a, int b);
