// The PortAudio calls the engine makes, behind one replaceable object: the
// real one forwards to PortAudio, a test puts an in-memory one in its place
// (platform/audio/MemoryAudio.h).
//
// The real one counts initialisations for the whole process under one lock
// (PortAudio's own count is not thread-safe). Before the first one it brings
// the ALSA device definitions of the sound server up to date, so that the
// PortAudio list holds one device per server source and sink (and the
// loop-back device while it is retained, see AudioHardware.h); after the last
// termination it removes them again. Its default input device is then the
// device of the server's default source. A stream that reads the loop-back
// device, or that only plays to one of the server's sinks, is carried by the
// server itself (a ServerStream, see SoundServer.h) instead of through ALSA's
// pulse plugin; to the caller it is a PortAudio stream like any other.
#pragma once

#include <portaudio.h>

#include <string>

namespace PlatformAudio {

class PortAudioApi {
public:
    virtual ~PortAudioApi() = default;

    virtual PaError initialize() = 0;
    virtual PaError terminate() = 0;
    virtual PaDeviceIndex getDeviceCount() = 0;
    virtual const PaDeviceInfo* getDeviceInfo(PaDeviceIndex device) = 0;
    // The name of the device's host API ("ALSA"); empty for an unknown device.
    virtual std::string hostApiName(PaDeviceIndex device) = 0;
    virtual PaDeviceIndex getDefaultInputDevice() = 0;
    virtual PaDeviceIndex getDefaultOutputDevice() = 0;
    virtual PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                               double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                               PaStreamCallback* callback, void* userData) = 0;
    // Whether a stream with these parameters could be opened
    // (paFormatIsSupported), else why not; the in-memory PortAudio takes
    // every format.
    virtual PaError isFormatSupported(const PaStreamParameters*, const PaStreamParameters*, double)
    {
        return paFormatIsSupported;
    }
    virtual PaError startStream(PaStream* stream) = 0;
    virtual PaError stopStream(PaStream* stream) = 0;
    virtual PaError abortStream(PaStream* stream) = 0;
    virtual PaError closeStream(PaStream* stream) = 0;
    // 1 stopped, 0 running, negative an error.
    virtual PaError isStreamStopped(PaStream* stream) = 0;
    // 1 active, 0 not, negative an error.
    virtual PaError isStreamActive(PaStream* stream) = 0;
    // The stream's clock, in the seconds of the capture times its callbacks
    // are given; 0 where there is none (the in-memory PortAudio).
    virtual PaTime getStreamTime(PaStream*) { return 0.0; }
    virtual std::string errorText(PaError error);
};

// The current PortAudio: the replacement when one is set, else the real one.
PortAudioApi& portAudio();
// Sets the replacement (tests); null restores the real one. Returns the
// previous replacement.
PortAudioApi* setPortAudio(PortAudioApi* replacement);

// One PortAudio initialisation for the life of the object.
class PortAudioUse {
public:
    PortAudioUse() : m_api(portAudio()), m_error(m_api.initialize()) {}
    ~PortAudioUse()
    {
        if (m_error == paNoError) {
            m_api.terminate();
        }
    }
    PortAudioUse(const PortAudioUse&) = delete;
    PortAudioUse& operator=(const PortAudioUse&) = delete;
    bool ok() const { return m_error == paNoError; }
    PaError error() const { return m_error; }

private:
    PortAudioApi& m_api;
    PaError m_error;
};

}  // namespace PlatformAudio
