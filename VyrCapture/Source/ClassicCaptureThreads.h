#pragma once

#include <functional>
#include <string>

#include "foundation/Thread.h"
#include "foundation/Timer.h"

namespace VyrCapture {

class CaptureBufferArray;
class CursorBuffer;
class CursorCapture;
class CursorScreenComposite;
class ScreenCapture;
class VideoCaptureHandler;

// Called on a classic screen thread when its work throws; the thread then
// ends (capture) or stops delivering (write).
typedef std::function<void(const std::string& message)> ClassicThreadFailure;

// Asked after a tick for a new rate: may replace *rate and answers non-zero
// when it did (adjustCaptureRate by default).
typedef std::function<int(float* rate, int missed)> CaptureRateAdjuster;

// The timer of the classic screen input: every tick grabs the screen and the
// cursor into the ring's current slot, then hands the slot to the write
// thread with the periods the tick stood for. Runs at priority 15 with
// SCHED_RR.
//
// A tick that finds the timer stopped once its slot is free marks the slot
// full without a frame (no ticks, no rate), which the write thread passes
// over: a stop never writes an old frame again. A grab that fails is taken
// again into the same slot at the next tick; a cursor picture fetched by the
// failed grab still counts as changed in the next frame delivered.
class CaptureThread : public Timer {
public:
    // Retains the ring and the captures (the cursor capture may be none).
    // The composite is not retained. The clock stamps capture times and
    // drives the schedule with the sleeper (both real by default).
    CaptureThread(CaptureBufferArray* buffers, ScreenCapture* screen, CursorCapture* cursor, float rate, bool throttle,
                  int maxRate, CursorScreenComposite* composite, Clock* clock = nullptr, Sleeper* sleeper = nullptr);
    ~CaptureThread() override;

    void setFailureHandler(ClassicThreadFailure handler) { m_failureHandler = std::move(handler); }
    void setRateAdjuster(CaptureRateAdjuster adjuster) { m_rateAdjuster = std::move(adjuster); }

    // Stops the timer; an interruptible sleeper is woken so that the thread
    // ends without waiting for the rest of its period.
    void stop() override;

    double timerFunc() override;
    void onMissedExecutionsCalculated() override;

    int totalTicks() const { return m_totalTicks; }

private:
    void failed(const std::string& message);

    ScreenCapture* m_screenCapture = nullptr;
    CursorCapture* m_cursorCapture = nullptr;
    CaptureBufferArray* m_buffers = nullptr;
    bool m_captured = false;
    CursorBuffer* m_spareCursor = nullptr;
    bool m_throttle;
    int m_maxRate;
    int m_totalTicks = 0;
    CursorScreenComposite* m_composite;
    bool m_failed = false;
    ClassicThreadFailure m_failureHandler;
    CaptureRateAdjuster m_rateAdjuster;
};

// The write thread of the classic screen input: takes the ring's slots in
// order as they become full and gives each frame to the video handler.
// Runs at priority 15 with SCHED_RR.
//
// A handler that throws is reported once; the thread then goes on taking
// slots without delivering them, so that the capture thread and the stop are
// never left waiting for a slot.
class WriteThread : public Thread {
public:
    // Retains the ring and the handler (none: frames are taken and dropped).
    WriteThread(CaptureBufferArray* buffers, VideoCaptureHandler* handler, CursorScreenComposite* composite);
    ~WriteThread() override;

    void setFailureHandler(ClassicThreadFailure handler) { m_failureHandler = std::move(handler); }

    void run() override;
    virtual void doAdditionalWriting() {}

private:
    CaptureBufferArray* m_buffers = nullptr;
    VideoCaptureHandler* m_handler = nullptr;
    CursorScreenComposite* m_composite;
    bool m_failed = false;
    ClassicThreadFailure m_failureHandler;
};

}  // namespace VyrCapture
