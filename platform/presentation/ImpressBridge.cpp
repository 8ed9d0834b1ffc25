/*
 * Runs and tracks one helper process for each LibreOffice process that needs it. The caller first
 * notes the current processes with their connection strings, which also ends the bridges of those
 * that left the list; a start request has effect only for a process on it. The connection string
 * is derived from command-line arguments without touching shared state. The rest goes through one
 * shared object whose mutex is held for the whole call, even while a child is being waited for.
 */
#include "platform/presentation/ImpressBridge.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/SystemLog.h"

extern char** environ;

namespace PlatformPresentation {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A bridge that ended is not started again for its LibreOffice before this
// many seconds, so that one that cannot connect is not run on every poll.
constexpr double kRestartPause = 2.0;

// A word that passes cannot contain ',', ';' or '=', so it cannot add fields to the connection
// string it is put into.
bool safeWord(const std::string& word)
{
    if (word.empty()) {
        return false;
    }
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Keeps empty parts and returns at least one part, even for empty text, so callers may read
// parts[0] unchecked. "a,,b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

struct Bridge {
    // -1 when there is no child to signal or wait for.
    pid_t child = -1;
    // Outlives the child, because the restart pause is measured from it.
    SteadyClock::time_point started{};
};

class Bridges {
public:
    ~Bridges() { endAll(); }

    void note(const std::map<uint32_t, std::string>& processes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_known = processes;
        for (auto it = m_bridges.begin(); it != m_bridges.end();) {
            if (m_known.count(it->first) == 0) {
                // May take about a second for a bridge that ignores SIGTERM, and other callers
                // wait on the mutex meanwhile.
                end(it->second);
                it = m_bridges.erase(it);
            } else {
                ++it;
            }
        }
    }

    bool known(uint32_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_known.count(pid) != 0;
    }

    void start(uint32_t pid, const std::string& endpoint)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto process = m_known.find(pid);
        if (process == m_known.end()) {
            return;
        }
        // Creates the entry on first use, with no child and a zero start time, which the pause
        // test below takes as never started.
        Bridge& bridge = m_bridges[pid];
        if (bridge.child > 0) {
            // Any result other than 0 means the child was reaped or is not ours to wait for. Its
            // id must then be forgotten, since the system may give it to another process.
            if (::waitpid(bridge.child, nullptr, WNOHANG) == 0) {
                return;  // still running (it may not listen yet)
            }
            bridge.child = -1;
        }
        // The pause counts from the start, not the end. A bridge started at 10.0 that ended at
        // 10.5 is not replaced at 11.9 but is at 12.0; one that ran longer than the pause is
        // replaced at once.
        if (bridge.started != SteadyClock::time_point{} &&
            SteadyClock::now() - bridge.started < std::chrono::duration<double>(kRestartPause)) {
            return;
        }
        // Set before spawning and kept when that fails, so failed starts are spaced out too.
        bridge.started = SteadyClock::now();
        bridge.child = spawn(pid, process->second, endpoint);
    }

    void endAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_bridges) {
            end(entry.second);
        }
        m_bridges.clear();
    }

private:
    // Asks the bridge to end, then waits for it (killing it after a second).
    static void end(Bridge& bridge)
    {
        // Also keeps kill() from getting 0 or -1, which would signal a whole process group or
        // every process it may reach.
        if (bridge.child <= 0) {
            return;
        }
        ::kill(bridge.child, SIGTERM);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
        // Polls every 10 ms so that a quick exit is noticed early. Each way out of the loop leaves
        // no zombie of this child behind.
        while (::waitpid(bridge.child, nullptr, WNOHANG) == 0) {
            if (SteadyClock::now() > deadline) {
                ::kill(bridge.child, SIGKILL);
                ::waitpid(bridge.child, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bridge.child = -1;
    }

    pid_t spawn(uint32_t pid, const std::string& connection, const std::string& endpoint)
    {
        const std::optional<std::string> script = PlatformFoundation::resourcePath(kImpressBridgeResource);
        struct stat info;
        if (!script || ::stat(script->c_str(), &info) != 0) {
            if (!m_reportedMissing) {
                m_reportedMissing = true;
                PlatformFoundation::SystemLog(
                    "The LibreOffice Impress bridge %s is missing; Impress slides are not recorded",
                    kImpressBridgeResource);
            }
            return -1;
        }
        std::vector<std::string> words{
            kImpressBridgePython, *script,    "--pid",    std::to_string(pid),       "--endpoint", endpoint,
            "--connect",          connection, "--parent", std::to_string(::getpid())};
        // These pointers refer to the strings in words, which must stay unchanged until
        // posix_spawn returns.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        // Standard input and output go nowhere: the recorder's standard output
        // is its status channel.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // Blocked and ignored signals are inherited across exec. Clearing the mask and restoring
        // the defaults lets the SIGTERM from end() reach the bridge whatever this process has set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t child = -1;
        const int err = ::posix_spawn(&child, kImpressBridgePython, &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself, so errno is not consulted.
        if (err != 0) {
            PlatformFoundation::SystemLog("Could not start the LibreOffice Impress bridge: %s", std::strerror(err));
            return -1;
        }
        return child;
    }

    std::mutex m_mutex;  // guards m_known, m_bridges and m_reportedMissing
    std::map<uint32_t, std::string> m_known;
    std::map<uint32_t, Bridge> m_bridges;
    bool m_reportedMissing = false;
};

// Built on first use and destroyed at normal exit, when the destructor ends the remaining bridges.
Bridges& bridges()
{
    static Bridges instance;
    return instance;
}

}  // namespace

// The first argument that yields a usable connection wins. "--accept=socket,host=0,port=2002;urp;"
// is cut at the first ';', split at commas, and gives "socket,host=localhost,port=2002".
std::string unoConnectionOf(const std::vector<std::string>& arguments)
{
    for (const std::string& argument : arguments) {
        std::string value;
        for (const char* option : {"--accept=", "-accept="}) {
            if (argument.rfind(option, 0) == 0) {
                value = argument.substr(std::string(option).size());
            }
        }
        if (value.empty()) {
            continue;
        }
        const std::vector<std::string> parts = split(value.substr(0, value.find(';')), ',');
        std::map<std::string, std::string> parameters;
        // Part 0 is the connection type, so parameters start at 1. Parts without '=' are skipped,
        // and a repeated name keeps its last value.
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::size_t equals = parts[i].find('=');
            if (equals != std::string::npos) {
                parameters[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
            }
        }
        // A missing name reads as an empty string here, which safeWord() refuses.
        if (parts[0] == "pipe" && safeWord(parameters["name"])) {
            return "pipe,name=" + parameters["name"];
        }
        if (parts[0] == "socket" && safeWord(parameters["port"]) &&
            parameters["port"].find_first_not_of("0123456789") == std::string::npos) {
            std::string host = parameters["host"];
            if (host.empty() || host == "0" || host == "0.0.0.0") {
                host = "localhost";
            }
            // A host such as "::1" fails because of its colons, and the search goes on with the
            // next argument.
            if (safeWord(host)) {
                return "socket,host=" + host + ",port=" + parameters["port"];
            }
        }
    }
    return std::string();
}

void noteImpressProcesses(const std::map<uint32_t, std::string>& processes)
{
    bridges().note(processes);
}

bool isImpressProcess(uint32_t pid)
{
    return bridges().known(pid);
}

void startImpressBridge(uint32_t pid, const std::string& endpointPath)
{
    bridges().start(pid, endpointPath);
}

void endImpressBridges()
{
    bridges().endAll();
}

}  // namespace PlatformPresentation
