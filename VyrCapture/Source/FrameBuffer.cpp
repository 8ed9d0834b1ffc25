#include "VyrCapture/Source/FrameBuffer.h"

namespace VyrCapture {

FrameBuffer::FrameBuffer(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel)
    : VyrImage(width, height, pixelFormat, bytesPerPixel, nullptr)
{
    init();
}

FrameBuffer::FrameBuffer(const tagVyrImageFormat* format) : VyrImage(format)
{
    init();
}

FrameBuffer::FrameBuffer(const FrameBuffer& other) : Object(), VyrImage(other)
{
}

void FrameBuffer::setDirtyRects(const CGRect* rects, int count)
{
    dirtyRects_.clear();
    if (rects && count > 0)
        dirtyRects_.assign(rects, rects + count);
}

}  // namespace VyrCapture
