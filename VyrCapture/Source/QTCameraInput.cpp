#include "VyrCapture/Source/QTCameraInput.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/CaptureErrorFile.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/SessionInputSupport.h"
#include "VyrCapture/Source/Settings.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/Thread.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

using PlatformCamera::CaptureSession;
using PlatformCamera::MediaType;

namespace {

// The camera's tick timer, on a thread at the camera's tuning priority under
// the round-robin policy, as the thread that takes its frames: a tick that a
// busy machine holds back finds a frame of the period before it still
// waiting, and the periods between camera and ticks drift apart.
class CameraTimer : public Vantrel::Timer {
public:
    CameraTimer(int microseconds, Vantrel::TickClock* clock) : Vantrel::Timer(microseconds, clock) {}
    void run() override
    {
        pthread_setname_np(pthread_self(), "camera-timer");
        Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::qtCameraCallback());
        Vantrel::Timer::run();
    }
};

}  // namespace

// ---- buffer ----------------------------------------------------------------

QTCameraBuffer::QTCameraBuffer(const PlatformCamera::VideoFrame& frame, VideoInput* input, VideoCaptureHandler* handler)
    : m_image(CVPixelBufferRetain(frame.image)), m_hostTime(frame.hostTime), m_presentationTime(frame.presentationTime),
      m_duration(frame.duration), m_input(input), m_handler(handler)
{
}

QTCameraBuffer::~QTCameraBuffer()
{
    CVPixelBufferRelease(m_image);
}

// ---- actor -----------------------------------------------------------------

namespace {

// The clock of the frames' host times.
class HostClock : public Clock {
public:
    double now() override { return PlatformCamera::hostTimeNow(); }
};

Clock* hostClock()
{
    static HostClock clock;
    return &clock;
}

}  // namespace

QTCameraActor::QTCameraActor(double frameRate, Clock* clock)
    : m_rate(frameRate > 0.0 ? frameRate : 30.0), m_clock(clock ? clock : hostClock())
{
    setName("qtcameraactor");
}

QTCameraActor::~QTCameraActor()
{
    stopThread();
}

void QTCameraActor::startSpan(double time)
{
    std::lock_guard<std::mutex> lock(m_spanMutex);
    m_spanStart = time;
    m_spanEnd = std::numeric_limits<double>::infinity();
    ++m_spans;
}

void QTCameraActor::endSpan(double time)
{
    std::lock_guard<std::mutex> lock(m_spanMutex);
    if (m_spans > 0)
        m_spanEnd = time;
}

void QTCameraActor::handleMessage(Vantrel::Message* message)
{
    switch (message->code) {
    case cameraFrameCode: {
        Vantrel::unique_ptr<QTCameraBuffer> buffer = message->data<QTCameraBuffer>();
        if (buffer) {
            // A frame without a host time was taken as it came.
            const double time = buffer->hostTime() > 0.0 ? buffer->hostTime() : m_clock->now();
            m_waiting.push_back(Waiting{std::unique_ptr<QTCameraBuffer>(buffer.release()), time});
            while (m_waiting.size() > kMostWaiting)
                m_waiting.pop_front();
            // The frame may settle the periods waiting for it.
            if (!m_paused)
                flush(Flush::AtTick);
        }
        break;
    }
    case cameraTickCode:
        if (!m_paused)
            flush(Flush::AtTick);
        break;
    case cameraStartCode:
        m_paused = false;
        break;
    case pauseCode:
        m_paused = true;
        // The stretch up to its end is written before the pause is
        // answered: the recorder cuts every track at the pause time once
        // all inputs answered.
        flush(Flush::Whole);
        emit(cameraPausedCode);
        break;
    case resumeCode:
        m_paused = false;
        break;
    default:
        break;
    }
}

void QTCameraActor::init()
{
    Thread::setCurrentPthreadPriority(ThreadPriorities::qtCameraCallback());
}

void QTCameraActor::quit()
{
    flush(Flush::Whole);
    if (m_repeated > 0)
        PlatformFoundation::SystemLog("QTCameraActor: %llu of %llu frame periods repeated the previous frame (no newer "
                                      "frame had come in time)",
                                      static_cast<unsigned long long>(m_repeated.load()),
                                      static_cast<unsigned long long>(m_written.load()));
}

void QTCameraActor::followSpans()
{
    std::lock_guard<std::mutex> lock(m_spanMutex);
    if (m_spans != m_stretchSpan) {
        // A start before the end of the stretch being written is that
        // stretch going on (its pause was undone): its periods go on from
        // where they are. Any other start begins a stretch.
        const bool goesOn = m_stretchSpan > 0 && m_spanStart < m_stretchEnd;
        if (!goesOn) {
            m_stretchStart = m_spanStart;
            m_stretchPeriods = 0;
            m_stretchHasFrame = false;
        }
        m_stretchSpan = m_spans;
    }
    m_stretchEnd = m_spanEnd;
}

void QTCameraActor::flush(Flush what)
{
    if (m_failedOnce)
        return;
    followSpans();
    if (m_stretchSpan == 0)
        return;  // not started
    const double now = m_clock->now();
    const double start = m_stretchStart;
    const double end = m_stretchEnd;
    const bool ended = !std::isinf(end);
    // A stretch's periods go a little past its end (the recorder took its
    // time a moment before the mark, and its stretch may be a little longer
    // than the marks say): the movie's handler cuts the track at the
    // recorded time, which it must reach. An open stretch reaches the
    // period under way.
    const double limit = ended ? end + kEndMargin : now;
    for (;;) {
        const int64_t j = m_stretchPeriods;
        const double begins = start + double(j) / m_rate;
        // Rounding noise of the clock's seconds is not a period begun.
        if (!(begins < limit - 1e-6))
            break;
        // The period shows the newest frame taken by its middle, and never
        // one taken after the stretch's end.
        const double cutoff = std::min(begins + 0.5 / m_rate, end);
        bool later = false;  // a frame taken after the cutoff has come
        while (!m_waiting.empty()) {
            Waiting& next = m_waiting.front();
            if (next.time > cutoff) {
                later = true;
                break;
            }
            // A frame from before the stretch is not its own: it stands in
            // only where nothing else ever came.
            if (next.time >= start || !m_newest) {
                m_newest = std::move(next.buffer);
                m_newestWritten = false;
                m_stretchHasFrame = m_stretchHasFrame || next.time >= start;
            }
            m_waiting.pop_front();
        }
        // The periods before the stretch's first frame show that frame.
        if (!m_stretchHasFrame && later && m_waiting.front().time <= end) {
            m_newest = std::move(m_waiting.front().buffer);
            m_newestWritten = false;
            m_stretchHasFrame = true;
            m_waiting.pop_front();
        }
        // Frames come in the order they were taken: one taken after the
        // cutoff settles the period, else its frame may still be on its way
        // for a while. A pause or the stop takes what there is.
        const bool settled = what == Flush::Whole || later || now > begins + (1.0 + kRepeatAfterPeriods) / m_rate;
        if (!settled || !m_newest)
            break;
        const uint64_t period = m_written.load();
        long long time = (long long)(std::trunc(double(period) * 30000.0 / m_rate));
        long long periodEnd = (long long)(std::trunc(double(period + 1) * 30000.0 / m_rate));
        try {
            VideoCaptureHandler* handler = m_newest->handler();
            if (handler)
                handler->videoEvent(m_newest->input(), m_newest->videoFrame(), time, periodEnd - time, 30000, 3,
                                    nullptr);
        } catch (const std::exception& e) {
            m_failedOnce = true;
            if (m_failed)
                m_failed(e.what());
            return;
        } catch (...) {
            m_failedOnce = true;
            if (m_failed)
                m_failed("the camera movie writer failed");
            return;
        }
        m_written = period + 1;
        if (m_newestWritten)
            ++m_repeated;
        m_newestWritten = true;
        ++m_stretchPeriods;
    }
}

void QTCameraActor::writeBuffer(QTCameraBuffer* buffer, double time, double duration)
{
    if (buffer && buffer->handler())
        buffer->handler()->videoEvent(buffer->input(), buffer->videoFrame(), (long long)(time * 30000),
                                      (long long)(duration * 30000), 30000, 3, nullptr);
}

// ---- helper ----------------------------------------------------------------

void CaptureHelper::capturedFrame(const PlatformCamera::VideoFrame& frame)
{
    m_parent->capturedFrame(frame);
}

void CaptureHelper::sessionRuntimeError(CaptureSession*, const std::string& deviceId, int code,
                                        const std::string& message)
{
    PlatformFoundation::SystemLog("QTKitSessionError: %s (%d) from %s", message.c_str(), code, deviceId.c_str());
    writeCaptureErrorFile(code, message, std::string());
    m_parent->errorOccured();
}

void CaptureHelper::deviceDisconnected(const std::string& deviceId, const std::string& displayName)
{
    if (!m_parent->deviceInput() || deviceId != m_parent->deviceUniqueId())
        return;
    writeCaptureErrorFile(kDeviceDisconnectedErrorCode, deviceDisconnectedDescription(displayName),
                          deviceDisconnectedRecovery(displayName));
    m_parent->errorOccured();
}

// ---- input -----------------------------------------------------------------

QTCameraInput::QTCameraInput(tagVyrRect rect, float fps, unsigned long pixelFormat, unsigned int bytesPerPixel,
                             std::string deviceUniqueId, std::shared_ptr<CaptureSession> session, Clock* clock,
                             Vantrel::TickClock* tickClock)
    : VideoInput(rect, fps, pixelFormat, bytesPerPixel), m_session(std::move(session)),
      m_deviceId(std::move(deviceUniqueId))
{
    if (Settings::instance()->value("loggingEnabled", 0) != 0) {
        // Kept open (and empty) while the input lives; never followed
        // through a symbolic link in the shared temporary folder.
        std::string path = PlatformFoundation::appendPathComponent(PlatformFoundation::temporaryDirectory(),
                                                                   "QTCameraInputLogging.txt");
        m_logFile = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    m_actor = std::make_unique<QTCameraActor>(fps, clock);
    m_receiver = std::make_unique<Vantrel::Receiver>();
    int period = fps > 0.0f ? int(std::trunc(1000000.0 / double(fps))) : 33333;
    m_timer = std::make_unique<CameraTimer>(period, tickClock);
    m_lifecycle = std::make_unique<SessionInputLifecycle>(
        "QTCameraInput", m_session, *m_actor, *m_receiver,
        [this] {
            Vantrel::Message quit(quitCode);
            m_timer->receive(&quit);
            m_actor->join();
            m_timer->join();
        },
        [this] { notify(); }, [this](const std::string& reason) { setFailureReason(reason); });
    m_actor->setFailureHandler([this](const std::string& message) {
        m_lifecycle->actorFailed("the camera movie cannot be written", message);
    });
}

QTCameraInput::~QTCameraInput()
{
    {
        PthreadMutex::Lock lock(m_prepareMutex);
        m_prepareWatched = false;
    }
    m_prepareChanged.notifyAll();
    if (m_prepareWatch.joinable())
        m_prepareWatch.join();
    m_lifecycle->finish();
    if (m_observing)
        PlatformCamera::removeCaptureObserver(m_helper.get());
    if (m_output)
        m_session->removeOutput(m_output);
    if (m_device) {
        m_session->removeInput(m_device);
        m_device->close();
    }
    if (m_logFile >= 0)
        ::close(m_logFile);
}

std::shared_ptr<CaptureSession> QTCameraInput::createCaptureSession()
{
    return std::make_shared<CaptureSession>();
}

std::string QTCameraInput::deviceProblem() const
{
    PthreadMutex::Lock lock(m_prepareMutex);
    return m_problem;
}

void QTCameraInput::prepareCapture()
{
    std::string problem;
    std::shared_ptr<PlatformCamera::InputDevice> device = PlatformCamera::deviceWithUniqueId(m_deviceId);
    if (!device) {
        problem = "there is no camera with the id \"" + m_deviceId + "\"";
    } else if (!device->open(&problem)) {
        device.reset();
    } else if (!m_session->addInput(device, &problem)) {
        device->close();
        device.reset();
    }
    m_device = device;
    if (m_device)
        m_session->setConnectionEnabled(m_device, MediaType::Sound, false);
    {
        PthreadMutex::Lock lock(m_prepareMutex);
        m_problem = problem;
    }
    m_helper = std::make_unique<CaptureHelper>(this);
    PlatformCamera::addCaptureObserver(m_helper.get());
    m_observing = true;
    m_output = m_session->addVideoOutput(m_helper.get(), unsigned(m_rect.width), unsigned(m_rect.height),
                                         OSType(m_pixelFormat));
    // The camera's frames are taken on a thread of its own, ahead of the
    // ordinary threads of a busy machine (the "qtCameraCallback" tuning
    // priority, round-robin), so that they come when they are due.
    m_session->setVideoThreadSetUp(
        [] { Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::qtCameraCallback()); });
    m_session->startRunning();

    m_actor->addListener(cameraPausedCode, m_receiver.get(), pausedCode);
    m_timer->addListener(timerTickCode, m_actor.get(), cameraTickCode);
    m_timer->addListener(quitCode, m_actor.get(), quitCode);
    m_timer->start();
    m_actor->start();
    m_lifecycle->actorsStarted();
    watchPrepare(s_prepareTimeout);
}

void QTCameraInput::watchPrepare(double timeout)
{
    {
        PthreadMutex::Lock lock(m_prepareMutex);
        m_prepareWatched = true;
    }
    m_prepareWatch = std::thread([this, timeout] {
        {
            PthreadMutex::Lock lock(m_prepareMutex);
            bool answered = m_prepareChanged.waitUntil(lock, PthreadCondition::deadlineIn(timeout),
                                                       [&] { return !m_prepareWatched || state() != kStateStopped; });
            if (answered || state() != kStateStopped)
                return;
        }
        const std::string reason = noPictureReason(timeout);
        PlatformFoundation::SystemLog("QTCameraInput: %s", reason.c_str());
        // The prepare that waits for the camera fails with this reason, which
        // goes into the error file: nothing was recorded, so the camera does
        // not write one of its own.
        setFailureReason(reason);
        if (!m_lifecycle->state().replace(kStateStopped, kStateFailed))
            return;
        m_lifecycle->stopOnce();
        notify();
    });
}

std::string QTCameraInput::noPictureReason(double timeout) const
{
    std::string problem = deviceProblem();
    if (problem.empty())
        problem = "it delivered no picture";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout);
    const std::string name = m_device ? m_device->displayName() : m_deviceId;
    return "the camera \"" + name + "\" gave no picture within " + seconds + " seconds: " + problem;
}

std::string QTCameraInput::notPreparedReason() const
{
    return noPictureReason(s_prepareTimeout);
}

void QTCameraInput::capturedFrame(const PlatformCamera::VideoFrame& frame)
{
    m_lifecycle->postUnlessStopped([&] {
        if (m_lifecycle->state().replace(kStateStopped, kStatePrepared))
            m_prepareChanged.notifyAll();
        Vantrel::Message message(cameraFrameCode, new QTCameraBuffer(frame, this, captureHandler()));
        m_actor->receive(&message);
    });
}

void QTCameraInput::startCapture()
{
    m_lifecycle->state().enter(kStateCapturing);
    Vantrel::Message start(timerStartCode);
    m_timer->receive(&start);
    Vantrel::Message camera(cameraStartCode);
    m_actor->receive(&camera);
}

void QTCameraInput::markStart(double secondsAgo)
{
    m_actor->startSpan(m_actor->clock()->now() - std::max(secondsAgo, 0.0));
    Vantrel::Message tick(cameraTickCode);
    m_actor->receive(&tick);
}

void QTCameraInput::markEnd()
{
    m_actor->endSpan(m_actor->clock()->now());
}

void QTCameraInput::pauseCapture()
{
    m_lifecycle->pause();
}

void QTCameraInput::unpauseCapture()
{
    m_lifecycle->unpause();
}

void QTCameraInput::stopCapture()
{
    m_lifecycle->stop();
}

void QTCameraInput::errorOccured()
{
    m_lifecycle->errorOccured();
}

}  // namespace VyrCapture
