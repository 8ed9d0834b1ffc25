#pragma once

#include "VyrCapture/Source/CaptureBuffer.h"
#include "foundation/Object.h"

namespace VyrCapture {

// One slot of a metadata stream: a sampled value with its record time, handed
// from the poll side to the write side through the full/empty flag of an
// embedded capture buffer that has neither a frame nor a cursor part.
template <class T> class Buffer : public Object {
public:
    Buffer() : value(), time(0.0), handover(nullptr, 0), closed(false) {}

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    T value;
    double time;
    CaptureBuffer handover;
    // Set by the flush at stop: the slot was marked full only to wake the write
    // side and holds no new value. The write side skips a closed slot and
    // leaves it full, so nothing is delivered twice and no waiting ever blocks
    // on it again. Written before the hand-over marks the slot full and read
    // after the write side has waited for it, so the hand-over's mutex orders it.
    bool closed;
};

}  // namespace VyrCapture
