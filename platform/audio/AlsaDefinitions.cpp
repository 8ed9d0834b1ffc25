/*
 * Offers the sound server's devices to this process as ALSA devices. installDefinitions takes the
 * server's current state, has makeAlsaDefinitions turn it into configuration text and a table of
 * names, writes the text to a temporary file and adds that file to $ALSA_CONFIG_PATH;
 * removeDefinitions undoes this. bindingOf and alsaNameOf translate between ALSA names and server
 * objects while the definitions are installed. The shared state sits behind one mutex. ALSA has to
 * load its configuration after the installation to see the devices.
 */
#include "platform/audio/AlsaDefinitions.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"

namespace PlatformAudio {

namespace {

const char* const kConfigPathVariable = "ALSA_CONFIG_PATH";
// Used both to name new files and to recognise leftover ones, so the two stay in step.
const char* const kFilePrefix = "ostrel-alsa-";

// Never destroyed: device threads may still ask while the process ends.
struct Installed {
    std::mutex mutex;  // guards everything below
    // Outlives a removal, unlike the bindings: it is a setting for the next installation.
    bool loopbackListed = false;
    std::map<std::string, ServerBinding> bindings;
    std::string file;
    bool installed = false;
    // Tells a variable that was unset from one that was set but empty, so that removal can restore
    // either.
    bool hadConfigPath = false;
    std::string previousConfigPath;
};
Installed& g = *new Installed();

// Keeps only characters that need no quoting in a configuration key. A dot in particular would
// split the name into nested keys. Different names can end up equal here, which uniqueName
// resolves.
std::string safeName(const std::string& name)
{
    std::string out = name;
    for (char& c : out) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!keep) {
            c = '_';
        }
    }
    return out;
}

// A quoted string of the ALSA configuration syntax.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A name not yet taken: "<prefix><safe name>", then with "_2", "_3", ...
std::string uniqueName(const std::string& prefix, const std::string& object, std::set<std::string>* taken)
{
    const std::string base = prefix + safeName(object);
    std::string name = base;
    // insert reports whether the name was new, so one call both tests and reserves it. Sinks "a.b"
    // and "a:b" become "pulse_sink_a_b" and "pulse_sink_a_b_2".
    for (int n = 2; !taken->insert(name).second; ++n) {
        name = base + "_" + std::to_string(n);
    }
    return name;
}

std::string definitionsFolder()
{
    // The runtime folder is private to the user; the path may hold no ":"
    // or blank, which separate the names in $ALSA_CONFIG_PATH.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime != nullptr && *runtime == '/' ? runtime : PlatformFoundation::temporaryDirectory();
    struct stat info;
    // A folder whose path would be split in the variable, or that is not an existing directory, is
    // replaced by /tmp.
    if (folder.find_first_of(": ") != std::string::npos || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        folder = "/tmp";
    }
    return folder;
}

// Setting the variable replaces ALSA's default configuration file instead of adding to it. The new
// value therefore has to begin with what would have been loaded anyway, or the ordinary devices
// would disappear.
std::string systemConfiguration()
{
    const char* previous = std::getenv(kConfigPathVariable);
    if (previous != nullptr && *previous != '\0') {
        return previous;
    }
    const char* folder = std::getenv("ALSA_CONFIG_DIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/usr/share/alsa") + "/alsa.conf";
}

// The caller must hold g.mutex, which is not recursive. Does nothing when nothing is installed, so
// it may be called repeatedly.
void removeLocked()
{
    if (!g.installed) {
        return;
    }
    if (g.hadConfigPath) {
        setenv(kConfigPathVariable, g.previousConfigPath.c_str(), 1);
    } else {
        unsetenv(kConfigPathVariable);
    }
    unlink(g.file.c_str());
    g.file.clear();
    g.bindings.clear();
    g.installed = false;
}

}  // namespace

// Touches neither the shared state nor the disk. The text and the bindings are filled side by
// side, so each definition written has a binding under the same name.
AlsaDefinitions makeAlsaDefinitions(const ServerState& server, bool loopback)
{
    AlsaDefinitions d;
    // These two names get a binding but no definition in the text.
    d.bindings["pulse"] = ServerBinding{ServerBinding::Server, ""};
    d.bindings["default"] = ServerBinding{ServerBinding::Server, ""};
    std::set<std::string> taken{"pulse", "default", kLoopbackDeviceName};
    std::ostringstream out;
    out << "# Devices of the sound server for this process's PortAudio.\n";
    for (const ServerDevice& source : server.sources) {
        if (source.channels == 0) {
            continue;
        }
        const std::string name = uniqueName("pulse_source_", source.name, &taken);
        // The two numbers are the capture and the playback channels; a sink has them the other way
        // round, with 0 first.
        d.bindings[name] = ServerBinding{ServerBinding::Source, source.name, static_cast<int>(source.channels), 0};
        // An asym device with only a capture half cannot be opened for playback, so each source
        // appears as an input only.
        out << "pcm." << name << " {\n"
            << "    type asym\n"
            << "    capture.pcm { type pulse device " << quoted(source.name) << " }\n"
            << "}\n";
    }
    for (const ServerDevice& sink : server.sinks) {
        const std::string name = uniqueName("pulse_sink_", sink.name, &taken);
        d.bindings[name] = ServerBinding{ServerBinding::Sink, sink.name, 0, static_cast<int>(sink.channels)};
        out << "pcm." << name << " {\n"
            << "    type asym\n"
            << "    playback.pcm { type pulse device " << quoted(sink.name) << " }\n"
            << "}\n";
    }
    if (loopback) {
        // The server's own names for its default sink and that sink's
        // monitor, which it resolves when the device is opened.
        d.bindings[kLoopbackDeviceName] = ServerBinding{ServerBinding::Loopback, "", 2, 2};
        out << "pcm." << kLoopbackDeviceName << " {\n"
            << "    type asym\n"
            << "    playback.pcm { type pulse device \"@DEFAULT_SINK@\" }\n"
            << "    capture.pcm { type pulse device \"@DEFAULT_MONITOR@\" }\n"
            << "}\n";
    }
    d.text = out.str();
    return d;
}

// Changes nothing that is already installed; the next installDefinitions reads the value.
void setLoopbackListed(bool listed)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.loopbackListed = listed;
}

bool loopbackListed()
{
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.loopbackListed;
}

void installDefinitions()
{
    // The devices as they are now, also one that came a moment ago.
    const ServerState server = SoundServer::instance().freshState();
    // Taken only after the server has answered, so other threads asking for a binding do not wait
    // for the server.
    std::lock_guard<std::mutex> lock(g.mutex);
    // The old installation has to go before the variable is read below. Otherwise our own previous
    // file would be saved as part of the user's setting and restored later.
    removeLocked();
    if (!server.connected) {
        return;  // plain ALSA devices only
    }
    AlsaDefinitions d = makeAlsaDefinitions(server, g.loopbackListed);

    // The process id in the name lets a later process tell a file whose
    // maker was killed.
    std::string pattern = definitionsFolder() + "/" + kFilePrefix + std::to_string(getpid()) + "-XXXXXX.conf";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    // Replaces the X characters in place and creates the file under a name not yet in use. The 5
    // is the length of ".conf", which follows them.
    const int fd = mkstemps(path.data(), 5);
    if (fd < 0) {
        PlatformFoundation::SystemLog("audio: cannot write the sound server's device definitions in %s: %s",
                                      pattern.c_str(), std::strerror(errno));
        return;
    }
    const char* data = d.text.data();
    size_t left = d.text.size();
    bool written = true;
    while (left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        written = false;
    }
    // A partly written file could break the parsing of the whole configuration, so it is removed
    // before the environment points to it.
    if (!written) {
        PlatformFoundation::SystemLog("audio: cannot write the sound server's device definitions to %s", path.data());
        unlink(path.data());
        return;
    }
    const char* previous = std::getenv(kConfigPathVariable);
    // Saved before setenv, because the pointer from getenv may no longer be valid afterwards.
    g.hadConfigPath = previous != nullptr;
    g.previousConfigPath = previous != nullptr ? previous : "";
    const std::string value = systemConfiguration() + ":" + path.data();
    setenv(kConfigPathVariable, value.c_str(), 1);
    g.file = path.data();
    g.bindings = d.bindings;
    g.installed = true;
}

void removeDefinitions()
{
    std::lock_guard<std::mutex> lock(g.mutex);
    removeLocked();
}

// Cleans up after processes that ended without calling removeDefinitions. It looks in the folder
// that new files would go to and leaves files of running processes alone.
void removeLeftoverDefinitions()
{
    const std::string folder = definitionsFolder();
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const size_t prefix = std::char_traits<char>::length(kFilePrefix);
    std::vector<std::string> leftovers;
    while (const dirent* entry = readdir(dir)) {
        // "ostrel-alsa-<process id>-XXXXXX.conf"
        const std::string name = entry->d_name;
        const size_t dash = name.find('-', prefix);
        // Accepts only the exact shape made above. In "ostrel-alsa-4321-Ab12Cd.conf" the prefix
        // has 12 characters and the dash is at 16, so the size must be 16 + 1 + 6 + 5 = 28.
        if (name.rfind(kFilePrefix, 0) != 0 || dash == std::string::npos || dash == prefix ||
            name.size() != dash + 1 + 6 + 5 || name.compare(name.size() - 5, 5, ".conf") != 0) {
            continue;
        }
        const std::string owner = name.substr(prefix, dash - prefix);
        // At most nine digits keep the number within a 32-bit pid_t and stop std::stol from
        // throwing.
        if (owner.find_first_not_of("0123456789") != std::string::npos || owner.size() > 9) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(owner));
        // Signal 0 delivers nothing and only checks for the process. Only ESRCH proves that it is
        // gone; EPERM means it runs under another user, so its file stays.
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) {
            leftovers.push_back(folder + "/" + name);
        }
    }
    closedir(dir);
    for (const std::string& path : leftovers) {
        if (unlink(path.c_str()) == 0) {
            PlatformFoundation::SystemLog("audio: removed %s, left by a recorder that no longer runs", path.c_str());
        }
    }
}

// Returns a copy, so the caller can use it after the lock is released and the definitions have
// changed.
std::optional<ServerBinding> bindingOf(const std::string& alsaName)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    auto it = g.bindings.find(alsaName);
    if (it == g.bindings.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The map is sorted by name, so the alphabetically first match wins: the kind Server with an empty
// object gives "default", not "pulse". An empty result means that no installed device matches.
std::string alsaNameOf(ServerBinding::Kind kind, const std::string& object)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    for (const auto& [name, binding] : g.bindings) {
        if (binding.kind == kind && binding.object == object) {
            return name;
        }
    }
    return std::string();
}

}  // namespace PlatformAudio
