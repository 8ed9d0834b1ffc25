// The event loop over a command input: commands are only queued while the
// run loop runs and are carried out between wait steps, in order; the loop
// ends after stop, abort, the end of the input, stop() or the exit condition.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../quorbin/FakeRecorder.h"
#include "libraries/recorderipc/EventLoop.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/StandardOutputCapture.h"

namespace {

using QuorbinTest::FakeRecorder;
using QuorbinTest::FakeRecorderLog;

class Steps : public NqRecorderIPC::EventLoopWaitFunction {
public:
    Steps(platform::RunLoop& loop, std::function<void(int)> onStep) : m_loop(loop), m_onStep(std::move(onStep)) {}
    void execute() override
    {
        m_onStep(count++);
        m_loop.runFor(0.5);
    }
    int count = 0;

private:
    platform::RunLoop& m_loop;
    std::function<void(int)> m_onStep;
};

class Never : public NqRecorderIPC::EventLoopExitCondition {
public:
    bool canExit() override
    {
        ++asked;
        return exitNow;
    }
    int asked = 0;
    bool exitNow = false;
};

class RecorderIpcEventLoop : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(m_fds), 0);
        m_loop = std::make_unique<platform::RunLoop>([this] { return m_now; },
                                                     [this](struct pollfd* fds, nfds_t n, int timeout) {
                                                         int ready = ::poll(fds, n, 0);
                                                         if (ready == 0)
                                                             m_now += timeout < 0 ? 1.0 : timeout / 1000.0;
                                                         return ready;
                                                     });
        m_recorder = std::make_unique<FakeRecorder>(QuorbinTest::FakeRecorderScript(), &m_log);
        m_loopUnderTest.reset(NqRecorderIPC::EventLoop::create(m_recorder.get(), m_fds[0], *m_loop, m_diagnostics));
    }
    void TearDown() override
    {
        m_loopUnderTest.reset();
        close(m_fds[0]);
        if (m_fds[1] >= 0)
            close(m_fds[1]);
    }
    void send(const std::string& text) { ASSERT_EQ(write(m_fds[1], text.data(), text.size()), (ssize_t)text.size()); }
    void endInput()
    {
        close(m_fds[1]);
        m_fds[1] = -1;
    }

    int m_fds[2] = {-1, -1};
    double m_now = 0.0;
    std::unique_ptr<platform::RunLoop> m_loop;
    FakeRecorderLog m_log;
    std::unique_ptr<FakeRecorder> m_recorder;
    std::ostringstream m_diagnostics;
    std::unique_ptr<NqRecorderIPC::EventLoop> m_loopUnderTest;
};

TEST_F(RecorderIpcEventLoop, CommandsArriveWhileWaitingAndRunBetweenSteps)
{
    Never exitCondition;
    std::vector<std::vector<std::string>> callsAtStep;
    Steps steps(*m_loop, [&](int step) {
        callsAtStep.push_back(m_log.calls);
        if (step == 0)
            send("prepare\nst");
        if (step == 1)
            send("art\nbogus\npause\n");
        if (step == 3)
            send("resume\nstop\nprepare\n");
    });
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->setExitCondition(&exitCondition);
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "start", "pause", "resume", "stop"}));
    ASSERT_EQ(callsAtStep.size(), 4u);
    EXPECT_TRUE(callsAtStep[0].empty());
    EXPECT_EQ(callsAtStep[1], (std::vector<std::string>{"prepare"}));
    EXPECT_EQ(callsAtStep[2], (std::vector<std::string>{"prepare", "start", "pause"}));
    EXPECT_EQ(m_diagnostics.str(), "quorbin: unknown command \"bogus\" ignored\n");
    // Asked after every command (also the final one) and on every turn.
    EXPECT_EQ(exitCondition.asked, 10);
}

// A line read while a wait step runs the run loop ends that run: the command
// is carried out at once, not at the end of the half-second step, and a
// marker gets the recorded time of the moment its line was read.
TEST_F(RecorderIpcEventLoop, ALineReadDuringAWaitStepIsCarriedOutAtOnce)
{
    send("prepare\nstart\n");
    double startedAt = -1.0;
    m_recorder->recordedTime = [&] {
        return startedAt < 0.0 ? 0u : static_cast<uint32_t>(std::lround((m_now - startedAt) * 1000.0));
    };
    OstrelTest::StandardOutputCapture output;
    std::vector<double> stepStarts;
    std::vector<std::vector<std::string>> callsAtStep;
    Steps steps(*m_loop, [&](int step) {
        stepStarts.push_back(m_now);
        callsAtStep.push_back(m_log.calls);
        // The first step reads prepare and start and ends at once.
        if (step == 1) {
            startedAt = m_now;
            m_loop->addTimer(0.2, 0.0, [&] { send("marker\n"); });
            m_loop->addTimer(0.3, 0.0, [&] { send("stop\n"); });
        }
    });
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "start", "marker", "stop"}));
    ASSERT_EQ(stepStarts.size(), 3u);
    EXPECT_EQ(stepStarts[1], 0.0);
    EXPECT_EQ(callsAtStep[1], (std::vector<std::string>{"prepare", "start"}));
    EXPECT_NEAR(stepStarts[2], 0.2, 1e-9) << "the marker's line ended the step";
    EXPECT_EQ(callsAtStep[2], (std::vector<std::string>{"prepare", "start", "marker"}));
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"%marker 200"}));
}

// A recorder whose recorded time is exact: reading it takes 0.3 ms of the
// run loop's clock, the time the recording ran on after the marker's line
// was read.
class ExactRecorder : public NqRecorderIPC::RecorderControl {
public:
    ExactRecorder(double* now, double recorded) : m_now(now), m_recorded(recorded) {}
    Stage stage() override { return m_started ? Stage::Running : Stage::Prepared; }
    bool prepare(std::string&) override { return true; }
    void start() override { m_started = true; }
    void pause() override {}
    void resume() override {}
    double recordedSeconds() override
    {
        *m_now += 0.0003;
        return m_recorded;
    }
    bool addMarker(int32_t&) override { return true; }
    void stop() override { m_started = false; }
    void abort() override {}

private:
    double* m_now;
    double m_recorded;
    bool m_started = false;
};

// The marker's time is the recorded time less the time since its line was
// read, cut to whole milliseconds once: 1200.5 - 0.3 ms is 1200, not the
// 1199 that cutting the recorded time first would give.
// A command whose failure text ends in a line break is said on one line.
TEST(RecorderIpcEventLoopFailure, AFailedCommandIsOneLine)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    double now = 5.0;
    platform::RunLoop loop([&] { return now; }, [](struct pollfd* f, nfds_t n, int) { return ::poll(f, n, 0); });
    FakeRecorderLog log;
    QuorbinTest::FakeRecorderScript script;
    script.throwInPrepare = "pause inputs timeout:camera \n";
    FakeRecorder recorder(script, &log);
    std::ostringstream diagnostics;
    std::unique_ptr<NqRecorderIPC::EventLoop> eventLoop(
        NqRecorderIPC::EventLoop::create(&recorder, fds[0], loop, diagnostics));
    ASSERT_EQ(write(fds[1], "prepare\n", 8), 8);
    close(fds[1]);
    Steps steps(loop, [](int) {});
    eventLoop->setWaitFunction(&steps);
    eventLoop->run();
    eventLoop.reset();
    close(fds[0]);
    EXPECT_EQ(diagnostics.str(), "quorbin: prepare failed: pause inputs timeout:camera\n");
}

TEST(RecorderIpcEventLoopTime, AMarkersTimeIsCutToWholeMillisecondsOnce)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    double now = 5.0;
    platform::RunLoop loop([&] { return now; }, [](struct pollfd* f, nfds_t n, int) { return ::poll(f, n, 0); });
    std::ostringstream diagnostics;
    std::unique_ptr<NqRecorderIPC::EventLoop> eventLoop(
        NqRecorderIPC::EventLoop::create(std::make_unique<ExactRecorder>(&now, 1.2005), fds[0], loop, diagnostics));
    const std::string text = "prepare\nstart\nmarker\n";
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
    close(fds[1]);
    OstrelTest::StandardOutputCapture output;
    Steps steps(loop, [](int) {});
    eventLoop->setWaitFunction(&steps);
    eventLoop->run();
    EXPECT_EQ(output.lines(), (std::vector<std::string>{"%marker 1200"})) << diagnostics.str();
    close(fds[0]);
}

TEST_F(RecorderIpcEventLoop, EndOfInputStopsTheRecordingAndEndsTheLoop)
{
    send("prepare\nstart\n");
    endInput();
    Steps steps(*m_loop, [](int) {});
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "start", "stop"}));
}

// A marker's status line goes out through the process's one writer of
// standard output, as every other line there does. Both lines are read at
// one moment, so both markers carry the recorded time of that moment.
TEST_F(RecorderIpcEventLoop, MarkerLinesGoToTheStandardOutputWriter)
{
    OstrelTest::StandardOutputCapture output;
    send("prepare\nstart\nmarker\nmarker\n");
    endInput();
    Steps steps(*m_loop, [](int) {});
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(output.text(), "%marker 1000\n%marker 1000\n");
}

// What the end of the input leaves: a started recording is stopped and kept,
// one that was only prepared holds nothing and is aborted, so that no
// unfinished movie stays behind; a second prepare and a start without a
// prepare are refused.
TEST(RecorderIpcEventLoopEnd, EachStateAtTheEndOfTheInput)
{
    struct Case {
        const char* input;
        std::vector<std::string> calls;
        const char* diagnostics;
    } cases[] = {
        {"", {}, ""},
        {"prepare\n", {"prepare", "abort"}, ""},
        {"prepare\nstart\npause\n", {"prepare", "start", "pause", "stop"}, ""},
        {"prepare\nprepare\nstart\n",
         {"prepare", "start", "stop"},
         "quorbin: prepare ignored: the recorder was prepared already\n"},
        {"prepare\nstart\nstop\n", {"prepare", "start", "stop"}, ""},
        // Nothing was prepared: a start would report a recording that
        // records nothing.
        {"start\nstop\n", {"stop"}, "quorbin: start ignored: the recorder was not prepared\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string input = c.input;
        ASSERT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
        close(fds[1]);
        double now = 0.0;
        platform::RunLoop loop([&now] { return now; },
                               [&now](struct pollfd* p, nfds_t n, int timeout) {
                                   int ready = ::poll(p, n, 0);
                                   if (ready == 0)
                                       now += timeout < 0 ? 1.0 : timeout / 1000.0;
                                   return ready;
                               });
        FakeRecorderLog log;
        FakeRecorder recorder(QuorbinTest::FakeRecorderScript(), &log);
        std::ostringstream diagnostics;
        std::unique_ptr<NqRecorderIPC::EventLoop> eventLoop(
            NqRecorderIPC::EventLoop::create(&recorder, fds[0], loop, diagnostics));
        Steps steps(loop, [](int) {});
        eventLoop->setWaitFunction(&steps);
        eventLoop->run();
        EXPECT_EQ(log.calls, c.calls);
        EXPECT_EQ(diagnostics.str(), c.diagnostics);
        close(fds[0]);
    }
}

TEST_F(RecorderIpcEventLoop, StopFromTheWaitStepEndsTheLoop)
{
    send("prepare\n");
    Steps steps(*m_loop, [&](int step) {
        if (step == 2)
            m_loopUnderTest->stop();
    });
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(steps.count, 3);
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare"}));
}

TEST_F(RecorderIpcEventLoop, ExitConditionEndsTheLoop)
{
    Never exitCondition;
    exitCondition.exitNow = true;
    Steps steps(*m_loop, [](int) {});
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->setExitCondition(&exitCondition);
    m_loopUnderTest->run();
    EXPECT_EQ(steps.count, 0);
}

TEST_F(RecorderIpcEventLoop, OverlongLineIsDroppedUpToItsEnd)
{
    send(std::string(10000, 'x') + "stop\nprepare\nabort\n");
    Steps steps(*m_loop, [](int) {});
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "abort"}));
    EXPECT_EQ(m_diagnostics.str(), "quorbin: command line too long, ignored\n");
}

// A second start leaves the running recording alone and says why; junk on
// the input is shown escaped and cut, never raw.
TEST_F(RecorderIpcEventLoop, SecondStartAndJunkAreIgnoredWithANote)
{
    const std::string longWord(100, 'y');
    send("prepare\nstart\nstart\npause\nstart\nre\x1b[2Jsume\n\xff\\q\"\t!\n" + longWord + "\nstop\n");
    Steps steps(*m_loop, [](int) {});
    m_loopUnderTest->setWaitFunction(&steps);
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "start", "pause", "stop"}));
    EXPECT_EQ(m_diagnostics.str(), "quorbin: start ignored: the recording was started already\n"
                                   "quorbin: start ignored: the recording was started already\n"
                                   "quorbin: unknown command \"re\\x1b[2Jsume\" ignored\n"
                                   "quorbin: unknown command \"\\xff\\\\q\\\"\\t!\" ignored\n"
                                   "quorbin: unknown command \"" +
                                       std::string(80, 'y') + "...\" ignored\n");
}

TEST_F(RecorderIpcEventLoop, WithoutWaitFunctionTheRunLoopPacesTheLoop)
{
    m_loop->addTimer(0.3, 0.0, [&] {
        send("prepare\n");
        endInput();
    });
    m_loopUnderTest->run();
    EXPECT_EQ(m_log.calls, (std::vector<std::string>{"prepare", "abort"}));
    EXPECT_NEAR(m_now, 0.3, 1e-9) << "the input read ends the run loop's turn";
}

}  // namespace
