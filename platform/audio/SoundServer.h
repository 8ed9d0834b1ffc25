// One connection of the process to the PulseAudio sound server (libpulse with
// its threaded main loop): the server's sinks and sources, its default sink,
// modules, and a watch of its changes.
//
// The server is the one libpulse finds by itself ($PULSE_SERVER, else the
// user's runtime folder); it is never started. The connection is made on first
// use and made again after it was lost. Calls block until the server answered,
// kAnswerSeconds at most (or less, see AnswerLimit), and must not be made from
// the change handler.
#pragma once

#include <pulse/def.h>
#include <pulse/mainloop-api.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/SoundClock.h"
#include "platform/audio/SoundDating.h"
#include "platform/audio/SoundSplice.h"
#include "platform/audio/SoundTimeline.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

namespace PlatformAudio {

struct ServerDevice {
    std::string name;
    uint32_t channels = 0;
    // A source that is the monitor of a sink.
    bool monitor = false;
};

// What the server has at one moment.
struct ServerState {
    bool connected = false;
    std::vector<ServerDevice> sinks;
    std::vector<ServerDevice> sources;
    std::string defaultSink;
    std::string defaultSource;

    // Sinks and sources that are not monitors.
    unsigned deviceCount() const;
    bool hasSink(const std::string& name) const;
    bool hasSource(const std::string& name) const;
};

// A sink with what tells who made it.
struct ServerSink {
    std::string name;
    uint32_t index = 0;
    // The module that made it; PA_INVALID_INDEX for none.
    uint32_t ownerModule = 0;
    // The sink's properties the recorder reads: the outputs that stood
    // behind a recorder's loop-back sink when it was made, nearest first
    // (kPreviousOutputProperty).
    std::vector<std::string> previousOutputs;
};

// A playing stream.
struct ServerSinkInput {
    uint32_t index = 0;
    uint32_t sink = 0;  // the index of its sink
    bool corked = false;
};

// What the server has at one moment, with the streams and the clients.
struct ServerDetails {
    bool connected = false;
    std::string defaultSink;
    std::vector<ServerSink> sinks;
    std::vector<ServerSinkInput> sinkInputs;
    // The process ids that the server's clients of the given application
    // name report.
    std::vector<std::string> recorderProcessIds;

    const ServerSink* sink(const std::string& name) const;
};

// Recorders of earlier versions recorded the system audio into a null sink of
// their own that they made the default output (a loop-back sink); a killed one
// left it behind, and the clean-up puts it back (putBackLeftovers).
// The property of such a loop-back sink that names the outputs behind it, separated by commas: the default output the
// server had when the sink was made first, and when that was another recorder's loop-back sink, the outputs behind that
// one.
extern const char* const kPreviousOutputProperty;
// The application name under which this process connects.
extern const char* const kRecorderApplicationName;

// Every such loop-back sink is named "ostrel_loopback_<process id>_<n>".
extern const char* const kLoopbackPrefix;
bool isLoopbackSink(const std::string& sink);
// The process id in a loop-back sink's name; empty when there is none.
std::string loopbackOwner(const std::string& sink);
// Whether the sink is a loop-back sink whose recorder still holds a
// connection to the server (every recorder did while its loop-back existed).
bool isLiveLoopback(const ServerDetails& details, const std::string& sink);
// The output that takes a recorder's loop-back sink's place when it goes
// away: the first of the outputs behind it that is still there and is no
// loop-back sink, or one whose recorder still runs; else the first sink that no
// recorder made; empty when there is none.
std::string outputBehind(const ServerDetails& details, const ServerSink& sink);

// How long a call waits for the server's answers at most.
constexpr double kAnswerSeconds = 5.0;

class ServerStream;

class SoundServer {
public:
    // Called on the server's thread with the state before and after every
    // change (devices added or removed, default sink changed, connection
    // lost). Changes that come together are reported once.
    using ChangeHandler = std::function<void(const ServerState& before, const ServerState& after)>;

    static SoundServer& instance();

    // While it lives, the calls of the thread that made it wait for the
    // server until `seconds` from its making at most (an enclosing limit that
    // ends sooner stays).
    class AnswerLimit {
    public:
        explicit AnswerLimit(double seconds);
        ~AnswerLimit();
        AnswerLimit(const AnswerLimit&) = delete;
        AnswerLimit& operator=(const AnswerLimit&) = delete;

    private:
        double m_previousEnd;
        double m_previousSeconds;
    };
    // Why the calling thread's last call got no answer in time ("the sound
    // server did not answer within 5 s"); empty when it did.
    static std::string lastProblem();
    // How long a call that the calling thread makes now may wait for the
    // server: kAnswerSeconds, or what is left of its AnswerLimit when that
    // ends sooner; and the text that says the server did not answer in that
    // time.
    static double secondsToAnswer();
    static std::string noAnswerText(double seconds);

    // Connects unless connected; false with the server's reason otherwise.
    bool connect(std::string* reason = nullptr);
    // The last state seen (not connected before the first connect); it
    // follows the server's changes a moment after they happen.
    ServerState state();
    // The state asked now; not connected when it cannot be asked.
    ServerState freshState();
    // The server's default sink and source, asked now; empty when they cannot
    // be asked.
    std::string defaultSink();
    std::string defaultSource();
    bool setDefaultSink(const std::string& name);
    // The sinks, the playing streams and the clients of the recorder,
    // asked now; not connected when they cannot be asked.
    ServerDetails details();
    bool unloadModule(uint32_t index);

    void setChangeHandler(ChangeHandler handler);

private:
    friend class ServerStream;
    struct Deadline;

    SoundServer();
    ~SoundServer() = delete;

    bool connectLocked(const Deadline& deadline, std::string* reason);
    // Waits (main loop locked) until `done` holds; false when the deadline
    // came first.
    bool waitLocked(const Deadline& deadline, const std::function<bool()>& done);
    // Waits (main loop locked) until the operation is over, cancelling it at
    // the deadline; false when it could not be started or did not succeed.
    bool awaitLocked(const Deadline& deadline, pa_operation* operation);
    // Connects, then runs the operation `start` begins (which reports to
    // the answer it is given) and waits for it: true when the server
    // answered success.
    bool succeeds(const std::function<pa_operation*(void* answer)>& start);
    void disconnectLocked();
    // Reads the whole state synchronously (main loop locked).
    bool readStateLocked(const Deadline& deadline, ServerState* state);
    void startRefresh();
    // A change of the server's devices was heard at `heard`: the refresh
    // that reads it counts from then (or from when the refresh under way is
    // over, a later one from `heard`).
    void changeHeard(ClockReading heard);
    void refreshDone();
    void publish(const ServerState& after);

    static void contextStateChanged(pa_context* context, void* self);
    static void subscribed(pa_context* context, pa_subscription_event_type_t event, uint32_t index, void* self);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    // Guarded by the main loop's lock.
    ServerState m_state;
    int m_refreshesRunning = 0;
    bool m_refreshAgain = false;
    ChangeHandler m_handler;
    // The streams that follow the default output (guarded by the main loop's
    // lock).
    std::vector<ServerStream*> m_following;
    // When the change that the refresh under way reads was heard, and one
    // heard meanwhile.
    ClockReading m_changeHeardAt = 0;
    ClockReading m_laterChangeHeardAt = 0;
    std::mutex m_callMutex;  // one caller at a time sets up the connection
};

// A stream of this process's connection to the server, in place of a
// PortAudio stream on one of the server's devices. Its callback runs on the
// server's thread, in pieces of at most `frames` frames of 32-bit floats, and
// must be short: the connection waits for it. It is opened stopped; once it
// is destroyed its callback runs no more.
//
// A recording stream hands on its sound laid out on the clock of now(): each
// block the server hands on is dated by the server's timing answer that
// follows it (SoundDating) and laid out at its date (SoundTimeline), so the
// callback gets one even stream of frames whose capture times are exact:
// where the server handed nothing on there is silence (said once when it
// lasts SoundTimeline::kSaidGapSeconds or more), what it handed on twice is
// left out, and a device clock that runs apart from now()'s is evened out.
class ServerStream {
public:
    // `input` holds the samples captured (a recording stream), `output` takes
    // the samples to play (a playing stream); `captured` is when the first
    // input frame was captured, on the clock of now(). Returning false stops
    // the stream.
    using Callback = std::function<bool(const float* input, float* output, unsigned long frames, double captured)>;
    struct Setup {
        bool record = true;  // else it plays
        std::string device;  // the source or sink
        unsigned channels = 2;
        double rate = 44100.0;
        unsigned long frames = 2048;
        double latency = 0.1;  // of a playing stream, in seconds
        // False: the server never moves it (it moves others to the default
        // device when the default changes or their own device goes away).
        bool movable = false;
        // A recording of the output the user listens to, the server's
        // default sink, whichever sink that is (`device` is not used). Every
        // sink's monitor is read with a short latency, as any program that
        // records an output reads it (the sink's clients and its being
        // suspended stay as they are), and the recording holds at each moment the sound of the
        // sink that was the default then (SoundSplice): a switch of the
        // default output needs no stream to be opened or moved, so nothing
        // the new output plays is missed.
        bool followDefaultOutput = false;
        // What it carries, in the stream's own messages ("the sound passed
        // through to \"speakers\"").
        std::string description;
    };

    // Null with the reason when it cannot be opened.
    static std::unique_ptr<ServerStream> open(const Setup& setup, Callback callback, std::string* reason);
    ~ServerStream();
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    bool start();
    void stop();
    bool running() const;
    // The clock of the capture times, in seconds.
    static double now();

    // The device it plays to or reads now.
    std::string device() const;

private:
    friend class SoundServer;
    // One stream of the server's that a recording reads: its source, or the
    // monitor of one sink.
    struct Reader;

    ServerStream(const Setup& setup, Callback callback);
    // Main loop locked: makes and connects a stream of the server's that
    // plays; false with the reason when the server refuses it.
    bool connectPlayback(std::string* reason);
    // Main loop locked: a reader of the source (for a sink's monitor, `sink`
    // names the sink), connected; null with the reason when the server
    // refuses it.
    Reader* addReader(const std::string& source, const std::string& sink, std::string* reason);
    void end();
    // On the server's thread: stops the stream and says why.
    void stopBecause(const std::string& why);
    // A reader of that sink's monitor is reading it (it has not ended).
    bool reads(const std::string& sink) const;
    // Main loop locked: a reader for every sink of the state that has none,
    // and the default sink's changes, heard at `heardAt`.
    void followSinks(const ServerState& state, ClockReading heardAt);
    // Main loop locked: the server said something changed at `at`.
    void changeHeard(ClockReading at);
    // The grid frame of the recording's sound at or after a reading.
    int64_t frameAt(ClockReading reading) const;
    // Main loop locked: a new layout of what each reader reads from now on.
    void layOutAfresh();
    void askTiming(Reader& reader);
    // Main loop locked: hands laid-out frames, the first at grid frame
    // `index`, to the callback.
    void handOn(const float* frames, unsigned long count, int64_t index);
    // A reader's sound, laid out.
    void laidOut(Reader& reader, const float* frames, unsigned long count, int64_t index, bool madeUp);
    void readerEnded(Reader& reader);

    static void playStateChanged(pa_stream* stream, void* self);
    static void readerStateChanged(pa_stream* stream, void* reader);
    static void readable(pa_stream* stream, size_t bytes, void* reader);
    static void suspendedChanged(pa_stream* stream, void* reader);
    static void timingAnswered(pa_stream* stream, int success, void* reader);
    static void writable(pa_stream* stream, size_t bytes, void* self);
    static void probe(pa_mainloop_api* api, pa_time_event* event, const struct timeval* at, void* self);

    SoundServer& m_server;
    Setup m_setup;
    Callback m_callback;
    // Guarded by the server's main loop lock.
    pa_stream* m_stream = nullptr;  // of a playing stream
    std::vector<std::unique_ptr<Reader>> m_readers;
    bool m_running = false;
    bool m_failed = false;
    std::string m_device;  // the device it plays to or reads now
    // The origin of the grid its sound is laid out on, and the same on the
    // clock of now().
    ClockReading m_origin = 0;
    double m_originSeconds = 0.0;
    // The recording of the default output: its readers' sound, spliced.
    std::unique_ptr<SoundSplice> m_splice;
    std::string m_defaultSink;
    // When the sinks whose readers ended went away.
    std::map<std::string, ClockReading> m_sinkEndedAt;
    // Asks every reader for its timing now and then also when no sound
    // comes, so that a server that is held up is noticed.
    pa_time_event* m_probe = nullptr;
};

}  // namespace PlatformAudio
