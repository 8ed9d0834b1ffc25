// Pixel buffers of the video layer: a reference-counted description of a block
// of packed pixels (size, pixel format, row bytes), either over a caller's
// block or over a block of its own. Buffers start with one reference held by
// their creator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/foundation/MacTypes.h"
#include "platform/foundation/PixelFormats.h"

typedef int32_t CVReturn;
typedef uint64_t CVOptionFlags;

enum : int32_t {
    kCVReturnSuccess = 0,
    kCVReturnError = -6660,
    kCVReturnInvalidArgument = -6661,
    kCVReturnAllocationFailed = -6662,
};

// The video layer's names of the pixel format codes.
enum : uint32_t {
    kCVPixelFormatType_32ARGB = k32ARGBPixelFormat,
    kCVPixelFormatType_32BGRA = k32BGRAPixelFormat,
    kCVPixelFormatType_32RGBA = k32RGBAPixelFormat,
};

struct CVPixelBuffer;
typedef CVPixelBuffer* CVPixelBufferRef;
typedef void (*CVPixelBufferReleaseBytesCallback)(void* releaseRefCon, const void* baseAddress);

// A buffer over baseAddress (not copied). The callback (may be null) is called
// when the buffer goes. Fails with kCVReturnInvalidArgument for a null block or
// result pointer, a zero size or row bytes below width x 4.
CVReturn CVPixelBufferCreateWithBytes(const void* allocator, size_t width, size_t height, OSType pixelFormat,
                                      void* baseAddress, size_t bytesPerRow,
                                      CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
                                      const void* attributes, CVPixelBufferRef* result);

// A buffer with a zeroed block of its own, 4 bytes per pixel, packed rows.
CVReturn CVPixelBufferCreate(const void* allocator, size_t width, size_t height, OSType pixelFormat,
                             const void* attributes, CVPixelBufferRef* result);

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags flags);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);

// The gamma level attached to a buffer (the image's gamma, travelling with
// its pixels as metadata). A buffer has none until one is set.
void CVPixelBufferSetGammaAttachment(CVPixelBufferRef buffer, float gamma);
// True and the level when one is attached.
bool CVPixelBufferGetGammaAttachment(CVPixelBufferRef buffer, float* gamma);
