#include "VyrCapture/Source/Recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "EngineFakes.h"
#include "foundation/Clock.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/Components.h"
#include "platform/runloop/RunLoop.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/Waiting.h"

using enginetest::CallLog;
using enginetest::FakeHandler;
using enginetest::FakeInput;
using VyrCapture::Recorder;

namespace {

struct StateObserver : VyrCapture::Observer {
    void observerUpdate() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(recorder->state());
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    Recorder* recorder = nullptr;
    std::mutex mutex;
    std::vector<int> states;
};

// One recorder on a manual clock; its event loop only moves the clock.
struct World {
    World()
    {
        recorder = new Recorder(&clock, [this](double seconds) {
            pumps.push_back(seconds);
            clock.advance(seconds);
            for (FakeInput* input : inputs)
                input->pumped();
            if (onPump)
                onPump();
        });
        recorder->retain();
        observer.recorder = recorder;
        recorder->attachObserver(&observer);
    }
    ~World() { recorder->release(); }

    FakeHandler* handler(const std::string& name) { return new FakeHandler(&log, name); }
    FakeInput* input(const std::string& name, std::vector<VyrCapture::CaptureHandler*> handlers)
    {
        auto* in = new FakeInput(&log, name, std::move(handlers));
        inputs.push_back(in);
        recorder->addInput(in);
        return in;
    }
    void startRecording()
    {
        recorder->prepareRecording();
        recorder->startRecording();
        log.take();
        pumps.clear();
    }

    CallLog log;
    ManualClock clock{1000.0};
    std::vector<double> pumps;
    std::function<void()> onPump;
    std::vector<FakeInput*> inputs;
    Recorder* recorder = nullptr;
    StateObserver observer;
};

// Restores an engine-wide time-out at the end of a test.
struct TimeoutGuard {
    explicit TimeoutGuard(double& value) : ref(value), saved(value) {}
    ~TimeoutGuard() { ref = saved; }
    double& ref;
    double saved;
};

using OstrelTest::Watchdog;

// A recording 2 s in whose input B never gets to a pause or an end: its
// handler L answers 10 s and stays at 1 s written; A's handler F has written
// nothing.
struct StuckRecording {
    explicit StuckRecording(World& w)
        : fresh(w.handler("F")), stuck(w.handler("L")), a(w.input("A", {fresh})), b(w.input("B", {stuck}))
    {
        stuck->pausingAnswer = 10.0;
        stuck->minSeconds = 1.0;
        w.startRecording();
        w.clock.advance(2.0);
    }
    FakeHandler* fresh;
    FakeHandler* stuck;
    FakeInput* a;
    FakeInput* b;
};

size_t indexOf(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(Recorder, ElapsedTimeCountsOnlyRunningStretches)
{
    World w;
    FakeHandler* h = w.handler("H");
    w.input("A", {h});
    w.startRecording();
    w.clock.advance(2.0);  // T0 .. T1
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 2.0);
    w.recorder->pauseRecording();
    EXPECT_DOUBLE_EQ(h->lastPausingArgument, 2.0);
    w.clock.advance(3.0);
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 2.0);
    w.recorder->unpauseRecording();  // T2
    w.clock.advance(1.5);            // .. T3
    w.recorder->stopRecording();
    w.clock.advance(7.0);
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 3.5);

    // Stopping while paused adds nothing; starting again begins at zero.
    w.recorder->startRecording();
    w.clock.advance(1.0);
    w.recorder->pauseRecording();
    w.clock.advance(4.0);
    w.recorder->stopRecording();
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 1.0);
    w.recorder->startRecording();
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 0.0);
    EXPECT_EQ(w.recorder->getNumWrittenFrames(), 0);
}

TEST(Recorder, SharedHandlerIsCalledOncePerPhaseAndHandlersFrameTheInputs)
{
    World w;
    FakeHandler* shared = w.handler("S");
    FakeHandler* own = w.handler("O");
    shared->pausingAnswer = 1.0;
    own->pausingAnswer = 1.0;
    w.input("A", {shared});
    w.input("B", {shared, own, nullptr});  // a null handler is skipped
    w.recorder->prepareRecording();
    w.log.take();
    // The stop of a running recording agrees on its end as a pause does; a
    // stop while paused does not.
    struct Operation {
        std::function<void()> run;
        std::vector<const char*> calls;
    };
    const Operation operations[] = {
        {[&] { w.recorder->startRecording(); }, {"start"}},
        {[&] { w.recorder->pauseRecording(); }, {"pausing", "pause"}},
        {[&] { w.recorder->unpauseRecording(); }, {"unpause"}},
        {[&] { w.recorder->stopRecording(); }, {"pausing", "pause", "stopping", "stop"}},
        {[&] { w.recorder->startRecording(); }, {"start"}},
        {[&] { w.recorder->pauseRecording(); }, {"pausing", "pause"}},
        {[&] { w.recorder->stopRecording(); }, {"stopping", "stop"}},
    };
    std::vector<std::string> calls;  // of the first recording, for the order
    for (size_t i = 0; i < std::size(operations); ++i) {
        operations[i].run();
        for (const char* op : {"start", "pausing", "pause", "unpause", "stopping", "stop"}) {
            const auto expected = std::count(operations[i].calls.begin(), operations[i].calls.end(), std::string(op));
            EXPECT_EQ(w.log.count(std::string("S.") + op), size_t(expected)) << op << " in operation " << i;
            EXPECT_EQ(w.log.count(std::string("O.") + op), size_t(expected)) << op << " in operation " << i;
        }
        const std::vector<std::string> made = w.log.take();
        if (i < 4)
            calls.insert(calls.end(), made.begin(), made.end());
    }
    auto at = [&](const char* c) { return indexOf(calls, c); };
    EXPECT_LT(std::max(at("S.start"), at("O.start")), at("A.start"));
    EXPECT_LT(at("A.start"), at("B.start"));
    EXPECT_LT(std::max(at("S.unpause"), at("O.unpause")), at("A.unpause"));
    EXPECT_LT(std::max(at("S.stopping"), at("O.stopping")), at("A.stop"));
    EXPECT_LT(at("A.stop"), at("B.stop"));
    EXPECT_LT(at("B.stop"), std::min(at("S.stop"), at("O.stop")));
    EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1, 2, 1, 3, 1, 2, 3}));
}

// Inputs whose sound arrives late cut it at the recording's own start and end:
// each input hears the start once every input started or resumed, and the end
// before any input pauses or stops, once the handlers hold what comes (the
// screen tells its end at once, and the handler must be pausing to hear it);
// a stop while paused ends nothing more.
TEST(Recorder, InputsHearTheStartAfterAllStartedAndTheEndBeforeAnyStops)
{
    World w;
    FakeHandler* handler = w.handler("H");
    handler->pausingAnswer = 1.0;
    w.input("A", {handler})->logMarks = true;
    w.input("B", {handler})->logMarks = true;
    w.recorder->prepareRecording();
    w.log.take();
    struct Operation {
        std::function<void()> run;
        std::vector<std::string> calls;  // the inputs' calls, in order
    };
    const Operation operations[] = {
        {[&] { w.recorder->startRecording(); }, {"A.start", "B.start", "A.markStart", "B.markStart"}},
        {[&] { w.recorder->pauseRecording(); }, {"H.pausing", "A.markEnd", "B.markEnd", "A.pause", "B.pause"}},
        {[&] { w.recorder->unpauseRecording(); }, {"A.unpause", "B.unpause", "A.markStart", "B.markStart"}},
        {[&] { w.recorder->stopRecording(); },
         {"H.pausing", "A.markEnd", "B.markEnd", "A.pause", "B.pause", "A.stop", "B.stop"}},
        {[&] { w.recorder->startRecording(); }, {"A.start", "B.start", "A.markStart", "B.markStart"}},
        {[&] { w.recorder->pauseRecording(); }, {"H.pausing", "A.markEnd", "B.markEnd", "A.pause", "B.pause"}},
        {[&] { w.recorder->stopRecording(); }, {"A.stop", "B.stop"}},
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
        operations[i].run();
        std::vector<std::string> inputs;
        for (const std::string& call : w.log.take())
            if (call.rfind("H.", 0) != 0 || call == "H.pausing")
                inputs.push_back(call);
        EXPECT_EQ(inputs, operations[i].calls) << "operation " << i;
    }
}

// The recording starts as its first input does, however long the others
// take: the recorded time counts from there, and each input is told how long
// ago that was, so that sound it gets late is cut at the same instant as the
// screen's first frame. A resumed stretch counts from once every input
// resumed (a sound stream stopped for the pause has nothing from before).
TEST(Recorder, TheStretchStartsAsTheFirstInputStarts)
{
    World w;
    FakeHandler* handler = w.handler("H");
    w.input("A", {handler});
    FakeInput* slow = w.input("B", {handler});
    slow->whileStarting = [&] { w.clock.advance(0.25); };
    w.recorder->prepareRecording();
    w.recorder->startRecording();
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 0.25);
    w.clock.advance(1.0);
    w.recorder->pauseRecording();
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 1.25);
    w.recorder->unpauseRecording();
    w.clock.advance(1.0);
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 2.25);
    for (FakeInput* input : w.inputs)
        EXPECT_EQ(input->markedSecondsAgo, (std::vector<double>{0.25, 0.0}));
}

// A stop of a running recording first brings the inputs to one end as a
// pause does, and only then stops the handlers and inputs. Every handler is
// cut at the recorded time of the instant the pause or stop was asked for,
// whatever the handlers answer and however long they take to answer: one
// whose media ran ahead (sound that came in a block) or that answers slowly
// moves neither the others' cut nor the recorded time.
TEST(Recorder, PauseAndStopWaitForEachInputsHandlersThenCutHandlersAtTheRecordedTime)
{
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "pause");
        World w;
        FakeHandler* fresh = w.handler("F");  // nothing written yet: never holds back
        FakeHandler* slow = w.handler("L");
        FakeHandler* ahead = w.handler("S");
        FakeInput* a = w.input("A", {fresh});
        FakeInput* b = w.input("B", {slow});
        w.input("C", {ahead});
        fresh->pausingAnswer = 4.0;
        fresh->whilePausing = [&] { w.clock.advance(1.5); };
        slow->pausingAnswer = 1.0;
        slow->minSeconds = 0.5;
        slow->bufferLength = 0.5;
        ahead->pausingAnswer = 3.0;
        ahead->minSeconds = 3.0;
        w.startRecording();
        w.clock.advance(2.0);
        w.onPump = [&] { slow->minSeconds += 0.5; };  // half a media second per pump

        if (stop)
            w.recorder->stopRecording();
        else
            w.recorder->pauseRecording();
        // Pass 1 pauses A and C; B waits until 2.0 <= min + 0.5 (min 1.5
        // after 2 pumps); the pass that pauses B ends the wait at once. The
        // wait looks again every 10 ms: pauses that come in quick succession
        // do not queue up behind each other's waits.
        EXPECT_EQ(w.pumps, (std::vector<double>{0.01, 0.01}));
        auto calls = w.log.take();
        auto at = [&](const char* c) { return indexOf(calls, c); };
        EXPECT_LT(at("A.pause"), at("B.pause"));
        EXPECT_LT(at("C.pause"), at("B.pause"));
        EXPECT_LT(at("B.pause"), std::min({at("F.pause"), at("L.pause"), at("S.pause")}));
        for (FakeHandler* handler : {fresh, slow, ahead}) {
            EXPECT_EQ(handler->lastPausingArgument, 2.0);
            EXPECT_EQ(handler->lastPauseArgument, 2.0);
        }
        const int state = stop ? 3 : 2;
        EXPECT_EQ(a->state(), state);
        EXPECT_EQ(b->state(), state);
        EXPECT_EQ(w.recorder->state(), state);
        // Observers see the pause or the stop only; the time the handlers
        // and inputs took is not recorded.
        EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1, state}));
        EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 2.0);
        if (stop) {
            EXPECT_LT(std::max(at("F.pause"), at("L.pause")), std::min(at("F.stopping"), at("L.stopping")));
            EXPECT_LT(std::max(at("F.stopping"), at("L.stopping")), at("A.stop"));
            EXPECT_LT(at("A.stop"), at("B.stop"));
            EXPECT_LT(at("B.stop"), std::min(at("F.stop"), at("L.stop")));
        }
    }
}

// A handler that has recorded something holds its input until every stream
// it writes reaches the pause time, also a stream that has nothing yet (its
// least written is 0: a microphone whose first sound is late).
TEST(Recorder, AStreamThatHasNothingYetHoldsThePause)
{
    World w;
    FakeHandler* movie = w.handler("M");
    FakeInput* microphone = w.input("microphone", {movie});
    movie->minSeconds = 0.0;
    movie->maxSeconds = 1.0;
    w.startRecording();
    w.clock.advance(1.0);
    w.onPump = [&] { movie->minSeconds += 0.5; };
    w.recorder->pauseRecording();
    // Paused in the pass once the sound reached 1 s, after two pumps.
    EXPECT_EQ(w.pumps, (std::vector<double>{0.01, 0.01}));
    EXPECT_EQ(microphone->state(), 2);
}

TEST(Recorder, AStopWhoseInputsCannotReachOneEndStopsAllTheSame)
{
    // Stuck: the handler never gets there; fail: an input fails meanwhile;
    // stop: the event loop stops the recording meanwhile; nothing: no
    // handler counts what it wrote, so there is no end to agree on.
    for (const char* how : {"stuck", "fail", "stop", "nothing"}) {
        SCOPED_TRACE(how);
        OstrelTest::SystemLogCapture said;
        World w;
        StuckRecording recording(w);
        if (std::string(how) == "nothing")
            recording.stuck->pausingAnswer = 0.0;
        int pumps = 0;
        w.onPump = [&] {
            if (++pumps == 3 && std::string(how) == "fail")
                recording.b->fail();
            if (pumps == 3 && std::string(how) == "stop")
                w.recorder->stopRecording();
        };
        w.recorder->stopRecording();
        // Stuck: the pause time-out of 5 s bounds the wait.
        if (std::string(how) == "stuck") {
            EXPECT_NEAR(pumps, 500, 1);
        } else {
            EXPECT_EQ(pumps, std::string(how) == "nothing" ? 0 : 3);
        }
        const bool stuck = std::string(how) == "stuck";
        EXPECT_EQ(w.log.count("A.pause"), std::string(how) == "nothing" ? 0u : 1u);
        // Stuck: the late input stops where its media ends, and every
        // handler is cut at the recorded time (what the late one lacks
        // becomes silence), so that every file keeps the recording's length;
        // one line says so, naming the input and how far it is short.
        // Otherwise no handler is cut at a time that was not reached; each
        // writes what it holds when it stops.
        EXPECT_EQ(w.log.count("B.pause"), stuck ? 1u : 0u);
        EXPECT_EQ(w.log.count("F.pause"), stuck ? 1u : 0u);
        EXPECT_EQ(w.log.count("L.pause"), stuck ? 1u : 0u);
        if (stuck) {
            EXPECT_EQ(recording.fresh->lastPauseArgument, 2.0);
            EXPECT_EQ(recording.stuck->lastPauseArgument, 2.0);
        }
        EXPECT_EQ(said.count("The stop did not reach the stop time of 2.000 s within 5 s for the input(s) B (1.00 s "
                             "short)"),
                  stuck ? 1u : 0u);
        for (const char* call : {"F.stopping", "L.stopping", "A.stop", "B.stop", "F.stop", "L.stop"})
            EXPECT_EQ(w.log.count(call), 1u) << call;
        EXPECT_EQ(w.recorder->state(), 3);
        EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1, 3}));
        // Up to the instant of the stop that stopped the inputs.
        EXPECT_NEAR(w.recorder->getRecordingElapsedTime(), std::string(how) == "stop" ? 2.03 : 2.0, 1e-9);
    }
}

// An input whose handler never reaches the pause time (a sound stream that
// stalled and lost what it captured) is paused all the same once the time-out
// passes: the recording pauses, every handler is cut at the recorded time,
// the resume and every later pause work, and nothing is recorded while
// paused. One line names the late input, and speaks of no sound where no
// sound input was late.
TEST(Recorder, PauseTimeOutPausesTheLateInputAllTheSameAndLaterPausesWork)
{
    OstrelTest::SystemLogCapture said;
    World w;
    FakeHandler* fresh = w.handler("F");
    FakeHandler* stuck = w.handler("L");
    FakeInput* a = w.input("screen", {fresh});
    FakeInput* b = w.input("camera", {stuck});
    stuck->pausingAnswer = 10.0;
    stuck->minSeconds = 1.0;  // never gets there
    w.startRecording();
    TimeoutGuard guard(VyrCapture::s_pauseInputsTimeout);
    for (const double timeout : {5.0, 1.0}) {
        SCOPED_TRACE(timeout);
        VyrCapture::s_pauseInputsTimeout = timeout;
        w.clock.advance(2.0);
        const double recorded = w.recorder->getRecordingElapsedTime();
        const double began = w.clock.now();
        ASSERT_NO_THROW(w.recorder->pauseRecording());
        // A little more than the time-out.
        EXPECT_GT(w.clock.now() - began, timeout);
        EXPECT_LE(w.clock.now() - began, timeout + 0.01 + 1e-6);
        EXPECT_EQ(w.recorder->state(), 2);
        EXPECT_EQ(a->state(), 2);
        EXPECT_EQ(b->state(), 2);
        auto calls = w.log.take();
        EXPECT_LT(indexOf(calls, "screen.pause"), indexOf(calls, "camera.pause"));
        EXPECT_LT(indexOf(calls, "camera.pause"), std::min(indexOf(calls, "F.pause"), indexOf(calls, "L.pause")));
        EXPECT_EQ(indexOf(calls, "F.unpause"), calls.size());
        EXPECT_EQ(indexOf(calls, "camera.unpause"), calls.size());
        // Cut at the recorded time of the command; the wait is not recorded.
        EXPECT_EQ(stuck->lastPauseArgument, recorded);
        EXPECT_EQ(fresh->lastPauseArgument, recorded);
        EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), recorded);
        w.clock.advance(1.0);
        EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), recorded);
        ASSERT_NO_THROW(w.recorder->unpauseRecording());
        EXPECT_EQ(w.recorder->state(), 1);
        EXPECT_EQ(b->state(), 1);
        w.log.take();
    }
    EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1, 2, 1, 2, 1}));
    EXPECT_EQ(said.count("did not reach the pause time"), 2u);
    EXPECT_EQ(said.count("for the input(s) camera ("), 2u);
    EXPECT_EQ(said.count("): they are paused where their media ends"), 2u);
    EXPECT_FALSE(said.contains("sound"));

    // Once the handler catches up, the pause needs no time-out.
    stuck->minSeconds = 100.0;
    const double again = w.clock.now();
    w.recorder->pauseRecording();
    EXPECT_EQ(w.recorder->state(), 2);
    EXPECT_LE(w.clock.now() - again, 0.01 + 1e-6);
}

TEST(Recorder, InputErrorStopsTheOthersInOrderAndNotifiesOnce)
{
    World w;
    FakeHandler* h1 = w.handler("H1");
    FakeHandler* h2 = w.handler("H2");
    FakeInput* a = w.input("A", {h1});
    FakeInput* b = w.input("B", {h2});
    FakeInput* c = w.input("C", {h1});
    w.startRecording();
    w.clock.advance(3.0);
    const size_t before = w.observer.seen().size();

    std::thread camera([&] { b->fail(); });  // reported on the input's own thread
    camera.join();

    auto calls = w.log.take();
    ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
    std::vector<std::string> first(calls.begin(), calls.begin() + 2), last(calls.begin() + 4, calls.end());
    std::sort(first.begin(), first.end());
    std::sort(last.begin(), last.end());
    EXPECT_EQ(first, (std::vector<std::string>{"H1.stopping", "H2.stopping"}));
    EXPECT_EQ(calls[2], "A.stop");
    EXPECT_EQ(calls[3], "C.stop");
    EXPECT_EQ(last, (std::vector<std::string>{"H1.stop", "H2.stop"}));
    EXPECT_EQ(w.recorder->state(), 4);
    auto seen = w.observer.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), 4);
    EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), 3.0);
    (void)a;
    (void)c;

    // The client's stop afterwards does not stop anything a second time.
    w.recorder->stopRecording();
    EXPECT_TRUE(w.log.take().empty());
    EXPECT_EQ(w.recorder->state(), 3);
    // A second report after the stop changes nothing.
    b->fail();
    EXPECT_EQ(w.recorder->state(), 3);
}

TEST(Recorder, AnObserverDetachedWhileAnInputErrorIsToldIsNotCalledAfterwards)
{
    // The client sees the error state and detaches its observer (to destroy
    // it) while the input's thread is still telling the observers.
    Watchdog watchdog(60, "observer detached during an error report");
    World w;
    FakeHandler* h = w.handler("H");
    FakeInput* a = w.input("A", {h});
    w.startRecording();
    auto race = std::make_unique<enginetest::DetachRace<VyrCapture::Observer>>();
    w.recorder->attachObserver(&race->first);
    w.recorder->attachObserver(&race->watched);

    std::thread input([&] { a->fail(); });
    ASSERT_TRUE(OstrelTest::waitFor([&] { return w.recorder->state() == 4; }));
    w.recorder->detachObserver(&race->watched);
    race->watched.detached = true;
    race->release();
    input.join();
    w.recorder->detachObserver(&race->first);
    EXPECT_EQ(race->watched.late, 0);
}

TEST(Recorder, ErrorReportedDuringAnOperationOnTheSameThreadStopsAfterIt)
{
    World w;
    FakeHandler* h = w.handler("H");
    w.input("A", {h});
    FakeInput* b = w.input("B", {h});
    w.input("C", {h});
    b->failOnStart = true;
    w.recorder->prepareRecording();
    w.log.take();
    w.recorder->startRecording();
    auto calls = w.log.take();
    EXPECT_EQ(calls, (std::vector<std::string>{"H.start", "A.start", "B.start", "C.start", "H.stopping", "A.stop",
                                               "C.stop", "H.stop"}));
    EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1, 4}));
}

TEST(Recorder, ClientStopAndInputErrorOnAnotherThreadStopOnce)
{
    Watchdog watchdog(60, "client stop with an input error");
    for (int round = 0; round < 200; ++round) {
        World w;
        FakeHandler* h = w.handler("H");
        w.input("A", {h});
        FakeInput* b = w.input("B", {h});
        w.startRecording();
        std::atomic<bool> go{false};
        std::thread failing([&] {
            while (!go) {
            }
            b->fail();
        });
        go = true;
        w.recorder->stopRecording();
        failing.join();
        ASSERT_EQ(w.log.count("H.stopping"), 1u) << "round " << round;
        ASSERT_EQ(w.log.count("H.stop"), 1u) << "round " << round;
        ASSERT_EQ(w.log.count("A.stop"), 1u) << "round " << round;
        ASSERT_EQ(w.recorder->state(), 3) << "round " << round;
    }
}

TEST(Recorder, StopOrInputErrorFromTheEventLoopCutsThePauseWaitShort)
{
    for (bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "input error");
        World w;
        StuckRecording recording(w);
        int pumps = 0;
        w.onPump = [&] {
            if (++pumps == 3) {
                if (stop)
                    w.recorder->stopRecording();  // e.g. a command read by the loop
                else
                    recording.b->fail();
            }
        };
        w.recorder->pauseRecording();
        EXPECT_EQ(pumps, 3);
        EXPECT_EQ(w.recorder->state(), stop ? 3 : 4);
        EXPECT_EQ(w.log.count("F.stop"), 1u);
        EXPECT_EQ(w.log.count("L.pause"), 0u);
        // Recorded up to the stop, counted once.
        EXPECT_NEAR(w.recorder->getRecordingElapsedTime(), 2.03, 1e-6);
        EXPECT_EQ(w.observer.seen().back(), stop ? 3 : 4);
    }
}

TEST(Recorder, InputErrorFromAnotherThreadDuringAPauseWaitNeverBlocksThatThread)
{
    Watchdog watchdog(30, "input error during a pause wait");
    World w;
    FakeHandler* fresh = w.handler("F");
    FakeHandler* stuck = w.handler("L");
    w.input("A", {fresh});
    FakeInput* b = w.input("B", {stuck});
    stuck->pausingAnswer = 10.0;
    stuck->minSeconds = 1.0;  // never gets to the 2 s of the pause
    w.startRecording();
    w.clock.advance(2.0);
    int pumps = 0;
    w.onPump = [&] {
        if (++pumps == 2) {
            // The input's thread reports and must come back at once, even
            // though the client's thread is inside the pause.
            std::thread reporter([&] { b->fail(); });
            reporter.join();
        }
    };
    w.recorder->pauseRecording();
    EXPECT_EQ(pumps, 2);
    EXPECT_EQ(w.recorder->state(), 4);
    EXPECT_EQ(w.log.count("A.stop"), 1u);
    EXPECT_EQ(w.log.count("B.stop"), 0u);
    EXPECT_EQ(w.observer.seen().back(), 4);
}

TEST(Recorder, StopFromTheEventLoopEndsThePrepareWait)
{
    World w;
    FakeHandler* h = w.handler("H");
    FakeInput* a = w.input("A", {h});
    a->pumpsUntilPrepared = -1;
    w.onPump = [&] { w.recorder->stopRecording(); };
    EXPECT_THROW(w.recorder->prepareRecording(), std::runtime_error);
    EXPECT_EQ(w.pumps.size(), 1u);
    EXPECT_EQ(w.recorder->state(), 3);
}

TEST(Recorder, RefusedTransitionsChangeNothing)
{
    struct Case {
        const char* setup;
        bool pause;  // else unpause
        const char* message;
    };
    const Case cases[] = {
        {"new", true, "Trying to pause when not recording"},
        {"prepared", true, "Trying to pause when not recording"},
        {"paused", true, "Trying to pause when already paused"},
        {"stopped", true, "Trying to pause when not recording"},
        {"errored", true, "Trying to pause when not recording"},
        {"new", false, "Trying to unpause when not paused"},
        {"prepared", false, "Trying to unpause when not paused"},
        {"recording", false, "Trying to unpause when already running"},
        {"stopped", false, "Trying to unpause when not paused"},
        {"errored", false, "Trying to unpause when not paused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + (c.pause ? " pause" : " unpause"));
        World w;
        FakeHandler* h = w.handler("H");
        FakeInput* a = w.input("A", {h});
        const std::string setup = c.setup;
        if (setup != "new")
            w.recorder->prepareRecording();
        if (setup == "recording" || setup == "paused" || setup == "stopped" || setup == "errored") {
            w.recorder->startRecording();
            w.clock.advance(1.5);
        }
        if (setup == "paused")
            w.recorder->pauseRecording();
        if (setup == "stopped")
            w.recorder->stopRecording();
        if (setup == "errored")
            a->fail();
        w.log.take();
        const int state = w.recorder->state();
        const size_t notified = w.observer.seen().size();
        const double elapsed = w.recorder->getRecordingElapsedTime();
        try {
            if (c.pause)
                w.recorder->pauseRecording();
            else
                w.recorder->unpauseRecording();
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(w.recorder->state(), state);
        EXPECT_EQ(w.observer.seen().size(), notified);
        EXPECT_TRUE(w.log.take().empty());
        EXPECT_DOUBLE_EQ(w.recorder->getRecordingElapsedTime(), elapsed);
    }
}

TEST(Recorder, PrepareWaitsInHalfSecondStepsUntilEveryInputIsPrepared)
{
    World w;
    FakeHandler* h = w.handler("H");
    w.input("A", {h});
    FakeInput* b = w.input("B", {h});
    b->pumpsUntilPrepared = 2;
    w.recorder->prepareRecording();
    EXPECT_EQ(w.pumps, (std::vector<double>{0.5, 0.5, 0.5}));
    EXPECT_EQ(w.recorder->state(), 0);
    EXPECT_EQ(w.observer.seen(), (std::vector<int>{0}));
}

TEST(Recorder, RecorderWithoutInputsIsPreparedAtOnce)
{
    World w;
    w.recorder->prepareRecording();
    EXPECT_TRUE(w.pumps.empty());
    EXPECT_EQ(w.recorder->state(), 0);
}

TEST(Recorder, PrepareTimesOutOrFailsNamingTheInput)
{
    {
        World w;
        FakeHandler* h = w.handler("H");
        w.input("A", {h});
        FakeInput* b = w.input("camera", {h});
        b->pumpsUntilPrepared = -1;  // never
        const double began = w.clock.now();
        try {
            w.recorder->prepareRecording();
            ADD_FAILURE() << "prepare did not time out";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "prepare inputs timeout:camera \n");
        }
        EXPECT_GT(w.clock.now() - began, 10.0);
        EXPECT_LE(w.clock.now() - began, 10.5 + 1e-9);
        EXPECT_EQ(w.recorder->state(), 3);
        EXPECT_TRUE(w.observer.seen().empty());
    }
    {
        TimeoutGuard guard(VyrCapture::s_prepareTimeout);
        World w;
        VyrCapture::s_prepareTimeout = 2.0;
        FakeHandler* h = w.handler("H");
        FakeInput* b = w.input("mic", {h});
        b->pumpsUntilPrepared = -1;
        const double began = w.clock.now();
        EXPECT_THROW(w.recorder->prepareRecording(), std::runtime_error);
        EXPECT_NEAR(w.clock.now() - began, 2.5, 1e-9);
    }
    {
        World w;
        FakeHandler* h = w.handler("H");
        w.input("A", {h});
        FakeInput* b = w.input("camera", {h});
        b->pumpsUntilPrepared = -1;
        b->m_state = 4;  // failed while preparing
        try {
            w.recorder->prepareRecording();
            ADD_FAILURE() << "prepare did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "prepare inputs failed:camera \n");
        }
        EXPECT_TRUE(w.pumps.empty());
        EXPECT_EQ(w.recorder->state(), 3);
    }
}

// An input that fails while the prepare waits for it (a camera that gives no
// picture) fails the prepare, whose error names it with its reason, or with
// why it is not prepared when the prepare gives up first. Nothing was
// recorded: no handler or input is stopped and the observers hear of no
// stop, also when the input tells of its failure after the prepare ended.
TEST(Recorder, AnInputThatFailsWhileThePrepareWaitsFailsItWithItsReason)
{
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "the input fails after the prepare gave up" : "the input fails while the prepare waits");
        World w;
        FakeHandler* h = w.handler("H");
        w.input("A", {h});
        FakeInput* camera = w.input("camera", {h});
        camera->pumpsUntilPrepared = -1;
        camera->failReason = "it gave no picture";
        camera->notPrepared = "no picture yet";
        int pumps = 0;
        if (!late)
            w.onPump = [&] {
                if (++pumps == 4)
                    camera->fail();
            };
        try {
            w.recorder->prepareRecording();
            ADD_FAILURE() << "prepare did not fail";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), late ? "prepare inputs timeout:camera (no picture yet) \n"
                                        : "prepare inputs failed:camera (it gave no picture) \n");
        }
        if (late)
            camera->fail();
        EXPECT_TRUE(w.observer.seen().empty());
        EXPECT_EQ(w.log.count("H.stopping") + w.log.count("H.stop") + w.log.count("A.stop"), 0u);
        EXPECT_EQ(w.recorder->state(), 3);
    }
}

TEST(Recorder, StopFinishesEveryPhaseWhenAStepFailsAndThenReportsIt)
{
    World w;
    FakeHandler* h1 = w.handler("H1");
    FakeHandler* h2 = w.handler("H2");
    w.input("A", {h1});
    w.input("B", {h2});
    w.startRecording();
    h1->throwOnStopping = true;
    try {
        w.recorder->stopRecording();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "H1 cannot stop");
    }
    for (const char* call : {"H1.stopping", "H2.stopping", "A.stop", "B.stop", "H1.stop", "H2.stop"})
        EXPECT_EQ(w.log.count(call), 1u) << call;
    EXPECT_EQ(w.recorder->state(), 3);
    EXPECT_EQ(w.observer.seen().back(), 3);
}

TEST(Recorder, ObserversAreToldOnceEachAndNotAfterDetaching)
{
    World w;
    StateObserver second;
    second.recorder = w.recorder;
    w.recorder->attachObserver(&second);
    w.recorder->attachObserver(&second);
    w.recorder->prepareRecording();
    w.recorder->detachObserver(&second);
    w.recorder->startRecording();
    EXPECT_EQ(second.seen(), (std::vector<int>{0}));
    EXPECT_EQ(w.observer.seen(), (std::vector<int>{0, 1}));
}

TEST(Recorder, DestroyingTheRecorderDetachesAndReleasesItsInputs)
{
    CallLog log;
    auto* input = new FakeInput(&log, "A", {});
    input->retain();
    {
        ManualClock clock;
        auto* recorder = new Recorder(&clock, [](double) {});
        recorder->retain();
        recorder->addInput(input);
        EXPECT_EQ(input->retainCount(), 2);
        recorder->release();
    }
    EXPECT_EQ(input->retainCount(), 1);
    input->fail();  // nobody is told any more
    input->release();
}

TEST(Recorder, BuildingARecorderRegistersTheScreenCompressor)
{
    World w;
    ComponentDescription looking{compressorComponentType, FourCC("vyrc"), 0, 0, 0};
    EXPECT_NE(FindNextComponent(nullptr, &looking), nullptr);
    World again;  // a second recorder registers nothing new
    Component first = FindNextComponent(nullptr, &looking);
    EXPECT_EQ(FindNextComponent(first, &looking), nullptr);
}

// An input that is prepared by a task its own thread posts to the run loop,
// as a capture session reports readiness.
class PostingInput : public FakeInput {
public:
    PostingInput(CallLog* log, platform::RunLoop* loop) : FakeInput(log, "camera", {}), m_loop(loop) {}
    ~PostingInput() override
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void prepareCapture() override
    {
        pumpsUntilPrepared = -1;
        // Posted from another thread; it runs only when the loop runs.
        m_thread = std::thread([this] { m_loop->post([this] { m_state = 0; }); });
        m_thread.join();
    }

private:
    platform::RunLoop* m_loop;
    std::thread m_thread;
};

TEST(Recorder, PrepareWaitRunsTheRunLoopSoThatPostedTasksArrive)
{
    Watchdog watchdog(30, "prepare wait");
    ManualClock clock(500.0);
    platform::RunLoop loop([&] { return clock.now(); },
                           [&](struct pollfd* fds, nfds_t n, int timeout) {
                               int ready = ::poll(fds, n, 0);
                               if (ready == 0 && timeout > 0)
                                   clock.advance(timeout / 1000.0);
                               return ready;
                           });
    CallLog log;
    auto* recorder = new Recorder(&clock, [&](double seconds) { loop.runFor(seconds); });
    recorder->retain();
    auto* input = new PostingInput(&log, &loop);
    recorder->addInput(input);
    recorder->prepareRecording();
    EXPECT_EQ(recorder->state(), 0);
    EXPECT_LT(clock.now() - 500.0, VyrCapture::s_prepareTimeout);
    recorder->release();
}

}  // namespace
