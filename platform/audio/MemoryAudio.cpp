#include "platform/audio/MemoryAudio.h"

namespace PlatformAudio {

MemoryAudio::MemoryAudio()
    : previousPortAudio_(setPortAudio(this)), previousHardware_(setAudioHardware(this))
{
    devices_.reserve(64);
}

MemoryAudio::~MemoryAudio()
{
    setPortAudio(previousPortAudio_);
    setAudioHardware(previousHardware_);
}

int MemoryAudio::addDevice(const std::string& host, const std::string& name, int inputs, int outputs, double rate)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    devices_.push_back(Device{host, name, PaDeviceInfo{}});
    Device& d = devices_.back();
    d.info.structVersion = 2;
    d.info.name = d.name.c_str();
    d.info.maxInputChannels = inputs;
    d.info.maxOutputChannels = outputs;
    d.info.defaultSampleRate = rate;
    d.info.defaultLowInputLatency = 0.01;
    d.info.defaultHighInputLatency = 0.1;
    d.info.defaultLowOutputLatency = 0.01;
    d.info.defaultHighOutputLatency = 0.1;
    return static_cast<int>(devices_.size()) - 1;
}

int MemoryAudio::pump(unsigned long frames, const float* input, float* output, PaStreamCallbackFlags flags,
                      PaStream* stream)
{
    Stream* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        s = stream != nullptr ? find(stream) : (streams_.empty() ? nullptr : streams_.back().get());
        if (s == nullptr || !s->active || s->closed) {
            return paStreamIsStopped;
        }
    }
    return s->callback(input, output, frames, nullptr, flags, s->userData);
}

void MemoryAudio::setDeviceCount(unsigned n)
{
    std::vector<Listener> tell;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const bool changed = n != deviceCount_;
        deviceCount_ = n;
        if (changed) {
            tell = listenersOf(0, kAudioDeviceUnknown);
        }
    }
    for (Listener& l : tell) {
        l();
    }
}

void MemoryAudio::killDevice(int index)
{
    std::vector<Listener> tell = listenersOf(1, static_cast<AudioDeviceID>(index + 1));
    for (Listener& l : tell) {
        l();
    }
}

void MemoryAudio::changeDefaultOutput(AudioDeviceID id)
{
    std::vector<Listener> tell;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        systemDefaultOutput = id;
        tell = listenersOf(2, kAudioDeviceUnknown);
    }
    for (Listener& l : tell) {
        l();
    }
}

std::vector<AudioHardware::Listener> MemoryAudio::listenersOf(int kind, AudioDeviceID device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Listener> out;
    for (const auto& [token, entry] : listeners_) {
        if (entry.kind == kind && (kind != 1 || entry.device == device)) {
            out.push_back(entry.listener);
        }
    }
    return out;
}

int MemoryAudio::initializations() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return initializations_;
}

int MemoryAudio::loopbackRetains() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return loopbackRetains_;
}

std::vector<MemoryAudio::Stream> MemoryAudio::streams() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Stream> out;
    for (const auto& s : streams_) {
        out.push_back(*s);
    }
    return out;
}

MemoryAudio::Stream* MemoryAudio::lastStream()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back().get();
}

MemoryAudio::Stream* MemoryAudio::lastInputStream()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if ((*it)->hasInput) {
            return it->get();
        }
    }
    return nullptr;
}

MemoryAudio::Stream* MemoryAudio::lastOutputStream()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if ((*it)->hasOutput) {
            return it->get();
        }
    }
    return nullptr;
}

size_t MemoryAudio::listenerCount() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return listeners_.size();
}

std::vector<AudioDeviceID> MemoryAudio::defaultOutputChanges() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return defaultOutputChanges_;
}

MemoryAudio::Stream* MemoryAudio::find(PaStream* stream)
{
    for (const auto& s : streams_) {
        if (s.get() == stream) {
            return s.get();
        }
    }
    return nullptr;
}

PaError MemoryAudio::initialize()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++initializations_;
    return paNoError;
}

PaError MemoryAudio::terminate()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initializations_ == 0) {
        return paNotInitialized;
    }
    --initializations_;
    return paNoError;
}

PaDeviceIndex MemoryAudio::getDeviceCount()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return initializations_ > 0 ? static_cast<PaDeviceIndex>(devices_.size()) : paNotInitialized;
}

const PaDeviceInfo* MemoryAudio::getDeviceInfo(PaDeviceIndex device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (device < 0 || static_cast<size_t>(device) >= devices_.size()) {
        return nullptr;
    }
    return &devices_[static_cast<size_t>(device)].info;
}

std::string MemoryAudio::hostApiName(PaDeviceIndex device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (device < 0 || static_cast<size_t>(device) >= devices_.size()) {
        return std::string();
    }
    return devices_[static_cast<size_t>(device)].host;
}

PaDeviceIndex MemoryAudio::getDefaultInputDevice()
{
    return defaultInput;
}

PaDeviceIndex MemoryAudio::getDefaultOutputDevice()
{
    return defaultOutput;
}

PaError MemoryAudio::openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                                double sampleRate, unsigned long framesPerBuffer, PaStreamFlags,
                                PaStreamCallback* callback, void* userData)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (openError != paNoError) {
        return openError;
    }
    auto s = std::make_unique<Stream>();
    if (input != nullptr) {
        s->input = *input;
        s->hasInput = true;
    }
    if (output != nullptr) {
        s->output = *output;
        s->hasOutput = true;
    }
    s->sampleRate = sampleRate;
    s->framesPerBuffer = framesPerBuffer;
    s->callback = callback;
    s->userData = userData;
    *stream = s.get();
    streams_.push_back(std::move(s));
    return paNoError;
}

PaError MemoryAudio::startStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    if (startError != paNoError) {
        return startError;
    }
    if (s->active) {
        return paStreamIsNotStopped;
    }
    s->active = true;
    return paNoError;
}

PaError MemoryAudio::stopStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    if (!s->active) {
        return paStreamIsStopped;
    }
    s->active = false;
    return paNoError;
}

PaError MemoryAudio::abortStream(PaStream* stream)
{
    return stopStream(stream);
}

PaError MemoryAudio::closeStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    s->active = false;
    s->closed = true;
    return paNoError;
}

PaError MemoryAudio::isStreamStopped(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    return s->active ? 0 : 1;
}

PaError MemoryAudio::isStreamActive(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    return s->active ? 1 : 0;
}

std::string MemoryAudio::errorText(PaError error)
{
    return "memory audio error " + std::to_string(error);
}

bool MemoryAudio::devices(std::vector<AudioDeviceID>* ids)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (initializations_ == 0) {
        return false;
    }
    ids->clear();
    for (size_t i = 0; i < devices_.size(); ++i) {
        ids->push_back(static_cast<AudioDeviceID>(i + 1));
    }
    return true;
}

std::string MemoryAudio::deviceUID(AudioDeviceID id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (id == kAudioDeviceUnknown || id > devices_.size()) {
        return std::string();
    }
    const Device& d = devices_[id - 1];
    return d.host + ":" + d.name;
}

unsigned MemoryAudio::deviceCount()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return deviceCount_;
}

AudioHardware::ListenerToken MemoryAudio::addDeviceCountListener(Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!serverAvailable) {
        return 0;
    }
    listeners_[nextToken_] = Entry{0, kAudioDeviceUnknown, std::move(listener)};
    return nextToken_++;
}

AudioHardware::ListenerToken MemoryAudio::addDeviceAliveListener(AudioDeviceID id, Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!serverAvailable) {
        return 0;
    }
    listeners_[nextToken_] = Entry{1, id, std::move(listener)};
    return nextToken_++;
}

AudioHardware::ListenerToken MemoryAudio::addDefaultOutputListener(Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!serverAvailable) {
        return 0;
    }
    listeners_[nextToken_] = Entry{2, kAudioDeviceUnknown, std::move(listener)};
    return nextToken_++;
}

void MemoryAudio::removeListener(ListenerToken token)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listeners_.erase(token);
}

AudioDeviceID MemoryAudio::defaultOutputDevice()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return systemDefaultOutput;
}

bool MemoryAudio::setDefaultOutputDevice(AudioDeviceID id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (id == kAudioDeviceUnknown || id > devices_.size()) {
        return false;
    }
    defaultOutputChanges_.push_back(id);
    systemDefaultOutput = id;
    return true;
}

bool MemoryAudio::retainLoopback(std::string* reason)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!loopbackAvailable) {
        if (reason != nullptr) {
            *reason = "no sound server";
        }
        return false;
    }
    ++loopbackRetains_;
    return true;
}

void MemoryAudio::releaseLoopback()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (loopbackRetains_ > 0) {
        --loopbackRetains_;
    }
}

}  // namespace PlatformAudio
