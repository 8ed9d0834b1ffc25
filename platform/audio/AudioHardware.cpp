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
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformAudio {

const char* const kLoopbackDeviceName = "Soundflower_2ch";

namespace {

const char* const kAlsaPrefix = "ALSA:";

// What the put-back of a loop-back sink left by an earlier version did, for
// the report of a clean-up.
struct PutBack {
    std::string output;  // where the default went
    enum { NotTheDefault, DefaultGivenBack, DefaultNotGivenBack } defaultOutput = NotTheDefault;
    std::vector<uint32_t> streams;  // the streams that played to it
    bool removed = false;
};

// Puts a loop-back sink that a recorder of an earlier version left back: when
// it is the default output, the output behind it takes its place; then its
// module is unloaded, and the server moves the streams that play to it to the
// default output. None is moved by name: a stream moved to a sink by name
// stays there and no longer follows the default output the user chooses.
PutBack putBack(SoundServer& server, const ServerDetails& details, const ServerSink& sink)
{
    PutBack done;
    done.output = outputBehind(details, sink);
    for (const ServerSinkInput& input : details.sinkInputs) {
        if (input.sink == sink.index) {
            done.streams.push_back(input.index);
        }
    }
    if (details.defaultSink == sink.name && !done.output.empty()) {
        done.defaultOutput =
            server.setDefaultSink(done.output) ? PutBack::DefaultGivenBack : PutBack::DefaultNotGivenBack;
    }
    done.removed = sink.ownerModule != PA_INVALID_INDEX && server.unloadModule(sink.ownerModule);
    return done;
}

std::atomic<bool> g_loopbackIsDefault{false};

// The unique id of the loop-back device.
const std::string kLoopbackUid = std::string("ALSA:") + kLoopbackDeviceName;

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
        if (g_loopbackIsDefault.load()) {
            return intern(kLoopbackUid);
        }
        const std::string sink = SoundServer::instance().defaultSink();
        if (sink.empty()) {
            return kAudioDeviceUnknown;
        }
        const std::string name = alsaNameOf(ServerBinding::Sink, sink);
        return name.empty() ? kAudioDeviceUnknown : intern(kAlsaPrefix + name);
    }

    bool setDefaultOutputDevice(AudioDeviceID id) override
    {
        std::lock_guard<std::mutex> lock(m_loopbackMutex);
        if (deviceUID(id) == kLoopbackUid) {
            if (m_loopbackCount == 0) {
                return false;
            }
            g_loopbackIsDefault = true;
            return true;
        }
        if (!sinkOf(id)) {
            return false;
        }
        // The server's default output is the user's: it is never changed.
        g_loopbackIsDefault = false;
        return true;
    }

    bool retainLoopback(std::string* reason) override
    {
        std::lock_guard<std::mutex> lock(m_loopbackMutex);
        if (m_loopbackCount == 0) {
            // The monitors are the server's own: there is nothing to make,
            // only a server to ask.
            if (!SoundServer::instance().connect(reason)) {
                return false;
            }
            setLoopbackListed(true);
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
        setLoopbackListed(false);
        g_loopbackIsDefault = false;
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
        case ServerBinding::Loopback:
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

    std::mutex m_loopbackMutex;  // guards m_loopbackCount and the changes of g_loopbackIsDefault
    int m_loopbackCount = 0;
};

std::atomic<AudioHardware*> g_replacement{nullptr};

}  // namespace

namespace {

// What became of the streams that played to a loop-back sink, as the server
// has them now: each plays to the default output, is paused there, plays
// elsewhere or has ended.
std::string whatBecameOf(const ServerDetails& now, const PutBack& done)
{
    if (done.streams.empty()) {
        return std::string();
    }
    const ServerSink* output = now.sink(now.defaultSink);
    size_t playing = 0, paused = 0, elsewhere = 0, ended = 0;
    for (uint32_t index : done.streams) {
        auto it = std::find_if(now.sinkInputs.begin(), now.sinkInputs.end(),
                               [&](const ServerSinkInput& input) { return input.index == index; });
        if (it == now.sinkInputs.end()) {
            ++ended;
        } else if (output == nullptr || it->sink != output->index) {
            ++elsewhere;
        } else {
            ++(it->corked ? paused : playing);
        }
    }
    std::vector<std::string> parts;
    if (playing > 0) {
        parts.push_back(std::to_string(playing) + (playing == 1 ? " plays" : " play") + " to \"" + now.defaultSink +
                        "\"");
    }
    if (paused > 0) {
        parts.push_back(std::to_string(paused) + (paused == 1 ? " is" : " are") + " paused there");
    }
    if (elsewhere > 0) {
        parts.push_back(std::to_string(elsewhere) + (elsewhere == 1 ? " plays" : " play") + " elsewhere");
    }
    if (ended > 0) {
        parts.push_back(std::to_string(ended) + (ended == 1 ? " has" : " have") + " ended");
    }
    std::string text = "of the " + std::to_string(done.streams.size()) +
                       (done.streams.size() == 1 ? " stream" : " streams") + " that played to it, ";
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    }
    return text + "; ";
}

// A stream that cannot play on where it was moved to ends within moments:
// the clean-up looks at the streams this long after the server moved them.
const double kMovedStreamsSettle = 0.5;

}  // namespace

bool putBackLeftovers(double seconds, std::string* reason)
{
    if (g_replacement.load() != nullptr) {
        return true;  // a replaced hardware has no sound server of its own
    }
    removeLeftoverDefinitions();
    SoundServer::AnswerLimit limit(seconds);
    SoundServer& server = SoundServer::instance();
    const ServerDetails details = server.details();
    if (!details.connected) {
        // Without a sound server nothing can be left in it.
        *reason = SoundServer::lastProblem();
        return reason->empty();
    }
    // Every recorder of those versions held a connection to the server while
    // its loop-back existed: a loop-back whose recorder has none is left over.
    std::vector<std::pair<const ServerSink*, PutBack>> leftovers;
    for (const ServerSink& sink : details.sinks) {
        if (!loopbackOwner(sink.name).empty() && !isLiveLoopback(details, sink.name)) {
            leftovers.emplace_back(&sink, putBack(server, details, sink));
        }
    }
    if (leftovers.empty()) {
        return true;
    }
    const bool anyMoved = std::any_of(leftovers.begin(), leftovers.end(),
                                      [](const auto& leftover) { return !leftover.second.streams.empty(); });
    if (anyMoved) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kMovedStreamsSettle));
    }
    const ServerDetails now = anyMoved ? server.details() : ServerDetails();
    for (const auto& [sink, done] : leftovers) {
        std::string text;
        if (done.defaultOutput == PutBack::DefaultGivenBack) {
            text += "the default output is \"" + done.output + "\" again; ";
        } else if (done.defaultOutput == PutBack::DefaultNotGivenBack) {
            text += "the default output \"" + done.output + "\" cannot be set again; ";
        }
        if (!done.streams.empty() && !now.connected) {
            text += std::to_string(done.streams.size()) +
                    (done.streams.size() == 1 ? " stream that" : " streams that") +
                    " played to it went to the default output (the sound server did not say how they fare); ";
        } else {
            text += whatBecameOf(now, done);
        }
        text += done.removed ? "the loop-back device is removed" : "the loop-back device could not be removed";
        PlatformFoundation::SystemLog("audio: a recorder that no longer runs (process %s) left the system audio "
                                      "on its loop-back device \"%s\": %s",
                                      loopbackOwner(sink->name).c_str(), sink->name.c_str(), text.c_str());
    }
    return true;
}

bool loopbackIsDefaultOutput()
{
    return g_loopbackIsDefault.load();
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
