// The metadata pollers and their polling input: the slot protocol, what each
// poller samples, the rate and pause arithmetic on a gated clock, and a stop
// under load.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CursorActionPoller.h"
#include "VyrCapture/Source/CursorLocationPoller.h"
#include "VyrCapture/Source/FrontMostWindowPoller.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/WindowCoordinates.h"
#include "foundation/VyrException.h"
#include "platform/display/X11MouseMemory.h"
#include "platform/display/X11WindowsMemory.h"
#include "platform/runloop/RunLoop.h"
#include "tests/metadata/MetadataFakes.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/Held.h"
#include "tests/support/Waiting.h"

using namespace VyrCapture;
using MetadataTest::CountingMouse;
using MetadataTest::GatedClock;
using MetadataTest::KeepingHandler;
using MetadataTest::Watchdog;
using OstrelTest::Held;
using OstrelTest::waitFor;
using PlatformDisplay::MemoryMouseButtons;
using PlatformDisplay::MemoryWindowList;
using PlatformDisplay::WindowListEntry;

namespace {

// Stands in for the polling input as the source of paused time: a poller subtracts this number of
// seconds from the clock when it times a record.
class FixedOffset : public PollerTimeOffsetProvider {
public:
    explicit FixedOffset(double seconds) : m_seconds(seconds) {}
    double offset() const override { return m_seconds; }

private:
    double m_seconds;
};

typedef KeepingHandler<CursorLocationPoller, CGPoint> LocationHandler;
typedef KeepingHandler<FrontMostWindowPoller, CGRect> FrontHandler;
typedef KeepingHandler<CursorActionPoller, int> ActionHandler;

// Installs in-memory window list and button counters for one test.
class MemoryPlatform {
public:
    // The factory holds its own copy of the shared pointer instead of this object, so it stays
    // valid on its own and hands the same counters to whoever asks.
    MemoryPlatform() : windows(std::make_shared<MemoryWindowList>()), buttons(std::make_shared<MemoryMouseButtons>())
    {
        PlatformDisplay::setWindowListSource(windows);
        std::shared_ptr<MemoryMouseButtons> b = buttons;
        PlatformDisplay::setMouseButtonCountersFactory([b] { return b; });
    }
    // Takes the in-memory sources out again, so one test's windows and clicks do not reach the
    // next. Declare this object before the pollers, so that it is destroyed after them.
    ~MemoryPlatform()
    {
        PlatformDisplay::setWindowListSource(nullptr);
        PlatformDisplay::setMouseButtonCountersFactory(nullptr);
    }
    std::shared_ptr<MemoryWindowList> windows;
    std::shared_ptr<MemoryMouseButtons> buttons;
};

}  // namespace

// ---------------------------------------------------------------------------
// Slot protocol

TEST(MetadataSlots, PollThenWriteDeliversEachSampleOnceWithItsRecordTime)
{
    ManualClock clock(100.0);
    FixedOffset offset(0.5);
    Held<CountingMouse> mouse(new CountingMouse);
    // The poller has two slots, so two polls can run before a write is needed. A third poll on
    // this thread would wait for a writer that never comes.
    Held<CursorLocationPoller> poller(new CursorLocationPoller(mouse.get()));
    Held<LocationHandler> handler(new LocationHandler);
    poller->setCaptureHandler(handler.get());
    poller->setTimeOffsetProvider(&offset);
    poller->setClock(&clock);
    EXPECT_EQ(poller->captureHandler(), handler.get());

    poller->poll(30);
    clock.advance(1.0);
    poller->poll(30);
    poller->write();
    poller->write();
    auto entries = handler->entries();
    ASSERT_EQ(entries.size(), 2u);
    // The clock shows 100 and then 101, and the offset of 0.5 is taken off each: 99.5 and 100.5.
    // The times belong to the polls, although both writes happen after the clock has moved.
    EXPECT_EQ(entries[0].time, 99.5);
    EXPECT_EQ(entries[0].value.x, 1.0f);
    EXPECT_EQ(entries[0].value.y, 2.0f);
    EXPECT_EQ(entries[1].time, 100.5);
    EXPECT_EQ(entries[1].value.x, 2.0f);
}

TEST(MetadataSlots, FlushBeforeAnyPollReleasesTheWriterAndWritesNothing)
{
    Watchdog watchdog(20, "flush before any poll");
    Held<CountingMouse> mouse(new CountingMouse);
    Held<CursorLocationPoller> poller(new CursorLocationPoller(mouse.get()));
    Held<LocationHandler> handler(new LocationHandler);
    poller->setCaptureHandler(handler.get());

    // The writer may already be waiting for a sample or may arrive after the flush. Both orders
    // must end with a write that returns and delivers nothing.
    std::thread writer([&] { poller->write(); });
    poller->flushBuffers();
    writer.join();
    for (int i = 0; i < 4; ++i) {
        poller->write();  // closed slots: no wait, nothing delivered
    }
    EXPECT_TRUE(handler->entries().empty()) << "no record with time 0 and a zero value";
}

TEST(MetadataSlots, FlushWaitsUntilFilledSlotsAreWrittenAndNothingRepeats)
{
    Watchdog watchdog(20, "flush with filled slots");
    Held<CountingMouse> mouse(new CountingMouse);
    Held<CursorLocationPoller> poller(new CursorLocationPoller(mouse.get()));
    Held<LocationHandler> handler(new LocationHandler);
    poller->setCaptureHandler(handler.get());

    poller->poll(30);
    poller->poll(30);  // both slots full
    // The flush blocks until the filled slots are written, so it needs a thread of its own while
    // this one does the writing.
    std::thread flusher([&] { poller->flushBuffers(); });
    poller->write();
    poller->write();
    flusher.join();
    // Four writes go round the two slots twice, so a slot that still offered its old sample would
    // show up as an extra entry.
    for (int i = 0; i < 4; ++i) {
        poller->write();
    }
    auto entries = handler->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value.x, 1.0f);
    EXPECT_EQ(entries[1].value.x, 2.0f);
}

TEST(MetadataSlots, ARejectedSlotIsFreedSoPollingGoesOn)
{
    Watchdog watchdog(20, "rejected slots");
    MemoryPlatform platform;
    Held<CursorActionPoller> poller(new CursorActionPoller);
    Held<ActionHandler> handler(new ActionHandler);
    poller->setCaptureHandler(handler.get());
    // Poll and write alternate on one thread, so a slot kept after its value was turned down would
    // block a later poll for good. The zero samples leave no record, yet their slots have to come
    // back.
    for (int i = 0; i < 6; ++i) {
        poller->poll(30);  // 16, then 0 five times: would block on a slot never freed
        poller->write();
    }
    auto entries = handler->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value, 16);
}

// ---------------------------------------------------------------------------
// What the pollers sample

TEST(CursorActionPoller, FirstRecordIs16ThenTheBitsOfTheCountersThatMoved)
{
    MemoryPlatform platform;
    Held<CursorActionPoller> poller(new CursorActionPoller);
    Held<ActionHandler> handler(new ActionHandler);
    poller->setCaptureHandler(handler.get());
    MemoryMouseButtons& buttons = *platform.buttons;
    buttons.click(3);  // before the first poll: part of the baseline

    // One round of the test: the action changes the counters, then a single poll and write follow.
    // The expected bits are 1 and 2 for button 1 down and up, and 4 and 8 for button 3 down and
    // up.
    struct Step {
        std::function<void()> action;
        int expected;  // 0: no record
    };
    // A bit says that a counter differs from the last poll, not by how much: a release and two
    // more clicks still give 1 | 2. Testing for a difference, not for growth, is also what reports
    // the step from 0xFFFFFFFF to 0 as 8.
    std::vector<Step> steps = {
        {[] {}, 16},
        {[] {}, 0},
        {[&] { buttons.click(1); }, 1 | 2},
        {[&] { buttons.press(3); }, 4},
        {[&] {
             buttons.release(3);
             buttons.press(1);
         },
         1 | 8},
        {[&] {
             buttons.release(1);
             buttons.click(1);
             buttons.click(1);
         },
         1 | 2},
        {[&] { buttons.setCounter(kCGEventRightMouseUp, 0xFFFFFFFFu); }, 8},
        {[&] { buttons.setCounter(kCGEventRightMouseUp, 0u); }, 8},  // wrapped
        {[] {}, 0},
    };
    std::vector<int> expected;
    for (const Step& step : steps) {
        step.action();
        poller->poll(30);
        poller->write();
        // Steps that expect 0 add nothing here, so a record wrongly written for an idle poll makes
        // the two lists differ.
        if (step.expected != 0) {
            expected.push_back(step.expected);
        }
    }
    std::vector<int> written;
    for (const auto& entry : handler->entries()) {
        written.push_back(entry.value);
    }
    EXPECT_EQ(written, expected);
}

TEST(CursorActionPoller, EventSourceHoldsTheCounterBackendForItsLifetime)
{
    MemoryPlatform platform;
    // No counters are current although the platform already holds some: they become current when a
    // poller is built. After the inner scope they are gone again, while the platform's own pointer
    // still keeps the object alive.
    EXPECT_EQ(PlatformDisplay::currentMouseButtonCounters(), nullptr);
    {
        Held<CursorActionPoller> poller(new CursorActionPoller);
        EXPECT_EQ(PlatformDisplay::currentMouseButtonCounters(), platform.buttons);
    }
    EXPECT_EQ(PlatformDisplay::currentMouseButtonCounters(), nullptr);
}

TEST(FrontMostWindow, WalkSkipsOtherProcessesAndTheMenuBar)
{
    auto entry = [](int32_t pid, CGRect r) {
        WindowListEntry e;
        e.ownerPID = pid;
        e.bounds = r;
        return e;
    };
    // The list is searched from its start and the first match wins. A window of the front process
    // is passed over as the menu bar when its y is 0 and its height is below 100, so 99 is skipped
    // and 100 is taken.
    struct Case {
        const char* name;
        std::vector<WindowListEntry> windows;
        int32_t front;
        CGRect expected;
    };
    std::vector<Case> cases = {
        {"menu bar height 99 is skipped",
         {entry(7, CGRectMake(0, 0, 1280, 99)), entry(7, CGRectMake(5, 30, 400, 300))},
         7,
         CGRectMake(5, 30, 400, 300)},
        {"height 100 at y 0 is the answer",
         {entry(7, CGRectMake(0, 0, 1280, 100)), entry(7, CGRectMake(5, 30, 400, 300))},
         7,
         CGRectMake(0, 0, 1280, 100)},
        {"y 1 is the answer whatever its height",
         {entry(7, CGRectMake(0, 1, 1280, 20))},
         7,
         CGRectMake(0, 1, 1280, 20)},
        {"windows of other processes are skipped",
         {entry(3, CGRectMake(1, 1, 10, 10)), entry(7, CGRectMake(2, 2, 20, 20)), entry(7, CGRectMake(3, 3, 30, 30))},
         7,
         CGRectMake(2, 2, 20, 20)},
        {"no qualifying window gives the zero rectangle",
         {entry(7, CGRectMake(0, 0, 1280, 22)), entry(3, CGRectMake(1, 1, 10, 10))},
         7,
         CGRectMake(0, 0, 0, 0)},
        {"an empty list gives the zero rectangle", {}, 7, CGRectMake(0, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        CGRect got = WindowCoordinates::findFrontMost(c.windows, c.front);
        EXPECT_TRUE(CGRectEqualToRect(got, c.expected) && got.origin.x == c.expected.origin.x &&
                    got.size.width == c.expected.size.width)
            << c.name;
    }
}

TEST(FrontMostWindow, PollerSamplesTheCurrentWindowList)
{
    MemoryPlatform platform;
    WindowListEntry e;
    e.ownerPID = 42;
    e.bounds = CGRectMake(10, 20, 300, 200);
    platform.windows->setWindows({e});
    platform.windows->setFrontProcessPID(42);
    Held<FrontMostWindowPoller> poller(new FrontMostWindowPoller);
    Held<FrontHandler> handler(new FrontHandler);
    poller->setCaptureHandler(handler.get());
    poller->poll(30);
    poller->write();
    // Process 43 owns no window in the list, so the second sample is the zero rectangle. Unlike a
    // zero cursor action, it is still written as a record.
    platform.windows->setFrontProcessPID(43);
    poller->poll(30);
    poller->write();
    auto entries = handler->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].value.size.width, 300.0f);
    EXPECT_EQ(entries[1].value.size.width, 0.0f) << "zero rectangle is written like any value";
}

// ---------------------------------------------------------------------------
// The polling input

namespace {

// The three metadata pollers in one polling input, each with a keeping
// handler, watched in the order they are polled and written.
struct MetadataRig {
    // Without a clock the input and the pollers run on their defaults in real time. With one, the
    // same clock serves as the input's time source and as its sleeper.
    explicit MetadataRig(double rate, GatedClock* clock = nullptr)
        : mouse(new CountingMouse), location(new CursorLocationPoller(mouse.get())), front(new FrontMostWindowPoller),
          action(new CursorActionPoller), locationHandler(new LocationHandler), frontHandler(new FrontHandler),
          actionHandler(new ActionHandler), input(new PollingInput(rate, clock, clock))
    {
        location->setCaptureHandler(locationHandler.get());
        front->setCaptureHandler(frontHandler.get());
        action->setCaptureHandler(actionHandler.get());
        // The pollers need the clock as well, since they time their own records. Otherwise the
        // ticks would follow the gated clock and the record times would not.
        if (clock != nullptr) {
            location->setClock(clock);
            front->setClock(clock);
            action->setClock(clock);
        }
        // The order of these calls is the order of polling and of writing within a tick, and the
        // tests rely on it.
        input->addPoller(location.get());
        input->addPoller(front.get());
        input->addPoller(action.get());
    }

    // Capital letters log the polls and small letters the writes, which run on different threads.
    // Call it before the capture starts, because the callbacks are set without a lock.
    void watchOrder()
    {
        mouse->onRead = [this] { note(pollLog, 'L'); };
        platform.windows->setObserver([this] { note(pollLog, 'F'); });
        platform.buttons->setObserver([this] { note(pollLog, 'A'); });
        locationHandler->onEvent = [this] { note(writeLog, 'l'); };
        frontHandler->onEvent = [this] { note(writeLog, 'f'); };
        actionHandler->onEvent = [this] { note(writeLog, 'a'); };
    }

    void note(std::string& log, char c)
    {
        std::lock_guard<std::mutex> lock(logMutex);
        // A source may be asked more than once within one poll, so a letter that repeats the last
        // one is dropped: L F F A is logged as LFA. The order of the pollers stays visible.
        if (log.empty() || log.back() != c) {
            log.push_back(c);
        }
    }

    // Declared first, so the in-memory sources are installed before the pollers are built and
    // removed after the pollers are destroyed.
    MemoryPlatform platform;
    Held<CountingMouse> mouse;
    Held<CursorLocationPoller> location;
    Held<FrontMostWindowPoller> front;
    Held<CursorActionPoller> action;
    Held<LocationHandler> locationHandler;
    Held<FrontHandler> frontHandler;
    Held<ActionHandler> actionHandler;
    Held<PollingInput> input;
    std::mutex logMutex;
    std::string pollLog;
    std::string writeLog;
};

std::string repeat(const std::string& s, int n)
{
    std::string all;
    for (int i = 0; i < n; ++i) {
        all += s;
    }
    return all;
}

}  // namespace

TEST(PollingInput, PollsAtItsRateInTheOrderAddedAndWritesInTheSameOrder)
{
    Watchdog watchdog(30, "polling at the rate");
    GatedClock clock(1000.0);
    MetadataRig rig(30.0, &clock);
    rig.watchOrder();
    EXPECT_EQ(rig.input->state(), kStateStopped);
    EXPECT_EQ(rig.input->name(), "PollingInput");
    rig.input->prepareCapture();
    EXPECT_EQ(rig.input->state(), kStatePrepared);
    rig.input->startCapture();
    EXPECT_EQ(rig.input->state(), kStateCapturing);
    clock.allow(29);  // 30 ticks: the first one needs no sleep
    // Once the thread is parked with no permits left, all 30 ticks are over and the clock stands
    // still, so the stop cannot cut a tick short.
    ASSERT_TRUE(clock.waitParked());
    rig.input->stopCapture();
    EXPECT_EQ(rig.input->state(), kStateStopped);

    EXPECT_EQ(rig.pollLog, repeat("LFA", 30));
    // The first tick writes all three records, the cursor action being the starting 16. The other
    // 29 ticks find no mouse activity, so their action samples are dropped and just l and f
    // remain.
    EXPECT_EQ(rig.writeLog, "lfa" + repeat("lf", 29)) << "zero cursor actions are not written";
    auto locations = rig.locationHandler->entries();
    ASSERT_EQ(locations.size(), 30u);
    // The period is worked out in float and then widened, so it differs slightly from an exact
    // 1/30. The tolerance below leaves room for such rounding.
    const double period = static_cast<double>(1.0f / 30.0f);
    for (size_t k = 0; k < locations.size(); ++k) {
        // Sample k is taken at 1000 + k/30, from 1000 for the first to about 1000.967 for the
        // last. The mouse counts its reads from 1, so the value is k + 1.
        EXPECT_NEAR(locations[k].time, 1000.0 + k * period, 1e-4) << k;
        EXPECT_EQ(locations[k].value.x, static_cast<float>(k + 1));
    }
    EXPECT_EQ(rig.frontHandler->entries().size(), 30u);
    auto actions = rig.actionHandler->entries();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].value, 16);
    EXPECT_EQ(actions[0].time, 1000.0);

    std::set<CaptureHandler*> handlers;
    rig.input->getCaptureHandlers(&handlers);
    EXPECT_EQ(handlers,
              (std::set<CaptureHandler*>{rig.locationHandler.get(), rig.frontHandler.get(), rig.actionHandler.get()}));
}

TEST(PollingInput, PauseTimeIsLeftOutOfTheRecordTimes)
{
    Watchdog watchdog(30, "pause and resume");
    GatedClock clock(500.0);
    MetadataRig rig(10.0, &clock);
    rig.input->prepareCapture();
    rig.input->startCapture();
    clock.allow(9);  // 10 ticks
    ASSERT_TRUE(clock.waitParked());
    // The polling thread is parked in a sleep with no permit, so the pause has to interrupt that
    // sleep. An interrupted sleep leaves the clock where it was, at about 500.9.
    rig.input->pauseCapture();
    EXPECT_EQ(rig.input->state(), kStatePaused);
    const double pausedAt = clock.now();
    // Slots filled before the pause are written while it lasts.
    ASSERT_TRUE(waitFor([&] { return rig.locationHandler->entries().size() == 10; }));
    // Nothing is polling now, so these 2.5 seconds are purely paused time, and they must come back
    // as the input's offset.
    clock.advance(2.5);
    rig.input->unpauseCapture();
    EXPECT_EQ(rig.input->state(), kStateCapturing);
    EXPECT_DOUBLE_EQ(rig.input->offset(), 2.5);
    ASSERT_TRUE(clock.waitParked());  // the first tick of the new run
    clock.allow(4);
    ASSERT_TRUE(clock.waitParked());
    rig.input->stopCapture();

    auto entries = rig.locationHandler->entries();
    // 10 ticks before the pause, 1 at once on resuming and 4 from the permits make 15.
    ASSERT_EQ(entries.size(), 15u);
    EXPECT_DOUBLE_EQ(entries[9].time, pausedAt);
    // The clock shows about 503.4 at this sample, less the 2.5 s offset, so it carries the same
    // time as the last one before the pause. That is why the spacing check below starts at 11.
    EXPECT_DOUBLE_EQ(entries[10].time, pausedAt + 2.5 - 2.5)
        << "the first sample after the resume is timed 2.5 s before the clock";
    for (size_t k = 11; k < entries.size(); ++k) {
        EXPECT_NEAR(entries[k].time - entries[k - 1].time, 0.1, 1e-5);
    }
    for (size_t k = 1; k < entries.size(); ++k) {
        EXPECT_LT(entries[k].time - entries[k - 1].time, 0.2) << "no gap for the pause";
    }
}

TEST(PollingInput, StopRightAfterStartDoesNotHang)
{
    Watchdog watchdog(60, "stop right after start");
    for (int i = 0; i < 50; ++i) {
        // No clock is passed, so this runs in real time at 1000 polls a second, and the stop may
        // come before the first poll or in the middle of one. Fifty rounds give different timings
        // a chance.
        MetadataRig rig(1000.0);
        rig.input->prepareCapture();
        rig.input->startCapture();
        rig.input->stopCapture();
        auto entries = rig.locationHandler->entries();
        // The number of polls is not known beforehand, and zero is allowed. The test demands that
        // each mouse read became one record.
        EXPECT_EQ(entries.size(), static_cast<size_t>(rig.mouse->reads.load()));
        for (const auto& entry : entries) {
            // A time of 0 would mean that a slot was delivered without having been filled.
            EXPECT_NE(entry.time, 0.0);
        }
    }
}

// At one poll a second the polling thread sleeps most of a second between its
// polls: a pause or a stop ends it at once, not at its next poll.
TEST(PollingInput, APauseAndAStopAtOnePollASecondDoNotWaitForTheNextPoll)
{
    Watchdog watchdog(30, "pause and stop at one poll a second");
    MetadataRig rig(1.0);
    rig.input->prepareCapture();
    const auto seconds = [](auto since) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    rig.input->startCapture();
    // Waiting for the first poll makes sure that the thread has done its work for this second and
    // has a long sleep ahead of it when the pause comes.
    ASSERT_TRUE(waitFor([&] { return rig.mouse->reads.load() >= 1; }));
    auto began = std::chrono::steady_clock::now();
    rig.input->pauseCapture();
    // The next poll is more than half a second away here; ending the
    // thread takes milliseconds, the rest of the half second is for a
    // loaded machine's scheduling.
    EXPECT_LT(seconds(began), 0.5);
    rig.input->unpauseCapture();
    // A resumed run polls at once, so the second read comes soon, and the stop is again timed
    // against nearly a full second of sleep.
    ASSERT_TRUE(waitFor([&] { return rig.mouse->reads.load() >= 2; }));
    began = std::chrono::steady_clock::now();
    rig.input->stopCapture();
    EXPECT_LT(seconds(began), 0.5);
}

TEST(PollingInput, StopUnderLoadDeliversEverySampleExactlyOnce)
{
    Watchdog watchdog(120, "stop under load");
    // The fixed seed repeats the same poll targets from run to run. The thread timing still
    // varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 120; ++round) {
        MetadataRig rig(1000.0);
        // A write side slower than the polling now and then (its own
        // generator: it runs on the write thread).
        std::minstd_rand slowRandom(static_cast<unsigned>(round) + 1);
        // The generator is copied into the lambda, and mutable lets it advance from call to call.
        // Waits of up to 400 microseconds against a poll period of 1 ms make the writer fall
        // behind at some moments and not at others.
        auto slow = [slowRandom]() mutable {
            int spins = std::uniform_int_distribution<int>(0, 400)(slowRandom);
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spins);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        rig.locationHandler->onEvent = slow;
        rig.input->prepareCapture();
        rig.input->startCapture();
        // A target of 0 lets the stop come right after the start, while larger ones give the slots
        // time to go round several times.
        int polls = std::uniform_int_distribution<int>(0, 12)(random);
        ASSERT_TRUE(waitFor([&] { return rig.mouse->reads.load() >= polls; }));
        // Every third round also pauses and resumes, so samples must neither be lost nor repeated
        // where one run ends and the next begins.
        if (round % 3 == 0) {
            rig.input->pauseCapture();
            rig.input->unpauseCapture();
        }
        rig.input->stopCapture();

        auto entries = rig.locationHandler->entries();
        int reads = rig.mouse->reads.load();
        ASSERT_EQ(entries.size(), static_cast<size_t>(reads)) << "round " << round;
        for (int k = 0; k < reads; ++k) {
            // The mouse numbers its reads 1, 2, 3 and so on, so this one comparison finds a lost,
            // repeated or swapped sample.
            ASSERT_EQ(entries[k].value.x, static_cast<float>(k + 1)) << "round " << round;
            ASSERT_NE(entries[k].time, 0.0);
            if (k > 0) {
                // Equal times are allowed, since a pause is taken out of the times, but they must
                // not go backwards.
                ASSERT_GE(entries[k].time, entries[k - 1].time);
            }
        }
        EXPECT_EQ(rig.frontHandler->entries().size(), static_cast<size_t>(reads));
        auto actions = rig.actionHandler->entries();
        // The starting 16 comes with the first poll and must not be repeated after a pause and
        // resume. With no poll at all there is no action record either.
        if (reads > 0) {
            ASSERT_EQ(actions.size(), 1u);
            EXPECT_EQ(actions[0].value, 16);
        } else {
            EXPECT_TRUE(actions.empty());
        }
    }
}

namespace {

class ThrowingPoller : public CursorLocationPoller {
public:
    explicit ThrowingPoller(MouseLocationCapture* mouse) : CursorLocationPoller(mouse) {}
    void poll(double rate) override
    {
        // The third poll throws before the base class takes a sample, so exactly two samples exist
        // at the failure. The test's final count of 2 rests on this.
        if (++polls == 3) {
            throw VyrException("sensor gone");
        }
        CursorLocationPoller::poll(rate);
    }
    int polls = 0;
};

// Notes the input's state at the moment of the notice. Plain integers are enough because the
// notice is delivered on the main loop, which the test thread runs itself.
class CountingObserver : public ErrorObserver {
public:
    void observerUpdate(MediaInput* input) override
    {
        ++calls;
        lastState = input->state();
    }
    int calls = 0;
    int lastState = -1;
};

}  // namespace

TEST(PollingInput, AFailingPollFailsTheInputAndTellsObserversOnTheMainLoop)
{
    Watchdog watchdog(30, "failing poll");
    GatedClock clock(0.0);
    Held<CountingMouse> mouse(new CountingMouse);
    Held<ThrowingPoller> poller(new ThrowingPoller(mouse.get()));
    Held<LocationHandler> handler(new LocationHandler);
    poller->setCaptureHandler(handler.get());
    poller->setClock(&clock);
    Held<PollingInput> input(new PollingInput(10.0, &clock, &clock));
    input->addPoller(poller.get());
    CountingObserver observer;
    input->attachObserver(&observer);
    input->prepareCapture();
    input->startCapture();
    // Sleeps now return at once without moving the time, so the ticks follow one another until the
    // third poll throws. No permits have to be counted.
    clock.setPassThrough(true);  // run until the failure ends the timer
    ASSERT_TRUE(waitFor([&] { return input->state() == kStateFailed; }));
    // The main loop has not been run yet, so a call counted here could only have come straight
    // from the polling thread.
    EXPECT_EQ(observer.calls, 0) << "not told on the polling thread";
    // The notice is posted right after the state changes, so it may need a
    // moment to reach the loop.
    ASSERT_TRUE(waitFor([&] {
        // Running the loop for 0 seconds handles what is already posted and returns, so waitFor
        // can try again until the notice arrives.
        platform::RunLoop::main().runFor(0.0);
        return observer.calls > 0;
    }));
    EXPECT_EQ(observer.calls, 1);
    EXPECT_EQ(observer.lastState, kStateFailed);
    input->stopCapture();
    // The stop still has to follow a failure: the two samples taken before it must have reached
    // the handler by the time it returns.
    EXPECT_EQ(handler->entries().size(), 2u) << "what was polled before the failure is kept";
    // The observer is declared after the input and so is destroyed first. It must be detached
    // before then, or the input would keep a pointer to a dead object.
    input->detachObserver(&observer);
}

namespace {

class FailingAtOnce : public CursorLocationPoller {
public:
    explicit FailingAtOnce(MouseLocationCapture* mouse) : CursorLocationPoller(mouse) {}
    void poll(double) override { throw VyrException("sensor gone at once"); }
};

}  // namespace

// A poll that fails on the very first tick, while the start is still going
// on: the input stays failed, whichever thread gets there first.
TEST(PollingInput, AFailureDuringTheStartIsNotOverwrittenByIt)
{
    Watchdog watchdog(60, "failure during the start");
    int overwritten = 0;
    // Whether the poll fails before or after startCapture sets its own state depends on thread
    // timing, so many rounds are needed to meet both orders.
    for (int round = 0; round < 1000; ++round) {
        Held<CountingMouse> mouse(new CountingMouse);
        Held<FailingAtOnce> poller(new FailingAtOnce(mouse.get()));
        Held<PollingInput> input(new PollingInput(1000.0));
        input->addPoller(poller.get());
        CountingObserver observer;
        input->attachObserver(&observer);
        input->prepareCapture();
        input->startCapture();
        ASSERT_TRUE(waitFor([&] {
            platform::RunLoop::main().runFor(0.0);
            return observer.calls > 0;
        }));
        // Both states are checked: the one the observer saw with the notice, and the one left
        // after startCapture has returned. A start that set the state to capturing afterwards
        // would show in either.
        if (observer.lastState != kStateFailed || input->state() != kStateFailed) {
            // Counted instead of failing at once, so the final check reports how many of the 1000
            // rounds went wrong.
            ++overwritten;
        }
        input->stopCapture();
        input->detachObserver(&observer);
    }
    EXPECT_EQ(overwritten, 0) << "rounds in which the start hid the failure";
}
