// Capture-rate throttling with a clock and a processor-use reader of the
// test's own: the rate table, measurements and decisions, requests from
// outside, the history, the performance log, and processor use read from a
// /proc tree written by the test (and from the real one).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VyrCapture/Source/CaptureRateThrottle.h"
#include "foundation/Clock.h"
#include "foundation/LogManager.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

using namespace VyrCapture;

namespace {

// Processor use as the test sets it.
class ScriptedCpu : public CpuUseReader {
public:
    int read(PerformanceRecord* record) override
    {
        ++calls;
        record->ownPid = 4242;
        record->adjustment = 0;
        if (fail) {
            record->ownCpu = record->busiestCpu = record->busiestPid = -1;
            record->busiestName[0] = '\0';
            return -1;
        }
        record->ownCpu = own;
        record->busiestCpu = busiest;
        record->busiestPid = 77;
        std::strcpy(record->busiestName, "compiler");
        return 0;
    }
    int own = 100;
    int busiest = 50;
    bool fail = false;
    int calls = 0;
};

// The absolute-time clock's values are large; so are the test's.
constexpr double kStart = 800000000.0;

struct Throttle {
    ManualClock clock{kStart};
    ScriptedCpu cpu;
    CaptureRateThrottle throttle{&clock, &cpu};

    // One call; its answer, with the rate it left.
    int adjust(float* rate, int missed = 0) { return throttle.adjustCaptureRate(rate, missed); }
    // Measurements one second and a bit apart, each with `missed`.
    void measure(int times, float rate, int missed = 0)
    {
        for (int i = 0; i < times; ++i) {
            clock.advance(1.01);
            float r = rate;
            adjust(&r, missed);
        }
    }
};

}  // namespace

TEST(CaptureRateThrottle, RatesGoToTheFirstTableRateNotBelowThem)
{
    struct Case {
        float rate;
        int index;
        float chosen;
        int answer;
    };
    for (const Case& c : {Case{12.0f, 7, 15.0f, 1}, Case{75.0f, 13, 60.0f, 1}, Case{15.0f, 7, 15.0f, 0},
                          Case{0.5f, 0, 1.0f, 1}, Case{60.0f, 13, 60.0f, 0}, Case{8.5f, 6, 10.0f, 1}}) {
        Throttle t;
        float rate = c.rate;
        EXPECT_EQ(t.adjust(&rate), c.answer) << c.rate;
        EXPECT_EQ(rate, c.chosen) << c.rate;
        EXPECT_EQ(t.throttle.currentRateIndex(), c.index) << c.rate;
        EXPECT_EQ(t.cpu.calls, 1) << "the first call measures";
        EXPECT_EQ(t.throttle.historyCount(), 1);
    }
}

// The decision over the 15 newest records ending at the cursor, starting at
// rate index 7, with `held` records held.
TEST(CaptureRateThrottle, DecisionsStepTheRateIndex)
{
    struct Case {
        const char* what;
        std::vector<int> missed;  // newest first
        int ownSum;
        int busiestSum;
        int held;
        bool method1;
        int index;
        int adjustment;
    };
    const std::vector<int> w301 = {11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17};  // 15*11 + 8*17
    const std::vector<int> w24 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};     // 8*3
    const std::vector<int> w300 = {20};
    const Case cases[] = {
        {"weighted missed 301, little load: one step down", w301, 150, 75, 16, false, 6, -301},
        {"301 with 13000 and 2500: three steps down", w301, 13000, 2500, 16, false, 4, -301},
        {"method 1 steps down by one", w301, 13000, 2500, 16, true, 6, -301},
        {"24 with 9999 and 1499: one step up", w24, 9999, 1499, 16, false, 8, 1499},
        {"24 with 10000: no change", w24, 10000, 0, 16, false, 7, 0},
        {"24 with a busy other process: no change", w24, 0, 1500, 16, false, 7, 0},
        {"300: no change", w300, 0, 0, 16, false, 7, 0},
        {"15 records held: no decision", w301, 0, 0, 15, false, 7, 0},
        {"the 16th record held: a decision", w301, 0, 0, 16, false, 6, -301},
        {"a record outside the 15 newest does not count",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99},
         0,
         0,
         40,
         false,
         8,
         0},
    };
    for (const Case& c : cases) {
        Throttle t;
        float rate = 15.0f;
        t.adjust(&rate);
        ASSERT_EQ(t.throttle.currentRateIndex(), 7);
        const int cursor = 3;  // the 15 records wrap round the ring's end
        for (int i = 0; i < CaptureRateThrottle::kHistorySize; ++i)
            *t.throttle.recordAt(i) = PerformanceRecord{};
        for (size_t i = 0; i < c.missed.size(); ++i)
            t.throttle.recordAt(cursor - int(i))->missed = c.missed[i];
        t.throttle.recordAt(cursor)->ownCpu = c.ownSum;
        t.throttle.recordAt(cursor - 14)->busiestCpu = c.busiestSum;
        t.throttle.setHistoryCount(c.held);
        if (c.method1) {
            t.throttle.throttlingMethod1(cursor);
        } else {
            t.throttle.throttlingMethod2(cursor);
        }
        EXPECT_EQ(t.throttle.currentRateIndex(), c.index) << c.what;
        EXPECT_EQ(t.throttle.recordAt(cursor)->adjustment, c.adjustment) << c.what;
    }
}

TEST(CaptureRateThrottle, StepsStayInsideTheTable)
{
    for (float start : {60.0f, 1.0f}) {
        Throttle t;
        float rate = start;
        t.adjust(&rate);
        for (int i = 0; i < CaptureRateThrottle::kHistorySize; ++i)
            *t.throttle.recordAt(i) = PerformanceRecord{};
        t.throttle.setHistoryCount(20);
        t.throttle.recordAt(0)->missed = start == 1.0f ? 100 : 0;
        t.throttle.throttlingMethod2(0);
        EXPECT_EQ(t.throttle.currentRateIndex(), start == 1.0f ? 0 : 13) << start;
    }
}

// Through the capture thread's call: a measurement at most once a second, a
// decision only with more than 15 records held before the new one and then
// at most every ten seconds.
TEST(CaptureRateThrottle, MeasurementsAndDecisionsKeepTheirPace)
{
    Throttle t;
    float rate = 30.0f;  // index 10
    t.adjust(&rate, 20);
    t.clock.advance(0.5);
    t.adjust(&rate, 20);
    EXPECT_EQ(t.cpu.calls, 1) << "half a second later: no measurement";
    EXPECT_EQ(t.throttle.historyCount(), 1);
    t.measure(15, rate, 20);  // 16 held; the 16th saw 15 before it
    EXPECT_EQ(t.throttle.historyCount(), 16);
    EXPECT_EQ(t.throttle.currentRateIndex(), 10) << "fewer than 16 records held: no decision";
    rate = 30.0f;
    t.clock.advance(1.01);
    EXPECT_EQ(t.adjust(&rate, 20), 1);
    EXPECT_EQ(t.throttle.currentRateIndex(), 9);
    EXPECT_EQ(rate, 25.0f);
    EXPECT_EQ(t.throttle.currentPerformance()->adjustment,
              -(20 * (15 + 15 + 14 + 14 + 13 + 13 + 12 + 12 + 11 + 11 + 10 + 10 + 9 + 9 + 8)));
    t.measure(9, rate, 20);  // less than ten seconds since the decision
    EXPECT_EQ(t.throttle.currentRateIndex(), 9);
    t.measure(1, rate, 20);
    EXPECT_EQ(t.throttle.currentRateIndex(), 8) << "ten seconds on, the next decision";
    EXPECT_EQ(t.throttle.historyCount(), 27);
    // The index chosen stays until it is decided again, whatever the rate
    // passed.
    rate = 50.0f;
    t.clock.advance(0.2);
    EXPECT_EQ(t.adjust(&rate), 1);
    EXPECT_EQ(rate, 20.0f);
}

TEST(CaptureRateThrottle, ARequestedIndexIsUsedNextAndNoted)
{
    Throttle t;
    float rate = 15.0f;
    t.adjust(&rate);
    ASSERT_EQ(t.throttle.currentRateIndex(), 7);
    t.throttle.setCaptureRateIndex(3);
    EXPECT_EQ(t.throttle.currentPerformance()->adjustment, -1000000);
    t.clock.advance(0.2);
    EXPECT_EQ(t.adjust(&rate), 1);
    EXPECT_EQ(rate, 4.0f);
    EXPECT_EQ(t.throttle.currentRateIndex(), 3);
    t.throttle.setCaptureRateIndex(5);
    EXPECT_EQ(t.throttle.currentPerformance()->adjustment, 0) << "a request up adds 1000000";
    // Requests are kept inside the table.
    for (auto [requested, expected] : {std::pair{99, 60.0f}, std::pair{-5, 1.0f}}) {
        t.throttle.setCaptureRateIndex(requested);
        t.clock.advance(0.2);
        t.adjust(&rate);
        EXPECT_EQ(rate, expected) << requested;
    }
}

TEST(CaptureRateThrottle, AFailedReadingKeepsTheRateAndRecordsNothing)
{
    Throttle t;
    t.cpu.fail = true;
    float rate = 12.0f;
    EXPECT_EQ(t.adjust(&rate), 0);
    EXPECT_EQ(rate, 12.0f);
    EXPECT_EQ(t.throttle.historyCount(), 0);
    int count = -1;
    EXPECT_EQ(t.throttle.performanceHistory(&count), nullptr);
    EXPECT_EQ(count, 0);
    t.cpu.fail = false;
    t.clock.advance(0.1);
    EXPECT_EQ(t.adjust(&rate), 1) << "measured at the next call";
    EXPECT_EQ(t.throttle.historyCount(), 1);
}

TEST(CaptureRateThrottle, HistoryIsCopiedOldestFirst)
{
    Throttle t;
    t.measure(62, 15.0f);
    int count = 0;
    PerformanceRecord* records = t.throttle.performanceHistory(&count);
    ASSERT_NE(records, nullptr);
    ASSERT_EQ(count, 60);
    // Times read by value: the records keep the 4-byte alignment of their
    // layout, too little for a reference to a double.
    auto timeOf = [](const PerformanceRecord& r) -> double { return r.time; };
    EXPECT_NEAR(timeOf(records[0]), kStart + 3 * 1.01, 1e-6) << "the two oldest measurements are gone";
    for (int i = 1; i < count; ++i)
        EXPECT_GT(timeOf(records[i]), timeOf(records[i - 1]));
    EXPECT_DOUBLE_EQ(timeOf(records[59]), timeOf(*t.throttle.currentPerformance()));
    EXPECT_EQ(records[59].ownCpu, 100);
    EXPECT_EQ(records[59].ownPid, 4242);
    EXPECT_STREQ(records[59].busiestName, "compiler");
    EXPECT_EQ(records[59].rate, 15.0f);
    std::free(records);
}

// The C entry points work on one process-wide throttle over the real clock
// and this user's processes.
TEST(CaptureRateThrottle, ProcessWideFunctions)
{
    float rate = 12.0f;
    EXPECT_EQ(adjustCaptureRate(&rate, 0), 1);
    EXPECT_EQ(rate, 15.0f);
    EXPECT_EQ(getCurrentCaptureRateIndex(), 7);
    int count = 0;
    PerformanceRecord* records = getPerformanceHistory(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(records[0].ownPid, static_cast<int>(::getpid()));
    EXPECT_EQ(std::memcmp(&records[0], getCurrentPerformance(), sizeof(PerformanceRecord)), 0);
    std::free(records);
    setCaptureRateIndex(2);
    EXPECT_EQ(getCurrentPerformance()->adjustment, -1000000);
    EXPECT_EQ(adjustCaptureRate(&rate, 0), 1);
    EXPECT_EQ(rate, 3.0f);
}

TEST(CaptureRateThrottle, RecordLayoutIsOneHundredBytes)
{
    EXPECT_EQ(sizeof(PerformanceRecord), 100u);
    EXPECT_EQ(offsetof(PerformanceRecord, rate), 16u);
    EXPECT_EQ(offsetof(PerformanceRecord, time), 24u);
    EXPECT_EQ(offsetof(PerformanceRecord, adjustment), 32u);
    EXPECT_EQ(offsetof(PerformanceRecord, busiestName), 36u);
}

// The performance log: nothing while its type is not set up; then a first
// line, an empty line for every second without a measurement (none after a
// gap over 1000 s) and the columns that changed.
TEST(CaptureRateThrottle, PerformanceLogLinesShowGapsAndChanges)
{
    OstrelTest::TempDir dir("ostrel-throttle-log");
    Throttle t;
    PerformanceRecord record{};
    record.ownCpu = 123;
    record.busiestCpu = 45;
    record.rate = 15.5f;
    record.missed = 0;
    std::strcpy(record.busiestName, "a-very-long-process-name");
    // Not enabled: nothing written, but the columns are remembered.
    PerformanceRecord quiet{990, 0, 990, 0, 1.0f, 9, 0.0, 9, "quiet"};
    EXPECT_FALSE(LogManager::sharedManager()->hasLogType(256));
    t.throttle.saveOutPerformanceData(&quiet, kStart);
    ASSERT_NE(
        LogManager::sharedManager()->setupLogType(256, "performance", 'p', std::string("performance"), dir.path()),
        nullptr);
    EXPECT_TRUE(LogManager::sharedManager()->hasLogType(256));
    t.throttle.saveOutPerformanceData(&record, kStart + 1.0);
    record.missed = 2;
    t.throttle.saveOutPerformanceData(&record, kStart + 4.2);  // 3.2 s later
    record.ownCpu = 200;
    record.missed = 0;
    t.throttle.saveOutPerformanceData(&record, kStart + 2004.2);  // 2000 s later
    t.throttle.saveOutPerformanceData(&record, kStart + 2005.5);  // 1.3 s: no gap
    const std::string text = OstrelTest::readFile(dir.path() + "/performance.log");
    const size_t firstLine = text.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_NE(text.substr(0, firstLine).find(" p t1 1.00"), std::string::npos) << text;
    EXPECT_EQ(text.substr(firstLine + 1), "12\t4\t15\t0\t0\ta-very-long-pro\n"
                                          "\t\t\t\t\t\n"
                                          "\t\t\t\t\t\n"
                                          "\t\t\t2\t\t\n"
                                          "20\t\t\t0\t\t\n"
                                          "\t\t\t\t\t\n");
}

// ---- processor use from a /proc tree ----

namespace {

class ProcTree {
public:
    ProcTree() : m_dir("ostrel-proc") {}
    std::string root() const { return m_dir.path(); }
    void uptime(double seconds) { write("uptime", std::to_string(seconds) + " 1234.00\n"); }
    // A process (or, with a task folder, a thread) with processor ticks and
    // its start in ticks after boot.
    void process(const std::string& path, const std::string& comm, unsigned long long user, unsigned long long system,
                 unsigned long long start, const std::string& cmdline)
    {
        ::mkdir((root() + "/" + path).c_str(), 0755);
        write(path + "/stat", path.substr(path.rfind('/') + 1) + " (" + comm + ") R 1 1 1 0 -1 4194304 10 0 0 0 " +
                                  std::to_string(user) + " " + std::to_string(system) + " 0 0 20 0 1 0 " +
                                  std::to_string(start) + " 1000 100\n");
        write(path + "/comm", comm + "\n");
        write(path + "/cmdline", cmdline);
    }
    void write(const std::string& name, const std::string& text) { OstrelTest::writeFile(root() + "/" + name, text); }

private:
    OstrelTest::TempDir m_dir;
};

std::string arguments(std::initializer_list<const char*> list)
{
    std::string text;
    for (const char* a : list)
        text += std::string(a) + '\0';
    return text;
}

}  // namespace

TEST(ProcCpuUseReader, UseSinceTheLastReadingOrSinceTheStart)
{
    const unsigned long long hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    ProcTree proc;
    proc.uptime(1000.0);
    proc.process("100", "recorder", 10 * hz, 10 * hz, 900 * hz, arguments({"./recorder"}));
    proc.process("200", "busy) (thing", 30 * hz, 20 * hz, 500 * hz, arguments({"/usr/bin/busy-thing", "--x"}));
    proc.process("300", "kworker/0:1", 0, 0, 10 * hz, "");
    ManualClock clock(kStart);
    ProcCpuUseReader reader(ProcCpuUseReader::kUserProcesses, proc.root(), 100, &clock);
    PerformanceRecord record{};
    record.adjustment = 5;
    ASSERT_EQ(reader.read(&record), 0);
    // First reading: 20 s in 100 s and 50 s in 500 s since they started.
    EXPECT_EQ(record.ownPid, 100);
    EXPECT_EQ(record.ownCpu, 200);
    EXPECT_EQ(record.busiestPid, 200);
    EXPECT_EQ(record.busiestCpu, 100);
    EXPECT_STREQ(record.busiestName, "busy-thing") << "the name of the first argument";
    EXPECT_EQ(record.adjustment, 0);

    // Two seconds later: this process took 0.2 s, the thread of the kernel
    // 1.8 s, the other 1.5 s.
    clock.advance(2.0);
    proc.uptime(1002.0);
    proc.process("100", "recorder", 10 * hz + hz / 5, 10 * hz, 900 * hz, arguments({"./recorder"}));
    proc.process("200", "busy) (thing", 31 * hz, 20 * hz + hz / 2, 500 * hz, arguments({"/usr/bin/busy-thing"}));
    proc.process("300", "kworker/0:1", hz, hz * 8 / 10, 10 * hz, "");
    ASSERT_EQ(reader.read(&record), 0);
    EXPECT_EQ(record.ownCpu, 100);
    EXPECT_EQ(record.busiestPid, 300);
    EXPECT_EQ(record.busiestCpu, 900);
    EXPECT_STREQ(record.busiestName, "kworker/0:1") << "without arguments: the kernel's name";

    // A process id used again by a new process counts from its start.
    clock.advance(1.0);
    proc.uptime(1003.0);
    proc.process("300", "fresh", 1 * hz, 0, 1001 * hz, arguments({"fresh"}));
    ASSERT_EQ(reader.read(&record), 0);
    EXPECT_EQ(record.busiestPid, 300);
    EXPECT_EQ(record.busiestCpu, 500) << "1 s in the 2 s since it started";
}

TEST(ProcCpuUseReader, EveryProcessSumsItsThreads)
{
    const unsigned long long hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    ProcTree proc;
    proc.uptime(1000.0);
    proc.process("100", "recorder", 0, 0, 900 * hz, arguments({"./recorder"}));
    proc.process("200", "worker", 0, 0, 900 * hz, "");
    ::mkdir((proc.root() + "/200/task").c_str(), 0755);
    proc.process("200/task/200", "worker", 2 * hz, 0, 900 * hz, "");
    proc.process("200/task/201", "worker", 3 * hz, hz, 900 * hz, "");
    ManualClock clock(kStart);
    ProcCpuUseReader reader(ProcCpuUseReader::kAllProcessThreads, proc.root(), 100, &clock);
    PerformanceRecord record{};
    ASSERT_EQ(reader.read(&record), 0);
    EXPECT_EQ(record.busiestPid, 200);
    EXPECT_EQ(record.busiestCpu, 60) << "6 s of its threads in 100 s";
    EXPECT_STREQ(record.busiestName, "unknown") << "no arguments to name it by";
    EXPECT_EQ(record.ownCpu, 0);
}

TEST(ProcCpuUseReader, AMissingProcessListFails)
{
    ManualClock clock(kStart);
    for (auto scope : {ProcCpuUseReader::kUserProcesses, ProcCpuUseReader::kAllProcessThreads}) {
        ProcCpuUseReader reader(scope, "/nonexistent-proc-root", 100, &clock);
        PerformanceRecord record{};
        record.ownCpu = 5;
        EXPECT_EQ(reader.read(&record), -1);
        EXPECT_EQ(record.ownCpu, -1);
        EXPECT_EQ(record.busiestPid, -1);
        EXPECT_STREQ(record.busiestName, "");
    }
}

TEST(ProcCpuUseReader, TheRealProcessListHoldsThisProcess)
{
    for (auto read : {&getBusy, &getBusy2}) {
        PerformanceRecord record{};
        ASSERT_EQ(read(&record), 0);
        EXPECT_EQ(record.ownPid, static_cast<int>(::getpid()));
        EXPECT_GE(record.ownCpu, 0) << "this process was found";
        EXPECT_NE(record.busiestPid, record.ownPid);
    }
}
