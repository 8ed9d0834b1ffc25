// An SWF recording of a private X server made the way a client asks for it:
// an engine recorder built from capture options with output format 1. The
// movie is checked from outside: ffmpeg reads it, its first bitmap is the
// screen as it was, and our parser reads every tag back.

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/Clock.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"
#include "tests/support/XvfbDisplay.h"
#include "tests/swf/SwfTestSupport.h"
#include "tests/vyrcapture/SwfRecordingSupport.h"
// After the engine headers: it brings in the Xlib macros.
#include "tests/support/XTestWindow.h"

using namespace VyrCapture;
using namespace SwfTest;

namespace {

constexpr int kX = 40, kY = 30, kW = 320, kH = 240;

struct Packets {
    std::vector<std::vector<uint8_t>> bitmaps;
    int width = 0, height = 0;
};

Packets readPackets(const std::string& path)
{
    Packets out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0)
        return out;
    avformat_find_stream_info(format, nullptr);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        AVStream* stream = format->streams[packet->stream_index];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (out.bitmaps.empty()) {
                out.width = stream->codecpar->width;
                out.height = stream->codecpar->height;
            }
            out.bitmaps.emplace_back(packet->data, packet->data + packet->size);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

}  // namespace

TEST(SwfRecordingX11, CaptureOptionsWithOutputFormatOneRecordAnSwfMovie)
{
    if (!OstrelTest::XvfbServer::available())
        GTEST_SKIP() << "no Xvfb";
    OstrelTest::XvfbDisplay display(640, 480);
    const OstrelTest::TempDir dir("swf-recording-x11");
    const std::string movie = dir.file("screen.swf");

    OstrelTest::XTestWindow background(display.displayName(), 0, 0, 640, 480);
    background.fill(0x204060);
    OstrelTest::XTestWindow mover(display.displayName(), kX + 100, kY + 80, 60, 40);
    mover.fill(0xE04020);
    mover.sync();
    background.warpPointer(600, 450);  // outside the region

    const RecorderBuilder::CaptureOptions options = swfCaptureOptions(kX, kY, kW, kH, movie, dir.path());
    int32_t written = 0;
    {
        std::unique_ptr<Recorder> engine = sleepingRecorder();
        Recorder& recorder = *engine;
        MonolithicHandler* screen = nullptr;
        RecorderBuilder::build(&recorder, options, &screen);
        recorder.prepareRecording();
        recorder.startRecording();
        // The window moves a few times while the recording runs; the first
        // frame is grabbed before the first move (the start grabs at once).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int step = 1; step <= 8; ++step) {
            mover.move(kX + 100 - step * 10, kY + 80 - step * 5);
            mover.sync();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        recorder.stopRecording();
        written = screen->getNumScreenFramesWritten();
        screen->release();
    }
    ASSERT_GT(written, 5);

    EXPECT_FALSE(std::filesystem::exists(movie + "VidOnly.swf")) << "the working file goes after the merge";
    // Our parser: the merged header and one ShowFrame per frame period.
    const Movie parsed = readMovie(movie);
    ASSERT_FALSE(parsed.tags.empty());
    EXPECT_EQ(parsed.header.version, 8);
    EXPECT_EQ(parsed.header.frame.xmax, kW * 20);
    EXPECT_EQ(parsed.header.frame.ymax, (kH + 18) * 20);
    EXPECT_GE(count(parsed, kTagShowFrame), written);
    EXPECT_EQ(parsed.header.frameCount, count(parsed, kTagShowFrame));

    // ffmpeg: the first bitmap is the whole region as the screen showed it.
    const std::string probe = OstrelTest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + movie);
    EXPECT_NE(probe.find("rawvideo"), std::string::npos) << probe;
    const Packets packets = readPackets(movie);
    ASSERT_GE(packets.bitmaps.size(), 2u);
    ASSERT_EQ(packets.width, kW);
    ASSERT_EQ(packets.height, kH);
    auto argbAt = [&](int x, int y) {
        const uint8_t* p = &packets.bitmaps[0][(static_cast<size_t>(y) * kW + x) * 4];
        return uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    EXPECT_EQ(argbAt(5, 5), 0x204060u);
    EXPECT_EQ(argbAt(100 + 30, 80 + 20), 0xE04020u);  // the window, top row first
}
