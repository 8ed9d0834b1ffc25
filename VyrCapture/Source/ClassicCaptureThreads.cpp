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
std::string currentFailure() {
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
    : Timer(rate, kClassicThreadPriority, SCHED_RR, clock, sleeper),
      throttle_(throttle),
      maxRate_(maxRate),
      composite_(composite),
      rateAdjuster_(::adjustCaptureRate) {
    Object::setObject(buffers_, buffers);
    Object::setObject(screenCapture_, screen);
    Object::setObject(cursorCapture_, cursor);
}

CaptureThread::~CaptureThread() {
    Object::setObject<ScreenCapture>(screenCapture_, nullptr);
    Object::setObject<CursorCapture>(cursorCapture_, nullptr);
    Object::setObject<CaptureBufferArray>(buffers_, nullptr);
    Object::setObject<CursorBuffer>(spareCursor_, nullptr);
}

void CaptureThread::stop() {
    Timer::stop();
    if (InterruptibleSleeper* sleeper = dynamic_cast<InterruptibleSleeper*>(m_sleeper)) {
        sleeper->interrupt();
    }
}

double CaptureThread::timerFunc() {
    captured_ = false;
    try {
        CaptureBuffer* slot = buffers_->currentCapture();
        CursorBuffer* cursor = slot->cursorBuffer;
        slot->lockForCapture();
        totalTicks_ += slot->ticks;
        slot->frameNumber = totalTicks_;
        if (!m_running) {
            // Stopping: the slot goes back full but holds no frame of this
            // tick, so the write thread passes over it.
            slot->ticks = 0;
            slot->rate = 0.0f;
            slot->unlockFromCapture();
            return 0.0;
        }
        const double now = m_clock->now();
        slot->captureTime = now;
        if (cursorCapture_ != nullptr && cursor != nullptr) {
            cursorCapture_->captureCursor(cursor);
        }
        screenCapture_->prepCaptureFrame(nullptr);
        captured_ = screenCapture_->captureFrame(slot->frameBuffer);
        if (cursor != nullptr) {
            screenCapture_->manipulateMouse(cursor);
            if (!captured_) {
                CursorBuffer* spare = new CursorBuffer();
                cursor->copyTo(spare);
                // A picture fetched by an earlier failed grab is still new.
                spare->changed = spare->changed || (spareCursor_ != nullptr && spareCursor_->changed);
                Object::setObject(spareCursor_, spare);
            }
        }
        return now;
    } catch (...) {
        captured_ = false;
        failed(currentFailure());
        return 0.0;
    }
}

void CaptureThread::onMissedExecutionsCalculated() {
    if (failed_) {
        return;
    }
    if (captured_) {
        CaptureBuffer* slot = buffers_->currentCapture();
        if (spareCursor_ != nullptr) {
            // The frame keeps the cursor it just captured; a picture that the
            // failed grab fetched is still new to the writer.
            if (slot->cursorBuffer != nullptr && spareCursor_->changed) {
                slot->cursorBuffer->changed = true;
            }
            Object::setObject<CursorBuffer>(spareCursor_, nullptr);
        }
        slot->ticks = static_cast<int>(m_missedExecutions) + 1;
        slot->rate = m_rate;
        buffers_->stepCaptureBuffer();
        // Only ever cleared here: a stop that set the flag meanwhile stands.
        if (!composite_->keepCapturing()) {
            m_running = false;
        }
        slot->unlockFromCapture();
    }
    if (throttle_ && static_cast<float>(maxRate_) > m_rate) {
        float rate = m_rate;
        try {
            if (rateAdjuster_ && rateAdjuster_(&rate, static_cast<int>(m_missedExecutions)) != 0) {
                m_rate = rate;
            }
        } catch (...) {
            failed(currentFailure());
        }
    }
}

void CaptureThread::failed(const std::string& message) {
    if (failed_) {
        return;
    }
    failed_ = true;
    Timer::stop();
    if (failureHandler_) {
        failureHandler_(message);
    }
}

WriteThread::WriteThread(CaptureBufferArray* buffers, VideoCaptureHandler* handler, CursorScreenComposite* composite)
    : Thread(kClassicThreadPriority, SCHED_RR), composite_(composite) {
    Object::setObject(buffers_, buffers);
    Object::setObject(handler_, handler);
}

WriteThread::~WriteThread() {
    Object::setObject<CaptureBufferArray>(buffers_, nullptr);
    Object::setObject<VideoCaptureHandler>(handler_, nullptr);
}

void WriteThread::run() {
    while (composite_->keepWriting()) {
        CaptureBuffer* slot = buffers_->nextWriteBuffer();
        slot->lockForWriting();
        if (!composite_->keepWriting()) {
            break;
        }
        // A slot marked full by a stopping tick holds no new frame.
        if (!failed_ && handler_ != nullptr && slot->ticks > 0 && slot->rate > 0.0f) {
            try {
                handler_->videoEvent(static_cast<VideoEventIssuer*>(composite_), slot);
                doAdditionalWriting();
            } catch (...) {
                failed_ = true;
                if (failureHandler_) {
                    failureHandler_(currentFailure());
                }
            }
        }
        slot->unlockFromWriting();
    }
}

}  // namespace VyrCapture
