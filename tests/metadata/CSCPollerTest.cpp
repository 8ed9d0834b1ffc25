// The polling screen pipeline over the in-memory display: frames reach the
// writer in order with their ticks, overrun polls stretch a frame, and a stop
// delivers no frame twice.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CSCPoller.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/PollingInput.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/MacTypes.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/metadata/MetadataTestSupport.h"
#include "tests/support/IdleHandler.h"

using namespace VyrCapture;
using MetadataTest::GatedClock;
using MetadataTest::Watchdog;
using PlatformDisplay::MemoryDisplay;

namespace {

// One delivered frame, copied out by value because the poller fills its two buffers again for
// later frames. firstPixel holds the first four bytes of the pixels, or 0 when the buffer carries
// no frame pixels.
struct Frame {
    int frameNumber;
    int ticks;
    float rate;
    double captureTime;
    uint32_t firstPixel;
};

// A screen writer that keeps what each frame says.
class FrameKeeper : public OstrelTest::IdleScreenWriter {
public:
    // Reached through the poller's setCaptureHandler, so a test can check which source announced
    // itself to the writer and how often.
    void addInput(VideoEventIssuer* issuer) override { issuers.push_back(issuer); }
    void videoEvent(VideoEventIssuer*, CaptureBuffer* buffer) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint32_t pixel = 0;
        if (buffer->frameBuffer != nullptr && buffer->frameBuffer->pixels() != nullptr) {
            // A BGRA pixel of colour 0x112233 with alpha set lies in memory as 33 22 11 FF, which
            // a little-endian machine reads back as 0xFF112233.
            std::memcpy(&pixel, buffer->frameBuffer->pixels(), 4);
        }
        // The frame is kept before the failure is raised, so a write that throws still counts in
        // all(). The lock guard gives the mutex back while the exception leaves.
        frames.push_back(Frame{buffer->frameNumber, buffer->ticks, buffer->rate, buffer->captureTime, pixel});
        if (failWrites)
            throw std::runtime_error("the writer failed");
    }
    // Returns a copy made under the lock, so a test can walk through it without holding up a write
    // thread.
    std::vector<Frame> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }

    std::mutex mutex;
    bool failWrites = false;
    std::vector<Frame> frames;
    std::vector<VideoEventIssuer*> issuers;
};

// Takes `seconds` of the gated clock in every poll: a grab that overruns.
class SlowPoller : public Poller {
public:
    SlowPoller(GatedClock* clock, double seconds) : m_clock(clock), m_seconds(seconds) {}
    void setTimeOffsetProvider(PollerTimeOffsetProvider*) override {}
    // Moves the clock instead of doing work, so a poller that comes later in the same tick already
    // sees the later time.
    void poll(double) override { m_clock->advance(m_seconds); }
    void onMissedPolls(unsigned int missed, double) override { missedSeen.push_back(missed); }
    void write() override {}
    void flushBuffers() override {}
    CaptureHandler* captureHandler() override { return nullptr; }
    std::vector<unsigned int> missedSeen;

private:
    GatedClock* m_clock;
    double m_seconds;
};

class CSCPollerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = std::make_shared<MemoryDisplay>();
        display->addDisplay(1, 0, 0, 320, 240, 0x00112233);
        PlatformDisplay::setBackend(display);
        position = new CapturePosition(0, 0);
        position->retain();
        tagVyrImageFormat format{64, 48, k32BGRAPixelFormat, 4};
        screen = new FullFrameCapture(&format, position);
        screen->retain();
        keeper = new FrameKeeper;
        keeper->retain();
    }
    void TearDown() override
    {
        // The references taken in SetUp go back in the reverse order of creation, and the display
        // backend is removed after the objects that capture from it.
        keeper->release();
        screen->release();
        position->release();
        PlatformDisplay::setBackend(nullptr);
    }

    // Returns a poller that holds one reference for the test, which has to release it. The clock
    // is passed by pointer and read at later polls, so it must outlive the poller.
    CSCPoller* makePoller(Clock* clock)
    {
        CSCPoller* poller = new CSCPoller(screen, nullptr, tagVyrRect{0, 0, 64, 48}, 30, k32BGRAPixelFormat, 4, clock);
        poller->retain();
        poller->setCaptureHandler(keeper);
        return poller;
    }

    std::shared_ptr<MemoryDisplay> display;
    CapturePosition* position = nullptr;
    ScreenCapture* screen = nullptr;
    FrameKeeper* keeper = nullptr;
};

}  // namespace

TEST_F(CSCPollerTest, AnswersAsAVideoSourceAndBindsToItsWriter)
{
    ManualClock clock(10.0);
    CSCPoller* poller = makePoller(&clock);
    ASSERT_EQ(keeper->issuers.size(), 1u);
    EXPECT_EQ(keeper->issuers[0], static_cast<VideoEventIssuer*>(poller));
    EXPECT_EQ(poller->captureHandler(), static_cast<CaptureHandler*>(keeper));
    EXPECT_EQ(poller->getRect().width, 64);
    EXPECT_EQ(poller->getFrameRate(), 30u);
    EXPECT_EQ(poller->getPixelFormat(), static_cast<unsigned long>(k32BGRAPixelFormat));
    EXPECT_EQ(poller->getBytesPerPixel(), 4u);
    float matrix[3][3];
    poller->getTranslationMatrix(matrix);
    // With y' = y * matrix[1][1] + matrix[2][1], row 0 maps to 48 and row 48 maps to 0, which is
    // the vertical flip for a region 48 high.
    EXPECT_EQ(matrix[1][1], -1.0f) << "stored rows run bottom to top";
    EXPECT_EQ(matrix[2][1], 48.0f);
    EXPECT_EQ(poller->buffers()->count(), 2);
    EXPECT_NE(poller->buffers()->at(0)->frameBuffer, nullptr);
    EXPECT_EQ(poller->buffers()->at(0)->cursorBuffer, nullptr) << "no cursor capture, no cursor part";
    poller->release();
}

TEST_F(CSCPollerTest, FramesCarryTheirNumbersTicksAndTimesAndNothingRepeatsAtStop)
{
    Watchdog watchdog(20, "screen poller");
    ManualClock clock(10.0);
    CSCPoller* poller = makePoller(&clock);
    poller->poll(30);
    poller->onMissedPolls(0, 30);
    clock.advance(0.1);
    poller->poll(30);
    // A frame's length is known only after its grab, so the missed count follows the poll: 1
    // period of its own plus 2 missed gives the 3 ticks expected below.
    poller->onMissedPolls(2, 30);  // a grab that overran two periods
    poller->write();
    poller->write();
    // Both filled buffers are written by now, so this write finds no frame and can end only
    // through the flush. Whichever of the two threads gets there first, the outcome is the same:
    // it returns without a frame.
    std::thread writer([&] { poller->write(); });  // waits for a third frame
    poller->flushBuffers();
    writer.join();
    // One further write for each of the two buffers, to show that neither old frame is handed out
    // a second time.
    poller->write();
    poller->write();
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].frameNumber, 1);
    EXPECT_EQ(frames[0].ticks, 1);
    EXPECT_EQ(frames[0].rate, 30.0f);
    EXPECT_EQ(frames[0].captureTime, 10.0);
    EXPECT_EQ(frames[0].firstPixel, 0xFF112233u) << "the region's pixels, alpha set";
    EXPECT_EQ(frames[1].frameNumber, 2);
    EXPECT_EQ(frames[1].ticks, 3) << "shown three periods long";
    EXPECT_DOUBLE_EQ(frames[1].captureTime, 10.1);
    poller->release();
}

TEST_F(CSCPollerTest, AnOverrunPollStretchesTheFrameAndTheNextPollKeepsTheSchedule)
{
    Watchdog watchdog(20, "overrun in a polling input");
    GatedClock clock(0.0);
    SlowPoller* slow = new SlowPoller(&clock, 0.070);
    slow->retain();
    CSCPoller* poller = makePoller(&clock);
    PollingInput* input = new PollingInput(30.0, &clock, &clock);
    input->retain();
    // The slow poller goes first, so the screen is grabbed after the overrun: the first capture
    // time is 0.070 and not 0.
    input->addPoller(slow);
    input->addPoller(poller);
    input->prepareCapture();
    input->startCapture();
    ASSERT_TRUE(clock.waitParked());  // after the first tick
    // One permit lets the thread sleep to its next tick. It then parks again, which proves that
    // the second tick is complete before the capture is stopped.
    clock.allow(1);
    ASSERT_TRUE(clock.waitParked());
    input->stopCapture();
    auto frames = keeper->all();
    ASSERT_EQ(frames.size(), 2u);
    // 0.070 s is 2.1 periods of 1/30 s, so two polls are missed and the frame lasts 3 ticks. The
    // thread then sleeps from 0.070 to 0.1, and the second overrun moves the clock to 0.170.
    EXPECT_EQ(slow->missedSeen, (std::vector<unsigned int>{2, 2}));
    EXPECT_EQ(frames[0].ticks, 3);
    EXPECT_NEAR(frames[0].captureTime, 0.070, 1e-9);
    // Tick 0 overran into tick 3: the next poll happens at tick 3's time.
    EXPECT_NEAR(frames[1].captureTime, 3 * static_cast<double>(1.0f / 30.0f) + 0.070, 1e-5);
    EXPECT_EQ(frames[1].frameNumber, 2);
    input->release();
    poller->release();
    slow->release();
}

// A writer that fails hands its slot back all the same: the failure goes to
// the write thread's error path, and the poll that comes back to the slot
// does not wait for it.
TEST_F(CSCPollerTest, AFailingWriterStillHandsItsSlotBack)
{
    ManualClock clock(10.0);
    CSCPoller* poller = makePoller(&clock);
    keeper->failWrites = true;
    poller->poll(30.0);
    poller->onMissedPolls(0, 30.0);
    EXPECT_THROW(poller->write(), std::runtime_error);
    // Checked before polling again, because poll and write share this thread: a slot that stayed
    // full would make the second poll below wait with nobody left to empty it.
    ASSERT_FALSE(poller->buffers()->at(0)->isFull());
    keeper->failWrites = false;
    for (int i = 0; i < 2; ++i) {  // the second round takes the failed slot again
        poller->poll(30.0);
        poller->onMissedPolls(0, 30.0);
        poller->write();
    }
    // The failed frame was kept before the throw, so it counts together with the two from the
    // loop.
    EXPECT_EQ(keeper->all().size(), 3u);
    poller->release();
}
