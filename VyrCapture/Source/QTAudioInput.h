#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/SessionInputSupport.h"
#include "foundation/PthreadMutex.h"
#include "libraries/vantrel/Vantrel.h"
#include "platform/camera/CaptureSession.h"
#include "platform/quicktime/Sound.h"

namespace VyrCapture {

class AudioCaptureHandler;
class QTAudioInput;

// One buffer of a session's sound with the input and handler it is for (the
// samples copied: the session's buffer lives only during its callback).
class QTAudioBuffer {
public:
    QTAudioBuffer(const PlatformCamera::SoundBuffer& buffer, AudioInput* input, AudioCaptureHandler* handler);
    const PlatformCamera::SoundBuffer& sampleBuffer() const { return m_buffer; }
    // Leaves out the first `frames` frames (their time and samples).
    void dropFront(uint64_t frames);
    AudioInput* input() const { return m_input; }
    AudioCaptureHandler* handler() const { return m_handler; }

private:
    std::vector<uint8_t> m_samples;
    PlatformCamera::SoundBuffer m_buffer;
    AudioInput* m_input;
    AudioCaptureHandler* m_handler;
};

// Hands the session's sound to the input's handler on its own thread, and
// fills gaps between buffers with silence.
//
// The session hands sound on late and in blocks (up to two seconds of it at
// once when the sound server is not asked for less), so once the recorder
// has marked a stretch, what goes to the handler is decided by when each
// frame was captured, not by when it came: the frames captured within the
// stretch, each once it was captured; frames captured before it are left
// out, and frames captured after its end wait for the next stretch. Sound
// that no stretch takes is let go after kHeldSeconds. Buffers without a
// capture time go by when they come: none before the start or while paused.
class QTAudioActor : public Vantrel::SimpleActor {
public:
    static constexpr double kHeldSeconds = 3.0;
    // Silence longer than this is cut to it (a clock that jumps must not ask
    // for gigabytes of zeros).
    static constexpr double kMaxSilenceSeconds = 60.0;
    // Silence goes to the handler in pieces of at most this many seconds.
    static constexpr double kSilenceChunkSeconds = 1.0;

    QTAudioActor();
    ~QTAudioActor() override;

    void handleMessage(Vantrel::Message* message) override;
    void quit() override;
    // Called on the actor's thread when writing fails (never thrown out of
    // the actor).
    void setFailureHandler(std::function<void(const std::string&)> handler) { m_failed = std::move(handler); }
    // A stretch of recording begins or ends at that host time (any thread);
    // a flush that follows hands on the sound up to it.
    void startSpan(double hostTime);
    void endSpan(double hostTime);

private:
    void writeQueued();
    // Writes the first `frames` frames of the buffer (all when its format
    // has no frame size).
    void write(QTAudioBuffer* buffer, uint64_t frames);
    // Of the buffer's frames, [from, to) are written now and those before
    // `done` are over with; the rest waits. False when the buffer goes by
    // when it came.
    bool framesDue(const QTAudioBuffer& buffer, uint64_t* from, uint64_t* to, uint64_t* done) const;

    bool m_paused = true;
    // The marked stretch in host seconds: none before the first start (0),
    // and an open end while recording (infinity).
    std::atomic<double> m_spanStart{0.0};
    std::atomic<double> m_spanEnd{std::numeric_limits<double>::infinity()};
    // Counts the marked starts; the one of the stretch the last pause ended.
    std::atomic<unsigned> m_spans{0};
    unsigned m_pausedSpan = ~0u;
    PlatformCamera::CaptureTime m_expected;
    bool m_silenceSaid = false;  // the status line of a gap was printed
    SoundDescriptionHandle m_description = nullptr;
    std::list<std::unique_ptr<QTAudioBuffer>> m_queue;
    bool m_failedOnce = false;
    std::function<void(const std::string&)> m_failed;
};

// Carries the session's callbacks into the audio input.
class AudioHelper : public PlatformCamera::SoundOutputDelegate, public PlatformCamera::CaptureObserver {
public:
    explicit AudioHelper(QTAudioInput* parent) : m_parent(parent) {}
    void capturedSound(const PlatformCamera::SoundBuffer& buffer) override;
    void sessionRuntimeError(PlatformCamera::CaptureSession* session, const std::string& deviceId, int code,
                             const std::string& message) override;
    void deviceDisconnected(const std::string& deviceId, const std::string& displayName) override;

private:
    QTAudioInput* m_parent;
};

// A microphone recorded through the capture session it shares with the
// camera: its sound arrives on the session's thread and goes to the audio
// actor, which writes it to the input's handler.
class QTAudioInput : public AudioInput {
public:
    // How much later than markEnd's call the stretch's sound is cut.
    static constexpr double kEndMargin = 0.05;
    QTAudioInput(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerChannel,
                 std::string deviceUniqueId, std::shared_ptr<PlatformCamera::CaptureSession> session);
    ~QTAudioInput() override;
    QTAudioInput(const QTAudioInput&) = delete;
    QTAudioInput& operator=(const QTAudioInput&) = delete;

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    // The recording's stretch began `secondsAgo` before now, or ends now:
    // the sound is cut there by when it was captured.
    void markStart(double secondsAgo) override;
    void markEnd() override;
    int state() const override { return m_lifecycle->state().get(); }
    std::string name() const override { return "QTAudioInput"; }
    // While capturing: the sound server went away.
    std::string whyMediaEnded() const override;
    virtual bool hasTextData() { return false; }

    // The sound format of the input: 32-bit float (other sizes integer),
    // interleaved, at the input's rate and channel count.
    AudioStreamBasicDescription streamFormat() const;

    void capturedBuffer(const PlatformCamera::SoundBuffer& buffer);
    void errorOccured();
    static std::shared_ptr<PlatformCamera::CaptureSession> createCaptureSession();

    const std::string& deviceUniqueId() const { return m_deviceId; }
    std::shared_ptr<PlatformCamera::InputDevice> deviceInput() const { return m_device; }
    std::shared_ptr<PlatformCamera::CaptureSession> captureSession() const { return m_session; }
    bool isRecording() const { return state() == kStateCapturing; }
    QTAudioActor* actor() const { return m_actor.get(); }

private:
    std::shared_ptr<PlatformCamera::CaptureSession> m_session;
    std::shared_ptr<PlatformCamera::InputDevice> m_device;
    std::string m_deviceId;
    std::unique_ptr<AudioHelper> m_helper;
    int m_output = 0;
    bool m_observing = false;
    std::unique_ptr<QTAudioActor> m_actor;
    std::unique_ptr<Vantrel::Receiver> m_receiver;
    // Last: it stops the actor above before it goes.
    std::unique_ptr<SessionInputLifecycle> m_lifecycle;
};

}  // namespace VyrCapture
