// The default screen pipeline against a private X server: a few seconds of a
// changing scene recorded through the engine recorder into screen.mov, then
// checked from outside: every sample decodes, the last decoded frame is what
// the screen shows at the end, and ffprobe agrees on the sample count and the
// duration.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "foundation/Clock.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/Command.h"
#include "tests/support/Held.h"
#include "tests/support/SleepingEventLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbDisplay.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

using namespace VyrCapture;
using OstrelTest::Held;

namespace {

constexpr int kX = 40, kY = 30, kW = 320, kH = 240;
constexpr unsigned kFps = 15;

using OstrelTest::run;

double field(const std::string& text, const std::string& key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return -1.0;
    return std::atof(text.c_str() + at + key.size() + 1);
}

}  // namespace

TEST(PipelineX11, RecordsAChangingSceneThatReadsBackAsTheScreenShowedIt)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbDisplay display(640, 480);

    const OstrelTest::TempDir dir("ostrel-pipeline-x11");
    const std::string folder = dir.path();
    const std::string movie = folder + "/screen.mov";

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 640, 480);
    background.paintPattern();
    OstrelTest::XTestWindow mover(display.displayName(), kX, kY, 60, 40);
    mover.fill(0xE04020);

    int32_t written = 0;
    double elapsed = 0.0;
    double elapsedAtFirstFrame = 0.0;
    double elapsedAtLastChange = 0.0;
    {
        const tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        Held<CapturePosition> position(new CapturePosition(kX, kY));
        // A whole read every ten frames, as the builder sets it for this
        // key-frame rate: the last change shows within ten frames even when
        // its report comes late.
        Held<DirtyRectCaptureDirect> grabber(new DirtyRectCaptureDirect(&format, position.get(), true));
        grabber->setFullReadInterval(10);
        Held<CursorCapture> cursor(new CGSCursorCapture(new CGSLiveCursorProperties()));
        // A key frame every ten frames: later key frames take over the bands
        // of rows that the moving window left alone.
        Held<ActorScreenInputToDeltaRLEZlib> input(new ActorScreenInputToDeltaRLEZlib(
            grabber.get(), cursor.get(), tagVyrRect{kX, kY, kW, kH}, kFps, 10, 20.0f, k32BGRAPixelFormat, 4));
        Held<RealTimeVyDRCapture> handler(new RealTimeVyDRCapture(
            movie, kW, kH, 60, 0x200000, k32BGRAPixelFormat, DeltaRLEZlibStrategy::create(), folder + "/screen.bif"));

        Recorder recorder(systemClock(), OstrelTest::sleepForAWhile);
        recorder.addInput(input.get(), handler.get());
        recorder.prepareRecording();
        recorder.startRecording();
        // The first grab came before the first frame was written.
        ASSERT_TRUE(OstrelTest::waitFor([&] { return handler->getNumScreenFramesWritten() >= 1; }, 30.0,
                                        std::chrono::milliseconds(5)));
        elapsedAtFirstFrame = recorder.getRecordingElapsedTime();

        // The scene: a window moving over the pattern and a block changing
        // colour, for about two and a half seconds.
        for (int step = 0; step < 60; ++step) {
            mover.move(kX + (step * 5) % (kW - 60), kY + (step * 3) % (kH - 40));
            mover.fillRect(10, 10, 20, 10, 0x101010u * uint32_t(step % 15));
            mover.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        // The final state is grabbed and written: of the frames written from
        // now on, at most the pipeline's three buffers were grabbed before,
        // and a whole read comes within the next ten. And at least 21 frames
        // in all, which hold three key frames (one every ten frames).
        elapsedAtLastChange = recorder.getRecordingElapsedTime();
        const int enough = std::max(handler->getNumScreenFramesWritten() + 3 + 10, 21);
        ASSERT_TRUE(OstrelTest::waitFor([&] { return handler->getNumScreenFramesWritten() >= enough; }, 30.0,
                                        std::chrono::milliseconds(5)));
        recorder.stopRecording();
        elapsed = recorder.getRecordingElapsedTime();
        written = handler->getNumScreenFramesWritten();
    }
    ASSERT_GT(written, 10);

    // Every sample decodes.
    auto reader = vydr::MovieReader::open(movie);
    ASSERT_EQ(reader->width(), unsigned(kW));
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    int samples = 0, keyFrames = 0;
    int64_t mediaDuration = 0;
    while (reader->next(&sample)) {
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "") << "sample " << samples;
        mediaDuration += sample.duration;
        keyFrames += sample.keyFrame;
        ++samples;
    }
    EXPECT_EQ(samples, written);
    EXPECT_GE(keyFrames, 3);

    // The last frame is what the screen shows now, grabbed independently
    // (both blocks bottom row first).
    {
        const tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        Held<CapturePosition> position(new CapturePosition(kX, kY));
        Held<FullFrameCapture> grabber(new FullFrameCapture(&format, position.get()));
        Held<FrameBuffer> screen(new FrameBuffer(&format));
        ASSERT_TRUE(grabber->captureFrame(screen.get()));
        const std::vector<uint8_t>& frame = decoder.frame();
        ASSERT_EQ(frame.size(), screen->byteCount());
        size_t different = 0;
        for (size_t i = 0; i < frame.size(); i += 4)
            different += frame[i] != screen->pixels()[i] || frame[i + 1] != screen->pixels()[i + 1] ||
                         frame[i + 2] != screen->pixels()[i + 2];
        EXPECT_EQ(different, 0u);
    }

    // ffprobe reads the movie: sample count and duration.
    const std::string probe = run("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                  "stream=nb_read_packets,duration -of default=noprint_wrappers=1 '" +
                                  movie + "' 2>&1");
    EXPECT_EQ(int(field(probe, "nb_read_packets")), written) << probe;
    const double duration = field(probe, "duration");
    EXPECT_NEAR(duration, double(mediaDuration) / reader->timeScale(), 0.01) << probe;
    // The movie counts the frame periods due from the first grab to the
    // last, rounded to whole periods, plus the last frame's own: it ends at
    // most a period and a half after the recorded time, and it covers at
    // least the time from the first frame to the final scene, which the last
    // frame shows.
    EXPECT_LE(duration, elapsed + 1.5 / kFps) << probe << " recorded " << elapsed;
    EXPECT_GE(duration, elapsedAtLastChange - elapsedAtFirstFrame) << probe;
}
