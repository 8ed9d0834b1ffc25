/*
 * Finds running applications by name. The /proc catalog keeps a list of this user's processes for
 * a limited time, filters it by executable name and display, and reads a process's environment or
 * command line only when a lookup needs it. A lookup for the Impress name also matches LibreOffice
 * processes with a usable connection and hands them to the bridge code, which must know them
 * before it can start a bridge. An in-memory catalog answers the same lookup from entries added by
 * hand, and one process-wide pointer selects the catalog in use.
 */
#include "platform/presentation/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/presentation/ImpressBridge.h"

namespace PlatformPresentation {

namespace {

// Guards g_catalog, the pointer only; each catalog locks its own contents.
std::mutex g_catalogMutex;
std::shared_ptr<ProcessCatalog> g_catalog;

// The process id of a /proc entry name, or 0.
uint32_t pidOf(const char* name)
{
    // strtoul would also take leading blanks, signs and zeros, so the first character is checked
    // here. "self" gives 0, and "12ab" fails the end test below.
    if (name[0] < '1' || name[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    // The bound keeps the id positive as a pid_t, and also refuses the maximum value strtoul
    // returns on overflow.
    return *end == '\0' && pid <= 0x7fffffff ? static_cast<uint32_t>(pid) : 0;
}

// Unaffected by changes to the wall clock, so list ages stay meaningful.
double monotonicSeconds()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Empty when the link cannot be read, as for a process that has just ended; refresh() leaves such
// processes out.
std::string executableBaseName(int procFd, const char* pid)
{
    char target[4096];
    // readlinkat adds no terminator, so one byte is held back for it.
    const ssize_t n = ::readlinkat(procFd, (std::string(pid) + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return std::string();
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(target);
}

// The NUL-separated entries of a /proc file of the process.
std::vector<std::string> entries(uint32_t pid, const char* file)
{
    // An unreadable file and an empty one both give an empty list, which callers take as not read
    // yet.
    std::vector<std::string> words;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return words;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    // Longer contents hold nothing looked for here.
    while (bytes.size() < (1u << 20) && (n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A final NUL adds no empty entry, but empty entries in between are kept: "a", NUL, NUL, "b",
    // NUL gives "a", "" and "b".
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) {
            end = bytes.size();
        }
        words.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A display name without its screen number (":1.0" and ":1" are one display).
std::string displayOf(const std::string& name)
{
    const std::size_t colon = name.rfind(':');
    // Searching from the last colon skips dots in a host name: "box.lan:0.1" becomes "box.lan:0".
    // A name without a colon is returned unchanged.
    const std::size_t dot = name.find('.', colon == std::string::npos ? 0 : colon);
    return colon == std::string::npos || dot == std::string::npos ? name : name.substr(0, dot);
}

// Whether a process id has ended (a process of this user: the signal test
// is allowed on it).
bool hasEnded(uint32_t pid)
{
    // Signal 0 only tests for existence. Other errors, such as a refused permission, do not count
    // as ended, nor does a zombie.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

ProcFsProcessCatalog::ProcFsProcessCatalog() : ProcFsProcessCatalog(monotonicSeconds) {}

ProcFsProcessCatalog::ProcFsProcessCatalog(Clock clock) : m_clock(std::move(clock)) {}

void ProcFsProcessCatalog::refresh()
{
    // Taken before the walk, so the age of the list includes the time spent reading it.
    m_readAt = m_clock();
    m_read = true;
    std::vector<Process> processes;
    DIR* proc = ::opendir("/proc");
    if (proc != nullptr) {
        // Belongs to the directory stream and is closed with it, so it must not be closed
        // separately.
        const int procFd = ::dirfd(proc);
        const uid_t me = ::getuid();
        while (dirent* entry = ::readdir(proc)) {
            const uint32_t pid = pidOf(entry->d_name);
            struct stat info;
            // Only the applications of this user.
            if (pid == 0 || ::fstatat(procFd, entry->d_name, &info, 0) != 0 || info.st_uid != me) {
                continue;
            }
            // Starts with nothing cached, so each refresh forgets the displays and connections
            // read earlier.
            Process process;
            process.pid = pid;
            process.name = executableBaseName(procFd, entry->d_name);
            if (!process.name.empty()) {
                processes.push_back(std::move(process));
            }
        }
        ::closedir(proc);
    }
    // Makes lookups return applications in ascending process id, whatever order /proc lists them
    // in.
    std::sort(processes.begin(), processes.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
    m_processes.swap(processes);
}

// The pointers lead into m_processes and are good only until the next refresh(). The caller must
// hold m_mutex, as cached fields are filled in here.
std::vector<ProcFsProcessCatalog::Process*> ProcFsProcessCatalog::named(const std::string& wanted, bool impressWanted)
{
    // Whether the process shows its windows on this process's display.
    const char* mine = std::getenv("DISPLAY");
    const bool anyDisplay = mine == nullptr || mine[0] == '\0';
    std::vector<Process*> found;
    for (Process& process : m_processes) {
        const bool office = impressWanted && process.name == kImpressExecutableName;
        if (process.name != wanted && !office) {
            continue;
        }
        if (!anyDisplay) {
            if (!process.displayRead) {
                const std::vector<std::string> environment = entries(process.pid, "environ");
                process.display.clear();
                for (const std::string& entry : environment) {
                    if (entry.rfind("DISPLAY=", 0) == 0) {
                        process.display = displayOf(entry.substr(8));
                        break;
                    }
                }
                // A process just started may not show its environment yet:
                // it is read again at the next lookup.
                process.displayRead = !environment.empty();
            }
            // Once this process has a display, a process without one, or whose environment could
            // not be read, is left out.
            if (process.display.empty() || process.display != displayOf(mine)) {
                continue;
            }
        }
        if (office) {
            // The parsed connection is kept even when empty, so a LibreOffice without a usable
            // option is not parsed again before the next refresh.
            if (!process.connectionRead) {
                const std::vector<std::string> arguments = entries(process.pid, "cmdline");
                process.connection = unoConnectionOf(arguments);
                process.connectionRead = !arguments.empty();
            }
            if (process.connection.empty()) {
                continue;
            }
        }
        found.push_back(&process);
    }
    return found;
}

std::vector<RunningApplication> ProcFsProcessCatalog::applicationsNamed(const std::string& wanted)
{
    const bool impressWanted = wanted == kImpressApplicationName;
    std::lock_guard<std::mutex> lock(m_mutex);
    const double now = m_clock();
    bool fresh = false;
    // The last test covers a supplied clock that goes backwards, which would otherwise keep an old
    // list in use.
    if (!m_read || now - m_readAt >= kRefreshInterval || now < m_readAt) {
        refresh();
        fresh = true;
    }
    std::vector<Process*> found = named(wanted, impressWanted);
    // A process found that has ended since the list was read: the list is
    // read again at once.
    if (!fresh && std::any_of(found.begin(), found.end(), [](const Process* p) { return hasEnded(p->pid); })) {
        refresh();
        // refresh() replaced the list, so the earlier pointers are dangling and the lookup must be
        // repeated.
        found = named(wanted, impressWanted);
    }
    std::vector<RunningApplication> applications;
    std::map<uint32_t, std::string> impress;
    for (const Process* process : found) {
        if (impressWanted && process->name == kImpressExecutableName) {
            impress[process->pid] = process->connection;
        }
        // Carries the name asked for, not the executable's, so a LibreOffice process appears under
        // the Impress application name.
        applications.push_back(RunningApplication{processSerialNumberOf(process->pid), wanted});
    }
    // An empty map is passed on too, since that is what ends the bridges of LibreOffice processes
    // that are gone. m_mutex is still held, so other lookups wait while bridges end.
    if (impressWanted) {
        noteImpressProcesses(impress);
    }
    return applications;
}

void MemoryProcessCatalog::add(uint32_t pid, const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_applications.push_back(RunningApplication{processSerialNumberOf(pid), name});
}

void MemoryProcessCatalog::remove(uint32_t pid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops every entry with this process id, whatever its name; an unknown id changes nothing.
    m_applications.erase(std::remove_if(m_applications.begin(), m_applications.end(),
                                        [pid](const RunningApplication& a) { return a.psn.lowLongOfPSN == pid; }),
                         m_applications.end());
}

std::vector<RunningApplication> MemoryProcessCatalog::applicationsNamed(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<RunningApplication> named;
    for (const RunningApplication& application : m_applications) {
        if (application.name == name) {
            named.push_back(application);
        }
    }
    return named;
}

// The default catalog is made on first request. The returned pointer keeps a catalog alive for its
// user even if another is installed meanwhile.
std::shared_ptr<ProcessCatalog> processCatalog()
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    if (!g_catalog) {
        g_catalog = std::make_shared<ProcFsProcessCatalog>();
    }
    return g_catalog;
}

// After a null pointer, the next processCatalog() call makes a new /proc catalog that has read
// nothing yet.
void setProcessCatalog(std::shared_ptr<ProcessCatalog> catalog)
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    g_catalog = std::move(catalog);
}

}  // namespace PlatformPresentation
