// Output format 0 against a private X server: an engine recorder built from
// capture options records the screen through the polling screen input into
// an ordinary QuickTime movie; ffprobe reads it back, and ffmpeg, also when
// it ignores the track matrix, gives back what the screen shows, upright.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/Clock.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/quicktime/VideoTestSupport.h"
#include "tests/support/Held.h"
#include "tests/support/SleepingEventLoop.h"
#include "tests/support/XvfbDisplay.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

using namespace VyrCapture;
using OstrelTest::Held;

namespace {

constexpr int kX = 40, kY = 30, kW = 320, kH = 240;
constexpr unsigned kFps = 15;

class QuickTimeScreenX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(QuickTimeScreenX11, RecordsTheScreenAsAnOrdinaryMovie)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    const std::string codec = GetParam();
    OstrelTest::XvfbDisplay display(640, 480);
    OstrelTest::TempDir dir("ostrel-qtscreen-x11");
    const std::string movie = dir.file("screen.mov");

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 640, 480);
    background.paintPattern();
    OstrelTest::XTestWindow mover(display.displayName(), kX, kY, 60, 40);
    mover.fill(0xE04020);

    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 1;
    options.outputFormat = 0;
    options.screenThreadModel = 0;
    options.codecType = FourCC(codec.c_str());
    options.codecQuality = 512;
    options.pixelFormat = k32BGRAPixelFormat;
    options.keyFrameRate = 15;
    options.x = kX;
    options.y = kY;
    options.width = kW;
    options.height = kH;
    options.fps = kFps;
    options.cursorCapture = 0;
    options.outputFile = movie;
    options.recoveryDirectory = dir.path();

    double elapsedBefore = 0.0, stopSeconds = 0.0;
    int32_t written = 0;
    {
        Recorder recorder(systemClock(), OstrelTest::sleepForAWhile);
        MonolithicHandler* handler = nullptr;
        RecorderBuilder::build(&recorder, options, &handler);
        ASSERT_NE(nullptr, handler);
        recorder.prepareRecording();
        recorder.startRecording();
        for (int step = 0; step < 40; ++step) {
            mover.move(kX + (step * 5) % (kW - 60), kY + (step * 3) % (kH - 40));
            mover.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        // The recorded time when the stop begins, and that plus the time the
        // stop took (it brings the screen input to its end and stops it, then
        // drains the encoder and writes the movie; the polling input records
        // until it is paused): the movie ends between the two, give or take
        // the frame in progress.
        elapsedBefore = recorder.getRecordingElapsedTime();
        const auto stopBegan = std::chrono::steady_clock::now();
        recorder.stopRecording();
        stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopBegan).count();
        written = handler->getNumScreenFramesWritten();
        handler->release();
    }
    ASSERT_GT(written, 10);

    auto streams = qttest::probeStreams(movie);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(codec == "avc1" ? "h264" : "qtrle", streams[0]["codec_name"]);
    EXPECT_EQ(std::to_string(written), streams[0]["nb_frames"]);
    const double duration = qttest::streamDuration(movie, "v:0");
    EXPECT_GE(duration, elapsedBefore - 1.0 / kFps);
    EXPECT_LE(duration, elapsedBefore + stopSeconds + 1.0 / kFps);

    // The last frame is what the screen shows now, with the top of the
    // screen at the top also for a reader that ignores the track matrix
    // (-noautorotate): the rows are stored top row first and the track
    // carries no display matrix. The lossless codec gives the screen back
    // exactly; H.264 comes close to the upright screen and far from it
    // upside down.
    const std::string sideData = qttest::run("ffprobe -v error -select_streams v:0 -show_streams '" + movie + "'");
    EXPECT_NE(std::string::npos, sideData.find("codec_name="));
    EXPECT_EQ(std::string::npos, sideData.find("Display Matrix")) << sideData;
    auto frames = qttest::decodeFrames(movie, kW, kH, "-noautorotate ");
    ASSERT_EQ(size_t(written), frames.size());
    const tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
    Held<CapturePosition> position(new CapturePosition(kX, kY));
    Held<FullFrameCapture> grabber(new FullFrameCapture(&format, position.get()));
    Held<FrameBuffer> screen(new FrameBuffer(&format));
    ASSERT_TRUE(grabber->captureFrame(screen.get()));
    // The grab is stored bottom row first: turned over, it is the screen.
    std::vector<uint8_t> stored(screen->pixels(), screen->pixels() + screen->byteCount());
    std::vector<uint8_t> upright(stored.size());
    for (int y = 0; y < kH; ++y)
        std::memcpy(&upright[size_t(y) * kW * 4], &stored[size_t(kH - 1 - y) * kW * 4], size_t(kW) * 4);
    const double error = qttest::colourError(frames.back(), upright);
    const double upsideDownError = qttest::colourError(frames.back(), stored);
    if (codec == "rle ") {
        EXPECT_EQ(0.0, error);
    } else {
        // Quality 512 and 4:2:0 chroma leave a few levels of error on the
        // pattern's sharp edges.
        EXPECT_LT(error, 12.0);
        EXPECT_GT(upsideDownError, 3.0 * error);
    }
    EXPECT_GT(upsideDownError, 10.0);
}

INSTANTIATE_TEST_SUITE_P(OutputFormat0, QuickTimeScreenX11, ::testing::Values("avc1", "rle "),
                         [](const auto& info) { return std::string(info.param[0] == 'a' ? "H264" : "Animation"); });

}  // namespace
