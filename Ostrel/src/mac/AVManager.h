#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/PthreadMutex.h"
#include "platform/camera/CaptureSession.h"
#include "platform/quicktime/CoreAudioTypes.h"

namespace Ostrel {

class Recorder;

// An error as the user sees it: code, description and recovery suggestion.
struct AVError {
    int code = 0;
    std::string description;
    std::string recovery;
};

// The user-facing error for a code (and the error that caused it, if any):
// 101, 102, 201, 202 the device errors, 1203, 1205, 1206 (with an error that
// has a description) the recording-stopped errors, 1207 none at all, 1208 the
// default texts, any other the error's own texts over the defaults.
std::optional<AVError> generateErrorWithCode(int code, const std::optional<AVError>& error = std::nullopt);

class AVManager;

// Receives the movie output's frames and sound for its manager (the manager
// owns it; it owns nothing).
class AVHelper : public PlatformCamera::VideoOutputDelegate,
                 public PlatformCamera::SoundOutputDelegate,
                 public PlatformCamera::CaptureObserver {
public:
    explicit AVHelper(AVManager* parent) : m_parent(parent) {}
    void capturedFrame(const PlatformCamera::VideoFrame& frame) override;
    void capturedSound(const PlatformCamera::SoundBuffer& buffer) override;
    // Shown (unless code 1203) and forwarded to the session-error listener.
    void sessionRuntimeError(PlatformCamera::CaptureSession* session, const std::string& deviceId, int code,
                             const std::string& message) override;

private:
    AVManager* m_parent;
};

// One capture session for a camera and a microphone: devices selected by
// unique id, a preview, the microphone's level and input volume, and the end
// of a recording reported to a recorder. There is no window system: what
// would be an alert goes to the alert handler, a preview is a frame receiver.
class AVManager {
public:
    // message and informative text of an alert with one "Close" button.
    using AlertHandler = std::function<void(const std::string& message, const std::string& informative)>;
    // The "QTKitSessionRuntimeError" notification: the error, if any.
    using SessionErrorListener = std::function<void(const std::optional<AVError>& error)>;
    // Input volume of a sound device, 0 to 1; false when it cannot be had.
    struct VolumeControl {
        virtual ~VolumeControl() = default;
        virtual bool volume(const std::string& deviceId, float* volume) = 0;
        virtual bool setVolume(const std::string& deviceId, float volume) = 0;
    };

    AVManager();
    ~AVManager();
    AVManager(const AVManager&) = delete;
    AVManager& operator=(const AVManager&) = delete;

    void setAlertHandler(AlertHandler handler) { m_alert = std::move(handler); }
    void setSessionErrorListener(SessionErrorListener listener) { m_sessionError = std::move(listener); }
    // The sound server's source volumes by default (libpulse).
    void setVolumeControl(VolumeControl* control) { m_volume = control; }
    void setCallbackParent(Recorder* parent) { m_parent = parent; }

    bool isSessionRunning() const { return m_session->isRunning(); }
    void startRecording();
    void stopRecording();
    void abortRecording();
    void pauseRecording();
    void unpauseRecording();
    bool isRecording() const { return m_recording; }
    bool isPaused() const { return m_paused; }
    bool done() const { return m_done; }
    bool hasAudio() const { return m_audioInput != nullptr; }
    bool hasVideo() const { return m_videoInput != nullptr; }

    // 20 x 10^(loudest channel's average power in dB x 0.05) of the last
    // sound heard; 0 without a sound connection.
    float audioPeak();
    float audioMasterVolume();
    void setMasterVolume(float volume);
    void setAudioPeak(float) {}
    int audioSourceId() const { return 0; }
    void setAudioASBD(const AudioStreamBasicDescription& format) { m_audioFormat = format; }
    AudioStreamBasicDescription audioASBD() const { return m_audioFormat; }
    void setAspectRatio(int width, int height);
    void aspectRatio(int* width, int* height) const;
    void setFilenameAndPath(const std::string& path) { m_fileName = path; }

    // The preview receives the camera's frames at 640 x 480 (BGRA).
    void addCaptureView(PlatformCamera::VideoOutputDelegate* view);
    void removeCaptureView();
    PlatformCamera::VideoOutputDelegate* captureView() const { return m_view; }

    std::string audioDeviceId() const;
    std::string videoDeviceId() const;
    bool setVideoDeviceId(const std::string& uniqueId);
    bool setAudioDeviceAndSourceId(const std::string& uniqueId, int source);
    void startSession();
    void stopSession();
    void prepareRecording();
    // The compression preset chosen for the connection kind ("" for none).
    std::string compressionPreset(PlatformCamera::MediaType type) const;
    // The end of a recording (with the error that ended it, if any).
    void qtkitFinished(const std::optional<AVError>& error);

    // The receiver of the session's buffers (tests drive it).
    AVHelper* helper() const { return m_helper.get(); }

    // For the helper.
    void handleError(const std::optional<AVError>& error);
    void soundHeard(const PlatformCamera::SoundBuffer& buffer);
    void forwardSessionError(const std::optional<AVError>& error);

private:
    bool selectDevice(const std::string& uniqueId, bool video);

    std::string m_audioDeviceId;
    std::string m_videoDeviceId;
    std::shared_ptr<PlatformCamera::CaptureSession> m_session;
    PlatformCamera::VideoOutputDelegate* m_view = nullptr;
    int m_viewOutput = 0;
    std::shared_ptr<PlatformCamera::InputDevice> m_videoInput;
    std::shared_ptr<PlatformCamera::InputDevice> m_audioInput;
    int m_levelOutput = 0;
    int m_movieVideoOutput = 0;
    int m_movieSoundOutput = 0;
    bool m_recording = false;
    bool m_paused = false;
    std::string m_fileName;
    bool m_done = false;
    std::unique_ptr<AVHelper> m_helper;
    Recorder* m_parent = nullptr;
    AudioStreamBasicDescription m_audioFormat{};
    int m_aspectWidth = 4;
    int m_aspectHeight = 3;
    bool m_presetsChosen = false;
    mutable PthreadMutex m_levelMutex;  // guards m_levelHeard and m_levelDb
    bool m_levelHeard = false;
    float m_levelDb = -1000000.0f;
    AlertHandler m_alert;
    SessionErrorListener m_sessionError;
    VolumeControl* m_volume = nullptr;

    friend class AVHelper;
};

}  // namespace Ostrel
