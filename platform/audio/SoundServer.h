// One connection of the process to the PulseAudio sound server (libpulse with
// its threaded main loop): the server's sinks and sources, its default sink,
// modules, and a watch of its changes.
//
// The server is the one libpulse finds by itself ($PULSE_SERVER, else the
// user's runtime folder); it is never started. The connection is made on first
// use and made again after it was lost. Calls block until the server answered
// and must not be made from the change handler.
#pragma once

#include <pulse/def.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
    // The sink's properties the recorder reads.
    std::string previousOutput;  // kPreviousOutputProperty
};

// What the server has at one moment, with the streams and the clients.
struct ServerDetails {
    bool connected = false;
    std::string defaultSink;
    std::vector<ServerSink> sinks;
    // Playing streams: their index and the index of their sink.
    std::vector<std::pair<uint32_t, uint32_t>> sinkInputs;
    // The process ids that the server's clients of the given application
    // name report.
    std::vector<std::string> recorderProcessIds;
};

// The property of a recorder's loop-back sink that names the default output
// the server had when the sink was made.
extern const char* const kPreviousOutputProperty;
// The application name under which this process connects.
extern const char* const kRecorderApplicationName;

class SoundServer {
public:
    // Called on the server's thread with the state before and after every
    // change (devices added or removed, default sink changed, connection
    // lost). Changes that come together are reported once.
    using ChangeHandler = std::function<void(const ServerState& before, const ServerState& after)>;

    static SoundServer& instance();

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
    // Moves a playing stream to the sink; false when it cannot.
    bool moveSinkInput(uint32_t index, const std::string& sink);
    // The module's index, or -1 with a reason.
    int64_t loadModule(const std::string& name, const std::string& arguments, std::string* reason);
    bool unloadModule(uint32_t index);
    // Plays silence with a short latency to the sink until stopKeepingAwake:
    // a sink that no stream asks for a short latency renders (and fills its
    // monitor) only every two seconds. Each call makes a stream of its own;
    // stopKeepingAwake ends one of the sink's.
    bool keepAwake(const std::string& sink);
    void stopKeepingAwake(const std::string& sink);

    void setChangeHandler(ChangeHandler handler);

private:
    SoundServer();
    ~SoundServer() = delete;

    bool connectLocked(std::string* reason);
    // Connects, then runs the operation `start` begins (which reports to
    // the answer it is given) and waits for it: true when the server
    // answered success.
    bool succeeds(const std::function<pa_operation*(void* answer)>& start);
    void disconnectLocked();
    // Reads the whole state synchronously (main loop locked).
    bool readStateLocked(ServerState* state);
    void startRefresh();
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
    std::vector<std::pair<std::string, pa_stream*>> m_awake;
    std::mutex m_callMutex;  // one caller at a time sets up the connection
};

}  // namespace PlatformAudio
