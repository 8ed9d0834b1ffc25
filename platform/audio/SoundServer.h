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
