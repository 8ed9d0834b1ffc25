// Where each sound of the system audio lands: under a private Xvfb and a
// private sound server (PulseAudio, or PipeWire with its PulseAudio service,
// as OSTREL_TEST_SOUND_SERVER says), a player of self-locating sound (each
// frame says which frame of the sound it is) plays to the default output, as
// a program does, and a listener on every output's monitor hears what each
// output played and when. The recorder records the screen and the system
// audio while the user switches the output, unplugs it, the sound server is
// held up, or a pause is answered late; then every 20 ms of the WAV file is
// located in what was played: it must lie at the time it was played (within
// one screen frame), nothing played while the recording ran may be missing
// (beyond a few milliseconds at a switch), nothing may come twice or be made
// up, the pauses leave out what was played while paused, and the WAV file
// lasts as long as the screen movie.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/BusyCores.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Command.h"
#include "tests/support/Files.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 44100.0;
// The screen's frames a second: one frame (50 ms) is the margin of a sound's
// place.
constexpr int kFps = 20;
constexpr double kFrame = 1.0 / kFps;
// Frame p of the self-locating sound (the same on both channels): a ramp
// that starts again every kPeriod frames (95 s), never near silence.
constexpr long kPeriod = 1L << 22;

float frameValue(long p)
{
    return static_cast<float>(0.3 + 0.6 * static_cast<double>(p % kPeriod) / kPeriod);
}

// Which frame of the sound a value is (modulo kPeriod); -1 for silence.
double frameOf(float value)
{
    return value < 0.15f ? -1.0 : (static_cast<double>(value) - 0.3) / 0.6 * kPeriod;
}

double now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// A thread of its own running a libpulse main loop connected to the server.
class PulseClient {
public:
    explicit PulseClient(const std::string& address, const char* name)
        : m_address(address), m_name(name), m_loop(pa_threaded_mainloop_new())
    {
        pa_threaded_mainloop_start(m_loop);
    }
    virtual ~PulseClient()
    {
        pa_threaded_mainloop_stop(m_loop);
        if (m_context != nullptr) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        pa_threaded_mainloop_free(m_loop);
    }
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

protected:
    // Connects (main loop locked); false when the server refuses.
    bool connectLocked()
    {
        if (m_context != nullptr) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
        }
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), m_name);
        pa_context_set_state_callback(
            m_context,
            [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
            m_loop);
        if (pa_context_connect(m_context, m_address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) &&
               pa_context_get_state(m_context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(m_loop);
        return pa_context_get_state(m_context) == PA_CONTEXT_READY;
    }

    std::string m_address;
    const char* m_name;
    pa_threaded_mainloop* m_loop;
    pa_context* m_context = nullptr;
};

// What the outputs played: a listener on each output's monitor that asks for
// its sound every 10 ms, each block dated by when it arrived (frame j of a
// block of n frames that arrived at A was played at A - (n - j) / 44100), or
// earlier where a block read soon after it says so (see heard()). A block
// that a server held up hands on at once when it goes on is thus dated by
// when it came.
class PlayedSound : public PulseClient {
public:
    PlayedSound(const OstrelTest::PulseAudioServer& server, const std::vector<std::string>& sinks)
        : PulseClient(server.address(), "ostrel-test-played")
    {
        pa_threaded_mainloop_lock(m_loop);
        if (connectLocked()) {
            for (const std::string& sink : sinks)
                listen(sink);
        }
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~PlayedSound() override
    {
        pa_threaded_mainloop_lock(m_loop);
        for (auto& listener : m_listeners)
            if (listener->stream != nullptr) {
                pa_stream_set_read_callback(listener->stream, nullptr, nullptr);
                pa_stream_disconnect(listener->stream);
                pa_stream_unref(listener->stream);
            }
        pa_threaded_mainloop_unlock(m_loop);
    }

    // When each frame of the self-locating sound (by its place, modulo
    // kPeriod) was first heard on any output; below zero for frames never
    // heard. Only frames that go on from the one before count (where the
    // sound steps, from silence say, a resampling on the way rings, and
    // its few samples say nothing of any frame).
    std::vector<double> heard() const
    {
        std::vector<double> at(kPeriod, -1.0);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& listener : m_listeners) {
            const std::vector<Block>& blocks = listener->blocks;
            // A block read late (this process was busy) ends earlier than
            // it arrived: the monitor's frames follow one another, so the
            // end of each block lies no later than any block read within
            // half a second after it says, less the frames between.
            std::vector<double> ends(blocks.size());
            double frames = 0.0;
            std::vector<double> endFrame(blocks.size());
            for (size_t b = 0; b < blocks.size(); ++b) {
                frames += static_cast<double>(blocks[b].values.size());
                endFrame[b] = frames;
            }
            for (size_t b = 0; b < blocks.size(); ++b) {
                ends[b] = blocks[b].arrived;
                for (size_t c = b + 1; c < blocks.size() && blocks[c].arrived < blocks[b].arrived + 0.5; ++c)
                    ends[b] = std::min(ends[b], blocks[c].arrived - (endFrame[c] - endFrame[b]) / kRate);
            }
            double before = -1.0;
            for (size_t b = 0; b < blocks.size(); ++b) {
                const Block& block = blocks[b];
                for (size_t j = 0; j < block.values.size(); ++j) {
                    const double p = frameOf(block.values[j]);
                    const bool goesOn = p >= 0.0 && before >= 0.0 && std::fabs(p - before - 1.0) <= 2.0;
                    before = p;
                    if (!goesOn)
                        continue;
                    const long place = std::lround(p) % kPeriod;
                    const double when = ends[b] - static_cast<double>(block.values.size() - j) / kRate;
                    if (at[place] < 0.0 || when < at[place])
                        at[place] = when;
                }
            }
        }
        return at;
    }

    // The longest time in which the server handed nothing on to the
    // listeners (the server itself was held up), of those that meet the
    // stretch [from, to] of the clock.
    double longestSilenceOfTheServer(double from, double to) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        double longest = 0.0;
        for (const auto& listener : m_listeners)
            for (size_t b = 1; b < listener->blocks.size(); ++b) {
                const double begin = listener->blocks[b - 1].arrived, end = listener->blocks[b].arrived;
                if (end >= from && begin <= to)
                    longest = std::max(longest, end - begin);
            }
        return longest;
    }

private:
    struct Block {
        double arrived;
        std::vector<float> values;  // the first channel
    };
    struct Listener {
        PlayedSound* owner;
        pa_stream* stream = nullptr;
        std::vector<Block> blocks;
    };

    void listen(const std::string& sink)
    {
        auto listener = std::make_unique<Listener>();
        listener->owner = this;
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
        listener->stream = pa_stream_new(m_context, "played", &format, nullptr);
        pa_stream_set_read_callback(listener->stream, readable, listener.get());
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
        pa_stream_connect_record(listener->stream, (sink + ".monitor").c_str(), &attributes,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY));
        m_listeners.push_back(std::move(listener));
    }

    static void readable(pa_stream* s, size_t, void* self)
    {
        // The listeners' thread runs in real time where the system allows
        // it, as the sound server's own threads and the recorder's do: a
        // loop that spins on every core must not hold up the reference the
        // recording is measured against.
        static thread_local bool inRealTime = [] {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
            return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }();
        (void)inRealTime;
        Listener* listener = static_cast<Listener*>(self);
        const double arrived = now();
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            Block block{arrived, std::vector<float>(bytes / 8, 0.0f)};
            if (data != nullptr)
                for (size_t i = 0; i < block.values.size(); ++i)
                    block.values[i] = static_cast<const float*>(data)[2 * i];
            {
                std::lock_guard<std::mutex> lock(listener->owner->m_mutex);
                listener->blocks.push_back(std::move(block));
            }
            pa_stream_drop(s);
        }
    }

    mutable std::mutex m_mutex;  // guards the listeners' blocks
    std::vector<std::unique_ptr<Listener>> m_listeners;
};

// A program that plays the self-locating sound to the default output (and
// follows it as the server moves it), asking for a 20 ms latency; when its
// stream ends (its output went away without another, or the server dropped
// it) it plays on in a new one, from where it was.
class RampPlayer : public PulseClient {
public:
    explicit RampPlayer(const OstrelTest::PulseAudioServer& server) : PulseClient(server.address(), "ostrel-test-ramp")
    {
        pa_threaded_mainloop_lock(m_loop);
        m_ok = connectLocked() && open();
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~RampPlayer() override
    {
        pa_threaded_mainloop_lock(m_loop);
        drop();
        pa_threaded_mainloop_unlock(m_loop);
    }
    bool ok() const { return m_ok; }
    long played() const { return m_next.load(); }

private:
    bool open()
    {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
        m_stream = pa_stream_new(m_context, "ramp", &format, nullptr);
        if (m_stream == nullptr)
            return false;
        pa_stream_set_write_callback(m_stream, writable, this);
        pa_stream_set_state_callback(m_stream, changed, this);
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &format));
        attributes.prebuf = attributes.minreq = attributes.fragsize = static_cast<uint32_t>(-1);
        return pa_stream_connect_playback(m_stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >=
               0;
    }
    void drop()
    {
        if (m_stream == nullptr)
            return;
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }
    static void writable(pa_stream* s, size_t bytes, void* self)
    {
        // In real time where the system allows it, as a player's thread is:
        // a loop that spins on every core must not starve what is played.
        static thread_local bool inRealTime = [] {
            sched_param param{};
            param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
            return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        }();
        (void)inRealTime;
        RampPlayer* player = static_cast<RampPlayer*>(self);
        std::vector<float> frames(bytes / 4);
        long next = player->m_next.load();
        for (size_t i = 0; i + 1 < frames.size(); i += 2, ++next)
            frames[i] = frames[i + 1] = frameValue(next);
        if (pa_stream_write(s, frames.data(), frames.size() / 2 * 8, nullptr, 0, PA_SEEK_RELATIVE) == 0)
            player->m_next = next;
    }
    static void changed(pa_stream* s, void* self)
    {
        RampPlayer* player = static_cast<RampPlayer*>(self);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)) && pa_context_get_state(player->m_context) == PA_CONTEXT_READY) {
            player->drop();
            player->open();
        }
    }

    pa_stream* m_stream = nullptr;
    std::atomic<long> m_next{0};
    bool m_ok = false;
};

// Holds one thread of another process (found by its name) stopped while it
// lives, as a busy machine may hold it.
class HeldThread {
public:
    HeldThread(pid_t pid, const std::string& name)
    {
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string named;
            std::getline(comm, named);
            if (named == name)
                m_tid = std::stoi(task.path().filename().string());
        }
        if (m_tid <= 0 || ptrace(PTRACE_SEIZE, m_tid, nullptr, nullptr) != 0)
            return;
        int status = 0;
        m_held = ptrace(PTRACE_INTERRUPT, m_tid, nullptr, nullptr) == 0 && waitpid(m_tid, &status, __WALL) == m_tid;
    }
    ~HeldThread() { release(); }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    bool held() const { return m_held; }
    void release()
    {
        if (m_tid > 0)
            ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
        m_tid = -1;
        m_held = false;
    }

private:
    pid_t m_tid = -1;
    bool m_held = false;
};

// The first channel of a WAV file of float stereo at 44100 Hz.
std::vector<float> wavLeft(const std::string& path)
{
    const std::string bytes =
        OstrelTest::run("sox " + OstrelTest::shellQuoted(path) + " -t f32 -c 1 - remix 1 2>/dev/null");
    std::vector<float> left(bytes.size() / sizeof(float));
    std::memcpy(left.data(), bytes.data(), left.size() * sizeof(float));
    return left;
}

// One recording of the screen and the system audio, driven over standard
// input; a marker after every start and resume ties the recorded time to the
// clock.
class Recording {
public:
    // `env`: more of the recorder's environment.
    Recording(const std::string& dir, const std::string& display, const std::vector<std::string>& env = {})
        : m_dir(dir), m_errors(dir + "/errors"),
          m_child(OstrelTest::withStandardErrorTo(m_errors, {OstrelTest::builtProgram("quorbin"), "--screen", "-w",
                                                             "320", "-h", "240", "-F", std::to_string(kFps), "-f",
                                                             dir + "/out", "-n", "placed", "-b", "--systemAudio",
                                                             "--recoveryDirectoryPath", dir + "/recovery"}),
                  withDisplay(display, dir, env))
    {
    }
    bool prepare() { return m_child.send("prepare\n") && m_child.waitForLine("%prepared", 60); }
    bool start() { return command("start", "%running") && mark(); }
    bool pause() { return command("pause", "%paused") && markPause(); }
    bool resume() { return command("resume", "%running") && mark(); }
    bool stop() { return command("stop", "%stopped", 60) && m_child.wait() == 0; }
    // Sends the pause only; `answered` tells when it is answered.
    bool askPause()
    {
        m_sent = now();
        m_stretches.back().second = m_sent;
        return m_child.send("pause\n");
    }
    bool answered(double seconds) { return m_child.waitForLine("%paused", seconds); }
    double sent() const { return m_sent; }
    pid_t pid() const { return m_child.pid(); }
    std::string said() const { return OstrelTest::readFile(m_errors) + m_child.output(); }
    std::string folder() const { return m_dir + "/out/placed/"; }

    // The clock's time of a moment of the recorded time: each stretch runs
    // on from where its marker (read a moment after the stretch began) was.
    double timeOf(double recorded) const
    {
        const std::vector<double> at = cuts();
        size_t stretch = 0;
        for (size_t i = 0; i < at.size(); ++i)
            if (at[i] <= recorded)
                stretch = i + 1;
        return m_marks[stretch].sent + (recorded - m_marks[stretch].recorded);
    }
    // Where each pause cut the recorded time: the recorded time of the pause
    // where a marker told it, else where the next stretch's marker puts it.
    std::vector<double> cuts() const
    {
        std::vector<double> at;
        for (size_t i = 0; i + 1 < m_marks.size(); ++i) {
            const auto it = m_pausedAt.find(i);
            at.push_back(it != m_pausedAt.end()
                             ? it->second
                             : m_marks[i + 1].recorded - (m_marks[i + 1].sent - m_stretches[i + 1].first));
        }
        return at;
    }
    // The stretches the recording ran, on the clock: from each start or
    // resume to the next pause or stop, as sent.
    const std::vector<std::pair<double, double>>& stretches() const { return m_stretches; }
    // For each stretch, when the recorder's answer to its start or resume
    // was read: the recorder began the stretch between the sending and then.
    const std::vector<double>& begunBy() const { return m_begunBy; }
    // When the recorder took the pause that ended stretch `i`, on the clock,
    // as far as the recorded times of its pause and of the stretch's marker
    // tell (the marker was read between its sending and its answer; each
    // recorded time is cut to a millisecond); false when the pause was not
    // marked.
    bool pauseTaken(size_t i, double* earliest, double* latest) const
    {
        const auto it = m_pausedAt.find(i);
        if (it == m_pausedAt.end() || i >= m_marks.size())
            return false;
        const double ran = it->second - m_marks[i].recorded;
        *earliest = std::max(m_stretches[i].second, m_marks[i].sent + ran - 0.001);
        *latest = m_marks[i].answered + ran + 0.001;
        return true;
    }

private:
    static std::vector<std::string> withDisplay(const std::string& display, const std::string& dir,
                                                std::vector<std::string> env)
    {
        env.push_back("DISPLAY=" + display);
        env.push_back("TMPDIR=" + dir);
        return env;
    }
    bool command(const std::string& word, const std::string& answer, double seconds = 30)
    {
        m_sent = now();
        if (word == "pause" || word == "stop")
            m_stretches.back().second = m_sent;
        if (word == "start" || word == "resume")
            m_stretches.emplace_back(m_sent, 1e300);
        if (!m_child.send(word + "\n") || !m_child.waitForLine(answer, seconds))
            return false;
        if (word == "start" || word == "resume")
            m_begunBy.push_back(now());
        return true;
    }
    // A marker sent: when it was sent (clock), the recorded time it was given
    // and when its answer was read (clock).
    struct Mark {
        double sent = 0.0;
        double recorded = 0.0;
        double answered = 0.0;
    };
    bool marker(Mark* mark)
    {
        const size_t before = m_child.lines().size();
        mark->sent = now();
        if (!m_child.send("marker\n"))
            return false;
        for (int i = 0; i < 500; ++i) {
            m_child.waitForLine("\x01", 0.01);
            for (size_t l = before; l < m_child.lines().size(); ++l)
                if (m_child.lines()[l].rfind("%marker ", 0) == 0) {
                    mark->answered = now();
                    mark->recorded = std::stod(m_child.lines()[l].substr(8)) / 1000.0;
                    return true;
                }
        }
        return false;
    }
    bool mark()
    {
        Mark mark;
        if (!marker(&mark))
            return false;
        m_marks.push_back(mark);
        return true;
    }
    // A marker while paused is given the recorded time at which the pause
    // was taken.
    bool markPause()
    {
        Mark mark;
        if (!marker(&mark))
            return false;
        m_pausedAt[m_stretches.size() - 1] = mark.recorded;
        return true;
    }

    std::string m_dir;
    std::string m_errors;
    OstrelTest::ChildProcess m_child;
    double m_sent = 0.0;
    std::vector<Mark> m_marks;            // one after each start and resume
    std::map<size_t, double> m_pausedAt;  // for a stretch, the recorded time of its pause
    std::vector<std::pair<double, double>> m_stretches;
    std::vector<double> m_begunBy;
};

// When frame p of the sound was played, from what the outputs played (see
// PlayedSound::heard); below zero if never. Resampled on the way (a PipeWire
// graph runs at 48000 Hz), a frame may read as its neighbour.
double whenPlayed(const std::vector<double>& heard, long p)
{
    double at = -1.0;
    for (long near = p - 2; near <= p + 2 && at < 0.0; ++near)
        at = heard[static_cast<size_t>((near % kPeriod + kPeriod) % kPeriod)];
    return at;
}

// When the first frame heard from p on (`step` 1) or from p back (`step` -1),
// within a few frames, was played; below zero if none was.
double whenHeardFrom(const std::vector<double>& heard, long p, long step)
{
    for (long k = 0; k < 4; ++k) {
        const double at = heard[static_cast<size_t>(((p + step * k) % kPeriod + kPeriod) % kPeriod)];
        if (at >= 0.0)
            return at;
    }
    return -1.0;
}

// The recording's WAV file against what was played: what went wrong, or empty.
// `exempt` are stretches of the clock in which what was played may be missing
// from the recording, and what the recording holds need not lie where it was
// played (a stall of the sound server and the half second after it, in which
// the server catches up: it hands on at once what it would have played
// meanwhile, PipeWire's service for a while in bursts, and no date of that
// sound is sure); everything recorded must still have been played.
std::string placementProblems(const Recording& recording, const PlayedSound& played,
                              const std::vector<std::pair<double, double>>& exempt = {})
{
    std::ostringstream problems;
    auto exempted = [&](double t) {
        return std::any_of(exempt.begin(), exempt.end(), [&](const auto& e) { return t >= e.first && t < e.second; });
    };
    const std::vector<float> wav = wavLeft(recording.folder() + "audiotrack0.wav");
    const double screen = OstrelTest::streamDuration(recording.folder() + "screen.mov", "v:0");
    const double wavSeconds = static_cast<double>(wav.size()) / kRate;
    if (std::fabs(wavSeconds - screen) > 0.05)
        problems << "the WAV file lasts " << wavSeconds << " s, the screen movie " << screen << " s; ";
    const std::vector<double> heard = played.heard();
    // Every 20 ms of the WAV file: which frames of the sound it holds, and
    // when they were played.
    const size_t block = 882;
    // The frames of the sound the WAV file holds: each sample that goes on
    // from its neighbour (the few samples where the resampling rings at a
    // step, from silence to sound, say nothing of any frame).
    std::vector<char> inWav(kPeriod, 0);
    std::vector<double> places(wav.size());
    for (size_t i = 0; i < wav.size(); ++i)
        places[i] = frameOf(wav[i]);
    for (size_t i = 1; i < wav.size(); ++i)
        if (places[i] >= 0.0 && places[i - 1] >= 0.0 && std::fabs(places[i] - places[i - 1] - 1.0) <= 2.0) {
            inWav[static_cast<size_t>(std::lround(places[i]) % kPeriod)] = 1;
            inWav[static_cast<size_t>(std::lround(places[i - 1]) % kPeriod)] = 1;
        }
    long previous = -1;
    int misplaced = 0, unheard = 0, backwards = 0;
    for (size_t at = 0; at + block <= wav.size(); at += block) {
        std::vector<double> starts;  // where the piece starts by each sample
        for (size_t i = at; i < at + block; ++i)
            if (places[i] >= 0.0)
                starts.push_back(places[i] - static_cast<double>(i - at));
        if (starts.size() < block / 2)
            continue;  // silence (or mostly)
        std::vector<double> sorted = starts;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double middle = sorted[sorted.size() / 2];
        // A piece that holds a cut (a pause, or the silence of a switch)
        // tells no one place; its frames are checked as played all the same.
        const size_t agree = static_cast<size_t>(
            std::count_if(starts.begin(), starts.end(), [&](double p) { return std::fabs(p - middle) <= 3.0; }));
        if (agree < block * 8 / 10)
            continue;
        // The piece's place: that of its middle sample that agrees.
        size_t mid = at + block / 2;
        while (mid < at + block &&
               !(places[mid] >= 0.0 && std::fabs(places[mid] - static_cast<double>(mid - at) - middle) <= 3.0))
            ++mid;
        if (mid == at + block)
            continue;
        const long first = std::lround(places[mid]);
        const double recorded = static_cast<double>(mid) / kRate;
        const double playedAt = whenPlayed(heard, first);
        if (playedAt < 0.0) {
            if (++unheard <= 3)
                problems << "frame " << first << " at " << recorded << " s of the WAV was never played; ";
            continue;
        }
        // Sound placed before it was played is wrong also where it may
        // come late.
        const double off = recording.timeOf(recorded) - playedAt;
        if (std::fabs(off) > kFrame && (off < 0.0 || !exempted(recording.timeOf(recorded))) && ++misplaced <= 5)
            problems << "the sound at " << recorded << " s of the WAV was played " << off << " s earlier; ";
        if (previous >= 0 && first < previous && ++backwards <= 3)
            problems << "the sound at " << recorded << " s of the WAV comes again (frame " << first << " after "
                     << previous << "); ";
        previous = first;
    }
    if (misplaced > 5)
        problems << misplaced << " pieces misplaced in all; ";
    // What was played while the recording ran is in the WAV file, but for a
    // few milliseconds beside each command (a command is read a moment after
    // it is written) and in the exempt stretches.
    const double edge = 0.03;
    // Each run of played frames that the WAV file lacks: when it began and
    // how much sound it holds (a run may span a moment where no output
    // played anything, as when the server moves the player to another
    // output, which counts for nothing).
    std::vector<std::pair<double, double>> missing;  // clock time, seconds of sound
    double missingFrom = -1.0;
    long missingFrames = 0;
    std::vector<std::pair<double, long>> byTime;
    for (long p = 0; p < kPeriod; ++p)
        if (heard[static_cast<size_t>(p)] >= 0.0)
            byTime.emplace_back(heard[static_cast<size_t>(p)], p);
    std::sort(byTime.begin(), byTime.end());
    auto running = [&](double t) {
        for (const auto& [from, to] : recording.stretches())
            if (t > from + edge && t < to - edge)
                return true;
        return false;
    };
    auto endMissing = [&]() {
        if (missingFrom >= 0.0)
            missing.emplace_back(missingFrom, static_cast<double>(missingFrames) / kRate);
        missingFrom = -1.0;
        missingFrames = 0;
    };
    for (const auto& [t, p] : byTime) {
        const bool wanted = running(t) && !exempted(t);
        if (wanted && !inWav[static_cast<size_t>(p)]) {
            if (missingFrom < 0.0)
                missingFrom = t;
            ++missingFrames;
        } else {
            endMissing();
        }
        // A frame played while paused must not be in the WAV file.
        const bool paused = !running(t) && t > recording.stretches().front().first + edge &&
                            std::none_of(recording.stretches().begin(), recording.stretches().end(),
                                         [&](const auto& s) { return t >= s.first - edge && t < s.second + edge; });
        if (paused && inWav[static_cast<size_t>(p)] && t < recording.stretches().back().second) {
            problems << "frame " << p << " played at " << t << " while paused is in the WAV file; ";
            break;
        }
    }
    endMissing();
    for (const auto& [at, length] : missing)
        if (length > 0.02)
            problems << length << " s played from " << at - recording.stretches().front().first << " s is missing; ";
    return problems.str();
}

// The frames of silence that a server of this kind may hand on in the place
// of sound (see breaks): a cycle of PipeWire's graph, 512 frames at 48 kHz,
// and the frames on either side of it that the resampling on the way blurs
// into silence (the recorder's filter spans 16 frames, the server's about as
// many).
long serverZeros(const OstrelTest::PulseAudioServer& sound)
{
    return sound.kind() == OstrelTest::PulseAudioServer::Kind::PipeWire ? std::lround(512 * kRate / 48000.0) + 32 : 0;
}

// Where the WAV file's sound does not go on from the sound before it (a
// pause's cut, or a skip or a repeat of more than 5 ms): the frame before and
// the frame after. Silence between two pieces of sound is nothing: sound that
// goes on after it from where it stopped is no break (what was played
// meanwhile and is missing is told apart). A sample that rings at a step
// (from silence to sound) and does not go on from its neighbour takes a
// frame's place but tells nothing. Nor is a skip over frames that no output
// played (a player that falls behind on a busy machine skips them itself).
// Nor, on PipeWire, is silence that stands in the place of at most
// `serverZeros` frames: now and then PipeWire hands a stream that records a
// monitor a cycle of its graph (512 frames at 48 kHz) as zeros while the
// sink's other monitor streams get its sound (seen in the very samples the
// recorder received, the frames after going on in their place); the
// recording keeps that silence where it came.
std::vector<std::pair<long, long>> breaks(const std::vector<float>& wav, const std::vector<double>& heard,
                                          long serverZeros)
{
    auto playedBetween = [&](long from, long to) {
        for (long p = from + 3; p < to - 3; ++p)
            if (heard[static_cast<size_t>(p % kPeriod)] >= 0.0)
                return true;
        return to < from;
    };
    std::vector<std::pair<long, long>> found;
    double last = -1.0;  // the last sample that went on from its neighbour
    long since = 0;      // sound samples since it
    long silent = 0;     // silent samples since it
    for (size_t i = 1; i < wav.size(); ++i) {
        const double p = frameOf(wav[i]), before = frameOf(wav[i - 1]);
        if (p < 0.0) {
            ++silent;
            continue;
        }
        ++since;
        if (before < 0.0 || std::fabs(p - before - 1.0) > 2.0)
            continue;
        const bool zerosInPlace =
            silent <= serverZeros && std::fabs(p - last - static_cast<double>(since + silent)) <= 3.0;
        if (last >= 0.0 && std::fabs(p - last - static_cast<double>(since)) > 220.0 && !zerosInPlace &&
            playedBetween(std::lround(last), std::lround(p))) {
            found.emplace_back(std::lround(last), std::lround(p));
        }
        last = p;
        since = 0;
        silent = 0;
    }
    return found;
}

// Silence in the WAV file where sound was played: each run of silence of
// more than `longest` seconds between its first and last sound across which
// the WAV file's time differs from the time that passed as the frames on
// either side of it were played by more than `longest` (silence put in, or
// sound left out with it). A player that falls behind, or the server as it
// moves the player at a switch of the output, leaves silence in what is
// played, which the recording keeps; and where the server itself was held
// up, it handed nothing on (to the listeners neither), and the listeners
// may have been handed the frame before the silence only with the one after
// it: silence as long as that is no fault. What went wrong, or empty.
std::string silenceProblems(const Recording& recording, const PlayedSound& played, double longest = 0.005)
{
    const std::vector<float> wav = wavLeft(recording.folder() + "audiotrack0.wav");
    const std::vector<double> heard = played.heard();
    // The samples that go on from the one before (where the sound steps, from
    // silence say, a resampling on the way rings, and its few samples say
    // nothing of any frame).
    std::vector<double> places(wav.size(), -1.0);
    for (size_t i = 1; i < wav.size(); ++i) {
        const double p = frameOf(wav[i]), q = frameOf(wav[i - 1]);
        if (p >= 0.0 && q >= 0.0 && std::fabs(p - q - 1.0) <= 2.0)
            places[i] = p;
    }
    std::ostringstream problems;
    int told = 0;
    long lastGood = -1;
    size_t run = 0;
    const std::vector<double> cuts = recording.cuts();
    for (size_t i = 0; i < wav.size(); ++i) {
        if (frameOf(wav[i]) < 0.0) {
            ++run;
            continue;
        }
        if (places[i] < 0.0)
            continue;
        const double seconds = static_cast<double>(run) / kRate;
        // Silence beside a pause's cut (the outputs played silence as the
        // recording paused or resumed) spans the pause; the cut is checked
        // on its own.
        const bool acrossACut = std::any_of(cuts.begin(), cuts.end(), [&](double cut) {
            return cut > static_cast<double>(lastGood) / kRate - 0.002 && cut < static_cast<double>(i) / kRate + 0.002;
        });
        if (lastGood >= 0 && seconds > longest && !acrossACut) {
            const double from = whenPlayed(heard, std::lround(places[static_cast<size_t>(lastGood)]));
            const double to = whenPlayed(heard, std::lround(places[i]));
            const double inWav = static_cast<double>(static_cast<long>(i) - lastGood) / kRate;
            const double at = recording.timeOf(static_cast<double>(lastGood) / kRate);
            const double held = played.longestSilenceOfTheServer(at - 0.05, at + inWav + 0.05);
            if (from >= 0.0 && to >= 0.0 && std::fabs(inWav - (to - from)) > std::max(longest, held) && ++told <= 5)
                problems << seconds * 1000.0 << " ms of silence at " << static_cast<double>(i - run) / kRate
                         << " s of the WAV spans " << inWav * 1000.0 << " ms where " << (to - from) * 1000.0
                         << " ms were played; ";
        }
        lastGood = static_cast<long>(i);
        run = 0;
    }
    return problems.str();
}

// Each silence of half a second or more that the server left (it handed the
// listeners nothing for that long) in a run of silence of the WAV file is
// said on standard error with its length ("... for 1.23 s"); what is not, or
// empty. (Silence the outputs played, nothing playing to them, is no
// server's silence.)
std::string unsaidSilences(const Recording& recording, const PlayedSound& played)
{
    const std::vector<float> wav = wavLeft(recording.folder() + "audiotrack0.wav");
    std::vector<double> said;
    const std::string text = recording.said();
    for (size_t at = text.find("handed nothing on for "); at != std::string::npos;
         at = text.find("handed nothing on for ", at + 1))
        said.push_back(std::atof(text.c_str() + at + 22));
    std::ostringstream problems;
    size_t first = 0;
    while (first < wav.size() && frameOf(wav[first]) < 0.0)
        ++first;
    size_t run = 0;
    for (size_t i = first; i <= wav.size(); ++i) {
        if (i < wav.size() && frameOf(wav[i]) < 0.0) {
            ++run;
            continue;
        }
        const double seconds = static_cast<double>(run) / kRate;
        const double from = recording.timeOf(static_cast<double>(i - run) / kRate);
        run = 0;
        if (seconds < 0.5)
            continue;
        const double held = played.longestSilenceOfTheServer(from, from + seconds);
        if (held < 0.5)
            continue;
        const auto it =
            std::find_if(said.begin(), said.end(), [&](double s) { return std::fabs(s - held) <= 0.15 + 0.05 * held; });
        if (it == said.end())
            problems << "the server's " << held << " s of silence in " << seconds << " s of silence at "
                     << static_cast<double>(i) / kRate - seconds << " s of the WAV is not said; ";
        else
            said.erase(it);
    }
    return problems.str();
}

// One break in the WAV file for each pause, from what was played as it was
// asked for to what was played as the resume was, each within `within`
// seconds (a screen frame); no other. The recorder pauses and resumes when it
// takes the command, which on a busy machine can be some milliseconds after
// it was sent: the sound before the break ends within `within` of when the
// recorder took the pause (as far as its recorded times tell, or else of when
// it was sent), and the sound after it begins within `within` of the time
// from the resume's sending to its answer, which comes right after the resume.
// Where the outputs played silence beside the cut (a player that fell behind),
// the cut may lie anywhere in that silence.
void expectACutAtEachPause(const Recording& recording, const OstrelTest::PulseAudioServer& sound,
                           const PlayedSound& played, double within = kFrame)
{
    const std::vector<double> heard = played.heard();
    const std::vector<std::pair<long, long>> found =
        breaks(wavLeft(recording.folder() + "audiotrack0.wav"), heard, serverZeros(sound));
    std::ostringstream said;
    for (const auto& [from, to] : found)
        said << " " << whenPlayed(heard, from) - recording.stretches().front().first << "-"
             << whenPlayed(heard, to) - recording.stretches().front().first;
    ASSERT_EQ(found.size(), recording.stretches().size() - 1) << "breaks at" << said.str();
    for (size_t i = 0; i < found.size(); ++i) {
        const double paused = whenPlayed(heard, found[i].first);
        const double nextPlayed = std::max(paused, whenHeardFrom(heard, found[i].first + 1, 1));
        double earliest = recording.stretches()[i].second, latest = earliest;
        recording.pauseTaken(i, &earliest, &latest);
        EXPECT_TRUE(nextPlayed >= earliest - within && paused <= latest + within)
            << "pause " << i + 1 << ": the sound ends " << paused - recording.stretches()[i].second
            << " s after the pause was sent, which the recorder took " << earliest - recording.stretches()[i].second
            << " to " << latest - recording.stretches()[i].second << " s after; breaks at" << said.str();
        const double resumed = whenPlayed(heard, found[i].second);
        const double before = whenHeardFrom(heard, found[i].second - 1, -1);
        const double lastBefore = before >= 0.0 ? std::min(resumed, before) : resumed;
        EXPECT_TRUE(resumed >= recording.stretches()[i + 1].first - within &&
                    lastBefore <= recording.begunBy()[i + 1] + within)
            << "pause " << i + 1 << ": the sound goes on " << resumed - recording.stretches()[i + 1].first
            << " s after the resume was sent, which was answered after "
            << recording.begunBy()[i + 1] - recording.stretches()[i + 1].first << " s; breaks at" << said.str();
    }
}

class SystemAudioPlacementXvfb : public testing::Test {
protected:
    void SetUp() override
    {
        if (!OstrelTest::XvfbServer::available() || !OstrelTest::PulseAudioServer::available())
            GTEST_SKIP() << "no Xvfb or no sound server";
        OstrelTest::PulseAudioServer::Options options;
        options.nullSinks = {"speakers", "headphones"};
        options.environment = serverEnvironment();
        m_sound = std::make_unique<OstrelTest::PulseAudioServer>(options);
        m_display = std::make_unique<OstrelTest::XvfbServer>(320, 240);
        m_played = std::make_unique<PlayedSound>(*m_sound, options.nullSinks);
        m_player = std::make_unique<RampPlayer>(*m_sound);
        ASSERT_TRUE(m_player->ok());
        ASSERT_TRUE(OstrelTest::waitFor([&] { return m_player->played() > 8820; }, 10.0));
        fs::create_directories(m_dir.path() + "/out");
        fs::create_directories(m_dir.path() + "/recovery");
    }

    // More of the sound server's environment.
    virtual std::vector<std::string> serverEnvironment() const { return {}; }

    OstrelTest::TempDir m_dir{"ostrel-sound-placement"};
    std::unique_ptr<OstrelTest::PulseAudioServer> m_sound;
    std::unique_ptr<OstrelTest::XvfbServer> m_display;
    std::unique_ptr<PlayedSound> m_played;
    std::unique_ptr<RampPlayer> m_player;
};

}  // namespace

// The user switches the output ten times, half a second apart, then pauses:
// the recording follows each switch and keeps every sound in its place.
TEST_F(SystemAudioPlacementXvfb, TenSwitchesOfTheOutputAndAPauseKeepEverySoundInItsPlace)
{
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_sound->pactl(std::string("set-default-sink ") + (i % 2 == 0 ? "headphones" : "speakers"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(recording.pause()) << recording.said();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(recording.resume()) << recording.said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(silenceProblems(recording, *m_played), "") << recording.said();
}

// The user switches the output every half second for twenty seconds (on
// PulseAudio, that holds the monitors' sound up for seconds now and then):
// every silence the server leaves is said with its length, and every sound
// handed on is in its place.
TEST_F(SystemAudioPlacementXvfb, SwitchingTheOutputEveryHalfSecondSaysEverySilenceTheServerLeaves)
{
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        m_sound->pactl(std::string("set-default-sink ") + (i % 2 == 0 ? "headphones" : "speakers"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(unsaidSilences(recording, *m_played), "") << recording.said();
}

// A minute on a busy machine (a loop spins on every core): every sound in its
// place, nothing missing and no silence put in.
TEST_F(SystemAudioPlacementXvfb, AMinuteOnABusyMachineHasNoHoleAndNoSilencePutIn)
{
    OstrelTest::BusyCores busy;
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(silenceProblems(recording, *m_played), "") << recording.said();
    const std::vector<double> heard = m_played->heard();
    std::ostringstream found;
    for (const auto& [from, to] : breaks(wavLeft(recording.folder() + "audiotrack0.wav"), heard, serverZeros(*m_sound)))
        found << " " << whenPlayed(heard, from) - recording.stretches().front().first << "-"
              << whenPlayed(heard, to) - recording.stretches().front().first;
    EXPECT_EQ(found.str(), "") << "the sound skips or comes again at";
}

// A recording right after one that was killed (its streams on the server
// ended with its process): every sound in its place, nothing missing and no
// silence put in.
TEST_F(SystemAudioPlacementXvfb, ARecordingAfterAKilledOneHasNoHoleAndNoSilencePutIn)
{
    {
        OstrelTest::TempDir killed{"ostrel-killed-recording"};
        fs::create_directories(killed.path() + "/out");
        fs::create_directories(killed.path() + "/recovery");
        Recording first(killed.path(), m_display->displayName());
        ASSERT_TRUE(first.prepare()) << first.said();
        ASSERT_TRUE(first.start()) << first.said();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(first.pid(), SIGKILL);
    }
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(silenceProblems(recording, *m_played), "") << recording.said();
}

// Ten pauses: each leaves out what was played while paused, cut within 5 ms
// at either end, and the stretches between are whole.
TEST_F(SystemAudioPlacementXvfb, TenPausesAreEachCutWithinFiveMilliseconds)
{
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + 31 * i));
        ASSERT_TRUE(recording.pause()) << recording.said();
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 23 * i));
        ASSERT_TRUE(recording.resume()) << recording.said();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(silenceProblems(recording, *m_played), "") << recording.said();
    expectACutAtEachPause(recording, *m_sound, *m_played, 0.005);
}

namespace {

// The index of the module that made the sink, or -1.
int moduleOf(const OstrelTest::PulseAudioServer& server, const std::string& sink)
{
    std::istringstream modules(server.pactl("list short modules"));
    for (std::string line; std::getline(modules, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word == "sink_name=" + sink)
                return std::atoi(line.c_str());
    }
    return -1;
}

}  // namespace

// The user unplugs the output (a headset) a second into the recording: the
// server makes the speakers the default output and moves the player there;
// the recording goes on with the speakers' sound, nothing lost.
TEST_F(SystemAudioPlacementXvfb, TheOutputUnpluggedMidRecordingIsFollowedAndNothingIsLost)
{
    const int headphones = moduleOf(*m_sound, "headphones");
    ASSERT_GE(headphones, 0) << m_sound->pactl("list short modules");
    m_sound->pactl("set-default-sink headphones");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(m_sound->unloadModule(headphones));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(m_sound->defaultSink(), "speakers");
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    EXPECT_EQ(recording.said().find("stopped:"), std::string::npos) << recording.said();
}

// The sound server is held up for half a minute (stopped by a signal) and
// goes on: all of it, or on PipeWire only its graph (the "pipewire" process;
// its PulseAudio service answers on meanwhile). Meanwhile nothing plays: the
// WAV file has silence there, said in one line with its length. When it goes
// on, a null sink makes at once what it would have played meanwhile: that
// was never heard, and is not recorded (nor is what the server held on its
// way to the recorder as it stopped, which comes with it); nothing is placed
// before it was played. From half a second after it goes on, every sound
// played is in the WAV file, in its place.
class SystemAudioStallXvfb : public SystemAudioPlacementXvfb, public testing::WithParamInterface<bool> {};

TEST_P(SystemAudioStallXvfb, AServerHeldUpForHalfAMinuteLeavesSilenceAndThenEverySoundInItsPlace)
{
    const bool graphOnly = GetParam();
    if (graphOnly && m_sound->kind() != OstrelTest::PulseAudioServer::Kind::PipeWire)
        GTEST_SKIP() << "only PipeWire has a graph of its own";
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<pid_t> server = m_sound->serverProcesses();
    if (graphOnly)
        server.erase(std::remove_if(server.begin(), server.end(),
                                    [](pid_t pid) {
                                        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
                                        std::string name;
                                        std::getline(comm, name);
                                        return name != "pipewire";
                                    }),
                     server.end());
    ASSERT_FALSE(server.empty());
    const double held = now();
    for (pid_t pid : server)
        kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    for (pid_t pid : server)
        kill(pid, SIGCONT);
    const double continued = now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played, {{held - 0.1, continued + 0.5}}), "") << recording.said();
    EXPECT_EQ(unsaidSilences(recording, *m_played), "") << recording.said();
    const std::string said = recording.said();
    size_t lines = 0;
    for (size_t at = said.find("handed nothing on"); at != std::string::npos;
         at = said.find("handed nothing on", at + 1))
        ++lines;
    EXPECT_LE(lines, 1u) << said;
}

INSTANTIATE_TEST_SUITE_P(Stopped, SystemAudioStallXvfb, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TheGraph" : "TheWholeServer");
                         });

// The recording is paused eight times on a busy machine (a loop spins on
// every core), and every other pause is answered late: the recorder's thread
// that writes the sound is held up for 0.8 s as the pause is asked for. Every
// pause leaves out what was played while paused, within one screen frame at
// either end, and the stretches between are whole: no other break in the
// sound.
TEST_F(SystemAudioPlacementXvfb, EveryPauseLeavesOutWhatWasPlayedWhilePausedAlsoWhenItIsAnsweredLate)
{
    OstrelTest::BusyCores busy;
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    int late = 0;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + 37 * i));
        std::unique_ptr<HeldThread> hold;
        if (i % 2 == 1)
            hold = std::make_unique<HeldThread>(recording.pid(), "sound-write");
        ASSERT_TRUE(recording.askPause());
        if (hold) {
            ASSERT_TRUE(hold->held());
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            hold->release();
        }
        ASSERT_TRUE(recording.answered(30)) << recording.said();
        if (now() - recording.sent() > 0.6)
            ++late;
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 29 * i));
        ASSERT_TRUE(recording.resume()) << recording.said();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_GE(late, 4);
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    expectACutAtEachPause(recording, *m_sound, *m_played);
}

// The recorder's thread that writes the sound is held up for a second right
// after it handed on the sound that reaches a pause's time (a test setting
// holds it there, as a busy machine may): the pause goes ahead meanwhile, what
// was played after it waits to be written, and the end of each stretch is
// told only once the next one, a quarter of a second long, is being paused.
// Each pause still leaves out exactly what was played while paused, and every
// stretch is whole.
TEST_F(SystemAudioPlacementXvfb, EveryPauseLeavesOutWhatWasPlayedWhilePausedAlsoWhenTheSoundIsWrittenLate)
{
    Recording recording(m_dir.path(), m_display->displayName(), {"OSTREL_TEST_SOUND_WRITE_HOLD=1.0"});
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(recording.pause()) << recording.said();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(recording.resume()) << recording.said();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    expectACutAtEachPause(recording, *m_sound, *m_played);
}

// While it records, the recorder touches nothing the user hears: the default
// output stays the user's, and no stream of the recorder's plays to any
// output (it only reads their monitors).
TEST_F(SystemAudioPlacementXvfb, TheRecorderLeavesTheDefaultOutputAsItWasAndPlaysNothing)
{
    auto streams = [&] { return m_sound->pactl("list short sink-inputs | cut -f1,2,3"); };
    const std::string defaultBefore = m_sound->defaultSink(), streamsBefore = streams();
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(m_sound->defaultSink(), defaultBefore);
    EXPECT_EQ(streams(), streamsBefore);
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(m_sound->defaultSink(), defaultBefore);
}

namespace {

// libfaketime, which makes a program's clocks run faster or slower.
const char* const kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// A sound server whose clock runs apart from the computer's by the factor
// given, as a sound card's clock may: its outputs play that much more or less
// sound a second.
class SystemAudioDriftXvfb : public SystemAudioPlacementXvfb, public testing::WithParamInterface<double> {
protected:
    void SetUp() override
    {
        if (OstrelTest::PulseAudioServer::kindFromEnvironment() != OstrelTest::PulseAudioServer::Kind::PulseAudio ||
            !fs::exists(kFakeTime))
            GTEST_SKIP() << "a PulseAudio server's clock is made to run apart with libfaketime";
        SystemAudioPlacementXvfb::SetUp();
    }
    std::vector<std::string> serverEnvironment() const override
    {
        char speed[32];
        std::snprintf(speed, sizeof speed, "FAKETIME=+0 x%.4f", GetParam());
        return {std::string("LD_PRELOAD=") + kFakeTime, speed};
    }
};

}  // namespace

// The output's clock runs 0.5% fast or slow, further apart than resampling
// follows (0.3%): over 40 s the WAV file stays as long as the screen movie
// (within 50 ms) and every sound in its place (within a screen frame), and
// the recorder says only that it leaves out or repeats a few milliseconds.
TEST_P(SystemAudioDriftXvfb, TheSoundKeepsItsPlaceWhenTheOutputsClockRunsApart)
{
    Recording recording(m_dir.path(), m_display->displayName());
    ASSERT_TRUE(recording.prepare()) << recording.said();
    ASSERT_TRUE(recording.start()) << recording.said();
    std::this_thread::sleep_for(std::chrono::seconds(40));
    ASSERT_TRUE(recording.stop()) << recording.said();
    EXPECT_EQ(placementProblems(recording, *m_played), "") << recording.said();
    const std::string said = OstrelTest::readFile(m_dir.path() + "/errors");
    EXPECT_EQ(said.find("handed nothing on"), std::string::npos) << said;
    EXPECT_EQ(said.find("fell behind"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Clocks, SystemAudioDriftXvfb, testing::Values(1.005, 0.995),
                         [](const testing::TestParamInfo<double>& info) {
                             return std::string(info.param > 1.0 ? "HalfAPercentFast" : "HalfAPercentSlow");
                         });
