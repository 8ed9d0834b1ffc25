// The default screen pipeline under the engine recorder: a frame that cannot
// be written stops the recording in order, and the movie written up to then
// is closed and readable.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ActorScreenInputToBlockJPEG.h"
#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/HandlerActor.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/pipeline/PipelineFakes.h"
#include "tests/support/ClockPicture.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/TempDir.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

class FailingHandler : public RealTimeVyDRCapture {
public:
    using RealTimeVyDRCapture::RealTimeVyDRCapture;
    using RealTimeVyDRCapture::videoEvent;
    void videoEvent(VideoEventIssuer* issuer, CompressedCaptureBuffer* buffer) override
    {
        if (++calls == failAt)
            throw VyrException("the disk went away");
        RealTimeVyDRCapture::videoEvent(issuer, buffer);
    }
    int calls = 0;
    int failAt = 3;
};

}  // namespace

TEST(RecorderPipeline, AFrameThatCannotBeWrittenStopsTheRecordingAndKeepsTheMovie)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 200, 100, 0xFF445566);
    PlatformDisplay::setBackend(display);
    const OstrelTest::TempDir dir("ostrel-recorder-pipeline");
    const std::string folder = dir.path();
    const std::string movie = folder + "/screen.mov";

    Vantrel::ManualTickClock clock(3000.0);
    const tagVyrImageFormat format{64, 32, k32BGRAPixelFormat, 4};
    {
        Held<CapturePosition> position(new CapturePosition(5, 5));
        Held<TimedCapture> grabber(new TimedCapture(&format, position.get(), &clock));
        Held<ActorScreenInputToDeltaRLEZlib> input(new ActorScreenInputToDeltaRLEZlib(
            grabber.get(), nullptr, tagVyrRect{5, 5, 64, 32}, 10, 60, 20.0f, k32BGRAPixelFormat, 4, &clock));
        Held<FailingHandler> handler(new FailingHandler(movie, 64, 32, 60, 0x200000, k32BGRAPixelFormat,
                                                        DeltaRLEZlibStrategy::create(), folder + "/screen.bif"));
        Recorder recorder(systemClock(), [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        recorder.addInput(input.get(), handler.get());
        recorder.prepareRecording();
        recorder.startRecording();
        for (int i = 0; i < 4 && recorder.state() == 1; ++i) {
            display->fillRect(10 + i * 4, 10, 4, 4, 0xFF00FF00);
            display->reportRefresh({CGRectMake(10 + i * 4, 10, 4, 4)});
            ASSERT_TRUE(waitFor([&] { return handler->calls > i || recorder.state() != 1; }));
            clock.advance(0.1);
        }
        ASSERT_TRUE(waitFor([&] { return recorder.state() == 4; }));
        // The input stopped its own actors.
        EXPECT_EQ(input->state(), kStateFailed);
        EXPECT_FALSE(input->captureActor()->isRunning());
        EXPECT_FALSE(input->handlerActor()->isRunning());
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 2);
    }

    auto reader = vydr::MovieReader::open(movie);
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    int samples = 0;
    while (reader->next(&sample)) {
        EXPECT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "");
        ++samples;
    }
    EXPECT_EQ(samples, 2);
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}

namespace {

// Counts the frames that reach the handler, written or not; while held, a
// frame waits in it (counted) until let go.
class HoldingHandler : public RealTimeVyDRCapture {
public:
    using RealTimeVyDRCapture::RealTimeVyDRCapture;
    using RealTimeVyDRCapture::videoEvent;
    void videoEvent(VideoEventIssuer* issuer, CompressedCaptureBuffer* buffer) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_calls;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_held; });
        }
        RealTimeVyDRCapture::videoEvent(issuer, buffer);
    }
    void hold(bool held)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
        m_changed.notify_all();
    }
    bool waitForCalls(int calls)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls >= calls; });
    }
    int calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    bool m_held = false;
};

}  // namespace

// The screen shows a new number before every frame (drawn as the clock
// picture of the recording tests), recorded by each of the two pipelines. A
// pause is asked while a frame is on its way to the writer, so that the
// screen input pauses only once it came; the screen meanwhile shows a number
// that must not be recorded and the next tick comes. Then the recording
// resumes and stops. The movie shows every number of the running stretches
// once, in order, and none from the pause: a frame grabbed after the pause
// was asked is never written, and the frames after the resume decode to what
// the screen showed (the coded frames follow each other).
TEST(RecorderPipeline, APausedMovieShowsOnlyTheRunningStretchesInOrder)
{
    using OstrelTest::ClockPicture;
    for (const bool jpeg : {false, true}) {
        SCOPED_TRACE(jpeg ? "block JPEG" : "delta run-length");
        auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
        display->addDisplay(1, 0, 0, 200, 100, 0xFF000000);
        PlatformDisplay::setBackend(display);
        const OstrelTest::TempDir dir("ostrel-recorder-pipeline");
        const std::string movie = dir.path() + "/screen.mov";
        const auto show = [&](uint32_t value) {
            for (int bit = 0; bit < ClockPicture::kBits; ++bit) {
                const bool white = ClockPicture::white(value, bit);
                display->fillRect(bit * ClockPicture::kBlockWidth, 0, ClockPicture::kBlockWidth,
                                  ClockPicture::kBlockHeight, white ? 0xFFFFFFFF : 0xFF000000);
                display->fillRect(bit * ClockPicture::kBlockWidth, ClockPicture::kBlockHeight,
                                  ClockPicture::kBlockWidth, ClockPicture::kBlockHeight,
                                  white ? 0xFF000000 : 0xFFFFFFFF);
            }
            display->reportRefresh({CGRectMake(0, 0, ClockPicture::kWidth, ClockPicture::kHeight)});
        };

        Vantrel::ManualTickClock clock(3000.0);
        const tagVyrImageFormat format{128, 16, k32BGRAPixelFormat, 4};
        {
            Held<CapturePosition> position(new CapturePosition(0, 0));
            Held<TimedCapture> grabber(new TimedCapture(&format, position.get(), &clock));
            const tagVyrRect region{0, 0, 128, 16};
            Held<ActorScreenInput> input(
                jpeg ? static_cast<ActorScreenInput*>(new ActorScreenInputToBlockJPEG(
                           grabber.get(), nullptr, region, 10, 60, 20.0f, k32BGRAPixelFormat, 4, &clock))
                     : new ActorScreenInputToDeltaRLEZlib(grabber.get(), nullptr, region, 10, 60, 20.0f,
                                                          k32BGRAPixelFormat, 4, &clock));
            Held<HoldingHandler> handler(
                new HoldingHandler(movie, 128, 16, 60, 0x200000, k32BGRAPixelFormat,
                                   jpeg ? static_cast<CompressionStrategy*>(BlockJPEGWriterStrategy::create())
                                        : DeltaRLEZlibStrategy::create(),
                                   ""));
            // The next period: the screen grabs (or lets the tick pass), and
            // the frame reaches the handler.
            const auto nextFrame = [&](uint32_t value) {
                show(value);
                const int calls = handler->calls();
                clock.advance(0.1);
                return handler->waitForCalls(calls + 1);
            };
            // What the recorder's waits for its inputs do: nothing, except
            // once while the pause waits, and let time pass while the stop
            // waits.
            enum class Wait { none, pause, stop } wait = Wait::none;
            Recorder recorder(&clock, [&](double) {
                if (wait == Wait::stop)
                    clock.advance(0.1);
                if (wait != Wait::pause)
                    return;
                // The pause waits for the frame on its way: the screen shows
                // a number of the pause and ticks once more, then the frame
                // is let go. After it come the screen's word that its stretch
                // ended (sent as the end was marked) and the slot of the
                // pause's tick; both must reach the handler before the
                // resume, or the tick, which the timer thread may emit late,
                // would grab the screen while it still shows the pause's
                // number after the resume.
                wait = Wait::none;
                const int calls = handler->calls();
                show(0x2AAAAAAA);
                clock.advance(0.1);
                handler->hold(false);
                EXPECT_TRUE(handler->waitForCalls(calls + 2));
            });
            recorder.addInput<ActorScreenInput, MonolithicHandler>(input.get(), handler.get());
            recorder.prepareRecording();
            show(1);
            recorder.startRecording();
            ASSERT_TRUE(handler->waitForCalls(1));
            for (uint32_t value = 2; value <= 4; ++value)
                ASSERT_TRUE(nextFrame(value));
            // Frame 5 is held up on its way; the pause is asked a fifth of a
            // period after its grab, where the screen's count already lies
            // past it: frame 5 shows for a whole period all the same (the
            // frames after it are coded on top of it), and the resumed
            // stretch gives the time back.
            handler->hold(true);
            ASSERT_TRUE(nextFrame(5));
            clock.advance(0.02);
            wait = Wait::pause;
            recorder.pauseRecording();
            ASSERT_EQ(recorder.state(), kStatePaused);
            // The clock stands still while paused: the screen ticks only
            // once the next number is shown.
            recorder.unpauseRecording();
            for (uint32_t value = 6; value <= 9; ++value)
                ASSERT_TRUE(nextFrame(value));
            wait = Wait::stop;
            recorder.stopRecording();
        }

        auto reader = vydr::MovieReader::open(movie);
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        vydr::MovieSample sample;
        std::vector<uint32_t> shown;
        while (reader->next(&sample)) {
            ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "");
            const std::vector<uint8_t>& frame = decoder.frame();
            const auto value = ClockPicture::read(
                [&](int x, int y) { return int(frame[(size_t(15 - y) * 128 + size_t(x)) * 4 + 1]); });
            ASSERT_TRUE(value.has_value()) << "frame " << shown.size() << " shows no number";
            shown.push_back(*value);
        }
        EXPECT_EQ(shown, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}
