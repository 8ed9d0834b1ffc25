#include "VyrCapture/Source/CSC2Thread.h"

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

CaptureBufferArray* makeRing(ScreenCapture* screen, CursorCapture* cursor, int count)
{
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
    : CursorScreenComposite(screen, cursor, frameRate, throttle, maxRate), m_clock(clock), m_sleeper(sleeper)
{
    if (bufferCount < 1) {
        throw VyrException("CSC2Thread: the ring needs at least one capture buffer");
    }
    setCaptureBuffers(makeRing(m_screenCapture, m_cursorCapture, bufferCount));
    m_screenCapture->attachToCaptureBufferArray(m_buffers);
}

CSC2Thread::~CSC2Thread()
{
    joinReporter();
    try {
        stopCapturingBuffers();
    } catch (...) {
    }
    releaseThreads();
}

CaptureThread* CSC2Thread::createCaptureThread()
{
    CaptureThread* thread = new CaptureThread(m_buffers, m_screenCapture, m_cursorCapture, m_frameRate, m_throttle,
                                              m_maxRate, this, m_clock, m_sleeper);
    if (m_rateAdjuster) {
        thread->setRateAdjuster(m_rateAdjuster);
    }
    return thread;
}

WriteThread* CSC2Thread::createWriteThread(CursorScreenComposite* composite)
{
    return new WriteThread(m_buffers, captureHandler(), composite);
}

void CSC2Thread::setRateAdjuster(CaptureRateAdjuster adjuster)
{
    m_rateAdjuster = std::move(adjuster);
}

void CSC2Thread::releaseThreads()
{
    Object::setObject<CaptureThread>(m_captureThread, nullptr);
    Object::setObject<WriteThread>(m_writeThread, nullptr);
}

void CSC2Thread::prepareCapture()
{
    {
        PthreadMutex::Lock lock(m_threadsMutex);
        if (m_threadsRunning) {
            return;
        }
        releaseThreads();
        Object::setObject(m_captureThread, createCaptureThread());
        Object::setObject(m_writeThread, createWriteThread(this));
        auto report = [this](const std::string& message) { failed(message); };
        m_captureThread->setFailureHandler(report);
        m_writeThread->setFailureHandler(report);
    }
    m_state.enter(kStatePrepared);
}

void CSC2Thread::startThreads()
{
    PthreadMutex::Lock lock(m_threadsMutex);
    if (m_captureThread == nullptr || m_writeThread == nullptr) {
        throw VyrException("CSC2Thread: start before prepare");
    }
    if (m_threadsRunning) {
        return;
    }
    // The write thread only waits for full slots, so it may run first; a
    // capture thread that cannot start then leaves no frame behind.
    int rc = m_writeThread->start();
    if (rc != 0) {
        throw SetupException("CSC2Thread: could not start the write thread", rc);
    }
    rc = m_captureThread->start();
    if (rc != 0) {
        // Every slot is empty: marked full once more, they wake the write
        // thread, which sees that it is to end.
        setKeepWriting(false);
        for (int i = 0; i < m_buffers->count(); ++i) {
            m_buffers->at(i)->lockForCapture();
            m_buffers->at(i)->unlockFromCapture();
        }
        m_writeThread->join();
        throw SetupException("CSC2Thread: could not start the capture thread", rc);
    }
    m_threadsRunning = true;
}

void CSC2Thread::stopCapturingBuffers()
{
    PthreadMutex::Lock lock(m_threadsMutex);
    if (!m_threadsRunning) {
        return;
    }
    setKeepCapturing(false);
    m_captureThread->stop();
    m_captureThread->join();
    // Every slot is written before the write thread is told to end.
    for (int i = 0; i < m_buffers->count(); ++i) {
        m_buffers->at(i)->lockForCapture();
    }
    setKeepWriting(false);
    // Marked full, the slots wake a write thread that waits for one; it sees
    // that it is to end and writes nothing.
    for (int i = 0; i < m_buffers->count(); ++i) {
        m_buffers->at(i)->unlockFromCapture();
    }
    m_writeThread->join();
    m_threadsRunning = false;
    releaseThreads();
}

void CSC2Thread::startCapture()
{
    capturing = true;
    startThreads();
    m_state.enter(kStateCapturing);
}

void CSC2Thread::pauseCapture()
{
    if (m_state.get() != kStateCapturing) {
        return;
    }
    capturing = false;
    stopCapturingBuffers();
    m_state.enter(kStatePaused);
}

void CSC2Thread::unpauseCapture()
{
    if (m_state.get() != kStatePaused) {
        return;
    }
    capturing = true;
    m_buffers->reset();
    setKeepCapturing(true);
    setKeepWriting(true);
    prepareCapture();
    startThreads();
    m_state.enter(kStateCapturing);
}

void CSC2Thread::stopCapture()
{
    // Threads that a pause or a failure ended already are not stopped again.
    stopCapturingBuffers();
    capturing = false;
    m_state.reset(kStateStopped);
}

void CSC2Thread::failed(const std::string& message)
{
    PlatformFoundation::SystemLog("CSC2Thread: %s", message.c_str());
    // A failure reported by a thread of this input while an operation is
    // still returning (the first tick can fail during the start) stands, and
    // only the input's first failure is reported.
    PthreadMutex::Lock lock(m_reportMutex);
    if (!m_state.fail() || m_reporter.joinable()) {
        return;
    }
    // Both threads are joined by the stop, so neither may run it.
    m_reporter = std::thread([this] {
        try {
            stopCapturingBuffers();
        } catch (...) {
        }
        notify();
    });
}

void CSC2Thread::joinReporter()
{
    std::thread reporter;
    {
        PthreadMutex::Lock lock(m_reportMutex);
        reporter = std::move(m_reporter);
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
