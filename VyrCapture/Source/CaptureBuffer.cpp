/*
 * Hands one slot back and forth between a producer and a consumer by means of m_full. The mutex is
 * held only while the flag is tested or changed, so the parts and timing fields are filled and
 * read without it, and the flag alone decides whose turn it is. Each wait must therefore be
 * followed by its matching unlock call, or the other side keeps waiting.
 */
#include "VyrCapture/Source/CaptureBuffer.h"

#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"

namespace VyrCapture {

CaptureBuffer::CaptureBuffer(const tagVyrImageFormat* format, unsigned char parts)
{
    // Without a format the frame part is skipped and frameBuffer stays null, which the copy, reset
    // and destructor allow for.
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
    : Object(), ticks(other.ticks), rate(other.rate), frameNumber(other.frameNumber), captureTime(other.captureTime),
      afterStretch(other.afterStretch)
{
    if (other.frameBuffer) {
        frameBuffer = other.frameBuffer->clone();
        frameBuffer->retain();
    }
    if (other.cursorBuffer) {
        cursorBuffer = other.cursorBuffer->clone();
        cursorBuffer->retain();
    }
    // Only the flag is read under the source's lock; the parts above are cloned without it.
    PthreadMutex::Lock lock(other.m_mutex);
    m_full = other.m_full;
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
    PthreadMutex::Lock lock(m_mutex);
    m_emptied.wait(lock, [this] { return m_full == 0; });
}

void CaptureBuffer::unlockFromCapture()
{
    PthreadMutex::Lock lock(m_mutex);
    m_full = 1;
    m_filled.notifyOne();
}

void CaptureBuffer::lockForWriting()
{
    PthreadMutex::Lock lock(m_mutex);
    m_filled.wait(lock, [this] { return m_full == 1; });
}

void CaptureBuffer::unlockFromWriting()
{
    PthreadMutex::Lock lock(m_mutex);
    m_full = 0;
    m_emptied.notifyOne();
}

void CaptureBuffer::reset()
{
    {
        PthreadMutex::Lock lock(m_mutex);
        m_full = 0;
    }
    // rate, frameNumber, captureTime and afterStretch keep their values here.
    ticks = 0;
    if (cursorBuffer)
        cursorBuffer->reset();
    if (frameBuffer)
        frameBuffer->reset();
}

bool CaptureBuffer::isFull()
{
    PthreadMutex::Lock lock(m_mutex);
    return m_full != 0;
}

}  // namespace VyrCapture
