#ifndef VYRCAPTURE_DIRTYRECTARRAY_H
#define VYRCAPTURE_DIRTYRECTARRAY_H

#include <cstdint>
#include <vector>

#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

// The rectangles of one screen refresh, as the window server delivered them.
class DirtyRectArray {
public:
    DirtyRectArray() = default;
    DirtyRectArray(unsigned int count, const CGRect* rects);
    DirtyRectArray(const DirtyRectArray& other) = default;
    DirtyRectArray& operator=(const DirtyRectArray& other);

    // Sets the count to n (a negative n counts as 0) and makes room for n
    // rectangles. The storage is kept between refreshes so that a steady stream
    // of refreshes does not allocate.
    void resize(int n);
    // Copies count rectangles into the array.
    void assign(unsigned int count, const CGRect* rects);

    uint32_t count() const { return count_; }
    const CGRect* rects() const { return rects_.data(); }
    CGRect* rects() { return rects_.data(); }
    const CGRect& operator[](unsigned int i) const { return rects_[i]; }

private:
    uint32_t count_ = 0;
    std::vector<CGRect> rects_;
};

}  // namespace VyrCapture

#endif
