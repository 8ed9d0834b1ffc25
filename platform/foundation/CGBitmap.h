// Bitmap contexts and images of the drawing layer, reduced to what the engine
// uses: views over a block of pixels that the caller owns. Nothing is drawn
// here; a view describes the pixels (size, row bytes, layout) so that other
// layers can read or fill them. All objects are reference counted and start
// with one reference held by their creator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/CGGeometry.h"

typedef uint32_t CGBitmapInfo;

enum : uint32_t {
    kCGImageAlphaNone = 0,
    kCGImageAlphaPremultipliedLast = 1,
    kCGImageAlphaPremultipliedFirst = 2,
    kCGImageAlphaLast = 3,
    kCGImageAlphaFirst = 4,
    kCGImageAlphaNoneSkipLast = 5,
    kCGImageAlphaNoneSkipFirst = 6,
    kCGBitmapAlphaInfoMask = 0x1F,
    kCGBitmapByteOrderDefault = 0 << 12,
    kCGBitmapByteOrder16Little = 1 << 12,
    kCGBitmapByteOrder32Little = 2 << 12,
    kCGBitmapByteOrder16Big = 3 << 12,
    kCGBitmapByteOrder32Big = 4 << 12,
    kCGBitmapByteOrderMask = 0x7000,
};

enum CGColorRenderingIntent { kCGRenderingIntentDefault = 0 };

// Colour spaces are named; the engine only uses the generic RGB space.
struct CGColorSpace;
typedef CGColorSpace* CGColorSpaceRef;
extern const char* const kCGColorSpaceGenericRGB;
CGColorSpaceRef CGColorSpaceCreateWithName(const char* name);  // null for unknown names
CGColorSpaceRef CGColorSpaceRetain(CGColorSpaceRef space);
void CGColorSpaceRelease(CGColorSpaceRef space);
const char* CGColorSpaceGetName(CGColorSpaceRef space);

// A data provider over a caller's block; the release callback (may be null) is
// called with info and data when the provider goes.
typedef void (*CGDataProviderReleaseDataCallback)(void* info, const void* data, size_t size);
struct CGDataProvider;
typedef CGDataProvider* CGDataProviderRef;
CGDataProviderRef CGDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               CGDataProviderReleaseDataCallback releaseData);
CGDataProviderRef CGDataProviderRetain(CGDataProviderRef provider);
void CGDataProviderRelease(CGDataProviderRef provider);
const void* CGDataProviderGetBytePointer(CGDataProviderRef provider);

// Bitmap context over data (not copied, not freed). Null for a null block,
// zero size, unsupported bits per component (only 8) or row bytes too small.
struct CGContext;
typedef CGContext* CGContextRef;
CGContextRef CGBitmapContextCreate(void* data, size_t width, size_t height, size_t bitsPerComponent, size_t bytesPerRow,
                                   CGColorSpaceRef space, CGBitmapInfo bitmapInfo);
void CGContextRelease(CGContextRef context);
void* CGBitmapContextGetData(CGContextRef context);
size_t CGBitmapContextGetWidth(CGContextRef context);
size_t CGBitmapContextGetHeight(CGContextRef context);
size_t CGBitmapContextGetBitsPerComponent(CGContextRef context);
size_t CGBitmapContextGetBytesPerRow(CGContextRef context);
CGBitmapInfo CGBitmapContextGetBitmapInfo(CGContextRef context);
CGColorSpaceRef CGBitmapContextGetColorSpace(CGContextRef context);

// Image over a data provider (retained by the image). Null when the provider
// is null or holds fewer than bytesPerRow x height bytes.
struct CGImage;
typedef CGImage* CGImageRef;
CGImageRef CGImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel, size_t bytesPerRow,
                         CGColorSpaceRef space, CGBitmapInfo bitmapInfo, CGDataProviderRef provider,
                         const CGFloat* decode, bool shouldInterpolate, CGColorRenderingIntent intent);
void CGImageRelease(CGImageRef image);
size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetBitsPerPixel(CGImageRef image);
size_t CGImageGetBytesPerRow(CGImageRef image);
CGBitmapInfo CGImageGetBitmapInfo(CGImageRef image);
CGDataProviderRef CGImageGetDataProvider(CGImageRef image);
