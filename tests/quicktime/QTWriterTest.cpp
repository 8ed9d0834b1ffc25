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
#include "platform/foundation/PixelFormats.h"
#include "platform/quicktime/ComponentImageCodec.h"
#include "platform/quicktime/MacMemory.h"
#include "tests/support/Held.h"
#include "tests/support/HeldHandle.h"
#include "tests/support/SystemLogCapture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qttest;
using OstrelTest::Held;

namespace {

// Shared frame size. Both sides are even, which the H.264 and MPEG-4 cases need: the error test
// below shows sessions being refused for a width of 63 or a height of 47. Row bytes for BGRA are W
// * 4 = 256.
constexpr int W = 64;
constexpr int H = 48;

// Packs four characters with the first in the highest byte, so "avc1" gives 0x61766331. The string
// must have at least four characters, and a trailing space counts, as in "rle ".
OSType fourCC(const char* s)
{
    // Going through uint8_t first keeps a character above 0x7F from being sign extended and
    // spilling ones into the higher bytes.
    return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
           OSType(uint8_t(s[3]));
}

// Row-vector layout: translation sits in the third row, as the flip matrix in
// FloatMatrixBecomesFixedPoint shows.
float kIdentity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// The cast gives null if the writer makes another kind of track, and callers use the result
// unchecked. They don't release it and use it only while the writer is held.
QTICMVideoTrack* videoTrack(QTWriter& writer, unsigned long codec, unsigned long quality = codecNormalQuality,
                            long keyFrameInterval = 10, OSType pixelFormat = k32BGRAPixelFormat)
{
    return dynamic_cast<QTICMVideoTrack*>(
        writer.createVideoTrack(tagVyrRect{0, 0, W, H}, pixelFormat, 4, kIdentity, codec, quality, keyFrameInterval));
}

// Here first picks the test pictures, not the display time. No time is passed, so the track places
// each frame after the durations it has already been given. With the default duration, a frame
// lasts 1000/30000 s, or 1/30 s.
void writeFrames(QTICMVideoTrack* track, int first, int count, long duration = 1000)
{
    for (int i = first; i < first + count; ++i) {
        // The deleter releases the buffer also when the write throws, which the full disk test
        // relies on.
        std::unique_ptr<CVPixelBuffer, void (*)(CVPixelBufferRef)> b(
            pixelBuffer(testFrame(W, H, i), W, H, k32BGRAPixelFormat), CVPixelBufferRelease);
        track->compressAndWriteCVPixelBuffer(b.get(), duration);
    }
}

// The order matters: the flush brings frames still held by the compression session into the media,
// so that the track lengths are compared on complete data, and the movie is finalized last, once
// its tracks have their edits.
void finish(QTWriter& writer)
{
    writer.flushTrackDataToDisk();
    writer.finalizeTracksWithShortestTrackMediaDuration();
    writer.finalizeMovie();
}

// One codec to run through the shared test. ffmpegName is both the name ffprobe must report and
// the suffix of the test name; type could not serve for that, since "rle " contains a space.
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
        // The inner scope lets go of the writer before the file is probed, so the tools read a
        // finished movie.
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
    // 30 frames of 1000 units at 30000 per second make exactly one second.
    EXPECT_NEAR(1.0, std::atof(streams[0]["duration"].c_str()), 1e-6);

    std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(30u, packets.size());
    std::vector<int64_t> pts;
    for (auto& p : packets)
        pts.push_back(p.pts);
    // Packets come in file order, which is decoding order, so reordered H.264 frames have to be
    // sorted before their times can be compared with 0, 1000, 2000 and so on.
    std::sort(pts.begin(), pts.end());
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(int64_t(i) * 1000, pts[size_t(i)]) << i;
    // Decoding has to be able to start at the first sample.
    EXPECT_TRUE(packets[0].key);
    // Only H.264 reorders frames: its samples carry display offsets.
    bool reordered = std::any_of(packets.begin(), packets.end(), [](auto& p) { return p.pts != p.dts; });
    EXPECT_EQ(type == kH264CodecType, reordered);

    auto frames = decodeFrames(path, W, H);
    ASSERT_EQ(30u, frames.size());
    for (int i = 0; i < 30; ++i) {
        // Comparing frame i with test picture i checks the order as well as the colours. Lossless
        // codecs must match exactly, while the others may differ by an error below 6.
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

// A frame whose display time was registered becomes a key frame, also with
// codecs that choose their key frames themselves; the time stays registered.
TEST(QTICMVideoTrack, RegisteredDisplayTimeGivesAKeyFrame)
{
    // One codec that reorders frames and one that does not.
    for (unsigned long codec : {kH264CodecType, kAnimationCodecType}) {
        TempDir dir;
        std::string path = dir.file("key.mov");
        {
            Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
            // An interval of 100 is longer than the 20 frames written, so the interval itself asks
            // for no second key frame.
            QTICMVideoTrack* track = videoTrack(*writer.get(), codec, codecNormalQuality, 100);
            // The time is in media units: frame 13 starts at 13 * 1000.
            track->addTimeToForceKeyFrame(13000);
            writer->start();
            writeFrames(track, 0, 20);
            finish(*writer.get());
        }
        int keys = 0;
        bool forced = false;
        for (const ProbedPacket& p : probePackets(path)) {
            keys += p.key;
            // Looking at the time as well as the flag proves that the key frame sits at the
            // registered time and not just somewhere in the movie.
            forced |= p.key && p.pts == 13000;
        }
        EXPECT_TRUE(forced) << codec;
        // The two are the opening frame and the forced one. A higher count would mean that the
        // forced time had spilled over to neighbouring frames.
        EXPECT_EQ(2, keys) << codec;
    }
}

// The screen codec takes BGRA pixels as they are, told that they are byte
// swapped; its own decompressor gives the frames back exactly.
TEST(QTICMVideoTrack, ScreenCodecMovieDecodesExactlyThroughItsDecompressor)
{
    // Both components must be registered before use: the encoder for the compression session, the
    // decoder for OpenADefaultComponent below.
    VyrCRegisterEncoderComponent();
    VyrCRegisterDecoderComponent();
    TempDir dir;
    std::string path = dir.file("vyrc.mov");
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        // With a key frame interval of 5, frames 0 and 5 of the eight are key frames, which the
        // decoding loop checks.
        QTICMVideoTrack* track = videoTrack(*writer.get(), FourCC("vyrc"), codecLosslessQuality, 5);
        EXPECT_TRUE(track->sourceByteSwapped());
        writer->start();
        for (int i = 0; i < 8; ++i) {
            std::vector<uint8_t> pixels = testFrame(W, H, i);
            Held<VyrImage> image(new VyrImage(W, H, k32BGRAPixelFormat, 4, pixels.data()));
            track->compressAndWriteVyrImage(image.get(), 1000);
        }
        finish(*writer.get());
    }
    EXPECT_EQ("vyrc", probeStreams(path).at(0)["codec_tag_string"]);
    std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(8u, packets.size());
    // The whole file is loaded because each packet's pos is an offset from the start of the file,
    // so the sample data can be handed to the decompressor in place.
    std::vector<uint8_t> file = readBytes(path);

    ComponentInstance decoder = nullptr;
    ASSERT_EQ(noErr, OpenADefaultComponent(decompressorComponentType, FourCC("vyrc"), &decoder));
    // The cleared handle leaves the fields not set below at zero. It has to outlive the loop,
    // since the parameters of each frame point to it.
    const OstrelTest::HeldHandle<Handle> desc(NewHandleClear(sizeof(ImageDescription)));
    auto* d = reinterpret_cast<ImageDescription*>(*desc);
    d->idSize = sizeof(ImageDescription);
    d->cType = FourCC("vyrc");
    d->width = W;
    d->height = H;
    d->depth = 32;
    CodecCapabilities caps{};
    CodecDecompressParams pre{};
    pre.imageDescription = reinterpret_cast<ImageDescriptionHandle>(desc.get());
    pre.capabilities = &caps;
    // The decompressor is prepared once, before the first band; the loop then feeds it the frames
    // in file order.
    ASSERT_EQ(noErr, ImageCodecPreDecompress(decoder, &pre));
    // One picture buffer serves all eight frames, so what the previous frame drew is still there
    // when a frame that is not a key frame is decoded.
    std::vector<uint8_t> picture(size_t(W) * H * 4);
    for (int i = 0; i < 8; ++i) {
        const ProbedPacket& p = packets[size_t(i)];
        EXPECT_EQ(i % 5 == 0, p.key) << i;
        // The description is shared, so its data size has to follow each packet.
        d->dataSize = int32_t(p.size);
        CodecDecompressParams dp{};
        dp.imageDescription = reinterpret_cast<ImageDescriptionHandle>(desc.get());
        dp.data = reinterpret_cast<Ptr>(&file[size_t(p.pos)]);
        dp.bufferSize = int32_t(p.size);
        dp.frameNumber = i;
        dp.capabilities = &caps;
        dp.dstPixMap.baseAddr = reinterpret_cast<Ptr>(picture.data());
        dp.dstPixMap.rowBytes = W * 4;
        // A Rect is given as top, left, bottom, right, hence H before W.
        dp.dstPixMap.bounds = Rect{0, 0, H, W};
        dp.dstPixMap.pixelSize = 32;
        dp.dstRect = dp.dstPixMap.bounds;
        ASSERT_EQ(noErr, ImageCodecBandDecompress(decoder, &dp)) << i;
        // The decompressor gives alpha, red, green, blue.
        std::vector<uint8_t> expected = testFrame(W, H, i);
        // Reversing the four bytes of each pixel turns blue, green, red, alpha into alpha, red,
        // green, blue: bytes 0 and 3 change places, then 1 and 2.
        for (size_t px = 0; px < expected.size(); px += 4) {
            std::swap(expected[px], expected[px + 3]);
            std::swap(expected[px + 1], expected[px + 2]);
        }
        EXPECT_EQ(expected, picture) << i;
    }
    CloseComponent(decoder);
}

// Frames between a flush and the next unpause are dropped with a message;
// the display time still moves on by their durations.
TEST(QTICMVideoTrack, FramesAfterAFlushAreDroppedUntilTheUnpause)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("drop.mov"), W, H, false, nullptr));
    QTICMVideoTrack* track = videoTrack(*writer.get(), kAnimationCodecType);
    writer->start();
    writeFrames(track, 0, 3);
    // This flush ends the compression session, and no unpause follows before the next two frames
    // arrive.
    writer->flushTrackDataToDisk();
    {
        OstrelTest::SystemLogCapture log;
        writeFrames(track, 3, 2);
        // Comparing the whole list requires one message per dropped frame and no other line.
        EXPECT_EQ(log.lines(), std::vector<std::string>(2, "*** m_compressionSessionCompleted, discarding encode "
                                                           "frame so we don't crash"));
    }
    // Five frames of 1000 each moved the time on, although the media holds only three samples.
    // Keeping the time going leaves later frames at their proper place.
    EXPECT_EQ(5000, track->nextDisplayTime());
    EXPECT_EQ(3, GetMediaSampleCount(track->media()));
    // The pause and unpause pair makes the track take frames again. The next frame must be flushed
    // before it can be counted.
    writer->pauseTracksWithShortestTrackMediaDuration();
    writer->unpauseTracks();
    writeFrames(track, 5, 1);
    writer->flushTrackDataToDisk();
    EXPECT_EQ(4, GetMediaSampleCount(track->media()));
}

// Times in another time scale are converted to the media's, with a warning.
TEST(QTICMVideoTrack, FramesInAnotherTimeScaleAreConverted)
{
    TempDir dir;
    std::string path = dir.file("scale.mov");
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTICMVideoTrack* track = videoTrack(*writer.get(), kAnimationCodecType);
        writer->start();
        OstrelTest::SystemLogCapture log;
        for (int i = 0; i < 3; ++i) {
            CVPixelBufferRef b = pixelBuffer(testFrame(W, H, i), W, H, k32BGRAPixelFormat);
            // Frame i starts at i * 20 in units of 1/600 s. The factor to the media's scale is
            // 30000 / 600 = 50, so a duration of 20 becomes 1000 and the third frame's start of 40
            // becomes 2000.
            track->writeICMFrame(b, i * 20, 20, 600, 3, nullptr);
            CVPixelBufferRelease(b);
        }
        // The warning comes once for each frame, not once for the track.
        EXPECT_EQ(3u, log.count("WARNING: Converting time scale from 600 to 30000 in QTICMVideotrack"));
        finish(*writer.get());
    }
    std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(3u, packets.size());
    EXPECT_EQ(2000, packets[2].pts);
    EXPECT_EQ(1000, packets[2].duration);
}

TEST(QTICMVideoTrack, FloatMatrixBecomesFixedPoint)
{
    MatrixRecord m = QTICMVideoTrack::matrixFromFloats(kIdentity);
    // The first two columns are 16.16 fixed point, where one is 0x10000. The third column is 2.30,
    // where one is 0x40000000.
    int32_t expected[3][3] = {{0x10000, 0, 0}, {0, 0x10000, 0}, {0, 0, 0x40000000}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(expected[r][c], m.matrix[r][c]);
    // A vertical flip: the negative scale checks the sign, and 48 in the third row checks that the
    // translation is converted as 16.16 too.
    float flip[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 48, 1}};
    m = QTICMVideoTrack::matrixFromFloats(flip);
    EXPECT_EQ(int32_t(0xFFFF0000), m.matrix[1][1]);
    EXPECT_EQ(48 << 16, m.matrix[2][1]);
    // 16.16 ends just below 32768, so 40000 does not fit. The conversion must stop at the largest
    // or smallest value and not wrap round to the other sign.
    float huge[3][3] = {{40000, 0, 0}, {0, -40000, 0}, {0, 0, 1}};
    m = QTICMVideoTrack::matrixFromFloats(huge);
    EXPECT_EQ(0x7FFFFFFF, m.matrix[0][0]);
    EXPECT_EQ(INT32_MIN, m.matrix[1][1]);
}

// Encoders that cannot be opened give the session's error before anything
// is recorded.
TEST(QTICMVideoTrack, SessionsThatCannotBeMadeGiveTheirErrors)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("bad.mov"), W, H, false, nullptr));
    struct Case {
        tagVyrRect rect;
        OSType codec;
        int code;
    } cases[] = {{{0, 0, 63, 48}, OSType(kH264CodecType), codecParameterErr},
                 {{0, 0, 64, 47}, FourCC("mp4v"), codecParameterErr},
                 {{0, 0, 64, 48}, FourCC("none"), noCodecErr}};
    for (const Case& c : cases) {
        try {
            writer->createVideoTrack(c.rect, k32BGRAPixelFormat, 4, kIdentity, c.codec, codecNormalQuality, 10);
            ADD_FAILURE() << "no failure for " << c.codec;
        } catch (const SetupException& e) {
            EXPECT_EQ("ICMCompressionSessionCreate error", e.message());
            EXPECT_EQ(c.code, e.code());
        }
    }
    // Odd sizes are fine for the lossless animation codec.
    EXPECT_NO_THROW(writer->createVideoTrack(tagVyrRect{0, 0, 63, 47}, k32BGRAPixelFormat, 4, kIdentity,
                                             kAnimationCodecType, 1024, 10));
    // Four bytes that are no atom container, for the overload that takes compression settings.
    // They are rejected with a message of their own, before any session error.
    const OstrelTest::HeldHandle<Handle> settings(NewHandle(4));
    try {
        writer->createVideoTrack(tagVyrRect{0, 0, W, H}, reinterpret_cast<QTAtomContainer>(settings.get()));
        ADD_FAILURE();
    } catch (const SetupException& e) {
        EXPECT_EQ("Invalid QTAtomContainer specified!", e.message());
    }
}

// A gamma set on the track travels with each frame into the description.
TEST(QTICMVideoTrack, GammaGoesIntoTheImageDescription)
{
    TempDir dir;
    std::string path = dir.file("gamma.mov");
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTICMVideoTrack* track = videoTrack(*writer.get(), kAnimationCodecType);
        track->setInputCVPixelBufferGamma(2.2f);
        writer->start();
        writeFrames(track, 0, 2);
        finish(*writer.get());
    }
    std::vector<uint8_t> file = readBytes(path);
    // The atom as it stands in the file, big-endian: a size of 12, the type, then the gamma as
    // 16.16. 2.2 * 65536 is 144179.2, cut to 0x00023333.
    const uint8_t gama[] = {0, 0, 0, 12, 'g', 'a', 'm', 'a', 0x00, 0x02, 0x33, 0x33};
    // A search over the raw bytes finds the atom without parsing the movie's structure.
    EXPECT_NE(file.end(), std::search(file.begin(), file.end(), std::begin(gama), std::end(gama)));
    EXPECT_EQ(2u, decodeFrames(path, W, H).size());
}

// A length the media cannot give is tried again a bounded number of times.
TEST(QTICMVideoTrack, RefusedInsertionIsRetriedABoundedNumberOfTimes)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("insert.mov"), W, H, false, nullptr));
    QTICMVideoTrack* track = videoTrack(*writer.get(), kAnimationCodecType);
    writer->start();
    writeFrames(track, 0, 3);
    // The three frames must be in the media first, so that the insertion is refused for its length
    // and not for lack of samples.
    track->flushTrackDataToDisk();
    OstrelTest::SystemLogCapture log;
    // One hour is asked of a medium that holds a tenth of a second.
    EXPECT_THROW(track->insertMediaIntoTrackWithDuration(TimeRecord{3600, 1, nullptr}), VyrException);
    EXPECT_EQ(size_t(QTICMVideoTrack::kMaxInsertRetries), log.count("trying again"));
    // The refused attempts must leave no partial edit behind.
    EXPECT_EQ(0, GetTrackDuration(track->track()));
}

// A full disk fails the write that cannot land; what was written before
// stays readable.
TEST(QTICMVideoTrack, FullDiskFailsTheNextWriteAndKeepsEarlierFrames)
{
    TempDir dir;
    std::string path = dir.file("full.mov");
    int written = 0;
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        // An interval of 1 makes each frame a key frame, so the samples don't shrink to small
        // differences and the file grows to the limit within the 100 tries.
        QTICMVideoTrack* track = videoTrack(*writer.get(), kAnimationCodecType, 1024, 1);
        writer->start();
        bool failed = false;
        {
            // The limit has a scope of its own that closes before finish, which still has to write
            // to the file.
            FileSizeLimit limit(40000);
            for (int i = 0; i < 100 && !failed; ++i) {
                try {
                    writeFrames(track, i, 1);
                    // Counted only once the write has returned, so the frame that failed is not
                    // included and written is an upper bound for what can be decoded.
                    ++written;
                } catch (const VyrException& e) {
                    failed = true;
                    EXPECT_NE(std::string::npos, std::string(e.what()).find("AddMediaSampleFromEncodedFrame"));
                }
            }
        }
        ASSERT_TRUE(failed);
        // The movie is finalized after the failure; this is what makes the earlier samples
        // readable.
        finish(*writer.get());
    }
    size_t frames = decodeFrames(path, W, H).size();
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, size_t(written));
}

// ---- the writer ------------------------------------------------------------

TEST(QTWriter, WithoutTracksTheShortestIsTheLargestValueAndTheMovieIsStillWritten)
{
    TempDir dir;
    std::string path = dir.file("empty.mov");
    {
        // The temporary stream is closed at the end of this statement, so the old content is on
        // disk before the writer opens the same path.
        std::ofstream(path) << "an older file";
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        TimeRecord r = writer->getShortestTrackTimeRecord();
        // The largest value means that no track limits the length. Code that uses this record has
        // to expect it and not take it for a real duration.
        EXPECT_EQ(0x7FFFFFFF, r.value);
        EXPECT_EQ(GetMovieTimeScale(writer->movie()), r.scale);
        writer->pauseTracksWithShortestTrackMediaDuration();
        finish(*writer.get());
    }
    // Searching for "rror" catches both "Error" and "error".
    EXPECT_EQ(std::string::npos, run("ffprobe -v error -show_format '" + path + "'", true).find("rror"));
    std::vector<uint8_t> bytes = readBytes(path);
    EXPECT_EQ(std::string::npos, std::string(bytes.begin(), bytes.end()).find("an older file"));
}

TEST(QTWriter, NumbersVideoAndOtherTracksApart)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("numbers.mov"), W, H, false, nullptr));
    MovieTrack* v0 = videoTrack(*writer.get(), kAnimationCodecType);
    MovieTrack* a0 = writer->createAudioTrack(1, 8000, 16, kAudioFormatLinearPCM);
    MovieTrack* a1 = writer->createAudioTrack(1, 8000, 16, kAudioFormatLinearPCM);
    MovieTrack* v1 = videoTrack(*writer.get(), kAnimationCodecType);
    // Video and audio tracks each count from 0 in order of creation, so the second video track
    // gets 1 although two audio tracks were made in between.
    EXPECT_EQ(0u, v0->trackNumber());
    EXPECT_EQ(0u, a0->trackNumber());
    EXPECT_EQ(1u, a1->trackNumber());
    EXPECT_EQ(1u, v1->trackNumber());
}

// Describes 16-bit signed mono PCM at 8000 Hz, with one frame of 2 bytes per packet. The caller
// owns the handle and has to dispose of it.
SoundDescriptionHandle pcm8k()
{
    AudioStreamBasicDescription f{
        8000, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 2, 1, 2, 1, 16, 0};
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(noErr, QTSoundDescriptionCreate(&f, nullptr, 0, nullptr, 0,
                                              kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &sd));
    return sd;
}

// Ten seconds of video and nine and a half of audio: a pause puts nine and
// a half into both; a track that received nothing cuts nothing.
TEST(QTWriter, PausesAndFinalizesEvenOutToTheShortestTrackWithData)
{
    TempDir dir;
    std::string path = dir.file("even.mov");
    {
        // This writer also keeps a recovery file, which is read back at the end of the test.
        Held<QTWriter> writer(new QTWriter(path, W, H, true, dir.file("even.bif").c_str()));
        QTICMVideoTrack* video = videoTrack(*writer.get(), kAnimationCodecType, 1024, 1);
        AudioTrack* audio = writer->createAudioTrack(1, 8000, 16, kAudioFormatLinearPCM);
        AudioTrack* silent = writer->createAudioTrack(1, 8000, 16, kAudioFormatLinearPCM);
        const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(pcm8k());
        writer->start();
        writeFrames(video, 0, 10, 30000);
        // 76000 samples at 8000 per second are 9.5 seconds. writeBuffer takes the length in bytes,
        // hence the factor of 2.
        std::vector<short> samples(76000, 100);
        audio->writeBuffer(samples.data(), int(samples.size() * 2), sd);
        writer->flushTrackDataToDisk();
        writer->pauseTracksWithShortestTrackMediaDuration();
        // Track durations are in the movie's time scale of 600, so 9.5 s gives 5700. The cut falls
        // in the middle of the tenth video frame, which is kept because it shows for exactly half
        // its period.
        EXPECT_EQ(5700, GetTrackDuration(video->track()));
        EXPECT_EQ(5700, GetTrackDuration(dynamic_cast<QTAudioTrack*>(audio)->track()));
        // The empty track stays at zero without pulling the shortest length down to zero for the
        // others.
        EXPECT_EQ(0, GetTrackDuration(dynamic_cast<QTAudioTrack*>(silent)->track()));
        writer->unpauseTracks();
        // Only video arrives after the pause. The final length is 9.5 + 1 = 10.5 s, so audio that
        // got nothing new in this stretch does not cut it.
        writeFrames(video, 10, 1, 30000);
        finish(*writer.get());
    }
    EXPECT_NEAR(10.5, streamDuration(path, "v:0"), 1e-6);
    RecoveryFile recovery = walkRecovery(readBytes(dir.file("even.bif")));
    size_t videoRecords = 0;
    for (const RecoveryRecord& r : recovery.records)
        videoRecords += r.label == "QTVS";
    // Ten video records from before the pause and one after it: the recovery file lists the
    // samples written, regardless of how the edits cut them.
    EXPECT_EQ(11u, videoRecords);
}

// A pause that ends inside a frame keeps it when it shows for half a frame
// period or more, and leaves it out otherwise: the period is the shortest
// frame before it (or its own length when it comes first).
TEST(QTICMVideoTrack, PauseEditsLeaveOutFramesShownForLessThanHalfAPeriod)
{
    // Maps each frame's start to its duration. The lengths are uneven so that the shortest earlier
    // frame differs from the frame being cut.
    const std::map<long long, long long> frames = {{0, 1000}, {1000, 2000}, {3000, 1000}, {4000, 300}};
    struct Case {
        // At 1499 the second frame has shown for 499, less than half of the 1000 before it, so the
        // edit falls back to 1000; at 1500 it has shown for 500 and stays. At 4300 the last frame
        // shows for 300 of the 500 needed and goes. 9000 lies past the end and gives the same
        // 4000.
        long long asked, ends;
    } cases[] = {{0, 0},       {400, 0},     {500, 500},   {1000, 1000}, {1499, 1000}, {1500, 1500}, {2600, 2600},
                 {3000, 3000}, {3400, 3000}, {3700, 3700}, {4000, 4000}, {4300, 4000}, {9000, 4000}};
    for (const Case& c : cases)
        EXPECT_EQ(c.ends, QTICMVideoTrack::pauseEditEnd(frames, c.asked)) << c.asked;
    // The first frame is measured by its own length: 200 is at least half of 300, so it stays.
    EXPECT_EQ(200, QTICMVideoTrack::pauseEditEnd({{0, 300}}, 200));
    // Frames no longer kept still give the period.
    EXPECT_EQ(0, QTICMVideoTrack::pauseEditEnd({{0, 300}}, 200, 1000));
    // The third argument is the shortest period known from frames no longer in the map. With 500
    // the last frame needs only 250 and its 300 suffices, where the table above cuts it. With no
    // frames at all, the asked time is returned as it is.
    EXPECT_EQ(4300, QTICMVideoTrack::pauseEditEnd(frames, 4300, 500));
    EXPECT_EQ(100, QTICMVideoTrack::pauseEditEnd({}, 100));
}

// Frames every 1/30 s and a pause cut 0.4 of a frame into one: the frame is
// left out of the edit, so ffmpeg, which puts the frames on the 1/30 s grid,
// never sees two frames at one time across the pause.
TEST(QTWriter, PauseInsideAFrameKeepsFrameTimesApartAcrossIt)
{
    TempDir dir;
    std::string path = dir.file("cut.mov");
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTICMVideoTrack* track = videoTrack(*writer.get(), FourCC("mp4v"));
        writer->start();
        // Gives each frame an explicit time on an unbroken clock, so frame 48 arrives at 48000
        // although the pause cuts the movie earlier.
        auto write = [&](int first, int count) {
            for (int i = first; i < first + count; ++i) {
                CVPixelBufferRef b = pixelBuffer(testFrame(W, H, i), W, H, k32BGRAPixelFormat);
                track->writeICMFrame(b, i * 1000, 1000, 30000, 3, nullptr);
                CVPixelBufferRelease(b);
            }
        };
        write(0, 48);
        writer->flushTrackDataToDisk();
        // Frame 46 starts at 46000 and would show for 400 of its 1000 units, less than half, so
        // the edit ends at 46000. Keeping it would put the next frame only 0.4 of a period later.
        writer->pauseTracksWithDuration(TimeRecord{46400, 30000, nullptr});
        writer->unpauseTracks();
        write(48, 10);
        finish(*writer.get());
    }
    // With errors as the only output, an empty result means that ffmpeg raised no complaint about
    // frame times.
    EXPECT_EQ("", run("ffmpeg -v error -i '" + path + "' -f null -", true));
    // 46 frames before the pause and 10 after it make 56.
    EXPECT_NEAR(56.0 / 30.0, streamDuration(path, "v:0"), 1e-6);
}

}  // namespace
