/*
 * Runs both ends of a ring of capture slots: a timer thread fills the current slot and a second
 * thread passes filled slots to a video handler. A capture tick is split in two: timerFunc locks
 * the slot and grabs into it, then onMissedExecutionsCalculated adds the tick count and rate,
 * steps the ring and unlocks. The composite's keepCapturing and keepWriting end the two loops.
 * Exceptions from the grab, the rate adjuster and the video handler are turned into text for a
 * failure callback.
 */
#include "VyrCapture/Source/ClassicCaptureThreads.h"

#include <sched.h>

#include <exception>

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CaptureRateThrottle.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/CursorScreenComposite.h"
#include "VyrCapture/Source/PollingThread.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {

constexpr int kClassicThreadPriority = 15;

// The text of the exception being handled.
std::string currentFailure()
{
    // Rethrows the exception in flight to sort it by type, so this may be called only from inside
    // a catch block; elsewhere a bare throw ends the process. A thrown int 5 becomes "error 5".
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (int code) {
        return "error " + std::to_string(code);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

CaptureThread::CaptureThread(CaptureBufferArray* buffers, ScreenCapture* screen, CursorCapture* cursor, float rate,
                             bool throttle, int maxRate, CursorScreenComposite* composite, Clock* clock,
                             Sleeper* sleeper)
    : Timer(rate, kClassicThreadPriority, SCHED_RR, clock, sleeper), m_throttle(throttle), m_maxRate(maxRate),
      m_composite(composite), m_rateAdjuster(::adjustCaptureRate)
{
    Object::setObject(m_buffers, buffers);
    Object::setObject(m_screenCapture, screen);
    Object::setObject(m_cursorCapture, cursor);
}

CaptureThread::~CaptureThread()
{
    // The template argument is spelled out because nullptr gives no type to deduce.
    Object::setObject<ScreenCapture>(m_screenCapture, nullptr);
    Object::setObject<CursorCapture>(m_cursorCapture, nullptr);
    Object::setObject<CaptureBufferArray>(m_buffers, nullptr);
    Object::setObject<CursorBuffer>(m_spareCursor, nullptr);
}

void CaptureThread::stop()
{
    // The timer is stopped before the sleeper is woken, so that the woken thread finds the stop
    // already made.
    Timer::stop();
    if (InterruptibleSleeper* sleeper = dynamic_cast<InterruptibleSleeper*>(m_sleeper)) {
        sleeper->interrupt();
    }
}

double CaptureThread::timerFunc()
{
    // Cleared first, so a tick that stops or throws is not published by
    // onMissedExecutionsCalculated.
    m_captured = false;
    try {
        CaptureBuffer* slot = m_buffers->currentCapture();
        CursorBuffer* cursor = slot->cursorBuffer;
        slot->lockForCapture();
        m_totalTicks += slot->ticks;
        slot->frameNumber = m_totalTicks;
        // Tested only once the lock is held, since a stop may arrive while this thread waits for
        // the slot.
        if (!m_running) {
            // Stopping: the slot goes back full but holds no frame of this
            // tick, so the write thread passes over it.
            slot->ticks = 0;
            slot->rate = 0.0f;
            // Unlocked here because onMissedExecutionsCalculated unlocks only after a successful
            // grab.
            slot->unlockFromCapture();
            return 0.0;
        }
        const double now = m_clock->now();
        slot->captureTime = now;
        if (m_cursorCapture != nullptr && cursor != nullptr) {
            m_cursorCapture->captureCursor(cursor);
        }
        m_screenCapture->prepCaptureFrame(nullptr);
        m_captured = m_screenCapture->captureFrame(slot->frameBuffer);
        if (cursor != nullptr) {
            m_screenCapture->manipulateMouse(cursor);
            // The next tick captures the cursor into this same slot again and may find it
            // unchanged, so the state is kept aside. If the first failed grab saw a change and the
            // second did not, the spare still says changed.
            if (!m_captured) {
                CursorBuffer* spare = new CursorBuffer();
                cursor->copyTo(spare);
                // A picture fetched by an earlier failed grab is still new.
                spare->changed = spare->changed || (m_spareCursor != nullptr && m_spareCursor->changed);
                Object::setObject(m_spareCursor, spare);
            }
        }
        return now;
    } catch (...) {
        // The throw may come after captureFrame succeeded, for instance from manipulateMouse; the
        // half-finished slot must not be published.
        m_captured = false;
        failed(currentFailure());
        return 0.0;
    }
}

void CaptureThread::onMissedExecutionsCalculated()
{
    if (m_failed) {
        return;
    }
    if (m_captured) {
        CaptureBuffer* slot = m_buffers->currentCapture();
        if (m_spareCursor != nullptr) {
            // The frame keeps the cursor it just captured; a picture that the
            // failed grab fetched is still new to the writer.
            if (slot->cursorBuffer != nullptr && m_spareCursor->changed) {
                slot->cursorBuffer->changed = true;
            }
            Object::setObject<CursorBuffer>(m_spareCursor, nullptr);
        }
        // The frame stands for its own period plus the missed ones: 2 missed give 3 ticks.
        slot->ticks = static_cast<int>(m_missedExecutions) + 1;
        slot->rate = m_rate;
        // The ring moves on while slot still points at the filled entry, which is unlocked last so
        // that the writer finds ticks and rate complete.
        m_buffers->stepCaptureBuffer();
        // Only ever cleared here: a stop that set the flag meanwhile stands.
        if (!m_composite->keepCapturing()) {
            m_running = false;
        }
        slot->unlockFromCapture();
    }
    // The adjuster is asked only below the maximum: with a maximum of 30, a rate of 15 may be
    // changed but a rate of 30 stays. This also happens after a failed grab.
    if (m_throttle && static_cast<float>(m_maxRate) > m_rate) {
        float rate = m_rate;
        try {
            if (m_rateAdjuster && m_rateAdjuster(&rate, static_cast<int>(m_missedExecutions)) != 0) {
                m_rate = rate;
            }
        } catch (...) {
            failed(currentFailure());
        }
    }
}

void CaptureThread::failed(const std::string& message)
{
    if (m_failed) {
        return;
    }
    m_failed = true;
    // Calls the base version directly: this runs on the capture thread itself, so there is no
    // sleep to interrupt.
    Timer::stop();
    if (m_failureHandler) {
        m_failureHandler(message);
    }
}

WriteThread::WriteThread(CaptureBufferArray* buffers, VideoCaptureHandler* handler, CursorScreenComposite* composite)
    : Thread(kClassicThreadPriority, SCHED_RR), m_composite(composite)
{
    Object::setObject(m_buffers, buffers);
    Object::setObject(m_handler, handler);
}

WriteThread::~WriteThread()
{
    Object::setObject<CaptureBufferArray>(m_buffers, nullptr);
    Object::setObject<VideoCaptureHandler>(m_handler, nullptr);
}

void WriteThread::run()
{
    while (m_composite->keepWriting()) {
        CaptureBuffer* slot = m_buffers->nextWriteBuffer();
        slot->lockForWriting();
        // Asked again because the answer may have changed during the wait for the slot.
        if (!m_composite->keepWriting()) {
            break;
        }
        // A slot marked full by a stopping tick holds no new frame.
        if (!m_failed && m_handler != nullptr && slot->ticks > 0 && slot->rate > 0.0f) {
            try {
                m_handler->videoEvent(static_cast<VideoEventIssuer*>(m_composite), slot);
                // Runs inside the same try, so an exception here also ends delivery, and it is
                // skipped for slots that are passed over.
                doAdditionalWriting();
            } catch (...) {
                m_failed = true;
                if (m_failureHandler) {
                    m_failureHandler(currentFailure());
                }
            }
        }
        slot->unlockFromWriting();
    }
}

}  // namespace VyrCapture
