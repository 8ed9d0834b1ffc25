// The classic screen input over the in-memory display: the ring and issuer
// values, ticks stepped by hand (frame numbers, overruns, a stop that finds
// the slot taken, a failed grab, throttling), and the two threads run on a
// clock the test hands out (order of frames, pause behind the writer, resume,
// failures).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CSC2Thread.h"
#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/VyrException.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/MacTypes.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/Held.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/Waiting.h"

using namespace VyrCapture;
using MetadataTest::GatedClock;
using OstrelTest::Held;
using OstrelTest::Watchdog;
using PlatformDisplay::MemoryDisplay;

namespace {

constexpr int kW = 64, kH = 48;

struct Frame {
    int frameNumber;
    int ticks;
    float rate;
    double captureTime;
    bool hasCursor;
    float cursorX;
    bool cursorChanged;
    bool pauseDone;  // whether the test's pause had returned when it was written
};

// A screen writer that keeps what each frame says. With the gate closed, a
// write waits in the handler until the test opens it.
class FrameKeeper : public OstrelTest::IdleScreenWriter {
public:
    void videoEvent(VideoEventIssuer* issuer, CaptureBuffer* buffer) override
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            const CursorBuffer* c = buffer->cursorBuffer;
            frames.push_back(Frame{buffer->frameNumber, buffer->ticks, buffer->rate, buffer->captureTime, c != nullptr,
                                   c ? c->position.x : 0.0f, c ? c->changed : false, pauseDone.load()});
            issuers.push_back(issuer);
            changed.notify_all();
        }
        if (failWrites)
            throw std::runtime_error("the writer failed");
    }
    void setOpen(bool value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = value;
        changed.notify_all();
    }
    std::vector<Frame> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    int enteredCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int entered = 0;
    std::atomic<bool> failWrites{false};
    std::atomic<bool> pauseDone{false};
    std::vector<Frame> frames;
    std::vector<VideoEventIssuer*> issuers;
};

// The whole-region grabber with scripted failures and an optional cost in
// clock time per grab.
class ScriptedScreen : public FullFrameCapture {
public:
    ScriptedScreen(const tagVyrImageFormat* format, CapturePosition* position) : FullFrameCapture(format, position) {}
    bool captureFrame(FrameBuffer* frame) override
    {
        ++grabs;
        if (clock != nullptr)
            clock->advance(cost);
        if (throwNext.exchange(false))
            throw VyrException("the display went away");
        if (failNext > 0) {
            --failNext;
            return false;
        }
        return FullFrameCapture::captureFrame(frame);
    }
    std::atomic<int> grabs{0};
    std::atomic<int> failNext{0};
    std::atomic<bool> throwNext{false};
    GatedClock* clock = nullptr;
    double cost = 0.0;
};

// A cursor capture that counts its calls around the live capture.
class CountingCursor : public CGSCursorCapture {
public:
    CountingCursor() : CGSCursorCapture(new CGSLiveCursorProperties()) {}
    void captureCursor(CursorBuffer* buffer) override
    {
        ++captures;
        CGSCursorCapture::captureCursor(buffer);
    }
    std::atomic<int> captures{0};
};

// A capture thread whose ticks the test calls itself, on its own thread.
class SteppedCaptureThread : public CaptureThread {
public:
    using CaptureThread::CaptureThread;
    void setRunning(bool running) { m_running = running; }
    // One tick as the timer runs it, with the periods it overran.
    void tick(uint32_t missed = 0)
    {
        timerFunc();
        m_missedExecutions = missed;
        onMissedExecutionsCalculated();
    }
};

class FailureWatcher : public ErrorObserver {
public:
    void observerUpdate(MediaInput* input) override
    {
        stateSeen = input->state();
        told = true;
    }
    std::atomic<bool> told{false};
    std::atomic<int> stateSeen{-1};
};

PlatformDisplay::CursorPicture picture(uint32_t serial)
{
    PlatformDisplay::CursorPicture p;
    p.width = 2;
    p.height = 2;
    p.rowWords = 2;
    p.serial = serial;
    p.argb.assign(4, 0xFF000000u | serial);
    return p;
}

class ClassicScreenInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<MemoryDisplay>();
        display->addDisplay(1, 0, 0, 320, 240, 0x00112233);
        display->setCursor(picture(7));
        display->setPointer(10, 20);
        PlatformDisplay::setBackend(display);
        position = new CapturePosition(0, 0);
        position->retain();
        tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        screen = new ScriptedScreen(&format, position);
        screen->retain();
        keeper = new FrameKeeper;
        keeper->retain();
    }
    void TearDown() override
    {
        keeper->release();
        screen->release();
        position->release();
        PlatformDisplay::setBackend(nullptr);
    }

    CSC2Thread* makeInput(CursorCapture* cursor, float rate, GatedClock* clock, bool throttle = false, int maxRate = 30,
                          int buffers = 2)
    {
        // Unretained: the test holds it (OstrelTest::Held).
        CSC2Thread* input = new CSC2Thread(screen, cursor, rate, throttle, maxRate, buffers, clock, clock);
        keeper->addInput(input);
        input->setCaptureHandler(keeper);
        return input;
    }

    SteppedCaptureThread* stepped(CSC2Thread* input, CursorCapture* cursor, float rate, GatedClock* clock,
                                  bool throttle = false, int maxRate = 30)
    {
        auto* thread = new SteppedCaptureThread(input->captureBuffers(), screen, cursor, rate, throttle, maxRate, input,
                                                clock, clock);
        thread->retain();
        thread->setRunning(true);
        return thread;
    }

    // A write thread of the input's own, run for the stepped tests.
    WriteThread* startWriter(CSC2Thread* input)
    {
        WriteThread* writer = input->createWriteThread(input);
        writer->retain();
        EXPECT_EQ(writer->start(), 0);
        return writer;
    }

    // Ends a write thread started by startWriter once every slot is written.
    void endWriter(CSC2Thread* input, WriteThread* writer)
    {
        CaptureBufferArray* ring = input->captureBuffers();
        for (int i = 0; i < ring->count(); ++i)
            ring->at(i)->lockForCapture();
        input->setKeepWriting(false);
        for (int i = 0; i < ring->count(); ++i)
            ring->at(i)->unlockFromCapture();
        writer->join();
        writer->release();
    }

    std::shared_ptr<MemoryDisplay> display;
    CapturePosition* position = nullptr;
    ScriptedScreen* screen = nullptr;
    FrameKeeper* keeper = nullptr;
};

}  // namespace

TEST_F(ClassicScreenInputTest, RingAndVideoSourceValues)
{
    GatedClock clock(0.0);
    for (bool withCursor : {false, true}) {
        Held<CountingCursor> cursor(new CountingCursor);
        Held<CSC2Thread> input(
            new CSC2Thread(screen, withCursor ? cursor.get() : nullptr, 15.0f, false, 30, 3, &clock, &clock));
        EXPECT_EQ(input->state(), kStateStopped);
        EXPECT_EQ(input->name(), "CSC2Thread");
        EXPECT_FALSE(input->hasTextData());
        EXPECT_EQ(input->getRect().x, 0);
        EXPECT_EQ(input->getRect().width, kW);
        EXPECT_EQ(input->getRect().height, kH);
        EXPECT_EQ(input->getFrameRate(), 15u);
        EXPECT_EQ(input->getPixelFormat(), static_cast<unsigned long>(k32BGRAPixelFormat));
        EXPECT_EQ(input->getBytesPerPixel(), 4u);
        float matrix[3][3];
        input->getTranslationMatrix(matrix);
        EXPECT_EQ(matrix[1][1], -1.0f) << "stored rows run bottom to top";
        EXPECT_EQ(matrix[2][1], static_cast<float>(kH));
        ASSERT_EQ(input->captureBuffers()->count(), 3);
        for (int i = 0; i < 3; ++i) {
            CaptureBuffer* slot = input->captureBuffers()->at(i);
            ASSERT_NE(slot->frameBuffer, nullptr);
            EXPECT_EQ(slot->frameBuffer->width(), static_cast<unsigned>(kW));
            EXPECT_EQ(slot->cursorBuffer != nullptr, withCursor) << "a cursor part only with a cursor capture";
        }
        // One new mouse location for the cursor capture and the region's position.
        EXPECT_NE(input->mouseLocation(), nullptr);
        EXPECT_EQ(position->mouseLocationCapture(), input->mouseLocation());
        if (withCursor) {
            EXPECT_EQ(cursor->mouseLocationCapture(), input->mouseLocation());
        }
        EXPECT_EQ(input->captureThread(), nullptr) << "no threads before prepare";
        input->prepareCapture();
        EXPECT_EQ(input->state(), kStatePrepared);
        EXPECT_NE(input->captureThread(), nullptr);
        EXPECT_NE(input->writeThread(), nullptr);
        EXPECT_EQ(input->captureThread()->rate(), 15.0f);
    }
}

// Ticks stepped by hand on a ring of 2: each frame counts the ticks of the
// frames before it in its slot, stands for one period more than its grab
// overran and carries the time of its grab.
TEST_F(ClassicScreenInputTest, SteppedTicksNumberTimeAndStretchTheFrames)
{
    Watchdog watchdog(20, "stepped classic ticks");
    GatedClock clock(100.0);
    Held<CSC2Thread> input(makeInput(nullptr, 30.0f, &clock));
    SteppedCaptureThread* capture = stepped(input.get(), nullptr, 30.0f, &clock);
    WriteThread* writer = startWriter(input.get());
    capture->tick();
    clock.advance(0.1);
    capture->tick(2);  // a grab that overran two periods
    clock.advance(0.1);
    capture->tick();
    capture->tick();
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 4; }));
    endWriter(input.get(), writer);
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 4u);
    // Slots 0, 1, 0, 1: the count grows by the ticks each slot carried.
    EXPECT_EQ(frames[0].frameNumber, 0);
    EXPECT_EQ(frames[1].frameNumber, 0);
    EXPECT_EQ(frames[2].frameNumber, 1);
    EXPECT_EQ(frames[3].frameNumber, 4);
    EXPECT_EQ(frames[0].ticks, 1);
    EXPECT_EQ(frames[1].ticks, 3) << "shown three periods long";
    EXPECT_EQ(frames[2].rate, 30.0f);
    EXPECT_DOUBLE_EQ(frames[0].captureTime, 100.0);
    EXPECT_DOUBLE_EQ(frames[1].captureTime, 100.1);
    EXPECT_DOUBLE_EQ(frames[2].captureTime, 100.2);
    EXPECT_FALSE(frames[0].hasCursor) << "no cursor capture, no cursor part";
    EXPECT_EQ(keeper->issuers[0], static_cast<VideoEventIssuer*>(input.get()));
    capture->release();
}

// The tick that finds its slot still being written when the stop comes marks
// it full without a frame: the write thread passes over it, so no frame is
// written twice and none has a zero rate.
TEST_F(ClassicScreenInputTest, AStopWhileTheTickWaitsForItsSlotWritesNoFrameAgain)
{
    Watchdog watchdog(20, "stop while a tick waits");
    GatedClock clock(0.0);
    Held<CSC2Thread> input(makeInput(nullptr, 30.0f, &clock));
    SteppedCaptureThread* capture = stepped(input.get(), nullptr, 30.0f, &clock);
    keeper->setOpen(false);
    WriteThread* writer = startWriter(input.get());
    capture->tick();
    capture->tick();
    // The writer holds slot 0; the third tick waits for it.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->enteredCount() == 1; }));
    std::thread third([&] { capture->tick(); });
    // The stop comes before the slot is free, whatever the third tick has
    // reached meanwhile: it cannot pass the slot's hand-over until then.
    capture->setRunning(false);
    keeper->setOpen(true);
    third.join();
    EXPECT_EQ(screen->grabs.load(), 2) << "the stopping tick grabs nothing";
    endWriter(input.get(), writer);
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 2u) << "the first frame is not written again";
    for (const Frame& f : frames) {
        EXPECT_GT(f.rate, 0.0f);
        EXPECT_EQ(f.ticks, 1);
    }
    capture->release();
}

// A failed grab is taken again into the same slot; the next frame carries the
// cursor of its own grab, with the picture fetched by the failed grab still
// marked as new, and later frames carry their own cursors.
TEST_F(ClassicScreenInputTest, AFailedGrabLeavesNoStaleCursorOnLaterFrames)
{
    Watchdog watchdog(20, "failed grab");
    GatedClock clock(0.0);
    Held<CountingCursor> cursor(new CountingCursor);
    Held<CSC2Thread> input(makeInput(cursor.get(), 30.0f, &clock));
    SteppedCaptureThread* capture = stepped(input.get(), cursor.get(), 30.0f, &clock);
    WriteThread* writer = startWriter(input.get());
    capture->tick();  // slot 0 fetches picture 7
    capture->tick();  // slot 1 fetches picture 7
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 2; }));
    display->setCursor(picture(8));
    display->setPointer(30, 20);
    screen->failNext = 1;
    capture->tick();  // slot 0 fetches picture 8; the grab fails
    display->setPointer(40, 20);
    capture->tick();  // slot 0 again: the picture is current, the grab works
    display->setPointer(50, 20);
    capture->tick();  // slot 1 fetches picture 8
    display->setPointer(60, 20);
    capture->tick();  // slot 0: nothing new
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 5; }));
    endWriter(input.get(), writer);
    EXPECT_EQ(cursor->captures.load(), 6) << "every tick captures the cursor";
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(frames[0].cursorChanged);
    EXPECT_EQ(frames[0].cursorX, 10.0f);
    EXPECT_EQ(frames[2].cursorX, 40.0f) << "the frame after the failure carries its own position";
    EXPECT_TRUE(frames[2].cursorChanged) << "the picture fetched by the failed grab is new to the writer";
    EXPECT_EQ(frames[3].cursorX, 50.0f);
    EXPECT_TRUE(frames[3].cursorChanged);
    EXPECT_EQ(frames[4].cursorX, 60.0f);
    EXPECT_FALSE(frames[4].cursorChanged);
    capture->release();
}

// Throttling: asked only with throttling on and the rate below the maximum;
// the rate it answers holds from the next tick on.
TEST_F(ClassicScreenInputTest, ThrottlingIsAskedBelowTheMaximumRateOnly)
{
    struct Case {
        bool throttle;
        float rate;
        int maxRate;
        int asked;
    };
    for (const Case& c :
         {Case{true, 15.0f, 30, 2}, Case{true, 30.0f, 30, 0}, Case{true, 40.0f, 30, 0}, Case{false, 15.0f, 30, 0}}) {
        GatedClock clock(0.0);
        Held<CSC2Thread> input(makeInput(nullptr, c.rate, &clock, c.throttle, c.maxRate));
        SteppedCaptureThread* capture = stepped(input.get(), nullptr, c.rate, &clock, c.throttle, c.maxRate);
        int asked = 0;
        std::vector<int> missedSeen;
        capture->setRateAdjuster([&](float* rate, int missed) {
            ++asked;
            missedSeen.push_back(missed);
            *rate = 20.0f;
            return 1;
        });
        WriteThread* writer = startWriter(input.get());
        capture->tick(1);
        capture->tick();
        ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 2; }));
        endWriter(input.get(), writer);
        EXPECT_EQ(asked, c.asked) << "rate " << c.rate << " max " << c.maxRate << " throttle " << c.throttle;
        auto frames = keeper->all();
        EXPECT_EQ(frames[0].rate, c.rate) << "a frame keeps the rate of its tick";
        EXPECT_EQ(frames[1].rate, c.asked > 0 ? 20.0f : c.rate);
        if (c.asked > 0) {
            EXPECT_EQ(missedSeen[0], 1);
        }
        capture->release();
        keeper->frames.clear();
    }
}

// Running threads on a gated clock: a throttled input at 15 frames per second
// whose throttling answers 20 ticks at 20 per second from then on.
TEST_F(ClassicScreenInputTest, ThrottledInputTicksAtTheNewRate)
{
    Watchdog watchdog(20, "throttled classic input");
    GatedClock clock(0.0);
    Held<CSC2Thread> input(makeInput(nullptr, 15.0f, &clock, true, 30));
    int asked = 0;
    input->setRateAdjuster([&](float* rate, int) {
        ++asked;
        if (*rate == 20.0f)
            return 0;
        *rate = 20.0f;
        return 1;
    });
    input->prepareCapture();
    input->startCapture();
    EXPECT_EQ(input->state(), kStateCapturing);
    ASSERT_TRUE(clock.waitParked());
    for (int i = 0; i < 4; ++i) {
        clock.allow(1);
        ASSERT_TRUE(clock.waitParked());
    }
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 5; }));
    input->stopCapture();
    EXPECT_EQ(input->state(), kStateStopped);
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].rate, 15.0f);
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].rate, 20.0f) << i;
    // The first tick after the change keeps the old schedule's time; then
    // the ticks come 1/20 s apart (times are whole microseconds).
    EXPECT_NEAR(frames[1].captureTime, 1.0 / 15, 1e-5);
    for (size_t i = 3; i < frames.size(); ++i)
        EXPECT_NEAR(frames[i].captureTime - frames[i - 1].captureTime, 0.05, 1e-5) << i;
    EXPECT_EQ(asked, 5);
}

// A pause while the write thread is one frame behind waits until that frame
// is written, then both threads end; the resume starts new threads over the
// reset ring, and the stop writes what was grabbed, each frame once.
TEST_F(ClassicScreenInputTest, PauseWaitsForTheFrameBehindAndResumeStartsAfresh)
{
    Watchdog watchdog(20, "pause behind the writer");
    GatedClock clock(0.0);
    Held<CountingCursor> cursor(new CountingCursor);
    Held<CSC2Thread> input(makeInput(cursor.get(), 30.0f, &clock));
    keeper->setOpen(false);
    input->prepareCapture();
    input->startCapture();
    ASSERT_TRUE(clock.waitParked());  // after the first tick
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->enteredCount() == 1; }));
    CaptureThread* firstThread = input->captureThread();
    firstThread->retain();
    std::thread pauser([&] {
        input->pauseCapture();
        keeper->pauseDone = true;
    });
    // The pause has ended the capture thread and waits for the frame.
    ASSERT_TRUE(OstrelTest::waitFor([&] { return !firstThread->isRunning(); }));
    keeper->setOpen(true);
    pauser.join();
    firstThread->release();
    EXPECT_EQ(input->state(), kStatePaused);
    EXPECT_EQ(input->captureThread(), nullptr) << "both threads ended and released";
    EXPECT_EQ(input->writeThread(), nullptr);
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].pauseDone) << "written before the pause returned";
    EXPECT_TRUE(frames[0].hasCursor);

    input->unpauseCapture();
    EXPECT_EQ(input->state(), kStateCapturing);
    ASSERT_TRUE(clock.waitParked());
    clock.allow(1);
    ASSERT_TRUE(clock.waitParked());
    ASSERT_TRUE(OstrelTest::waitFor([&] { return keeper->count() == 3; }));
    input->stopCapture();
    frames = keeper->all();
    ASSERT_EQ(frames.size(), 3u) << "each grabbed frame written once";
    EXPECT_EQ(frames[1].frameNumber, 0) << "new threads count from the start";
    EXPECT_EQ(frames[2].frameNumber, 0);
    EXPECT_EQ(screen->grabs.load(), 3);
    EXPECT_EQ(input->state(), kStateStopped);
}

// A stop while the capture thread waits for the slot the writer holds: every
// grabbed frame is written once, then both threads end.
TEST_F(ClassicScreenInputTest, StopWithTheWriterBehindWritesEveryFrameOnce)
{
    Watchdog watchdog(20, "stop behind the writer");
    GatedClock clock(0.0);
    clock.setPassThrough(true);  // the capture thread runs until the ring is full
    Held<CSC2Thread> input(makeInput(nullptr, 30.0f, &clock));
    keeper->setOpen(false);
    input->prepareCapture();
    input->startCapture();
    ASSERT_TRUE(OstrelTest::waitFor([&] { return screen->grabs.load() == 2 && keeper->enteredCount() == 1; }));
    CaptureThread* thread = input->captureThread();
    thread->retain();
    std::thread stopper([&] { input->stopCapture(); });
    ASSERT_TRUE(OstrelTest::waitFor([&] { return !thread->isRunning(); }));
    keeper->setOpen(true);
    stopper.join();
    thread->release();
    EXPECT_EQ(screen->grabs.load(), 2);
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].ticks, 1);
    EXPECT_EQ(frames[1].ticks, 1);
    EXPECT_EQ(input->state(), kStateStopped);
}

// A grab or a write that throws makes the input fail: the threads end, the
// state is 4 when the observers are told (not on the failing thread), and a
// later stop completes.
TEST_F(ClassicScreenInputTest, AFailingThreadFailsTheInput)
{
    for (bool writerFails : {false, true}) {
        Watchdog watchdog(20, "failing classic input");
        GatedClock clock(0.0);
        clock.setPassThrough(true);
        Held<CSC2Thread> input(makeInput(nullptr, 30.0f, &clock));
        FailureWatcher watcher;
        input->attachObserver(&watcher);
        if (writerFails) {
            keeper->failWrites = true;
        } else {
            screen->throwNext = true;
        }
        input->prepareCapture();
        input->startCapture();
        ASSERT_TRUE(OstrelTest::waitFor([&] { return watcher.told.load(); })) << writerFails;
        EXPECT_EQ(watcher.stateSeen.load(), kStateFailed);
        EXPECT_EQ(input->state(), kStateFailed);
        EXPECT_LE(keeper->count(), 1u) << "nothing is delivered after a failure";
        input->stopCapture();
        EXPECT_EQ(input->state(), kStateStopped);
        input->detachObserver(&watcher);
        keeper->failWrites = false;
        keeper->frames.clear();
    }
}
