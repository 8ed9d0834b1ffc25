#include "platform/audio/PortAudio.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <pa_linux_alsa.h>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/SoundServer.h"

namespace PlatformAudio {

namespace {

// ALSA's error handler (snd_lib_error_handler_t) and JACK's message function.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error, const char* format, ...);
using JackMessageFunction = void (*)(const char* message);

void alsaMessage(const char*, int, const char*, int, const char*, ...) {}
void jackMessage(const char*) {}

// PortAudio's first initialisation probes every PCM of the ALSA configuration
// and asks for a JACK server, and each library prints what it cannot open
// (about 170 lines on a machine without JACK and most of those PCMs). None of
// that is the user's concern: a device the recording needs and cannot open is
// reported by the caller with PortAudio's reason, in one line. Both libraries
// come with PortAudio; one that is missing has nothing to quiet.
void quietDeviceProbing()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (void* set = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")) {
            reinterpret_cast<int (*)(AlsaErrorHandler)>(set)(alsaMessage);
        }
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
            if (void* set = dlsym(RTLD_DEFAULT, name)) {
                reinterpret_cast<void (*)(JackMessageFunction)>(set)(jackMessage);
            }
        }
    });
}

class RealPortAudio : public PortAudioApi {
public:
    PaError initialize() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0) {
            quietDeviceProbing();
            installDefinitions();
        }
        const PaError error = Pa_Initialize();
        if (error == paNoError) {
            if (m_count++ == 0) {
                describeDevices();
            }
        } else if (m_count == 0) {
            removeDefinitions();
        }
        return error;
    }

    PaError terminate() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0) {
            return paNotInitialized;
        }
        const PaError error = Pa_Terminate();
        if (--m_count == 0) {
            removeDefinitions();
        }
        return error;
    }

    PaDeviceIndex getDeviceCount() override { return Pa_GetDeviceCount(); }

    const PaDeviceInfo* getDeviceInfo(PaDeviceIndex device) override
    {
        if (device >= 0 && static_cast<size_t>(device) < m_infos.size() && Pa_GetDeviceCount() >= 0) {
            return &m_infos[static_cast<size_t>(device)];
        }
        return Pa_GetDeviceInfo(device);
    }

    std::string hostApiName(PaDeviceIndex device) override
    {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
        if (info == nullptr) {
            return std::string();
        }
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        return host != nullptr && host->name != nullptr ? host->name : "";
    }

    // The device of the server's default source when the server's devices
    // are listed; else PortAudio's own (ALSA's "default").
    PaDeviceIndex getDefaultInputDevice() override
    {
        const std::string name = m_infos.empty()
                                     ? std::string()
                                     : alsaNameOf(ServerBinding::Source, SoundServer::instance().defaultSource());
        for (size_t i = 0; !name.empty() && i < m_infos.size(); ++i) {
            if (m_infos[i].name != nullptr && name == m_infos[i].name &&
                hostApiName(static_cast<PaDeviceIndex>(i)) == "ALSA") {
                return static_cast<PaDeviceIndex>(i);
            }
        }
        return Pa_GetDefaultInputDevice();
    }
    PaDeviceIndex getDefaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }

    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                       PaStreamCallback* callback, void* userData) override
    {
        const PaError error =
            Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, callback, userData);
        // The callbacks run on a real-time thread where the system allows it
        // (else PortAudio keeps its ordinary one): on a busy machine a
        // starved callback thread lets the sound server's buffer overflow,
        // and that sound is lost before it reaches the recorder.
        const PaStreamParameters* side = input != nullptr ? input : output;
        if (error == paNoError && side != nullptr && hostApiName(side->device) == "ALSA")
            PaAlsa_EnableRealtimeScheduling(*stream, 1);
        return error;
    }

    PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                              double sampleRate) override
    {
        return Pa_IsFormatSupported(input, output, sampleRate);
    }
    PaError startStream(PaStream* stream) override { return Pa_StartStream(stream); }
    PaError stopStream(PaStream* stream) override { return Pa_StopStream(stream); }
    PaError abortStream(PaStream* stream) override { return Pa_AbortStream(stream); }
    PaError closeStream(PaStream* stream) override { return Pa_CloseStream(stream); }
    PaError isStreamStopped(PaStream* stream) override { return Pa_IsStreamStopped(stream); }
    PaError isStreamActive(PaStream* stream) override { return Pa_IsStreamActive(stream); }
    PaTime getStreamTime(PaStream* stream) override { return Pa_GetStreamTime(stream); }

private:
    // The devices as PortAudio lists them, with the channel counts of the
    // sound server's devices in place of what ALSA's pulse plugin offers.
    // Made once per first initialisation; read while PortAudio is initialised.
    void describeDevices()
    {
        m_infos.clear();
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info == nullptr) {
                break;
            }
            PaDeviceInfo described = *info;
            if (hostApiName(i) == "ALSA" && info->name != nullptr) {
                if (std::optional<ServerBinding> binding = bindingOf(info->name)) {
                    if (binding->inputs >= 0 && described.maxInputChannels > 0) {
                        described.maxInputChannels = binding->inputs;
                    }
                    if (binding->outputs >= 0 && described.maxOutputChannels > 0) {
                        described.maxOutputChannels = binding->outputs;
                    }
                }
            }
            m_infos.push_back(described);
        }
    }

    std::mutex m_mutex;  // guards m_count and m_infos
    int m_count = 0;
    std::vector<PaDeviceInfo> m_infos;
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
