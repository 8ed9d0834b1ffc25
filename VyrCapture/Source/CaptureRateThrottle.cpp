#include "VyrCapture/Source/CaptureRateThrottle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/Log.h"
#include "foundation/LogManager.h"

namespace VyrCapture {

namespace {

// Log types: general failures, the kernel-information reader's failures and
// the performance log.
constexpr int kLogGeneral = 1;
constexpr int kLogProcessInfo = 4;
constexpr int kLogPerformance = 256;

// The 15 newest records decide.
constexpr int kDecisionRecords = 15;

// The rate decision's thresholds, over the 15 newest records. Missed ticks
// are weighted 15, 15, 14, 14, ..., 8 from the newest record back (176 in
// all); processor use is summed in tenths of a percent, so a sum of 150 is
// an average of 1 % per record.
//
// Slow down above a weighted 300 missed ticks: about two ticks missed per
// measurement over the window, or a burst of some twenty in its newest
// records.
constexpr int kSlowDownMissedAbove = 300;
// One more step down for every 6000 of this process's use together with 1000
// of the busiest other process's: this process averaging 40 % and another
// 6.7 %, a load that one step of the rate table does not relieve.
constexpr float kOwnCpuPerExtraStep = 6000.0f;
constexpr float kBusiestCpuPerExtraStep = 1000.0f;
// Speed up only with at most a weighted 24 missed ticks: one tick missed in
// the window at most (two only when both are among its oldest records) ...
constexpr int kSpeedUpMissedAtMost = 24;
// ... while this process averages below 66.7 %, leaving room for a faster
// rate ...
constexpr float kSpeedUpOwnCpuBelow = 10000.0f;
// ... and the busiest other process averages below 10 %, so that a faster
// rate does not take another program's share.
constexpr float kSpeedUpBusiestCpuBelow = 1500.0f;

bool logEnabled(int mask)
{
    return LogManager::sharedManager()->hasLogType(static_cast<uint32_t>(mask));
}

void copyName(char (&target)[64], const std::string& name)
{
    const size_t n = std::min(name.size(), sizeof(target) - 1);
    std::memcpy(target, name.data(), n);
    target[n] = '\0';
}

}  // namespace

const float CaptureRateThrottle::kValidFrameRates[kRateCount] = {1, 2, 3, 4, 5, 8, 10, 15, 20, 25, 30, 40, 50, 60};

CaptureRateThrottle::CaptureRateThrottle(Clock* clock, CpuUseReader* reader)
    : m_clock(clock != nullptr ? clock : systemClock()), m_reader(reader)
{
    if (m_reader == nullptr) {
        // The process list of getBusy, shared with its other callers.
        struct ProcessList : CpuUseReader {
            int read(PerformanceRecord* record) override { return ::getBusy(record); }
        };
        static ProcessList processList;
        m_reader = &processList;
    }
}

CaptureRateThrottle& CaptureRateThrottle::shared()
{
    static CaptureRateThrottle throttle;
    return throttle;
}

int CaptureRateThrottle::historyCount()
{
    PthreadMutex::Lock lock(m_historyMutex);
    return m_historyCount;
}

void CaptureRateThrottle::setHistoryCount(int count)
{
    PthreadMutex::Lock lock(m_historyMutex);
    m_historyCount = std::clamp(count, 0, kHistorySize);
}

int CaptureRateThrottle::adjustCaptureRate(float* rate, int missed)
{
    const double now = m_clock->now();

    int index = kRateCount - 1;
    for (int i = 0; i < kRateCount; ++i) {
        if (!(kValidFrameRates[i] < *rate)) {
            index = i;
            break;
        }
    }
    const int requested = m_newRateIndex.load();
    if (requested != -1 && requested != index) {
        index = requested;
    }
    m_currentRateIndex = index;

    if (now - m_timeOfLastMeasurement > m_minTimeBetweenMeasurements) {
        PerformanceRecord measured{};
        if (m_reader->read(&measured) == -1) {
            return 0;  // the rate stays; nothing is recorded
        }
        measured.rate = *rate;
        measured.missed = missed;
        measured.adjustment = 0;
        measured.time = now;
        PerformanceRecord logged;
        {
            // The record, the decision on it and the publication of the new
            // count and cursor are one step for a reader of the history.
            PthreadMutex::Lock lock(m_historyMutex);
            const int cursor = m_historyCursor + 1 >= kHistorySize ? 0 : m_historyCursor + 1;
            m_history[cursor] = measured;
            if (static_cast<float>(now - m_timeOfLastAdjustment) > m_minTimeBetweenAdjustments) {
                decide(cursor, false);
            }
            m_timeOfLastMeasurement = now;
            m_historyCount = std::min(m_historyCount + 1, kHistorySize);
            m_historyCursor = cursor;
            logged = m_history[cursor];
        }
        saveOutPerformanceData(&logged, now);
    }

    m_newRateIndex = m_currentRateIndex.load();
    const float chosen = kValidFrameRates[m_currentRateIndex.load()];
    if (chosen == *rate) {
        return 0;
    }
    *rate = chosen;
    return 1;
}

void CaptureRateThrottle::throttlingMethod1(int cursor)
{
    PthreadMutex::Lock lock(m_historyMutex);
    decide(cursor, true);
}

void CaptureRateThrottle::throttlingMethod2(int cursor)
{
    PthreadMutex::Lock lock(m_historyMutex);
    decide(cursor, false);
}

void CaptureRateThrottle::decide(int cursor, bool singleStepDown)
{
    const double now = m_clock->now();
    if (m_historyCount <= kDecisionRecords) {
        return;
    }
    int weightedMissed = 0;
    float own = 0.0f;
    float busiest = 0.0f;
    int at = ((cursor % kHistorySize) + kHistorySize) % kHistorySize;
    for (int i = 0; i < kDecisionRecords; ++i) {
        const PerformanceRecord& record = m_history[at];
        weightedMissed += (kDecisionRecords - i / 2) * record.missed;
        own += static_cast<float>(record.ownCpu);
        busiest += static_cast<float>(record.busiestCpu);
        at = at == 0 ? kHistorySize - 1 : at - 1;
    }
    PerformanceRecord& decided = *recordAt(cursor);
    int index = m_currentRateIndex.load();
    if (weightedMissed > kSlowDownMissedAbove) {
        int steps = 1;
        if (!singleStepDown) {
            while (own > kOwnCpuPerExtraStep && busiest > kBusiestCpuPerExtraStep) {
                own -= kOwnCpuPerExtraStep;
                busiest -= kBusiestCpuPerExtraStep;
                ++steps;
            }
        }
        m_currentRateIndex = std::max(index - steps, 0);
        m_timeOfLastAdjustment = now;
        decided.adjustment -= weightedMissed;
    } else if (weightedMissed <= kSpeedUpMissedAtMost && own < kSpeedUpOwnCpuBelow &&
               busiest < kSpeedUpBusiestCpuBelow) {
        m_currentRateIndex = std::min(index + 1, kRateCount - 1);
        m_timeOfLastAdjustment = now;
        decided.adjustment = static_cast<int32_t>(static_cast<float>(decided.adjustment) + busiest);
    }
}

void CaptureRateThrottle::setCaptureRateIndex(int index)
{
    index = std::clamp(index, 0, kRateCount - 1);
    PthreadMutex::Lock lock(m_historyMutex);
    m_newRateIndex = index;
    m_history[m_historyCursor].adjustment += index > m_currentRateIndex.load() ? 1000000 : -1000000;
}

PerformanceRecord* CaptureRateThrottle::performanceHistory(int* count)
{
    PthreadMutex::Lock lock(m_historyMutex);
    *count = m_historyCount;
    if (m_historyCount <= 0) {
        return nullptr;
    }
    auto* records = static_cast<PerformanceRecord*>(std::malloc(sizeof(PerformanceRecord) * m_historyCount));
    if (records == nullptr) {
        *count = 0;
        return nullptr;
    }
    // The oldest held record lies count - 1 slots before the newest.
    int at = m_historyCursor - (m_historyCount - 1);
    for (int i = 0; i < m_historyCount; ++i, ++at) {
        records[i] = *recordAt(at);
    }
    return records;
}

PerformanceRecord* CaptureRateThrottle::currentPerformance()
{
    PthreadMutex::Lock lock(m_historyMutex);
    return &m_history[m_historyCursor];
}

void CaptureRateThrottle::saveOutPerformanceData(const PerformanceRecord* record, double now)
{
    double gap = now - m_timeOfLastRecording;
    if (gap > 1000.0) {
        gap = 0.0;
    }
    m_timeOfLastRecording = now;
    const bool enabled = logEnabled(kLogPerformance);
    if (enabled && !m_hasLoggedPerfData) {
        VyLogWithPrefix(kLogPerformance, "t1 %2.2f", m_minTimeBetweenMeasurements);
        m_hasLoggedPerfData = true;
    }
    // One empty line for each second without a measurement.
    while (gap > 1.5) {
        if (enabled) {
            VyLogLine(kLogPerformance, "\t\t\t\t\t\n");
        }
        gap -= 1.0;
    }

    const int columns[5] = {record->ownCpu / 10, record->busiestCpu / 10, static_cast<int>(record->rate),
                            record->missed, record->adjustment};
    char name[16];
    std::snprintf(name, sizeof(name), "%.15s", record->busiestName);
    if (enabled) {
        char texts[5][16];
        for (int i = 0; i < 5; ++i) {
            if (columns[i] == m_previousColumns[i]) {
                texts[i][0] = '\0';
            } else {
                std::snprintf(texts[i], sizeof(texts[i]), "%d", columns[i]);
            }
        }
        VyLogLine(kLogPerformance, "%s\t%s\t%s\t%s\t%s\t%s\n", texts[0], texts[1], texts[2], texts[3], texts[4],
                  m_previousName == name ? "" : name);
    }
    std::copy(columns, columns + 5, m_previousColumns);
    m_previousName = name;
}

// ---- processor use from /proc ----

namespace {

struct ProcessTimes {
    int pid = 0;
    uid_t uid = 0;
    // Processor time taken (clock ticks) and start (clock ticks after boot).
    unsigned long long ticks = 0;
    unsigned long long started = 0;
};

std::string readSmallFile(int dirFd, const std::string& path)
{
    const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0 || text.size() > 65536) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// The processor time and start of one stat line ("pid (comm) state ...");
// false when the line cannot be read.
bool parseStat(const std::string& text, unsigned long long* ticks, unsigned long long* started)
{
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    // Fields from the state (field 3) on; utime and stime are fields 14 and
    // 15, the start time field 22.
    std::vector<std::string> fields;
    size_t at = close + 1;
    while (at < text.size() && fields.size() < 20) {
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        const size_t end = text.find_first_of(" \n", at);
        fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end;
    }
    if (fields.size() < 20) {
        return false;
    }
    char* stop = nullptr;
    const unsigned long long user = std::strtoull(fields[11].c_str(), &stop, 10);
    const unsigned long long system = std::strtoull(fields[12].c_str(), &stop, 10);
    *ticks = user + system;
    *started = std::strtoull(fields[19].c_str(), &stop, 10);
    return true;
}

int pidOf(const char* name)
{
    if (name[0] < '1' || name[0] > '9') {
        return 0;
    }
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    return *end == '\0' && pid > 0 && pid <= 0x7fffffff ? static_cast<int>(pid) : 0;
}

// The last path component of the process's first argument; empty when it
// has none (kernel threads) or it cannot be read.
std::string commandName(int procFd, const std::string& pid)
{
    const std::string cmdline = readSmallFile(procFd, pid + "/cmdline");
    const std::string first = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = first.rfind('/');
    return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

struct ProcCpuUseReader::Impl {
    Scope scope;
    std::string root;
    int ownPid;
    Clock* clock;
    // The previous reading: each process's processor time by id, and when.
    std::map<int, ProcessTimes> previous;
    double previousTime = 0.0;
    bool havePrevious = false;

    // A process's processor time as a whole or as the sum of its threads;
    // false when it is gone.
    bool times(int procFd, const std::string& pid, ProcessTimes* out)
    {
        unsigned long long started = 0;
        if (!parseStat(readSmallFile(procFd, pid + "/stat"), &out->ticks, &started)) {
            return false;
        }
        out->started = started;
        if (scope != kAllProcessThreads) {
            return true;
        }
        const int taskFd = ::openat(procFd, (pid + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* tasks = taskFd >= 0 ? ::fdopendir(taskFd) : nullptr;
        if (tasks == nullptr) {
            if (taskFd >= 0) {
                ::close(taskFd);
            }
            if (logEnabled(kLogProcessInfo)) {
                VyLogWithPrefix(kLogProcessInfo, "could not get thread info for task:%d for pid:%d", 0,
                                std::atoi(pid.c_str()));
            }
            return true;  // the process's own total stands
        }
        unsigned long long sum = 0;
        while (dirent* entry = ::readdir(tasks)) {
            if (pidOf(entry->d_name) == 0) {
                continue;
            }
            unsigned long long ticks = 0;
            unsigned long long ignored = 0;
            if (parseStat(readSmallFile(::dirfd(tasks), std::string(entry->d_name) + "/stat"), &ticks, &ignored)) {
                sum += ticks;
            }
        }
        ::closedir(tasks);
        out->ticks = sum;
        return true;
    }
};

ProcCpuUseReader::ProcCpuUseReader(Scope scope, std::string root, int ownPid, Clock* clock)
    : m_impl(new Impl{scope,
                      std::move(root),
                      ownPid > 0 ? ownPid : static_cast<int>(::getpid()),
                      clock != nullptr ? clock : systemClock(),
                      {},
                      0.0,
                      false})
{
}

ProcCpuUseReader::~ProcCpuUseReader() = default;

int ProcCpuUseReader::read(PerformanceRecord* record)
{
    Impl& d = *m_impl;
    record->ownCpu = -1;
    record->busiestCpu = -1;
    record->busiestPid = -1;
    record->busiestName[0] = '\0';
    record->adjustment = 0;
    record->ownPid = d.ownPid;

    DIR* proc = ::opendir(d.root.c_str());
    if (proc == nullptr) {
        const int error = errno;
        if (d.scope == kAllProcessThreads) {
            if (logEnabled(kLogProcessInfo)) {
                VyLogWithPrefix(kLogProcessInfo, "proc info sysctl failed -- procList_err:%d", error);
            }
        } else if (logEnabled(kLogGeneral)) {
            VyLogWithPrefix(kLogGeneral, "cannot get performance info");
        }
        return -1;
    }
    const int procFd = ::dirfd(proc);
    const double now = d.clock->now();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100);
    double uptime = 0.0;
    {
        const std::string text = readSmallFile(procFd, "uptime");
        uptime = std::strtod(text.c_str(), nullptr);
    }
    const double sinceBefore = d.havePrevious ? now - d.previousTime : 0.0;
    const uid_t me = ::geteuid();

    std::map<int, ProcessTimes> current;
    int own = -1;
    int busiest = -1;
    int busiestPid = -1;
    while (dirent* entry = ::readdir(proc)) {
        const int pid = pidOf(entry->d_name);
        if (pid == 0) {
            continue;
        }
        struct stat info;
        if (::fstatat(procFd, entry->d_name, &info, 0) != 0) {
            continue;
        }
        if (d.scope == kUserProcesses && info.st_uid != me) {
            continue;
        }
        ProcessTimes times;
        times.pid = pid;
        times.uid = info.st_uid;
        if (!d.times(procFd, entry->d_name, &times)) {
            continue;  // gone meanwhile
        }
        current[pid] = times;

        // Use since the previous reading; a process new since then (or a
        // first reading) counts its average since it started.
        double seconds = 0.0;
        double ticks = 0.0;
        auto before = d.previous.find(pid);
        if (before != d.previous.end() && before->second.started == times.started && sinceBefore > 0.0 &&
            times.ticks >= before->second.ticks) {
            seconds = sinceBefore;
            ticks = static_cast<double>(times.ticks - before->second.ticks);
        } else {
            seconds = uptime - static_cast<double>(times.started) / hz;
            ticks = static_cast<double>(times.ticks);
        }
        const int tenths = seconds > 0.0 ? static_cast<int>(ticks / hz / seconds * 1000.0) : 0;
        if (pid == d.ownPid) {
            own = tenths;
        } else if (tenths > busiest || (tenths == busiest && pid < busiestPid)) {
            busiest = tenths;
            busiestPid = pid;
        }
    }
    ::closedir(proc);
    if (current.empty()) {
        if (d.scope != kAllProcessThreads && logEnabled(kLogGeneral)) {
            VyLogWithPrefix(kLogGeneral, "cannot get performance info");
        }
        return -1;
    }
    d.previous.swap(current);
    d.previousTime = now;
    d.havePrevious = true;

    record->ownCpu = own;
    if (busiestPid != -1) {
        record->busiestCpu = busiest;
        record->busiestPid = busiestPid;
        const int dirFd = ::open(d.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string name = dirFd >= 0 ? commandName(dirFd, std::to_string(busiestPid)) : std::string();
        if (name.empty()) {
            if (d.scope == kAllProcessThreads) {
                if (logEnabled(kLogProcessInfo)) {
                    VyLogWithPrefix(kLogProcessInfo, "cannot get process args");
                }
                name = "unknown";
            } else if (dirFd >= 0) {
                // Kernel threads have no arguments: their short name.
                name = readSmallFile(dirFd, std::to_string(busiestPid) + "/comm");
                if (!name.empty() && name.back() == '\n') {
                    name.pop_back();
                }
            }
        }
        if (dirFd >= 0) {
            ::close(dirFd);
        }
        copyName(record->busiestName, name);
    }
    return 0;
}

}  // namespace VyrCapture

using VyrCapture::CaptureRateThrottle;

extern "C" {

int adjustCaptureRate(float* rate, int missed)
{
    return CaptureRateThrottle::shared().adjustCaptureRate(rate, missed);
}

void throttlingMethod2(int cursor)
{
    CaptureRateThrottle::shared().throttlingMethod2(cursor);
}

void throttlingMethod1(int cursor)
{
    CaptureRateThrottle::shared().throttlingMethod1(cursor);
}

int getCurrentCaptureRateIndex(void)
{
    return CaptureRateThrottle::shared().currentRateIndex();
}

void setCaptureRateIndex(int index)
{
    CaptureRateThrottle::shared().setCaptureRateIndex(index);
}

PerformanceRecord* getPerformanceHistory(int* count)
{
    return CaptureRateThrottle::shared().performanceHistory(count);
}

PerformanceRecord* getCurrentPerformance(void)
{
    return CaptureRateThrottle::shared().currentPerformance();
}

int getBusy(PerformanceRecord* record)
{
    static VyrCapture::ProcCpuUseReader reader(VyrCapture::ProcCpuUseReader::kUserProcesses);
    static PthreadMutex mutex;  // guards the reader
    PthreadMutex::Lock lock(mutex);
    return reader.read(record);
}

int getBusy2(PerformanceRecord* record)
{
    static VyrCapture::ProcCpuUseReader reader(VyrCapture::ProcCpuUseReader::kAllProcessThreads);
    static PthreadMutex mutex;  // guards the reader
    PthreadMutex::Lock lock(mutex);
    return reader.read(record);
}

void saveOutPerformanceData(PerformanceRecord* record, double now)
{
    CaptureRateThrottle::shared().saveOutPerformanceData(record, now);
}
}
