#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

// The rectangles of one screen refresh, as the window server delivered them.
// Header-only, so that the exporter's stream reader can use it without linking
// the capture engine.
class DirtyRectArray {
public:
    DirtyRectArray() = default;
    DirtyRectArray(unsigned int count, const CGRect* rects) { assign(count, rects); }
    DirtyRectArray(const DirtyRectArray& other) = default;
    DirtyRectArray& operator=(const DirtyRectArray& other)
    {
        if (this != &other) {
            assign(other.m_count, other.m_rects.data());
        }
        return *this;
    }

    // Sets the count to n (a negative n counts as 0) and makes room for n
    // rectangles. The storage is kept between refreshes so that a steady stream
    // of refreshes does not allocate.
    void resize(int n)
    {
        m_count = n > 0 ? static_cast<uint32_t>(n) : 0;
        m_rects.resize(m_count);
    }
    // Copies count rectangles into the array; no rectangles (null) empty it.
    void assign(unsigned int count, const CGRect* rects)
    {
        if (rects == nullptr) {
            resize(0);
            return;
        }
        resize(static_cast<int>(std::min<unsigned int>(count, 0x7fffffffu)));
        std::copy(rects, rects + m_count, m_rects.begin());
    }

    uint32_t count() const { return m_count; }
    const CGRect* rects() const { return m_rects.data(); }
    CGRect* rects() { return m_rects.data(); }
    const CGRect& operator[](unsigned int i) const { return m_rects[i]; }

private:
    uint32_t m_count = 0;
    std::vector<CGRect> m_rects;
};

}  // namespace VyrCapture
