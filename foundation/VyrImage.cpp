/*
 * Manages one block of pixels, either allocated here or borrowed from the caller, and hands out
 * Core Graphics and Core Video objects that refer to that same memory. create() sets the size,
 * format and pixels; the context, image and pixel buffer are made on first request and cached.
 * They hold the address of the pixels, so create() and flipInPlace() drop them when they replace
 * the block. The other methods change, copy or print the pixels directly, and the functions at the
 * end convert rectangles between coordinate conventions.
 */
#include "foundation/VyrImage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/VyrException.h"

namespace {

unsigned char* allocateBlock(size_t bytes)
{
    // Asks for at least one byte, because calloc may return null for a size of zero and that would
    // be taken for a lack of memory.
    void* block = calloc(bytes ? bytes : 1, 1);
    if (!block)
        throw std::bad_alloc();
    return static_cast<unsigned char*>(block);
}

inline unsigned char blend(unsigned char s, unsigned char d, unsigned char a)
{
    // Alpha 255 gives s and alpha 0 gives d; fractions are cut off. With s = 200, d = 100 and a =
    // 128 the result is 38300 / 255 = 150.
    return static_cast<unsigned char>((static_cast<float>(s) * a + static_cast<float>(d) * (255 - a)) / 255.0f);
}

}  // namespace

VyrImage::VyrImage() = default;

VyrImage::VyrImage(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel,
                   unsigned char* pixels)
{
    create(width, height, pixelFormat, bytesPerPixel, pixels);
}

VyrImage::VyrImage(const tagVyrImageFormat* format)
{
    create(format);
}

VyrImage::VyrImage(const VyrImage& other)
    : Object(other), m_width(other.m_width), m_height(other.m_height), m_pixelFormat(other.m_pixelFormat),
      m_bytesPerPixel(other.m_bytesPerPixel), m_initialised(other.m_initialised)
{
    // The copy gets a block of its own even when the other image only borrows its pixels. If there
    // is nothing to copy, the block stays zeroed.
    const size_t bytes = byteCount();
    m_pixels = allocateBlock(bytes);
    m_ownsPixels = true;
    if (other.m_pixels && bytes)
        memcpy(m_pixels, other.m_pixels, bytes);
}

VyrImage::~VyrImage()
{
    // The pixel buffer refers to m_pixels, so it is released before destroy() frees that memory.
    releasePixelBuffer();
    destroy();
}

void* VyrImage::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitVyrImage(this, a, b);
}

void VyrImage::create(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel,
                      unsigned char* pixels)
{
    if (m_initialised || m_pixels)
        destroy();
    releasePixelBuffer();
    m_width = width;
    m_height = height;
    m_pixelFormat = static_cast<uint32_t>(pixelFormat);
    m_bytesPerPixel = bytesPerPixel;
    // Pixels passed in are borrowed: they are not freed here and must outlive their use by this
    // image. Without them the image owns a zeroed block.
    if (pixels) {
        m_pixels = pixels;
        m_ownsPixels = false;
    } else {
        m_pixels = allocateBlock(byteCount());
        m_ownsPixels = true;
    }
    // Set last, so an allocation that throws leaves the image marked as not initialised.
    m_initialised = true;
}

void VyrImage::create(const tagVyrImageFormat* format)
{
    create(format->width, format->height, format->pixelFormat, format->bytesPerPixel, nullptr);
}

// Frees the pixels only if the image owns them, and resets the fields so that a second call does
// nothing more. The pixel buffer is left alone; the destructor and create() release it themselves.
void VyrImage::destroy()
{
    m_width = 0;
    m_height = 0;
    m_pixelFormat = 0;
    m_bytesPerPixel = 0;
    releaseViews();
    if (m_ownsPixels)
        free(m_pixels);
    m_pixels = nullptr;
    m_ownsPixels = false;
    m_initialised = false;
}

void VyrImage::releaseViews()
{
    if (m_context)
        CGContextRelease(m_context);
    m_context = nullptr;
    if (m_image)
        CGImageRelease(m_image);
    m_image = nullptr;
}

void VyrImage::releasePixelBuffer()
{
    if (m_pixelBuffer)
        CVPixelBufferRelease(m_pixelBuffer);
    m_pixelBuffer = nullptr;
    m_pixelBufferFormat = 0;
}

void VyrImage::getFormat(tagVyrImageFormat* format) const
{
    format->width = m_width;
    format->height = m_height;
    format->pixelFormat = m_pixelFormat;
    format->bytesPerPixel = m_bytesPerPixel;
}

void VyrImage::blitOnto(VyrImage* target) const
{
    // The bytes are copied raw, without scaling or conversion, so the target needs the same size
    // and pixel layout.
    if (target && target->m_pixels && m_pixels)
        memcpy(target->m_pixels, m_pixels, byteCount());
}

CGContextRef VyrImage::getCGContextRef()
{
    // The context draws straight into m_pixels. The image keeps the reference it returns, so a
    // caller who needs the context beyond the image's next release of it must retain it.
    if (!m_context && m_pixels) {
        CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
        m_context = CGBitmapContextCreate(m_pixels, m_width, m_height, 8, bytesPerRow(), space, kVyrImageBitmapInfo);
        CGColorSpaceRelease(space);
    }
    return m_context;
}

void VyrImage::releaseCGContextRef()
{
    if (m_context)
        CGContextRelease(m_context);
    m_context = nullptr;
}

CGImageRef VyrImage::getCGImageRef()
{
    if (!m_image && m_pixels) {
        CGColorSpaceRef space = CGColorSpaceCreateWithName(kCGColorSpaceGenericRGB);
        // With no release callback, the provider neither copies nor frees the pixels. The CGImage
        // keeps its own references to the provider and colour space, so the local ones can be
        // released below.
        CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, m_pixels, byteCount(), nullptr);
        m_image = CGImageCreate(m_width, m_height, 8, m_bytesPerPixel * 8, bytesPerRow(), space, kVyrImageBitmapInfo,
                                provider, nullptr, false, kCGRenderingIntentDefault);
        CGDataProviderRelease(provider);
        CGColorSpaceRelease(space);
    }
    return m_image;
}

void VyrImage::createCVPixelBufferWithPixelFormat(unsigned long format)
{
    // Dropping the old buffer first means that a failure leaves no buffer and format 0, and the
    // next getter call tries again. The new buffer uses m_pixels in place.
    releasePixelBuffer();
    CVPixelBufferRef buffer = nullptr;
    const CVReturn rc = CVPixelBufferCreateWithBytes(nullptr, m_width, m_height, static_cast<OSType>(format), m_pixels,
                                                     bytesPerRow(), nullptr, nullptr, nullptr, &buffer);
    if (rc != kCVReturnSuccess || !buffer)
        throw SetupException("error creating new cv pixel buffer", 0);
    m_pixelBuffer = buffer;
    m_pixelBufferFormat = static_cast<uint32_t>(format);
}

void VyrImage::init()
{
    createCVPixelBufferWithPixelFormat(m_pixelFormat);
}

CVPixelBufferRef VyrImage::getCVPixelBuffer()
{
    // A buffer that already exists is returned whatever format it was made with.
    if (!m_pixelBuffer)
        createCVPixelBufferWithPixelFormat(m_pixelFormat);
    return m_pixelBuffer;
}

CVPixelBufferRef VyrImage::getCVPixelBufferWithPixelFormat(unsigned long format)
{
    // Only one buffer is cached, so asking for another format releases the previous one; a caller
    // still using that one must hold its own reference.
    if (!m_pixelBuffer || m_pixelBufferFormat != static_cast<uint32_t>(format))
        createCVPixelBufferWithPixelFormat(format);
    return m_pixelBuffer;
}

void VyrImage::flipInPlace()
{
    if (!m_pixels)
        return;
    const size_t row = bytesPerRow();
    // Rows are copied into a new block in reverse order: with height 3, row 0 comes from row 2 and
    // row 1 from itself. Borrowed pixels are therefore left unchanged, and the image owns its
    // block afterwards.
    unsigned char* flipped = allocateBlock(byteCount());
    for (uint32_t r = 0; r < m_height; ++r)
        memcpy(flipped + static_cast<size_t>(r) * row, m_pixels + static_cast<size_t>(m_height - 1 - r) * row, row);
    if (m_ownsPixels)
        free(m_pixels);
    m_pixels = flipped;
    m_ownsPixels = true;
    // The cached objects still refer to the old block, so they are dropped and made again on the
    // next request.
    releaseViews();
    releasePixelBuffer();
}

void VyrImage::swapBytes()
{
    // Reverses the first four bytes of each pixel, turning ARGB order into BGRA and back. It
    // writes into borrowed pixels too, and m_pixelFormat keeps its value.
    if (!m_pixels || m_bytesPerPixel < 4)
        return;
    for (uint32_t j = 0; j < m_height; ++j) {
        for (uint32_t i = 0; i < m_width; ++i) {
            unsigned char* p = m_pixels + (static_cast<size_t>(i) + static_cast<size_t>(j) * m_width) * m_bytesPerPixel;
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
    }
}

void VyrImage::alphaBlit(VyrImage* source, tagVyrRect* rect)
{
    if (!source || !rect || !m_pixels || !source->m_pixels)
        return;
    if (m_bytesPerPixel < 4 || source->m_bytesPerPixel < 4)
        return;

    int alphaIndex, c0, c1, c2;
    if (source->m_pixelFormat == k32ARGBPixelFormat) {
        alphaIndex = 3, c0 = 0, c1 = 1, c2 = 2;
    } else if (source->m_pixelFormat == k32RGBAPixelFormat) {
        alphaIndex = 0, c0 = 1, c1 = 2, c2 = 3;
    } else {
        return;
    }
    // Destination byte for alpha and for each of the three source colours.
    int da, d0, d1, d2;
    if (m_pixelFormat == k32ARGBPixelFormat) {
        da = 0, d0 = 1, d1 = 2, d2 = 3;
    } else if (m_pixelFormat == k32BGRAPixelFormat) {
        // The colours are stored in reverse here, so the first source colour lands in byte 2.
        da = 3, d0 = 2, d1 = 1, d2 = 0;
    } else {
        return;
    }

    // Clip to this image and to the part of the rectangle the source covers.
    const int64_t rx = rect->x, ry = rect->y;
    // The source is drawn unscaled, and 64-bit sums keep rx + w from overflowing. With x = -10,
    // width 50, a source 30 wide and a target 100 wide, w is 30 and columns 0 to 19 are drawn from
    // source columns 10 to 29. A negative width or height leaves nothing to draw.
    const int64_t w = std::min<int64_t>(rect->width, source->m_width);
    const int64_t h = std::min<int64_t>(rect->height, source->m_height);
    const int64_t x0 = std::max<int64_t>(rx, 0), y0 = std::max<int64_t>(ry, 0);
    const int64_t x1 = std::min<int64_t>(rx + w, m_width), y1 = std::min<int64_t>(ry + h, m_height);
    if (x1 <= x0 || y1 <= y0)
        return;

    const size_t srcRow = static_cast<size_t>(source->m_width) * source->m_bytesPerPixel;
    const size_t dstRow = bytesPerRow();
    for (int64_t r = y0; r < y1; ++r) {
        const unsigned char* s = source->m_pixels + static_cast<size_t>(r - ry) * srcRow +
                                 static_cast<size_t>(x0 - rx) * source->m_bytesPerPixel;
        unsigned char* d = m_pixels + static_cast<size_t>(r) * dstRow + static_cast<size_t>(x0) * m_bytesPerPixel;
        for (int64_t c = x0; c < x1; ++c) {
            const unsigned char a = s[alphaIndex];
            d[d0] = blend(s[c0], d[d0], a);
            d[d1] = blend(s[c1], d[d1], a);
            d[d2] = blend(s[c2], d[d2], a);
            // Alpha is stored as it is, not blended, so the covered area takes over the source's
            // alpha.
            d[da] = a;
            s += source->m_bytesPerPixel;
            d += m_bytesPerPixel;
        }
    }
}

void VyrImage::writePPM(const char* path) const
{
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "P3\n%d %d\n%d\n", static_cast<int>(m_width), static_cast<int>(m_height), 255);
    // Bytes 1 to 3 are written as red, green and blue, which fits pixels with alpha first. Without
    // pixels, or with fewer than 4 bytes per pixel, the file holds just the header.
    if (m_pixels && m_bytesPerPixel >= 4) {
        for (uint32_t r = 0; r < m_height; ++r) {
            const unsigned char* p = m_pixels + static_cast<size_t>(r) * bytesPerRow();
            for (uint32_t c = 0; c < m_width; ++c, p += m_bytesPerPixel)
                fprintf(f, "%d %d %d ", p[1], p[2], p[3]);
            fputc('\n', f);
        }
    }
    fclose(f);
}

tagVyrRect VyrRectCreate(int32_t x, int32_t y, int32_t width, int32_t height)
{
    return tagVyrRect{x, y, width, height};
}

void VyrRectConvertToBottomLeftOrigin(tagVyrRect* rect, int32_t height)
{
    // Measures from the opposite edge to the rectangle's far side: in a height of 100, y = 10 with
    // height 20 becomes 70. Applying it again gives 10, which is why the reverse conversion uses
    // the same formula.
    rect->y = height - rect->y - rect->height;
}

void VyrRectConvertToTopLeftOrigin(tagVyrRect* rect, int32_t height)
{
    rect->y = height - rect->y - rect->height;
}

void VyrRectConvertToQTRect(const tagVyrRect* rect, Rect* qtRect)
{
    // This type stores edges in 16 bits instead of a size: x = 10 with width 30 gives left 10 and
    // right 40. Edges outside that range do not keep their value.
    qtRect->top = static_cast<int16_t>(rect->y);
    qtRect->left = static_cast<int16_t>(rect->x);
    qtRect->bottom = static_cast<int16_t>(rect->y + rect->height);
    qtRect->right = static_cast<int16_t>(rect->x + rect->width);
}

void VyrRectConvertToCGRect(const tagVyrRect* rect, CGRect* cgRect)
{
    *cgRect = CGRectMake(static_cast<CGFloat>(rect->x), static_cast<CGFloat>(rect->y),
                         static_cast<CGFloat>(rect->width), static_cast<CGFloat>(rect->height));
}

void VyrRectCreateFromQTRect(tagVyrRect* rect, const Rect* qtRect)
{
    rect->x = qtRect->left;
    rect->y = qtRect->top;
    // Sizes are recovered as differences of edges, so a right edge left of the left edge gives a
    // negative width.
    rect->width = qtRect->right - qtRect->left;
    rect->height = qtRect->bottom - qtRect->top;
}
