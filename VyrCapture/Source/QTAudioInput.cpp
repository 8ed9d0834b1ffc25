#include "VyrCapture/Source/QTAudioInput.h"

#include <algorithm>
#include <cmath>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/AudioCaptureHandler.h"
#include "VyrCapture/Source/CaptureErrorFile.h"
#include "VyrCapture/Source/SessionInputSupport.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/SetupException.h"
#include "platform/foundation/SystemLog.h"
#include "platform/quicktime/MacMemory.h"

namespace VyrCapture {

using PlatformCamera::CaptureSession;
using PlatformCamera::CaptureTime;
using PlatformCamera::MediaType;

// ---- buffer ----------------------------------------------------------------

QTAudioBuffer::QTAudioBuffer(const PlatformCamera::SoundBuffer& buffer, AudioInput* input, AudioCaptureHandler* handler)
    : m_buffer(buffer), m_input(input), m_handler(handler)
{
    const uint8_t* data = static_cast<const uint8_t*>(buffer.data);
    if (data)
        m_samples.assign(data, data + buffer.bytes);
    m_buffer.data = m_samples.data();
    m_buffer.bytes = uint32_t(m_samples.size());
}

// ---- actor -----------------------------------------------------------------

QTAudioActor::QTAudioActor()
{
    setName("qtaudioactor");
    addListener(flushCode, this, flushCode);
}

QTAudioActor::~QTAudioActor()
{
    stopThread();
    if (m_description)
        DisposeHandle(reinterpret_cast<Handle>(m_description));
}

void QTAudioActor::handleMessage(Vantrel::Message* message)
{
    switch (message->code) {
    case audioStartCode:
    case resumeCode:
        m_expected = CaptureTime{};
        m_paused = false;
        break;
    case audioBufferCode: {
        Vantrel::unique_ptr<QTAudioBuffer> buffer = message->data<QTAudioBuffer>();
        if (!buffer)
            break;
        if (m_paused) {
            delete buffer.release();
            break;
        }
        m_queue.emplace_back(buffer.release());
        emit(flushCode);
        break;
    }
    case flushCode:
        writeQueued();
        break;
    case pauseCode:
        m_paused = true;
        emit(audioPausedCode);
        break;
    default:
        break;
    }
}

void QTAudioActor::quit()
{
    writeQueued();
}

void QTAudioActor::writeQueued()
{
    std::list<std::unique_ptr<QTAudioBuffer>> queue;
    queue.swap(m_queue);
    for (auto& buffer : queue) {
        if (m_failedOnce)
            break;
        try {
            write(buffer.get());
        } catch (const std::exception& e) {
            m_failedOnce = true;
            if (m_failed)
                m_failed(e.what());
        } catch (...) {
            m_failedOnce = true;
            if (m_failed)
                m_failed("the sound cannot be written");
        }
    }
}

void QTAudioActor::write(QTAudioBuffer* buffer)
{
    const PlatformCamera::SoundBuffer& b = buffer->sampleBuffer();
    if (!b.data || b.bytes == 0)
        return;
    AudioCaptureHandler* handler = buffer->handler();
    if (!handler)
        return;
    if (!m_description) {
        OSStatus err = QTSoundDescriptionCreate(&b.format, nullptr, 0, nullptr, 0,
                                                kQTSoundDescriptionKind_Movie_Version2, &m_description);
        if (err != noErr) {
            m_description = nullptr;
            throw SetupException("qterror:" + std::to_string(err) + " unable to create sound description.", 0);
        }
    }
    SoundDescription** description = reinterpret_cast<SoundDescription**>(m_description);
    if (!m_expected.isZero() && PlatformCamera::compare(b.presentationTime, m_expected) > 0) {
        const CaptureTime gap = PlatformCamera::subtract(b.presentationTime, m_expected);
        const double seconds = gap.seconds();
        const double frames =
            std::clamp(std::trunc(std::min(seconds, kMaxSilenceSeconds) * b.format.mSampleRate), 0.0, 4294967295.0);
        const uint64_t bytesPerFrame = b.format.mBytesPerFrame;
        uint64_t remaining = uint64_t(frames) * bytesPerFrame;
        const uint64_t chunkFrames = uint64_t(std::max(1.0, kSilenceChunkSeconds * b.format.mSampleRate));
        std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(remaining, chunkFrames * bytesPerFrame)), 0);
        while (remaining > 0) {
            const uint64_t n = std::min<uint64_t>(remaining, zeros.size());
            handler->audioEvent(buffer->input(), reinterpret_cast<short*>(zeros.data()), unsigned(n), description);
            remaining -= n;
        }
        PlatformFoundation::SystemLog("dropped frame, inserting silence with duration %f s", seconds);
        if (!m_silenceSaid) {
            m_silenceSaid = true;
            printStatusLine("audioDropped");
        }
    }
    handler->audioEvent(buffer->input(), reinterpret_cast<short*>(const_cast<void*>(b.data)), b.bytes, description);
    m_expected = PlatformCamera::add(b.presentationTime, b.duration);
}

// ---- helper ----------------------------------------------------------------

void AudioHelper::capturedSound(const PlatformCamera::SoundBuffer& buffer)
{
    try {
        m_parent->capturedBuffer(buffer);
    } catch (const std::exception& e) {
        PlatformFoundation::SystemLog("qtaudioinput exception: %s", e.what());
    }
}

void AudioHelper::sessionRuntimeError(CaptureSession*, const std::string&, int code, const std::string& message)
{
    writeCaptureErrorFile(code, message, std::string());
    m_parent->errorOccured();
}

void AudioHelper::deviceDisconnected(const std::string& deviceId, const std::string& displayName)
{
    if (!m_parent->deviceInput() || deviceId != m_parent->deviceUniqueId())
        return;
    writeCaptureErrorFile(kDeviceDisconnectedErrorCode, deviceDisconnectedDescription(displayName),
                          deviceDisconnectedRecovery(displayName));
    m_parent->errorOccured();
}

// ---- input -----------------------------------------------------------------

QTAudioInput::QTAudioInput(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerChannel,
                           std::string deviceUniqueId, std::shared_ptr<CaptureSession> session)
    : AudioInput(channels, sampleRate, bitsPerChannel, kAudioFormatLinearPCM), m_session(std::move(session)),
      m_deviceId(std::move(deviceUniqueId)), m_actor(std::make_unique<QTAudioActor>()),
      m_receiver(std::make_unique<Vantrel::Receiver>())
{
    m_lifecycle = std::make_unique<SessionInputLifecycle>(
        "QTAudioInput", m_session, *m_actor, *m_receiver,
        [this] {
            Vantrel::Message quit(quitCode);
            m_actor->receive(&quit);
            m_actor->join();
        },
        [this] { notify(); });
    m_actor->setFailureHandler(
        [this](const std::string& message) { m_lifecycle->actorFailed("the sound cannot be written", message); });
}

QTAudioInput::~QTAudioInput()
{
    m_lifecycle->finish();
    if (m_observing)
        PlatformCamera::removeCaptureObserver(m_helper.get());
    if (m_output)
        m_session->removeOutput(m_output);
    if (m_device) {
        m_session->removeInput(m_device);
        m_device->close();
    }
}

std::shared_ptr<CaptureSession> QTAudioInput::createCaptureSession()
{
    return std::make_shared<CaptureSession>();
}

AudioStreamBasicDescription QTAudioInput::streamFormat() const
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate();
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags =
        (bitsPerChannel() == 32 ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
    f.mChannelsPerFrame = channels();
    f.mBitsPerChannel = bitsPerChannel();
    f.mBytesPerFrame = channels() * (bitsPerChannel() / 8);
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

void QTAudioInput::prepareCapture()
{
    std::string problem;
    std::shared_ptr<PlatformCamera::InputDevice> device = PlatformCamera::deviceWithUniqueId(m_deviceId);
    if (!device || !device->open(&problem)) {
        PlatformFoundation::SystemLog("QTAudioInput: the sound device \"%s\" cannot be opened: %s", m_deviceId.c_str(),
                                      device ? problem.c_str() : "there is none");
        errorOccured();  // nothing while still in state 3: no sound ever arrives
        device.reset();
    } else if (!m_session->addInput(device, &problem)) {
        device->close();
        device.reset();
    }
    m_device = device;
    if (m_device)
        m_session->setConnectionEnabled(m_device, MediaType::Video, false);
    m_helper = std::make_unique<AudioHelper>(this);
    PlatformCamera::addCaptureObserver(m_helper.get());
    m_observing = true;
    m_output = m_session->addSoundOutput(m_helper.get(), streamFormat());
    m_session->startRunning();
    m_actor->addListener(audioPausedCode, m_receiver.get(), pausedCode);
    m_actor->start();
    m_lifecycle->actorsStarted();
}

void QTAudioInput::capturedBuffer(const PlatformCamera::SoundBuffer& buffer)
{
    m_lifecycle->postUnlessStopped([&] {
        m_lifecycle->state().replace(kStateStopped, kStatePrepared);
        Vantrel::Message message(audioBufferCode, new QTAudioBuffer(buffer, this, captureHandler()));
        m_actor->receive(&message);
    });
}

void QTAudioInput::startCapture()
{
    Vantrel::Message start(audioStartCode);
    m_actor->receive(&start);
    m_lifecycle->state().enter(kStateCapturing);
}

void QTAudioInput::pauseCapture()
{
    m_lifecycle->pause();
}

void QTAudioInput::unpauseCapture()
{
    m_lifecycle->unpause();
}

void QTAudioInput::stopCapture()
{
    m_lifecycle->stop();
}

void QTAudioInput::errorOccured()
{
    m_lifecycle->errorOccured();
}

}  // namespace VyrCapture
