#include "tests/support/PulseAudioServer.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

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

SinePlayer::SinePlayer(const PulseAudioServer& server, const std::string& sink, double hertz, double amplitude)
{
    const std::string address = server.address();
    m_thread = std::thread([this, address, sink, hertz, amplitude] {
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, 44100, 2};
        // A tenth of a second ahead: the tone reaches the sink soon after
        // start, and a loaded machine does not starve it.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<uint32_t>(-1);
        attributes.tlength = static_cast<uint32_t>(pa_usec_to_bytes(100000, &sampleFormat));
        attributes.prebuf = static_cast<uint32_t>(-1);
        attributes.minreq = static_cast<uint32_t>(-1);
        attributes.fragsize = static_cast<uint32_t>(-1);
        int error = 0;
        pa_simple* stream =
            pa_simple_new(address.c_str(), "ostrel-test", PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                          "sine", &sampleFormat, nullptr, &attributes, &error);
        if (stream == nullptr) {
            m_failed = true;
            return;
        }
        const int chunk = 441;  // 10 ms
        float samples[2 * chunk];
        long frame = 0;
        while (!m_stop) {
            for (int i = 0; i < chunk; ++i, ++frame) {
                const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hertz * frame / 44100.0));
                samples[2 * i] = v;
                samples[2 * i + 1] = v;
            }
            if (pa_simple_write(stream, samples, sizeof samples, &error) < 0) {
                m_failed = true;
                break;
            }
            m_frames = frame;
        }
        pa_simple_free(stream);
    });
}

SinePlayer::~SinePlayer()
{
    stop();
}

void SinePlayer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

}  // namespace OstrelTest
