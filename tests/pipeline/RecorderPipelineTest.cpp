// The default screen pipeline under the engine recorder: a frame that cannot
// be written stops the recording in order, and the movie written up to then
// is closed and readable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/HandlerActor.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/pipeline/PipelineFakes.h"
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
