#include "platform/audio/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <iterator>

namespace PlatformAudio {

const char* const kPreviousOutputProperty = "ostrel.previous_output";
const char* const kRecorderApplicationName = "Ostrel recorder";

namespace {

// Gathers one reading of the server's state from three answers.
struct StateReading {
    SoundServer* server = nullptr;
    pa_threaded_mainloop* loop = nullptr;
    ServerState state;
    int pending = 0;
    bool failed = false;
    // Called on the server's thread once every answer is in.
    void (*done)(StateReading*) = nullptr;

    void answered()
    {
        if (--pending == 0 && done != nullptr) {
            done(this);
        }
        pa_threaded_mainloop_signal(loop, 0);
    }
};

class MainLoopLock {
public:
    explicit MainLoopLock(pa_threaded_mainloop* loop) : m_loop(loop) { pa_threaded_mainloop_lock(m_loop); }
    ~MainLoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// Waits (main loop locked) until the operation is over; false when it could
// not be started.
bool await(pa_threaded_mainloop* loop, pa_operation* operation)
{
    if (operation == nullptr) {
        return false;
    }
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        pa_threaded_mainloop_wait(loop);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

struct SuccessAnswer {
    pa_threaded_mainloop* loop;
    bool success = false;
};

void successAnswered(pa_context*, int success, void* answer)
{
    SuccessAnswer* a = static_cast<SuccessAnswer*>(answer);
    a->success = success != 0;
    pa_threaded_mainloop_signal(a->loop, 0);
}

struct IndexAnswer {
    pa_threaded_mainloop* loop;
    uint32_t index = PA_INVALID_INDEX;
};

void indexAnswered(pa_context*, uint32_t index, void* answer)
{
    IndexAnswer* a = static_cast<IndexAnswer*>(answer);
    a->index = index;
    pa_threaded_mainloop_signal(a->loop, 0);
}

// One entry of the sink or source list (a monitor is a source that listens
// to a sink), or its end.
template <class Info>
void deviceListed(const Info* info, int eol, void* reading, std::vector<ServerDevice> ServerState::*list, bool monitor)
{
    StateReading* r = static_cast<StateReading*>(reading);
    if (eol < 0) {
        r->failed = true;
    }
    if (eol != 0) {
        r->answered();
        return;
    }
    (r->state.*list)
        .push_back(ServerDevice{info->name != nullptr ? info->name : "", info->sample_spec.channels, monitor});
}

void sinkListed(pa_context*, const pa_sink_info* info, int eol, void* reading)
{
    deviceListed(info, eol, reading, &ServerState::sinks, false);
}

void sourceListed(pa_context*, const pa_source_info* info, int eol, void* reading)
{
    deviceListed(info, eol, reading, &ServerState::sources,
                 info != nullptr && info->monitor_of_sink != PA_INVALID_INDEX);
}

void serverListed(pa_context*, const pa_server_info* info, void* reading)
{
    StateReading* r = static_cast<StateReading*>(reading);
    if (info == nullptr) {
        r->failed = true;
    } else {
        r->state.defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
        r->state.defaultSource = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    r->answered();
}

// Asks for the three parts of the state; the answers arrive on the server's
// thread. Returns the operations started (unreferenced when `keep` is null).
int askState(pa_context* context, StateReading* reading, std::vector<pa_operation*>* keep)
{
    pa_operation* operations[] = {
        pa_context_get_server_info(context, serverListed, reading),
        pa_context_get_sink_info_list(context, sinkListed, reading),
        pa_context_get_source_info_list(context, sourceListed, reading),
    };
    int started = 0;
    for (pa_operation* operation : operations) {
        if (operation == nullptr) {
            continue;
        }
        ++started;
        if (keep != nullptr) {
            keep->push_back(operation);
        } else {
            pa_operation_unref(operation);
        }
    }
    return started;
}

// Gathers the details from four answers (main loop locked while waiting).
struct DetailsReading {
    pa_threaded_mainloop* loop = nullptr;
    ServerDetails details;
    bool failed = false;
};

// Whether a list answer has ended (or failed): then the waiting thread is
// woken and there is no entry to read.
bool listEnded(DetailsReading* r, int eol, const void* info)
{
    if (eol < 0)
        r->failed = true;
    if (eol == 0 && info != nullptr)
        return false;
    pa_threaded_mainloop_signal(r->loop, 0);
    return true;
}

void detailsSinkListed(pa_context*, const pa_sink_info* info, int eol, void* reading)
{
    DetailsReading* r = static_cast<DetailsReading*>(reading);
    if (listEnded(r, eol, info))
        return;
    ServerSink sink;
    sink.name = info->name != nullptr ? info->name : "";
    sink.index = info->index;
    sink.ownerModule = info->owner_module;
    const char* previous = pa_proplist_gets(info->proplist, kPreviousOutputProperty);
    sink.previousOutput = previous != nullptr ? previous : "";
    r->details.sinks.push_back(sink);
}

void detailsSinkInputListed(pa_context*, const pa_sink_input_info* info, int eol, void* reading)
{
    DetailsReading* r = static_cast<DetailsReading*>(reading);
    if (listEnded(r, eol, info))
        return;
    r->details.sinkInputs.emplace_back(info->index, info->sink);
}

void detailsClientListed(pa_context*, const pa_client_info* info, int eol, void* reading)
{
    DetailsReading* r = static_cast<DetailsReading*>(reading);
    if (listEnded(r, eol, info))
        return;
    const char* application = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    const char* process = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (application != nullptr && process != nullptr && std::string(application) == kRecorderApplicationName) {
        r->details.recorderProcessIds.push_back(process);
    }
}

void detailsServerListed(pa_context*, const pa_server_info* info, void* reading)
{
    DetailsReading* r = static_cast<DetailsReading*>(reading);
    if (info == nullptr) {
        r->failed = true;
    } else {
        r->details.defaultSink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    }
    pa_threaded_mainloop_signal(r->loop, 0);
}

// The reading that a change started; never destroyed, since the server's
// thread may still use it while the process ends.
StateReading& g_refresh = *new StateReading();

}  // namespace

unsigned ServerState::deviceCount() const
{
    unsigned count = static_cast<unsigned>(sinks.size());
    for (const ServerDevice& source : sources) {
        if (!source.monitor) {
            ++count;
        }
    }
    return count;
}

bool ServerState::hasSink(const std::string& name) const
{
    return std::any_of(sinks.begin(), sinks.end(), [&](const ServerDevice& d) { return d.name == name; });
}

bool ServerState::hasSource(const std::string& name) const
{
    return std::any_of(sources.begin(), sources.end(), [&](const ServerDevice& d) { return d.name == name; });
}

SoundServer& SoundServer::instance()
{
    // Lives as long as the process: its thread may still deliver a change
    // while other static objects are destroyed.
    static SoundServer* server = new SoundServer();
    return *server;
}

SoundServer::SoundServer()
{
    m_loop = pa_threaded_mainloop_new();
    if (m_loop != nullptr && pa_threaded_mainloop_start(m_loop) < 0) {
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
}

bool SoundServer::connect(std::string* reason)
{
    if (m_loop == nullptr) {
        if (reason != nullptr) {
            *reason = "the sound server's event loop cannot be started";
        }
        return false;
    }
    std::lock_guard<std::mutex> call(m_callMutex);
    MainLoopLock lock(m_loop);
    return connectLocked(reason);
}

bool SoundServer::connectLocked(std::string* reason)
{
    if (m_context != nullptr && pa_context_get_state(m_context) == PA_CONTEXT_READY) {
        return true;
    }
    disconnectLocked();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, kRecorderApplicationName);
    m_context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_loop), kRecorderApplicationName, properties);
    pa_proplist_free(properties);
    if (m_context == nullptr) {
        if (reason != nullptr) {
            *reason = "no connection to the sound server can be made";
        }
        return false;
    }
    pa_context_set_state_callback(m_context, contextStateChanged, this);
    bool ready = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready) {
        const pa_context_state_t s = pa_context_get_state(m_context);
        if (s == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(s)) {
            ready = false;
            break;
        }
        pa_threaded_mainloop_wait(m_loop);
    }
    ServerState fresh;
    if (ready) {
        pa_context_set_subscribe_callback(m_context, subscribed, this);
        pa_operation* subscription = pa_context_subscribe(
            m_context,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr);
        if (subscription != nullptr) {
            pa_operation_unref(subscription);
        }
        ready = readStateLocked(&fresh);
    }
    if (!ready) {
        if (reason != nullptr) {
            *reason = std::string("the sound server does not answer: ") + pa_strerror(pa_context_errno(m_context));
        }
        disconnectLocked();
        return false;
    }
    m_refreshesRunning = 0;
    m_refreshAgain = false;
    fresh.connected = true;
    m_state = fresh;
    return true;
}

void SoundServer::disconnectLocked()
{
    if (m_context == nullptr) {
        return;
    }
    for (auto& [sink, stream] : m_awake) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    m_awake.clear();
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    m_state = ServerState();
}

bool SoundServer::readStateLocked(ServerState* state)
{
    StateReading reading;
    reading.server = this;
    reading.loop = m_loop;
    std::vector<pa_operation*> operations;
    reading.pending = askState(m_context, &reading, &operations);
    bool done = reading.pending == 3;
    for (pa_operation* operation : operations) {
        done = await(m_loop, operation) && done;
    }
    if (!done || reading.failed) {
        return false;
    }
    *state = reading.state;
    return true;
}

ServerState SoundServer::state()
{
    if (m_loop == nullptr) {
        return ServerState();
    }
    MainLoopLock lock(m_loop);
    return m_state;
}

ServerState SoundServer::freshState()
{
    if (!connect()) {
        return ServerState();
    }
    MainLoopLock lock(m_loop);
    ServerState fresh;
    if (m_context == nullptr || !readStateLocked(&fresh)) {
        return ServerState();
    }
    fresh.connected = true;
    return fresh;
}

std::string SoundServer::defaultSink()
{
    return freshState().defaultSink;
}

std::string SoundServer::defaultSource()
{
    return freshState().defaultSource;
}

bool SoundServer::succeeds(const std::function<pa_operation*(void* answer)>& start)
{
    if (!connect()) {
        return false;
    }
    MainLoopLock lock(m_loop);
    if (m_context == nullptr) {
        return false;
    }
    SuccessAnswer answer{m_loop};
    return await(m_loop, start(&answer)) && answer.success;
}

bool SoundServer::setDefaultSink(const std::string& name)
{
    return succeeds(
        [&](void* answer) { return pa_context_set_default_sink(m_context, name.c_str(), successAnswered, answer); });
}

ServerDetails SoundServer::details()
{
    if (!connect()) {
        return ServerDetails();
    }
    MainLoopLock lock(m_loop);
    if (m_context == nullptr) {
        return ServerDetails();
    }
    DetailsReading reading;
    reading.loop = m_loop;
    bool done = await(m_loop, pa_context_get_server_info(m_context, detailsServerListed, &reading));
    done = await(m_loop, pa_context_get_sink_info_list(m_context, detailsSinkListed, &reading)) && done;
    done = await(m_loop, pa_context_get_sink_input_info_list(m_context, detailsSinkInputListed, &reading)) && done;
    done = await(m_loop, pa_context_get_client_info_list(m_context, detailsClientListed, &reading)) && done;
    if (!done || reading.failed) {
        return ServerDetails();
    }
    reading.details.connected = true;
    return reading.details;
}

bool SoundServer::moveSinkInput(uint32_t index, const std::string& sink)
{
    return succeeds([&](void* answer) {
        return pa_context_move_sink_input_by_name(m_context, index, sink.c_str(), successAnswered, answer);
    });
}

int64_t SoundServer::loadModule(const std::string& name, const std::string& arguments, std::string* reason)
{
    if (!connect(reason)) {
        return -1;
    }
    MainLoopLock lock(m_loop);
    IndexAnswer answer{m_loop};
    if (m_context == nullptr ||
        !await(m_loop, pa_context_load_module(m_context, name.c_str(), arguments.c_str(), indexAnswered, &answer)) ||
        answer.index == PA_INVALID_INDEX) {
        if (reason != nullptr) {
            *reason = "the sound server refused to load " + name +
                      (m_context != nullptr ? std::string(": ") + pa_strerror(pa_context_errno(m_context)) : "");
        }
        return -1;
    }
    return answer.index;
}

bool SoundServer::unloadModule(uint32_t index)
{
    return succeeds([&](void* answer) { return pa_context_unload_module(m_context, index, successAnswered, answer); });
}

namespace {

void writeSilence(pa_stream* stream, size_t bytes, void*)
{
    static const char silence[4096] = {};
    while (bytes > 0) {
        const size_t n = std::min(bytes, sizeof silence);
        if (pa_stream_write(stream, silence, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return;
        }
        bytes -= n;
    }
}

}  // namespace

bool SoundServer::keepAwake(const std::string& sink)
{
    if (!connect()) {
        return false;
    }
    MainLoopLock lock(m_loop);
    if (m_context == nullptr) {
        return false;
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 44100, 2};
    pa_stream* stream = pa_stream_new(m_context, "keep the loop-back awake", &sampleFormat, nullptr);
    if (stream == nullptr) {
        return false;
    }
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &sampleFormat));
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    pa_stream_set_write_callback(stream, writeSilence, nullptr);
    // Never moved: the server moves a stream played to its default sink
    // along when another sink becomes the default.
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream, sink.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
        pa_stream_unref(stream);
        return false;
    }
    m_awake.emplace_back(sink, stream);
    return true;
}

void SoundServer::stopKeepingAwake(const std::string& sink)
{
    if (m_loop == nullptr) {
        return;
    }
    MainLoopLock lock(m_loop);
    // The latest of the sink's streams.
    for (auto it = m_awake.rbegin(); it != m_awake.rend(); ++it) {
        if (it->first == sink) {
            pa_stream_set_write_callback(it->second, nullptr, nullptr);
            pa_stream_disconnect(it->second);
            pa_stream_unref(it->second);
            m_awake.erase(std::next(it).base());
            return;
        }
    }
}

void SoundServer::setChangeHandler(ChangeHandler handler)
{
    if (m_loop == nullptr) {
        return;
    }
    MainLoopLock lock(m_loop);
    m_handler = std::move(handler);
}

void SoundServer::publish(const ServerState& after)
{
    ServerState before = m_state;
    m_state = after;
    if (m_handler) {
        m_handler(before, after);
    }
}

void SoundServer::startRefresh()
{
    if (m_refreshesRunning > 0) {
        m_refreshAgain = true;
        return;
    }
    g_refresh = StateReading();
    g_refresh.server = this;
    g_refresh.loop = m_loop;
    g_refresh.pending = 3;
    g_refresh.done = [](StateReading* r) { r->server->refreshDone(); };
    m_refreshesRunning = 1;
    if (askState(m_context, &g_refresh, nullptr) != 3) {
        // The context is failing; its state change reports that.
        m_refreshesRunning = 0;
    }
}

void SoundServer::refreshDone()
{
    m_refreshesRunning = 0;
    if (!g_refresh.failed) {
        ServerState after = g_refresh.state;
        after.connected = true;
        publish(after);
    }
    if (m_refreshAgain) {
        m_refreshAgain = false;
        startRefresh();
    }
}

void SoundServer::contextStateChanged(pa_context* context, void* self)
{
    SoundServer* server = static_cast<SoundServer*>(self);
    pa_threaded_mainloop_signal(server->m_loop, 0);
    const pa_context_state_t s = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(s) && context == server->m_context && server->m_state.connected) {
        server->m_refreshesRunning = 0;
        server->m_refreshAgain = false;
        server->publish(ServerState());
    }
}

void SoundServer::subscribed(pa_context*, pa_subscription_event_type_t event, uint32_t, void* self)
{
    // Devices that come or go, and the server's own changes (its default
    // sink); a device's volume or state changes nothing here.
    const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || type != PA_SUBSCRIPTION_EVENT_CHANGE) {
        static_cast<SoundServer*>(self)->startRefresh();
    }
}

}  // namespace PlatformAudio
