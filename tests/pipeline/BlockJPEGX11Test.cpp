// A block-JPEG recording against a private X server: an engine recorder built
// from capture options with output format 3 records a scene that changes in
// known steps; every frame of the movie, decoded by the reader, is one of the
// scene's states within the tolerance of a JPEG at quality 100, in order, and
// the last is the final state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "VyrCapture/Source/Recorder.h"
#include "foundation/Clock.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/display/X11Display.h"
#include "platform/display/X11Windows.h"
#include "tests/support/TempDir.h"
#include "tests/support/Waiting.h"
#include "tests/support/XvfbServer.h"
#include "tools/vydr-read/VydrDecoder.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

namespace {

constexpr int kX = 40, kY = 30, kW = 150, kH = 100;  // 10 x 7 blocks, the last row cut
// At quality 100 every coefficient is kept to within rounding: a colour
// channel is off by the rounding of Y, Cb and Cr (up to 2 each) with Cr or Cb
// weighed up to 1.77 on the way back, so by at most 6.
constexpr int kTolerance = 6;
constexpr int kSteps = 8;

uint32_t background(int x, int y)
{
    return uint32_t(x / 3 & 0xFF) << 16 | uint32_t(y / 2 & 0xFF) << 8 | uint32_t((x + y) / 5 & 0xFF);
}

// Step k paints a rectangle of its own colour; no two rectangles overlap, so
// every grab sees the scene after some whole number of steps.
struct Step {
    int x, y, w, h;
    uint32_t rgb;
};
Step step(int k)
{
    return Step{kX + 4 + (k % 4) * 36, kY + 6 + (k / 4) * 40, 30, 25 + k, 0x204060u + 0x1C2A06u * uint32_t(k + 1)};
}

// The region as the recorder stores it (bottom row first, BGRA bytes) after
// the first `steps` steps.
std::vector<uint8_t> scene(int steps)
{
    std::vector<uint8_t> f(size_t(kW) * kH * 4);
    for (int row = 0; row < kH; ++row) {
        const int y = kY + kH - 1 - row;
        for (int col = 0; col < kW; ++col) {
            const int x = kX + col;
            uint32_t rgb = background(x, y);
            for (int k = 0; k < steps; ++k) {
                const Step s = step(k);
                if (x >= s.x && x < s.x + s.w && y >= s.y && y < s.y + s.h)
                    rgb = s.rgb;
            }
            uint8_t* p = &f[(size_t(row) * kW + size_t(col)) * 4];
            p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0xFF;
        }
    }
    return f;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3)
            largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

}  // namespace

TEST(BlockJPEGX11, RecordingFromCaptureOptionsDecodesToTheScreenFrameByFrame)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbServer server(320, 240);
    setenv("DISPLAY", server.displayName().c_str(), 1);
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::X11Display>(server.displayName().c_str()));
    const OstrelTest::TempDir dir("ostrel-blockjpeg-x11");
    const std::string movie = dir.path() + "/screen.mov";

    OstrelTest::XTestWindow window(server.displayName(), 0, 0, 320, 240);
    window.paint(background);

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
        VyrCapture::Recorder recorder(systemClock(), [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.02)));
        });
        VyrCapture::MonolithicHandler* handler = nullptr;
        RecorderBuilder::build(&recorder, options, &handler);
        ASSERT_NE(handler, nullptr);
        recorder.prepareRecording();
        recorder.startRecording();
        ASSERT_TRUE(OstrelTest::waitFor([&] { return handler->getNumScreenFramesWritten() >= 1; }, 10.0,
                                        std::chrono::milliseconds(5)));
        for (int k = 0; k < kSteps; ++k) {
            const Step s = step(k);
            window.fillRect(s.x, s.y, unsigned(s.w), unsigned(s.h), s.rgb);
            window.sync();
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

    std::vector<std::vector<uint8_t>> states;
    for (int k = 0; k <= kSteps; ++k)
        states.push_back(scene(k));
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
        int match = -1;
        for (int k = state; k <= kSteps && match < 0; ++k) {
            const int d = largestDifference(decoder.frame(), states[size_t(k)]);
            if (d <= kTolerance) {
                match = k;
                largest = std::max(largest, d);
            }
        }
        ASSERT_GE(match, 0) << "frame " << frames << " is no state of the scene from state " << state << " on";
        state = match;
        ++frames;
    }
    EXPECT_EQ(frames, written);
    EXPECT_EQ(state, kSteps) << "the last frame shows the final scene";
    EXPECT_GE(keyFrames, 2);
    std::printf("%d frames, %d key frames, largest difference %d\n", frames, keyFrames, largest);

    PlatformDisplay::setWindowListSource(nullptr);
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
    unsetenv("DISPLAY");
}
