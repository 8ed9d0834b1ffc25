#pragma once

#include <vector>

#include "foundation/VyrImage.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

// A grabbed picture with the rectangles that were grabbed for this frame. The
// screen captures store rows bottom row first; the rectangles are in the
// coordinates of that stored block.
class FrameBuffer : public VyrImage {
public:
    FrameBuffer(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel);
    explicit FrameBuffer(const tagVyrImageFormat* format);
    // Copies the picture; the copy's rectangle list is empty.
    FrameBuffer(const FrameBuffer& other);
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() override = default;

    FrameBuffer* clone() const { return new FrameBuffer(*this); }

    // Replaces the list by the `count` rectangles, in order.
    void setDirtyRects(const CGRect* rects, int count);
    // The list itself; its holder may change the entries.
    std::vector<CGRect>& getDirtyRects() { return m_dirtyRects; }
    const std::vector<CGRect>& getDirtyRects() const { return m_dirtyRects; }
    // Keeps pixels and rectangles.
    void reset() {}

private:
    std::vector<CGRect> m_dirtyRects;
};

}  // namespace VyrCapture
