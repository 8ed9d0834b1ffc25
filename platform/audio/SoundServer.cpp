#include "platform/audio/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace PlatformAudio {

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
    explicit MainLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~MainLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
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
void deviceListed(const Info* info, int eol, void* reading, std::vector<ServerDevice> ServerState::*list,
                  bool monitor)
{
    StateReading* r = static_cast<StateReading*>(reading);
    if (eol < 0) {
        r->failed = true;
    }
    if (eol != 0) {
        r->answered();
        return;
    }
    (r->state.*list).push_back(ServerDevice{info->name != nullptr ? info->name : "", info->sample_spec.channels,
                                            monitor});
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
    loop_ = pa_threaded_mainloop_new();
    if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

bool SoundServer::connect(std::string* reason)
{
    if (loop_ == nullptr) {
        if (reason != nullptr) {
            *reason = "the sound server's event loop cannot be started";
        }
        return false;
    }
    std::lock_guard<std::mutex> call(callMutex_);
    MainLoopLock lock(loop_);
    return connectLocked(reason);
}

bool SoundServer::connectLocked(std::string* reason)
{
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        return true;
    }
    disconnectLocked();
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Ostrel recorder");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Ostrel recorder", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) {
        if (reason != nullptr) {
            *reason = "no connection to the sound server can be made";
        }
        return false;
    }
    pa_context_set_state_callback(context_, contextStateChanged, this);
    bool ready = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ready) {
        const pa_context_state_t s = pa_context_get_state(context_);
        if (s == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(s)) {
            ready = false;
            break;
        }
        pa_threaded_mainloop_wait(loop_);
    }
    ServerState fresh;
    if (ready) {
        pa_context_set_subscribe_callback(context_, subscribed, this);
        pa_operation* subscription = pa_context_subscribe(
            context_,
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
            *reason = std::string("the sound server does not answer: ") + pa_strerror(pa_context_errno(context_));
        }
        disconnectLocked();
        return false;
    }
    refreshesRunning_ = 0;
    refreshAgain_ = false;
    fresh.connected = true;
    state_ = fresh;
    return true;
}

void SoundServer::disconnectLocked()
{
    if (context_ == nullptr) {
        return;
    }
    for (auto& [sink, stream] : awake_) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    awake_.clear();
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    state_ = ServerState();
}

bool SoundServer::readStateLocked(ServerState* state)
{
    StateReading reading;
    reading.server = this;
    reading.loop = loop_;
    std::vector<pa_operation*> operations;
    reading.pending = askState(context_, &reading, &operations);
    bool done = reading.pending == 3;
    for (pa_operation* operation : operations) {
        done = await(loop_, operation) && done;
    }
    if (!done || reading.failed) {
        return false;
    }
    *state = reading.state;
    return true;
}

ServerState SoundServer::state()
{
    if (loop_ == nullptr) {
        return ServerState();
    }
    MainLoopLock lock(loop_);
    return state_;
}

ServerState SoundServer::freshState()
{
    if (!connect()) {
        return ServerState();
    }
    MainLoopLock lock(loop_);
    ServerState fresh;
    if (context_ == nullptr || !readStateLocked(&fresh)) {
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

bool SoundServer::setDefaultSink(const std::string& name)
{
    if (!connect()) {
        return false;
    }
    MainLoopLock lock(loop_);
    if (context_ == nullptr) {
        return false;
    }
    SuccessAnswer answer{loop_};
    return await(loop_, pa_context_set_default_sink(context_, name.c_str(), successAnswered, &answer)) &&
           answer.success;
}

int64_t SoundServer::loadModule(const std::string& name, const std::string& arguments, std::string* reason)
{
    if (!connect(reason)) {
        return -1;
    }
    MainLoopLock lock(loop_);
    IndexAnswer answer{loop_};
    if (context_ == nullptr ||
        !await(loop_, pa_context_load_module(context_, name.c_str(), arguments.c_str(), indexAnswered, &answer)) ||
        answer.index == PA_INVALID_INDEX) {
        if (reason != nullptr) {
            *reason = "the sound server refused to load " + name +
                      (context_ != nullptr ? std::string(": ") + pa_strerror(pa_context_errno(context_)) : "");
        }
        return -1;
    }
    return answer.index;
}

bool SoundServer::unloadModule(uint32_t index)
{
    if (!connect()) {
        return false;
    }
    MainLoopLock lock(loop_);
    SuccessAnswer answer{loop_};
    return context_ != nullptr && await(loop_, pa_context_unload_module(context_, index, successAnswered, &answer)) &&
           answer.success;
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
    MainLoopLock lock(loop_);
    if (context_ == nullptr) {
        return false;
    }
    const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 44100, 2};
    pa_stream* stream = pa_stream_new(context_, "keep the loop-back awake", &sampleFormat, nullptr);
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
    if (pa_stream_connect_playback(stream, sink.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) <
        0) {
        pa_stream_unref(stream);
        return false;
    }
    awake_.emplace_back(sink, stream);
    return true;
}

void SoundServer::stopKeepingAwake(const std::string& sink)
{
    if (loop_ == nullptr) {
        return;
    }
    MainLoopLock lock(loop_);
    for (auto it = awake_.begin(); it != awake_.end();) {
        if (it->first == sink) {
            pa_stream_set_write_callback(it->second, nullptr, nullptr);
            pa_stream_disconnect(it->second);
            pa_stream_unref(it->second);
            it = awake_.erase(it);
        } else {
            ++it;
        }
    }
}

void SoundServer::setChangeHandler(ChangeHandler handler)
{
    if (loop_ == nullptr) {
        return;
    }
    MainLoopLock lock(loop_);
    handler_ = std::move(handler);
}

void SoundServer::publish(const ServerState& after)
{
    ServerState before = state_;
    state_ = after;
    if (handler_) {
        handler_(before, after);
    }
}

void SoundServer::startRefresh()
{
    if (refreshesRunning_ > 0) {
        refreshAgain_ = true;
        return;
    }
    g_refresh = StateReading();
    g_refresh.server = this;
    g_refresh.loop = loop_;
    g_refresh.pending = 3;
    g_refresh.done = [](StateReading* r) { r->server->refreshDone(); };
    refreshesRunning_ = 1;
    if (askState(context_, &g_refresh, nullptr) != 3) {
        // The context is failing; its state change reports that.
        refreshesRunning_ = 0;
    }
}

void SoundServer::refreshDone()
{
    refreshesRunning_ = 0;
    if (!g_refresh.failed) {
        ServerState after = g_refresh.state;
        after.connected = true;
        publish(after);
    }
    if (refreshAgain_) {
        refreshAgain_ = false;
        startRefresh();
    }
}

void SoundServer::contextStateChanged(pa_context* context, void* self)
{
    SoundServer* server = static_cast<SoundServer*>(self);
    pa_threaded_mainloop_signal(server->loop_, 0);
    const pa_context_state_t s = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(s) && context == server->context_ && server->state_.connected) {
        server->refreshesRunning_ = 0;
        server->refreshAgain_ = false;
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
