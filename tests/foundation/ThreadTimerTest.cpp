/*
 * Checks the periodic timer, the thread wrapper, and the mutex and condition wrappers. Most timer
 * tests use a manual clock as both time source and sleeper, so the tick times do not depend on the
 * speed of the machine: a tick's work advances the clock, the timer then counts the missed
 * periods, and a hook may change the clock or the rate before the next tick. What a timer recorded
 * is read only after it has been joined. The other tests run real threads and look at counters,
 * nice values, lock states and captured log lines.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"
#include "foundation/Thread.h"
#include "foundation/Timer.h"
#include "foundation/VyrException.h"
#include "tests/support/SystemLogCapture.h"

namespace {

using OstrelTest::SystemLogCapture;

// A timer on a manual clock. Each tick records its start time (relative to the
// timer's start) and "works" for the time given by work(tick index); the
// hook runs after the missed count is known. It stops after maxTicks.
class ScriptedTimer : public Timer {
public:
    ScriptedTimer(float rate, ManualClock* clock, Sleeper* sleeper, int maxTicks)
        : Timer(rate, 0, SCHED_OTHER, clock, sleeper), m_clock(clock), m_maxTicks(maxTicks)
    {
    }

    double timerFunc() override
    {
        // Taken before the push, so the first tick has index 0.
        const int index = static_cast<int>(tickTimes.size());
        // The start time is recorded before the work moves the clock, so a long tick shows up in
        // the time of the next one.
        tickTimes.push_back(m_clock->now() - m_startTime);
        if (work)
            m_clock->advance(work(index));
        return 0.0;
    }
    void onMissedExecutionsCalculated() override
    {
        missed.push_back(m_missedExecutions);
        if (hook)
            hook(static_cast<int>(missed.size()) - 1, *this);
        // The current tick is already in tickTimes here, so with a limit of 5 the fifth tick
        // clears the flag and no sixth one starts.
        if (static_cast<int>(tickTimes.size()) >= m_maxTicks)
            m_running = false;
    }
    // Writes the field without a lock; the tests call it from the hook, between two ticks.
    void setRate(float r) { m_rate = r; }

    std::vector<double> tickTimes;
    std::vector<uint32_t> missed;
    std::function<double(int)> work;
    std::function<void(int, ScriptedTimer&)> hook;

private:
    ManualClock* m_clock;
    int m_maxTicks;
};

// The timers passed in live on the stack, and the retain keeps a matching release elsewhere from
// bringing the count to zero and deleting them. A failed ASSERT leaves only this helper, not the
// calling test, so callers check the number of ticks before they index the vectors.
void runToEnd(ScriptedTimer& timer)
{
    timer.retain();
    ASSERT_EQ(timer.start(), 0);
    ASSERT_EQ(timer.join(), 0);
}

TEST(TimerTest, ShortTicksFollowTheScheduleWithoutMisses)
{
    // Tick times are relative to the start, so a clock that begins at 1000 must still give 0, 0.1,
    // 0.2 and so on.
    ManualClock clock(1000.0);
    ScriptedTimer timer(10, &clock, &clock, 12);
    // The work has to fit inside the period, not add to it: sleeping a full 0.1 s after each tick
    // would put tick 11 at 1.155 instead of 1.1.
    timer.work = [](int) { return 0.005; };
    runToEnd(timer);
    ASSERT_EQ(timer.tickTimes.size(), 12u);
    for (size_t k = 0; k < timer.tickTimes.size(); ++k) {
        EXPECT_NEAR(timer.tickTimes[k], 0.1 * static_cast<double>(k), 1e-5) << "tick " << k;
        EXPECT_EQ(timer.missed[k], 0u);
    }
}

TEST(TimerTest, LongTickSkipsTheMissedPeriods)
{
    ManualClock clock(0.0);
    ScriptedTimer timer(10, &clock, &clock, 5);
    // Tick 2 starts at 0.2 and works until 0.45. The periods due at 0.3 and 0.4 have then passed,
    // which makes two misses, and the next tick waits for 0.5 instead of running late.
    timer.work = [](int i) { return i == 2 ? 0.25 : 0.005; };
    runToEnd(timer);
    const std::vector<double> expected = {0.0, 0.1, 0.2, 0.5, 0.6};
    ASSERT_EQ(timer.tickTimes.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_NEAR(timer.tickTimes[k], expected[k], 1e-5) << k;
    EXPECT_EQ(timer.missed, (std::vector<uint32_t>{0, 0, 2, 0, 0}));
}

TEST(TimerTest, LateStartIsNotCountedAsMissedAndTimerCatchesUpWithoutSleeping)
{
    ManualClock clock(0.0);
    ScriptedTimer timer(10, &clock, &clock, 4);
    // Tick 0 takes 0.09 s; then the clock jumps (the thread was descheduled).
    timer.work = [&](int i) { return i == 0 ? 0.09 : 0.0; };
    // The work ends at 0.09, before the deadline of 0.1, so the count for tick 0 is 0. The jump to
    // 0.29 comes after that count was taken.
    timer.hook = [&](int i, ScriptedTimer&) {
        if (i == 0)
            clock.advance(0.2);
    };
    runToEnd(timer);
    // A late start alone adds no misses: ticks 1 and 2 begin after their due times of 0.1 and 0.2,
    // but neither does work that runs over a period.
    EXPECT_EQ(timer.missed, (std::vector<uint32_t>{0, 0, 0, 0}));
    // Ticks 1 and 2 are behind schedule and follow at once; tick 3 is on time.
    EXPECT_NEAR(timer.tickTimes[1], 0.29, 1e-5);
    EXPECT_NEAR(timer.tickTimes[2], 0.29, 1e-5);
    EXPECT_NEAR(timer.tickTimes[3], 0.3, 1e-5);
}

// A rate of 29.97 gives 29 whole ticks in a second, after which the schedule begins again on the
// full second. The 61 ticks cover two such restarts, at ticks 29 and 58.
TEST(TimerTest, FractionalRateRestartsEachSecond)
{
    ManualClock clock(0.0);
    ScriptedTimer timer(29.97f, &clock, &clock, 61);
    runToEnd(timer);
    const double p = static_cast<double>(1.0f / 29.97f);
    ASSERT_EQ(timer.tickTimes.size(), 61u);
    for (int k = 0; k < 61; ++k) {
        // The integer division gives the second and the remainder the place within it: tick 30 is
        // due at 1 + 1 * p, about 1.0334.
        const double expected = (k / 29) + (k % 29) * p;
        EXPECT_NEAR(timer.tickTimes[k], expected, 1e-5) << "tick " << k;
    }
    // Without the restart this tick would come at about 0.9676.
    EXPECT_NEAR(timer.tickTimes[29], 1.0, 1e-5);
    EXPECT_NEAR(timer.tickTimes[58], 2.0, 1e-5);
}

TEST(TimerTest, RateChangeRebasesOnTheNewScheduleNotBeforeTheOldDeadline)
{
    ManualClock clock(0.0);
    ScriptedTimer timer(30, &clock, &clock, 12);
    timer.hook = [](int i, ScriptedTimer& t) {
        if (i == 4)
            t.setRate(15);
    };
    runToEnd(timer);
    ASSERT_EQ(timer.tickTimes.size(), 12u);
    for (int k = 0; k <= 4; ++k)
        EXPECT_NEAR(timer.tickTimes[k], k / 30.0, 1e-5);
    // The deadline computed before the change (tick 5 at 5/30 s) still holds.
    EXPECT_NEAR(timer.tickTimes[5], 5 / 30.0, 1e-5);
    // Every later tick lies on the 1/15 s grid, after that deadline.
    for (int k = 6; k < 12; ++k) {
        const double t = timer.tickTimes[k];
        // Multiplying by 15 turns the grid times into whole numbers, so the distance to the
        // nearest one shows how far a tick is off the grid.
        EXPECT_NEAR(t * 15.0, std::round(t * 15.0), 1e-4) << "tick " << k << " at " << t;
        EXPECT_GE(t, 5 / 30.0);
        // Tick 5 comes at about 0.1667, between the grid points 2/15 and 3/15. The first gap is
        // therefore only about 0.0333, up to 0.2, and each later one is a full 1/15.
        EXPECT_NEAR(t - timer.tickTimes[k - 1], k == 6 ? 0.2 - 5 / 30.0 : 1 / 15.0, 1e-5);
    }
    EXPECT_FLOAT_EQ(timer.rate(), 15.0f);
}

TEST(TimerTest, RateBelowOneIsRefused)
{
    ManualClock clock;
    EXPECT_THROW(ScriptedTimer(0.5f, &clock, &clock, 1), VyrException);
    EXPECT_THROW(ScriptedTimer(0.0f, &clock, &clock, 1), VyrException);
    // NAN compares false with any number, so a plain test for less than 1 would let it through.
    EXPECT_THROW(ScriptedTimer(NAN, &clock, &clock, 1), VyrException);

    SystemLogCapture log;
    ScriptedTimer timer(10, &clock, &clock, 4);
    // On a running timer a bad rate does not throw. The old rate of 10 is back afterwards, the
    // refusal is logged, and the schedule goes on undisturbed, with tick 3 at 0.3.
    timer.hook = [](int i, ScriptedTimer& t) {
        if (i == 1)
            t.setRate(0.0f);
    };
    runToEnd(timer);
    EXPECT_FLOAT_EQ(timer.rate(), 10.0f);
    ASSERT_EQ(timer.tickTimes.size(), 4u);
    EXPECT_NEAR(timer.tickTimes[3], 0.3, 1e-5);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines()[0].find("refused"), std::string::npos);
}

// Stops the timer from inside its sleep, as another thread would while the
// timer waits for its next tick.
struct StoppingSleeper : public Sleeper {
    ManualClock* clock;
    // Set after construction, because the timer's constructor already needs the sleeper.
    Timer* timer = nullptr;
    int stopOnSleep;
    int sleeps = 0;
    StoppingSleeper(ManualClock* c, int n) : clock(c), stopOnSleep(n) {}
    void sleep(double s) override
    {
        // The stop comes before the clock moves, so the sleep under way still lasts its full time.
        if (++sleeps == stopOnSleep)
            timer->stop();
        clock->sleep(s);
    }
};

TEST(TimerTest, StopDuringSleepEndsTheLoopAfterThatSleep)
{
    ManualClock clock;
    // Ticks run at 0, 0.1 and 0.2. The third sleep, from 0.2 to 0.3, carries the stop, so the
    // clock ends at 0.3 without a fourth tick.
    StoppingSleeper sleeper(&clock, 3);
    ScriptedTimer timer(10, &clock, &sleeper, 1000);
    sleeper.timer = &timer;
    runToEnd(timer);
    EXPECT_EQ(timer.tickTimes.size(), 3u);
    EXPECT_FALSE(timer.isRunning());
    EXPECT_NEAR(clock.now(), 0.3, 1e-5);
}

TEST(TimerTest, StopBeforeStartHolds)
{
    ManualClock clock;
    ScriptedTimer timer(10, &clock, &clock, 1000);
    // A later start does not undo this stop: start and join both succeed, but no tick runs.
    timer.stop();
    runToEnd(timer);
    EXPECT_TRUE(timer.tickTimes.empty());
}

class FunctionThread : public Thread {
public:
    FunctionThread(int priority, int policy, std::function<void()> body)
        : Thread(priority, policy), m_body(std::move(body))
    {
    }
    void run() override { m_body(); }
    void cleanup() override { cleanedUp = true; }
    std::atomic<bool> cleanedUp{false};

private:
    std::function<void()> m_body;
};

TEST(ThreadTest, RunsThenCleansUpAndJoins)
{
    std::atomic<int> ran{0};
    // The body uses locals of the test by reference, so the thread must be joined before they go
    // out of scope.
    FunctionThread t(0, SCHED_OTHER, [&] { ++ran; });
    EXPECT_EQ(t.join(), EINVAL);  // not started
    ASSERT_EQ(t.start(), 0);
    EXPECT_EQ(t.join(), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(t.cleanedUp);
    EXPECT_EQ(t.join(), EINVAL);  // already joined
}

TEST(ThreadTest, ExceptionsNeverLeaveTheThread)
{
    SystemLogCapture log;
    // An exception leaving a thread's start function would end the whole process. It has to be
    // caught and logged inside the thread, with cleanup still run and join still giving 0.
    FunctionThread t(0, SCHED_OTHER, [] { throw VyrException("capture failed"); });
    ASSERT_EQ(t.start(), 0);
    EXPECT_EQ(t.join(), 0);
    EXPECT_TRUE(t.cleanedUp);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("capture failed"), std::string::npos);
}

TEST(ThreadTest, RefusedSchedulingFallsBackAndStillRuns)
{
    SystemLogCapture log;
    std::atomic<int> ran{0};
    // Begins at -1 so that a body that never ran cannot pass for SCHED_OTHER, which is 0 on Linux.
    std::atomic<int> policySeen{-1};
    // An impossible priority for SCHED_RR is refused everywhere.
    FunctionThread a(1000, SCHED_RR, [&] {
        ++ran;
        policySeen = Thread::getCurrentPthreadPolicy();
    });
    // A second refused thread shows that the message is not repeated. The check below also accepts
    // no line at all, since an earlier refusal in the same process may have used up the one
    // message.
    FunctionThread b(1000, SCHED_RR, [&] { ++ran; });
    ASSERT_EQ(a.start(), 0);
    ASSERT_EQ(a.join(), 0);
    ASSERT_EQ(b.start(), 0);
    ASSERT_EQ(b.join(), 0);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(policySeen.load(), SCHED_OTHER);
    // Logged at most once per process.
    EXPECT_LE(log.lines().size(), 1u);
}

TEST(ThreadTest, PriorityHelpersReadTheCallingThread)
{
    // These checks expect the test program itself to run under the ordinary policy; started under
    // a real-time one, they would fail.
    EXPECT_EQ(Thread::getCurrentPthreadPolicy(), SCHED_OTHER);
    EXPECT_EQ(Thread::getCurrentPthreadPriority(), 0);
    EXPECT_EQ(Thread::getCurrentMaxPthreadPriority(), sched_get_priority_max(SCHED_OTHER));
    EXPECT_EQ(Thread::getCurrentMinPthreadPriority(), sched_get_priority_min(SCHED_OTHER));
    EXPECT_EQ(Thread::getMaxPthreadPriority(SCHED_RR), sched_get_priority_max(SCHED_RR));
    EXPECT_EQ(Thread::getMinPthreadPriority(SCHED_RR), sched_get_priority_min(SCHED_RR));

    // Setting a priority keeps the policy; SCHED_OTHER takes only 0.
    FunctionThread t(0, SCHED_OTHER, [] {
        EXPECT_EQ(Thread::setCurrentPthreadPriority(0), 0);
        // Priority 15 stands for a nice offset of 0, so the call succeeds although the policy
        // itself has no such priority.
        EXPECT_EQ(Thread::setCurrentPthreadPriority(15), 0);
        EXPECT_EQ(Thread::getCurrentPthreadPolicy(), SCHED_OTHER);
    });
    ASSERT_EQ(t.start(), 0);
    ASSERT_EQ(t.join(), 0);
}

TEST(ThreadTest, PrioritiesAboveTheOrdinaryOneAreNiceStepsMoreUrgent)
{
    // Up to 15 the offset is 0. Above that it is 15 minus the priority, held at -20, the lowest
    // nice value on Linux: 31 gives -16, 35 gives -20, and so does 99.
    const std::pair<int, int> cases[] = {{0, 0}, {15, 0}, {16, -1}, {31, -16}, {35, -20}, {99, -20}};
    for (const auto& [priority, offset] : cases)
        EXPECT_EQ(Thread::niceOffsetForPriority(priority), offset) << priority;
}

// The normal policy takes the engine's priorities as nice values, as urgent as
// the process may be: nothing is refused and nothing is logged.
TEST(ThreadTest, NormalPolicyPrioritiesBecomeNiceValuesWithoutARefusal)
{
    SystemLogCapture log;
    const int base = getpriority(PRIO_PROCESS, getpid());
    // 99 lies outside the range of nice values, so a body that never ran cannot satisfy the
    // checks.
    int started = 99, urgent = 99, ordinary = 99;
    FunctionThread t(15, SCHED_OTHER, [&] {
        // On Linux a nice value belongs to a single thread, so the thread's own id is needed to
        // read it.
        started = getpriority(PRIO_PROCESS, gettid());
        EXPECT_EQ(Thread::setCurrentPthreadPriority(20), 0);
        urgent = getpriority(PRIO_PROCESS, gettid());
        // Going back to the base value makes the thread less urgent at most, which needs no
        // privilege.
        EXPECT_EQ(Thread::setCurrentPthreadPriority(0), 0);
        ordinary = getpriority(PRIO_PROCESS, gettid());
    });
    ASSERT_EQ(t.start(), 0);
    ASSERT_EQ(t.join(), 0);
    EXPECT_EQ(started, base);
    // Five steps more urgent where the process may be (privilege or
    // RLIMIT_NICE), otherwise as urgent as allowed.
    EXPECT_LE(urgent, base);
    EXPECT_GE(urgent, base - 5);
    EXPECT_EQ(ordinary, base);
    // GoogleTest evaluates the streamed text only when the check fails, so front is not called on
    // an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST(PthreadMutexTest, LockIsReleasedWhenTheScopeIsLeftByAnException)
{
    PthreadMutex mutex;
    try {
        PthreadMutex::Lock lock(mutex);
        // trylock answers EBUSY instead of blocking, which lets the thread that holds the mutex
        // ask about it without hanging. It also shows that the mutex is not recursive.
        EXPECT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), EBUSY);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), 0);
    // The successful trylock took the mutex, so it has to be given back before the next part locks
    // it.
    pthread_mutex_unlock(mutex.nativeHandle());

    const PthreadMutex& constMutex = mutex;
    {
        PthreadMutex::Lock lock(constMutex);
        EXPECT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), EBUSY);
    }
    EXPECT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), 0);
    pthread_mutex_unlock(mutex.nativeHandle());
}

TEST(PthreadMutexTest, SerialisesThreads)
{
    PthreadMutex mutex;
    long counter = 0;
    std::vector<FunctionThread*> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(new FunctionThread(0, SCHED_OTHER, [&] {
            for (int j = 0; j < 20000; ++j) {
                // The increment reads, adds and writes. Without the lock, threads could overwrite
                // each other's results and the total would fall short of 4 * 20000.
                PthreadMutex::Lock lock(mutex);
                ++counter;
            }
        }));
        threads.back()->retain();
        ASSERT_EQ(threads.back()->start(), 0);
    }
    for (auto* t : threads) {
        // Join comes first, because the release drops the reference held here and may delete the
        // thread object.
        t->join();
        t->release();
    }
    EXPECT_EQ(counter, 80000);
}

TEST(PthreadConditionTest, NotifyWakesTheWaitersWhoThenSeeTheNewState)
{
    PthreadMutex mutex;
    PthreadCondition condition;
    int stage = 0;
    int waiting = 0;
    std::vector<int> seen;
    auto waiter = [&](bool timed, int awaited) {
        PthreadMutex::Lock lock(mutex);
        ++waiting;
        if (timed) {
            // The deadline only bounds a failure; notify must end the wait.
            EXPECT_TRUE(condition.waitUntil(lock, PthreadCondition::Clock::now() + std::chrono::minutes(5),
                                            [&] { return stage == awaited; }));
        } else {
            condition.wait(lock, [&] { return stage == awaited; });
        }
        // The wait returns with the lock held again, so two waiters cannot write to the vector at
        // once.
        seen.push_back(stage);
    };
    auto waitUntilBlocked = [&](int count) {
        // A waiter counts itself and waits without letting go of the lock
        // in between, so once the count is seen here, it is waiting.
        for (;;) {
            PthreadMutex::Lock lock(mutex);
            if (waiting == count)
                return;
        }
    };

    // One plain and one timed waiter wait for the same stage, so notifyAll has to wake both kinds.
    std::thread first(waiter, false, 1);
    std::thread second(waiter, true, 1);
    waitUntilBlocked(2);
    {
        PthreadMutex::Lock lock(mutex);
        // Changed under the lock, so a waiter either sees the new stage in its check or is already
        // waiting when the notification comes.
        stage = 1;
    }
    condition.notifyAll();
    first.join();
    second.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));

    std::thread third(waiter, true, 2);
    // The count is not reset between the parts, so the third waiter brings it to 3.
    waitUntilBlocked(3);
    {
        PthreadMutex::Lock lock(mutex);
        stage = 2;
        // Notifying with the lock held is allowed too: the waiter cannot return from its wait
        // until this scope has released the mutex.
        condition.notifyOne();
    }
    third.join();
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 2}));
}

TEST(PthreadConditionTest, TimedWaitEndsAtItsDeadlineWhenNobodyNotifies)
{
    PthreadMutex mutex;
    PthreadCondition condition;
    PthreadMutex::Lock lock(mutex);

    const auto deadline = PthreadCondition::Clock::now() + std::chrono::milliseconds(30);
    // The predicate never holds, so a spurious wakeup cannot end the wait and only the deadline
    // can.
    EXPECT_FALSE(condition.waitUntil(lock, deadline, [] { return false; }));
    EXPECT_GE(PthreadCondition::Clock::now(), deadline);

    // A deadline already past ends the wait at once; a state already reached
    // needs no wait at all.
    EXPECT_FALSE(condition.waitUntil(lock, deadline));
    EXPECT_TRUE(condition.waitUntil(lock, deadline, [] { return true; }));

    // The mutex is still held after the waits.
    EXPECT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), EBUSY);
}

}  // namespace
