// The screen inputs that feed the own frame format from threads of their own,
// against a private X server: an engine recorder built from capture options
// with screen thread model 2 (the classic input) or 0 (the polling input)
// records a scene that changes in known steps; every frame of the movie,
// decoded by the reader, is exactly one of the scene's states, in order, every
// state is there, and the cursor sits where the pointer was.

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
#include "foundation/VyrException.h"
#include "tests/support/SleepingEventLoop.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbDisplay.h"
// After the engine headers: they bring in the Xlib macros.
#include "tests/support/SteppedScene.h"
#include "tests/support/XTestWindow.h"

namespace {

constexpr int kX = 40, kY = 30, kW = 150, kH = 100;
constexpr unsigned kFps = 30;
constexpr int kKeyFrameRate = 6;
constexpr int kSteps = 5;
constexpr int kPointerX = 30, kPointerY = 20;  // inside the region

// Step k paints a rectangle of its own colour away from the cursor.
OstrelTest::SceneRect step(int k)
{
    return {kX + 60 + (k % 3) * 30, kY + 10 + (k / 3) * 40, 25, 20 + k, 0x305070u + 0x1B2A07u * uint32_t(k + 1)};
}

RecorderBuilder::CaptureOptions classicOptions(const std::string& folder, int model = 2)
{
    RecorderBuilder::CaptureOptions options;
    options.screenCaptureMethod = 2;
    options.outputFormat = 2;
    options.screenThreadModel = model;
    options.x = kX;
    options.y = kY;
    options.width = kW;
    options.height = kH;
    options.fps = kFps;
    options.keyFrameRate = kKeyFrameRate;
    options.outputFile = folder + "/screen.mov";
    options.recoveryDirectory = folder;
    return options;
}

}  // namespace

TEST(ClassicScreenX11, OnlyTheOwnFrameFormatIsRecordedThroughTheClassicInput)
{
    for (int format : {0, 1, 3}) {
        const OstrelTest::TempDir dir("ostrel-classic-options");
        RecorderBuilder::CaptureOptions options = classicOptions(dir.path());
        options.outputFormat = format;
        options.fps = format == 1 ? 10 : kFps;
        VyrCapture::Recorder recorder(systemClock(), [](double) {});
        EXPECT_THROW(RecorderBuilder::build(&recorder, options), VyrException) << format;
    }
}

namespace {

void recordAndDecode(int model)
{
    OstrelTest::XvfbDisplay display(320, 240);
    display.exportDisplay();
    const OstrelTest::TempDir dir("ostrel-classic-x11");
    const OstrelTest::SteppedScene scene(kX, kY, kW, kH, kSteps, step);
    OstrelTest::XTestWindow window(display.displayName(), 0, 0, 320, 240);
    scene.paintBackground(window);
    OstrelTest::BitmapCursor shape;
    shape.width = 8;
    shape.height = 6;
    shape.hotX = 3;
    shape.hotY = 2;
    shape.source.assign(48, true);
    shape.mask.assign(48, true);
    window.setBitmapCursor(shape);
    window.warpPointer(kX + kPointerX, kY + kPointerY);

    int written = 0;
    {
        VyrCapture::Recorder recorder(systemClock(), OstrelTest::sleepForAWhile);
        VyrCapture::MonolithicHandler* handler = nullptr;
        RecorderBuilder::build(&recorder, classicOptions(dir.path(), model), &handler);
        ASSERT_NE(handler, nullptr);
        recorder.prepareRecording();
        recorder.startRecording();
        // Once a state is on the screen, a frame grabbed later reads it whole
        // within one full-read interval (whether or not its change was
        // reported); at most the ring's two slots hold frames grabbed before.
        // So that many more written frames include one that shows the state.
        const int enough = 2 + kKeyFrameRate;
        auto waitForFramesAfterNow = [&] {
            const int before = handler->getNumScreenFramesWritten();
            return OstrelTest::waitFor([&] { return handler->getNumScreenFramesWritten() >= before + enough; }, 30.0,
                                       std::chrono::milliseconds(5));
        };
        ASSERT_TRUE(waitForFramesAfterNow());
        for (int k = 0; k < kSteps; ++k) {
            scene.paintStep(window, k);
            ASSERT_TRUE(waitForFramesAfterNow()) << "step " << k;
        }
        recorder.stopRecording();
        written = handler->getNumScreenFramesWritten();
        handler->release();
    }

    auto reader = vydr::MovieReader::open(dir.path() + "/screen.mov");
    ASSERT_EQ(reader->width(), uint32_t(kW));
    ASSERT_EQ(reader->height(), uint32_t(kH));
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    std::vector<int> seen(kSteps + 1, 0);
    int frames = 0, state = 0;
    while (reader->next(&sample)) {
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size()), "") << "frame " << frames;
        EXPECT_GT(sample.duration, 0) << "frame " << frames;
        // Every frame but the last, which ends at the stop, lasts whole
        // periods.
        if (frames + 1 < written) {
            EXPECT_EQ(sample.duration * int64_t(kFps) % reader->timeScale(), 0)
                << "frame " << frames << " of " << written << " lasts a whole number of periods";
        }
        // The scene only moves on: this frame is the state of the frame
        // before or a later one, exactly.
        const int match = scene.match(decoder.frame(), state);
        ASSERT_GE(match, 0) << "frame " << frames << " is no state of the scene from state " << state << " on";
        state = match;
        ++seen[size_t(state)];
        ++frames;
    }
    EXPECT_EQ(frames, written);
    for (int k = 0; k <= kSteps; ++k)
        EXPECT_GT(seen[size_t(k)], 0) << "state " << k << " was recorded";
    // The cursor's picture, placed by its hot spot in the stored block's
    // coordinates (bottom row first: the hot spot row counts from the bottom).
    const vydr::Cursor& cursor = decoder.cursor();
    EXPECT_EQ(cursor.width, 8u);
    EXPECT_EQ(cursor.height, 6u);
    EXPECT_EQ(cursor.rect.x, kPointerX - 3);
    EXPECT_EQ(cursor.rect.y, (kH - kPointerY) - (6 - 2));
}

}  // namespace

TEST(ClassicScreenX11, RecordingFromCaptureOptionsDecodesToTheScreenFrameByFrame)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    for (const int model : {2, 0}) {
        SCOPED_TRACE(model == 2 ? "the classic input" : "the polling input");
        recordAndDecode(model);
        if (testing::Test::HasFatalFailure())
            return;
    }
}
