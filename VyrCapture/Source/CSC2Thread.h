#pragma once

#include <string>
#include <thread>

#include "VyrCapture/Source/ClassicCaptureThreads.h"
#include "VyrCapture/Source/CursorScreenComposite.h"
#include "VyrCapture/Source/InputState.h"
#include "foundation/Clock.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// The classic screen input: a capture thread grabs the screen and the cursor
// at the frame rate into a ring of capture buffers and a write thread hands
// each frame to the video handler. With throttling on, the capture thread
// adapts its rate to the machine's load, up to the maximum rate.
//
// Pause and stop end both threads: the capture thread first, then every slot
// is waited for until written, then the write thread; every frame grabbed
// before is written, none twice. The resume makes two new threads over the
// reset ring.
//
// A thread whose work throws makes the input fail: both threads are ended on
// a thread of the input's own, its state becomes 4 and its observers are told
// there (never on the failing thread, which the stop has to join).
class CSC2Thread : public CursorScreenComposite {
public:
    // bufferCount slots of the screen's size and pixel format with 4 bytes per
    // pixel, each with a frame part and (with a cursor capture) a cursor
    // part. The clock and sleeper drive the capture thread (real ones by
    // default; not owned).
    CSC2Thread(ScreenCapture* screen, CursorCapture* cursor, float frameRate, bool throttle, int maxRate,
               int bufferCount, Clock* clock = nullptr, Sleeper* sleeper = nullptr);
    ~CSC2Thread() override;

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    int state() const override { return m_state.get(); }
    std::string name() const override { return "CSC2Thread"; }

    virtual CaptureThread* createCaptureThread();
    virtual WriteThread* createWriteThread(CursorScreenComposite* composite);

    // What the capture threads made from now on ask for a new rate
    // (adjustCaptureRate by default).
    void setRateAdjuster(CaptureRateAdjuster adjuster);

    CaptureThread* captureThread() const { return m_captureThread; }
    WriteThread* writeThread() const { return m_writeThread; }

private:
    // Ends both threads in order; nothing when they do not run.
    void stopCapturingBuffers();
    void releaseThreads();
    void startThreads();
    void failed(const std::string& message);
    void joinReporter();

    CaptureThread* m_captureThread = nullptr;
    WriteThread* m_writeThread = nullptr;
    InputState m_state;
    Clock* m_clock;
    Sleeper* m_sleeper;
    CaptureRateAdjuster m_rateAdjuster;
    // The client's stop and the stop after a failure may come at once.
    PthreadMutex m_threadsMutex;  // guards the threads, their start and end, and m_threadsRunning
    bool m_threadsRunning = false;
    PthreadMutex m_reportMutex;  // guards m_reporter
    std::thread m_reporter;
};

}  // namespace VyrCapture
