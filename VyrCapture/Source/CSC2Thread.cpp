#include "VyrCapture/Source/CSC2Thread.h"

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

CaptureBufferArray* makeRing(ScreenCapture* screen, CursorCapture* cursor, int count) {
    const tagVyrImageFormat format{screen->imageFormat().width, screen->imageFormat().height,
                                   screen->imageFormat().pixelFormat, 4};
    unsigned char parts = CaptureBuffer::kFramePart;
    if (cursor != nullptr) {
        parts |= CaptureBuffer::kCursorPart;
    }
    return new CaptureBufferArray(&format, count, parts);
}

}  // namespace

CSC2Thread::CSC2Thread(ScreenCapture* screen, CursorCapture* cursor, float frameRate, bool throttle, int maxRate,
                       int bufferCount, Clock* clock, Sleeper* sleeper)
    : CursorScreenComposite(screen, cursor, frameRate, throttle, maxRate), clock_(clock), sleeper_(sleeper) {
    if (bufferCount < 1) {
        throw VyrException("CSC2Thread: the ring needs at least one capture buffer");
    }
    setCaptureBuffers(makeRing(screenCapture_, cursorCapture_, bufferCount));
    screenCapture_->attachToCaptureBufferArray(buffers_);
}

CSC2Thread::~CSC2Thread() {
    joinReporter();
    try {
        stopCapturingBuffers();
    } catch (...) {
    }
    releaseThreads();
}

CaptureThread* CSC2Thread::createCaptureThread() {
    CaptureThread* thread = new CaptureThread(buffers_, screenCapture_, cursorCapture_, frameRate_, throttle_,
                                              maxRate_, this, clock_, sleeper_);
    if (rateAdjuster_) {
        thread->setRateAdjuster(rateAdjuster_);
    }
    return thread;
}

WriteThread* CSC2Thread::createWriteThread(CursorScreenComposite* composite) {
    return new WriteThread(buffers_, captureHandler(), composite);
}

void CSC2Thread::setRateAdjuster(CaptureRateAdjuster adjuster) { rateAdjuster_ = std::move(adjuster); }

void CSC2Thread::releaseThreads() {
    Object::setObject<CaptureThread>(captureThread_, nullptr);
    Object::setObject<WriteThread>(writeThread_, nullptr);
}

void CSC2Thread::prepareCapture() {
    {
        PthreadMutex::Lock lock(threadsMutex_);
        if (threadsRunning_) {
            return;
        }
        releaseThreads();
        Object::setObject(captureThread_, createCaptureThread());
        Object::setObject(writeThread_, createWriteThread(this));
        auto report = [this](const std::string& message) { failed(message); };
        captureThread_->setFailureHandler(report);
        writeThread_->setFailureHandler(report);
    }
    enterState(kStatePrepared);
}

void CSC2Thread::startThreads() {
    PthreadMutex::Lock lock(threadsMutex_);
    if (captureThread_ == nullptr || writeThread_ == nullptr) {
        throw VyrException("CSC2Thread: start before prepare");
    }
    if (threadsRunning_) {
        return;
    }
    // The write thread only waits for full slots, so it may run first; a
    // capture thread that cannot start then leaves no frame behind.
    int rc = writeThread_->start();
    if (rc != 0) {
        throw SetupException("CSC2Thread: could not start the write thread", rc);
    }
    rc = captureThread_->start();
    if (rc != 0) {
        // Every slot is empty: marked full once more, they wake the write
        // thread, which sees that it is to end.
        setKeepWriting(false);
        for (int i = 0; i < buffers_->count(); ++i) {
            buffers_->at(i)->lockForCapture();
            buffers_->at(i)->unlockFromCapture();
        }
        writeThread_->join();
        throw SetupException("CSC2Thread: could not start the capture thread", rc);
    }
    threadsRunning_ = true;
}

void CSC2Thread::stopCapturingBuffers() {
    PthreadMutex::Lock lock(threadsMutex_);
    if (!threadsRunning_) {
        return;
    }
    setKeepCapturing(false);
    captureThread_->stop();
    captureThread_->join();
    // Every slot is written before the write thread is told to end.
    for (int i = 0; i < buffers_->count(); ++i) {
        buffers_->at(i)->lockForCapture();
    }
    setKeepWriting(false);
    // Marked full, the slots wake a write thread that waits for one; it sees
    // that it is to end and writes nothing.
    for (int i = 0; i < buffers_->count(); ++i) {
        buffers_->at(i)->unlockFromCapture();
    }
    writeThread_->join();
    threadsRunning_ = false;
    releaseThreads();
}

void CSC2Thread::startCapture() {
    capturing = true;
    startThreads();
    enterState(kStateCapturing);
}

void CSC2Thread::pauseCapture() {
    if (state_ != kStateCapturing) {
        return;
    }
    capturing = false;
    stopCapturingBuffers();
    enterState(kStatePaused);
}

void CSC2Thread::unpauseCapture() {
    if (state_ != kStatePaused) {
        return;
    }
    capturing = true;
    buffers_->reset();
    setKeepCapturing(true);
    setKeepWriting(true);
    prepareCapture();
    startThreads();
    enterState(kStateCapturing);
}

void CSC2Thread::stopCapture() {
    // Threads that a pause or a failure ended already are not stopped again.
    stopCapturingBuffers();
    capturing = false;
    state_ = kStateStopped;
}

void CSC2Thread::enterState(int state) {
    // A failure reported by a thread of this input meanwhile (the first tick
    // can fail while the start is still returning) stands.
    int current = state_.load();
    while (current != kStateFailed && !state_.compare_exchange_weak(current, state)) {
    }
}

void CSC2Thread::failed(const std::string& message) {
    PlatformFoundation::SystemLog("CSC2Thread: %s", message.c_str());
    PthreadMutex::Lock lock(reportMutex_);
    if (failed_.exchange(true)) {
        return;
    }
    state_ = kStateFailed;
    // Both threads are joined by the stop, so neither may run it.
    reporter_ = std::thread([this] {
        try {
            stopCapturingBuffers();
        } catch (...) {
        }
        notify();
    });
}

void CSC2Thread::joinReporter() {
    std::thread reporter;
    {
        PthreadMutex::Lock lock(reportMutex_);
        reporter = std::move(reporter_);
    }
    if (reporter.joinable()) {
        if (reporter.get_id() == std::this_thread::get_id()) {
            reporter.detach();
        } else {
            reporter.join();
        }
    }
}

}  // namespace VyrCapture
