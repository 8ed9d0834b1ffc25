#pragma once

#include <cstddef>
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

    // Where a capture that grabs in place left this frame's rectangles: row r
    // of the stored block (bottom row first) starts at grabbedRows() + r *
    // grabbedPitch(), 4-byte pixels whose bytes 0 to 2 are blue, green and
    // red (byte 3 has no meaning). The frame's own pixels then do not hold the
    // grab. Null when the grab went into the frame's pixels.
    const unsigned char* grabbedRows() const { return m_grabbedRows; }
    ptrdiff_t grabbedPitch() const { return m_grabbedPitch; }
    void setGrabbedRows(const unsigned char* rows, ptrdiff_t pitch)
    {
        m_grabbedRows = rows;
        m_grabbedPitch = pitch;
    }
    // Where this frame's rows are read: row r of the stored block starts at
    // rows() + r * rowPitch(), in the grab's rows when grabbed in place, else
    // in the frame's own pixels.
    const unsigned char* rows() const { return m_grabbedRows ? m_grabbedRows : pixels(); }
    ptrdiff_t rowPitch() const { return m_grabbedRows ? m_grabbedPitch : ptrdiff_t(bytesPerRow()); }

private:
    std::vector<CGRect> m_dirtyRects;
    const unsigned char* m_grabbedRows = nullptr;
    ptrdiff_t m_grabbedPitch = 0;
};

}  // namespace VyrCapture
