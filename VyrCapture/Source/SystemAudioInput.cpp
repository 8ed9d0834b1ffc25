#include "VyrCapture/Source/SystemAudioInput.h"

#include <cstring>
#include <vector>

#include "VyrCapture/Source/AudioWriteThread.h"
#include "VyrCapture/Source/StatusLine.h"
#include "foundation/SetupException.h"
#include "platform/foundation/SystemLog.h"

using PlatformAudio::AudioDeviceID;
using PlatformAudio::audioHardware;
using PlatformAudio::portAudio;
using PlatformFoundation::SystemLog;

namespace VyrCapture {

namespace {

const double kStreamRate = 44100.0;
const double kSuggestedLatency = 0.1;

// The platform's device list, read once.
class AudioDeviceArray {
public:
    AudioDeviceArray()
    {
        if (!audioHardware().devices(&ids_)) {
            throw SetupException("cant get audio devices", 0);
        }
    }
    size_t count() const { return ids_.size(); }
    AudioDeviceID operator[](size_t i) const { return ids_[i]; }

private:
    std::vector<AudioDeviceID> ids_;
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

SystemAudioInput::SystemAudioInput() : PortAudioInput(static_cast<unsigned>(soundflowerDeviceID())) {}

SystemAudioInput::~SystemAudioInput()
{
    // An input that was prepared but never stopped still gives the output back.
    shutDown(true);
    releaseDevice();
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
    const int loopback = static_cast<int>(deviceID());
    previousOutput_ = indexOfDevice(audioHardware().defaultOutputDevice());
    if (previousOutput_ != loopback) {
        switchOutputDevice(static_cast<unsigned>(loopback));
        std::lock_guard<std::mutex> lock(outputMutex_);
        switched_ = true;
    }
    if (previousOutput_ < 0) {
        SystemLog("%s: the default output is no listed device; the sound is not passed through and the output "
                  "cannot be given back at the end",
                  name().c_str());
    }
    writeThread()->setCaptureHandler(captureHandler());
    const PaStreamParameters input = stereoFloat(loopback);
    const PaStreamParameters output = stereoFloat(previousOutput_);
    const bool passThrough = previousOutput_ >= 0 && previousOutput_ != loopback;
    try {
        openStream(&input, passThrough ? &output : nullptr, kStreamRate, recordCallback);
        // The stream runs from now on, so that the sound that now goes to the
        // loop-back device is heard; it is recorded from the start on.
        recordData()->capture = false;
        const PaError error = startStream();
        if (error != paNoError) {
            throw SetupException(name() + ": the loop-back device cannot be started: " +
                                     portAudio().errorText(error),
                                 error);
        }
    } catch (...) {
        shutDown(true);
        try {
            restoreOutput();
        } catch (const std::exception& e) {
            SystemLog("%s: the default output could not be given back: %s", name().c_str(), e.what());
        }
        throw;
    }
    setState(kStatePrepared);
}

void SystemAudioInput::startCapture()
{
    recordData()->capture = true;
    beginCapture(false);
    if (state() != kStateCapturing) {
        return;  // failed at once
    }
    const PlatformAudio::AudioHardware::ListenerToken token = audioHardware().addDefaultOutputListener([] {
        printStatusLine("deviceChanged");
        SystemLog("system audio: the default output device changed during the recording");
    });
    std::lock_guard<std::mutex> lock(outputMutex_);
    changeToken_ = token;
}

void SystemAudioInput::pauseCapture()
{
    recordData()->capture = false;
    setState(kStatePaused);
}

void SystemAudioInput::unpauseCapture()
{
    recordData()->capture = true;
    setState(kStateCapturing);
}

void SystemAudioInput::stopCapture()
{
    PortAudioInput::stopCapture();
    std::string failure;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        failure.swap(restoreFailure_);
    }
    if (!failure.empty()) {
        throw SetupException(failure, 0);
    }
}

void SystemAudioInput::releaseDevice()
{
    PlatformAudio::AudioHardware::ListenerToken token;
    {
        std::lock_guard<std::mutex> lock(outputMutex_);
        token = changeToken_;
        changeToken_ = 0;
    }
    if (token != 0) {
        audioHardware().removeListener(token);
    }
    const unsigned flagged = recordData()->flaggedCallbacks.exchange(0);
    if (flagged > 0) {
        SystemLog("warning: system audio callback error in %u callbacks", flagged);
    }
    try {
        restoreOutput();
    } catch (const VyrException& e) {
        SystemLog("%s: the default output could not be given back: %s", name().c_str(), e.what());
        std::lock_guard<std::mutex> lock(outputMutex_);
        restoreFailure_ = e.message();
    }
}

void SystemAudioInput::restoreOutput()
{
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (!switched_) {
        return;
    }
    switched_ = false;
    if (previousOutput_ < 0) {
        return;
    }
    switchOutputDevice(static_cast<unsigned>(previousOutput_));
}

int SystemAudioInput::recordCallback(const void* input, void* output, unsigned long frames,
                                     const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                                     void* userData)
{
    RecordData* data = static_cast<RecordData*>(userData);
    if (flags != 0) {
        data->flaggedCallbacks.fetch_add(1, std::memory_order_relaxed);
    }
    if (data->capture.load(std::memory_order_relaxed)) {
        record(input, output, frames, time, flags, data);
    }
    if (output != nullptr) {
        // The pass-through plays on, also while paused.
        if (input != nullptr) {
            std::memcpy(output, input, frames * 8);
        } else {
            std::memset(output, 0, frames * 8);
        }
    }
    return paContinue;
}

}  // namespace VyrCapture
