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
    PthreadMutex::Lock lock(other.mutex_);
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
    PthreadMutex::Lock lock(mutex_);
    emptied_.wait(lock, [this] { return full_ == 0; });
}

void CaptureBuffer::unlockFromCapture()
{
    PthreadMutex::Lock lock(mutex_);
    full_ = 1;
    filled_.notifyOne();
}

void CaptureBuffer::lockForWriting()
{
    PthreadMutex::Lock lock(mutex_);
    filled_.wait(lock, [this] { return full_ == 1; });
}

void CaptureBuffer::unlockFromWriting()
{
    PthreadMutex::Lock lock(mutex_);
    full_ = 0;
    emptied_.notifyOne();
}

void CaptureBuffer::reset()
{
    {
        PthreadMutex::Lock lock(mutex_);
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
    PthreadMutex::Lock lock(mutex_);
    return full_ != 0;
}

}  // namespace VyrCapture
