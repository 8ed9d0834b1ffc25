#include "VyrCapture/Source/QTCameraInput.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sched.h>

#include <cmath>
#include <cstdio>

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

QTCameraActor::QTCameraActor(double frameRate, Clock* clock)
    : m_rate(frameRate > 0.0 ? frameRate : 30.0), m_clock(clock ? clock : systemClock())
{
    setName("qtcameraactor");
}

QTCameraActor::~QTCameraActor()
{
    stopThread();
}

void QTCameraActor::handleMessage(Vantrel::Message* message)
{
    switch (message->code) {
    case cameraFrameCode: {
        Vantrel::unique_ptr<QTCameraBuffer> buffer = message->data<QTCameraBuffer>();
        if (buffer) {
            // Frames wait for their periods in order (a late tick finds
            // them all); a bound on memory should the ticks stop coming.
            m_waiting.emplace_back(buffer.release());
            while (m_waiting.size() > kMostWaiting)
                m_waiting.pop_front();
            ++m_received;
        }
        break;
    }
    case cameraTickCode:
        if (m_paused || (!m_newest && m_waiting.empty()))
            break;
        flush(Flush::AtTick);
        m_receivedAtFlush = m_received;
        break;
    case cameraStartCode:
        m_paused = false;
        break;
    case pauseCode:
        m_paused = true;
        m_pauseBegan = m_clock->now();
        // The periods since the last tick, the one under way included, are
        // written before the pause is answered: the recorder cuts every
        // track at the pause time once all inputs answered, and a camera
        // track short of it would shorten the movie (at the stop its last
        // frames came after the movie was finished, and were lost).
        if (m_start > 0.0 && (m_newest || !m_waiting.empty()))
            flush(Flush::WithPeriodInProgress);
        emit(cameraPausedCode);
        break;
    case resumeCode:
        if (m_paused && m_pauseBegan > 0.0)
            m_totalPaused += m_clock->now() - m_pauseBegan;
        m_paused = false;
        m_pauseBegan = 0.0;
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
    if (m_flushed && (m_newest || !m_waiting.empty()))
        flush(Flush::Ended);
    if (m_repeated > 0)
        PlatformFoundation::SystemLog("QTCameraActor: %llu of %llu frame periods repeated the previous frame (no newer "
                                      "frame had come in time)",
                                      static_cast<unsigned long long>(m_repeated.load()),
                                      static_cast<unsigned long long>(m_written.load()));
}

void QTCameraActor::flush(Flush what)
{
    if (m_failedOnce)
        return;
    // A pause still going on does not count as recorded time.
    double now = m_paused && m_pauseBegan > 0.0 ? m_pauseBegan : m_clock->now();
    int64_t due = 0;
    if (m_start <= 0.0) {
        m_start = now;
        due = 1;
    } else {
        // Rounding noise of the clock's seconds is not a lost period, nor a
        // period begun.
        const double periods = (now - m_start - m_totalPaused) * m_rate - double(m_written.load());
        due = int64_t(what == Flush::WithPeriodInProgress ? std::ceil(periods - 1e-6) : std::trunc(periods + 1e-6));
        // On a busy machine this actor may take a tick while the frames
        // of the periods it ends still wait behind it in its queue: those
        // periods are not filled with a repeat yet. A period without a
        // frame is repeated once it ended a few periods ago, so a camera
        // that stalls still keeps the movie's length.
        const int64_t waiting = int64_t(m_waiting.size());
        if (what == Flush::AtTick && due > waiting) {
            const int64_t overdue = int64_t(std::trunc(periods - kRepeatAfterPeriods + 1e-6));
            due = std::max(waiting, std::min(due, overdue));
        }
    }
    if (due <= 0)
        return;
    // Every period due gets a sample of its own, the frames that came in
    // the order they came: a tick that finds two frames (the camera's and
    // the timer's periods beat against each other) writes the second in the
    // next period instead of losing it, and a period without a newer frame
    // repeats the newest one, so the movie keeps its frames and its length
    // however late the tick came.
    // More frames than periods due (a camera faster than the movie): the
    // oldest go, one more than due stays for the next tick.
    while (m_waiting.size() > size_t(due) + 1)
        m_waiting.pop_front();
    const uint64_t written = m_written.load();
    for (int64_t k = 0; k < due; ++k) {
        bool fresh = false;
        if (!m_waiting.empty()) {
            m_newest = std::move(m_waiting.front());
            m_waiting.pop_front();
            fresh = true;
        }
        const uint64_t period = written + uint64_t(k);
        long long time = (long long)(std::trunc(double(period) * 30000.0 / m_rate));
        long long end = (long long)(std::trunc(double(period + 1) * 30000.0 / m_rate));
        try {
            VideoCaptureHandler* handler = m_newest->handler();
            if (handler)
                handler->videoEvent(m_newest->input(), m_newest->videoFrame(), time, end - time, 30000, 3, nullptr);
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
        if (!fresh)
            ++m_repeated;
    }
    m_flushed = true;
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
