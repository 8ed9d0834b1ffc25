/*
 * Drives the run loop on an injected clock and poll, so that seconds of timer schedule pass
 * without real waiting, and checks timers, watched descriptors, nested runs and quitting against
 * exact times. Each of those tests makes a FakeTime first and then the loop from it, and the
 * callbacks read or advance the same clock that the loop reads. The last two tests use real
 * threads, because waking a blocked wait and giving each thread its own loop cannot be shown with
 * a poll that returns at once.
 */
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using platform::RunLoop;

namespace {

// A clock that only moves when the loop waits: poll returns at once and the
// clock jumps by the time the loop asked to wait.
struct FakeTime {
    double now = 100.0;
    int polls = 0;
    // Both lambdas hold the address of this FakeTime, so it has to stay in place and outlive the
    // loop. Declaring it before the loop gives that order of destruction.
    RunLoop make()
    {
        return RunLoop([this] { return now; },
                       [this](struct pollfd* fds, nfds_t n, int timeout) {
                           ++polls;
                           int ready = ::poll(fds, n, 0);
                           // A ready descriptor costs no time, and a negative timeout, which asks
                           // poll to wait for ever, adds nothing to the clock.
                           if (ready == 0 && timeout > 0)
                               now += timeout / 1000.0;
                           return ready;
                       });
    }
};

TEST(RunLoop, RunForReturnsAfterTheTimeOnTheInjectedClock)
{
    FakeTime t;
    RunLoop loop = t.make();
    EXPECT_EQ(loop.runFor(0.5), RunLoop::Result::TimedOut);
    EXPECT_DOUBLE_EQ(t.now, 100.5);
    EXPECT_EQ(loop.runFor(0.0), RunLoop::Result::TimedOut);
    EXPECT_GE(t.polls, 2);  // even a zero run takes one turn
}

TEST(RunLoop, TimersFireOnScheduleAndSkipMissedTicks)
{
    FakeTime t;
    RunLoop loop = t.make();
    std::vector<double> oneShot, repeating;
    loop.addTimer(0.25, 0.0, [&] { oneShot.push_back(t.now); });
    loop.addTimer(0.1, 0.1, [&] {
        repeating.push_back(t.now);
        if (repeating.size() == 3)
            t.now += 0.25;  // this tick overran by more than two periods
    });
    loop.runFor(1.05);
    ASSERT_EQ(oneShot.size(), 1u);
    // Poll timeouts are whole milliseconds, so a timer may fire slightly off its due time; 2 ms of
    // tolerance covers that.
    EXPECT_NEAR(oneShot[0], 100.25, 2e-3);
    // 0.1 0.2 0.3 (overruns to 0.55), then 0.6 0.7 0.8 0.9 1.0: 0.4 and 0.5 never run.
    std::vector<double> expected{100.1, 100.2, 100.3, 100.6, 100.7, 100.8, 100.9, 101.0};
    ASSERT_EQ(repeating.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(repeating[i], expected[i], 2e-3) << i;
}

TEST(RunLoop, RemovedTimerNeverFiresAgainEvenFromItsOwnCallback)
{
    FakeTime t;
    RunLoop loop = t.make();
    int fired = 0;
    RunLoop::Id id = 0;
    // The lambda takes id by reference because addTimer returns it only after the lambda exists.
    // The callback first runs inside runFor, when id is set.
    id = loop.addTimer(0.1, 0.1, [&] {
        ++fired;
        EXPECT_TRUE(loop.removeTimer(id));
    });
    loop.runFor(1.0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(loop.removeTimer(id));
}

TEST(RunLoop, WatchedDescriptorCallsBackWhileReadable)
{
    FakeTime t;
    RunLoop loop = t.make();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    RunLoop::Id id = loop.watchFd(p[0], POLLIN, [&](int fd, short revents) {
        EXPECT_TRUE(revents & POLLIN);
        char c;
        if (read(fd, &c, 1) == 1)
            got += c;
        if (got.size() == 3)
            loop.unwatchFd(id);
    });
    // Four bytes against one read per call: the pipe stays readable after each call, and "d" is
    // left over once the callback unwatches itself at three.
    ASSERT_EQ(write(p[1], "abcd", 4), 4);
    loop.runFor(0.1);
    EXPECT_EQ(got, "abc");  // unwatched after three
    close(p[0]);
    close(p[1]);
}

TEST(RunLoop, NestedRunDoesNotRefireTheBusyTimerButRunsOthers)
{
    FakeTime t;
    RunLoop loop = t.make();
    int outer = 0, inner = 0;
    loop.addTimer(0.1, 0.1, [&] {
        ++outer;
        EXPECT_EQ(loop.depth(), 1);
        loop.runFor(0.45);  // nested; this timer is busy meanwhile
    });
    loop.addTimer(0.12, 0.1, [&] { ++inner; });
    // The run ends after the nested run's 0.55 but before the next ticks at 0.6 and 0.62, so
    // neither count can still grow.
    loop.runFor(0.58);
    // The outer timer's one tick overran until 0.55: its next tick is 0.6.
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 5);  // 0.12 .. 0.52, all inside the nested run
}

TEST(RunLoop, DescriptorIsNotDispatchedAgainInsideItsOwnCallback)
{
    FakeTime t;
    RunLoop loop = t.make();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int calls = 0, maxDepth = 0;
    RunLoop::Id id = 0;
    id = loop.watchFd(p[0], POLLIN, [&](int fd, short) {
        ++calls;
        maxDepth = std::max(maxDepth, loop.depth());
        loop.runFor(0.3);  // still readable: a nested run must not call us again
        char c;
        EXPECT_EQ(read(fd, &c, 1), 1);
        loop.unwatchFd(id);
    });
    ASSERT_EQ(write(p[1], "x", 1), 1);
    loop.runFor(1.0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(maxDepth, 1);
    close(p[0]);
    close(p[1]);
}

TEST(RunLoop, QuitEndsOnlyTheInnermostRun)
{
    FakeTime t;
    RunLoop loop = t.make();
    RunLoop::Result innerResult = RunLoop::Result::TimedOut;
    loop.addTimer(0.1, 0.0, [&] {
        loop.addTimer(0.1, 0.0, [&] { loop.quit(); });
        // The second timer is due at 0.2 and ends this run. The outer run must still go on to 1.0
        // and time out, which shows the quit was used up here.
        innerResult = loop.runFor(10.0);
    });
    EXPECT_EQ(loop.runFor(1.0), RunLoop::Result::TimedOut);
    EXPECT_EQ(innerResult, RunLoop::Result::Quit);
    EXPECT_NEAR(t.now, 101.0, 2e-3);
}

TEST(RunLoop, TaskPostedFromAnotherThreadWakesABlockedRun)
{
    RunLoop loop;  // real clock and poll
    std::atomic<bool> ranOnLoopThread{false};
    const auto loopThread = std::this_thread::get_id();
    bool watchdogFired = false;
    loop.addTimer(10.0, 0.0, [&] {  // only fires if the wake-up is lost
        watchdogFired = true;
        loop.quit();
    });
    std::thread poster([&] {
        loop.post([&] {
            ranOnLoopThread = std::this_thread::get_id() == loopThread;
            loop.quit();
        });
    });
    loop.run();
    poster.join();
    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(ranOnLoopThread);
}

TEST(RunLoop, CurrentEventLoopCallsUseTheCallingThreadsLoop)
{
    std::atomic<int> result{0};
    std::atomic<bool> distinct{false};
    std::thread other([&] {
        distinct = &RunLoop::current() != &RunLoop::main();
        RunLoop::current().post([] { RunLoop::current().quit(); });
        result = RunCurrentEventLoop(5.0);
    });
    other.join();
    EXPECT_TRUE(distinct);
    EXPECT_EQ(result, eventLoopQuitErr);
    // This is the test thread's own loop: the quit on the other thread leaves it alone, so a zero
    // run times out.
    EXPECT_EQ(RunCurrentEventLoop(0.0), eventLoopTimedOutErr);
}

}  // namespace
