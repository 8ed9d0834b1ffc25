#include "platform/audio/SoundServer.h"

#include <cmath>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sys/time.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "platform/foundation/SystemLog.h"

namespace PlatformAudio {

const char* const kPreviousOutputProperty = "ostrel.previous_output";
const char* const kRecorderApplicationName = "Ostrel recorder";
const char* const kLoopbackPrefix = "ostrel_loopback_";

namespace {

using Clock = std::chrono::steady_clock;

double clockSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The calling thread's limit on waiting for the server (AnswerLimit): when it
// ends on clockSeconds(), 0 for none, and how long it was.
thread_local double t_limitEnd = 0.0;
thread_local double t_limitSeconds = 0.0;
// Why the thread's last call that waited in vain got no answer.
thread_local std::string t_problem;

// Why the thread's last wait was in vain, else `otherwise`.
std::string problemOr(const std::string& otherwise)
{
    return !t_problem.empty() ? t_problem : otherwise;
}

std::string secondsText(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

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
    std::istringstream names(previous != nullptr ? previous : "");
    for (std::string name; std::getline(names, name, ',');) {
        if (!name.empty()) {
            sink.previousOutputs.push_back(name);
        }
    }
    r->details.sinks.push_back(sink);
}

void detailsSinkInputListed(pa_context*, const pa_sink_input_info* info, int eol, void* reading)
{
    DetailsReading* r = static_cast<DetailsReading*>(reading);
    if (listEnded(r, eol, info))
        return;
    r->details.sinkInputs.push_back(ServerSinkInput{info->index, info->sink, info->corked != 0});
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

// How often a recording stream asks for its timing when no sound comes (a
// server that is held up is told by an answer that does not come).
constexpr pa_usec_t kProbeMicroseconds = 100000;

// The latency asked of every output's monitor, and the piece in which it
// hands its sound on, as any program that records an output asks: the
// output then plays in blocks that short (PulseAudio lets an output that
// nobody asks a short latency of play blocks of two seconds, whose sound its
// monitor hands on only once a block is played, so that a pause waited that
// long for the sound up to it), and PipeWire runs its graph in cycles no
// longer than that (512 frames). A server may hold back what falls short of
// a piece, and loses it when the output goes away (unplugged): 12 ms keeps
// that loss well inside a screen frame. The output's own clients, its volume
// and its being suspended are left as they are.
constexpr pa_usec_t kMonitorPieceMicroseconds = 12000;

// How long the recording of the default output holds its sound back before
// handing it on: the server tells of a change of the default output up to
// that long after the sound moved, and the change then counts from where it
// moved (SoundSplice::movedAt). A pause waits that much longer for its sound.
constexpr double kMovedLookbackSeconds = 0.15;

// Says that the sound server handed nothing on to the stream `description`
// for `seconds`, which silence stands for in the recording.
void sayHeldUp(const std::string& description, double seconds)
{
    PlatformFoundation::SystemLog("audio: %s: the sound server handed nothing on for %.2f s (it was held up); "
                                  "silence stands in its place",
                                  description.c_str(), seconds);
}

// The reading that a change started; never destroyed, since the server's
// thread may still use it while the process ends.
StateReading& g_refresh = *new StateReading();

}  // namespace

const ServerSink* ServerDetails::sink(const std::string& name) const
{
    for (const ServerSink& s : sinks) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

bool isLoopbackSink(const std::string& sink)
{
    return sink.rfind(kLoopbackPrefix, 0) == 0;
}

std::string loopbackOwner(const std::string& sink)
{
    if (!isLoopbackSink(sink)) {
        return std::string();
    }
    const size_t from = std::char_traits<char>::length(kLoopbackPrefix);
    const size_t end = sink.find('_', from);
    const std::string owner = sink.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return !owner.empty() && owner.find_first_not_of("0123456789") == std::string::npos ? owner : std::string();
}

bool isLiveLoopback(const ServerDetails& details, const std::string& sink)
{
    const std::string owner = loopbackOwner(sink);
    return !owner.empty() && details.sink(sink) != nullptr &&
           std::find(details.recorderProcessIds.begin(), details.recorderProcessIds.end(), owner) !=
               details.recorderProcessIds.end();
}

std::string outputBehind(const ServerDetails& details, const ServerSink& sink)
{
    for (const std::string& name : sink.previousOutputs) {
        if (details.sink(name) != nullptr && (!isLoopbackSink(name) || isLiveLoopback(details, name))) {
            return name;
        }
    }
    for (const ServerSink& other : details.sinks) {
        if (!isLoopbackSink(other.name)) {
            return other.name;
        }
    }
    return std::string();
}

struct SoundServer::Deadline {
    double at;       // on clockSeconds()
    double seconds;  // the limit it came from
    // kAnswerSeconds from now, or the thread's limit when that ends sooner.
    static Deadline fromNow()
    {
        t_problem.clear();
        const double now = clockSeconds();
        if (t_limitEnd > 0.0 && t_limitEnd < now + kAnswerSeconds) {
            return Deadline{t_limitEnd, t_limitSeconds};
        }
        return Deadline{now + kAnswerSeconds, kAnswerSeconds};
    }
};

SoundServer::AnswerLimit::AnswerLimit(double seconds) : m_previousEnd(t_limitEnd), m_previousSeconds(t_limitSeconds)
{
    const double end = clockSeconds() + seconds;
    if (t_limitEnd <= 0.0 || end < t_limitEnd) {
        t_limitEnd = end;
        t_limitSeconds = seconds;
    }
}

SoundServer::AnswerLimit::~AnswerLimit()
{
    t_limitEnd = m_previousEnd;
    t_limitSeconds = m_previousSeconds;
}

std::string SoundServer::lastProblem()
{
    return t_problem;
}

double SoundServer::secondsToAnswer()
{
    const double now = clockSeconds();
    if (t_limitEnd > 0.0 && t_limitEnd < now + kAnswerSeconds) {
        return std::max(t_limitEnd - now, 0.0);
    }
    return kAnswerSeconds;
}

std::string SoundServer::noAnswerText(double seconds)
{
    return "the sound server did not answer within " + secondsText(seconds) + " s";
}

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
    const Deadline deadline = Deadline::fromNow();
    std::lock_guard<std::mutex> call(m_callMutex);
    MainLoopLock lock(m_loop);
    return connectLocked(deadline, reason);
}

namespace {

struct Alarm {
    pa_threaded_mainloop* loop;
    bool rang = false;
};

void alarmRang(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* alarm)
{
    Alarm* a = static_cast<Alarm*>(alarm);
    a->rang = true;
    pa_threaded_mainloop_signal(a->loop, 0);
}

}  // namespace

bool SoundServer::waitLocked(const Deadline& deadline, const std::function<bool()>& done)
{
    if (done()) {
        return true;
    }
    const double left = deadline.at - clockSeconds();
    Alarm alarm{m_loop};
    pa_time_event* timer =
        left > 0.0
            ? pa_context_rttime_new(m_context, pa_rtclock_now() + static_cast<pa_usec_t>(left * 1e6), alarmRang, &alarm)
            : nullptr;
    bool answered = timer != nullptr;
    while (answered && !done()) {
        if (alarm.rang) {
            answered = false;
            break;
        }
        pa_threaded_mainloop_wait(m_loop);
    }
    answered = answered || done();
    if (timer != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_loop);
        api->time_free(timer);
    }
    if (!answered) {
        t_problem = noAnswerText(deadline.seconds);
    }
    return answered;
}

bool SoundServer::awaitLocked(const Deadline& deadline, pa_operation* operation)
{
    if (operation == nullptr) {
        return false;
    }
    if (!waitLocked(deadline, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; })) {
        pa_operation_cancel(operation);
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

bool SoundServer::connectLocked(const Deadline& deadline, std::string* reason)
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
    bool ready = pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                 waitLocked(deadline,
                            [this] {
                                const pa_context_state_t s = pa_context_get_state(m_context);
                                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                            }) &&
                 pa_context_get_state(m_context) == PA_CONTEXT_READY;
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
        ready = readStateLocked(deadline, &fresh);
    }
    if (!ready) {
        if (reason != nullptr) {
            *reason =
                problemOr(std::string("the sound server does not answer: ") + pa_strerror(pa_context_errno(m_context)));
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
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
    pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    m_context = nullptr;
    m_state = ServerState();
}

bool SoundServer::readStateLocked(const Deadline& deadline, ServerState* state)
{
    StateReading reading;
    reading.server = this;
    reading.loop = m_loop;
    std::vector<pa_operation*> operations;
    reading.pending = askState(m_context, &reading, &operations);
    bool done = reading.pending == 3;
    for (pa_operation* operation : operations) {
        done = awaitLocked(deadline, operation) && done;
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
    const Deadline deadline = Deadline::fromNow();
    if (!connect()) {
        return ServerState();
    }
    MainLoopLock lock(m_loop);
    ServerState fresh;
    if (m_context == nullptr || !readStateLocked(deadline, &fresh)) {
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
    const Deadline deadline = Deadline::fromNow();
    if (!connect()) {
        return false;
    }
    MainLoopLock lock(m_loop);
    if (m_context == nullptr) {
        return false;
    }
    SuccessAnswer answer{m_loop};
    return awaitLocked(deadline, start(&answer)) && answer.success;
}

bool SoundServer::setDefaultSink(const std::string& name)
{
    return succeeds(
        [&](void* answer) { return pa_context_set_default_sink(m_context, name.c_str(), successAnswered, answer); });
}

ServerDetails SoundServer::details()
{
    const Deadline deadline = Deadline::fromNow();
    if (!connect()) {
        return ServerDetails();
    }
    MainLoopLock lock(m_loop);
    if (m_context == nullptr) {
        return ServerDetails();
    }
    DetailsReading reading;
    reading.loop = m_loop;
    bool done = awaitLocked(deadline, pa_context_get_server_info(m_context, detailsServerListed, &reading));
    done = awaitLocked(deadline, pa_context_get_sink_info_list(m_context, detailsSinkListed, &reading)) && done;
    done =
        awaitLocked(deadline, pa_context_get_sink_input_info_list(m_context, detailsSinkInputListed, &reading)) && done;
    done = awaitLocked(deadline, pa_context_get_client_info_list(m_context, detailsClientListed, &reading)) && done;
    if (!done || reading.failed) {
        return ServerDetails();
    }
    reading.details.connected = true;
    return reading.details;
}

bool SoundServer::unloadModule(uint32_t index)
{
    return succeeds([&](void* answer) { return pa_context_unload_module(m_context, index, successAnswered, answer); });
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
    if (!after.connected) {
        return;
    }
    for (ServerStream* stream : m_following) {
        stream->followSinks(after, m_changeHeardAt);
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
        // What changed since the refresh began is read again; the streams
        // that follow the default output wait for it from when it was heard.
        m_refreshAgain = false;
        m_changeHeardAt = m_laterChangeHeardAt;
        for (ServerStream* stream : m_following) {
            stream->changeHeard(m_changeHeardAt);
        }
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
        SoundServer* server = static_cast<SoundServer*>(self);
        server->changeHeard(readClock());
    }
}

void SoundServer::changeHeard(ClockReading heard)
{
    // The default output may have changed from now on: the streams that
    // follow it hand nothing on from here until the refresh says.
    if (m_refreshesRunning == 0) {
        m_changeHeardAt = heard;
        for (ServerStream* stream : m_following) {
            stream->changeHeard(heard);
        }
    } else if (!m_refreshAgain) {
        m_laterChangeHeardAt = heard;
    }
    startRefresh();
}

namespace {

// Ends a stream of the server's: none of its callbacks runs again.
void dropStream(pa_stream* s)
{
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_moved_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_suspended_callback(s, nullptr, nullptr);
    pa_stream_disconnect(s);
    pa_stream_unref(s);
}

// The streams' callbacks run on the server's thread, which runs in real time
// where the system allows it (else it keeps its ordinary scheduling), as
// PortAudio's own callbacks do: ahead of the recorder's own real-time threads
// (priority 15), which may keep a core busy for a while (a frame's
// compression), but behind the sound server's (PipeWire's run at 88): a late
// callback lets a stream that plays run dry, and a recorder that lays out and
// resamples sound ahead of the server's graph on a busy machine made the
// graph miss its cycles, which lost pieces of what it handed on to the
// recorder.
constexpr int kServerThreadPriority = 20;

void runInRealTime()
{
    static std::atomic<bool> tried{false};
    if (!tried.exchange(true)) {
        sched_param param{};
        param.sched_priority = std::min(kServerThreadPriority, sched_get_priority_max(SCHED_FIFO));
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
}

ClockReading nanosecondsOf(const timeval& time)
{
    return static_cast<ClockReading>(time.tv_sec) * 1000000000 + static_cast<ClockReading>(time.tv_usec) * 1000;
}

// The clock of the server's timestamps (the system's time of day) less
// the monotonic clock's, read together, in nanoseconds.
ClockReading dayLessSteady()
{
    timeval day{};
    gettimeofday(&day, nullptr);
    const ClockReading steady = readClock();
    return nanosecondsOf(day) - steady;
}

}  // namespace

struct ServerStream::Reader {
    Reader() = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Main loop locked: a timing answer still on its way is never handed to
    // a reader that is gone.
    ~Reader()
    {
        if (timing != nullptr) {
            pa_operation_cancel(timing);
            pa_operation_unref(timing);
        }
    }

    ServerStream* owner = nullptr;
    std::string source;
    std::string sink;  // of a monitor; empty for a source of its own
    pa_stream* stream = nullptr;
    std::unique_ptr<SoundDating> dating;
    std::unique_ptr<SoundTimeline> timeline;
    bool asking = false;
    pa_operation* timing = nullptr;  // the timing request on its way
    bool ready = false;
    bool ended = false;
    bool suspended = false;
    // The last stretch its device was suspended, in seconds since the
    // stream's origin: the silence laid out there is no sound lost.
    double suspendedFrom = 0.0;
    double suspendedUntil = 0.0;

    // Its device was suspended at some time within [from, to) seconds since
    // the stream's origin, or is now.
    bool suspendedDuring(double from, double to) const
    {
        return suspended || (from < suspendedUntil && to > suspendedFrom);
    }
};

std::unique_ptr<ServerStream> ServerStream::open(const Setup& setup, Callback callback, std::string* reason)
{
    SoundServer& server = SoundServer::instance();
    const SoundServer::Deadline deadline = SoundServer::Deadline::fromNow();
    if (!server.connect(reason)) {
        return nullptr;
    }
    std::unique_ptr<ServerStream> stream(new ServerStream(setup, std::move(callback)));
    MainLoopLock lock(server.m_loop);
    if (server.m_context == nullptr) {
        *reason = "no connection to the sound server";
        return nullptr;
    }
    stream->m_origin = readClock();
    stream->m_originSeconds = secondsSince(0, stream->m_origin);
    // The stream that must be there for the opening to succeed: the player,
    // the source, or the default sink's monitor.
    pa_stream* first = nullptr;
    if (!setup.record) {
        if (!stream->connectPlayback(reason)) {
            return nullptr;
        }
        first = stream->m_stream;
    } else if (!setup.followDefaultOutput) {
        Reader* reader = stream->addReader(setup.device, std::string(), reason);
        if (reader == nullptr) {
            return nullptr;
        }
        first = reader->stream;
    } else {
        const ServerState& state = server.m_state;
        stream->m_splice = std::make_unique<SoundSplice>(
            setup.channels,
            [s = stream.get()](const float* frames, unsigned long count, int64_t index) {
                s->handOn(frames, count, index);
            },
            [s = stream.get()](int64_t, int64_t frames) {
                sayHeldUp(s->m_setup.description, static_cast<double>(frames) / s->m_setup.rate);
            },
            static_cast<int64_t>(SoundTimeline::kSaidGapSeconds * setup.rate));
        // A default that names no sink is no output (see followSinks).
        const std::string defaultSink = state.hasSink(state.defaultSink) ? state.defaultSink : std::string();
        stream->m_defaultSink = defaultSink;
        stream->m_device = defaultSink.empty() ? std::string() : defaultSink + ".monitor";
        stream->m_splice->defaultChanged(defaultSink, 0);
        for (const ServerDevice& sink : state.sinks) {
            std::string why;
            Reader* reader = stream->addReader(sink.name + ".monitor", sink.name, &why);
            if (sink.name == defaultSink) {
                if (reader == nullptr) {
                    *reason = why;
                    return nullptr;
                }
                first = reader->stream;
            } else if (reader == nullptr) {
                stream->m_splice->silentUntil(sink.name, 0);
            }
        }
        server.m_following.push_back(stream.get());
    }
    const bool ready = first == nullptr || (server.waitLocked(deadline, [first] {
                           const pa_stream_state_t state = pa_stream_get_state(first);
                           return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                       }) && pa_stream_get_state(first) == PA_STREAM_READY);
    if (!ready) {
        *reason = problemOr(pa_strerror(pa_context_errno(server.m_context)));
        stream->end();
        return nullptr;
    }
    if (!setup.followDefaultOutput) {
        if (const char* device = pa_stream_get_device_name(first)) {
            stream->m_device = device;
        }
    }
    return stream;
}

bool ServerStream::connectPlayback(std::string* reason)
{
    pa_context* context = m_server.m_context;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(m_setup.rate),
                                static_cast<uint8_t>(m_setup.channels)};
    pa_stream* s = pa_stream_new(context, m_setup.description.c_str(), &format, nullptr);
    if (s == nullptr) {
        *reason = std::string("the sound server refused a stream: ") + pa_strerror(pa_context_errno(context));
        return false;
    }
    m_stream = s;
    pa_stream_set_state_callback(s, playStateChanged, this);
    pa_stream_set_write_callback(s, writable, this);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    attributes.tlength =
        static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(m_setup.latency * 1e6), &format));
    const int flags = PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                      PA_STREAM_AUTO_TIMING_UPDATE | (m_setup.movable ? 0 : PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(s, m_setup.device.c_str(), &attributes, static_cast<pa_stream_flags_t>(flags),
                                   nullptr, nullptr) < 0) {
        *reason = pa_strerror(pa_context_errno(context));
        end();
        return false;
    }
    return true;
}

ServerStream::Reader* ServerStream::addReader(const std::string& source, const std::string& sink, std::string* reason)
{
    pa_context* context = m_server.m_context;
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(m_setup.rate),
                                static_cast<uint8_t>(m_setup.channels)};
    pa_stream* s = pa_stream_new(context, m_setup.description.c_str(), &format, nullptr);
    if (s == nullptr) {
        *reason = std::string("the sound server refused a stream: ") + pa_strerror(pa_context_errno(context));
        return nullptr;
    }
    auto reader = std::make_unique<Reader>();
    reader->owner = this;
    reader->source = source;
    reader->sink = sink;
    reader->stream = s;
    Reader* r = reader.get();
    // A monitor, read with a short latency, hands its sound on in short
    // pieces (see kMonitorPieceMicroseconds); a source may hand on seconds
    // at a time.
    reader->dating = std::make_unique<SoundDating>(
        m_setup.rate, m_setup.channels, m_origin,
        [r](const float* samples, unsigned long frames, double first, double waited) {
            r->timeline->add(samples, frames, first, waited);
        },
        !sink.empty());
    pa_stream_set_state_callback(s, readerStateChanged, r);
    pa_stream_set_read_callback(s, readable, r);
    pa_stream_set_suspended_callback(s, suspendedChanged, r);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.fragsize = sink.empty() ? static_cast<uint32_t>(m_setup.frames * m_setup.channels * sizeof(float))
                                       : static_cast<uint32_t>(pa_usec_to_bytes(kMonitorPieceMicroseconds, &format));
    // Never moved: a reader reads its own device or none. A sink's monitor
    // is read with a short latency and never keeps the sink from being
    // suspended (see kMonitorPieceMicroseconds).
    int flags = PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY;
    if (!sink.empty())
        flags |= PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
    if (pa_stream_connect_record(s, source.c_str(), &attributes, static_cast<pa_stream_flags_t>(flags)) < 0) {
        *reason = pa_strerror(pa_context_errno(context));
        dropStream(s);
        return nullptr;
    }
    m_readers.push_back(std::move(reader));
    layOutAfresh();
    return r;
}

ServerStream::ServerStream(const Setup& setup, Callback callback)
    : m_server(SoundServer::instance()), m_setup(setup), m_callback(std::move(callback)), m_device(setup.device)
{
}

ServerStream::~ServerStream()
{
    MainLoopLock lock(m_server.m_loop);
    end();
}

void ServerStream::end()
{
    auto& following = m_server.m_following;
    following.erase(std::remove(following.begin(), following.end(), this), following.end());
    if (m_probe != nullptr) {
        pa_threaded_mainloop_get_api(m_server.m_loop)->time_free(m_probe);
        m_probe = nullptr;
    }
    if (m_stream != nullptr) {
        dropStream(m_stream);
        m_stream = nullptr;
    }
    for (const std::unique_ptr<Reader>& reader : m_readers) {
        if (reader->stream != nullptr) {
            dropStream(reader->stream);
            reader->stream = nullptr;
        }
    }
    m_readers.clear();
    m_running = false;
}

bool ServerStream::start()
{
    MainLoopLock lock(m_server.m_loop);
    if ((m_stream == nullptr && m_readers.empty()) || m_failed) {
        return false;
    }
    if (m_running) {
        return true;
    }
    // A reader of another sink that is not connected yet starts once it is.
    std::vector<pa_stream*> all;
    if (m_stream != nullptr)
        all.push_back(m_stream);
    for (const std::unique_ptr<Reader>& reader : m_readers)
        if (reader->stream != nullptr && pa_stream_get_state(reader->stream) == PA_STREAM_READY)
            all.push_back(reader->stream);
    if (all.empty()) {
        return false;
    }
    for (pa_stream* s : all) {
        pa_operation* operation = pa_stream_cork(s, 0, nullptr, nullptr);
        if (operation == nullptr) {
            return false;
        }
        pa_operation_unref(operation);
    }
    m_running = true;
    if (m_setup.record) {
        // Laid out afresh: the stretch before a stop is over, and the stop's
        // flush left out what the server held.
        for (const std::unique_ptr<Reader>& reader : m_readers) {
            reader->dating->restart();
            reader->timeline.reset();
        }
        layOutAfresh();
        if (m_probe == nullptr && m_server.m_context != nullptr) {
            m_probe = pa_context_rttime_new(m_server.m_context, pa_rtclock_now() + kProbeMicroseconds, probe, this);
        }
    }
    return true;
}

void ServerStream::layOutAfresh()
{
    for (const std::unique_ptr<Reader>& owned : m_readers) {
        Reader* reader = owned.get();
        if (reader->timeline) {
            continue;
        }
        reader->timeline = std::make_unique<SoundTimeline>(
            m_setup.channels, m_setup.rate,
            [this, reader](const float* frames, unsigned long count, int64_t index, bool madeUp) {
                laidOut(*reader, frames, count, index, madeUp);
            },
            [this, reader](double at, double seconds) {
                // Silence where the device was suspended is no sound lost.
                // The silence of the outputs' monitors is said as it is
                // handed on (see the splice's report), where it is that of
                // the output that was the default then.
                if (!m_splice && !reader->suspendedDuring(at, at + seconds)) {
                    sayHeldUp(m_setup.description, seconds);
                }
            },
            [this, reader](double, double seconds) {
                PlatformFoundation::SystemLog(
                    "audio: %s: the clock of \"%s\" runs more than 0.3%% apart from the computer's; a few "
                    "milliseconds of its sound are %s now and then (%.1f ms this time) so that it keeps its place",
                    m_setup.description.c_str(), reader->source.c_str(), seconds > 0.0 ? "left out" : "repeated",
                    std::fabs(seconds) * 1000.0);
            });
    }
}

void ServerStream::laidOut(Reader& reader, const float* frames, unsigned long count, int64_t index, bool madeUp)
{
    if (m_splice) {
        // Silence where the device was suspended is no sound lost.
        const double from = static_cast<double>(index) / m_setup.rate;
        const bool suspended = reader.suspendedDuring(from, from + static_cast<double>(count) / m_setup.rate);
        m_splice->setHorizon(frameAt(readClock()) - static_cast<int64_t>(kMovedLookbackSeconds * m_setup.rate));
        m_splice->laidOut(reader.sink, index, frames, count, madeUp && !suspended);
    } else {
        handOn(frames, count, index);
    }
}

int64_t ServerStream::frameAt(ClockReading reading) const
{
    return frameAtOrAfter(secondsSince(m_origin, reading), m_setup.rate);
}

void ServerStream::stop()
{
    MainLoopLock lock(m_server.m_loop);
    if (m_running) {
        std::vector<pa_stream*> all;
        if (m_stream != nullptr)
            all.push_back(m_stream);
        for (const std::unique_ptr<Reader>& reader : m_readers)
            if (reader->stream != nullptr)
                all.push_back(reader->stream);
        for (pa_stream* s : all) {
            for (pa_operation* operation :
                 {pa_stream_cork(s, 1, nullptr, nullptr), pa_stream_flush(s, nullptr, nullptr)}) {
                if (operation != nullptr) {
                    pa_operation_unref(operation);
                }
            }
        }
    }
    m_running = false;
}

bool ServerStream::running() const
{
    MainLoopLock lock(m_server.m_loop);
    return m_running && !m_failed;
}

double ServerStream::now()
{
    return clockSeconds();
}

std::string ServerStream::device() const
{
    MainLoopLock lock(m_server.m_loop);
    return m_device;
}

void ServerStream::changeHeard(ClockReading at)
{
    if (m_splice) {
        m_splice->hold(frameAt(at));
    }
}

bool ServerStream::reads(const std::string& sink) const
{
    return std::any_of(m_readers.begin(), m_readers.end(),
                       [&](const std::unique_ptr<Reader>& r) { return r->sink == sink && !r->ended; });
}

void ServerStream::followSinks(const ServerState& state, ClockReading heardAt)
{
    if (!m_splice || m_failed) {
        return;
    }
    // The readers of sinks that went away.
    for (auto it = m_readers.begin(); it != m_readers.end();) {
        if ((*it)->ended) {
            if ((*it)->stream != nullptr) {
                dropStream((*it)->stream);
            }
            it = m_readers.erase(it);
        } else {
            ++it;
        }
    }
    for (const ServerDevice& sink : state.sinks) {
        if (!reads(sink.name)) {
            std::string why;
            addReader(sink.name + ".monitor", sink.name, &why);
            m_sinkEndedAt.erase(sink.name);
        }
    }
    // A default that names no sink (PipeWire's server names its default
    // "@DEFAULT_SINK@" for a moment while it chooses one) is no output.
    const std::string defaultSink = state.hasSink(state.defaultSink) ? state.defaultSink : std::string();
    if (defaultSink != m_defaultSink) {
        // A default that went away was followed by the new one from then on;
        // one that was never read played nothing.
        const auto ended = m_sinkEndedAt.find(m_defaultSink);
        const ClockReading from = ended != m_sinkEndedAt.end() ? std::min(heardAt, ended->second) : heardAt;
        if (!reads(m_defaultSink)) {
            m_splice->silentUntil(m_defaultSink, frameAt(readClock()));
        }
        m_defaultSink = defaultSink;
        m_device = defaultSink.empty() ? std::string() : defaultSink + ".monitor";
        m_splice->defaultChanged(defaultSink, frameAt(from));
    } else {
        m_splice->release();
    }
}

void ServerStream::stopBecause(const std::string& why)
{
    if (m_failed) {
        return;
    }
    m_failed = true;
    std::vector<pa_stream*> all;
    if (m_stream != nullptr)
        all.push_back(m_stream);
    for (const std::unique_ptr<Reader>& reader : m_readers)
        if (reader->stream != nullptr)
            all.push_back(reader->stream);
    for (pa_stream* s : all) {
        pa_operation* operation = pa_stream_cork(s, 1, nullptr, nullptr);
        if (operation != nullptr) {
            pa_operation_unref(operation);
        }
    }
    PlatformFoundation::SystemLog("audio: %s stopped: %s", m_setup.description.c_str(), why.c_str());
}

void ServerStream::playStateChanged(pa_stream* s, void* self)
{
    ServerStream* stream = static_cast<ServerStream*>(self);
    if (s != stream->m_stream) {
        return;
    }
    pa_threaded_mainloop_signal(stream->m_server.m_loop, 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        // The server ended it (its device went away and it may not move,
        // or the connection was lost).
        if (stream->m_running && !stream->m_failed) {
            PlatformFoundation::SystemLog("audio: %s stopped: the sound server ended it (%s)",
                                          stream->m_setup.description.c_str(),
                                          pa_strerror(pa_context_errno(stream->m_server.m_context)));
        }
        stream->m_failed = true;
    }
}

void ServerStream::readerStateChanged(pa_stream* s, void* r)
{
    Reader* reader = static_cast<Reader*>(r);
    ServerStream* stream = reader->owner;
    pa_threaded_mainloop_signal(stream->m_server.m_loop, 0);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) {
        reader->ready = true;
        if (stream->m_running) {
            pa_operation* operation = pa_stream_cork(s, 0, nullptr, nullptr);
            if (operation != nullptr) {
                pa_operation_unref(operation);
            }
        }
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) {
        return;
    }
    stream->readerEnded(*reader);
}

void ServerStream::readerEnded(Reader& reader)
{
    if (reader.ended) {
        return;
    }
    reader.ended = true;
    pa_context* context = m_server.m_context;
    const bool connected = context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
    if (m_splice && connected) {
        // Its sink went away: it plays nothing from then on. When it was the
        // default, the server says which sink is the default now (asked
        // afresh, as it may have said so before the stream ended), and the
        // sound moved there from when it went away.
        const ClockReading at = readClock();
        if (reader.sink == m_defaultSink) {
            m_splice->hold(frameAt(at));
            m_server.changeHeard(at);
        }
        m_splice->ended(reader.sink);
        m_sinkEndedAt[reader.sink] = at;
        return;
    }
    // The server ended the stream (its device went away, or the connection
    // was lost).
    if (m_running && !m_failed) {
        PlatformFoundation::SystemLog("audio: %s stopped: the sound server ended it (%s)", m_setup.description.c_str(),
                                      pa_strerror(pa_context_errno(context)));
    }
    m_failed = true;
}

void ServerStream::suspendedChanged(pa_stream* s, void* r)
{
    Reader* reader = static_cast<Reader*>(r);
    ServerStream* stream = reader->owner;
    const bool suspended = pa_stream_is_suspended(s) == 1;
    if (suspended == reader->suspended) {
        return;
    }
    reader->suspended = suspended;
    const ClockReading at = readClock();
    const double since = secondsSince(stream->m_origin, at);
    if (suspended) {
        reader->suspendedFrom = since;
        reader->suspendedUntil = 1e300;
    } else {
        reader->suspendedUntil = since;
    }
    if (stream->m_splice) {
        stream->m_splice->silentUntil(reader->sink, stream->frameAt(at));
    }
}

void ServerStream::askTiming(Reader& reader)
{
    if (reader.asking || reader.stream == nullptr || reader.ended ||
        pa_stream_get_state(reader.stream) != PA_STREAM_READY) {
        return;
    }
    pa_operation* operation = pa_stream_update_timing_info(reader.stream, timingAnswered, &reader);
    if (operation == nullptr) {
        return;
    }
    // Kept until it is answered, so that a reader that goes first cancels it.
    reader.timing = operation;
    reader.asking = true;
    reader.dating->asked(readClock());
}

void ServerStream::timingAnswered(pa_stream* s, int success, void* r)
{
    Reader* reader = static_cast<Reader*>(r);
    if (reader->timing != nullptr) {
        pa_operation_unref(reader->timing);
        reader->timing = nullptr;
    }
    if (s != reader->stream) {
        return;
    }
    reader->asking = false;
    const ClockReading at = readClock();
    SoundDating::Answer answer;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(s) : nullptr;
    const double frameBytes = static_cast<double>(reader->owner->m_setup.channels * sizeof(float));
    if (info != nullptr && !info->write_index_corrupt) {
        // The frame the server handed on last was captured the source's
        // latency before the answer's time. A monitor hands a frame on once
        // it is played (until then the sink may still take it back), so the
        // sink's latency that the answer gives does not count.
        const ClockReading stamp = nanosecondsOf(info->timestamp) - dayLessSteady();
        answer.valid = true;
        answer.handedOn = static_cast<int64_t>(static_cast<double>(info->write_index) / frameBytes);
        answer.playedAt = stamp - static_cast<ClockReading>(info->source_usec) * 1000;
        answer.madeAtKnown = true;
        answer.madeAt = stamp;
        answer.nextRead =
            info->read_index_corrupt ? -1 : static_cast<int64_t>(static_cast<double>(info->read_index) / frameBytes);
    }
    reader->dating->answered(answer, at);
    if (reader->dating->holding()) {
        reader->owner->askTiming(*reader);
    }
}

void ServerStream::probe(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self)
{
    ServerStream* stream = static_cast<ServerStream*>(self);
    if (stream->m_running && !stream->m_failed) {
        const int64_t at = stream->frameAt(readClock());
        for (const std::unique_ptr<Reader>& reader : stream->m_readers) {
            stream->askTiming(*reader);
            if (reader->suspended && stream->m_splice) {
                stream->m_splice->silentUntil(reader->sink, at);
            }
        }
        // No output, or one that is gone: nothing plays.
        if (stream->m_splice && !stream->reads(stream->m_defaultSink)) {
            stream->m_splice->silentUntil(stream->m_defaultSink, at);
        }
        if (stream->m_splice) {
            stream->m_splice->setHorizon(at - static_cast<int64_t>(kMovedLookbackSeconds * stream->m_setup.rate));
        }
    }
    pa_context* context = stream->m_server.m_context;
    if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
        // The connection is lost, and the streams with it.
        pa_threaded_mainloop_get_api(stream->m_server.m_loop)->time_free(event);
        stream->m_probe = nullptr;
        return;
    }
    pa_context_rttime_restart(context, event, pa_rtclock_now() + kProbeMicroseconds);
}

void ServerStream::handOn(const float* frames, unsigned long count, int64_t index)
{
    for (unsigned long done = 0; done < count && !m_failed;) {
        const unsigned long piece = std::min(count - done, m_setup.frames);
        // The capture time on the clock of now(): the one place where a
        // frame's grid place becomes a time again.
        const double captured =
            m_originSeconds + static_cast<double>(index + static_cast<int64_t>(done)) / m_setup.rate;
        if (m_running && !m_callback(frames + done * m_setup.channels, nullptr, piece, captured)) {
            stopBecause("its reader asked for no more");
        }
        done += piece;
    }
}

void ServerStream::readable(pa_stream* s, size_t, void* r)
{
    runInRealTime();
    Reader* reader = static_cast<Reader*>(r);
    ServerStream* stream = reader->owner;
    const size_t frameBytes = stream->m_setup.channels * sizeof(float);
    const ClockReading arrived = readClock();
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        const unsigned long frames = static_cast<unsigned long>(bytes / frameBytes);
        if (stream->m_running) {
            reader->dating->received(static_cast<const float*>(data), frames, arrived);
        } else {
            reader->dating->passed(frames);
        }
        pa_stream_drop(s);
    }
    if (reader->dating->holding()) {
        stream->askTiming(*reader);
    }
}

void ServerStream::writable(pa_stream* s, size_t bytes, void* self)
{
    runInRealTime();
    ServerStream* stream = static_cast<ServerStream*>(self);
    const Setup& setup = stream->m_setup;
    const size_t frameBytes = setup.channels * sizeof(float);
    while (bytes >= frameBytes) {
        void* buffer = nullptr;
        size_t size = bytes;
        if (pa_stream_begin_write(s, &buffer, &size) < 0 || buffer == nullptr) {
            return;
        }
        const unsigned long frames = std::min<unsigned long>(std::min(size, bytes) / frameBytes, setup.frames);
        if (frames == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        float* output = static_cast<float*>(buffer);
        bool go = true;
        if (stream->m_running) {
            go = stream->m_callback(nullptr, output, frames, 0.0);
        } else {
            std::fill(output, output + frames * setup.channels, 0.0f);
        }
        pa_stream_write(s, buffer, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= frames * frameBytes;
        if (!go) {
            stream->stopBecause("its player asked for no more");
            return;
        }
    }
}

}  // namespace PlatformAudio
