#include "platform/presentation/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/presentation/ImpressBridge.h"

namespace PlatformPresentation {

namespace {

std::mutex g_catalogMutex;
std::shared_ptr<ProcessCatalog> g_catalog;

// The process id of a /proc entry name, or 0.
uint32_t pidOf(const char* name)
{
    if (name[0] < '1' || name[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    return *end == '\0' && pid <= 0x7fffffff ? static_cast<uint32_t>(pid) : 0;
}

std::string executableBaseName(int procFd, const std::string& pid)
{
    char target[4096];
    const ssize_t n = ::readlinkat(procFd, (pid + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return std::string();
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(target);
}

// The NUL-separated entries of a /proc file of the process.
std::vector<std::string> entries(int procFd, const std::string& pid, const char* file)
{
    std::vector<std::string> words;
    const int fd = ::openat(procFd, (pid + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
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
    const std::size_t dot = name.find('.', colon == std::string::npos ? 0 : colon);
    return colon == std::string::npos || dot == std::string::npos ? name : name.substr(0, dot);
}

// Whether the process shows its windows on this process's display.
bool inThisSession(int procFd, const std::string& pid)
{
    const char* mine = std::getenv("DISPLAY");
    if (mine == nullptr || mine[0] == '\0') {
        return true;
    }
    for (const std::string& entry : entries(procFd, pid, "environ")) {
        if (entry.rfind("DISPLAY=", 0) == 0) {
            return displayOf(entry.substr(8)) == displayOf(mine);
        }
    }
    return false;
}

}  // namespace

std::vector<RunningApplication> ProcFsProcessCatalog::applicationsNamed(const std::string& wanted)
{
    std::vector<RunningApplication> applications;
    std::map<uint32_t, std::string> impress;
    const bool impressWanted = wanted == kImpressApplicationName;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        if (impressWanted) {
            noteImpressProcesses(impress);
        }
        return applications;
    }
    const int procFd = ::dirfd(proc);
    const uid_t me = ::getuid();
    while (dirent* entry = ::readdir(proc)) {
        const uint32_t pid = pidOf(entry->d_name);
        struct stat info;
        // Only the applications of this user.
        if (pid == 0 || ::fstatat(procFd, entry->d_name, &info, 0) != 0 || info.st_uid != me) {
            continue;
        }
        const std::string name = executableBaseName(procFd, entry->d_name);
        const bool office = impressWanted && name == kImpressExecutableName;
        if ((name != wanted && !office) || !inThisSession(procFd, entry->d_name)) {
            continue;
        }
        if (office) {
            const std::string connection = unoConnectionOf(entries(procFd, entry->d_name, "cmdline"));
            if (connection.empty()) {
                continue;
            }
            impress[pid] = connection;
        }
        applications.push_back(RunningApplication{processSerialNumberOf(pid), wanted});
    }
    ::closedir(proc);
    std::sort(applications.begin(), applications.end(), [](const RunningApplication& a, const RunningApplication& b) {
        return a.psn.lowLongOfPSN < b.psn.lowLongOfPSN;
    });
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

std::shared_ptr<ProcessCatalog> processCatalog()
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    if (!g_catalog) {
        g_catalog = std::make_shared<ProcFsProcessCatalog>();
    }
    return g_catalog;
}

void setProcessCatalog(std::shared_ptr<ProcessCatalog> catalog)
{
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    g_catalog = std::move(catalog);
}

}  // namespace PlatformPresentation
