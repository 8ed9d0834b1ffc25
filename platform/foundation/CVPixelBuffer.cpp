/*
 * Keeps a counted description of a pixel block and decides how that block is given back. Both ways
 * of creating a buffer go through CVPixelBufferCreateWithBytes; the one that allocates its own
 * block marks it as owned afterwards. The last release runs the caller's callback or frees the
 * owned block, then deletes the description. Locking just checks for null, so it does not keep
 * threads apart.
 */
#include "platform/foundation/CVPixelBuffer.h"

#include <atomic>
#include <cstdlib>
#include <new>

struct CVPixelBuffer {
    std::atomic<int> refs{1};
    size_t width = 0, height = 0, bytesPerRow = 0;
    OSType format = 0;
    void* base = nullptr;
    // Set just for blocks that CVPixelBufferCreate allocated. Those buffers have no callback, so
    // the block is given back once.
    bool ownsBlock = false;
    CVPixelBufferReleaseBytesCallback releaseCallback = nullptr;
    void* releaseRefCon = nullptr;
    // Needed beside the level because a gamma of 0.0 could not be told from none.
    std::atomic<bool> hasGamma{false};
    std::atomic<float> gamma{0.0f};
};

CVReturn CVPixelBufferCreateWithBytes(const void*, size_t width, size_t height, OSType pixelFormat, void* baseAddress,
                                      size_t bytesPerRow, CVPixelBufferReleaseBytesCallback releaseCallback,
                                      void* releaseRefCon, const void*, CVPixelBufferRef* result)
{
    if (!result)
        return kCVReturnInvalidArgument;
    *result = nullptr;
    // The result is already null here, so a failure from now on leaves no stale pointer with the
    // caller. The 4 bytes per pixel apply whatever the format code, which is stored unchecked.
    if (!baseAddress || width == 0 || height == 0 || bytesPerRow < width * 4)
        return kCVReturnInvalidArgument;
    auto* buffer = new (std::nothrow) CVPixelBuffer;
    if (!buffer)
        return kCVReturnAllocationFailed;
    buffer->width = width;
    buffer->height = height;
    buffer->bytesPerRow = bytesPerRow;
    buffer->format = pixelFormat;
    buffer->base = baseAddress;
    buffer->releaseCallback = releaseCallback;
    buffer->releaseRefCon = releaseRefCon;
    *result = buffer;
    return kCVReturnSuccess;
}

CVReturn CVPixelBufferCreate(const void*, size_t width, size_t height, OSType pixelFormat, const void*,
                             CVPixelBufferRef* result)
{
    if (!result)
        return kCVReturnInvalidArgument;
    *result = nullptr;
    // Dividing avoids the overflow being tested for: width x height x 4 fits in size_t exactly
    // when width is within this limit. The zero test comes first, so height is never a zero
    // divisor.
    if (width == 0 || height == 0 || width > SIZE_MAX / 4 / height)
        return kCVReturnInvalidArgument;
    void* block = calloc(width * height, 4);
    if (!block)
        return kCVReturnAllocationFailed;
    CVReturn rc = CVPixelBufferCreateWithBytes(nullptr, width, height, pixelFormat, block, width * 4, nullptr, nullptr,
                                               nullptr, result);
    if (rc != kCVReturnSuccess) {
        // Ownership is marked only after success, so on failure the block must be freed here.
        free(block);
        return rc;
    }
    (*result)->ownsBlock = true;
    return rc;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer)
{
    if (buffer)
        buffer->refs.fetch_add(1);
    return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer)
{
    // fetch_sub returns the old count, so 1 means this was the last reference.
    if (!buffer || buffer->refs.fetch_sub(1) != 1)
        return;
    if (buffer->releaseCallback)
        buffer->releaseCallback(buffer->releaseRefCon, buffer->base);
    if (buffer->ownsBlock)
        free(buffer->base);
    delete buffer;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags)
{
    return buffer ? kCVReturnSuccess : kCVReturnInvalidArgument;
}
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVOptionFlags)
{
    return buffer ? kCVReturnSuccess : kCVReturnInvalidArgument;
}
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef b)
{
    return b ? b->base : nullptr;
}
size_t CVPixelBufferGetWidth(CVPixelBufferRef b)
{
    return b ? b->width : 0;
}
size_t CVPixelBufferGetHeight(CVPixelBufferRef b)
{
    return b ? b->height : 0;
}
size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef b)
{
    return b ? b->bytesPerRow : 0;
}
size_t CVPixelBufferGetDataSize(CVPixelBufferRef b)
{
    // Counts row padding: 64 row bytes and height 4 give 256, even if width 10 uses just 40 bytes
    // of each row.
    return b ? b->bytesPerRow * b->height : 0;
}
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef b)
{
    return b ? b->format : 0;
}

void CVPixelBufferSetGammaAttachment(CVPixelBufferRef b, float gamma)
{
    if (!b)
        return;
    // The level goes in before the flag, so a reader that sees the flag set never gets the initial
    // 0.0 by mistake.
    b->gamma.store(gamma);
    b->hasGamma.store(true);
}
bool CVPixelBufferGetGammaAttachment(CVPixelBufferRef b, float* gamma)
{
    if (!b || !b->hasGamma.load())
        return false;
    // A null pointer asks only whether a level is attached.
    if (gamma)
        *gamma = b->gamma.load();
    return true;
}
