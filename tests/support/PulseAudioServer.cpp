#include "tests/support/PulseAudioServer.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "tests/support/Command.h"
#include "tests/support/Waiting.h"

namespace OstrelTest {

namespace {

bool accepts(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

const char* const kNullSinkFormat = " format=float32le rate=44100 channels=2";

}  // namespace

PulseAudioServer::PulseAudioServer()
{
    start();
}

PulseAudioServer::PulseAudioServer(const Options& options) : m_options(options)
{
    start();
}

PulseAudioServer::~PulseAudioServer()
{
    stop();
}

bool PulseAudioServer::available()
{
    return !run("command -v pulseaudio 2>/dev/null").empty();
}

void PulseAudioServer::start()
{
    const std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-pulse-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("PulseAudioServer: cannot make a folder from " + pattern);
    m_folder = buffer.data();
    for (const char* sub : {"/runtime", "/home", "/config"})
        mkdir((m_folder + sub).c_str(), 0700);
    const std::string socketPath = m_folder + "/native";
    m_address = "unix:" + socketPath;

    std::vector<std::string> args = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
        // As a desktop's server runs: ahead of the
        // tests' own load where the system allows it.
        "--realtime=yes", "--high-priority=yes", "--log-target=file:" + m_folder + "/server.log", "-L",
        "module-native-protocol-unix socket=" + socketPath + " auth-anonymous=1"};
    for (const std::string& sink : m_options.nullSinks) {
        args.push_back("-L");
        args.push_back("module-null-sink sink_name=" + sink + kNullSinkFormat);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + m_folder + "/home", "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                                    "XDG_CONFIG_HOME=" + m_folder + "/config", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("PulseAudioServer: fork failed");
    if (pid == 0) {
        // The server dies with the test program and stays out of its output.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        setpgid(0, 0);
        execvpe("pulseaudio", argv.data(), envp.data());
        _exit(127);
    }
    m_pid = pid;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.startTimeoutSeconds);
    while (!accepts(socketPath)) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            stop();
            throw std::runtime_error("PulseAudioServer: pulseaudio ended at start (is it installed?)");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("PulseAudioServer: pulseaudio did not open its socket");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char* previous = std::getenv("PULSE_SERVER");
    m_hadPulseServer = previous != nullptr;
    m_previousPulseServer = previous != nullptr ? previous : "";
    setenv("PULSE_SERVER", m_address.c_str(), 1);
    if (!m_options.nullSinks.empty()) {
        // The modules load before the socket opens; make the choice explicit.
        pactl("set-default-sink " + m_options.nullSinks.front());
        if (m_options.fixedDefaultSource)
            pactl("set-default-source " + m_options.nullSinks.front() + ".monitor");
    }
}

std::string PulseAudioServer::pactl(const std::string& arguments) const
{
    std::string out = run("pactl --server=" + OstrelTest::shellQuoted(m_address) + " " + arguments + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

int PulseAudioServer::loadNullSink(const std::string& name) const
{
    const std::string index = pactl("load-module module-null-sink sink_name=" + name + kNullSinkFormat);
    return index.empty() ? -1 : std::atoi(index.c_str());
}

bool PulseAudioServer::unloadModule(int index) const
{
    return run("pactl --server=" + OstrelTest::shellQuoted(m_address) + " unload-module " + std::to_string(index) +
               " >/dev/null 2>&1 && echo ok") == "ok\n";
}

void PulseAudioServer::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!reapWithin(m_pid, 5.0)) {
            kill(m_pid, SIGKILL);
            reapWithin(m_pid, 5.0);
        }
        m_pid = -1;
        if (m_hadPulseServer)
            setenv("PULSE_SERVER", m_previousPulseServer.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

namespace {

// The module's own sine has this amplitude; the stream volume scales it.
const double kModuleAmplitude = 0.5;

std::string volumeFor(double amplitude)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::max(0.0, amplitude) / kModuleAmplitude);
    return text;
}

int loadedModule(const std::string& answer)
{
    if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(answer.c_str());
}

// The index of the sink input the module owns, or -1.
int sinkInputOfModule(const PulseAudioServer& server, int module)
{
    const std::string listing = server.pactl("list sink-inputs");
    int input = -1;
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        const size_t hash = line.find("Sink Input #");
        if (hash != std::string::npos)
            input = std::atoi(line.c_str() + hash + 12);
        const size_t owner = line.find("Owner Module: ");
        if (owner != std::string::npos && std::atoi(line.c_str() + owner + 14) == module)
            return input;
    }
    return -1;
}

}  // namespace

SinePlayer::SinePlayer(const PulseAudioServer& server, const std::string& sink, double hertz, double amplitude)
    : m_server(server), m_began(std::chrono::steady_clock::now())
{
    m_module = loadedModule(server.pactl("load-module module-sine sink=" + (sink.empty() ? "@DEFAULT_SINK@" : sink) +
                                         " frequency=" + std::to_string(std::lround(hertz))));
    const int input = m_module >= 0 ? sinkInputOfModule(server, m_module) : -1;
    if (input < 0) {
        m_failed = true;
        return;
    }
    server.pactl("set-sink-input-volume " + std::to_string(input) + " " + volumeFor(amplitude));
}

SinePlayer::~SinePlayer()
{
    stop();
}

void SinePlayer::stop()
{
    if (m_module >= 0)
        m_server.unloadModule(m_module);
    m_module = -1;
}

long SinePlayer::framesPlayed() const
{
    if (m_failed)
        return 0;
    return long(std::chrono::duration<double>(std::chrono::steady_clock::now() - m_began).count() * 44100.0);
}

SineSource::SineSource(const PulseAudioServer& server, const std::string& name, double hertz, double amplitude)
    : m_server(server)
{
    m_module = loadedModule(server.pactl("load-module module-sine-source source_name=" + name +
                                         " rate=44100 frequency=" + std::to_string(std::lround(hertz))));
    if (m_module >= 0)
        server.pactl("set-source-volume " + name + " " + volumeFor(amplitude));
}

SineSource::~SineSource()
{
    stop();
}

void SineSource::stop()
{
    if (m_module >= 0)
        m_server.unloadModule(m_module);
    m_module = -1;
}

struct SinkListener::State {
    std::mutex mutex;  // guards samples and ready
    std::condition_variable changed;
    std::vector<float> samples;
    int ready = 0;  // 1 reading, -1 failed
    std::atomic<bool> stopping{false};
    pa_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;  // on the listener's thread only
    std::string monitor;
    bool prompt = false;

    void setReady(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ready == 0)
            ready = value;
        changed.notify_all();
    }

    static void read(pa_stream* stream, size_t, void* self)
    {
        State* state = static_cast<State*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard<std::mutex> lock(state->mutex);
            const size_t count = bytes / sizeof(float);
            if (data != nullptr) {
                const float* samples = static_cast<const float*>(data);
                state->samples.insert(state->samples.end(), samples, samples + count);
            } else {
                state->samples.insert(state->samples.end(), count, 0.0f);  // a hole the server left
            }
            pa_stream_drop(stream);
        }
    }

    static void streamChanged(pa_stream* stream, void* self)
    {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY)
            static_cast<State*>(self)->setReady(1);
        else if (!PA_STREAM_IS_GOOD(s))
            static_cast<State*>(self)->setReady(-1);
    }

    static void contextChanged(pa_context* context, void* self)
    {
        State* state = static_cast<State*>(self);
        const pa_context_state_t s = pa_context_get_state(context);
        if (!PA_CONTEXT_IS_GOOD(s)) {
            state->setReady(-1);
            return;
        }
        if (s != PA_CONTEXT_READY)
            return;
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 1};
        pa_stream* stream = pa_stream_new(context, "listener", &format, nullptr);
        if (stream == nullptr) {
            state->setReady(-1);
            return;
        }
        state->stream = stream;
        pa_stream_set_read_callback(stream, read, state);
        pa_stream_set_state_callback(stream, streamChanged, state);
        pa_buffer_attr prompt;
        prompt.maxlength = static_cast<uint32_t>(-1);
        prompt.tlength = prompt.prebuf = prompt.minreq = static_cast<uint32_t>(-1);
        prompt.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
        // Never moved: the server moves a stream off the default source when
        // the default changes.
        const int flags = PA_STREAM_DONT_MOVE | (state->prompt ? PA_STREAM_ADJUST_LATENCY : 0);
        if (pa_stream_connect_record(stream, state->monitor.c_str(), state->prompt ? &prompt : nullptr,
                                     static_cast<pa_stream_flags_t>(flags)) < 0)
            state->setReady(-1);
    }
};

float PositionPlayer::value(long position)
{
    return static_cast<float>(-0.9 + 1.8 * static_cast<double>(position % kPeriod) / kPeriod);
}

long PositionPlayer::position(float sample)
{
    const long p = std::lround((static_cast<double>(sample) + 0.9) / 1.8 * kPeriod);
    return ((p % kPeriod) + kPeriod) % kPeriod;
}

PositionPlayer::PositionPlayer(const PulseAudioServer& server, const std::string& sink)
{
    std::mutex mutex;
    std::condition_variable opened;
    int ready = 0;
    m_thread = std::thread([&, address = server.address(), sink] {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &format));
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(-1);
        pa_simple* stream =
            pa_simple_new(address.c_str(), "ostrel-test-position", PA_STREAM_PLAYBACK,
                          sink.empty() ? nullptr : sink.c_str(), "positions", &format, nullptr, &attributes, nullptr);
        {
            // Told under the lock: the constructor's waiting ends with it.
            std::lock_guard<std::mutex> lock(mutex);
            ready = stream != nullptr ? 1 : -1;
            m_ok = stream != nullptr;
            opened.notify_all();
        }
        if (stream == nullptr)
            return;
        std::vector<float> piece(2 * 441);
        long at = 0;
        while (!m_stopping.load()) {
            for (size_t i = 0; i < 441; ++i)
                piece[2 * i] = piece[2 * i + 1] = value(at + static_cast<long>(i));
            if (pa_simple_write(stream, piece.data(), piece.size() * sizeof(float), nullptr) < 0) {
                m_ok = false;
                break;
            }
            at += 441;
            m_frames = at;
        }
        pa_simple_free(stream);
    });
    std::unique_lock<std::mutex> lock(mutex);
    opened.wait(lock, [&] { return ready != 0; });
}

PositionPlayer::~PositionPlayer()
{
    stop();
}

void PositionPlayer::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

SinkListener::SinkListener(const PulseAudioServer& server, const std::string& sink, bool prompt)
    : m_state(std::make_shared<State>())
{
    m_state->monitor = sink + ".monitor";
    m_state->prompt = prompt;
    m_state->loop = pa_mainloop_new();
    if (m_state->loop == nullptr)
        return;
    m_thread = std::thread([state = m_state, address = server.address()] {
        pa_context* context = pa_context_new(pa_mainloop_get_api(state->loop), "ostrel-test-listener");
        if (context != nullptr) {
            pa_context_set_state_callback(context, State::contextChanged, state.get());
            if (pa_context_connect(context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                state->setReady(-1);
            while (!state->stopping.load() && pa_mainloop_iterate(state->loop, 1, nullptr) >= 0) {
            }
            if (state->stream != nullptr)
                pa_stream_unref(state->stream);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        state->setReady(-1);
        std::lock_guard<std::mutex> lock(state->mutex);
        pa_mainloop_free(state->loop);
        state->loop = nullptr;
    });
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_state->ready != 0; });
    m_ok = m_state->ready == 1;
}

SinkListener::~SinkListener()
{
    stop();
}

void SinkListener::stop()
{
    if (!m_thread.joinable())
        return;
    m_state->stopping = true;
    {
        // The loop is freed only by its thread, which waits for this lock
        // to say it failed or ended.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->loop != nullptr)
            pa_mainloop_wakeup(m_state->loop);
    }
    m_thread.join();
}

std::vector<float> SinkListener::samples() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->samples;
}

std::vector<SinkListener::Silence> SinkListener::silences(const std::vector<float>& samples, float threshold)
{
    const size_t step = 441;
    std::vector<Silence> runs;
    bool heard = false;
    size_t begin = 0;
    bool inRun = false;
    for (size_t at = 0; at + step <= samples.size(); at += step) {
        const bool silent = std::all_of(samples.begin() + at, samples.begin() + at + step,
                                        [&](float x) { return std::fabs(x) < threshold; });
        if (silent && heard && !inRun) {
            inRun = true;
            begin = at;
        } else if (!silent) {
            if (inRun)
                runs.push_back(Silence{begin / 44100.0, (at - begin) / 44100.0});
            inRun = false;
            heard = true;
        }
    }
    if (inRun)
        runs.push_back(Silence{begin / 44100.0, (samples.size() / step * step - begin) / 44100.0});
    return runs;
}

}  // namespace OstrelTest
