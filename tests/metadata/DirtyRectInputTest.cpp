// The dirty-rectangle input over the in-memory display: one record per
// screen refresh while capturing, pause time left out, nothing after stop.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "VyrCapture/Source/DirtyRectInput.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/metadata/MetadataFakes.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/SystemLogCapture.h"

using namespace VyrCapture;
using MetadataTest::KeepingHandler;
using MetadataTest::TempDir;
using MetadataTest::Watchdog;
using PlatformDisplay::MemoryDisplay;

namespace {

// Keeps a copy of each rectangle list together with its record time.
typedef KeepingHandler<DirtyRectInput, DirtyRectArray> RectHandler;

class DirtyRectInputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<MemoryDisplay>();
        display->addDisplay(1, 0, 0, 640, 480);
        // Without an initial full report the display hands on just the refreshes that a test
        // reports itself, so the tests can count records exactly.
        display->setInitialFullReport(false);
        PlatformDisplay::setBackend(display);
        input = new DirtyRectInput(&clock);
        input->retain();
        handler = new RectHandler;
        input->setCaptureHandler(handler);
    }
    void TearDown() override
    {
        input->release();
        PlatformDisplay::setBackend(nullptr);
    }

    // The start time of 200 makes record times easy to tell from a zero left in an unfilled
    // record. As a member, the clock is still there when TearDown releases the input that points
    // to it.
    ManualClock clock{200.0};
    std::shared_ptr<MemoryDisplay> display;
    DirtyRectInput* input = nullptr;
    RectHandler* handler = nullptr;
};

}  // namespace

TEST_F(DirtyRectInputTest, EachRefreshWhileCapturingIsOneRecord)
{
    std::set<CaptureHandler*> handlers;
    input->getCaptureHandlers(&handlers);
    EXPECT_EQ(handlers, std::set<CaptureHandler*>{handler});
    EXPECT_EQ(input->name(), "DirtyRectInput");
    EXPECT_EQ(input->state(), kStateStopped);

    // Preparing and starting come later, so this refresh must leave no trace. Of the six refreshes
    // reported in this test, three become records.
    display->reportRefresh({CGRectMake(1, 1, 1, 1)});  // not registered yet
    input->prepareCapture();
    EXPECT_EQ(input->state(), kStatePrepared);
    input->startCapture();
    EXPECT_EQ(input->state(), kStateCapturing);
    EXPECT_EQ(display->receiverCount(), 1u);
    display->reportRefresh({CGRectMake(10, 20, 30, 40), CGRectMake(-5, 0.5f, 7, 9)});
    clock.advance(1.0);
    display->reportRefresh({});

    input->pauseCapture();
    EXPECT_EQ(input->state(), kStatePaused);
    // A pause takes the callback off the display altogether, so the refresh reported next has no
    // receiver to reach.
    EXPECT_EQ(display->receiverCount(), 0u);
    display->reportRefresh({CGRectMake(2, 2, 2, 2)});
    // The clock goes from 201 to 204 during the pause and to 204.5 before the next refresh. Less
    // the 3 paused seconds, that record is timed 201.5.
    clock.advance(3.0);
    input->unpauseCapture();
    EXPECT_EQ(input->state(), kStateCapturing);
    clock.advance(0.5);
    display->reportRefresh({CGRectMake(3, 4, 5, 6)});

    input->stopCapture();
    EXPECT_EQ(input->state(), kStateStopped);
    EXPECT_EQ(display->receiverCount(), 0u);
    display->reportRefresh({CGRectMake(9, 9, 9, 9)});

    auto entries = handler->entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].time, 200.0);
    ASSERT_EQ(entries[0].value.count(), 2u);
    EXPECT_EQ(entries[0].value[0].origin.x, 10.0f);
    EXPECT_EQ(entries[0].value[1].origin.x, -5.0f) << "rectangles exactly as delivered";
    EXPECT_EQ(entries[0].value[1].origin.y, 0.5f);
    EXPECT_EQ(entries[1].time, 201.0);
    EXPECT_EQ(entries[1].value.count(), 0u) << "a refresh without rectangles gives count 0";
    EXPECT_EQ(entries[2].time, 201.5) << "the 3 paused seconds are left out";
    EXPECT_EQ(entries[2].value[0].size.height, 6.0f);
}

TEST_F(DirtyRectInputTest, WritesThroughTheStreamWriter)
{
    TempDir dir;
    std::string path = dir.file("dirtyrect.dat");
    BinaryWriter<DirtyRectInput, DirtyRectArray>* writer =
        new BinaryWriter<DirtyRectInput, DirtyRectArray>(path, &clock);
    input->setCaptureHandler(writer);
    input->prepareCapture();
    // The writer starts before the input, so it is ready for the first refresh, and stops after
    // it, so no record arrives at a writer that has already ended. The file is read once both have
    // stopped.
    writer->startCapture();
    input->startCapture();
    display->reportRefresh({CGRectMake(1, 2, 3, 4)});
    display->reportRefresh({});
    input->stopCapture();
    writer->stopCapture();
    auto records = MetadataTest::readRectListRecords(path);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].time, 200.0);
    ASSERT_EQ(records[0].value.size(), 1u);
    EXPECT_EQ(records[0].value[0].w, 3.0f);
    EXPECT_TRUE(records[1].value.empty());
}

TEST_F(DirtyRectInputTest, StopWaitsForARefreshInProgress)
{
    Watchdog watchdog(30, "stop during a refresh");
    std::atomic<bool> inEvent{false};
    std::atomic<bool> stopCalled{false};
    std::atomic<bool> eventDone{false};
    // Runs on the refresher thread inside the handler's event, while the slot is still held. It
    // keeps the refresh unfinished until the test is about to stop the input.
    handler->onEvent = [&] {
        inEvent = true;
        while (!stopCalled) {
            std::this_thread::yield();
        }
        // Give a stop that does not wait the chance to return first.
        for (int i = 0; i < 2000; ++i) {
            std::this_thread::yield();
        }
        eventDone = true;
    };
    input->prepareCapture();
    input->startCapture();
    std::thread refresher([&] { display->reportRefresh({CGRectMake(1, 1, 1, 1)}); });
    // Stopping before the handler has been entered could simply take the callback away, and the
    // test would then show nothing about a refresh in progress.
    while (!inEvent) {
        std::this_thread::yield();
    }
    // The flag has to be set before the stop: stopCapture waits for the handler, and the handler
    // waits for this flag, so the other order would hang until the watchdog ends it.
    stopCalled = true;
    input->stopCapture();
    // Checked before the join, because after the join the event is finished in any case and the
    // check would pass even for a stop that did not wait.
    EXPECT_TRUE(eventDone.load()) << "stop returned while a record was still being handed on";
    refresher.join();
    EXPECT_EQ(handler->entries().size(), 1u);
}

TEST_F(DirtyRectInputTest, ARefusedRegistrationIsLoggedAndRecordsNothing)
{
    std::vector<std::string> lines;
    {
        OstrelTest::SystemLogCapture log;
        // The display now turns the callback down. The start is expected to log this and carry on
        // without throwing, so the later stop runs the same way as for a working input.
        display->failRegistrations(true);
        input->prepareCapture();
        EXPECT_NO_THROW(input->startCapture());
        display->reportRefresh({CGRectMake(1, 1, 1, 1)});
        input->stopCapture();
        // The lines are taken while the log capture is still in scope and checked after it has
        // ended.
        lines = log.lines();
    }
    EXPECT_TRUE(handler->entries().empty());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("screen refresh callback"), std::string::npos);
}
