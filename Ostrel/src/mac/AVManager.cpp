/*
 * Runs one capture session for a camera and a microphone and turns its output into an aspect
 * ratio, a sound level and errors for the user. The session's buffers reach the helper, which
 * hands them to its manager; the level is stored under a mutex for audioPeak. Both device setters
 * go through selectDevice, and startSession reopens the remembered ids before the session runs.
 * Starting, pausing and stopping a recording change flags here, and qtkitFinished later reads the
 * paused flag. Error texts come from generateErrorWithCode and reach the alert handler through
 * handleError.
 */
#include "Ostrel/src/mac/AVManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Ostrel/src/mac/Recorder.h"
#include "Ostrel/src/mac/RecorderErrorFile.h"
#include "platform/audio/SourceVolume.h"
#include "platform/foundation/SystemLog.h"

namespace Ostrel {

using PlatformCamera::CaptureSession;
using PlatformCamera::MediaType;

namespace {

// The volume of the sound server's sources.
class ServerVolume : public AVManager::VolumeControl {
public:
    bool volume(const std::string& deviceId, float* volume) override
    {
        return PlatformAudio::sourceVolume(PlatformAudio::sourceOfDevice(deviceId), volume);
    }
    bool setVolume(const std::string& deviceId, float volume) override
    {
        return PlatformAudio::setSourceVolume(PlatformAudio::sourceOfDevice(deviceId), volume);
    }
};

// One stateless instance serves every manager by default; managers keep a plain pointer to it and
// do not own it.
ServerVolume g_serverVolume;

// The text between the first two double quotes, or empty.
std::string quoted(const std::string& text)
{
    size_t first = text.find('"');
    // The second search starts past the first quote, and a missing quote of either kind ends in
    // npos and an empty result. For `Device "Mic" lost` the quotes are at 7 and 11, so 11 - 7 - 1
    // = 3 characters are taken.
    size_t second = first == std::string::npos ? std::string::npos : text.find('"', first + 1);
    return second == std::string::npos ? std::string() : text.substr(first + 1, second - first - 1);
}

}  // namespace

// Fills in the general texts first, so each case replaces just what differs; a case that clears
// the recovery makes handleError show the description under a general title.
std::optional<AVError> generateErrorWithCode(int code, const std::optional<AVError>& error)
{
    AVError e;
    e.code = code;
    e.description = localizedString("An error occurred while recording.");
    e.recovery = localizedString("Make sure your recording device is connected and check the disk space remaining.");
    const bool described = error && !error->description.empty();
    switch (code) {
    case 101:
        e.description = localizedString("Could not open video device");
        e.recovery = localizedString("Make sure the device is not in use");
        break;
    case 102:
        e.description = localizedString("Could not add video device to session");
        e.recovery.clear();
        break;
    case 201:
        e.description = localizedString("Could not open audio device");
        e.recovery = localizedString("Make sure the device is not in use");
        break;
    case 202:
        e.description = localizedString("Could not add audio device to session");
        e.recovery.clear();
        break;
    case 1203:
        // Without a description there is no device name to extract, and the general texts stay. A
        // description containing "Mic" in quotes gives "The Mic could not be recognized...".
        if (described) {
            std::string device = quoted(error->description);
            if (device.empty())
                device = localizedString("recording device");
            e.description = localizedString("Recording stopped");
            e.recovery = "The " + device + " could not be recognized. Try turning on or reconnecting the device.";
        }
        break;
    case 1205:
    case 1206:
        if (described) {
            e.description =
                localizedString(code == 1205 ? "Maximum recording duration" : "Maximum recording file size");
            e.recovery = localizedString("Start a new recording.");
        }
        break;
    case 1207:
        // No error at all: handleError returns at once on an empty optional, so no alert appears.
        return std::nullopt;
    case 1208:
        break;
    default:
        // Description and recovery are taken over separately, so an error with a description alone
        // keeps the general recovery text.
        if (error && !error->description.empty())
            e.description = error->description;
        if (error && !error->recovery.empty())
            e.recovery = error->recovery;
        break;
    }
    return e;
}

// ---- helper ----------------------------------------------------------------

void AVHelper::capturedFrame(const PlatformCamera::VideoFrame& frame)
{
    // The pixel size itself serves as the ratio; 640 by 480 is stored unreduced, while the value
    // before the first frame is 4 by 3.
    m_parent->setAspectRatio(int(CVPixelBufferGetWidth(frame.image)), int(CVPixelBufferGetHeight(frame.image)));
}

void AVHelper::capturedSound(const PlatformCamera::SoundBuffer& buffer)
{
    const AudioStreamBasicDescription& f = buffer.format;
    // A format lacking a rate, channels or a frame size is not stored, so audioASBD keeps the last
    // complete one.
    if (f.mSampleRate > 0 && f.mChannelsPerFrame != 0 && f.mBytesPerFrame != 0)
        m_parent->setAudioASBD(f);
    m_parent->soundHeard(buffer);
}

void AVHelper::sessionRuntimeError(PlatformCamera::CaptureSession*, const std::string&, int code,
                                   const std::string& message)
{
    std::optional<AVError> error = AVError{code, message, std::string()};
    // Code 1203 raises no alert here, but the listener still gets it. The listener receives the
    // session's own message, not the reworded text shown to the user.
    if (code != 1203)
        m_parent->handleError(generateErrorWithCode(code, error));
    m_parent->forwardSessionError(error);
}

// ---- manager ---------------------------------------------------------------

AVManager::AVManager()
    : m_session(std::make_shared<CaptureSession>()), m_helper(std::make_unique<AVHelper>(this)),
      m_volume(&g_serverVolume)
{
    // The level meter and the movie output's sample buffers (32-bit float
    // stereo sound at 44100 Hz, 640 x 480 pictures).
    AudioStreamBasicDescription meter{44100, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32,
                                      0};
    // The handles are kept because the destructor removes the outputs by them. A frame of the
    // meter format is 2 channels of 4 bytes, 8 bytes in all, and its 32-bit float samples are the
    // kind soundHeard accepts.
    m_levelOutput = m_session->addSoundOutput(m_helper.get(), meter);
    m_movieVideoOutput = m_session->addVideoOutput(m_helper.get(), 640, 480, k32BGRAPixelFormat);
}

// The outputs hold a plain pointer to the helper, and the members are destroyed only after this
// body, so the outputs must be removed here while the helper still exists.
AVManager::~AVManager()
{
    m_session->stopRunning();
    m_session->removeOutput(m_levelOutput);
    m_session->removeOutput(m_movieVideoOutput);
    if (m_viewOutput)
        m_session->removeOutput(m_viewOutput);
    for (auto* input : {&m_videoInput, &m_audioInput}) {
        if (*input) {
            m_session->removeInput(*input);
            (*input)->close();
        }
    }
}

void AVManager::startRecording()
{
    m_recording = true;
    m_paused = false;
    m_done = false;
}

void AVManager::stopRecording()
{
    m_recording = false;
    m_paused = false;
}

void AVManager::abortRecording()
{
    stopRecording();
}

// Needs both devices; with either missing the flags stay as they were. Pausing clears the
// recording flag, so isRecording and isPaused are not true together.
void AVManager::pauseRecording()
{
    if (!m_audioInput || !m_videoInput)
        return;
    m_recording = false;
    m_paused = true;
}

void AVManager::unpauseRecording()
{
    if (!m_audioInput || !m_videoInput)
        return;
    m_recording = true;
    m_paused = false;
}

// Computes the level outside the lock and holds the mutex just to store it. Sound in another
// sample format, or an empty buffer, leaves the previous level in place.
void AVManager::soundHeard(const PlatformCamera::SoundBuffer& buffer)
{
    // The average power of each channel, in decibels; the loudest counts.
    const AudioStreamBasicDescription& f = buffer.format;
    if (!(f.mFormatFlags & kAudioFormatFlagIsFloat) || f.mBitsPerChannel != 32 || f.mChannelsPerFrame == 0)
        return;
    const float* samples = static_cast<const float*>(buffer.data);
    // Samples are interleaved, so frame i of channel c lies at i * channels + c. In the meter
    // format 4096 bytes are 512 frames.
    const size_t frames = buffer.bytes / f.mBytesPerFrame;
    if (!samples || frames == 0)
        return;
    float loudest = -1000000.0f;
    for (uint32_t c = 0; c < f.mChannelsPerFrame; ++c) {
        double sum = 0;
        for (size_t i = 0; i < frames; ++i) {
            double v = samples[i * f.mChannelsPerFrame + c];
            sum += v * v;
        }
        double power = sum / double(frames);
        // Silence has no finite logarithm, so it gets the same very low floor as the starting
        // level.
        float db = power > 0 ? float(10.0 * std::log10(power)) : -1000000.0f;
        if (!std::isnan(db))
            loudest = std::max(loudest, db);
    }
    PthreadMutex::Lock lock(m_levelMutex);
    m_levelHeard = true;
    m_levelDb = loudest;
}

float AVManager::audioPeak()
{
    float largest = -1000000.0f;
    {
        PthreadMutex::Lock lock(m_levelMutex);
        if (m_audioInput && m_levelHeard)
            largest = m_levelDb;
    }
    // The level is a power in decibels, so the factor 0.05 turns it back into an amplitude. A mean
    // square of 0.25 is about -6.02 dB, which gives 0.5 and a result of 10; the floor value
    // underflows to 0.
    return float(20.0 * std::pow(10.0, double(largest) * 0.05));
}

// Returns 0 on failure too, so a caller can tell that from a volume of zero only by the log.
float AVManager::audioMasterVolume()
{
    float volume = 0.0f;
    if (!m_audioInput || !m_volume || !m_volume->volume(m_audioInput->uniqueId(), &volume)) {
        PlatformFoundation::SystemLog("audio-volume error get device");
        return 0.0f;
    }
    return volume;
}

// Takes a percentage and scales it to the control's 0 to 1 range, so 75 is set as 0.75;
// audioMasterVolume returns the control's value unscaled.
void AVManager::setMasterVolume(float volume)
{
    if (!m_audioInput || !m_volume || !m_volume->setVolume(m_audioInput->uniqueId(), volume / 100.0f))
        PlatformFoundation::SystemLog("audio-volume error get device");
}

void AVManager::setAspectRatio(int width, int height)
{
    m_aspectWidth = width;
    m_aspectHeight = height;
}

void AVManager::aspectRatio(int* width, int* height) const
{
    if (width)
        *width = m_aspectWidth;
    if (height)
        *height = m_aspectHeight;
}

// The session is running afterwards even if it was stopped before the call; removeCaptureView does
// the same.
void AVManager::addCaptureView(PlatformCamera::VideoOutputDelegate* view)
{
    m_session->stopRunning();
    m_view = view;
    if (view)
        m_viewOutput = m_session->addVideoOutput(view, 640, 480, k32BGRAPixelFormat);
    m_session->startRunning();
}

void AVManager::removeCaptureView()
{
    m_session->stopRunning();
    if (m_viewOutput)
        m_session->removeOutput(m_viewOutput);
    m_viewOutput = 0;
    m_view = nullptr;
    m_session->startRunning();
}

// Reports the device that is open now, not the remembered id, so it is empty after a failed
// selection.
std::string AVManager::audioDeviceId() const
{
    return m_audioInput ? m_audioInput->uniqueId() : std::string();
}

std::string AVManager::videoDeviceId() const
{
    return m_videoInput ? m_videoInput->uniqueId() : std::string();
}

// Releases the current device before trying the new one, so a failure leaves that kind without an
// input. The remembered id changes only on success or on an empty id, which means deselect.
bool AVManager::selectDevice(const std::string& uniqueId, bool video)
{
    std::shared_ptr<PlatformCamera::InputDevice>& input = video ? m_videoInput : m_audioInput;
    std::string& id = video ? m_videoDeviceId : m_audioDeviceId;
    if (input) {
        m_session->removeInput(input);
        input->close();
        input.reset();
    }
    if (uniqueId.empty()) {
        id.clear();
        return true;
    }
    // startSession passes the remembered id itself, so uniqueId may be the same string as id;
    // changing id before this lookup would change the key.
    std::shared_ptr<PlatformCamera::InputDevice> device = PlatformCamera::deviceWithUniqueId(uniqueId);
    std::string reason;
    if (!device || !device->open(&reason)) {
        handleError(generateErrorWithCode(video ? 101 : 201));
        return false;
    }
    if (!m_session->addInput(device, &reason)) {
        handleError(generateErrorWithCode(video ? 102 : 202));
        // The device was opened above but not taken by the session, so it is closed here.
        device->close();
        return false;
    }
    input = device;
    id = uniqueId;
    // A camera gives pictures only, a microphone sound only.
    m_session->setConnectionEnabled(device, video ? MediaType::Sound : MediaType::Video, false);
    return true;
}

bool AVManager::setVideoDeviceId(const std::string& uniqueId)
{
    return selectDevice(uniqueId, true);
}

// The source number is ignored, in line with audioSourceId, which reports 0.
bool AVManager::setAudioDeviceAndSourceId(const std::string& uniqueId, int)
{
    return selectDevice(uniqueId, false);
}

void AVManager::startSession()
{
    if (!m_videoDeviceId.empty())
        setVideoDeviceId(m_videoDeviceId);
    if (!m_audioDeviceId.empty())
        setAudioDeviceAndSourceId(m_audioDeviceId, 0);
    m_session->startRunning();
}

// Deselecting with empty ids also forgets the remembered ones, so a later startSession opens no
// device until one is selected again.
void AVManager::stopSession()
{
    if (m_recording) {
        m_recording = false;
        m_paused = false;
    }
    setVideoDeviceId(std::string());
    setAudioDeviceAndSourceId(std::string(), 0);
    m_session->stopRunning();
}

void AVManager::prepareRecording()
{
    if (!m_session->isRunning())
        m_session->startRunning();
    m_presetsChosen = true;
}

// Empty until prepareRecording has been called.
std::string AVManager::compressionPreset(MediaType type) const
{
    if (!m_presetsChosen)
        return std::string();
    if (type == MediaType::Video)
        return "QTCompressionOptionsSD480SizeH264Video";
    if (type == MediaType::Sound)
        return "QTCompressionOptionsVoiceQualityAACAudio";
    return std::string();
}

void AVManager::qtkitFinished(const std::optional<AVError>& error)
{
    PlatformFoundation::SystemLog("AVManager::qtkitFinished with error = %s",
                                  error ? error->description.c_str() : "(null)");
    // An end that arrives during a pause is only logged: the session keeps running and the
    // recorder is not told.
    if (m_paused)
        return;
    m_session->stopRunning();
    std::string text;
    if (error) {
        RecorderError file;
        file.errorCode = error->code;
        file.localizedError = error->description;
        file.localizedRecovery = error->recovery;
        // Written before the recorder is notified, so the file is dealt with by the time
        // fileCompleted runs. A recording without an error reports an empty text.
        writeRecorderErrorFile(file);
        text = error->description;
    }
    if (m_parent)
        m_parent->fileCompleted(Ostrel::string(text));
}

void AVManager::handleError(const std::optional<AVError>& error)
{
    if (!error || !m_alert)
        return;
    if (!error->recovery.empty())
        m_alert(error->description, error->recovery);
    else
        m_alert(localizedString("Error Occured"), error->description);
}

void AVManager::forwardSessionError(const std::optional<AVError>& error)
{
    if (m_sessionError)
        m_sessionError(error);
}

}  // namespace Ostrel
