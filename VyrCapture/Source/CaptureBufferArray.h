#pragma once

#include <vector>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// A ring of capture buffers with a capture position (the producer's) and a
// write position (the consumer's).
class CaptureBufferArray : public virtual Object {
public:
    // `count` slots of CaptureBuffer(format, parts); at least one.
    CaptureBufferArray(const tagVyrImageFormat* format, int count, unsigned char parts);
    CaptureBufferArray(const CaptureBufferArray&) = delete;
    CaptureBufferArray& operator=(const CaptureBufferArray&) = delete;
    ~CaptureBufferArray() override;

    int count() const { return static_cast<int>(m_slots.size()); }
    // Slot i (0 <= i < count).
    CaptureBuffer* at(int i);
    // The slot the producer fills next.
    CaptureBuffer* currentCapture();
    // Producer only: the current slot becomes the last captured one and the
    // next slot the current one.
    void stepCaptureBuffer();
    // The slot at the write position; advances the write position.
    CaptureBuffer* nextWriteBuffer();
    // The slot filled last; none before the first step.
    CaptureBuffer* lastCaptured();
    // Positions back to the start and every slot reset. Only while no thread
    // uses the ring.
    void reset();

private:
    std::vector<CaptureBuffer*> m_slots;
    int m_captureIndex = 0;
    int m_writeIndex = 0;
    int m_lastCapturedIndex = -1;
    PthreadMutex m_writeMutex;  // guards the indices against the writer and the capturer
};

}  // namespace VyrCapture
