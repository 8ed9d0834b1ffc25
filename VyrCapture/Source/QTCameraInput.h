#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "VyrCapture/Source/SessionInputSupport.h"
#include "VyrCapture/Source/VideoInput.h"
#include "foundation/Clock.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "libraries/vantrel/Vantrel.h"
#include "platform/camera/CaptureSession.h"

namespace VyrCapture {

class VideoCaptureHandler;
class QTCameraInput;

// One camera frame on its way to the camera actor: the image (retained while
// the buffer lives), its times, and the input and handler it is for.
class QTCameraBuffer {
public:
    QTCameraBuffer(const PlatformCamera::VideoFrame& frame, VideoInput* input, VideoCaptureHandler* handler);
    ~QTCameraBuffer();
    QTCameraBuffer(const QTCameraBuffer&) = delete;
    QTCameraBuffer& operator=(const QTCameraBuffer&) = delete;

    CVPixelBufferRef videoFrame() const { return m_image; }
    VideoInput* input() const { return m_input; }
    VideoCaptureHandler* handler() const { return m_handler; }
    double hostTime() const { return m_hostTime; }
    PlatformCamera::CaptureTime presentationTime() const { return m_presentationTime; }
    PlatformCamera::CaptureTime duration() const { return m_duration; }

private:
    CVPixelBufferRef m_image;
    double m_hostTime;
    PlatformCamera::CaptureTime m_presentationTime;
    PlatformCamera::CaptureTime m_duration;
    VideoInput* m_input;
    VideoCaptureHandler* m_handler;
};

// Writes the camera's frames at the camera frame rate: each timer tick
// writes the frame periods due since the start (paused time left out), one
// sample a period, each with the next frame that came (a faster camera loses
// its oldest: at most one more than due waits for the next tick), so the
// movie's time line has neither holes nor gaps and it keeps its frames
// whatever the camera delivers and however late a tick comes. A period
// without a new frame repeats the one written last; those are counted and
// logged at the end. A handler failure goes to the failure handler (never
// out of the actor's thread).
class QTCameraActor : public Vantrel::SimpleActor {
public:
    QTCameraActor(double frameRate, Clock* clock = nullptr);
    ~QTCameraActor() override;

    void handleMessage(Vantrel::Message* message) override;
    // Raises its own thread to the camera's tuning priority ("qtCameraCallback",
    // under the thread's policy): it compresses every frame of the camera
    // movie and must keep up on a busy machine.
    void init() override;
    void quit() override;
    // Called on the actor's thread with the failure's text.
    void setFailureHandler(std::function<void(const std::string&)> handler) { m_failed = std::move(handler); }

    // Writes a buffer at a time and duration in seconds (nothing calls it).
    static void writeBuffer(QTCameraBuffer* buffer, double time, double duration);

    uint64_t framesWritten() const { return m_written; }
    // Periods written with a frame that had been written already.
    uint64_t framesRepeated() const { return m_repeated; }

private:
    // What a flush writes: at a tick, the periods that ended, but a period
    // without a frame waiting for it only once it ended kRepeatAfterPeriods
    // ago (its frame may still be on its way); at the stop every period that
    // ended; at a pause also the one under way.
    enum class Flush { AtTick, Ended, WithPeriodInProgress };
    void flush(Flush what);
    static constexpr double kRepeatAfterPeriods = 3.0;

    bool m_paused = true;
    // Frames waiting for a period of their own, oldest first.
    static constexpr size_t kMostWaiting = 16;
    std::deque<std::unique_ptr<QTCameraBuffer>> m_waiting;
    std::unique_ptr<QTCameraBuffer> m_newest;  // the frame written last
    uint64_t m_received = 0;
    uint64_t m_receivedAtFlush = 0;
    double m_start = 0.0;
    double m_rate;
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_repeated{0};
    double m_pauseBegan = 0.0;
    double m_totalPaused = 0.0;
    bool m_flushed = false;
    bool m_failedOnce = false;
    Clock* m_clock;
    std::function<void(const std::string&)> m_failed;
};

// Carries the session's callbacks into the camera input: its frames, session
// runtime errors and the disconnection of its device (those two write the
// recorder error file and fail the input).
class CaptureHelper : public PlatformCamera::VideoOutputDelegate, public PlatformCamera::CaptureObserver {
public:
    explicit CaptureHelper(QTCameraInput* parent) : m_parent(parent) {}
    void capturedFrame(const PlatformCamera::VideoFrame& frame) override;
    void sessionRuntimeError(PlatformCamera::CaptureSession* session, const std::string& deviceId, int code,
                             const std::string& message) override;
    void deviceDisconnected(const std::string& deviceId, const std::string& displayName) override;

private:
    QTCameraInput* m_parent;
};

// A camera recorded through a capture session shared with the session's
// microphones: frames arrive on the session's thread and go to the camera
// actor, which writes them to the camera movie's handler at the camera frame
// rate.
class QTCameraInput : public VideoInput {
public:
    // A null clock is the absolute-time clock; a null tick clock the
    // system's.
    QTCameraInput(tagVyrRect rect, float fps, unsigned long pixelFormat, unsigned int bytesPerPixel,
                  std::string deviceUniqueId, std::shared_ptr<PlatformCamera::CaptureSession> session,
                  Clock* clock = nullptr, Vantrel::TickClock* tickClock = nullptr);
    ~QTCameraInput() override;
    QTCameraInput(const QTCameraInput&) = delete;
    QTCameraInput& operator=(const QTCameraInput&) = delete;

    // The session a camera and its microphones share.
    static std::shared_ptr<PlatformCamera::CaptureSession> createCaptureSession();

    // Opens the device and starts the session; prepared when the first frame
    // arrives. A camera that delivers nothing within "prepareTimeout"
    // (missing, busy, unplugged) fails the input then, with the reason.
    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    int state() const override { return m_lifecycle->state().get(); }
    std::string name() const override { return "QTCameraInput"; }
    bool hasTextData() override { return false; }

    // From the session's thread.
    void capturedFrame(const PlatformCamera::VideoFrame& frame);
    // Stops the session and the actors, state 4, observers told; nothing in
    // state 3 or 4. From any thread but the actor's.
    void errorOccured();

    const std::string& deviceUniqueId() const { return m_deviceId; }
    std::shared_ptr<PlatformCamera::InputDevice> deviceInput() const { return m_device; }
    std::shared_ptr<PlatformCamera::CaptureSession> captureSession() const { return m_session; }
    bool isRecording() const { return state() == kStateCapturing; }
    QTCameraActor* actor() const { return m_actor.get(); }
    // Why the camera delivers nothing (empty while there is no known reason).
    std::string deviceProblem() const;
    // That the camera gave no picture within the prepare time-out, and why.
    std::string notPreparedReason() const override;

private:
    void watchPrepare(double timeout);
    std::string noPictureReason(double timeout) const;

    std::shared_ptr<PlatformCamera::CaptureSession> m_session;
    std::shared_ptr<PlatformCamera::InputDevice> m_device;
    std::string m_deviceId;
    std::unique_ptr<CaptureHelper> m_helper;
    int m_output = 0;
    bool m_observing = false;
    int m_logFile = -1;
    std::unique_ptr<QTCameraActor> m_actor;
    std::unique_ptr<Vantrel::Receiver> m_receiver;
    std::unique_ptr<Vantrel::Timer> m_timer;

    mutable PthreadMutex m_prepareMutex;  // guards m_prepareWatched and m_problem, with m_prepareChanged
    PthreadCondition m_prepareChanged;
    bool m_prepareWatched = false;
    std::string m_problem;
    std::thread m_prepareWatch;
    // Last: it stops the actor and the timer above before they go.
    std::unique_ptr<SessionInputLifecycle> m_lifecycle;
};

}  // namespace VyrCapture
