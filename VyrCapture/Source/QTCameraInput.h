#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// Writes the camera's frames at the camera frame rate, one sample a period,
// each period with the picture the camera showed then: the newest frame taken
// by the middle of the period (frames go by when they were taken, not by when
// they came). The recorder marks each stretch of recording (startSpan,
// endSpan): its periods count from its start, and only frames taken within it
// are written, so nothing the camera saw before the start, while paused or
// after the stop reaches the movie, and the picture keeps with the recorded
// time and with sound cut the same way. A stretch's periods go on
// kEndMargin past its end (with its last picture), so that its track reaches
// the recorded time, where the movie's handler cuts it. Periods before the
// stretch's first frame show that frame. A period is written once a frame
// taken after its middle has come, or kRepeatAfterPeriods after it ended,
// repeating the picture before (counted and logged at the end); a pause or
// the stop writes the ended stretch whole before it is answered. A handler
// failure goes to the failure handler (never out of the actor's thread).
class QTCameraActor : public Vantrel::SimpleActor {
public:
    // The frames' host times count on `clock`; null: the host clock
    // (PlatformCamera::hostTimeNow).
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

    // A stretch of recording begins or ends at that time of the actor's
    // clock (any thread). A start before the end of the stretch marked last
    // takes that stretch's end back (a pause that did not happen): it goes
    // on.
    void startSpan(double time);
    void endSpan(double time);
    Clock* clock() const { return m_clock; }
    // How far past its end a stretch's periods go.
    static constexpr double kEndMargin = 0.05;

    // Writes a buffer at a time and duration in seconds (nothing calls it).
    static void writeBuffer(QTCameraBuffer* buffer, double time, double duration);

    uint64_t framesWritten() const { return m_written; }
    // Periods written with a frame that had been written already.
    uint64_t framesRepeated() const { return m_repeated; }

private:
    // What a flush writes: at a tick, the periods whose picture is known;
    // at a pause or the stop, every period of the stretch up to its end
    // (up to now when no end is marked).
    enum class Flush { AtTick, Whole };
    void flush(Flush what);
    // Takes up the stretch marked last.
    void followSpans();
    static constexpr double kRepeatAfterPeriods = 3.0;

    struct Waiting {
        std::unique_ptr<QTCameraBuffer> buffer;
        double time;  // when the frame was taken
    };
    bool m_paused = true;
    // Frames not yet written, in the order they came; a bound on memory
    // while no stretch takes them.
    static constexpr size_t kMostWaiting = 16;
    std::deque<Waiting> m_waiting;
    std::unique_ptr<QTCameraBuffer> m_newest;  // the frame written last, or to be written next
    bool m_newestWritten = false;

    // The marks, from any thread.
    std::mutex m_spanMutex;  // guards m_spanStart, m_spanEnd and m_spans
    double m_spanStart = 0.0;
    double m_spanEnd = 0.0;
    unsigned m_spans = 0;
    // The stretch being written: where it starts and ends (infinity while
    // open) on the clock, how many periods of it were written, and whether
    // it has a frame of its own yet.
    unsigned m_stretchSpan = 0;
    double m_stretchStart = 0.0;
    double m_stretchEnd = 0.0;
    int64_t m_stretchPeriods = 0;
    bool m_stretchHasFrame = false;

    double m_rate;
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_repeated{0};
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
    // A null clock is the host clock of the frames' times; a null tick
    // clock the system's.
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
    // The recording's stretch began `secondsAgo` before now, or ends now:
    // the camera's frames are cut there by when they were taken.
    void markStart(double secondsAgo) override;
    void markEnd() override;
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
