#include "platform/audio/AudioHardware.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/AlsaDefinitions.h"
#include "platform/audio/PortAudio.h"
#include "platform/audio/SoundServer.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformAudio {

const char* const kLoopbackDeviceName = "Soundflower_2ch";

namespace {

const char* const kAlsaPrefix = "ALSA:";
// Every recorder's loop-back sink is named so, with its process id and a
// serial number.
const char* const kLoopbackPrefix = "ostrel_loopback_";

bool isLoopbackSink(const std::string& sink)
{
    return sink.rfind(kLoopbackPrefix, 0) == 0;
}

// The process id in a loop-back sink's name; empty when there is none.
std::string ownerOf(const std::string& sink)
{
    if (!isLoopbackSink(sink)) {
        return std::string();
    }
    const size_t from = std::char_traits<char>::length(kLoopbackPrefix);
    const size_t end = sink.find('_', from);
    const std::string owner = sink.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return !owner.empty() && owner.find_first_not_of("0123456789") == std::string::npos ? owner : std::string();
}

const ServerSink* sinkNamed(const ServerDetails& details, const std::string& name)
{
    for (const ServerSink& sink : details.sinks) {
        if (sink.name == name) {
            return &sink;
        }
    }
    return nullptr;
}

// The output a loop-back sink stands in for: the output that was the default
// when it was made, followed through other recorders' loop-backs, when that
// output is still there; else the first sink that no recorder made; empty
// when there is none.
std::string outputBehind(const ServerDetails& details, const std::string& sink)
{
    std::string name = sink;
    for (size_t steps = 0; steps <= details.sinks.size(); ++steps) {
        const ServerSink* found = sinkNamed(details, name);
        if (found == nullptr) {
            break;
        }
        if (!isLoopbackSink(found->name)) {
            return found->name;
        }
        name = found->previousOutput;
    }
    for (const ServerSink& other : details.sinks) {
        if (!isLoopbackSink(other.name)) {
            return other.name;
        }
    }
    return std::string();
}

class RealAudioHardware : public AudioHardware {
public:
    bool devices(std::vector<AudioDeviceID>* ids) override
    {
        PortAudioApi& pa = portAudio();
        const PaDeviceIndex count = pa.getDeviceCount();
        if (count < 0) {
            return false;
        }
        ids->clear();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = pa.getDeviceInfo(i);
            ids->push_back(intern(pa.hostApiName(i) + ":" + (info != nullptr && info->name ? info->name : "")));
        }
        return true;
    }

    std::string deviceUID(AudioDeviceID id) override
    {
        std::lock_guard<std::mutex> lock(m_idMutex);
        return id >= 1 && id <= m_uids.size() ? m_uids[id - 1] : std::string();
    }

    unsigned deviceCount() override
    {
        SoundServer& server = SoundServer::instance();
        if (!server.connect()) {
            return 0;
        }
        return server.state().deviceCount();
    }

    ListenerToken addDeviceCountListener(Listener listener) override
    {
        return add(Entry{Entry::Count, std::nullopt, std::move(listener), false});
    }

    ListenerToken addDeviceAliveListener(AudioDeviceID id, Listener listener) override
    {
        const std::string uid = deviceUID(id);
        std::optional<ServerBinding> binding;
        if (uid.rfind(kAlsaPrefix, 0) == 0) {
            binding = bindingOf(uid.substr(std::char_traits<char>::length(kAlsaPrefix)));
        }
        // A device the server knows nothing of never reports its end.
        return add(Entry{Entry::Alive, binding, std::move(listener), false});
    }

    ListenerToken addDefaultOutputListener(Listener listener) override
    {
        return add(Entry{Entry::DefaultOutput, std::nullopt, std::move(listener), false});
    }

    void removeListener(ListenerToken token) override
    {
        // Waits for a listener running on the notification thread, unless
        // this is that thread.
        std::lock_guard<std::recursive_mutex> dispatch(m_dispatchMutex);
        std::lock_guard<std::mutex> lock(m_listMutex);
        m_listeners.erase(token);
    }

    AudioDeviceID defaultOutputDevice() override
    {
        const std::string sink = SoundServer::instance().defaultSink();
        if (sink.empty()) {
            return kAudioDeviceUnknown;
        }
        const std::string name = alsaNameOf(ServerBinding::Sink, sink);
        return name.empty() ? kAudioDeviceUnknown : intern(kAlsaPrefix + name);
    }

    bool setDefaultOutputDevice(AudioDeviceID id) override
    {
        const std::optional<ServerBinding> binding = sinkOf(id);
        if (!binding) {
            return false;
        }
        std::string sink = binding->object;
        if (isLoopbackSink(sink) && sink != loopbackSink()) {
            // Another recorder's loop-back (the default output when this one
            // began) is never made the default again: it goes away with its
            // recorder. The output it stood in for takes its place.
            sink = outputBehind(SoundServer::instance().details(), sink);
            if (sink.empty()) {
                return false;
            }
        }
        return SoundServer::instance().setDefaultSink(sink);
    }

    bool keepAwake(AudioDeviceID output) override
    {
        const std::optional<ServerBinding> binding = sinkOf(output);
        return binding && SoundServer::instance().keepAwake(binding->object);
    }

    void stopKeepingAwake(AudioDeviceID output) override
    {
        if (const std::optional<ServerBinding> binding = sinkOf(output)) {
            SoundServer::instance().stopKeepingAwake(binding->object);
        }
    }

    bool retainLoopback(std::string* reason) override
    {
        std::lock_guard<std::mutex> lock(m_loopbackMutex);
        if (m_loopbackCount == 0) {
            static std::atomic<int> serial{0};
            const std::string sink = kLoopbackPrefix + std::to_string(getpid()) + "_" + std::to_string(++serial);
            // The sink keeps the name of the output it stands in for, so that
            // the next recorder can give that back should this one be killed.
            std::string properties = "device.description=System_audio_capture";
            const std::string previous = SoundServer::instance().defaultSink();
            if (!previous.empty() && previous.find_first_of("'\"\\") == std::string::npos) {
                properties += std::string(" ") + kPreviousOutputProperty + "=\"" + previous + "\"";
            }
            const int64_t module = SoundServer::instance().loadModule(
                "module-null-sink",
                "sink_name=" + sink + " format=float32le rate=44100 channels=2 sink_properties='" + properties + "'",
                reason);
            if (module < 0) {
                return false;
            }
            m_loopbackModule = module;
            setLoopbackSink(sink);
            if (!SoundServer::instance().keepAwake(sink)) {
                PlatformFoundation::SystemLog("audio: the loop-back device may start late: it cannot be kept awake");
            }
            static std::once_flag atExit;
            std::call_once(atExit, [] { std::atexit([] { static_cast<RealAudioHardware&>(real()).unloadAtExit(); }); });
        }
        ++m_loopbackCount;
        return true;
    }

    void releaseLoopback() override
    {
        std::lock_guard<std::mutex> lock(m_loopbackMutex);
        if (m_loopbackCount == 0 || --m_loopbackCount > 0) {
            return;
        }
        unloadLocked();
    }

    static AudioHardware& real()
    {
        static RealAudioHardware* hardware = new RealAudioHardware();
        return *hardware;
    }

private:
    // The server's sink the device plays to; none for other devices.
    std::optional<ServerBinding> sinkOf(AudioDeviceID id)
    {
        const std::string uid = deviceUID(id);
        if (uid.rfind(kAlsaPrefix, 0) != 0) {
            return std::nullopt;
        }
        std::optional<ServerBinding> binding = bindingOf(uid.substr(std::char_traits<char>::length(kAlsaPrefix)));
        if (!binding || binding->kind != ServerBinding::Sink) {
            return std::nullopt;
        }
        return binding;
    }

    struct Entry {
        enum Kind { Count, Alive, DefaultOutput };
        Kind kind;
        std::optional<ServerBinding> binding;  // Alive only
        Listener listener;
        bool fired;  // Alive only: it reports once
    };

    AudioDeviceID intern(const std::string& uid)
    {
        std::lock_guard<std::mutex> lock(m_idMutex);
        auto it = m_ids.find(uid);
        if (it != m_ids.end()) {
            return it->second;
        }
        m_uids.push_back(uid);
        const AudioDeviceID id = static_cast<AudioDeviceID>(m_uids.size());
        m_ids[uid] = id;
        return id;
    }

    ListenerToken add(Entry entry)
    {
        if (!watch()) {
            return 0;
        }
        std::lock_guard<std::mutex> lock(m_listMutex);
        const ListenerToken token = m_nextToken++;
        m_listeners[token] = std::move(entry);
        return token;
    }

    // Follows the server's changes from now on; false without a server.
    bool watch()
    {
        SoundServer& server = SoundServer::instance();
        if (!server.connect()) {
            return false;
        }
        std::call_once(m_watching, [this, &server] {
            m_notifier = std::thread([this] { notifyLoop(); });
            server.setChangeHandler(
                [this](const ServerState& before, const ServerState& after) { changed(before, after); });
        });
        return true;
    }

    static bool gone(const ServerBinding& binding, const ServerState& before, const ServerState& after)
    {
        if (before.connected && !after.connected) {
            return true;
        }
        switch (binding.kind) {
        case ServerBinding::Sink:
            return before.hasSink(binding.object) && !after.hasSink(binding.object);
        case ServerBinding::Source:
            return before.hasSource(binding.object) && !after.hasSource(binding.object);
        case ServerBinding::Server:
            break;
        }
        return false;
    }

    // On the server's thread: decides which listeners to tell and hands them
    // to the notification thread.
    void changed(const ServerState& before, const ServerState& after)
    {
        // Count listeners first, then default-output ones, then the ends of
        // devices: a device that goes away is counted out before its input
        // fails and withdraws its listeners.
        std::vector<ListenerToken> tell;
        std::vector<ListenerToken> defaults;
        std::vector<ListenerToken> ends;
        {
            std::lock_guard<std::mutex> lock(m_listMutex);
            for (auto& [token, entry] : m_listeners) {
                bool call = false;
                switch (entry.kind) {
                case Entry::Count:
                    call = before.deviceCount() != after.deviceCount();
                    break;
                case Entry::Alive:
                    call = !entry.fired && entry.binding && gone(*entry.binding, before, after);
                    entry.fired = entry.fired || call;
                    break;
                case Entry::DefaultOutput:
                    call = after.connected && before.connected && before.defaultSink != after.defaultSink;
                    break;
                }
                if (call) {
                    (entry.kind == Entry::Count ? tell : entry.kind == Entry::Alive ? ends : defaults).push_back(token);
                }
            }
        }
        tell.insert(tell.end(), defaults.begin(), defaults.end());
        tell.insert(tell.end(), ends.begin(), ends.end());
        if (tell.empty()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(std::move(tell));
        }
        m_queueChanged.notify_one();
    }

    void notifyLoop()
    {
        for (;;) {
            std::vector<ListenerToken> tell;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                m_queueChanged.wait(lock, [this] { return !m_queue.empty(); });
                tell = std::move(m_queue.front());
                m_queue.pop_front();
            }
            std::lock_guard<std::recursive_mutex> dispatch(m_dispatchMutex);
            for (ListenerToken token : tell) {
                Listener listener;
                {
                    std::lock_guard<std::mutex> lock(m_listMutex);
                    auto it = m_listeners.find(token);
                    if (it == m_listeners.end()) {
                        continue;  // removed meanwhile
                    }
                    listener = it->second.listener;
                }
                try {
                    listener();
                } catch (const std::exception& e) {
                    PlatformFoundation::SystemLog("audio: a device listener failed: %s", e.what());
                } catch (...) {
                    PlatformFoundation::SystemLog("audio: a device listener failed");
                }
            }
        }
    }

    void unloadLocked()
    {
        SoundServer::instance().stopKeepingAwake(loopbackSink());
        setLoopbackSink(std::string());
        if (m_loopbackModule >= 0 && !SoundServer::instance().unloadModule(static_cast<uint32_t>(m_loopbackModule))) {
            PlatformFoundation::SystemLog("audio: the sound server did not remove the loop-back device");
        }
        m_loopbackModule = -1;
    }

    void unloadAtExit()
    {
        std::unique_lock<std::mutex> lock(m_loopbackMutex, std::try_to_lock);
        if (lock.owns_lock() && m_loopbackModule >= 0) {
            m_loopbackCount = 0;
            unloadLocked();
        }
    }

    std::mutex m_idMutex;  // guards m_ids and m_uids
    std::map<std::string, AudioDeviceID> m_ids;
    std::vector<std::string> m_uids;

    std::recursive_mutex m_dispatchMutex;  // held while listeners run
    std::mutex m_listMutex;                // guards m_listeners and m_nextToken
    std::map<ListenerToken, Entry> m_listeners;
    ListenerToken m_nextToken = 1;

    std::once_flag m_watching;
    std::thread m_notifier;
    std::mutex m_queueMutex;  // guards m_queue, with m_queueChanged
    std::condition_variable m_queueChanged;
    std::deque<std::vector<ListenerToken>> m_queue;

    std::mutex m_loopbackMutex;  // guards m_loopbackCount and m_loopbackModule
    int m_loopbackCount = 0;
    int64_t m_loopbackModule = -1;
};

std::atomic<AudioHardware*> g_replacement{nullptr};

}  // namespace

void putBackLeftovers()
{
    if (g_replacement.load() != nullptr) {
        return;  // a replaced hardware has no sound server of its own
    }
    removeLeftoverDefinitions();
    SoundServer& server = SoundServer::instance();
    if (!server.connect()) {
        return;
    }
    const ServerDetails details = server.details();
    if (!details.connected) {
        return;
    }
    // Every recorder holds a connection to the server while its loop-back
    // exists: a loop-back whose recorder has none is left over.
    std::vector<const ServerSink*> leftovers;
    for (const ServerSink& sink : details.sinks) {
        const std::string owner = ownerOf(sink.name);
        if (!owner.empty() && std::find(details.recorderProcessIds.begin(), details.recorderProcessIds.end(), owner) ==
                                  details.recorderProcessIds.end()) {
            leftovers.push_back(&sink);
        }
    }
    for (const ServerSink* sink : leftovers) {
        const std::string output = outputBehind(details, sink->name);
        std::string done;
        if (details.defaultSink == sink->name && !output.empty()) {
            done += server.setDefaultSink(output) ? "the default output is \"" + output + "\" again; "
                                                  : "the default output \"" + output + "\" cannot be set again; ";
        }
        unsigned moved = 0, stuck = 0;
        for (const auto& [input, on] : details.sinkInputs) {
            if (on == sink->index) {
                (!output.empty() && server.moveSinkInput(input, output) ? moved : stuck) += 1;
            }
        }
        if (moved > 0) {
            done += std::to_string(moved) + (moved == 1 ? " stream plays" : " streams play") + " to it again; ";
        }
        if (stuck > 0) {
            done += std::to_string(stuck) + (stuck == 1 ? " stream" : " streams") + " could not be moved back; ";
        }
        const bool unloaded = sink->ownerModule != PA_INVALID_INDEX && server.unloadModule(sink->ownerModule);
        done += unloaded ? "the loop-back device is removed" : "the loop-back device could not be removed";
        PlatformFoundation::SystemLog("audio: a recorder that no longer runs (process %s) left the system audio "
                                      "on its loop-back device \"%s\": %s",
                                      ownerOf(sink->name).c_str(), sink->name.c_str(), done.c_str());
    }
}

AudioHardware& audioHardware()
{
    AudioHardware* replacement = g_replacement.load();
    return replacement != nullptr ? *replacement : RealAudioHardware::real();
}

AudioHardware* setAudioHardware(AudioHardware* replacement)
{
    return g_replacement.exchange(replacement);
}

}  // namespace PlatformAudio
