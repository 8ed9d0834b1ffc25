/*
 * Builds frames on the image base class and replaces a frame's rectangle list as a whole.
 */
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

// Grabbed rows are not carried over either, so rows() of the copy reads its own pixels.
FrameBuffer::FrameBuffer(const FrameBuffer& other) : Object(), VyrImage(other) {}

void FrameBuffer::setDirtyRects(const CGRect* rects, int count)
{
    m_dirtyRects.clear();
    if (rects && count > 0)
        m_dirtyRects.assign(rects, rects + count);
}

}  // namespace VyrCapture
