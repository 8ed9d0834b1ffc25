// Sound input devices of the capture sessions: PortAudio input streams (over
// ALSA) in exactly the format the session's sound output declares, each
// buffer timestamped by the frames delivered before it.
#include "platform/camera/CaptureDevices.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/audio/AudioDevices.h"
#include "platform/audio/PortAudio.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformCamera {

namespace {

using PlatformAudio::portAudio;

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
        m_use = std::make_unique<PlatformAudio::PortAudioUse>();
        if (!m_use->ok()) {
            m_use.reset();
            if (error)
                *error = "the sound system cannot be used";
            return false;
        }
        PaStreamParameters input{};
        input.device = m_device;
        input.channelCount = int(m_format.mChannelsPerFrame);
        input.sampleFormat = sample;
        const PaDeviceInfo* info = portAudio().getDeviceInfo(m_device);
        input.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
        PaError e =
            portAudio().openStream(&m_stream, &input, nullptr, m_format.mSampleRate, 1024, paNoFlag, &callback, this);
        m_framesSoFar = 0;
        m_startHostTime = hostTimeNow();
        m_lags.clear();
        m_leastLag = std::numeric_limits<double>::infinity();
        if (e == paNoError)
            e = portAudio().startStream(m_stream);
        if (e != paNoError) {
            if (error)
                *error = "the sound device refuses the format: " + portAudio().errorText(e);
            if (m_stream)
                portAudio().closeStream(m_stream);
            m_stream = nullptr;
            m_use.reset();
            return false;
        }
        return true;
    }

    void stop() override
    {
        if (m_stream) {
            // Aborted, not stopped: a stop lets the sound library's thread
            // finish what the sound server still buffers, which took close to
            // two seconds after a few seconds of recording. The recorder has
            // every sound it keeps by now (it waits for the sound up to the
            // stop before it stops the inputs).
            portAudio().abortStream(m_stream);
            portAudio().closeStream(m_stream);
            m_stream = nullptr;
        }
        m_use.reset();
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
        // Times count the frames delivered: the stream's own capture times
        // jitter by milliseconds, which would read as gaps. So does the
        // capture time on the host clock: the sound comes late and in blocks
        // (up to seconds of it when the sound server is not asked for less),
        // so when it comes says little of when it was captured.
        (void)time;
        catchUpWithLostSound(frames);
        const int64_t at = m_framesSoFar;
        SoundBuffer buffer;
        buffer.format = m_format;
        buffer.data = input;
        buffer.bytes = uint32_t(frames * m_format.mBytesPerFrame);
        buffer.hostTime = m_startHostTime + double(at) / m_format.mSampleRate;
        buffer.presentationTime = CaptureTime{at, scale};
        buffer.duration = CaptureTime{int64_t(frames), scale};
        m_framesSoFar += int64_t(frames);
        m_session->deliverSound(buffer);
    }

    // Sound the stream lost (a sound server that stalled on a busy machine
    // lets go of what it captured meanwhile) never comes: counting frames
    // alone would put every later frame that much too early for good, and
    // the recording's stretches would wait for sound that never comes. The
    // last frame of a block arrives soon after it was captured, however
    // large the blocks: so the least lag between a block's last frame (as
    // counted) and its arrival over a few seconds is the stream's latency,
    // and once it lies clearly above the least lag the stream started with,
    // the count moves on by the difference: the lost sound becomes a gap in
    // the times, which the session's users fill with silence.
    void catchUpWithLostSound(unsigned long frames)
    {
        const double rate = m_format.mSampleRate;
        const double now = hostTimeNow();
        const double lag = now - (m_startHostTime + double(m_framesSoFar + int64_t(frames)) / rate);
        m_lags.push_back({now, lag});
        while (!m_lags.empty() && m_lags.front().first < now - kLagWindowSeconds)
            m_lags.pop_front();
        double least = lag;
        for (const auto& seen : m_lags)
            least = std::min(least, seen.second);
        if (now - m_startHostTime < kLagWindowSeconds) {
            // The stream's own latency, from its first seconds.
            m_leastLag = std::min(m_leastLag, least);
            return;
        }
        // After a stall the blocks the server held come first, in a rush, each
        // later than the last: only once the window holds a while of blocks
        // since (their least lag is the stream's latency again) does it tell
        // how much never came.
        if (now - m_lags.front().first < kSettleSeconds)
            return;
        const double lost = least - m_leastLag;
        if (!(lost > kLostSeconds))
            return;
        const int64_t lostFrames = int64_t(std::llround(lost * rate));
        m_framesSoFar += lostFrames;
        for (auto& seen : m_lags)
            seen.second -= double(lostFrames) / rate;
        PlatformFoundation::SystemLog("The sound of \"%s\" lost %.3f s (the sound server fell behind): the "
                                      "recording has silence there",
                                      m_id.c_str(), double(lostFrames) / rate);
    }
    // Lags shorter than this are left alone (the blocks' own jitter).
    static constexpr double kLostSeconds = 0.25;
    static constexpr double kLagWindowSeconds = 3.0;
    static constexpr double kSettleSeconds = 1.0;

    CaptureSession* m_session;
    std::string m_id;
    PaDeviceIndex m_device;
    std::deque<std::pair<double, double>> m_lags;  // arrival host time, lag of the block's last frame
    double m_leastLag = std::numeric_limits<double>::infinity();
    AudioStreamBasicDescription m_format{};
    PaStream* m_stream = nullptr;
    std::unique_ptr<PlatformAudio::PortAudioUse> m_use;
    int64_t m_framesSoFar = 0;
    double m_startHostTime = 0.0;  // as the stream started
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
        PlatformAudio::PortAudioUse use;
        if (!use.ok())
            return paNoDevice;
        for (PaDeviceIndex i = 0; i < portAudio().getDeviceCount(); ++i) {
            const PaDeviceInfo* info = portAudio().getDeviceInfo(i);
            if (info && info->maxInputChannels > 0 &&
                portAudio().hostApiName(i) + ":" + (info->name ? info->name : "") == m_id)
                return i;
        }
        return paNoDevice;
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
