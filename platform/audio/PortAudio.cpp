#include "platform/audio/PortAudio.h"

#include <atomic>
#include <mutex>

#include "platform/audio/AlsaDefinitions.h"

namespace PlatformAudio {

namespace {

class RealPortAudio : public PortAudioApi {
public:
    PaError initialize() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) {
            installDefinitions();
        }
        const PaError error = Pa_Initialize();
        if (error == paNoError) {
            ++count_;
        } else if (count_ == 0) {
            removeDefinitions();
        }
        return error;
    }

    PaError terminate() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) {
            return paNotInitialized;
        }
        const PaError error = Pa_Terminate();
        if (--count_ == 0) {
            removeDefinitions();
        }
        return error;
    }

    PaDeviceIndex getDeviceCount() override { return Pa_GetDeviceCount(); }
    const PaDeviceInfo* getDeviceInfo(PaDeviceIndex device) override { return Pa_GetDeviceInfo(device); }

    std::string hostApiName(PaDeviceIndex device) override
    {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (info == nullptr) {
            return std::string();
        }
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        return host != nullptr && host->name != nullptr ? host->name : "";
    }

    PaDeviceIndex getDefaultInputDevice() override { return Pa_GetDefaultInputDevice(); }
    PaDeviceIndex getDefaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }

    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                       PaStreamCallback* callback, void* userData) override
    {
        return Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, callback, userData);
    }

    PaError startStream(PaStream* stream) override { return Pa_StartStream(stream); }
    PaError stopStream(PaStream* stream) override { return Pa_StopStream(stream); }
    PaError abortStream(PaStream* stream) override { return Pa_AbortStream(stream); }
    PaError closeStream(PaStream* stream) override { return Pa_CloseStream(stream); }
    PaError isStreamStopped(PaStream* stream) override { return Pa_IsStreamStopped(stream); }
    PaError isStreamActive(PaStream* stream) override { return Pa_IsStreamActive(stream); }

private:
    std::mutex mutex_;
    int count_ = 0;
};

std::atomic<PortAudioApi*> g_replacement{nullptr};

}  // namespace

std::string PortAudioApi::errorText(PaError error)
{
    const char* text = Pa_GetErrorText(error);
    return text != nullptr ? text : "unknown PortAudio error";
}

PortAudioApi& portAudio()
{
    static RealPortAudio* real = new RealPortAudio();
    PortAudioApi* replacement = g_replacement.load();
    return replacement != nullptr ? *replacement : *real;
}

PortAudioApi* setPortAudio(PortAudioApi* replacement)
{
    return g_replacement.exchange(replacement);
}

}  // namespace PlatformAudio
