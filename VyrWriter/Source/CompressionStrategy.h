// Per-frame compressors of the own frame format. A strategy fixes the
// compression type stored in every sample's frame header and writes the
// sample's payload; the rectangle strategies write one dirty-rect data chunk
// ("DRDT", 0, 32-bit little-endian length, bytes) per rectangle.
#pragma once

#include <cstddef>

#include "foundation/VyrImage.h"
#include "platform/foundation/CGGeometry.h"

enum VyDRCompressionType {
    kVyDRCompressionDeltaRLE = 2,
    kVyDRCompressionDeltaRLEZlib = 3,
    kVyDRCompressionBlockJPEG = 5,
};

class CompressionStrategy {
public:
    // The writer's default: delta run-length with zlib.
    static CompressionStrategy* create();

    virtual ~CompressionStrategy();
    // Prepares for frames of that format; the record must outlive the strategy.
    virtual void setup(const tagVyrImageFormat* format) = 0;
    virtual const tagVyrImageFormat* imageFormat() = 0;
    virtual int compressionType() = 0;
    // Appends the payload of one sample at *out and advances *out past it;
    // returns count.
    virtual unsigned int compress(VyrImage* current, VyrImage* previous, unsigned int count, CGRect* rects,
                                  bool keyFrame, unsigned char** out) = 0;
    // Upper bound of the bytes compress writes for these rectangles of a
    // width x height frame, so that callers can size their buffers.
    virtual size_t maxPayloadLength(unsigned int count, const CGRect* rects, unsigned width, unsigned height);
};

class RectCompressionStrategy : public CompressionStrategy {
public:
    unsigned int compress(VyrImage* current, VyrImage* previous, unsigned int count, CGRect* rects, bool keyFrame,
                          unsigned char** out) override;
    // Compresses one rectangle into a buffer of the strategy's own and reports
    // its length and address (valid until the next call).
    virtual void compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame, int* length,
                              void** data) = 0;
    size_t maxPayloadLength(unsigned int count, const CGRect* rects, unsigned width, unsigned height) override;
    // Upper bound of one rectangle's compressed bytes.
    virtual size_t maxRectLength(const tagVyrRect& rect);
};

// A rectangle's float coordinates truncated toward zero and clipped to a
// width x height frame (an empty rectangle when nothing of it is inside).
tagVyrRect VyDRClipRect(const CGRect& rect, unsigned width, unsigned height);

// The delta run-length pixel mask of a pixel format: 32 (alpha first) gives
// 0xFFFFFF00, 'BGRA' 0x00FFFFFF, any other 0.
unsigned VyDRPixelMask(uint32_t pixelFormat);
