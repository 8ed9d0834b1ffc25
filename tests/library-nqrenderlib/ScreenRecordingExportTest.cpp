// Own-format screen recordings export with the frames (and cursor) that the
// project's frame decoder gives, also when the export starts inside the
// recording and has to go back to a key frame.

#include "platform/foundation/PixelFormats.h"
#include "tests/library-nqrenderlib/RenderSupport.h"

#include "VyrWriter/Source/VyDRQTWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using namespace NqRenderLib;
using namespace RenderTest;

constexpr int kWidth = 40;
constexpr int kHeight = 30;

// A recording of `frames` frames at 10 a second, a key frame every fifth,
// with changing rectangles and a moving cursor.
void writeRecording(const std::string& path, int frames)
{
    tagVyrImageFormat format{kWidth, kHeight, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    tagVyrImageFormat cursorFormat{3, 3, 32, 4};
    VyrImage cursor(&cursorFormat);
    for (size_t i = 0; i < cursor.byteCount(); i += 4) {
        cursor.pixels()[i] = 0x20;  // colour
        cursor.pixels()[i + 1] = 0xF0;
        cursor.pixels()[i + 2] = 0x20;
        cursor.pixels()[i + 3] = 0xFF;  // alpha
    }
    std::mt19937 rng(11);
    VyDRQTWriter writer(nullptr);
    writer.setKeyFrameRate(5);
    writer.openFile(path);
    writer.writeHeader(&format);
    for (int n = 0; n < frames; ++n) {
        CGRect rect =
            n == 0 ? CGRectMake(0, 0, kWidth, kHeight) : CGRectMake(float(rng() % 30), float(rng() % 20), 10, 10);
        for (int y = int(rect.origin.y); y < int(rect.origin.y + rect.size.height); ++y)
            for (int x = int(rect.origin.x); x < int(rect.origin.x + rect.size.width); ++x)
                for (int c = 0; c < 3; ++c)
                    frame.pixels()[(size_t(y) * kWidth + size_t(x)) * 4 + size_t(c)] = uint8_t(rng());
        writer.writeFrame(1, 10, &frame, 1, &rect, &cursor, CGRectMake(float(n), 5, 3, 3), n / 4);
    }
    writer.closeFile();
}

TEST(ScreenRecordingExport, FramesMatchTheDecodersOwnFramesWithTheCursor)
{
    OstrelTest::TempDir dir("render-vydr");
    const std::string recording = dir.file("screen.mov");
    writeRecording(recording, 20);
    const auto reference = decodedRecording(recording);
    ASSERT_EQ(reference.size(), 20u);

    Scene scene;
    scene.canvasWidth = kWidth;
    scene.canvasHeight = kHeight;
    scene.defaultFrameRate = 10;
    scene.tracks.resize(2);
    // The whole recording, then its second half again from 1.2 seconds in.
    VisualItem whole;
    whole.source.path = recording;
    whole.duration = 2.0;
    scene.tracks[0].items.push_back(whole);
    VisualItem again = whole;
    again.start = 2.0;
    again.duration = 0.8;
    again.mediaStart = 1.2;
    scene.tracks[1].items.push_back(again);

    auto exporter = Exporter::create(RenderableTimeline::create(scene), nullptr);
    const std::string out = dir.file("out.mov");
    ASSERT_NE(exporter->runExport(out, "", losslessSettings(dir)), 0) << exporter->lastError();
    EXPECT_TRUE(exporter->problems().empty());
    const auto frames = movieFrames(out, kWidth, kHeight);
    ASSERT_EQ(frames.size(), 28u);
    for (size_t n = 0; n < 20; ++n)
        EXPECT_TRUE(frames[n] == reference[n].rgb) << "frame " << n;
    for (size_t n = 20; n < 28; ++n)
        EXPECT_TRUE(frames[n] == reference[n - 8].rgb) << "frame " << n;
}

}  // namespace
