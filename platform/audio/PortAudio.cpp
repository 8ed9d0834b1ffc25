#include "platform/audio/PortAudio.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <pa_linux_alsa.h>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/SoundServer.h"
#include "platform/foundation/SystemLog.h"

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

// A stream that the sound server carries itself in place of PortAudio's
// through ALSA's pulse plugin, behind a PortAudio stream's calls; or the
// pass-through while the loop-back device is the default output, which plays
// nothing (no stream at all).
struct ServerPortStream {
    std::unique_ptr<ServerStream> stream;
    PaStreamCallback* callback = nullptr;
    void* userData = nullptr;
    // The sample format the caller asked for; the server's stream carries
    // 32-bit floats, which are converted into `converted` for other formats.
    PaSampleFormat format = paFloat32;
    unsigned channels = 0;
    std::vector<unsigned char> converted;
    bool running = false;  // of a pass-through without a stream
};

// The bytes of a sample of the formats a stream the server carries converts
// its floats into; 0 for formats it does not take.
unsigned bytesOfSample(PaSampleFormat format)
{
    switch (format) {
    case paFloat32:
    case paInt32:
        return 4;
    case paInt24:
        return 3;
    case paInt16:
        return 2;
    default:
        return 0;
    }
}

// Floats in [-1, 1] as signed integers of the format (little-endian, as the
// machine's own), clipped.
void convertFloats(const float* from, size_t samples, PaSampleFormat format, unsigned char* to)
{
    for (size_t i = 0; i < samples; ++i) {
        const double x = std::clamp(static_cast<double>(from[i]), -1.0, 1.0);
        if (format == paInt16) {
            const int16_t v = static_cast<int16_t>(std::lround(std::min(x * 32768.0, 32767.0)));
            std::memcpy(to + 2 * i, &v, 2);
        } else if (format == paInt24) {
            const int32_t v = static_cast<int32_t>(std::lround(std::min(x * 8388608.0, 8388607.0)));
            to[3 * i] = static_cast<unsigned char>(v & 0xff);
            to[3 * i + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
            to[3 * i + 2] = static_cast<unsigned char>((v >> 16) & 0xff);
        } else {
            const int32_t v = static_cast<int32_t>(std::llround(std::min(x * 2147483648.0, 2147483647.0)));
            std::memcpy(to + 4 * i, &v, 4);
        }
    }
}

class RealPortAudio : public PortAudioApi {
public:
    PaError initialize() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_probing) {
            // A first initialisation still waits for the sound server.
            return paTimedOut;
        }
        if (m_count == 0) {
            // One deadline for asking the server for its devices and for
            // PortAudio's looking at them.
            const double seconds = SoundServer::secondsToAnswer();
            SoundServer::AnswerLimit limit(seconds);
            quietDeviceProbing();
            installDefinitions();
            const PaError error = firstInitialization(lock, seconds);
            if (error == paNoError) {
                m_count = 1;
                describeDevices();
            } else if (!m_probing) {
                removeDefinitions();
            }
            return error;
        }
        const PaError error = Pa_Initialize();
        if (error == paNoError) {
            ++m_count;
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

    std::string errorText(PaError error) override
    {
        if (error == paTimedOut) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_probingProblem.empty()) {
                return m_probingProblem;
            }
        }
        return PortAudioApi::errorText(error);
    }

    PaDeviceIndex getDeviceCount() override
    {
        {
            // Not while a first initialisation's thread may still run.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_count == 0) {
                return paNotInitialized;
            }
        }
        return Pa_GetDeviceCount();
    }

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
        if (std::optional<ServerStream::Setup> setup = serverSetup(input, output, sampleRate, framesPerBuffer)) {
            return openServerStream(stream, *setup, (input != nullptr ? input : output)->sampleFormat, callback,
                                    userData);
        }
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
    PaError startStream(PaStream* stream) override
    {
        if (ServerPortStream* s = serverStream(stream)) {
            s->running = true;
            return !s->stream || s->stream->start() ? paNoError : paDeviceUnavailable;
        }
        return Pa_StartStream(stream);
    }
    PaError stopStream(PaStream* stream) override
    {
        if (ServerPortStream* s = serverStream(stream)) {
            stop(s);
            return paNoError;
        }
        return Pa_StopStream(stream);
    }
    PaError abortStream(PaStream* stream) override
    {
        if (ServerPortStream* s = serverStream(stream)) {
            stop(s);
            return paNoError;
        }
        return Pa_AbortStream(stream);
    }
    PaError closeStream(PaStream* stream) override
    {
        std::unique_ptr<ServerPortStream> closed;
        {
            std::lock_guard<std::mutex> lock(m_serverStreamsMutex);
            auto it = m_serverStreams.find(stream);
            if (it != m_serverStreams.end()) {
                closed = std::move(it->second);
                m_serverStreams.erase(it);
            }
        }
        return closed ? paNoError : Pa_CloseStream(stream);
    }
    PaError isStreamStopped(PaStream* stream) override
    {
        if (ServerPortStream* s = serverStream(stream)) {
            return running(s) ? 0 : 1;
        }
        return Pa_IsStreamStopped(stream);
    }
    PaError isStreamActive(PaStream* stream) override
    {
        if (ServerPortStream* s = serverStream(stream)) {
            return running(s) ? 1 : 0;
        }
        return Pa_IsStreamActive(stream);
    }
    PaTime getStreamTime(PaStream* stream) override
    {
        return serverStream(stream) != nullptr ? ServerStream::now() : Pa_GetStreamTime(stream);
    }

private:
    // PortAudio's first initialisation opens every device of the sound
    // server through ALSA's pulse plugin, which waits for a server that does
    // not answer for half a minute per device. It runs on a thread of its
    // own, waited for until the deadline of the calls to the server; when
    // that passes first, the initialisation fails with paTimedOut, whose text says
    // that the server did not answer, and so does every initialisation until
    // the thread is done (it then undoes its own).
    PaError firstInitialization(std::unique_lock<std::mutex>& lock, double seconds)
    {
        auto done = std::make_shared<std::optional<PaError>>();
        m_probing = true;
        std::thread([this, done] {
            const PaError error = Pa_Initialize();
            std::lock_guard<std::mutex> lock(m_mutex);
            *done = error;
            m_probing = false;
            if (m_givenUp) {
                // Nobody uses it.
                if (error == paNoError) {
                    Pa_Terminate();
                }
                removeDefinitions();
                m_givenUp = false;
                m_probingProblem.clear();
            }
            m_probed.notify_all();
        }).detach();
        const double left = SoundServer::secondsToAnswer();
        if (!m_probed.wait_for(lock, std::chrono::duration<double>(left), [&] { return done->has_value(); })) {
            m_probingProblem = SoundServer::noAnswerText(seconds);
            m_givenUp = true;
            return paTimedOut;
        }
        return **done;
    }

    static void stop(ServerPortStream* s)
    {
        s->running = false;
        if (s->stream) {
            s->stream->stop();
        }
    }
    static bool running(ServerPortStream* s) { return s->stream ? s->stream->running() : s->running; }

    // The streams the sound server carries itself: the loop-back device's
    // inputs, read from the monitor of the server's default sink by a stream
    // that moves to the new default sink's monitor whenever the default
    // changes (see ServerStream::Setup::followDefaultOutput); a stream that
    // only plays to a sink (the pass-through), which goes on playing when the
    // server moves it (ALSA's pulse plugin opens its device again by name
    // after an underrun, and the device it was moved away from is gone by
    // then). Also a stream that reads one of the server's sources (a
    // microphone): through ALSA's pulse plugin, a server that went away left
    // its stream's thread waiting for good on the plugin's lock, so that
    // stopping the stream never ended, and PortAudio printed its failures on
    // standard error; the server's own stream just ends, and says so. Null for
    // other streams: for a sink 32-bit floats only, for a source also 16-, 24-
    // and 32-bit integers (converted from the server's floats).
    std::optional<ServerStream::Setup> serverSetup(const PaStreamParameters* input, const PaStreamParameters* output,
                                                   double sampleRate, unsigned long framesPerBuffer)
    {
        const PaStreamParameters* side = input != nullptr ? input : output;
        if ((input != nullptr) == (output != nullptr) || bytesOfSample(side->sampleFormat) == 0 ||
            hostApiName(side->device) != "ALSA") {
            return std::nullopt;
        }
        const PaDeviceInfo* info = Pa_GetDeviceInfo(side->device);
        const std::optional<ServerBinding> binding =
            info != nullptr && info->name != nullptr ? bindingOf(info->name) : std::nullopt;
        // A source is only read; a sink and the loop-back device carry floats.
        if (!binding || binding->kind == ServerBinding::Server ||
            (binding->kind == ServerBinding::Source ? input == nullptr : side->sampleFormat != paFloat32)) {
            return std::nullopt;
        }
        const bool loopback = binding->kind == ServerBinding::Loopback;
        ServerStream::Setup setup;
        setup.channels = static_cast<unsigned>(side->channelCount);
        setup.rate = sampleRate;
        setup.frames = framesPerBuffer > 0 ? framesPerBuffer : 1024;
        setup.latency = side->suggestedLatency;
        if (binding->kind == ServerBinding::Source) {
            setup.device = binding->object;
            setup.description = "the sound of \"" + binding->object + "\"";
        } else if (input != nullptr) {
            if (!loopback) {
                return std::nullopt;
            }
            setup.followDefaultOutput = true;
            setup.description = "the sound of the loop-back device (the default output's monitor)";
        } else {
            setup.record = false;
            // The loop-back device's outputs are the default output.
            setup.device = loopback ? "@DEFAULT_SINK@" : binding->object;
            setup.movable = true;
            setup.description = "the sound passed through to \"" + setup.device + "\"";
        }
        return setup;
    }

    PaError openServerStream(PaStream** stream, const ServerStream::Setup& setup, PaSampleFormat format,
                             PaStreamCallback* callback, void* userData)
    {
        auto opened = std::make_unique<ServerPortStream>();
        ServerPortStream* s = opened.get();
        s->callback = callback;
        s->userData = userData;
        s->format = format;
        s->channels = setup.channels;
        if (format != paFloat32) {
            s->converted.resize(setup.frames * setup.channels * bytesOfSample(format));
        }
        if (!setup.record && loopbackIsDefaultOutput()) {
            // The pass-through to the output the user listens to: that
            // output is heard already, and what is played to it comes back on
            // the loop-back device's inputs, so it plays nothing.
            *stream = reinterpret_cast<PaStream*>(s);
            std::lock_guard<std::mutex> lock(m_serverStreamsMutex);
            m_serverStreams[*stream] = std::move(opened);
            return paNoError;
        }
        std::string reason;
        s->stream = ServerStream::open(
            setup,
            [s](const float* input, float* output, unsigned long frames, double captured) {
                PaStreamCallbackTimeInfo time{};
                time.currentTime = ServerStream::now();
                time.inputBufferAdcTime = input != nullptr ? captured : 0.0;
                const void* samples = input;
                if (input != nullptr && s->format != paFloat32) {
                    convertFloats(input, frames * s->channels, s->format, s->converted.data());
                    samples = s->converted.data();
                }
                return s->callback(samples, output, frames, &time, 0, s->userData) == paContinue;
            },
            &reason);
        if (!s->stream) {
            PlatformFoundation::SystemLog("audio: %s cannot be opened: %s", setup.description.c_str(), reason.c_str());
            return paDeviceUnavailable;
        }
        *stream = reinterpret_cast<PaStream*>(s);
        std::lock_guard<std::mutex> lock(m_serverStreamsMutex);
        m_serverStreams[*stream] = std::move(opened);
        return paNoError;
    }

    ServerPortStream* serverStream(PaStream* stream)
    {
        std::lock_guard<std::mutex> lock(m_serverStreamsMutex);
        auto it = m_serverStreams.find(stream);
        return it != m_serverStreams.end() ? it->second.get() : nullptr;
    }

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

    std::mutex m_mutex;  // guards m_count, m_infos and the four below
    int m_count = 0;
    bool m_probing = false;  // a first initialisation's thread runs
    bool m_givenUp = false;  // and is waited for no more
    std::string m_probingProblem;
    std::condition_variable m_probed;
    std::vector<PaDeviceInfo> m_infos;
    std::mutex m_serverStreamsMutex;  // guards m_serverStreams
    std::map<PaStream*, std::unique_ptr<ServerPortStream>> m_serverStreams;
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
