/*
 * Starts a private sound server, PulseAudio or PipeWire, in a temporary folder and gives tests
 * tones to play into it and a recorder to check what comes out. A server object forks its process,
 * polls until the socket answers, then points PULSE_SERVER at it; stopping ends the processes
 * before it removes the folder. Modules are loaded and found again through the text output of
 * pactl, so much of the code parses listings. Tone objects keep a module index and, on PipeWire, a
 * node id, with -1 for none. The recorder and the position player run threads of their own, and
 * their constructors wait for these to report success or failure.
 */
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
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "tests/support/Command.h"
#include "tests/support/Waiting.h"

namespace OstrelTest {

namespace {

// Tries a real connection, because a socket file can exist before anything listens on it or after
// its owner has died. A refused connection simply means "not yet" to the polling callers.
bool accepts(const std::string& socketPath)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Zeroed first, so the copy below, which leaves out the last byte, is terminated whatever the
    // length. A path too long for sun_path would be cut and name another file, which is why the
    // folders are kept short.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The leading space matters: the text is appended straight after the sink's name. The rate equals
// the 44100 Hz at which the players and the listener here count their frames.
const char* const kNullSinkFormat = " format=float32le rate=44100 channels=2";

// On PipeWire a null sink drives the nodes joined to it (the tones played
// into it among them), as a sound card's sink does on a desktop.
const char* const kPipeWireSinkProperties = " sink_properties=priority.driver=1000";

// One process as /proc tells it.
struct ProcessEntry {
    // The -1 and '?' defaults mean "unknown" and match no real process, group or ended state.
    pid_t pid = -1;
    pid_t parent = -1;
    pid_t group = -1;
    char state = '?';
    std::string name;
};

// Takes a snapshot of /proc. Processes may come and go while it is read, so callers that wait for
// a change call it again; a /proc that cannot be opened gives an empty list.
std::vector<ProcessEntry> allProcesses()
{
    std::vector<ProcessEntry> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; this passes over entries such as "self" and
        // "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // "pid (name) state parent group ..."; the name may hold anything.
        const size_t open = stat.find('(');
        // The last closing parenthesis is the one that ends the name, since the name may contain
        // some itself: "42 (a) b) S 1 42" gives the name "a) b", and the state is read from after
        // it.
        const size_t close = stat.rfind(')');
        // A process that ended after the folder was listed leaves an empty text here, without
        // parentheses, and is skipped.
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        ProcessEntry process;
        process.pid = std::atoi(name.c_str());
        process.name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 1));
        // Read as long with -1 preset, then narrowed to pid_t.
        long parent = -1, group = -1;
        rest >> process.state >> parent >> group;
        process.parent = static_cast<pid_t>(parent);
        process.group = static_cast<pid_t>(group);
        found.push_back(process);
    }
    return found;
}

// Whether the process has ended (it may still wait to be reaped).
bool ended(const ProcessEntry& process)
{
    // Z is a zombie and X a dead process: both can still show in /proc though they run no more
    // code.
    return process.state == 'Z' || process.state == 'X';
}

// The processes below `root` (not itself), ended ones left out.
std::vector<ProcessEntry> descendants(pid_t root)
{
    // The walk uses one snapshot, so a parent and its children are judged from the same listing.
    const std::vector<ProcessEntry> processes = allProcesses();
    std::vector<ProcessEntry> found;
    std::vector<pid_t> parents = {root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const ProcessEntry& process : processes) {
            if (process.parent == parent && process.pid != root) {
                // Followed even when it has ended; just the result leaves ended ones out. With
                // root 10, children 11 and 12, and 13 below 12, the walk reaches 13 by way of 12.
                parents.push_back(process.pid);
                if (!ended(process))
                    found.push_back(process);
            }
        }
    }
    return found;
}

// Whether any process of the group is still there and not yet ended.
bool groupRunning(pid_t group)
{
    // Zombies do not count. The launcher stays one until it is reaped, and waiting for it here
    // would otherwise run to the time limit.
    for (const ProcessEntry& process : allProcesses())
        if (process.group == group && !ended(process))
            return true;
    return false;
}

// Whether `pactl list short <what>` ("sinks", "sources") names it.
bool listed(const PulseAudioServer& server, const std::string& what, const std::string& name)
{
    std::istringstream lines(server.pactl("list short " + what));
    std::string line;
    while (std::getline(lines, line)) {
        // "index<TAB>name<TAB>driver<TAB>format<TAB>state"
        const size_t tab = line.find('\t');
        // The tab is compared together with the name, so "tone" does not match a line that names
        // "tone2". The search starts after the first tab, which skips the index.
        if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0)
            return true;
    }
    return false;
}

// The PipeWire kind's processes, in this order.
const char* const kPipeWirePrograms[] = {"pipewire", "pipewire-pulse", "wireplumber"};

// The build's pipewire-tone, or an empty text when there is none.
std::string pipewireToneProgram()
{
    // The folder given at run time goes before the path compiled in, and a file that is not
    // executable is passed over in both places.
    const char* build = std::getenv("OSTREL_BUILD_DIR");
    if (build != nullptr) {
        const std::string path = std::string(build) + "/tests/pipewire-tone";
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
#ifdef OSTREL_PIPEWIRE_TONE
    if (access(OSTREL_PIPEWIRE_TONE, X_OK) == 0)
        return OSTREL_PIPEWIRE_TONE;
#endif
    return "";
}

// The last part of a log, for an error message.
std::string logTail(const std::string& path)
{
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Keeps the last 1500 bytes, where the reason for a failed start is likeliest to stand; a
    // missing log gives an empty text.
    if (text.size() > 1500)
        text = "..." + text.substr(text.size() - 1500);
    return text;
}

// The launcher of the PipeWire kind, run by "sh -c" as the leader of a
// process group of its own. Its end by a signal (as when the test program
// dies), the end of the D-Bus session, or the end of pipewire-pulse (the
// server the tests talk to) ends the whole group. The session manager and
// pipewire-pulse start once the daemon's socket is there.
const char* const kPipeWireLauncher = "trap 'kill -KILL 0' TERM INT HUP\n"
                                      "dbus-run-session -- sh -c '\n"
                                      "  pipewire &\n"
                                      "  while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do sleep 0.01; done\n"
                                      "  wireplumber &\n"
                                      "  pipewire-pulse\n"
                                      "  kill -KILL 0' &\n"
                                      "wait\n"
                                      "kill -KILL 0\n";

// Puts PipeWire's test tone factory (the SPA plugin "audiotestsrc", which the
// stock configuration leaves out) among the daemon's node factories.
const char* const kTestToneConfiguration = "# The test tones of PulseAudioServer's SinePlayer and SineSource.\n"
                                           "context.spa-libs = {\n"
                                           "    audiotestsrc = audiotestsrc/libspa-audiotestsrc\n"
                                           "}\n";

}  // namespace

// If start() throws, the destructor does not run, so the failure paths that come after the process
// was forked call stop() themselves.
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

// Needs the exact text "pipewire"; an unset variable or any other value gives PulseAudio.
PulseAudioServer::Kind PulseAudioServer::kindFromEnvironment()
{
    const char* kind = std::getenv("OSTREL_TEST_SOUND_SERVER");
    return kind != nullptr && std::strcmp(kind, "pipewire") == 0 ? Kind::PipeWire : Kind::PulseAudio;
}

bool PulseAudioServer::available(Kind kind)
{
    // The shell exits at the first program it cannot find, before "echo ok", so the answer "ok"
    // proves that the four are there. The tone program is required too, since SinePlayer and
    // SineSource depend on it for this kind.
    if (kind == Kind::PipeWire)
        return run("for program in pipewire wireplumber pipewire-pulse dbus-run-session; do "
                   "command -v $program >/dev/null 2>&1 || exit; done; echo ok") == "ok\n" &&
               !pipewireToneProgram().empty();
    return !run("command -v pulseaudio 2>/dev/null").empty();
}

// Returns once the server accepts connections and PULSE_SERVER names it, or throws. What follows
// the first branch is the PulseAudio kind; the PipeWire kind has a start of its own because it
// consists of several processes.
void PulseAudioServer::start()
{
    if (m_options.kind == Kind::PipeWire) {
        startPipeWire();
        return;
    }
    const std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-pulse-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy with a terminating
    // zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("PulseAudioServer: cannot make a folder from " + pattern);
    m_folder = buffer.data();
    for (const char* sub : {"/runtime", "/home", "/config"})
        mkdir((m_folder + sub).c_str(), 0700);
    const std::string socketPath = m_folder + "/native";
    m_address = "unix:" + socketPath;

    // "-n" keeps the default configuration from loading, so the server has just the modules named
    // here: the socket and the null sinks. The idle time of -1 keeps it running while no client is
    // connected.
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
    // The pointers refer to the strings inside args, as those of envp do to env; neither vector of
    // strings may change from here to the exec. Both lists are built before the fork, so that the
    // child allocates no memory for them.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server gets this environment in place of the test program's own, so the user's sound
    // settings and runtime folder do not leak into it. What the options add comes after these
    // entries.
    std::vector<std::string> env = {"HOME=" + m_folder + "/home", "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                                    "XDG_CONFIG_HOME=" + m_folder + "/config", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), m_options.environment.begin(), m_options.environment.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Noted before the fork, for the child to compare with.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("PulseAudioServer: fork failed");
    if (pid == 0) {
        // The server dies with the test program and stays out of its output.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died between the fork and the prctl call, in which case no signal
        // would come any more. A changed parent shows that, and the child leaves at once. The
        // signal follows the end of the thread that forked, so the server has to be started on a
        // thread that outlives it.
        if (getppid() != parent)
            _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDIN_FILENO);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        // A process group of its own keeps the terminal's Ctrl-C, which goes to the foreground
        // group, from reaching the server directly.
        setpgid(0, 0);
        // execvpe looks for the program in this process's PATH, not in the one passed in envp.
        execvpe("pulseaudio", argv.data(), envp.data());
        // Reached when the exec failed. _exit skips the exit handlers and buffered output the
        // child shares with the test program; the parent sees the end in its polling loop.
        _exit(127);
    }
    m_pid = pid;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.startTimeoutSeconds);
    while (!accepts(socketPath)) {
        int status = 0;
        // With WNOHANG this returns at once, giving the pid if the server has ended. That also
        // reaps it, so m_pid is cleared first: stop() then sends no signal to a number the system
        // may give to another process, and just removes the folder.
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
    // Whether the variable was set is kept apart from its text, because unset and empty are
    // different states to go back to.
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

// Brings the server up in stages, each awaited before the next: the PulseAudio socket and service,
// the pid of pipewire-pulse, the null sinks, then the defaults. Any stage that fails cleans up and
// throws with the end of the log.
void PulseAudioServer::startPipeWire()
{
    // The sockets live in the runtime folder, whose path must fit a socket
    // address.
    std::string base = std::filesystem::temp_directory_path().string();
    // At the limit of 60 characters the folder adds 23 and "/runtime/pulse/native" 21, which makes
    // 104 and still fits the 108 bytes Linux has for a socket address, with its terminating zero.
    if (base.size() > 60)
        base = "/tmp";
    const std::string pattern = base + "/ostrel-pipewire-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("PulseAudioServer: cannot make a folder from " + pattern);
    m_folder = buffer.data();
    // Parents stand before their children in this list, since mkdir makes one level at a time.
    for (const char* sub : {"/runtime", "/home", "/config", "/config/pipewire", "/config/pipewire/pipewire.conf.d"})
        mkdir((m_folder + sub).c_str(), 0700);
    {
        // Written and closed, at the end of this block, before the fork: the daemon reads its
        // configuration as it starts.
        std::ofstream dropIn(m_folder + "/config/pipewire/pipewire.conf.d/50-ostrel-test-tone.conf");
        dropIn << kTestToneConfiguration;
    }
    const std::string runtime = m_folder + "/runtime";
    const std::string socketPath = runtime + "/pulse/native";
    m_address = "unix:" + socketPath;
    const std::string logPath = m_folder + "/server.log";

    std::vector<std::string> args = {"sh", "-c", kPipeWireLauncher};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"HOME=" + m_folder + "/home", "XDG_RUNTIME_DIR=" + runtime,
                                    "XDG_CONFIG_HOME=" + m_folder + "/config", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), m_options.environment.begin(), m_options.environment.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The descriptor itself closes on exec, while the copies dup2 makes of it in the child stay
    // open as the server's output.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        if (log >= 0)
            close(log);
        throw std::runtime_error("PulseAudioServer: fork failed");
    }
    if (pid == 0) {
        // The launcher ends the whole server when the test program dies; the
        // server's output goes to its log.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        const int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0)
            dup2(devnull, STDIN_FILENO);
        // Without a log the output is dropped, so that it does not mix with the test program's.
        const int out = log >= 0 ? log : devnull;
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        setpgid(0, 0);
        execve("/bin/sh", argv.data(), envp.data());
        _exit(127);
    }
    if (log >= 0)
        close(log);
    // Parent and child both make the call, and whichever comes first creates the group. Once the
    // child has run its exec this one fails, which does no harm as the child has made the call by
    // then.
    setpgid(pid, pid);  // also here, so that the group is there at once
    m_pid = pid;

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(m_options.startTimeoutSeconds);
    // The log is read before stop(), which removes the folder it lies in. This does not return: it
    // throws, and the code after its callers relies on that.
    const auto fail = [&](const std::string& what) {
        const std::string tail = logTail(logPath);
        stop();
        throw std::runtime_error("PulseAudioServer: " + what + (tail.empty() ? "" : "; its log ends:\n" + tail));
    };
    // Checks until the condition holds; fails when the launcher ends first
    // or time runs out.
    const auto await = [&](const std::function<bool()>& condition, const std::string& what) {
        while (!condition()) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // The launcher has ended and been reaped, but others of its group may still run,
                // so they are killed through the group's number. After that m_pid is cleared so
                // that stop() does not signal the number again.
                kill(-m_pid, SIGKILL);
                m_pid = -1;
                fail("PipeWire ended at start (" + what + ")");
            }
            if (std::chrono::steady_clock::now() > deadline)
                fail("PipeWire did not start in time (" + what + ")");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    await(
        [&] {
            // A socket that accepts is not yet a service that answers, so a real request follows.
            // The cheap check goes first and spares a pactl process per round until the socket is
            // there.
            return accepts(socketPath) &&
                   runWithStatus("pactl --server=" + shellQuoted(m_address) + " info >/dev/null 2>&1", nullptr) == 0;
        },
        "its PulseAudio service answering");
    await(
        [&] {
            // The server sits several levels below the launcher, under dbus-run-session and its
            // shell. The kernel cuts names in /proc to 15 characters; "pipewire-pulse" has 14 and
            // can be compared whole.
            for (const ProcessEntry& process : descendants(m_pid))
                if (process.name == "pipewire-pulse")
                    m_pulsePid = process.pid;
            return m_pulsePid > 0;
        },
        "pipewire-pulse among its processes");
    // Done before the sinks are made, so a failure from here on also puts the old PULSE_SERVER
    // back through stop().
    pointAtServer();
    for (const std::string& sink : m_options.nullSinks) {
        // On success pactl prints the new module's index, so an empty answer means it was refused.
        if (pactl("load-module module-null-sink sink_name=" + sink + kNullSinkFormat + kPipeWireSinkProperties).empty())
            fail("pipewire-pulse made no null sink " + sink);
        // The module's index comes back before the sink is listed, and the choice of a default
        // below needs the sink itself.
        await([&] { return hasSink(sink); }, "the null sink " + sink);
    }
    if (!m_options.nullSinks.empty()) {
        // The session manager keeps the defaults: until it is ready the
        // choice does not hold, so it is made until it does.
        const std::string sink = m_options.nullSinks.front();
        await(
            [&] {
                // Each round sets the default and then reads it back, so the wait ends on what the
                // server reports and not on the request having been sent.
                pactl("set-default-sink " + sink);
                return pactl("get-default-sink") == sink;
            },
            "the default sink");
        if (m_options.fixedDefaultSource)
            await(
                [&] {
                    pactl("set-default-source " + sink + ".monitor");
                    return pactl("get-default-source") == sink + ".monitor";
                },
                "the default source");
    }
}

// Sends clients in this process, and programs it starts, to the private server when they name
// none. The former value is copied first because setenv may replace the storage getenv points to.
void PulseAudioServer::pointAtServer()
{
    const char* previous = std::getenv("PULSE_SERVER");
    m_hadPulseServer = previous != nullptr;
    m_previousPulseServer = previous != nullptr ? previous : "";
    setenv("PULSE_SERVER", m_address.c_str(), 1);
    // Tells stopPipeWire that there is something to restore. m_pid cannot tell it, as it is
    // already -1 when the launcher ended by itself.
    m_pointed = true;
}

// May be called in any stage of the start and more than once: the parts that were not reached, or
// were already undone, are passed over.
void PulseAudioServer::stopPipeWire()
{
    if (m_pid > 0) {
        // The whole group at once, stopped processes too; the launcher (a
        // child of this process, reaped last) keeps the group's id taken
        // meanwhile. The others go to the system to be reaped.
        kill(-m_pid, SIGKILL);
        waitFor([&] { return !groupRunning(m_pid); }, 10.0, std::chrono::milliseconds(5));
        reapWithin(m_pid, 5.0);
        m_pid = -1;
    }
    m_pulsePid = -1;
    if (m_pointed) {
        if (m_hadPulseServer)
            setenv("PULSE_SERVER", m_previousPulseServer.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
        m_pointed = false;
    }
}

// Looks at /proc anew on each call, so the list holds what runs now. For PipeWire the pids come in
// the order of kPipeWirePrograms, without the shells and the D-Bus processes around them; a
// stopped server gives an empty list.
std::vector<pid_t> PulseAudioServer::serverProcesses() const
{
    std::vector<pid_t> pids;
    if (m_pid <= 0)
        return pids;
    if (m_options.kind == Kind::PulseAudio) {
        pids.push_back(m_pid);
        return pids;
    }
    const std::vector<ProcessEntry> below = descendants(m_pid);
    for (const char* program : kPipeWirePrograms)
        for (const ProcessEntry& process : below)
            if (process.name == program)
                pids.push_back(process.pid);
    return pids;
}

// Gives the program's exit status, or -1 if there is no program or no running server's folder. The
// arguments go into a shell command as they stand, so the caller quotes any word with spaces or
// special characters.
int PulseAudioServer::pipewireTone(const std::string& arguments, std::string* out) const
{
    const std::string program = pipewireToneProgram();
    if (program.empty() || m_folder.empty())
        return -1;
    // The server's own folders; no remote named by this process's
    // environment. Leak checks are off for it: the PipeWire library keeps
    // some memory to the end.
    const std::string runtime = m_folder + "/runtime";
    std::string text;
    // The expansion keeps options that are already set: "a=1" becomes "a=1:detect_leaks=0", and an
    // unset variable gives "detect_leaks=0" without a leading colon. Error messages are appended
    // to the server's log.
    const int status =
        runWithStatus("env -u PIPEWIRE_REMOTE XDG_RUNTIME_DIR=" + shellQuoted(runtime) +
                          " PIPEWIRE_RUNTIME_DIR=" + shellQuoted(runtime) + " HOME=" + shellQuoted(m_folder + "/home") +
                          " XDG_CONFIG_HOME=" + shellQuoted(m_folder + "/config") +
                          " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + shellQuoted(program) +
                          " " + arguments + " 2>>" + shellQuoted(m_folder + "/server.log"),
                      &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (out != nullptr)
        *out = text;
    return status;
}

// Names the server explicitly and so works before PULSE_SERVER is set. Error messages are dropped
// and no status is returned: a failed command shows as an empty or unexpected text, which callers
// test for. The line ends are cut so that an answer can be compared as it is.
std::string PulseAudioServer::pactl(const std::string& arguments) const
{
    std::string out = run("pactl --server=" + OstrelTest::shellQuoted(m_address) + " " + arguments + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Gives the module's index for unloadModule, or -1 if the server refused.
int PulseAudioServer::loadNullSink(const std::string& name) const
{
    if (m_options.kind == Kind::PipeWire) {
        const std::string index =
            pactl("load-module module-null-sink sink_name=" + name + kNullSinkFormat + kPipeWireSinkProperties);
        if (index.empty())
            return -1;
        // pipewire-pulse answers before the sink is there.
        waitFor([&] { return hasSink(name); }, 10.0, std::chrono::milliseconds(10));
        // Returned even if the wait ran out, so the module can still be unloaded.
        return std::atoi(index.c_str());
    }
    const std::string index = pactl("load-module module-null-sink sink_name=" + name + kNullSinkFormat);
    return index.empty() ? -1 : std::atoi(index.c_str());
}

bool PulseAudioServer::hasSink(const std::string& name) const
{
    return listed(*this, "sinks", name);
}

bool PulseAudioServer::unloadModule(int index) const
{
    // unload-module prints nothing on success, and run() gives output, not a status; the "ok"
    // after "&&" turns the exit status into text.
    return run("pactl --server=" + OstrelTest::shellQuoted(m_address) + " unload-module " + std::to_string(index) +
               " >/dev/null 2>&1 && echo ok") == "ok\n";
}

// Safe to repeat: m_pid and m_folder are cleared once dealt with. The processes end first, since
// they keep sockets and logs in the folder.
void PulseAudioServer::stop()
{
    if (m_options.kind == Kind::PipeWire)
        stopPipeWire();
    // Reached with a process just for the PulseAudio kind, as stopPipeWire leaves m_pid at -1. The
    // server gets five seconds to end on SIGTERM before it is killed.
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
        // The form with an error code does not throw for a file that cannot be removed, which
        // matters because the destructor comes this way.
        std::filesystem::remove_all(m_folder, ignored);
        m_folder.clear();
    }
}

namespace {

// The module's own sine has this amplitude; the stream volume scales it.
const double kModuleAmplitude = 0.5;

// Turns a wanted amplitude into a factor for pactl: 0.25 gives "0.500000", 1.0 gives "2.000000",
// and a negative one counts as silence. The decimal point makes pactl read a linear factor; a bare
// integer would be taken as a raw volume.
std::string volumeFor(double amplitude)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::max(0.0, amplitude) / kModuleAmplitude);
    return text;
}

// Accepts an answer made of digits alone. Passing other text to atoi would give 0, which is a
// valid module index, and the wrong module could later be unloaded.
int loadedModule(const std::string& answer)
{
    if (answer.empty() || answer.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(answer.c_str());
}

// A new name for a tone node of the PipeWire kind.
std::string toneName()
{
    // The process id keeps names apart between test programs, and the atomic counter keeps them
    // apart between threads of this one. The first tone of process 4321 is "ostrel-tone-4321-1".
    static std::atomic<int> made{0};
    return "ostrel-tone-" + std::to_string(getpid()) + "-" + std::to_string(++made);
}

// A tone node is a source of the server's too; it is never the default one
// (a lower session priority than any sink's monitor).
const char* const kToneProperties = "node.virtual=true priority.session=-100 'node.description=Test tone'";

// A number for pipewire-tone.
std::string decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// Whether the module's stream of `pactl list <what>` ("sink-inputs",
// "source-outputs") is there and joined to its device ("Sink: " or
// "Source: ").
bool moduleStreamJoined(const PulseAudioServer& server, const std::string& what, const std::string& device, int module)
{
    // Collects two facts per stream, its owner and its device, which stand on separate lines in
    // the listing. Both have to hold for the same stream, so a heading clears them.
    std::istringstream lines(server.pactl("list " + what));
    std::string line;
    bool owned = false;
    long joinedTo = -1;
    while (std::getline(lines, line)) {
        // A heading such as "Sink Input #5" starts at the left edge, while a stream's details are
        // indented; that keeps a " #" inside a property from counting as one.
        if (line.find(" #") != std::string::npos && line.find_first_of(" \t") != 0) {
            // The next stream's heading: the previous one is complete.
            if (owned && joinedTo >= 0)
                return true;
            owned = false;
            joinedTo = -1;
        }
        const size_t owner = line.find("Owner Module: ");
        // 14 is the length of "Owner Module: ", so the number is read from just after it.
        if (owner != std::string::npos)
            owned = std::atoi(line.c_str() + owner + 14) == module;
        const size_t at = line.find(device + ": ");
        // The label has to be the first thing on its line; the same words further inside another
        // line are not taken for the device.
        if (at != std::string::npos && line.find_first_not_of(" \t") == at) {
            // No device is shown as a missing number or as 2^32 - 1.
            const char* number = line.c_str() + at + device.size() + 2;
            char* end = nullptr;
            const unsigned long index = std::strtoul(number, &end, 10);
            // A stream without a device may show 4294967295, which fails the comparison and gives
            // -1, as does text without digits.
            joinedTo = end != number && index < 0xffffffffUL ? static_cast<long>(index) : -1;
        }
    }
    // The last stream has no heading after it, so it is judged here.
    return owned && joinedTo >= 0;
}

// The index of the sink input the module owns, or -1.
int sinkInputOfModule(const PulseAudioServer& server, int module)
{
    // The heading with the input's index comes before the line with its owner, so the latest index
    // seen belongs to the owner just read. After "Sink Input #7", "Owner Module: 23" makes 7 the
    // answer for module 23.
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

// On PulseAudio one module plays the sine, and its stream's volume sets the amplitude. On PipeWire
// a tone node appears as a source and a loopback module carries it to the sink. The frequency is
// rounded to whole hertz in both. A failure does not throw; it is kept in m_failed.
SinePlayer::SinePlayer(const PulseAudioServer& server, const std::string& sink, double hertz, double amplitude)
    : m_server(server), m_began(std::chrono::steady_clock::now())
{
    if (server.kind() == PulseAudioServer::Kind::PipeWire) {
        // A tone node of this player's own, driven by the sink it plays to.
        const std::string tone = toneName();
        std::string id;
        if (server.pipewireTone("create " + tone + " " + std::to_string(std::lround(hertz)) + " 2 " +
                                    decimal(std::max(0.0, amplitude)) + " " + kToneProperties,
                                &id) != 0 ||
            id.empty()) {
            m_failed = true;
            return;
        }
        // Kept at once, so that stop() removes the node if the loopback fails.
        m_node = std::atol(id.c_str());
        // The loopback must stay with this tone: source_dont_move keeps its capture stream from
        // being moved to another source. An empty sink name leaves the choice to the server.
        m_module = loadedModule(server.pactl("load-module module-loopback source=" + tone + " source_dont_move=true" +
                                             (sink.empty() ? "" : " sink=" + sink)));
        // Playing once both of the loopback's streams are joined: the tone to
        // its capture side, its playback side to the sink.
        if (m_module < 0 || !waitFor(
                                [&] {
                                    return moduleStreamJoined(server, "source-outputs", "Source", m_module) &&
                                           moduleStreamJoined(server, "sink-inputs", "Sink", m_module);
                                },
                                10.0, std::chrono::milliseconds(10))) {
            m_failed = true;
            stop();
            return;
        }
        // Counted again from here, so the time spent on setting up is not taken for playing.
        m_began = std::chrono::steady_clock::now();
        return;
    }
    m_module = loadedModule(server.pactl("load-module module-sine sink=" + (sink.empty() ? "@DEFAULT_SINK@" : sink) +
                                         " frequency=" + std::to_string(std::lround(hertz))));
    // The volume belongs to the stream and not to the module, so the stream's own index has to be
    // looked up. If there is none, m_module stays set and stop() still unloads it.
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

// The loopback goes before the tone it reads from. Both numbers are set to -1 afterwards, which
// makes a second call, such as the destructor's, do nothing.
void SinePlayer::stop()
{
    if (m_module >= 0)
        m_server.unloadModule(m_module);
    m_module = -1;
    if (m_node >= 0)
        m_server.pipewireTone("destroy " + std::to_string(m_node), nullptr);
    m_node = -1;
}

int SinePlayer::sinkInput() const
{
    // Looked up anew on each call. On PipeWire this is the playback side of the loopback.
    return m_module >= 0 ? sinkInputOfModule(m_server, m_module) : -1;
}

long SinePlayer::framesPlayed() const
{
    if (m_failed)
        return 0;
    // An estimate from the clock, not a count from the server: half a second after m_began gives
    // about 22050 frames.
    return long(std::chrono::duration<double>(std::chrono::steady_clock::now() - m_began).count() * 44100.0);
}

// A failure shows in m_module, which is then -1. On PipeWire the source has to be listed before
// the tone is made, because the tone program looks for it by name in order to link into it.
SineSource::SineSource(const PulseAudioServer& server, const std::string& name, double hertz, double amplitude)
    : m_server(server), m_name(name)
{
    if (server.kind() == PulseAudioServer::Kind::PipeWire) {
        // A virtual source of that name with one channel at 44100 Hz (a null
        // sink made a source), into which a tone node is linked; the source
        // drives the tone.
        m_module =
            loadedModule(server.pactl("load-module module-null-sink sink_name=" + name +
                                      " format=float32le rate=44100 channels=1 channel_map=mono "
                                      "'sink_properties=\"media.class=Audio/Source/Virtual priority.driver=1000\"'"));
        if (m_module < 0)
            return;
        std::string id;
        if (!waitFor([&] { return listed(server, "sources", name); }, 10.0, std::chrono::milliseconds(10)) ||
            server.pipewireTone("create " + toneName() + " " + std::to_string(std::lround(hertz)) + " 1 " +
                                    decimal(std::max(0.0, amplitude)) + " --into " + shellQuoted(name) + " " +
                                    kToneProperties,
                                &id) != 0 ||
            id.empty()) {
            // The source without its tone would be silent, so it is taken away again.
            stop();
            return;
        }
        m_node = std::atol(id.c_str());
        return;
    }
    m_module = loadedModule(server.pactl("load-module module-sine-source source_name=" + name +
                                         " rate=44100 frequency=" + std::to_string(std::lround(hertz))));
    // The volume is set on the source itself, so everything that records from it gets the scaled
    // sine.
    if (m_module >= 0)
        server.pactl("set-source-volume " + name + " " + volumeFor(amplitude));
}

SineSource::~SineSource()
{
    stop();
}

// m_module keeps its value until after the wait, whose condition depends on it. The tone node is
// removed last, when the source it feeds has gone or the wait has run out.
void SineSource::stop()
{
    if (m_module >= 0)
        m_server.unloadModule(m_module);
    if (m_module >= 0 && m_server.kind() == PulseAudioServer::Kind::PipeWire)
        // Gone once pipewire-pulse no longer has it.
        waitFor([&] { return !listed(m_server, "sources", m_name); }, 10.0, std::chrono::milliseconds(10));
    m_module = -1;
    if (m_node >= 0)
        m_server.pipewireTone("destroy " + std::to_string(m_node), nullptr);
    m_node = -1;
}

// What the listener's thread and its owner share. Each holds it through a shared pointer, so it
// lasts as long as either needs it.
struct SinkListener::State {
    std::mutex mutex;  // guards samples and ready
    std::condition_variable changed;
    std::vector<float> samples;
    int ready = 0;  // 1 reading, -1 failed
    std::atomic<bool> stopping{false};
    // Freed and set to null by the thread that runs it, under the mutex; another thread may touch
    // it just while it holds the lock and has seen it non-null.
    pa_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;  // on the listener's thread only
    std::string monitor;
    bool prompt = false;
    int channels = 1;  // read from the server; two are mixed down here

    // The first result stands. A failure after the stream was ready does not change it, so the
    // thread can report -1 at its end in any case, which frees a constructor still waiting.
    void setReady(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (ready == 0)
            ready = value;
        changed.notify_all();
    }

    // Called on the listener's thread when there is data, and takes what is readable. The lock is
    // held for one fragment at a time, so samples() can get in between.
    static void read(pa_stream* stream, size_t, void* self)
    {
        State* state = static_cast<State*>(self);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Two channels become their mean: 0.2 and 0.4 give 0.3. A fragment of 16 bytes holds
            // two such frames and adds two samples.
            if (state->channels == 2) {
                const size_t frames = bytes / (2 * sizeof(float));
                if (data != nullptr) {
                    const float* samples = static_cast<const float*>(data);
                    for (size_t i = 0; i < frames; ++i)
                        state->samples.push_back(0.5f * (samples[2 * i] + samples[2 * i + 1]));
                } else {
                    // A null pointer with a length is a gap in the recording. Zeros of the same
                    // length keep a sample's index equal to its time.
                    state->samples.insert(state->samples.end(), frames, 0.0f);
                }
                // Without the drop, the next peek would give the same fragment again.
                pa_stream_drop(stream);
                continue;
            }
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

    // States on the way to ready change nothing; the waiting constructor hears of success or
    // failure alone.
    static void streamChanged(pa_stream* stream, void* self)
    {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        if (s == PA_STREAM_READY)
            static_cast<State*>(self)->setReady(1);
        else if (!PA_STREAM_IS_GOOD(s))
            static_cast<State*>(self)->setReady(-1);
    }

    // The stream can be made only once the context is ready, so the setup goes on from this
    // callback.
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
        // The server converts the monitor's sound to this format, so the samples are 44100 Hz
        // floats whatever the sink runs at.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, static_cast<uint8_t>(state->channels)};
        pa_stream* stream = pa_stream_new(context, "listener", &format, nullptr);
        if (stream == nullptr) {
            state->setReady(-1);
            return;
        }
        state->stream = stream;
        pa_stream_set_read_callback(stream, read, state);
        pa_stream_set_state_callback(stream, streamChanged, state);
        pa_buffer_attr prompt;
        // A value of -1 leaves a field to the server. The fragment size alone is chosen: 10 ms are
        // 441 frames, 1764 bytes with one channel or 3528 with two.
        prompt.maxlength = static_cast<uint32_t>(-1);
        prompt.tlength = prompt.prebuf = prompt.minreq = static_cast<uint32_t>(-1);
        prompt.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &format));
        // Never moved: the server moves a stream off the default source when
        // the default changes.
        const int flags = PA_STREAM_DONT_MOVE | (state->prompt ? PA_STREAM_ADJUST_LATENCY : 0);
        // A refusal known at once is reported here; one that comes later from the server arrives
        // through streamChanged. Without prompt the server picks the fragment size.
        if (pa_stream_connect_record(stream, state->monitor.c_str(), state->prompt ? &prompt : nullptr,
                                     static_cast<pa_stream_flags_t>(flags)) < 0)
            state->setReady(-1);
    }
};

// A ramp from -0.9 up to just below 0.9 that starts again after kPeriod frames, so a recorded
// sample tells where in the period it was played. A quarter of the way through it is -0.45. The
// position must not be negative.
float PositionPlayer::value(long position)
{
    return static_cast<float>(-0.9 + 1.8 * static_cast<double>(position % kPeriod) / kPeriod);
}

long PositionPlayer::position(float sample)
{
    // The reverse of value(), rounded to the nearest frame: -0.45 gives a quarter of kPeriod. The
    // second step wraps both ends, so 0.9 becomes 0 and a sample slightly below -0.9 lands near
    // the end of the period.
    const long p = std::lround((static_cast<double>(sample) + 0.9) / 1.8 * kPeriod);
    return ((p % kPeriod) + kPeriod) % kPeriod;
}

PositionPlayer::PositionPlayer(const PulseAudioServer& server, const std::string& sink)
{
    // These three live in the constructor and the thread uses them by reference. It may do so just
    // until it has reported, as they are gone once the constructor returns; the address and the
    // sink name are copied for that reason.
    std::mutex mutex;
    std::condition_variable opened;
    int ready = 0;
    m_thread = std::thread([&, address = server.address(), sink] {
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<uint32_t>(-1);
        // 20 ms are 882 frames of 8 bytes, so about 7056 bytes are queued ahead of what is heard.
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
        // The write blocks while the server's buffer is full, and that sets the pace of the loop.
        // A stop takes effect after the current piece of 441 frames, or 10 ms.
        while (!m_stopping.load()) {
            // Both channels carry the same value, so taking their mean gives the ramp back
            // unchanged.
            for (size_t i = 0; i < 441; ++i)
                piece[2 * i] = piece[2 * i + 1] = value(at + static_cast<long>(i));
            if (pa_simple_write(stream, piece.data(), piece.size() * sizeof(float), nullptr) < 0) {
                m_ok = false;
                break;
            }
            at += 441;
            // Frames handed to the server, which runs ahead of what has been heard by whatever is
            // still queued.
            m_frames = at;
        }
        // Frees the stream without draining it, so what is still queued may not be heard.
        pa_simple_free(stream);
    });
    std::unique_lock<std::mutex> lock(mutex);
    // Has no time limit; the thread reports on both outcomes of opening the stream.
    opened.wait(lock, [&] { return ready != 0; });
}

PositionPlayer::~PositionPlayer()
{
    stop();
}

// The flag is set before the join, or the thread would play on and the join would not return. A
// later call finds nothing to join.
void PositionPlayer::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

SinkListener::SinkListener(const PulseAudioServer& server, const std::string& sink, bool prompt)
    : m_state(std::make_shared<State>())
{
    // Recording from a sink goes through its monitor source, which carries what is played to it.
    m_state->monitor = sink + ".monitor";
    m_state->prompt = prompt;
    // PipeWire's own mix-down of two channels to one is their sum over
    // sqrt(2), not their mean.
    if (server.kind() == PulseAudioServer::Kind::PipeWire)
        m_state->channels = 2;
    // Made here and not on the thread, so the thread starts with a loop that exists.
    m_state->loop = pa_mainloop_new();
    if (m_state->loop == nullptr)
        return;
    m_thread = std::thread([state = m_state, address = server.address()] {
        pa_context* context = pa_context_new(pa_mainloop_get_api(state->loop), "ostrel-test-listener");
        if (context != nullptr) {
            pa_context_set_state_callback(context, State::contextChanged, state.get());
            if (pa_context_connect(context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                state->setReady(-1);
            // Sleeps inside the call until something happens; stop() wakes it so that the flag is
            // looked at.
            while (!state->stopping.load() && pa_mainloop_iterate(state->loop, 1, nullptr) >= 0) {
            }
            if (state->stream != nullptr)
                pa_stream_unref(state->stream);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        // Ends the constructor's wait at once if the connection failed early. It comes before the
        // lock below because setReady takes the same mutex, which cannot be locked twice by one
        // thread.
        state->setReady(-1);
        std::lock_guard<std::mutex> lock(state->mutex);
        pa_mainloop_free(state->loop);
        state->loop = nullptr;
    });
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // If ten seconds pass without a result, m_ok is false while the thread still runs; stop() ends
    // it.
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
    // Set before the wake-up. The other way round the thread could wake, find the flag unset and
    // go back to sleep.
    m_state->stopping = true;
    {
        // The loop is freed only by its thread, which waits for this lock
        // to say it failed or ended.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->loop != nullptr)
            pa_mainloop_wakeup(m_state->loop);
    }
    // Joined after the lock is released: the thread needs that lock to free the loop, and holding
    // it here would leave both waiting.
    m_thread.join();
}

std::vector<float> SinkListener::samples() const
{
    // Returns a copy taken under the lock, so the caller's samples stay still while the recording
    // goes on.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->samples;
}

// Finds the gaps after the first sound, in blocks of 441 samples or 10 ms. One loud block, two
// silent ones and a loud one give a gap that begins at 0.01 s and lasts 0.02 s. Silence before the
// first sound is left out, as the tone may not have begun.
std::vector<SinkListener::Silence> SinkListener::silences(const std::vector<float>& samples, float threshold)
{
    const size_t step = 441;
    std::vector<Silence> runs;
    bool heard = false;
    size_t begin = 0;
    bool inRun = false;
    for (size_t at = 0; at + step <= samples.size(); at += step) {
        // A block is silent if each of its samples is below the threshold, so gaps shorter than a
        // block go unseen. One of 881 samples covers a whole block wherever it begins, provided
        // that block is complete.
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
    // A gap still open at the end counts up to the last whole block: with 1000 samples it ends at
    // 882, since the remaining 118 were not looked at.
    if (inRun)
        runs.push_back(Silence{begin / 44100.0, (samples.size() / step * step - begin) / 44100.0});
    return runs;
}

}  // namespace OstrelTest
