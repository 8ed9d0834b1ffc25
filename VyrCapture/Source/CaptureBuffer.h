#pragma once

#include "foundation/Object.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"

namespace VyrCapture {

class CursorBuffer;
class FrameBuffer;

// One slot that carries a screen frame, its cursor and its timing from the
// thread that grabs it to the thread that writes it. The full/empty flag with
// one mutex and two conditions hands the slot between one producer and one
// consumer: empty slots are the producer's, full ones the consumer's.
class CaptureBuffer : public Object {
public:
    enum : unsigned char { kFramePart = 1, kCursorPart = 2 };

    // Bit 0 of `parts` makes a frame part of `format`, bit 1 an empty cursor
    // part; `format` is only read for the frame part.
    CaptureBuffer(const tagVyrImageFormat* format, unsigned char parts);
    // A deep copy: each present part cloned, the values and the flag copied.
    CaptureBuffer(const CaptureBuffer& other);
    CaptureBuffer& operator=(const CaptureBuffer&) = delete;
    ~CaptureBuffer() override;

    CaptureBuffer* clone() const { return new CaptureBuffer(*this); }

    // Producer: waits until the slot is empty.
    void lockForCapture();
    // Producer: marks the slot full and wakes the consumer.
    void unlockFromCapture();
    // Consumer: waits until the slot is full.
    void lockForWriting();
    // Consumer: marks the slot empty and wakes the producer.
    void unlockFromWriting();
    // ticks 0, empty (no wake-up), cursor part reset; pixels and rectangles
    // stay. Only while no thread uses the slot.
    void reset();

    bool isFull();

    FrameBuffer* frameBuffer = nullptr;
    CursorBuffer* cursorBuffer = nullptr;
    // Frame periods this frame stands for (1 plus the periods its grab overran).
    int ticks = 0;
    // Frames per second at which it was taken; shown for ticks / rate seconds.
    float rate = 0.0f;
    // The producer's count of captures; the first frame is 1.
    int frameNumber = 0;
    // Absolute-time seconds at which the screen was grabbed.
    double captureTime = 0.0;
    // Set when nothing was grabbed because the tick came after the running
    // stretch ended (a pause or stop was asked for): the slot goes down the
    // pipeline uncoded and is never written; its coming tells the writer
    // that every frame grabbed before that end has come.
    bool afterStretch = false;

private:
    PthreadMutex m_mutex;  // guards m_full, with m_filled and m_emptied
    PthreadCondition m_filled;
    PthreadCondition m_emptied;
    int m_full = 0;
};

}  // namespace VyrCapture
