// Ordinary QuickTime movies: video tracks through compression sessions, the
// writer that steers its tracks, read back with ffprobe and ffmpeg (and the
// screen codec's own decompressor for 'vyrc').
#include "VideoTestSupport.h"

#include "VyrWriter/Source/QuickTime/QTICMVideoTrack.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "VyrWriter/Source/QuickTime/QTWriter.h"
#include "codec/VyrCCodec.h"
#include "foundation/SetupException.h"
#include "foundation/VyrException.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/MacMemory.h"
#include "tests/support/Held.h"

#include <gtest/gtest.h>

using namespace qttest;
using OstrelTest::Held;

namespace {

constexpr OSType kBGRA = FOUR_CHAR_CODE("BGRA");
constexpr unsigned long kAVC1 = FOUR_CHAR_CODE("avc1");
constexpr unsigned long kRLE = FOUR_CHAR_CODE("rle ");
constexpr int W = 64;
constexpr int H = 48;

OSType fourCC(const char* s)
{
    return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
           OSType(uint8_t(s[3]));
}

float kIdentity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

QTICMVideoTrack* videoTrack(QTWriter& writer, unsigned long codec, unsigned long quality = codecNormalQuality,
                            long keyFrameInterval = 10, OSType pixelFormat = kBGRA)
{
    return dynamic_cast<QTICMVideoTrack*>(
        writer.createVideoTrack(tagVyrRect{0, 0, W, H}, pixelFormat, 4, kIdentity, codec, quality, keyFrameInterval));
}

void writeFrames(QTICMVideoTrack* track, int first, int count, long duration = 1000)
{
    for (int i = first; i < first + count; ++i) {
        CVPixelBufferRef b = pixelBuffer(testFrame(W, H, i), W, H, kBGRA);
        track->compressAndWriteCVPixelBuffer(b, duration);
        CVPixelBufferRelease(b);
    }
}

void finish(QTWriter& writer)
{
    writer.flushTrackDataToDisk();
    writer.finalizeTracksWithShortestTrackMediaDuration();
    writer.finalizeMovie();
}

struct CodecCase {
    const char* type;
    const char* ffmpegName;
    bool lossless;
};

class VideoCodecs : public ::testing::TestWithParam<CodecCase> {};

// Each codec's movie decodes to the frames given, in order, at their times.
TEST_P(VideoCodecs, DecodeToTheFramesAtTheirTimes)
{
    const CodecCase c = GetParam();
    TempDir dir;
    std::string path = dir.file("movie.mov");
    OSType type = fourCC(c.type);
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTICMVideoTrack* track = videoTrack(*writer.get(), type);
        writer->start();
        writeFrames(track, 0, 30);
        finish(*writer.get());
    }
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(c.ffmpegName, streams[0]["codec_name"]);
    EXPECT_EQ("30", streams[0]["nb_frames"]);
    EXPECT_NEAR(1.0, std::atof(streams[0]["duration"].c_str()), 1e-6);

    std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(30u, packets.size());
    std::vector<int64_t> pts;
    for (auto& p : packets)
        pts.push_back(p.pts);
    std::sort(pts.begin(), pts.end());
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(int64_t(i) * 1000, pts[size_t(i)]) << i;
    EXPECT_TRUE(packets[0].key);
    // Only H.264 reorders frames: its samples carry display offsets.
    bool reordered = std::any_of(packets.begin(), packets.end(), [](auto& p) { return p.pts != p.dts; });
    EXPECT_EQ(type == kAVC1, reordered);

    auto frames = decodeFrames(path, W, H);
    ASSERT_EQ(30u, frames.size());
    for (int i = 0; i < 30; ++i) {
        double error = colourError(frames[size_t(i)], testFrame(W, H, i));
        if (c.lossless)
            EXPECT_EQ(0.0, error) << i;
        else
            EXPECT_LT(error, 6.0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(QTICMVideoTrack, VideoCodecs,
                         ::testing::Values(CodecCase{"avc1", "h264", false}, CodecCase{"mp4v", "mpeg4", false},
                                           CodecCase{"rle ", "qtrle", true}, CodecCase{"jpeg", "mjpeg", false}),
                         [](const auto& info) { return std::string(info.param.ffmpegName); });

} // namespace
