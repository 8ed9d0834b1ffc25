// The engine's picture: a block of packed pixels (rows of width x bytes per
// pixel bytes, top row first, nothing between rows) with its geometry and pixel
// format. The image either owns its pixels or wraps a block that must outlive
// it. It lends itself to the platform as a bitmap context, an image and a
// pixel buffer, each made on first use over the same pixels and cached.
#pragma once

#include <cstdint>

#include "foundation/Object.h"
#include "platform/foundation/CGBitmap.h"
#include "platform/foundation/CGGeometry.h"
#include "platform/foundation/CVPixelBuffer.h"
#include "platform/foundation/MacTypes.h"

struct tagVyrImageFormat {
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat;
    uint32_t bytesPerPixel;
};

// Top-left origin unless converted.
struct tagVyrRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Bitmap info of the platform views: premultiplied alpha first, 32-bit
// little-endian byte order.
constexpr CGBitmapInfo kVyrImageBitmapInfo = kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little;

class VyrImage : public virtual Object {
public:
    VyrImage();
    VyrImage(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel, unsigned char* pixels);
    explicit VyrImage(const tagVyrImageFormat* format);
    // A deep copy: the copy owns a block of its own and starts without views.
    VyrImage(const VyrImage& other);
    VyrImage& operator=(const VyrImage&) = delete;
    ~VyrImage() override;

    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;

    // With pixels the image wraps them; with null it owns a zeroed block.
    // Callers destroy() an initialised image before creating it again; create
    // does so itself when they do not.
    void create(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel,
                unsigned char* pixels);
    void create(const tagVyrImageFormat* format);
    void destroy();
    void getFormat(tagVyrImageFormat* format) const;
    // Copies the whole block over target's pixels; target holds at least as
    // many bytes.
    void blitOnto(VyrImage* target) const;

    CGContextRef getCGContextRef();
    void releaseCGContextRef();
    CGImageRef getCGImageRef();
    // Throws SetupException("error creating new cv pixel buffer", 0).
    void createCVPixelBufferWithPixelFormat(unsigned long format);
    void init();
    CVPixelBufferRef getCVPixelBuffer();
    CVPixelBufferRef getCVPixelBufferWithPixelFormat(unsigned long format);

    // Rows in reverse order, in a new block that the image then owns; drops
    // every cached view.
    void flipInPlace();
    // Reverses the byte order of every 32-bit pixel.
    void swapBytes();
    // Blends source into this image at rect (clipped to both images).
    void alphaBlit(VyrImage* source, tagVyrRect* rect);
    // Plain-text PPM of bytes 1, 2 and 3 of every pixel; nothing when the
    // file cannot be opened.
    void writePPM(const char* path) const;

    unsigned char* pixels() const { return m_pixels; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t pixelFormat() const { return m_pixelFormat; }
    uint32_t bytesPerPixel() const { return m_bytesPerPixel; }
    uint32_t bytesPerRow() const { return m_width * m_bytesPerPixel; }
    size_t byteCount() const { return static_cast<size_t>(m_width) * m_height * m_bytesPerPixel; }
    bool isInitialised() const { return m_initialised; }
    bool ownsPixels() const { return m_ownsPixels; }

protected:
    unsigned char* m_pixels = nullptr;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_pixelFormat = 0;
    uint32_t m_bytesPerPixel = 0;
    CGContextRef m_context = nullptr;
    CGImageRef m_image = nullptr;
    bool m_initialised = false;
    bool m_ownsPixels = false;
    CVPixelBufferRef m_pixelBuffer = nullptr;
    uint32_t m_pixelBufferFormat = 0;

private:
    void releaseViews();
    void releasePixelBuffer();
};

tagVyrRect VyrRectCreate(int32_t x, int32_t y, int32_t width, int32_t height);
// Both set y = height - y - rect height (the flip is its own inverse).
void VyrRectConvertToBottomLeftOrigin(tagVyrRect* rect, int32_t height);
void VyrRectConvertToTopLeftOrigin(tagVyrRect* rect, int32_t height);
void VyrRectConvertToQTRect(const tagVyrRect* rect, Rect* qtRect);
void VyrRectConvertToCGRect(const tagVyrRect* rect, CGRect* cgRect);
void VyrRectCreateFromQTRect(tagVyrRect* rect, const Rect* qtRect);
