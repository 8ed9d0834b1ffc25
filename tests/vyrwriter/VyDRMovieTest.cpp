// Own-format movies through the real movie layer: written by the writer, read
// back by our decoder and by ffprobe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "VyrWriter/Source/DeltaRLEStrategy.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/QuickTime/MovieTrack.h"
#include "VyrWriter/Source/VyDRQTWriter.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "foundation/SetupException.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"

namespace {

using OstrelTest::TempDir;

using OstrelTest::run;

// One parameter row. `type` both selects the strategy, 2 for plain run-length and otherwise the
// zlib variant, and is the compression type the decoder must report for each sample.
struct MovieCase {
    const char* name;
    int type;
    uint32_t pixelFormat;
};

class VyDRMovie : public ::testing::TestWithParam<MovieCase> {};

// Random frames with random changed rectangles: every frame read back equals
// the frame written inside the channels the mask keeps.
TEST_P(VyDRMovie, RandomFramesRoundTrip)
{
    const MovieCase& tc = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/screen.mov";
    // The seed depends just on the parameters, for example 2 * 1000 + 32 = 2032 for the
    // alpha-first run-length case, so a failing case repeats with the same frames.
    std::mt19937 rng(tc.type * 1000 + tc.pixelFormat % 97);
    tagVyrImageFormat format{37, 23, tc.pixelFormat, 4};
    VyrImage frame(&format);
    for (size_t i = 0; i < frame.byteCount(); ++i)
        frame.pixels()[i] = uint8_t(rng());

    // Key frames 30 apart in frames 0 to 64 fall on 0, 30 and 60, which is where the count of 3 at
    // the end comes from. Changing this number or the key frame rate changes that count.
    const int kFrames = 65;
    std::vector<std::vector<uint8_t>> written;
    std::vector<long long> durations;
    {
        // The writer lives in its own block, so the movie is closed and the writer destroyed
        // before the reader opens the path.
        VyDRQTWriter writer(nullptr);
        // The cast gives both branches of the conditional the common base pointer type.
        writer.setCompressionStrategy(tc.type == 2 ? static_cast<CompressionStrategy*>(DeltaRLEStrategy::create())
                                                   : DeltaRLEZlibStrategy::create());
        writer.setKeyFrameRate(30);
        writer.openFile(path);
        writer.writeHeader(&format);
        for (int n = 0; n < kFrames; ++n) {
            // The first frame's content reaches the movie as one changed rectangle.
            std::vector<CGRect> rects;
            if (n == 0)
                rects.push_back(CGRectMake(0, 0, 37, 23));
            // From frame 1 on there are 0 to 4 rectangles, so frames without any change are
            // written too.
            const int count = n == 0 ? 0 : int(rng() % 5);
            for (int r = 0; r < count; ++r) {
                // x runs from -4 to 40 and y from -4 to 25 in a 37 x 23 frame, so rectangles may
                // cross an edge or lie wholly outside, as with x = 40.
                const int x = int(rng() % 45) - 4, y = int(rng() % 30) - 4;
                const int w = 1 + int(rng() % 20), h = 1 + int(rng() % 12);
                // The half-pixel offset makes the origin fractional while the changed pixels still
                // start at x. For x = 3 and w = 5 the rectangle starts at 3.5 but pixels 3 to 7
                // change, so the round trip holds only if the writer still covers pixel 3.
                rects.push_back(CGRectMake(float(x) + 0.5f, float(y), float(w), float(h)));
                // Change pixels only inside the part of the rectangle that lies in the frame.
                const int style = int(rng() % 3);
                const uint32_t colour = rng();
                // The bounds are clipped to the frame, which keeps the writes inside the buffer. A
                // rectangle wholly outside gives an empty loop and is still passed to the writer.
                for (int yy = std::max(y, 0); yy < std::min(y + h, 23); ++yy)
                    for (int xx = std::max(x, 0); xx < std::min(x + w, 37); ++xx) {
                        // Style 0 gives one solid colour, style 1 noise without useful runs, and
                        // style 2 short runs: columns 0 to 2 share a value, columns 3 to 5 the
                        // next, so the encoder meets long, absent and short runs.
                        uint32_t v = style == 0 ? colour : style == 1 ? uint32_t(rng()) : colour ^ uint32_t(xx / 3);
                        // The offset assumes rows of exactly 37 pixels with 4 bytes each and no
                        // padding.
                        std::memcpy(frame.pixels() + (size_t(yy) * 37 + size_t(xx)) * 4, &v, 4);
                    }
            }
            const unsigned long ticks = 1 + rng() % 3;
            writer.writeFrame(ticks, 10.0f, &frame, unsigned(rects.size()), rects.data(), nullptr, CGRectZero, 0);
            // A copy is needed because the same frame buffer is changed again in the next round.
            written.emplace_back(frame.pixels(), frame.pixels() + frame.byteCount());
            // At 10 frames per second one tick is 30000 / 10 = 3000 media units, so the durations
            // are 3000, 6000 or 9000.
            durations.push_back((long long)ticks * 3000);
        }
        writer.closeFile();
    }

    auto reader = vydr::MovieReader::open(path);
    EXPECT_EQ(reader->width(), 37u);
    EXPECT_EQ(reader->height(), 23u);
    EXPECT_EQ(reader->pixelFormat(), tc.pixelFormat);
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    // Pixels are loaded as little-endian words, so BGRA has its alpha in the top byte and the
    // alpha-first format in the lowest. The mask drops that byte, since alpha is not expected to
    // survive the round trip.
    const uint32_t keep = tc.pixelFormat == k32BGRAPixelFormat ? 0x00FFFFFFu : 0xFFFFFF00u;
    vydr::MovieSample sample;
    int index = 0, keys = 0;
    while (reader->next(&sample)) {
        // Stops before a surplus sample could index past the end of `written` and `durations`.
        ASSERT_LT(index, kFrames);
        vydr::SampleInfo info;
        // The decoder returns an error text, empty on success. Samples go through one decoder in
        // movie order because a delta frame builds on the picture left by the earlier ones.
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size(), &info), "") << "sample " << index;
        EXPECT_EQ(info.compressionType, tc.type);
        EXPECT_EQ(sample.duration, durations[size_t(index)]);
        keys += info.keyFrame;
        // The key flag stored by the movie container must agree with the one inside the sample
        // data.
        EXPECT_EQ(sample.keyFrame, info.keyFrame);
        for (size_t p = 0; p < written[size_t(index)].size(); p += 4) {
            uint32_t want, got;
            std::memcpy(&want, written[size_t(index)].data() + p, 4);
            std::memcpy(&got, decoder.frame().data() + p, 4);
            ASSERT_EQ(got & keep, want & keep) << "frame " << index << " pixel " << p / 4;
        }
        ++index;
    }
    // Without this check a movie that ends early would pass, as the loop compares just the samples
    // it is given.
    EXPECT_EQ(index, kFrames);
    EXPECT_EQ(keys, 3);
}

INSTANTIATE_TEST_SUITE_P(Types, VyDRMovie,
                         ::testing::Values(MovieCase{"RunLengthBGRA", 2, k32BGRAPixelFormat},
                                           MovieCase{"ZlibBGRA", 3, k32BGRAPixelFormat},
                                           MovieCase{"RunLengthAlphaFirst", 2, 32}, MovieCase{"ZlibAlphaFirst", 3, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

// ffprobe sees one 'VyDR' track with the samples and durations written.
TEST(VyDRMovieProbe, FfprobeListsTheTrack)
{
    if (OstrelTest::runWithStatus("ffprobe -version 2>/dev/null", nullptr) != 0)
        GTEST_SKIP() << "ffprobe not installed";
    TempDir dir;
    const std::string path = dir.path() + "/screen.mov";
    tagVyrImageFormat format{64, 48, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    // Seven frames with uneven tick counts, so a duration attached to the wrong sample shows up.
    const unsigned long ticks[] = {1, 2, 1, 3, 1, 1, 2};
    const float rate = 15.0f;
    {
        VyDRQTWriter writer(nullptr);
        writer.openFile(path);
        writer.writeHeader(&format);
        for (unsigned long t : ticks) {
            // Flipping one byte makes each frame differ from the one before. One tick flips byte
            // 40, the first byte of pixel 10; a later one-tick frame flips it back.
            frame.pixels()[t * 40] ^= 0xFF;
            CGRect r = CGRectMake(0, 0, 64, 48);
            writer.writeFrame(t, rate, &frame, 1, &r, nullptr, CGRectZero, 0);
        }
        writer.closeFile();
    }
    const std::string stream = run("ffprobe -v error -select_streams v:0 -show_entries "
                                   "stream=codec_tag_string,width,height,nb_frames,time_base -of default=nw=1 '" +
                                   path + "'");
    EXPECT_NE(stream.find("codec_tag_string=VyDR"), std::string::npos) << stream;
    EXPECT_NE(stream.find("width=64"), std::string::npos) << stream;
    EXPECT_NE(stream.find("height=48"), std::string::npos) << stream;
    EXPECT_NE(stream.find("nb_frames=7"), std::string::npos) << stream;
    // The track's time base is the 30000 units per second in which sample durations are counted.
    EXPECT_NE(stream.find("time_base=1/30000"), std::string::npos) << stream;
    const std::string packets = run("ffprobe -v error -select_streams v:0 -show_entries packet=duration,flags "
                                    "-of csv=p=0 '" +
                                    path + "'");
    std::vector<std::string> expected;
    // Two ticks at 15 frames per second give 2 * 30000 / 15 = 4000 units. Only the first packet
    // carries the key flag K.
    for (size_t i = 0; i < 7; ++i)
        expected.push_back(std::to_string(ticks[i] * 30000 / 15) + (i == 0 ? ",K_" : ",__"));
    std::vector<std::string> lines;
    std::istringstream in(packets);
    // Trailing commas are cut, so "2000,K_," and "2000,K_" compare equal, and blank lines are
    // dropped.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line.substr(0, line.find_last_not_of(",") + 1));
    EXPECT_EQ(lines, expected) << packets;
}

}  // namespace

namespace {

// Audio tracks in the own-format movie: numbered in creation order, and with
// no audio written the shortest segment is empty.
TEST(VyDRMovieAudio, AudioTracksAreNumberedAndFinalized)
{
    TempDir dir;
    tagVyrImageFormat format{32, 16, k32BGRAPixelFormat, 4};
    VyrImage frame(&format);
    VyDRQTWriter writer(nullptr);
    writer.openFile(dir.path() + "/screen.mov");
    writer.writeHeader(&format);
    AudioTrack* a = writer.createAudioTrack(2, 44100, 16, 0);
    AudioTrack* b = writer.createAudioTrack(1, 22050, 16, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The numbers count audio tracks from zero; the video track set up by the header does not take
    // one.
    EXPECT_EQ(a->trackNumber(), 0u);
    EXPECT_EQ(b->trackNumber(), 1u);
    writer.start();
    CGRect r = CGRectMake(0, 0, 32, 16);
    writer.writeFrame(1, 10, &frame, 1, &r, nullptr, CGRectZero, 0);
    writer.flushTrackDataToDisk();
    // The video already holds 1 * 30000 / 10 = 3000 units, a tenth of a second or 60 at scale 600.
    // The expected value is 0 because the audio tracks, which have no data, are the shortest.
    const TimeRecord shortest = writer.getShortestTrackTimeRecord();
    EXPECT_EQ(shortest.value, 0);
    EXPECT_EQ(shortest.scale, 600);
    writer.finalizeTracksWithShortestTrackMediaDuration();
    EXPECT_NO_THROW(writer.closeFile());
}

}  // namespace

namespace {

TEST(VyDRMovieSetup, HeaderFailuresAreSetupExceptions)
{
    tagVyrImageFormat format{32, 16, k32BGRAPixelFormat, 4};
    struct Case {
        std::string path;
        tagVyrImageFormat format;
        const char* message;
    };
    TempDir dir;
    // Each case breaks one thing: a folder that does not exist, a width of zero, and 3 instead of
    // 4 bytes per pixel.
    const Case cases[] = {
        {"/nonexistent-vydr-folder/screen.mov", format, "Unable to create file specifier., errCode = 0"},
        {dir.path() + "/zero.mov", tagVyrImageFormat{0, 16, k32BGRAPixelFormat, 4},
         "Unsupported image format for VyDR movie, errCode = 0"},
        {dir.path() + "/narrow.mov", tagVyrImageFormat{32, 16, k32BGRAPixelFormat, 3},
         "Unsupported image format for VyDR movie, errCode = 0"},
    };
    for (const Case& c : cases) {
        VyDRQTWriter writer(nullptr);
        // Opening stands outside the try block, so a bad path must go unreported here and surface
        // in `writeHeader`. The writer is then destroyed without `closeFile`, which has to work
        // after a failed header.
        writer.openFile(c.path);
        tagVyrImageFormat f = c.format;
        try {
            writer.writeHeader(&f);
            ADD_FAILURE() << c.path << ": no exception";
        } catch (const SetupException& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.code(), 0);
        }
    }
}

}  // namespace
