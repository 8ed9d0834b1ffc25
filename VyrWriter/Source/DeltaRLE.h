// Delta run-length coding of screen rectangles.
//
// A stream is read from the rectangle's top-left pixel and holds, in bytes:
//   n (1..255), value            run: the value written n times, moving right
//   0, 0                         end of line: to the rectangle's left column, next row
//   0, 1                         end of picture
//   0, 2, dx, dy                 skip dx pixels right and dy rows down
//   0, m (3..255), m values      literal
// Pixel values are 4 bytes (mask 0xFFFFFFFF), 3 bytes (any other mask) or, for
// the narrow variants, 2 and 1 bytes. Frames are top-down rows of pixels,
// `width` pixels apart.
#pragma once

#include <cstddef>
#include <cstdint>

class DeltaRLE {
public:
    // Codes the rectangle (x, y, w, h) of current against previous (null: every
    // pixel, a key frame). Returns the stream length. `height` is not used.
    // `out` must hold maxStreamLength(w, h, valueBytes(mask)) bytes.
    static int compress32(void* previous, void* current, int width, int height, int x, int y, int w, int h, void* out,
                          unsigned mask);
    // The same delta stream as compress32 with a previous frame; the changed
    // stretches are copied from current into previous on the way, so that
    // previous then equals current inside the rectangle under the mask (the
    // bytes outside the mask may keep their old values).
    static int compress32Updating(void* previous, const void* current, int width, int x, int y, int w, int h, void* out,
                                  unsigned mask);
    // compress32Updating with the current frame's rows kept apart from the
    // previous frame's: currentRows is the current frame's first row (row 0,
    // pixel 0) and currentPitch the signed byte distance from one row to the
    // next (negative for an image stored with its rows the other way up).
    static int compress32UpdatingFrom(void* previous, const void* currentRows, ptrdiff_t currentPitch, int width, int x,
                                      int y, int w, int h, void* out, unsigned mask);
    // Whole 4-byte pixels without a mask.
    static int compress32to32(void* previous, void* current, int width, int height, int x, int y, int w, int h,
                              void* out);
    // 1-byte pixels; previous and current point at the rectangle's first pixel.
    // A pixel is unchanged when the two bytes differ by at most `tolerance`.
    static int compress8(void* previous, void* current, int width, int height, int x, int y, int w, int h,
                         int tolerance, void* out);

    // Fragment coders: `count` values as runs and literals.
    static void encodeFragment32(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes,
                                 unsigned mask);
    static void encodeFragment32to32(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes);
    static void encodeFragment16(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes);
    static void encodeFragment8(const void* pixels, int count, void* out, int* consumedBytes, int* writtenBytes);

    // Readers. The stream is untrusted: every code is checked against the
    // source length and against the rectangle (x, y, w, h), which must lie in
    // the width x height frame. Return the bytes consumed up to and including
    // the end-of-picture code, or -1 for a corrupt stream (the pixels written
    // before the fault stay written).
    static int decompress32(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y, int w,
                            int h, unsigned mask);
    static int decompress32to32(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y,
                                int w, int h);
    static int decompress8(void* dst, const void* src, size_t srcLength, int width, int height, int x, int y, int w,
                           int h);

    // Runs and literals of `length` bytes into at most `capacity` consecutive
    // values (a 0, 1 code is passed over). Return the values written, or -1.
    static int decodeFragment16(const void* src, int length, void* dst, int capacity);
    static int decodeFragment8(const void* src, int length, void* dst, int capacity);
    // Writes one run code (count, 4-byte value); returns the bytes written.
    static int decodeFragment32to32(const void* src, void* dst);

    // Leading values equal to the first (under the mask for 32), at most count.
    static int getRunLength32(const void* values, int count, unsigned mask);
    static int getRunLength16(const void* values, int count);
    static int getRunLength8(const void* values, int count);

    // Change scan: diffLength = pixels up to the first stretch of four or more
    // unchanged ones (or to the end), runLength = that unchanged stretch.
    static void findDiffLengthAndRunLength32(const void* previous, const void* current, int count, int* diffLength,
                                             int* runLength, unsigned mask);
    static void findDiffLengthAndRunLength8(const void* previous, const void* current, int count, int tolerance,
                                            int* diffLength, int* runLength);

    // The ways the 4-byte pixel coders can run, all making the same streams:
    // plain code, 16-byte vectors, 32-byte vectors, and 32-byte vectors with
    // the pixels compared 64 bytes at a time.
    enum class Path { Scalar, SSE2, AVX2, AVX512 };
    // The way they run: the fastest the processor has, or the one usePath
    // chose if the processor has it.
    static Path path();
    // Makes the 4-byte pixel coders run the way `p` from now on, or the
    // fastest way the processor has when it lacks `p`; returns the way
    // before. For comparing the ways.
    static Path usePath(Path p);

    // Bytes per coded value for a 32-bit mask: 4 for 0xFFFFFFFF, else 3.
    static int valueBytes(unsigned mask) { return mask == 0xFFFFFFFFu ? 4 : 3; }
    // Upper bound of a stream for a w x h rectangle with values of valueBytes.
    static size_t maxStreamLength(int w, int h, int valueBytes);
};

// Plain byte run-length coding; returns the coded length or -1 when the output
// does not fit `capacity`.
int rleCompress(unsigned char* in, int length, unsigned char* out, int capacity);
