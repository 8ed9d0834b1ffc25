#pragma once

// A private sound server for integration tests.
//
// PulseAudioServer starts a user-mode "pulseaudio -n" of its own (its own
// runtime, home and configuration folders in a temporary folder, no idle
// exit, real-time priority where allowed, the native protocol on a socket in
// that folder, anonymous access)
// with the null sinks asked for, waits until it accepts connections, and
// points this process at it ($PULSE_SERVER) while it lives. The destructor
// ends it by its process id and puts $PULSE_SERVER back. No test ever touches
// a sound server it did not start this way.
//
// The PipeWire kind starts PipeWire instead, as a desktop runs it: the
// pipewire daemon, its session manager (wireplumber) and its PulseAudio
// service (pipewire-pulse) under a D-Bus session of their own
// (dbus-run-session), in one process group with private runtime, home and
// configuration folders; the same null sinks are made through its PulseAudio
// service, whose socket is $XDG_RUNTIME_DIR/pulse/native. Its tones are
// PipeWire's own test tone nodes, made by the pipewire-tone program of the
// build. $OSTREL_TEST_SOUND_SERVER=pipewire makes it the kind of every server
// made with the default options, so that a test program runs once per kind.
//
//   OstrelTest::PulseAudioServer server;            // null sink "speakers"
//   OstrelTest::SinePlayer tone(server, "speakers", 1000.0, 0.5);
//   OstrelTest::SineSource microphone(server, "mic", 500.0, 0.25);
//   ... record ...; server.pactl("get-default-sink");

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace OstrelTest {

class PulseAudioServer {
public:
    enum class Kind {
        PulseAudio,
        PipeWire,  // with pipewire-pulse and wireplumber
    };

    struct Options {
        Kind kind = PulseAudioServer::kindFromEnvironment();
        // Null sinks made at start (float, 44100 Hz, two channels); the first
        // is the default sink and its monitor the default source.
        std::vector<std::string> nullSinks = {"speakers"};
        // False: the default source is left to the server, as on a machine
        // without a microphone; it then follows the default sink, its
        // monitor being the default source whichever sink is the default.
        bool fixedDefaultSource = true;
        double startTimeoutSeconds = 20.0;
        // More of the server processes' environment ("NAME=value").
        std::vector<std::string> environment;
    };

    // PipeWire when $OSTREL_TEST_SOUND_SERVER is "pipewire", else PulseAudio.
    static Kind kindFromEnvironment();

    // Starts the server; throws std::runtime_error when it cannot.
    PulseAudioServer();
    explicit PulseAudioServer(const Options& options);
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    Kind kind() const { return m_options.kind; }
    // "unix:<socket>", the value of $PULSE_SERVER while the server lives.
    const std::string& address() const { return m_address; }
    // The process whose end makes the server go away and whose stop stalls
    // its clients: pulseaudio, or pipewire-pulse (when it ends, the rest of
    // the PipeWire kind's processes are ended with it).
    pid_t pid() const { return m_options.kind == Kind::PipeWire ? m_pulsePid : m_pid; }
    // The processes the server is made of, to stop and continue them all or
    // to kill them all: pulseaudio; or pipewire, pipewire-pulse and
    // wireplumber. Those still there now.
    std::vector<pid_t> serverProcesses() const;

    // Runs pactl against this server and gives back its standard output
    // without the trailing line end.
    std::string pactl(const std::string& arguments) const;
    // A null sink made now (float, 44100 Hz, two channels); returns the
    // module's index, or -1.
    int loadNullSink(const std::string& name) const;
    bool unloadModule(int index) const;
    std::string defaultSink() const { return pactl("get-default-sink"); }

    // Stops the server now (also done by the destructor); for the PipeWire
    // kind, none of its processes is left when it returns.
    void stop();

    // True when the programs of that kind can be found: pulseaudio on the
    // PATH; or pipewire, wireplumber, pipewire-pulse and dbus-run-session, and
    // the build's pipewire-tone.
    static bool available(Kind kind = kindFromEnvironment());

private:
    friend class SinePlayer;
    friend class SineSource;

    void start();
    void startPipeWire();
    void stopPipeWire();
    void pointAtServer();
    bool hasSink(const std::string& name) const;
    // Runs pipewire-tone against this PipeWire server; its exit status, and
    // its output without the trailing line end in *out.
    int pipewireTone(const std::string& arguments, std::string* out) const;

    Options m_options;
    std::string m_folder;
    std::string m_address;
    pid_t m_pid = -1;       // the child started: pulseaudio, or the PipeWire kind's launcher
    pid_t m_pulsePid = -1;  // pipewire-pulse
    bool m_hadPulseServer = false;
    std::string m_previousPulseServer;
    bool m_pointed = false;  // $PULSE_SERVER names the PipeWire kind's server
};

// A sine tone made inside the server itself ("module-sine" into a sink, the
// same on both channels), from construction until stop() or the destructor.
// The server makes it on its own thread, so a busy test process cannot
// starve it: whatever goes missing in a recording was lost by the recorder.
// Integral frequencies only; the amplitude is set through the tone's stream
// volume (the module's own sine is 0.5).
// On PipeWire the tone is a test tone node of the server (a source of its
// own, "ostrel-tone-...", that pulse clients see too), played into the sink
// by a loopback stream of pipewire-pulse ("module-loopback"), which is the
// tone's stream: with no sink named it goes to the default sink and follows
// it, as a program's stream does. The amplitude is the tone node's own
// (its channel volumes); the stream's volume stays at 100 %.
class SinePlayer {
public:
    SinePlayer(const PulseAudioServer& server, const std::string& sink, double hertz, double amplitude);
    ~SinePlayer();
    SinePlayer(const SinePlayer&) = delete;
    SinePlayer& operator=(const SinePlayer&) = delete;

    void stop();
    // False when the tone could not be made.
    bool ok() const { return !m_failed; }
    // Frames of the tone since it began (its length in the server, at 44100
    // frames a second): waiting for it lets the tone reach the sink's
    // listeners.
    long framesPlayed() const;
    // The index of the tone's stream among the server's sink inputs, or -1
    // (on PipeWire its driver column reads "PipeWire", not "module-sine.c").
    int sinkInput() const;

private:
    const PulseAudioServer& m_server;
    int m_module = -1;
    long m_node = -1;  // the PipeWire kind's tone node
    bool m_failed = false;
    std::chrono::steady_clock::time_point m_began;
};

// A microphone made inside the server: a source of its own name
// ("module-sine-source", one channel at 44100 Hz) whose sound is a sine of
// the given integral frequency and amplitude, until stop() or the destructor.
// The recorder finds it as "ALSA:pulse_source_<name>".
// On PipeWire it is a virtual source of that name (a null sink made an
// Audio/Source/Virtual, one channel at 44100 Hz) into which a test tone node
// of the server ("ostrel-tone-...", another source that pulse clients see)
// is linked.
class SineSource {
public:
    SineSource(const PulseAudioServer& server, const std::string& name, double hertz, double amplitude);
    ~SineSource();
    SineSource(const SineSource&) = delete;
    SineSource& operator=(const SineSource&) = delete;

    void stop();
    bool ok() const { return m_module >= 0; }

private:
    const PulseAudioServer& m_server;
    std::string m_name;
    int m_module = -1;
    long m_node = -1;  // the PipeWire kind's tone node
};

// A player of sound that says where it is: sample i (the same on both
// channels) is position value i, a ramp from -0.9 to 0.9 over kPeriod samples
// that starts again; each sample read back from a sink's monitor, or recorded
// from it, tells which sample was played (position()). It plays from this
// process to a sink (the default output, which it follows, when the name is
// empty) with a 20 ms latency, as a program that plays short sounds does, from
// construction until stop() or the destructor.
class PositionPlayer {
public:
    static constexpr long kPeriod = 1L << 20;  // 23.8 s at 44100 Hz

    PositionPlayer(const PulseAudioServer& server, const std::string& sink);
    ~PositionPlayer();
    PositionPlayer(const PositionPlayer&) = delete;
    PositionPlayer& operator=(const PositionPlayer&) = delete;

    void stop();
    bool ok() const { return m_ok.load(); }
    // Frames handed to the server so far.
    long framesWritten() const { return m_frames.load(); }
    static float value(long position);
    // The position of a sample played, modulo kPeriod.
    static long position(float sample);

private:
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_ok{false};
    std::atomic<long> m_frames{0};
};

// What a listener hears on a sink: the sink's monitor read in a thread of its
// own, one channel of floats at 44100 Hz, from construction until stop() or
// the destructor. It asks for no latency of its own (the server's default
// buffering, as a recording program that is not in a hurry asks), so it leaves
// the sink's timing to the sink's other clients; its sound arrives in blocks
// of up to two seconds, but every sample the sink made is in it, in order:
// sample i was made i / 44100 s after the listener began. It stays on the
// sink's monitor whatever the default source becomes.
// A prompt listener asks for its sound every 10 ms instead: the sink then
// renders in blocks that short from the listener's start on (a sink that
// changes from long blocks to short ones may leave out part of a block, so
// the samples of a listener that is not prompt may begin later than it).
// The one channel is the mean of the sink's two, as PulseAudio mixes them
// down; on PipeWire, whose own mix-down is their sum over sqrt(2), the
// listener reads both channels and takes their mean itself.
class SinkListener {
public:
    SinkListener(const PulseAudioServer& server, const std::string& sink, bool prompt = false);
    ~SinkListener();
    SinkListener(const SinkListener&) = delete;
    SinkListener& operator=(const SinkListener&) = delete;

    // Ends the reading; the samples read stay.
    void stop();
    bool ok() const { return m_ok; }
    // The samples read so far.
    std::vector<float> samples() const;
    // The runs of silence (every sample below `threshold` in magnitude, in
    // steps of 10 ms) after the first sound: where each begins and how long it
    // lasts, in seconds.
    struct Silence {
        double at;
        double seconds;
    };
    static std::vector<Silence> silences(const std::vector<float>& samples, float threshold);

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
    bool m_ok = false;
};

}  // namespace OstrelTest
