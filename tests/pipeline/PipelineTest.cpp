// The default screen pipeline end to end over the in-memory display, with the
// timer and the capture actor on a clock moved by hand and a screen handler
// that records what reaches it: frame timing, the pause protocol, stops at
// awkward moments, and failures on an actor's thread.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/Recorder.h"
#include "foundation/VyrException.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/pipeline/PipelineFakes.h"
#include "tests/support/ThreadSchedules.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

constexpr unsigned kWidth = 96, kHeight = 64;

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<PlatformDisplay::MemoryDisplay>();
        display->addDisplay(1, 0, 0, 320, 200, 0xFF102030);
        PlatformDisplay::setBackend(display);
        const tagVyrImageFormat format{kWidth, kHeight, k32BGRAPixelFormat, 4};
        position = new CapturePosition(10, 20);
        position->retain();
        grabber = new TimedCapture(&format, position, &clock);
        grabber->retain();
        handler = new RecordingHandler();
        handler->retain();
        input = new ActorScreenInputToDeltaRLEZlib(grabber, nullptr, tagVyrRect{10, 20, int(kWidth), int(kHeight)}, 10,
                                                   60, 20.0f, k32BGRAPixelFormat, 4, &clock);
        input->retain();
        input->setCaptureHandler(handler);
    }
    void TearDown() override
    {
        handler->hold(false);
        input->stopCapture();
        input->release();
        handler->release();
        grabber->release();
        position->release();
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
    }

    void start()
    {
        input->prepareCapture();
        ASSERT_EQ(input->state(), kStatePrepared);
        input->startCapture();
        // The start's own tick grabs the first frame.
        ASSERT_TRUE(waitFor([&] { return input->timer()->ticksEmitted() >= 1; }));
        input->captureActor()->waitIdle();
    }
    // One frame period on the clock; waits until the timer has ticked and the
    // capture actor has handled the tick.
    void period()
    {
        const uint64_t ticks = input->timer()->ticksEmitted();
        clock.advance(0.1);
        ASSERT_TRUE(waitFor([&] { return input->timer()->ticksEmitted() > ticks; }));
        input->captureActor()->waitIdle();
    }
    void changeScreen(int x, int y, int w, int h, uint32_t colour)
    {
        display->fillRect(10 + x, 20 + y, w, h, colour);
        display->reportRefresh({CGRectMake(10 + x, 20 + y, w, h)});
    }

    Vantrel::ManualTickClock clock{2000.0};
    std::shared_ptr<PlatformDisplay::MemoryDisplay> display;
    CapturePosition* position = nullptr;
    TimedCapture* grabber = nullptr;
    RecordingHandler* handler = nullptr;
    ActorScreenInputToDeltaRLEZlib* input = nullptr;
};

class ObserverStoppingInput : public ErrorObserver {
public:
    void observerUpdate(MediaInput* input) override
    {
        stateSeen = input->state();
        thread = std::this_thread::get_id();
        input->stopCapture();  // as the engine recorder's error stop does
        done = true;
    }
    std::atomic<int> stateSeen{-1};
    std::thread::id thread;
    std::atomic<bool> done{false};
};

}  // namespace

TEST_F(PipelineTest, FramesReachTheHandlerKeyFrameFirstThenChangedRectangles)
{
    start();
    ASSERT_TRUE(handler->waitForFrames(1));
    changeScreen(4, 6, 8, 5, 0xFFFF0000);
    period();
    ASSERT_TRUE(handler->waitForFrames(2));
    period();  // nothing changed
    ASSERT_TRUE(handler->waitForFrames(3));
    input->stopCapture();

    const auto frames = handler->snapshot();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].frameNumber, 1);
    EXPECT_EQ(frames[0].ticks, 1);
    EXPECT_TRUE(frames[0].keyFrame);
    ASSERT_GE(frames[0].data.size(), 9u);
    EXPECT_EQ(std::string(frames[0].data.begin(), frames[0].data.begin() + 4), "DRDT");
    // One chunk: the whole frame.
    const uint32_t firstLength =
        frames[0].data[5] | frames[0].data[6] << 8 | frames[0].data[7] << 16 | uint32_t(frames[0].data[8]) << 24;
    EXPECT_EQ(firstLength + 9, frames[0].size);

    EXPECT_FALSE(frames[1].keyFrame);
    ASSERT_EQ(frames[1].rects.size(), 1u);
    EXPECT_GT(frames[1].size, 9u);
    EXPECT_EQ(frames[1].ticks, 1);

    EXPECT_FALSE(frames[2].keyFrame);
    EXPECT_TRUE(frames[2].rects.empty());
    EXPECT_EQ(frames[2].size, 0u);
    EXPECT_EQ(frames[2].frameNumber, 3);
    EXPECT_EQ(input->state(), kStateStopped);
}

// Every thread of the pipeline (the timer, the capture, the run-length and
// zlib actors and the handler) runs round-robin at the screen's priority, so
// that busy programs at normal priority do not make it miss frame periods.
TEST_F(PipelineTest, EveryThreadRunsRoundRobinAtTheScreenPriority)
{
    // Where the system refuses the policy, the threads keep the normal one.
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
    }).join();
    if (!allowed)
        GTEST_SKIP() << "this process may not use the round-robin policy";
    start();
    const std::set<std::string> pipeline{"screen-timer", "capture", "rle", "zlib", "zlib-system", "handler"};
    // Each thread names itself as it starts and then takes its priority:
    // wait until the four below are named and every named one has it.
    waitFor(
        [&] {
            std::set<std::string> named;
            for (const OstrelTest::ThreadSchedule& thread : OstrelTest::threadSchedules()) {
                if (!pipeline.count(thread.name))
                    continue;
                named.insert(thread.name);
                if (thread.policy != SCHED_RR || thread.priority != 15)
                    return false;
            }
            return named.count("screen-timer") && named.count("capture") && named.count("rle") &&
                   named.count("handler");
        },
        10.0, std::chrono::milliseconds(1));
    std::set<std::string> seen;
    for (const OstrelTest::ThreadSchedule& thread : OstrelTest::threadSchedules()) {
        if (!pipeline.count(thread.name))
            continue;
        seen.insert(thread.name);
        EXPECT_EQ(SCHED_RR, thread.policy) << thread.name;
        EXPECT_EQ(15, thread.priority) << thread.name;
    }
    EXPECT_TRUE(seen.count("screen-timer"));
    EXPECT_TRUE(seen.count("capture"));
    EXPECT_TRUE(seen.count("rle"));
    EXPECT_TRUE(seen.count("handler"));
}

TEST_F(PipelineTest, ASlowGrabMakesTheNextFrameCarryTheElapsedPeriods)
{
    grabber->makeNextGrabTake(0.52);
    start();
    // The first grab ended 0.52 s after it began: the timer's ticks of that
    // time yield one frame.
    ASSERT_TRUE(handler->waitForFrames(2));
    input->captureActor()->waitIdle();
    const auto frames = handler->snapshot();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].ticks, 1);
    EXPECT_EQ(frames[1].ticks, 5);  // the periods at 0.1 ... 0.5 s
}

TEST_F(PipelineTest, PauseWithABufferOutAnswersAfterThatFrameIsWritten)
{
    handler->hold(true);
    start();
    ASSERT_TRUE(waitFor([&] { return input->captureActor()->framesCaptured() == 1; }));
    auto paused = std::async(std::launch::async, [&] { input->pauseCapture(); });
    EXPECT_EQ(paused.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(handler->count(), 0u);
    handler->hold(false);
    paused.get();
    EXPECT_EQ(handler->count(), 1u);
    EXPECT_EQ(input->state(), kStatePaused);

    // Paused: ticks grab nothing, however long the pause.
    for (int i = 0; i < 5; ++i)
        period();
    EXPECT_EQ(input->captureActor()->framesCaptured(), 1);

    input->unpauseCapture();
    period();
    ASSERT_TRUE(handler->waitForFrames(2));
    const auto frames = handler->snapshot();
    EXPECT_EQ(frames[1].ticks, 1);
    EXPECT_EQ(frames[1].frameNumber, 2);
}

// The preparation is done when prepare returns: every buffer has come home
// and been prepared for grabbing (each preparation takes 20 ms of real time
// here, so that a prepare returning before them would be seen), and the
// first frame is grabbed at the start's own tick.
TEST_F(PipelineTest, PrepareReturnsOnceEveryBufferIsHomeAndPrepared)
{
    input->prepareCapture();
    EXPECT_EQ(grabber->prepared(), 3);
    EXPECT_EQ(input->state(), kStatePrepared);
    input->startCapture();
    ASSERT_TRUE(handler->waitForFrames(1));
    EXPECT_EQ(grabber->prepared(), 3);
}

TEST_F(PipelineTest, APreparationThatDoesNotEndMakesPrepareFailWithinTheTimeout)
{
    const double saved = s_prepareTimeout;
    s_prepareTimeout = 0.2;
    grabber->holdPreparation(true);
    try {
        input->prepareCapture();
        ADD_FAILURE() << "prepare returned while the buffers were held";
    } catch (const VyrException& e) {
        EXPECT_NE(std::string(e.what()).find("capture actor was not ready"), std::string::npos) << e.what();
    }
    s_prepareTimeout = saved;
    EXPECT_NE(input->state(), kStatePrepared);
    grabber->holdPreparation(false);
    // The actors still stop in order (TearDown).
}

TEST_F(PipelineTest, AStuckHandlerMakesPauseFailWithinTheTimeoutAndCaptureGoesOn)
{
    const double saved = s_pauseInputsTimeout;
    s_pauseInputsTimeout = 0.2;
    handler->hold(true);
    start();
    ASSERT_TRUE(waitFor([&] { return input->captureActor()->framesCaptured() == 1; }));
    EXPECT_THROW(input->pauseCapture(), VyrException);
    s_pauseInputsTimeout = saved;
    EXPECT_EQ(input->state(), kStateCapturing);
    handler->hold(false);
    ASSERT_TRUE(handler->waitForFrames(1));
    input->captureActor()->waitIdle();
    period();
    ASSERT_TRUE(handler->waitForFrames(2));
    // A later pause is answered (no stale answer is taken for it).
    input->pauseCapture();
    EXPECT_EQ(input->state(), kStatePaused);
}

TEST_F(PipelineTest, StopRightAfterStartWritesEveryGrabbedFrame)
{
    for (int round = 0; round < 5; ++round) {
        if (round > 0) {
            TearDown();
            SetUp();
        }
        start();
        for (int i = 0; i < 6; ++i) {
            clock.advance(0.1);
            changeScreen(i * 3, i * 2, 5, 5, 0xFF00FF00u + uint32_t(i));
        }
        input->stopCapture();
        const int grabbed = input->captureActor()->framesCaptured();
        const auto frames = handler->snapshot();
        ASSERT_EQ(int(frames.size()), grabbed) << "round " << round;
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(frames[i].frameNumber, int(i) + 1);
    }
}

TEST_F(PipelineTest, StopWhilePausedEndsEveryActorAndWritesEveryGrabbedFrame)
{
    start();
    period();
    ASSERT_TRUE(handler->waitForFrames(2));
    handler->hold(true);
    period();
    auto paused = std::async(std::launch::async, [&] { input->pauseCapture(); });
    handler->hold(false);
    paused.get();
    input->stopCapture();
    EXPECT_EQ(input->state(), kStateStopped);
    EXPECT_EQ(int(handler->count()), input->captureActor()->framesCaptured());
    EXPECT_EQ(handler->count(), 3u);
}

// The first frame fails on the handler's thread while the start may still be
// going on: the input reports failed and the start does not hide it.
TEST_F(PipelineTest, AFailureDuringTheStartIsNotOverwrittenByIt)
{
    class Recording : public ErrorObserver {
    public:
        void observerUpdate(MediaInput* input) override
        {
            stateSeen = input->state();
            calls++;
        }
        std::atomic<int> stateSeen{-1};
        std::atomic<int> calls{0};
    };
    int overwritten = 0;
    for (int round = 0; round < 50; ++round) {
        if (round > 0) {
            TearDown();
            SetUp();
        }
        Recording observer;
        input->attachObserver(&observer);
        handler->failNextFrame();
        input->prepareCapture();
        input->startCapture();
        ASSERT_TRUE(waitFor([&] { return observer.calls.load() > 0; }));
        if (observer.stateSeen.load() != kStateFailed || input->state() != kStateFailed)
            ++overwritten;
        EXPECT_EQ(observer.calls.load(), 1);
        input->stopCapture();
        input->detachObserver(&observer);
    }
    EXPECT_EQ(overwritten, 0) << "rounds in which the start hid the failure";
}

TEST_F(PipelineTest, AFailureOnTheHandlersThreadStopsTheInputFromAnotherThread)
{
    ObserverStoppingInput observer;
    input->attachObserver(&observer);
    start();
    ASSERT_TRUE(handler->waitForFrames(1));
    handler->failNextFrame();
    period();
    ASSERT_TRUE(waitFor([&] { return observer.done.load(); }));
    EXPECT_EQ(observer.stateSeen.load(), kStateFailed);
    EXPECT_NE(observer.thread, std::this_thread::get_id());
    EXPECT_EQ(input->state(), kStateStopped);
    EXPECT_EQ(handler->count(), 1u);
    input->detachObserver(&observer);
}
