// Sound input devices of the capture sessions: PortAudio input streams (over
// ALSA) in exactly the format the session's sound output declares, each
// buffer timestamped.
#include "platform/camera/CaptureDevices.h"

#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "platform/audio/AudioDevices.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformCamera {

namespace {

// Pa_Initialize and Pa_Terminate count, but not across threads.
std::mutex g_portAudioMutex;

PaSampleFormat sampleFormatOf(const AudioStreamBasicDescription& f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || (f.mFormatFlags & kAudioFormatFlagIsNonInterleaved))
        return 0;
    if (f.mFormatFlags & kAudioFormatFlagIsFloat)
        return f.mBitsPerChannel == 32 ? paFloat32 : 0;
    switch (f.mBitsPerChannel) {
    case 16:
        return paInt16;
    case 24:
        return paInt24;
    case 32:
        return paInt32;
    default:
        return 0;
    }
}

class SoundSource : public InputDevice::Source {
public:
    SoundSource(CaptureSession* session, std::string id, PaDeviceIndex device)
        : m_session(session), m_id(std::move(id)), m_device(device)
    {
    }
    ~SoundSource() override { stop(); }

    bool start(std::string* error) override
    {
        std::vector<AudioStreamBasicDescription> formats = m_session->soundFormats();
        if (formats.empty()) {
            if (error)
                *error = "no sound output";
            return false;
        }
        m_format = formats.front();
        PaSampleFormat sample = sampleFormatOf(m_format);
        if (!sample || m_format.mChannelsPerFrame == 0 || !(m_format.mSampleRate > 0)) {
            if (error)
                *error = "the sound format cannot be captured";
            return false;
        }
        std::lock_guard<std::mutex> lock(g_portAudioMutex);
        if (Pa_Initialize() != paNoError) {
            if (error)
                *error = "the sound system cannot be used";
            return false;
        }
        m_initialised = true;
        PaStreamParameters input{};
        input.device = m_device;
        input.channelCount = int(m_format.mChannelsPerFrame);
        input.sampleFormat = sample;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(m_device);
        input.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        PaError e = Pa_OpenStream(&m_stream, &input, nullptr, m_format.mSampleRate, 1024, paNoFlag, &callback, this);
        if (e == paNoError)
            e = Pa_StartStream(m_stream);
        if (e != paNoError) {
            if (error)
                *error = std::string("the sound device refuses the format: ") + Pa_GetErrorText(e);
            if (m_stream)
                Pa_CloseStream(m_stream);
            m_stream = nullptr;
            Pa_Terminate();
            m_initialised = false;
            return false;
        }
        return true;
    }

    void stop() override
    {
        std::lock_guard<std::mutex> lock(g_portAudioMutex);
        if (m_stream) {
            Pa_StopStream(m_stream);
            Pa_CloseStream(m_stream);
            m_stream = nullptr;
        }
        if (m_initialised)
            Pa_Terminate();
        m_initialised = false;
    }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags, void* user)
    {
        static_cast<SoundSource*>(user)->captured(input, frames, time);
        return paContinue;
    }

    void captured(const void* input, unsigned long frames, const PaStreamCallbackTimeInfo* time)
    {
        if (!input || frames == 0)
            return;
        const int32_t scale = int32_t(std::lround(m_format.mSampleRate));
        // The converter's capture time when it gives one, else the frames
        // delivered so far.
        int64_t at = m_framesSoFar;
        if (time && time->inputBufferAdcTime > 0.0) {
            if (m_firstAdc < 0.0)
                m_firstAdc = time->inputBufferAdcTime;
            at = std::llround((time->inputBufferAdcTime - m_firstAdc) * m_format.mSampleRate);
        }
        SoundBuffer buffer;
        buffer.format = m_format;
        buffer.data = input;
        buffer.bytes = uint32_t(frames * m_format.mBytesPerFrame);
        buffer.hostTime = hostTimeNow();
        buffer.presentationTime = CaptureTime{at, scale};
        buffer.duration = CaptureTime{int64_t(frames), scale};
        m_framesSoFar += int64_t(frames);
        m_session->deliverSound(buffer);
    }

    CaptureSession* m_session;
    std::string m_id;
    PaDeviceIndex m_device;
    AudioStreamBasicDescription m_format{};
    PaStream* m_stream = nullptr;
    bool m_initialised = false;
    int64_t m_framesSoFar = 0;
    double m_firstAdc = -1.0;
};

class SoundInputDevice : public InputDevice {
public:
    SoundInputDevice(std::string id, std::string name) : m_id(std::move(id)), m_name(std::move(name)) {}
    std::string uniqueId() const override { return m_id; }
    std::string displayName() const override { return m_name; }
    std::vector<MediaType> mediaTypes() const override { return {MediaType::Sound}; }
    bool open(std::string* error) override
    {
        if (indexOf() == paNoDevice) {
            if (error)
                *error = "the sound device \"" + m_id + "\" is not there";
            return false;
        }
        m_open = true;
        return true;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    std::unique_ptr<Source> makeSource(CaptureSession* session) override
    {
        PaDeviceIndex index = indexOf();
        if (index == paNoDevice)
            return nullptr;
        return std::make_unique<SoundSource>(session, m_id, index);
    }

private:
    // The PortAudio index of the device with this id ("<host API>:<name>").
    PaDeviceIndex indexOf() const
    {
        std::lock_guard<std::mutex> lock(g_portAudioMutex);
        if (Pa_Initialize() != paNoError)
            return paNoDevice;
        PaDeviceIndex found = paNoDevice;
        for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount() && found == paNoDevice; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            const PaHostApiInfo* host = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
            if (info && info->maxInputChannels > 0 &&
                std::string(host && host->name ? host->name : "") + ":" + (info->name ? info->name : "") == m_id)
                found = i;
        }
        Pa_Terminate();
        return found;
    }

    std::string m_id;
    std::string m_name;
    std::atomic<bool> m_open{false};
};

}  // namespace

std::shared_ptr<InputDevice> makeSoundInputDevice(const std::string& uniqueId)
{
    for (const PlatformAudio::AudioDeviceInfo& info : PlatformAudio::inputDevices())
        if (info.uniqueId == uniqueId)
            return std::make_shared<SoundInputDevice>(info.uniqueId, info.name);
    return nullptr;
}

}  // namespace PlatformCamera
