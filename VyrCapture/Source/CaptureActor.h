#pragma once

#include <cstdint>
#include <deque>

#include "VyrCapture/Source/ActorCodes.h"
#include "foundation/Clock.h"
#include "foundation/PthreadMutex.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class CaptureBuffer;
class CursorCapture;
class ScreenCapture;

// Grabs the screen region and the cursor into a free capture buffer at each
// timer tick and sends the buffer down the pipeline. Frames are timed against
// the clock, not against the tick count: a frame stands for the frame periods
// that passed since the previous one, so ticks that find no free buffer (or
// queued up behind a slow grab) cost no frames of recorded time.
class CaptureActor : public Vantrel::SimpleActor {
public:
    // Retains both captures (the cursor capture may be null). A null clock is
    // the engine's absolute-time clock.
    CaptureActor(ScreenCapture* screen, CursorCapture* cursor, double frameRate, int bufferCount,
                 Clock* clock = nullptr);
    ~CaptureActor() override;

    void init() override;
    void handleMessage(Vantrel::Message* message) override;
    void quit() override;

    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    int framesCaptured() const { return m_frameNumber; }

    // The running stretch ends now (the recorder takes a pause or a stop):
    // from here on a tick grabs nothing and counts no period; it sends a slot
    // marked afterStretch on instead. One such slot also goes at once (as
    // soon as a buffer is home), without waiting for the next tick, so that
    // the pause is answered soon also at a low frame rate. markStart takes
    // the end away as the next stretch starts (or the pause is given up, and
    // the next frame stands for the periods passed meanwhile). Called on the
    // recorder's thread.
    void markEnd();
    void markStart();

protected:
    // A buffer that comes home while the actor ticks does not wake its
    // thread: it is taken at the next tick, which is queued behind it. Before
    // the first tick (the preparation), once the end of the stretch is marked
    // and once a pause is asked for, each one wakes the thread, so that the
    // preparation, the slot that tells the end and the pause answer do not
    // wait for a tick.
    bool wakesThread(const Vantrel::Message& message) override;

    // What travels is the pipeline's frame slot; these two map it to the
    // capture buffer the actor grabs into. Here the slot is the capture
    // buffer itself. The slot coming home with message 0 (null when the
    // message holds none):
    virtual CaptureBuffer* takeReturnedBuffer(Vantrel::Message* message);
    // Sends the slot of a grabbed buffer on (2).
    virtual void sendCaptured(CaptureBuffer* buffer);

private:
    void tick();
    void grab(CaptureBuffer* buffer, uint64_t due);
    // Sends a free buffer on as a slot marked afterStretch.
    void sendAfterStretch(double now);
    // Sends the slot owed since the end was marked, once a buffer is free.
    void sendOwedEndSlot();

    ScreenCapture* m_screen = nullptr;
    CursorCapture* m_cursor = nullptr;
    int m_frameNumber = 0;
    std::deque<CaptureBuffer*> m_free;
    double m_frameRate;
    bool m_paused = false;
    int m_bufferCount;
    double m_startTime = 0.0;
    uint64_t m_accounted = 0;
    Clock* m_clock;
    // Read at every tick under it: a tick that finds no end came before the
    // end was marked.
    PthreadMutex m_endMutex;
    bool m_ended = false;  // guarded by m_endMutex
    // The end was marked and its slot has not gone yet (the actor's thread).
    bool m_endSlotOwed = false;
    ActorErrorSink* m_errorSink = nullptr;
    // Read and written by wakesThread only (under the queue's lock).
    bool m_tickPosted = false;
    bool m_pausePosted = false;
    bool m_endPosted = false;
};

}  // namespace VyrCapture
