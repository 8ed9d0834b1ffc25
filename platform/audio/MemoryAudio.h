// An in-memory stand-in for PortAudio and the audio hardware, for unit tests:
// a fixed device list, streams whose callbacks the test drives, and device
// events the test raises. Listeners are called on the thread that raises the
// event.
//
//   PlatformAudio::MemoryAudio audio;     // installed while it lives
//   audio.addDevice("ALSA", "mic", 2, 0, 44100.0);
//   ... audio.pump(frames, samples) calls the open stream's callback ...
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/PortAudio.h"

namespace PlatformAudio {

class MemoryAudio : public PortAudioApi, public AudioHardware {
public:
    struct Stream {
        PaStreamParameters input{};
        PaStreamParameters output{};
        bool hasInput = false;
        bool hasOutput = false;
        double sampleRate = 0.0;
        unsigned long framesPerBuffer = 0;
        PaStreamCallback* callback = nullptr;
        void* userData = nullptr;
        bool active = false;
        bool closed = false;
    };

    // Installs itself as the PortAudio and the hardware; the destructor puts
    // back what was there.
    MemoryAudio();
    ~MemoryAudio() override;
    MemoryAudio(const MemoryAudio&) = delete;
    MemoryAudio& operator=(const MemoryAudio&) = delete;

    // A device at the end of the list; returns its index. Its identifier is
    // index + 1 and its unique id "<host>:<name>".
    int addDevice(const std::string& host, const std::string& name, int inputs, int outputs, double rate);

    // Test controls.
    PaDeviceIndex defaultInput = paNoDevice;
    PaDeviceIndex defaultOutput = paNoDevice;                 // PortAudio's default output
    AudioDeviceID systemDefaultOutput = kAudioDeviceUnknown;  // the hardware's
    PaError openError = paNoError;
    // What isFormatSupported answers for every format.
    PaError formatError = paFormatIsSupported;
    PaError startError = paNoError;
    bool loopbackAvailable = true;
    bool serverAvailable = true;  // listeners can be registered
    // When non-zero, an input stream's callback gets this many frames of
    // silence once as the stream starts, as a sound server's first delivery.
    unsigned long silenceAtStart = 0;

    // Calls the callback of the stream (the last opened when null) once with
    // the given samples, as PortAudio's thread would; returns its result, or
    // paStreamIsStopped when the stream is not running.
    int pump(unsigned long frames, const float* input, float* output = nullptr, PaStreamCallbackFlags flags = 0,
             PaStream* stream = nullptr);
    // The device count changes to n; count listeners are told when it differs.
    void setDeviceCount(unsigned n);
    // The device at the index goes away: its alive listeners are told.
    void killDevice(int index);
    // Another program makes the device the default output.
    void changeDefaultOutput(AudioDeviceID id);

    // What happened.
    int initializations() const;  // initialize minus terminate
    int loopbackRetains() const;
    std::vector<Stream> streams() const;
    Stream* lastStream();
    // The last opened stream with inputs, and with outputs; null when none.
    Stream* lastInputStream();
    Stream* lastOutputStream();
    size_t listenerCount() const;
    // Every setDefaultOutputDevice call, in order.
    std::vector<AudioDeviceID> defaultOutputChanges() const;

    // PortAudioApi
    PaError initialize() override;
    PaError terminate() override;
    PaDeviceIndex getDeviceCount() override;
    const PaDeviceInfo* getDeviceInfo(PaDeviceIndex device) override;
    std::string hostApiName(PaDeviceIndex device) override;
    PaDeviceIndex getDefaultInputDevice() override;
    PaDeviceIndex getDefaultOutputDevice() override;
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                       PaStreamCallback* callback, void* userData) override;
    PaError startStream(PaStream* stream) override;
    PaError stopStream(PaStream* stream) override;
    PaError abortStream(PaStream* stream) override;
    PaError closeStream(PaStream* stream) override;
    PaError isStreamStopped(PaStream* stream) override;
    PaError isStreamActive(PaStream* stream) override;
    PaError isFormatSupported(const PaStreamParameters*, const PaStreamParameters*, double) override
    {
        return formatError;
    }
    std::string errorText(PaError error) override;

    // AudioHardware
    bool devices(std::vector<AudioDeviceID>* ids) override;
    std::string deviceUID(AudioDeviceID id) override;
    unsigned deviceCount() override;
    ListenerToken addDeviceCountListener(Listener listener) override;
    ListenerToken addDeviceAliveListener(AudioDeviceID id, Listener listener) override;
    ListenerToken addDefaultOutputListener(Listener listener) override;
    void removeListener(ListenerToken token) override;
    AudioDeviceID defaultOutputDevice() override;
    bool setDefaultOutputDevice(AudioDeviceID id) override;
    bool retainLoopback(std::string* reason) override;
    void releaseLoopback() override;

private:
    struct Device {
        std::string host;
        std::string name;
        PaDeviceInfo info{};
    };
    struct Entry {
        int kind;  // 0 count, 1 alive, 2 default output
        AudioDeviceID device;
        Listener listener;
    };

    Stream* find(PaStream* stream);
    std::vector<Listener> listenersOf(int kind, AudioDeviceID device);

    PortAudioApi* m_previousPortAudio;
    AudioHardware* m_previousHardware;
    mutable std::recursive_mutex m_mutex;            // guards the devices, the streams and the counts
    std::vector<Device> m_devices;                   // reserved, so that infos stay put
    std::vector<std::unique_ptr<Stream>> m_streams;  // closed ones stay for inspection
    int m_initializations = 0;
    int m_loopbackRetains = 0;
    unsigned m_deviceCount = 0;
    std::map<ListenerToken, Entry> m_listeners;
    ListenerToken m_nextToken = 1;
    std::vector<AudioDeviceID> m_defaultOutputChanges;
};

}  // namespace PlatformAudio
