#include "platform/audio/AudioDevices.h"

#include <portaudio.h>

#include <mutex>

namespace PlatformAudio {

namespace {

// Pa_Initialize and Pa_Terminate nest by count, but not across threads.
std::mutex g_portAudioMutex;

class PortAudioSession {
public:
    PortAudioSession() : ok_(Pa_Initialize() == paNoError) {}
    ~PortAudioSession()
    {
        if (ok_) {
            Pa_Terminate();
        }
    }
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

std::optional<AudioDeviceInfo> describe(PaDeviceIndex index)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr || info->maxInputChannels <= 0) {
        return std::nullopt;
    }
    const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
    std::string name = info->name != nullptr ? info->name : "";
    AudioDeviceInfo device;
    device.uniqueId = std::string(host != nullptr && host->name != nullptr ? host->name : "") + ":" + name;
    device.name = name;
    device.maxInputChannels = info->maxInputChannels;
    device.defaultSampleRate = info->defaultSampleRate;
    return device;
}

}  // namespace

std::vector<AudioDeviceInfo> inputDevices()
{
    std::lock_guard<std::mutex> lock(g_portAudioMutex);
    PortAudioSession session;
    std::vector<AudioDeviceInfo> list;
    if (!session.ok()) {
        return list;
    }
    PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        if (std::optional<AudioDeviceInfo> device = describe(i)) {
            list.push_back(*device);
        }
    }
    return list;
}

std::optional<AudioDeviceInfo> defaultInputDevice()
{
    std::lock_guard<std::mutex> lock(g_portAudioMutex);
    PortAudioSession session;
    if (!session.ok()) {
        return std::nullopt;
    }
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) {
        return std::nullopt;
    }
    return describe(index);
}

}  // namespace PlatformAudio
