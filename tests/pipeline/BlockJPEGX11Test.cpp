// A block-JPEG recording against a private X server: an engine recorder built
// from capture options with output format 3 records a scene that changes in
// known steps; every frame of the movie, decoded by the reader, is one of the
// scene's states within the tolerance of a JPEG at quality 100, in order, and
// the last is the final state.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "foundation/Clock.h"
#include "tests/support/SleepingEventLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbDisplay.h"
// After the engine headers: they bring in the Xlib macros.
#include "tests/support/SteppedScene.h"
#include "tests/support/XTestWindow.h"

namespace {

constexpr int kX = 40, kY = 30, kW = 150, kH = 100;  // 10 x 7 blocks, the last row cut
// At quality 100 every coefficient is kept to within rounding: a colour
// channel is off by the rounding of Y, Cb and Cr (up to 2 each) with Cr or Cb
// weighed up to 1.77 on the way back, so by at most 6.
constexpr int kTolerance = 6;
constexpr int kSteps = 8;

OstrelTest::SceneRect step(int k)
{
    return {kX + 4 + (k % 4) * 36, kY + 6 + (k / 4) * 40, 30, 25 + k, 0x204060u + 0x1C2A06u * uint32_t(k + 1)};
}

}  // namespace

TEST(BlockJPEGX11, RecordingFromCaptureOptionsDecodesToTheScreenFrameByFrame)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbDisplay display(320, 240);
    display.exportDisplay();
    const OstrelTest::TempDir dir("ostrel-blockjpeg-x11");
    const std::string movie = dir.path() + "/screen.mov";

    const OstrelTest::SteppedScene scene(kX, kY, kW, kH, kSteps, step);
    OstrelTest::XTestWindow window(display.displayName(), 0, 0, 320, 240);
    scene.paintBackground(window);

    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 2;
    options.outputFormat = 3;
    options.screenThreadModel = 1;
    options.x = kX;
    options.y = kY;
    options.width = kW;
    options.height = kH;
    options.fps = 15;
    options.keyFrameRate = 6;
    options.outputFile = movie;
    options.recoveryDirectory = dir.path();

    int written = 0;
    {
        VyrCapture::Recorder recorder(systemClock(), OstrelTest::sleepForAWhile);
        VyrCapture::MonolithicHandler* handler = nullptr;
        RecorderBuilder::build(&recorder, options, &handler);
        ASSERT_NE(handler, nullptr);
        recorder.prepareRecording();
        recorder.startRecording();
        ASSERT_TRUE(OstrelTest::waitFor([&] { return handler->getNumScreenFramesWritten() >= 1; }, 10.0,
                                        std::chrono::milliseconds(5)));
        for (int k = 0; k < kSteps; ++k) {
            scene.paintStep(window, k);
            // Three frame periods for the recorder to grab this state.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The final state is grabbed and written: of the frames written from
        // now on, at most the pipeline's three buffers were grabbed before,
        // and a whole read comes within the key-frame interval after them.
        const int before = handler->getNumScreenFramesWritten();
        ASSERT_TRUE(OstrelTest::waitFor(
            [&] { return handler->getNumScreenFramesWritten() >= before + 3 + options.keyFrameRate; }, 30.0,
            std::chrono::milliseconds(5)));
        recorder.stopRecording();
        written = handler->getNumScreenFramesWritten();
        handler->release();
    }
    ASSERT_GT(written, kSteps);

    auto reader = vydr::MovieReader::open(movie);
    ASSERT_EQ(reader->width(), uint32_t(kW));
    ASSERT_EQ(reader->height(), uint32_t(kH));
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    int frames = 0, state = 0, keyFrames = 0, largest = 0;
    while (reader->next(&sample)) {
        vydr::SampleInfo info;
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size(), &info), "") << "frame " << frames;
        EXPECT_EQ(info.compressionType, 5);
        keyFrames += info.keyFrame;
        // The scene only moves on: this frame is the state of the frame
        // before or a later one.
        int difference = 0;
        const int match = scene.match(decoder.frame(), state, kTolerance, &difference);
        largest = std::max(largest, difference);
        ASSERT_GE(match, 0) << "frame " << frames << " is no state of the scene from state " << state << " on";
        state = match;
        ++frames;
    }
    EXPECT_EQ(frames, written);
    EXPECT_EQ(state, kSteps) << "the last frame shows the final scene";
    EXPECT_GE(keyFrames, 2);
    std::printf("%d frames, %d key frames, largest difference %d\n", frames, keyFrames, largest);
}
