// The capture actor on a clock moved by hand over the in-memory display: how
// many frame periods each grabbed frame stands for, buffers that are out,
// ticks queued behind a slow grab, pause and resume; the first grab of a
// recording writes into buffers whose pages are mapped in already.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/pipeline/PipelineFakes.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

constexpr double kStart = 1000.0;

class CaptureActorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<PlatformDisplay::MemoryDisplay>();
        display->addDisplay(1, 0, 0, 64, 48, 0xFF203040);
        PlatformDisplay::setBackend(display);
        clock = std::make_unique<Vantrel::ManualTickClock>(kStart);
        format = tagVyrImageFormat{64, 48, k32BGRAPixelFormat, 4};
        position = new CapturePosition(0, 0);
        position->retain();
        grabber = new TimedCapture(&format, position, clock.get());
        grabber->retain();
        buffers = new CaptureBufferArray(&format, 2, CaptureBuffer::kFramePart);
        buffers->retain();
    }
    void TearDown() override
    {
        if (actor) {
            Vantrel::Message quit(quitCode);
            actor->receive(&quit);
            actor->join();
            actor.reset();
        }
        buffers->release();
        grabber->release();
        position->release();
        PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
    }

    void startActor(double rate)
    {
        actor = std::make_unique<CaptureActor>(grabber, nullptr, rate, 2, clock.get());
        actor->addListener(frameCapturedCode, &frames, frameCapturedCode);
        actor->addListener(captureIdleCode, &frames, pausedCode);
        actor->start();
        for (int i = 0; i < 2; ++i)
            giveBack(buffers->at(i));
    }
    void post(int code)
    {
        Vantrel::Message m(code);
        actor->receive(&m);
    }
    void giveBack(CaptureBuffer* buffer)
    {
        Vantrel::Message m(bufferReturnCode, buffer);
        actor->receive(&m);
    }
    // A tick at start + t; the grabbed buffer, or null when none was grabbed.
    CaptureBuffer* tickAt(double t)
    {
        clock->set(kStart + t);
        post(captureTickCode);
        actor->waitIdle();
        return takeFrame();
    }
    CaptureBuffer* takeFrame()
    {
        Vantrel::Message m;
        if (!frames.poll(&m, 0.0))
            return nullptr;
        EXPECT_EQ(m.code, frameCapturedCode);
        Vantrel::unique_ptr<CaptureBuffer> buffer = m.data<CaptureBuffer>();
        return buffer.release();
    }

    std::shared_ptr<PlatformDisplay::MemoryDisplay> display;
    std::unique_ptr<Vantrel::ManualTickClock> clock;
    tagVyrImageFormat format{};
    CapturePosition* position = nullptr;
    TimedCapture* grabber = nullptr;
    CaptureBufferArray* buffers = nullptr;
    Vantrel::Receiver frames;
    std::unique_ptr<CaptureActor> actor;
};

}  // namespace

TEST_F(CaptureActorTest, FirstTickGivesFrameOneWithOneTickAndTheGrabbedPicture)
{
    startActor(10.0);
    CaptureBuffer* frame = tickAt(0.0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameNumber, 1);
    EXPECT_EQ(frame->ticks, 1);
    EXPECT_FLOAT_EQ(frame->rate, 10.0f);
    EXPECT_DOUBLE_EQ(frame->captureTime, kStart);
    const unsigned char* p = frame->frameBuffer->pixels();
    EXPECT_EQ(p[0], 0x40);  // B
    EXPECT_EQ(p[2], 0x20);  // R
    ASSERT_EQ(frame->frameBuffer->getDirtyRects().size(), 1u);
}

// Frames due at a tick: the periods since the start rounded to the nearest,
// plus the frame at the start, minus the periods already accounted for. A tick
// a little early still yields its frame; one a little late does not count
// twice; a tick half a period late catches up.
TEST_F(CaptureActorTest, EarlyAndLateTicksKeepTheFrameCountOnTheClock)
{
    struct Tick {
        double t;
        int ticks;  // 0: no frame
    };
    const std::vector<Tick> ticks = {
        {0.0, 1}, {0.099, 1}, {0.21, 1},  {0.29, 1},  {0.36, 1}, {0.38, 0}, {0.46, 1},
        {0.5, 0}, {0.61, 1},  {0.749, 1}, {0.751, 1}, {0.9, 1},  {1.16, 3},
    };
    startActor(10.0);
    int accounted = 0;
    int number = 0;
    for (const Tick& tick : ticks) {
        CaptureBuffer* frame = tickAt(tick.t);
        if (tick.ticks == 0) {
            EXPECT_EQ(frame, nullptr) << "at " << tick.t;
            continue;
        }
        ASSERT_NE(frame, nullptr) << "at " << tick.t;
        EXPECT_EQ(frame->ticks, tick.ticks) << "at " << tick.t;
        EXPECT_EQ(frame->frameNumber, ++number);
        accounted += frame->ticks;
        giveBack(frame);
    }
    // Periods 0 to 12 (up to 1.2 s, the nearest to the last tick) are all
    // accounted for, none twice.
    EXPECT_EQ(accounted, 13);
}

TEST_F(CaptureActorTest, WithBothBuffersOutTicksGrabNothingAndTheNextFrameCarriesThePeriods)
{
    startActor(10.0);
    CaptureBuffer* first = tickAt(0.0);
    CaptureBuffer* second = tickAt(0.1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(tickAt(0.2), nullptr);
    EXPECT_EQ(tickAt(0.3), nullptr);
    EXPECT_EQ(grabber->grabs(), 2);
    giveBack(first);
    CaptureBuffer* third = tickAt(0.4);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->frameNumber, 3);
    EXPECT_EQ(third->ticks, 3);  // periods at 0.2, 0.3 and 0.4
    giveBack(second);
    giveBack(third);
}

TEST_F(CaptureActorTest, TwentyTicksQueuedBehindOneSlowGrabMakeOneFrame)
{
    startActor(10.0);
    grabber->makeNextGrabTake(2.0);
    CaptureBuffer* first = tickAt(0.0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ticks, 1);
    giveBack(first);
    // The ticks of the two seconds the grab took, handled after it.
    for (int i = 0; i < 20; ++i)
        post(captureTickCode);
    actor->waitIdle();
    CaptureBuffer* second = takeFrame();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(takeFrame(), nullptr);
    // The slow grab ended at 2.0 s: the next frame stands for every period
    // that passed meanwhile.
    EXPECT_EQ(second->ticks, 20);
    EXPECT_EQ(grabber->grabs(), 2);
    giveBack(second);
}

TEST_F(CaptureActorTest, PauseAnswersWhenEveryBufferIsHomeAndResumeStartsTheCountAfresh)
{
    startActor(10.0);
    CaptureBuffer* first = tickAt(0.0);
    ASSERT_NE(first, nullptr);
    post(pauseCode);
    actor->waitIdle();
    Vantrel::Message m;
    EXPECT_FALSE(frames.poll(&m, 0.0));  // a buffer is out: no answer yet
    EXPECT_EQ(tickAt(0.1), nullptr);     // paused: nothing grabbed
    giveBack(first);
    actor->waitIdle();
    ASSERT_TRUE(frames.poll(&m, 0.0));
    EXPECT_EQ(m.code, pausedCode);

    post(resumeCode);
    CaptureBuffer* afterPause = tickAt(60.0);
    ASSERT_NE(afterPause, nullptr);
    EXPECT_EQ(afterPause->ticks, 1);
    EXPECT_EQ(afterPause->frameNumber, 2);
    giveBack(afterPause);

    // Every buffer home: the answer comes at once.
    post(pauseCode);
    actor->waitIdle();
    ASSERT_TRUE(frames.poll(&m, 0.0));
    EXPECT_EQ(m.code, pausedCode);
}

// The end of a stretch marked at 1 frame a second: the slot that says so goes
// at once, not at the next tick (most of a second later), and, when every
// buffer is out, as soon as one comes home; a tick after the end grabs
// nothing whatever the clock says (here it stepped back), and the start of
// the next stretch grabs again.
TEST_F(CaptureActorTest, TheEndOfAStretchIsToldAtOnceAndNoTickAfterItGrabs)
{
    startActor(1.0);
    CaptureBuffer* first = tickAt(0.0);
    ASSERT_NE(first, nullptr);
    giveBack(first);
    clock->set(kStart + 0.3);
    actor->markEnd();
    actor->waitIdle();
    CaptureBuffer* told = takeFrame();
    ASSERT_NE(told, nullptr) << "the end waited for a tick";
    EXPECT_TRUE(told->afterStretch);
    EXPECT_EQ(told->ticks, 0);
    EXPECT_EQ(takeFrame(), nullptr);  // one slot for the end
    giveBack(told);
    CaptureBuffer* stepped = tickAt(0.2);
    ASSERT_NE(stepped, nullptr);
    EXPECT_TRUE(stepped->afterStretch);
    EXPECT_EQ(grabber->grabs(), 1);
    giveBack(stepped);

    actor->markStart();
    CaptureBuffer* second = tickAt(1.0);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->afterStretch);
    CaptureBuffer* third = tickAt(2.0);
    ASSERT_NE(third, nullptr);
    // Both buffers out: the slot goes with the first one home.
    clock->set(kStart + 2.4);
    actor->markEnd();
    actor->waitIdle();
    EXPECT_EQ(takeFrame(), nullptr);
    // No tick comes here: the buffer's return itself wakes the actor (the
    // wait only bounds a hang; the slot comes at once).
    giveBack(second);
    Vantrel::Message m;
    ASSERT_TRUE(frames.poll(&m, 10.0)) << "the end waited for a tick";
    CaptureBuffer* late = m.data<CaptureBuffer>().release();
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(late->afterStretch);
    EXPECT_EQ(grabber->grabs(), 3);
    giveBack(third);
    giveBack(late);
}

namespace {

// A grab that writes every pixel of its frame (a whole screen that changed)
// and counts the page faults its thread takes meanwhile.
class FaultCountingCapture : public TimedCapture {
public:
    using TimedCapture::TimedCapture;
    bool captureFrame(FrameBuffer* frame) override
    {
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        unsigned char* p = frame->pixels();
        const size_t bytes = size_t(frame->bytesPerRow()) * frame->height();
        for (size_t i = 0; i < bytes; ++i)
            p[i] = uint8_t(i);
        getrusage(RUSAGE_THREAD, &after);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_faults.push_back(after.ru_minflt - before.ru_minflt);
        return true;
    }
    std::vector<long> faults()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_faults;
    }

private:
    std::mutex m_mutex;
    std::vector<long> m_faults;
};

}  // namespace

// The buffers handed to the capture actor while the recorder prepares are new
// blocks whose pages the system maps in at their first write. The actor writes
// them then, so the first grabs of the recording (one per buffer) fault no
// more than the later ones: a first grab that faulted in a whole 1280 x 720
// frame on a busy machine made the recording's first periods go missing.
TEST(CaptureActorFirstGrabs, FindTheirBuffersMappedIn)
{
    constexpr unsigned w = 1280, h = 720;
    constexpr int kBuffers = 3;
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, w, h, 0xFF203040);
    PlatformDisplay::setBackend(display);
    Vantrel::ManualTickClock clock(kStart);
    tagVyrImageFormat format{w, h, k32BGRAPixelFormat, 4};
    auto* position = new CapturePosition(0, 0);
    position->retain();
    auto* grabber = new FaultCountingCapture(&format, position, &clock);
    grabber->retain();
    auto* buffers = new CaptureBufferArray(&format, kBuffers, CaptureBuffer::kFramePart);
    buffers->retain();
    Vantrel::Receiver frames;
    {
        CaptureActor actor(grabber, nullptr, 10.0, kBuffers, &clock);
        actor.addListener(frameCapturedCode, &frames, frameCapturedCode);
        actor.start();
        for (int i = 0; i < kBuffers; ++i) {
            Vantrel::Message m(bufferReturnCode, buffers->at(i));
            actor.receive(&m);
        }
        for (int i = 0; i < kBuffers; ++i) {
            clock.set(kStart + 0.1 * i);
            Vantrel::Message tick(captureTickCode);
            actor.receive(&tick);
            actor.waitIdle();
        }
        Vantrel::Message quit(quitCode);
        actor.receive(&quit);
        actor.join();
    }
    Vantrel::Message m;
    int grabbed = 0;
    while (frames.poll(&m, 0.0)) {
        // The buffers stay the array's.
        if (m.code == frameCapturedCode && m.data<CaptureBuffer>().release() != nullptr)
            ++grabbed;
    }
    EXPECT_EQ(grabbed, kBuffers);
    const std::vector<long> faults = grabber->faults();
    ASSERT_EQ(faults.size(), size_t(kBuffers));
    // A frame is 900 pages; a grab into fresh memory faults once for each.
    for (long f : faults)
        EXPECT_LT(f, long(w * h * 4 / 4096) / 10);
    buffers->release();
    grabber->release();
    position->release();
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}
