/*
 * Stands in for both PortAudio and the sound hardware with plain memory, so that code using either
 * can be driven without a sound card or server. While an object lives it is installed as both. A
 * caller fills the device list, lets the code under it open and start streams, then calls the
 * stream callbacks itself through pump and raises device events itself. One recursive mutex guards
 * the devices, streams, listeners and counters, but pump and the event methods let go of it before
 * they call out. A device's PortAudio index is its position in the list, and its AudioDeviceID is
 * that index plus one, which keeps 0 free for "no device".
 */
#include "platform/audio/MemoryAudio.h"

#include <algorithm>
#include <iterator>

namespace PlatformAudio {

// Installs the object as both replacements and keeps what was there before, so instances can nest
// as long as they are destroyed in the reverse order.
MemoryAudio::MemoryAudio() : m_previousPortAudio(setPortAudio(this)), m_previousHardware(setAudioHardware(this))
{
    // info.name points into the Device's own string, and getDeviceInfo hands out addresses of
    // elements. With room reserved, adding up to 64 devices moves none of them, so those pointers
    // stay good.
    m_devices.reserve(64);
}

MemoryAudio::~MemoryAudio()
{
    setPortAudio(m_previousPortAudio);
    setAudioHardware(m_previousHardware);
}

// Returns the new device's PortAudio index: the first device gets 0 and has the identifier 1. The
// number that deviceCount reports is kept apart and does not change here, and no listener is
// called.
int MemoryAudio::addDevice(const std::string& host, const std::string& name, int inputs, int outputs, double rate)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_devices.push_back(Device{host, name, PaDeviceInfo{}});
    Device& d = m_devices.back();
    d.info.structVersion = 2;
    // Taken from the string stored in the list, not from the parameter, because the pointer has to
    // outlive this call.
    d.info.name = d.name.c_str();
    d.info.maxInputChannels = inputs;
    d.info.maxOutputChannels = outputs;
    d.info.defaultSampleRate = rate;
    d.info.defaultLowInputLatency = 0.01;
    d.info.defaultHighInputLatency = 0.1;
    d.info.defaultLowOutputLatency = 0.01;
    d.info.defaultHighOutputLatency = 0.1;
    return static_cast<int>(m_devices.size()) - 1;
}

// Plays the part of PortAudio's audio thread: runs the stream's callback once, on the calling
// thread, and returns the callback's own result. A null stream means the one opened last. The
// result does not change the stream, so after paComplete it still counts as active until it is
// stopped or closed. The buffers must hold frames times the stream's channel count.
int MemoryAudio::pump(unsigned long frames, const float* input, float* output, PaStreamCallbackFlags flags,
                      PaStream* stream)
{
    Stream* s = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        s = stream != nullptr ? find(stream) : (m_streams.empty() ? nullptr : m_streams.back().get());
        // The callback does not run for a stream that is unknown, not started or closed;
        // paStreamIsStopped is negative, so it can't be mistaken for a callback result.
        if (s == nullptr || !s->active || s->closed) {
            return paStreamIsStopped;
        }
    }
    // Called without the lock, so the callback may wait on another thread that is using this
    // object. The Stream stays valid because closing only marks it. The callback gets no time
    // info.
    return s->callback(input, output, frames, nullptr, flags, s->userData);
}

// Listeners hear only of a real change: going from 2 to 3 calls them, setting 3 again does not.
// They are copied under the lock and called after it is released, so they can add or remove
// listeners.
void MemoryAudio::setDeviceCount(unsigned n)
{
    std::vector<Listener> tell;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const bool changed = n != m_deviceCount;
        m_deviceCount = n;
        if (changed) {
            tell = listenersOf(0, kAudioDeviceUnknown);
        }
    }
    for (Listener& l : tell) {
        l();
    }
}

// Only raises the event: the device stays in the list, and its listeners stay registered. Index 2
// reaches the listeners added for identifier 3.
void MemoryAudio::killDevice(int index)
{
    std::vector<Listener> tell = listenersOf(1, static_cast<AudioDeviceID>(index + 1));
    for (Listener& l : tell) {
        l();
    }
}

// Acts as a change made from outside the process: it calls the listeners even when the identifier
// is the same, and adds nothing to defaultOutputChanges.
void MemoryAudio::changeDefaultOutput(AudioDeviceID id)
{
    std::vector<Listener> tell;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        systemDefaultOutput = id;
        tell = listenersOf(2, kAudioDeviceUnknown);
    }
    for (Listener& l : tell) {
        l();
    }
}

// The kinds are those the add methods store: 0 for the device count, 1 for a device going away, 2
// for the default output. The device matters for kind 1 alone.
std::vector<AudioHardware::Listener> MemoryAudio::listenersOf(int kind, AudioDeviceID device)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<Listener> out;
    for (const auto& [token, entry] : m_listeners) {
        if (entry.kind == kind && (kind != 1 || entry.device == device)) {
            out.push_back(entry.listener);
        }
    }
    return out;
}

int MemoryAudio::initializations() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_initializations;
}

int MemoryAudio::loopbackRetains() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_loopbackRetains;
}

// Returns copies, closed streams included, in the order they were opened; later changes to a
// stream don't show in them. lastStream and its siblings return the live object instead.
std::vector<MemoryAudio::Stream> MemoryAudio::streams() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::vector<Stream> out;
    for (const auto& s : m_streams) {
        out.push_back(*s);
    }
    return out;
}

MemoryAudio::Stream* MemoryAudio::lastStream()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_streams.empty() ? nullptr : m_streams.back().get();
}

MemoryAudio::Stream* MemoryAudio::lastInputStream()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it) {
        if ((*it)->hasInput) {
            return it->get();
        }
    }
    return nullptr;
}

MemoryAudio::Stream* MemoryAudio::lastOutputStream()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it) {
        if ((*it)->hasOutput) {
            return it->get();
        }
    }
    return nullptr;
}

size_t MemoryAudio::listenerCount() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_listeners.size();
}

std::vector<AudioDeviceID> MemoryAudio::defaultOutputChanges() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_defaultOutputChanges;
}

// The caller must hold the lock. The handle is only compared, not dereferenced, so a null or
// foreign one simply gives null.
MemoryAudio::Stream* MemoryAudio::find(PaStream* stream)
{
    for (const auto& s : m_streams) {
        if (s.get() == stream) {
            return s.get();
        }
    }
    return nullptr;
}

// Calls are counted, as in PortAudio: after two calls and one terminate the list can still be
// read.
PaError MemoryAudio::initialize()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ++m_initializations;
    return paNoError;
}

PaError MemoryAudio::terminate()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_initializations == 0) {
        return paNotInitialized;
    }
    --m_initializations;
    return paNoError;
}

PaDeviceIndex MemoryAudio::getDeviceCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // paNotInitialized is negative, so callers can tell it from an empty list.
    return m_initializations > 0 ? static_cast<PaDeviceIndex>(m_devices.size()) : paNotInitialized;
}

const PaDeviceInfo* MemoryAudio::getDeviceInfo(PaDeviceIndex device)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_devices.size()) {
        return nullptr;
    }
    return &m_devices[static_cast<size_t>(device)].info;
}

std::string MemoryAudio::hostApiName(PaDeviceIndex device)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (device < 0 || static_cast<size_t>(device) >= m_devices.size()) {
        return std::string();
    }
    return m_devices[static_cast<size_t>(device)].host;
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A set openError fails the call before anything is recorded, and the caller's handle is left
    // unwritten.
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
    // The handle is the Stream's address, so it has to be taken before the move empties s. The
    // object itself stays where it is when the vector grows.
    m_streams.push_back(std::move(s));
    return paNoError;
}

PaError MemoryAudio::startStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    // Delivers one block of silence before the start returns, on the caller's thread and with the
    // lock held; the mutex being recursive, the callback can still call into this object. With
    // silenceAtStart at 256 and two channels the buffer holds 512 floats.
    if (s->hasInput && silenceAtStart > 0) {
        const std::vector<float> silence(silenceAtStart * static_cast<unsigned long>(s->input.channelCount), 0.0f);
        s->callback(silence.data(), nullptr, silenceAtStart, nullptr, 0, s->userData);
    }
    return paNoError;
}

PaError MemoryAudio::stopStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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

// Nothing is queued here that could be dropped or played out, so aborting equals stopping.
PaError MemoryAudio::abortStream(PaStream* stream)
{
    return stopStream(stream);
}

// A running stream may be closed without stopping it first. The object is kept and marked, so
// tests can still inspect it, and a second close gives paBadStreamPtr.
PaError MemoryAudio::closeStream(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Stream* s = find(stream);
    if (s == nullptr || s->closed) {
        return paBadStreamPtr;
    }
    // 1 and 0 are answers, not errors; errors are negative.
    return s->active ? 0 : 1;
}

PaError MemoryAudio::isStreamActive(PaStream* stream)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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

// On failure ids is left as it was.
bool MemoryAudio::devices(std::vector<AudioDeviceID>* ids)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_initializations == 0) {
        return false;
    }
    ids->clear();
    for (size_t i = 0; i < m_devices.size(); ++i) {
        ids->push_back(static_cast<AudioDeviceID>(i + 1));
    }
    return true;
}

std::string MemoryAudio::deviceUID(AudioDeviceID id)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Identifiers start at 1, so with three devices 1 to 3 are valid, and 3 is m_devices[2].
    if (id == kAudioDeviceUnknown || id > m_devices.size()) {
        return std::string();
    }
    const Device& d = m_devices[id - 1];
    return d.host + ":" + d.name;
}

unsigned MemoryAudio::deviceCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_deviceCount;
}

// The token is used and advanced under the lock, so no two listeners share one. Without a server
// nothing is stored and 0 is returned.
AudioHardware::ListenerToken MemoryAudio::addDeviceCountListener(Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!serverAvailable) {
        return 0;
    }
    m_listeners[m_nextToken] = Entry{0, kAudioDeviceUnknown, std::move(listener)};
    return m_nextToken++;
}

AudioHardware::ListenerToken MemoryAudio::addDeviceAliveListener(AudioDeviceID id, Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!serverAvailable) {
        return 0;
    }
    m_listeners[m_nextToken] = Entry{1, id, std::move(listener)};
    return m_nextToken++;
}

AudioHardware::ListenerToken MemoryAudio::addDefaultOutputListener(Listener listener)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!serverAvailable) {
        return 0;
    }
    m_listeners[m_nextToken] = Entry{2, kAudioDeviceUnknown, std::move(listener)};
    return m_nextToken++;
}

void MemoryAudio::removeListener(ListenerToken token)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listeners.erase(token);
}

AudioDeviceID MemoryAudio::defaultOutputDevice()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return systemDefaultOutput;
}

// Records each accepted request, repeats included, for defaultOutputChanges. It calls no listener;
// changeDefaultOutput does that.
bool MemoryAudio::setDefaultOutputDevice(AudioDeviceID id)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (id == kAudioDeviceUnknown || id > m_devices.size()) {
        return false;
    }
    m_defaultOutputChanges.push_back(id);
    systemDefaultOutput = id;
    return true;
}

bool MemoryAudio::retainLoopback(std::string* reason)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!loopbackAvailable) {
        if (reason != nullptr) {
            *reason = "no sound server";
        }
        return false;
    }
    ++m_loopbackRetains;
    return true;
}

// A release without a matching retain leaves the count at 0.
void MemoryAudio::releaseLoopback()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_loopbackRetains > 0) {
        --m_loopbackRetains;
    }
}

}  // namespace PlatformAudio
