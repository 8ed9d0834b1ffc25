#include "VyrCapture/Source/CaptureBuffer.h"

#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"

namespace VyrCapture {

CaptureBuffer::CaptureBuffer(const tagVyrImageFormat* format, unsigned char parts)
{
    if ((parts & kFramePart) && format) {
        frameBuffer = new FrameBuffer(format);
        frameBuffer->retain();
    }
    if (parts & kCursorPart) {
        cursorBuffer = new CursorBuffer();
        cursorBuffer->retain();
    }
}

CaptureBuffer::CaptureBuffer(const CaptureBuffer& other)
    : Object(),
      ticks(other.ticks),
      rate(other.rate),
      frameNumber(other.frameNumber),
      captureTime(other.captureTime)
{
    if (other.frameBuffer) {
        frameBuffer = other.frameBuffer->clone();
        frameBuffer->retain();
    }
    if (other.cursorBuffer) {
        cursorBuffer = other.cursorBuffer->clone();
        cursorBuffer->retain();
    }
    std::lock_guard<std::mutex> lock(const_cast<CaptureBuffer&>(other).mutex_);
    full_ = other.full_;
}

CaptureBuffer::~CaptureBuffer()
{
    if (frameBuffer)
        frameBuffer->release();
    if (cursorBuffer)
        cursorBuffer->release();
}

void CaptureBuffer::lockForCapture()
{
    std::unique_lock<std::mutex> lock(mutex_);
    emptied_.wait(lock, [this] { return full_ == 0; });
}

void CaptureBuffer::unlockFromCapture()
{
    std::lock_guard<std::mutex> lock(mutex_);
    full_ = 1;
    filled_.notify_one();
}

void CaptureBuffer::lockForWriting()
{
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait(lock, [this] { return full_ == 1; });
}

void CaptureBuffer::unlockFromWriting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    full_ = 0;
    emptied_.notify_one();
}

void CaptureBuffer::reset()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        full_ = 0;
    }
    ticks = 0;
    if (cursorBuffer)
        cursorBuffer->reset();
    if (frameBuffer)
        frameBuffer->reset();
}

bool CaptureBuffer::isFull()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return full_ != 0;
}

}  // namespace VyrCapture
