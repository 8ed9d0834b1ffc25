// Capture-rate throttling: lowers or raises a screen capture rate along a
// fixed table of rates according to the machine's load.
//
// About once a second (a measurement) the capture thread's missed ticks and
// the processor use of this process and of the busiest other process are
// recorded in a ring of the last 60 performance records and written to the
// performance log (log type 256). At most every ten seconds, once more than
// 15 records are held, the 15 newest records decide a step down (many missed
// ticks; more steps when both this process and another one are busy) or one
// step up (hardly any missed ticks and a quiet machine).
//
// The C functions work on one process-wide throttle whose state lives for
// the whole process: a new recording continues the history of the last one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Clock.h"
#include "foundation/PthreadMutex.h"

// One measurement: 100 bytes, laid out as on the 32-bit systems the record
// was designed for (4-byte alignment of the double).
#pragma pack(push, 4)
struct PerformanceRecord {
    // This process's processor use in tenths of a percent; -1 when not found.
    int32_t ownCpu;
    int32_t ownPid;
    // The busiest other process's processor use in tenths of a percent and
    // its id; -1 when not found.
    int32_t busiestCpu;
    int32_t busiestPid;
    // The capture rate at the measurement.
    float rate;
    // The ticks the capture thread reported missed at that tick.
    int32_t missed;
    // Absolute-time seconds of the measurement.
    double time;
    // The rate decisions taken on this record: minus the weighted missed
    // ticks of a step down, plus the busiest-process sum of a step up, plus
    // or minus 1000000 for an index requested from outside.
    int32_t adjustment;
    // The busiest other process's command name ("" when not found).
    char busiestName[64];
};
#pragma pack(pop)

static_assert(sizeof(PerformanceRecord) == 100, "a performance record is 100 bytes");

extern "C" {

// Called by a capture thread after a tick with its current rate and missed
// ticks: may replace *rate by a table rate and then answers 1, otherwise 0.
int adjustCaptureRate(float* rate, int missed);
// The rate decision on the 15 newest records ending at record `cursor`.
void throttlingMethod2(int cursor);
// The same decision, stepping down always by exactly one rate.
void throttlingMethod1(int cursor);
// The rate index chosen by the last call of adjustCaptureRate (-1 before).
int getCurrentCaptureRateIndex(void);
// Requests a rate index (clamped to the table) for the next call; the newest
// record notes the request (+1000000 up, -1000000 otherwise).
void setCaptureRateIndex(int index);
// The held records, oldest first, in a new array the caller frees with
// free(); *count is their number. None while nothing is held.
PerformanceRecord* getPerformanceHistory(int* count);
// The newest record in the ring (the capture thread keeps writing the ring).
PerformanceRecord* getCurrentPerformance(void);
// Fills the processor-use fields from the list of this user's processes;
// 0 on success, -1 when the list cannot be read.
int getBusy(PerformanceRecord* record);
// The same over every process of the machine, summing each process's
// threads; 0, or -1 when the process list cannot be read.
int getBusy2(PerformanceRecord* record);
// Writes the record to the performance log (log type 256).
void saveOutPerformanceData(PerformanceRecord* record, double now);
}

namespace VyrCapture {

// Where the processor-use fields of a record come from.
class CpuUseReader {
public:
    virtual ~CpuUseReader() = default;
    // Fills ownCpu, ownPid, busiestCpu, busiestPid and busiestName (and sets
    // adjustment to 0); 0 on success, -1 on failure.
    virtual int read(PerformanceRecord* record) = 0;
};

// The throttle behind the C functions. Tests make their own with a clock
// and a reader of processor use of their choosing.
class CaptureRateThrottle {
public:
    static constexpr int kRateCount = 14;
    static constexpr int kHistorySize = 60;
    static const float kValidFrameRates[kRateCount];

    // The absolute-time clock and this user's processes by default; neither
    // is owned.
    explicit CaptureRateThrottle(Clock* clock = nullptr, CpuUseReader* reader = nullptr);
    CaptureRateThrottle(const CaptureRateThrottle&) = delete;
    CaptureRateThrottle& operator=(const CaptureRateThrottle&) = delete;

    // The one the C functions use.
    static CaptureRateThrottle& shared();

    int adjustCaptureRate(float* rate, int missed);
    void throttlingMethod1(int cursor);
    void throttlingMethod2(int cursor);
    int currentRateIndex() const { return m_currentRateIndex.load(); }
    void setCaptureRateIndex(int index);
    PerformanceRecord* performanceHistory(int* count);
    PerformanceRecord* currentPerformance();
    void saveOutPerformanceData(const PerformanceRecord* record, double now);

    // The ring as it stands, for inspection: slot i and the number of records
    // held.
    PerformanceRecord* recordAt(int i) { return &m_history[((i % kHistorySize) + kHistorySize) % kHistorySize]; }
    int historyCount();
    // Sets the number of records held (the ring's contents stay).
    void setHistoryCount(int count);

private:
    // The decision of both methods; `singleStepDown` for method 1. With
    // m_historyMutex held.
    void decide(int cursor, bool singleStepDown);

    Clock* m_clock;
    CpuUseReader* m_reader;
    std::atomic<int> m_currentRateIndex{-1};
    std::atomic<int> m_newRateIndex{-1};
    double m_minTimeBetweenMeasurements = 1.0;
    double m_minTimeBetweenAdjustments = 10.0;
    PthreadMutex m_historyMutex;  // guards the ring, its cursor and count against a reader copying them
    PerformanceRecord m_history[kHistorySize] = {};
    int m_historyCursor = 0;
    int m_historyCount = 0;
    double m_timeOfLastMeasurement = 0.0;
    double m_timeOfLastAdjustment = 0.0;
    double m_timeOfLastRecording = 0.0;
    bool m_hasLoggedPerfData = false;
    // The columns logged last; an unchanged column is written empty.
    int m_previousColumns[5] = {999999, 999999, 999999, 999999, 999999};
    std::string m_previousName;
};

// Reads processor use from a /proc file system: each process's use is the
// processor time it took since the previous reading divided by the time
// passed (its average since it started at the first reading).
class ProcCpuUseReader : public CpuUseReader {
public:
    enum Scope {
        // This user's processes, each as a whole (the process list).
        kUserProcesses,
        // Every process, summing its threads; failures are logged (type 4).
        kAllProcessThreads,
    };

    // `root` is the /proc folder; `ownPid` the process counted as this one.
    // The clock (not owned; the absolute-time clock by default) times the
    // readings.
    explicit ProcCpuUseReader(Scope scope, std::string root = "/proc", int ownPid = -1, Clock* clock = nullptr);
    ~ProcCpuUseReader() override;
    int read(PerformanceRecord* record) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace VyrCapture
