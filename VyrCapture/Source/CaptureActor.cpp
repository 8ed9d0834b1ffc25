#include "VyrCapture/Source/CaptureActor.h"

#include <sched.h>

#include <cmath>
#include <exception>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MappedPages.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "foundation/Thread.h"

namespace VyrCapture {

CaptureActor::CaptureActor(ScreenCapture* screen, CursorCapture* cursor, double frameRate, int bufferCount,
                           Clock* clock)
    : m_frameRate(frameRate), m_bufferCount(bufferCount), m_clock(clock ? clock : systemClock())
{
    setName("capture");
    Object::setObject(m_screen, screen);
    Object::setObject(m_cursor, cursor);
}

CaptureActor::~CaptureActor()
{
    // The thread must be gone before the captures it uses.
    stopThread();
    Object::setObject(m_screen, static_cast<ScreenCapture*>(nullptr));
    Object::setObject(m_cursor, static_cast<CursorCapture*>(nullptr));
}

// The capture thread takes the screen's priority under the round-robin
// policy, so that busy programs at normal priority do not make it grab late
// (a late grab makes the frame before it last two periods).
void CaptureActor::init()
{
    Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenCaptureThread());
}

void CaptureActor::quit()
{
    emit(quitCode);
}

void CaptureActor::handleMessage(Vantrel::Message* message)
{
    switch (message->code) {
    case bufferReturnCode: {
        CaptureBuffer* buffer = takeReturnedBuffer(message);
        if (!buffer)
            return;
        // A buffer that comes home before the first grab is new: each page of
        // its pixels is written once here (with what it holds), while the
        // recorder prepares, so that the first frames of the recording do not
        // wait for the pages of their buffers to be mapped in.
        if (m_frameNumber == 0 && buffer->frameBuffer) {
            mapPagesIn(buffer->frameBuffer->pixels(),
                       size_t(buffer->frameBuffer->bytesPerRow()) * buffer->frameBuffer->height());
            if (m_screen)
                m_screen->prepareFrameBuffer(buffer->frameBuffer);
        }
        m_free.push_back(buffer);
        sendOwedEndSlot();
        if (m_paused && int(m_free.size()) == m_bufferCount)
            emit(captureIdleCode);
        return;
    }
    case captureTickCode:
        tick();
        return;
    case stretchEndCode:
        m_endSlotOwed = true;
        sendOwedEndSlot();
        return;
    case stretchStartCode:
        m_endSlotOwed = false;
        return;
    case pauseCode:
        m_paused = true;
        m_endSlotOwed = false;
        if (int(m_free.size()) == m_bufferCount)
            emit(captureIdleCode);
        return;
    case resumeCode:
        m_startTime = 0.0;
        m_accounted = 0;
        m_paused = false;
        return;
    default:
        return;
    }
}

bool CaptureActor::wakesThread(const Vantrel::Message& message)
{
    switch (message.code) {
    case captureTickCode:
        m_tickPosted = true;
        return true;
    case pauseCode:
        m_pausePosted = true;
        return true;
    case resumeCode:
        m_pausePosted = false;
        return true;
    case stretchEndCode:
        m_endPosted = true;
        return true;
    case stretchStartCode:
        m_endPosted = false;
        return true;
    case bufferReturnCode:
        return !m_tickPosted || m_pausePosted || m_endPosted;
    default:
        return true;
    }
}

void CaptureActor::markEnd()
{
    {
        PthreadMutex::Lock lock(m_endMutex);
        m_ended = true;
    }
    Vantrel::Message end(stretchEndCode);
    receive(&end);
}

void CaptureActor::markStart()
{
    {
        PthreadMutex::Lock lock(m_endMutex);
        m_ended = false;
    }
    Vantrel::Message start(stretchStartCode);
    receive(&start);
}

void CaptureActor::sendOwedEndSlot()
{
    if (!m_endSlotOwed || m_paused || m_free.empty())
        return;
    m_endSlotOwed = false;
    bool ended;
    {
        PthreadMutex::Lock lock(m_endMutex);
        ended = m_ended;
    }
    // Every frame grabbed before the end is on its way ahead of this slot,
    // which tells the handler so: at a low frame rate the next tick may be
    // most of a second away.
    if (ended)
        sendAfterStretch(m_clock->now());
}

void CaptureActor::sendAfterStretch(double now)
{
    CaptureBuffer* buffer = m_free.front();
    m_free.pop_front();
    buffer->afterStretch = true;
    buffer->captureTime = now;
    buffer->ticks = 0;
    buffer->rate = static_cast<float>(m_frameRate);
    sendCaptured(buffer);
}

void CaptureActor::tick()
{
    if (m_paused || m_free.empty())
        return;
    double now;
    bool ended;
    {
        PthreadMutex::Lock lock(m_endMutex);
        now = m_clock->now();
        ended = m_ended;
    }
    if (ended) {
        // What the screen shows now lies after the end of the stretch: it is
        // not grabbed (the coders' picture of the screen stays the one the
        // movie shows, and the screen's changes wait for the next grab).
        m_endSlotOwed = false;
        sendAfterStretch(now);
        return;
    }
    uint64_t due;
    if (m_startTime <= 0.0) {
        m_startTime = now;
        due = 1;
    } else {
        // Frames due since the start, counting the frame at the start itself:
        // rounding to the nearest period keeps a tick that comes a little early
        // from being lost and one that comes a little late from counting twice.
        const double periods = std::round((now - m_startTime) * m_frameRate) + 1.0;
        const double accounted = static_cast<double>(m_accounted);
        if (!(periods - accounted >= 1.0))
            return;
        due = static_cast<uint64_t>(periods - accounted);
    }
    m_accounted += due;
    CaptureBuffer* buffer = m_free.front();
    m_free.pop_front();
    grab(buffer, due);
}

void CaptureActor::grab(CaptureBuffer* buffer, uint64_t due)
{
    try {
        if (m_screen && buffer->frameBuffer) {
            m_screen->prepCaptureFrame(nullptr);
            m_screen->captureFrame(buffer->frameBuffer);
        }
        buffer->captureTime = m_clock->now();
        buffer->afterStretch = false;
        buffer->frameNumber = ++m_frameNumber;
        buffer->rate = static_cast<float>(m_frameRate);
        buffer->ticks = due > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int>(due);
        if (m_cursor && buffer->cursorBuffer) {
            m_cursor->captureCursor(buffer->cursorBuffer);
            if (m_screen)
                m_screen->manipulateMouse(buffer->cursorBuffer);
        }
    } catch (const std::exception& e) {
        // The buffer stays home; the input stops the recording in order.
        m_free.push_front(buffer);
        reportActorFailure(m_errorSink, name(), e.what());
        return;
    } catch (...) {
        m_free.push_front(buffer);
        reportActorFailure(m_errorSink, name(), "unknown error while grabbing");
        return;
    }
    sendCaptured(buffer);
}

CaptureBuffer* CaptureActor::takeReturnedBuffer(Vantrel::Message* message)
{
    return message->data<CaptureBuffer>().release();
}

void CaptureActor::sendCaptured(CaptureBuffer* buffer)
{
    emit(frameCapturedCode, buffer);
}

}  // namespace VyrCapture
