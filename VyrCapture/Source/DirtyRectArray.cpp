/*
 * Keeps a resizable list of rectangles; construction and copy assignment both go through assign,
 * which sizes the storage with resize before copying.
 */
#include "VyrCapture/Source/DirtyRectArray.h"

#include <algorithm>

namespace VyrCapture {

DirtyRectArray::DirtyRectArray(unsigned int count, const CGRect* rects) {
    assign(count, rects);
}

DirtyRectArray& DirtyRectArray::operator=(const DirtyRectArray& other) {
    if (this != &other) {
        assign(other.count_, other.rects_.data());
    }
    return *this;
}

void DirtyRectArray::resize(int n) {
    count_ = n > 0 ? static_cast<uint32_t>(n) : 0;
    rects_.resize(count_);
}

void DirtyRectArray::assign(unsigned int count, const CGRect* rects) {
    if (rects == nullptr) {
        count = 0;
    }
    // Without the cap, a count of 0x80000000 would turn negative in the cast and resize would
    // empty the list.
    resize(static_cast<int>(std::min<unsigned int>(count, 0x7fffffffu)));
    std::copy(rects, rects + count_, rects_.begin());
}

}  // namespace VyrCapture
