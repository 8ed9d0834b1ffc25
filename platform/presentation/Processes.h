// The applications running in this session, found by name: the processes of
// this user on this X display (their DISPLAY names the same display as this
// process's; without a DISPLAY of its own this process takes every process of
// the user), with their process serial numbers.
//
// An application's name is the base name of its executable
// (/proc/<pid>/exe; the kernel's short command name is cut to 15 characters,
// too short for application names), compared byte for byte. LibreOffice
// ("soffice.bin") started so that it accepts UNO connections goes by the name
// of the application whose events its bridge answers, kImpressApplicationName
// (ImpressBridge.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/presentation/AppleEvents.h"

namespace PlatformPresentation {

struct RunningApplication {
    ProcessSerialNumber psn{0, kNoProcess};
    std::string name;
};

class ProcessCatalog {
public:
    virtual ~ProcessCatalog() = default;
    // The running applications of that name, in process id order.
    virtual std::vector<RunningApplication> applicationsNamed(const std::string& name) = 0;
};

// The processes of this user as read from /proc, kept in memory: a lookup
// reads the list again only when it is a second old or more, or when one of
// the processes it found has ended since, so that frequent lookups (a slide
// poll at the frame rate) cost next to nothing between changes. A program
// that starts is found within a second; one that ends is gone at once.
class ProcFsProcessCatalog : public ProcessCatalog {
public:
    // Seconds on a monotonic clock.
    using Clock = std::function<double()>;
    static constexpr double kRefreshInterval = 1.0;

    ProcFsProcessCatalog();
    explicit ProcFsProcessCatalog(Clock clock);
    std::vector<RunningApplication> applicationsNamed(const std::string& name) override;

private:
    struct Process {
        uint32_t pid = 0;
        std::string name;  // base name of the executable
        // Read when first needed: the DISPLAY of its environment (empty
        // when it has none) and, for LibreOffice, its UNO connection.
        bool displayRead = false;
        std::string display;
        bool connectionRead = false;
        std::string connection;
    };

    void refresh();
    // The processes of that name in this session, in process id order.
    std::vector<Process*> named(const std::string& wanted, bool impressWanted);

    Clock m_clock;
    std::mutex m_mutex;  // guards the list and the time it was read
    bool m_read = false;
    double m_readAt = 0.0;
    std::vector<Process> m_processes;  // in process id order
};

// A list that tests set.
class MemoryProcessCatalog : public ProcessCatalog {
public:
    // Adds one application with the process id as its serial number.
    void add(uint32_t pid, const std::string& name);
    void remove(uint32_t pid);
    std::vector<RunningApplication> applicationsNamed(const std::string& name) override;

private:
    std::mutex m_mutex;  // guards m_applications
    std::vector<RunningApplication> m_applications;
};

// The catalog the process uses: /proc unless a test installed another;
// setProcessCatalog(nullptr) returns to it.
std::shared_ptr<ProcessCatalog> processCatalog();
void setProcessCatalog(std::shared_ptr<ProcessCatalog> catalog);

// The serial number of a process id.
inline ProcessSerialNumber processSerialNumberOf(uint32_t pid)
{
    return ProcessSerialNumber{0, pid};
}

}  // namespace PlatformPresentation
