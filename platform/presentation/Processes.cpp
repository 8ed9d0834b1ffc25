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
uint32_t pidOf(const char* name) {
    if (name[0] < '1' || name[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    return *end == '\0' && pid <= 0x7fffffff ? static_cast<uint32_t>(pid) : 0;
}

std::string executableBaseName(int procFd, const std::string& pid) {
    char target[4096];
    const ssize_t n = ::readlinkat(procFd, (pid + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0) {
        return std::string();
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash != nullptr ? std::string(slash + 1) : std::string(target);
}

std::vector<std::string> commandLine(int procFd, const std::string& pid) {
    std::vector<std::string> arguments;
    const int fd = ::openat(procFd, (pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return arguments;
    }
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    // Command lines longer than this hold nothing the bridge needs.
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
        arguments.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

}  // namespace

std::vector<RunningApplication> ProcFsProcessCatalog::runningApplications() {
    std::vector<RunningApplication> applications;
    std::map<uint32_t, std::string> impress;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        noteImpressProcesses(impress);
        return applications;
    }
    const int procFd = ::dirfd(proc);
    const uid_t me = ::getuid();
    while (dirent* entry = ::readdir(proc)) {
        const uint32_t pid = pidOf(entry->d_name);
        struct stat info;
        // Only the applications of this user's session.
        if (pid == 0 || ::fstatat(procFd, entry->d_name, &info, 0) != 0 || info.st_uid != me) {
            continue;
        }
        std::string name = executableBaseName(procFd, entry->d_name);
        if (name.empty()) {
            continue;
        }
        if (name == kImpressExecutableName) {
            const std::string connection = unoConnectionOf(commandLine(procFd, entry->d_name));
            if (connection.empty()) {
                continue;
            }
            impress[pid] = connection;
            name = kImpressApplicationName;
        }
        applications.push_back(RunningApplication{processSerialNumberOf(pid), name});
    }
    ::closedir(proc);
    std::sort(applications.begin(), applications.end(), [](const RunningApplication& a, const RunningApplication& b) {
        return a.psn.lowLongOfPSN < b.psn.lowLongOfPSN;
    });
    noteImpressProcesses(impress);
    return applications;
}

void MemoryProcessCatalog::setApplications(std::vector<RunningApplication> applications) {
    std::lock_guard<std::mutex> lock(mutex_);
    applications_ = std::move(applications);
}

void MemoryProcessCatalog::add(uint32_t pid, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    applications_.push_back(RunningApplication{processSerialNumberOf(pid), name});
}

void MemoryProcessCatalog::remove(uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    applications_.erase(std::remove_if(applications_.begin(), applications_.end(),
                                       [pid](const RunningApplication& a) { return a.psn.lowLongOfPSN == pid; }),
                        applications_.end());
}

std::vector<RunningApplication> MemoryProcessCatalog::runningApplications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return applications_;
}

std::shared_ptr<ProcessCatalog> processCatalog() {
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    if (!g_catalog) {
        g_catalog = std::make_shared<ProcFsProcessCatalog>();
    }
    return g_catalog;
}

void setProcessCatalog(std::shared_ptr<ProcessCatalog> catalog) {
    std::lock_guard<std::mutex> lock(g_catalogMutex);
    g_catalog = std::move(catalog);
}

}  // namespace PlatformPresentation
