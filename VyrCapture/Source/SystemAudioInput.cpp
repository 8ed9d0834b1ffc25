#include "VyrCapture/Source/SystemAudioInput.h"

#include <cstring>
#include <vector>

#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/DataBuffer.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/SetupException.h"
#include "platform/audio/SoundServer.h"
#include "platform/foundation/SystemLog.h"

using PlatformAudio::AudioDeviceID;
using PlatformAudio::audioHardware;
using PlatformAudio::portAudio;
using PlatformFoundation::SystemLog;

namespace VyrCapture {

namespace {

const double kStreamRate = 44100.0;
const double kSuggestedLatency = 0.1;
const unsigned kBytesPerFrame = 8;  // two float channels
// The pass-through ring holds this many callbacks: the output may fall that
// far behind before the oldest samples are dropped, which bounds the delay
// the user hears.
const unsigned kPassThroughCallbacks = 4;
// How long a prepare waits for the loop-back's first sound. The sound
// server hands a new recording stream its first sound late, up to about two
// seconds on a busy machine, and then a second or more of it at once; a
// start before that would make the burst, sound from before the start, the
// recording's beginning.
const double kFirstSoundWait = 4.0;
// How long giving the default output back at the stop or an error waits for
// the sound server: it answers in milliseconds when it runs, and the stop
// answers within half a second of the pause time-out.
const double kGiveBackSeconds = 0.3;

// The platform's device list, read once.
class AudioDeviceArray {
public:
    AudioDeviceArray()
    {
        if (!audioHardware().devices(&m_ids)) {
            throw SetupException("cant get audio devices", 0);
        }
    }
    size_t count() const { return m_ids.size(); }
    AudioDeviceID operator[](size_t i) const { return m_ids[i]; }

private:
    std::vector<AudioDeviceID> m_ids;
};

PaStreamParameters stereoFloat(int device)
{
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = 2;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = kSuggestedLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

}  // namespace

LoopbackDeviceHold::LoopbackDeviceHold()
{
    std::string reason;
    if (!audioHardware().retainLoopback(&reason)) {
        throw SetupException("system audio cannot be recorded without a sound server: " + reason, 0);
    }
}

LoopbackDeviceHold::~LoopbackDeviceHold()
{
    audioHardware().releaseLoopback();
}

SystemAudioInput::SystemAudioInput()
    : PortAudioInput(static_cast<unsigned>(soundflowerDeviceID())),
      m_passThroughRing(new DataBuffer(kPassThroughCallbacks * framesPerCallback() * kBytesPerFrame))
{
}

SystemAudioInput::~SystemAudioInput()
{
    // An input that was prepared but never stopped still gives the output back.
    shutDown(true);
    releaseDevice();
    delete m_passThroughRing;
}

int SystemAudioInput::soundflowerDeviceID()
{
    PlatformAudio::PortAudioUse use;
    PlatformAudio::PortAudioApi& pa = portAudio();
    const PaDeviceIndex count = use.ok() ? pa.getDeviceCount() : 0;
    int found = -1;
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = pa.getDeviceInfo(i);
        if (info != nullptr && info->name != nullptr && std::strstr(info->name, "Soundflower") != nullptr &&
            info->maxInputChannels == 2 && info->maxOutputChannels == 2) {
            found = i;
        }
    }
    return found;
}

void SystemAudioInput::switchOutputDevice(unsigned int index)
{
    AudioDeviceArray devices;
    if (index >= devices.count() || !audioHardware().setDefaultOutputDevice(devices[index])) {
        throw SetupException("attempt to switch to specified device failed", 0);
    }
}

void SystemAudioInput::prepareCapture()
{
    // One deadline for every call to the sound server the prepare makes: a
    // server that stops answering half-way is waited for once, not once
    // more by each call after the first that found no answer (asking for
    // the default output gives up softly, and opening the stream would wait
    // as long again).
    PlatformAudio::SoundServer::AnswerLimit limit(PlatformAudio::SoundServer::secondsToAnswer());
    const int loopback = static_cast<int>(deviceID());
    const AudioDeviceID previous = audioHardware().defaultOutputDevice();
    m_previousOutput = indexOfDevice(previous);
    if (m_previousOutput < 0) {
        SystemLog("%s: the default output is no listed device; the sound is not passed through and the output "
                  "cannot be given back at the end",
                  name().c_str());
    }
    writeThread()->setCaptureHandler(captureHandler());
    const PaStreamParameters input = stereoFloat(loopback);
    const bool passThrough = m_previousOutput >= 0 && m_previousOutput != loopback;
    try {
        recordData()->passThrough = nullptr;
        recordData()->called = false;
        openStream(&input, nullptr, kStreamRate, recordCallback);
        // The streams run from now on, so that the sound that goes to the
        // loop-back device is heard; it is recorded from the start on.
        recordData()->capture = false;
        const PaError error = startStream();
        if (error != paNoError) {
            throw SetupException(name() + ": the loop-back device cannot be started: " + portAudio().errorText(error),
                                 error);
        }
        // The programs' sound goes to the loop-back device only once it is
        // read, and the pass-through opens right after: the server would move
        // a stream opened to its default sink along to the loop-back device.
        // Opening a stream takes a while on a busy machine; the programs are
        // not heard meanwhile, so as little as can be comes between.
        if (m_previousOutput != loopback) {
            switchOutputDevice(static_cast<unsigned>(loopback));
            PthreadMutex::Lock lock(m_outputMutex);
            m_switched = true;
        }
        if (passThrough) {
            startPassThrough();
            // From an empty ring on: the delay the user hears starts short.
            recordData()->passThrough = m_passThroughRing;
        }
        awaitFirstSound();
    } catch (...) {
        shutDown(true);
        endPassThrough();
        try {
            restoreOutput();
        } catch (const std::exception& e) {
            SystemLog("%s: the default output could not be given back: %s", name().c_str(), e.what());
        }
        throw;
    }
    setState(kStatePrepared);
}

void SystemAudioInput::awaitFirstSound()
{
    if (!awaitCallbacks(kFirstSoundWait, [this] { return recordData()->called.load(); })) {
        SystemLog("%s: the loop-back device has delivered no sound within %.0f s; the recording may begin "
                  "with silence",
                  name().c_str(), kFirstSoundWait);
    }
}

void SystemAudioInput::startCapture()
{
    // The stream runs since prepare: the sound captured before the start
    // that its callbacks still bring is left out by its capture time.
    openSpan();
    recordData()->capture = true;
    beginCapture(false);
    if (state() != kStateCapturing) {
        return;  // failed at once
    }
    const PlatformAudio::AudioHardware::ListenerToken token = audioHardware().addDefaultOutputListener([] {
        printStatusLine("deviceChanged");
        SystemLog("system audio: the default output device changed during the recording");
    });
    PthreadMutex::Lock lock(m_outputMutex);
    m_changeToken = token;
}

void SystemAudioInput::pauseCapture()
{
    // The stretch ends where the pause was asked for, by capture time, as
    // the microphone's does; the stream plays on for the pass-through. The
    // recorder pauses the input once its handler holds the sound up to the
    // pause time, or once it gave up waiting for it.
    closeSpan(false);
    recordData()->capture = false;
    setState(kStatePaused);
}

void SystemAudioInput::unpauseCapture()
{
    // The callbacks right after the resume bring sound captured during the
    // pause (the sound server hands it on late and in blocks): the new
    // stretch keeps only what was captured from the resume on.
    openSpan();
    recordData()->capture = true;
    setState(kStateCapturing);
}

void SystemAudioInput::startPassThrough()
{
    PthreadMutex::Lock lock(m_passThroughMutex);
    PlatformAudio::PortAudioApi& pa = portAudio();
    const PaStreamParameters output = stereoFloat(m_previousOutput);
    PaStream* stream = nullptr;
    PaError error = pa.openStream(&stream, nullptr, &output, kStreamRate, framesPerCallback(), paNoFlag, playCallback,
                                  m_passThroughRing);
    if (error != paNoError) {
        throw openFailure(static_cast<PaDeviceIndex>(m_previousOutput), error);
    }
    m_passThroughStream = stream;
    error = pa.startStream(stream);
    if (error != paNoError) {
        throw SetupException(name() + ": the previous output cannot be started: " + pa.errorText(error), error);
    }
}

void SystemAudioInput::endPassThrough()
{
    PthreadMutex::Lock lock(m_passThroughMutex);
    if (m_passThroughStream != nullptr) {
        PlatformAudio::PortAudioApi& pa = portAudio();
        pa.abortStream(m_passThroughStream);
        pa.closeStream(m_passThroughStream);
        m_passThroughStream = nullptr;
    }
}

void SystemAudioInput::releaseDevice()
{
    endPassThrough();
    PlatformAudio::AudioHardware::ListenerToken token;
    {
        PthreadMutex::Lock lock(m_outputMutex);
        token = m_changeToken;
        m_changeToken = 0;
    }
    if (token != 0) {
        audioHardware().removeListener(token);
    }
    const unsigned flagged = recordData()->flaggedCallbacks.exchange(0);
    if (flagged > 0) {
        SystemLog("warning: system audio callback error in %u callbacks", flagged);
    }
    try {
        // The stop answers soon after the pause time-out also when the
        // sound server stalls: the default output is given back at the end
        // all the same, when the loop-back device is removed. Not being given
        // back here takes nothing from the recording.
        PlatformAudio::SoundServer::AnswerLimit limit(kGiveBackSeconds);
        restoreOutput();
    } catch (const VyrException& e) {
        SystemLog("%s: the default output could not be given back now (it is when the loop-back device is "
                  "removed): %s",
                  name().c_str(), e.what());
    }
}

void SystemAudioInput::restoreOutput()
{
    PthreadMutex::Lock lock(m_outputMutex);
    if (!m_switched) {
        return;
    }
    m_switched = false;
    if (m_previousOutput < 0) {
        return;
    }
    switchOutputDevice(static_cast<unsigned>(m_previousOutput));
}

int SystemAudioInput::recordCallback(const void* input, void* output, unsigned long frames,
                                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags, void* userData)
{
    RecordData* data = static_cast<RecordData*>(userData);
    data->called.store(true, std::memory_order_release);
    if (flags != 0) {
        data->flaggedCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    if (data->capture.load(std::memory_order_relaxed)) {
        record(input, output, frames, time, flags, data);
    }
    DataBuffer* passThrough = data->passThrough.load(std::memory_order_acquire);
    if (passThrough != nullptr && input != nullptr) {
        // The pass-through plays on, also while paused.
        passThrough->writeData(input, static_cast<unsigned>(frames * kBytesPerFrame));
    }
    return paContinue;
}

int SystemAudioInput::playCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                   PaStreamCallbackFlags, void* userData)
{
    if (output == nullptr) {
        return paContinue;
    }
    DataBuffer* ring = static_cast<DataBuffer*>(userData);
    const unsigned wanted = static_cast<unsigned>(frames * kBytesPerFrame);
    unsigned got = 0;
    ring->readData(output, wanted, &got);
    // Ahead of the loop-back: silence until its samples come.
    std::memset(static_cast<unsigned char*>(output) + got, 0, wanted - got);
    return paContinue;
}

}  // namespace VyrCapture
