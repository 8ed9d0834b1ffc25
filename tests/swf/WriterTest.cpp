/*
 * Feeds CSWFWriter generated frames and sound, closes the movie and checks what was written,
 * either tag by tag through readMovie or by letting ffmpeg decode or convert it. Most tests use a
 * fixture that opens a writer on a temporary path; they call add() per frame, optionally follow it
 * with a sound chunk, and then call close(), which finishes the file before reading it back.
 * Expected counts include the tags that the merged controller contributes, so a change to the
 * controller shifts them too. The last test runs the separate swf-controller program instead of
 * the writer.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "swf/SWFWriter.h"
#include "tests/support/Command.h"
#include "tests/support/TempDir.h"
#include "tests/swf/SwfTestSupport.h"

using namespace SwfTest;

namespace {

const int kWidth = 64;
const int kHeight = 48;

// A BGRA frame, bottom row first, whose pixel at image (x, y) depends on seed.
std::vector<uint8_t> frame(int seed)
{
    std::vector<uint8_t> pixels(kWidth * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Image row 0 is the last row in memory: pixel (0, 0) lies at byte (47 * 64 + 0) * 4 =
            // 12032.
            uint8_t* p = &pixels[((kHeight - 1 - y) * kWidth + x) * 4];
            // At x = 63 this is 252 + seed, so from seed 4 on the cast wraps it past 255. Green
            // peaks at 47 * 5 = 235.
            p[0] = static_cast<uint8_t>(x * 4 + seed);  // B
            p[1] = static_cast<uint8_t>(y * 5);         // G
            p[2] = static_cast<uint8_t>(seed * 40);     // R
            p[3] = 0xFF;
        }
    }
    return pixels;
}

// Paints an image-coordinate box of `pixels` with one colour.
void paint(std::vector<uint8_t>& pixels, int left, int top, int right, int bottom, uint8_t value)
{
    // The right and bottom edges are exclusive, so (4, 4, 10, 10) paints 6 x 6 pixels. Three bytes
    // are set per pixel, which leaves alpha at 0xFF.
    for (int y = top; y < bottom; ++y)
        for (int x = left; x < right; ++x)
            std::memset(&pixels[((kHeight - 1 - y) * kWidth + x) * 4], value, 3);
}

bool exists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

class SwfWriter : public testing::Test {
protected:
    void SetUp() override
    {
        writer.SetOutputFilename(CString(output.c_str()));
        writer.SetAllowResizing(false);
        // A fatal failure here makes googletest skip the test body, so no test runs on a writer
        // that did not open.
        ASSERT_EQ(writer.OpenFile(), 0);
    }
    // Passes on the writer's status: 0 for a frame it took, kLimitReached once the movie can hold
    // no more.
    int add(std::vector<uint8_t>& pixels)
    {
        return writer.ReceiveVideoFrame(pixels.data(), kWidth, kHeight, 4, kWidth * kHeight * 4, 1, nullptr, 0);
    }
    Movie close()
    {
        // EXPECT rather than ASSERT, because a googletest ASSERT can't be used in a function that
        // returns a value. After a failed close the reading still goes on.
        EXPECT_EQ(writer.CloseFile(false), 0);
        return readMovie(output);
    }

    // Declaration order matters: output is initialised from dir, so dir must come first.
    // Destruction runs in reverse, so the writer goes before the folder object.
    OstrelTest::TempDir dir{"swf-writer"};
    std::string output = dir.file("screen.swf");
    CSWFWriter writer;
};

}  // namespace

TEST_F(SwfWriter, OneFrameMovieHasOneFullBitmapAtDepthOneAndTheMergedHeader)
{
    std::vector<uint8_t> f = frame(1);
    EXPECT_EQ(add(f), 0);
    const Movie movie = close();
    // A successful close leaves no working file; a failed one keeps it, as a later test checks.
    EXPECT_FALSE(exists(output + "VidOnly.swf"));
    EXPECT_EQ(movie.header.version, 8);
    // SWF measures in twentieths of a pixel: (48 + 18) * 20 = 1320, which is 18 rows more than the
    // frame itself.
    EXPECT_EQ(movie.header.frame.ymax, (kHeight + 18) * 20);
    EXPECT_EQ(movie.header.frameCount, 1);
    ASSERT_FALSE(movie.tags.empty());
    // Fps, scale mode, bitmap, shape, placement, the merge's four variables
    // and the controller's tags, ShowFrame, End: no sound, no sound head.
    EXPECT_EQ(count(movie, kTagSoundStreamHead2), 0);
    EXPECT_EQ(movie.tags[0].code, kTagDoAction);
    EXPECT_EQ(movie.tags[1].code, kTagDoAction);
    ASSERT_EQ(movie.tags[2].code, kTagDefineBitsLossless2);
    const Bytes& bitmap = movie.tags[2].body;
    EXPECT_EQ(u16(bitmap, 0), 1502);  // the frame's shape takes its id first
    // Byte 2 holds the bitmap format, so the width starts at the odd offset 3.
    EXPECT_EQ(u16(bitmap, 3), kWidth);
    EXPECT_EQ(u16(bitmap, 5), kHeight);
    EXPECT_EQ(movie.tags[3].code, kTagDefineShape3);
    EXPECT_EQ(u16(movie.tags[3].body, 0), 1501);
    ASSERT_EQ(movie.tags[4].code, kTagPlaceObject2);
    // The depth follows one byte of flags.
    EXPECT_EQ(u16(movie.tags[4].body, 1), 1);  // depth
    EXPECT_EQ(count(movie, kTagShowFrame), 1);
    EXPECT_EQ(count(movie, kTagDoAction), 2 + 4 + 1);  // ours, the merge's, the controller's layout
    EXPECT_EQ(count(movie, kTagDefineButton2), 2);     // the controller's play and pause
    // The frame-rate variable: push "nqMovieFPS" and 10, SetVariable, end.
    const Bytes fps = {0x96, 17, 0, 0, 'n', 'q', 'M', 'o', 'v', 'i', 'e', 'F', 'P', 'S', 0, 7, 10, 0, 0, 0, 0x1D, 0};
    // The length 17 is 12 bytes for the string (type, ten letters, terminator) plus 5 for the
    // number (type 7 and a four-byte 10, low byte first).
    EXPECT_EQ(movie.tags[0].body, fps);
}

// A silent movie and one with sound, each converted by a plain ffmpeg command
// line: the sound stream head is there exactly when sound blocks follow it,
// before the first frame's tags.
TEST(SwfWriterSound, TheSoundHeadComesOnlyWithSoundAndBothMoviesConvert)
{
    const OstrelTest::TempDir dir("swf-writer-sound");
    for (const bool withSound : {false, true}) {
        SCOPED_TRACE(withSound ? "with sound" : "silent");
        CSWFWriter movieWriter;
        const std::string path = dir.file(withSound ? "sound.swf" : "silent.swf");
        movieWriter.SetOutputFilename(CString(path.c_str()));
        ASSERT_EQ(movieWriter.OpenFile(), 0);
        // 4410 bytes are 2205 samples of 16 bits, one frame period at 22050 Hz and 10 frames a
        // second. One chunk per frame therefore gives the five blocks counted below.
        std::vector<uint8_t> sound(4410, 0);
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> f = frame(i);
            movieWriter.ReceiveVideoFrame(f.data(), kWidth, kHeight, 4, kWidth * kHeight * 4, 1, nullptr, 0);
            if (withSound)
                movieWriter.AddAudioChunk(sound.data(), 4410);
        }
        ASSERT_EQ(movieWriter.CloseFile(false), 0);
        const Movie movie = readMovie(path);
        ASSERT_FALSE(movie.tags.empty());
        EXPECT_EQ(count(movie, kTagSoundStreamHead2), withSound ? 1 : 0);
        EXPECT_EQ(count(movie, kTagSoundStreamBlock), withSound ? 5 : 0);
        if (withSound) {
            EXPECT_EQ(movie.tags[0].code, kTagSoundStreamHead2);
        }
        const std::string converted = path + ".mp4";
        // With -nostdin ffmpeg does not read the test's own input. A tag it can't follow may only
        // show in the exit status, so that is checked along with the converted file.
        const int status = OstrelTest::runWithStatus("ffmpeg -nostdin -v error -y -i " + OstrelTest::shellQuoted(path) +
                                                         " " + OstrelTest::shellQuoted(converted) + " 2>&1",
                                                     nullptr);
        EXPECT_EQ(status, 0);
        struct stat info {};
        EXPECT_EQ(::stat(converted.c_str(), &info), 0);
        EXPECT_GT(info.st_size, 0);
    }
}

TEST_F(SwfWriter, RepeatsReusesAndCoversFollowTheScreen)
{
    std::vector<uint8_t> a = frame(1);
    std::vector<uint8_t> b = a;
    paint(b, 0, 0, kWidth, kHeight, 0x20);  // covers everything
    std::vector<uint8_t> c = b;
    paint(c, 4, 4, 10, 10, 0x90);  // a small box
    std::vector<uint8_t> d = b;    // the box goes back to b's look
    std::vector<uint8_t> e = c;    // and to c's look again
    add(a);
    add(a);  // identical: only a ShowFrame
    add(b);
    add(c);
    add(d);
    add(e);
    const Movie movie = close();
    EXPECT_EQ(count(movie, kTagShowFrame), 6);
    // a, b, c's box, d's box; e's box is c's bitmap again.
    EXPECT_EQ(count(movie, kTagDefineBitsLossless2), 4);
    // Five shapes for four bitmaps: e's box reuses c's bitmap but still needs a shape of its own.
    EXPECT_EQ(count(movie, kTagDefineShape3) - 4, 5);  // less the controller's four
    // b covers a completely: its placement at depth 1 goes; the boxes only
    // shrink b's region, and each box covers the one before it.
    std::vector<int> removed;
    for (const Tag& t : movie.tags)
        if (t.code == kTagRemoveObject2)
            removed.push_back(u16(t.body, 0));
    // The repeated a takes no depth, so a, b and the boxes of c, d and e sit at depths 1 to 5.
    // Covering a removes 1, d's box removes 3 and e's box removes 4. Depth 2 stays, because the
    // boxes hide only 36 of b's pixels, and 5 is still showing at the end.
    EXPECT_EQ(removed, (std::vector<int>{1, 3, 4}));
}

TEST_F(SwfWriter, SoundBlocksCarryOneFramePeriodPaddedWithSilence)
{
    std::vector<uint8_t> f = frame(1);
    add(f);
    std::vector<uint8_t> full(4410, 0x11);
    writer.AddAudioChunk(full.data(), 4410);
    // The dropped frame gives the second chunk a frame of its own, hence two ShowFrame tags for a
    // single add().
    writer.AddDroppedFrames(1);
    std::vector<uint8_t> shortChunk(100, 0x11);
    // 100 bytes are 50 samples, which leaves 2155 of the block's 2205 to be filled.
    writer.AddAudioChunk(shortChunk.data(), 100);
    const Movie movie = close();
    ASSERT_EQ(movie.tags[0].code, kTagSoundStreamHead2);
    // The last two bytes are the samples per block, low byte first: 0x089D = 2205.
    EXPECT_EQ(movie.tags[0].body, (Bytes{0x0A, 0x1A, 0x9D, 0x08}));
    std::vector<const Tag*> blocks;
    for (const Tag& t : movie.tags)
        if (t.code == kTagSoundStreamBlock)
            blocks.push_back(&t);
    ASSERT_EQ(blocks.size(), 2u);
    // 2205 samples at 3 bits: 2 + 22 + 2204 x 3 bits.
    EXPECT_EQ(blocks[0]->body.size(), (2 + 22 + 2204 * 3 + 7) / 8u);
    // Each block is 830 bytes: 6636 bits rounded up to whole bytes. The short chunk must give the
    // same size as the full one.
    EXPECT_EQ(blocks[1]->body.size(), blocks[0]->body.size());
    // The top two bits hold the ADPCM code size less two, so 1 means 3 bits per sample.
    EXPECT_EQ(blocks[0]->body[0] >> 6, 1);
    EXPECT_EQ(count(movie, kTagShowFrame), 2);
}

TEST_F(SwfWriter, ClosingWithoutFramesFailsAndKeepsTheWorkingFile)
{
    // The cast is needed because 0x80004005 does not fit a positive int, while CloseFile returns a
    // negative one. The failed close still ends the writer, so the second call below has nothing
    // to do and returns 0.
    EXPECT_EQ(writer.CloseFile(false), static_cast<int>(0x80004005));
    EXPECT_TRUE(exists(output + "VidOnly.swf"));
    EXPECT_FALSE(exists(output));
    EXPECT_EQ(writer.CloseFile(false), 0);  // once only
}

TEST(SwfWriterOpen, UnopenedWritersIgnoreFramesAndSayWhy)
{
    OstrelTest::TempDir dir("swf-open");
    CSWFWriter noName;
    EXPECT_EQ(noName.OpenFile(), 123);
    std::vector<uint8_t> f = frame(0);
    // An unopened writer answers 0, the same value as for a frame it took. Only OpenFile's result
    // tells the two apart.
    EXPECT_EQ(noName.ReceiveVideoFrame(f.data(), kWidth, kHeight, 4, 0, 1, nullptr, 0), 0);
    CSWFWriter missingFolder;
    missingFolder.SetOutputFilename(CString((dir.file("none") + "/screen.swf").c_str()));
    EXPECT_EQ(missingFolder.OpenFile(), static_cast<int>(0x80004005));
}

TEST_F(SwfWriter, TheSixteenBitLimitsEndTheMovieCleanly)
{
    std::vector<uint8_t> a = frame(1), b = frame(2);
    add(a);
    // One frame, 65533 dropped ones and the next add() make exactly 65535, the largest count the
    // header's 16-bit field can hold.
    writer.AddDroppedFrames(CSWFWriter::kMaxFrames - 2);
    EXPECT_EQ(add(b), 0);  // the 65535th frame
    // A full movie has not yet reached the limit in this sense: the flag is set by the first frame
    // that is refused.
    EXPECT_FALSE(writer.LimitReached());
    EXPECT_EQ(add(a), CSWFWriter::kLimitReached);
    EXPECT_TRUE(writer.LimitReached());
    // Dropped frames and sound that arrive after the refusal must be ignored too, so the counts
    // below stay at the maximum and no sound block appears.
    writer.AddDroppedFrames(3);
    std::vector<uint8_t> sound(4410);
    writer.AddAudioChunk(sound.data(), 4410);
    const Movie movie = close();
    EXPECT_EQ(movie.header.frameCount, CSWFWriter::kMaxFrames);
    EXPECT_EQ(count(movie, kTagShowFrame), CSWFWriter::kMaxFrames);
    EXPECT_EQ(count(movie, kTagSoundStreamBlock), 0);
}

TEST_F(SwfWriter, CharacterIdsStopBeforeTheyWrap)
{
    std::vector<uint8_t> a = frame(1), b = frame(2);
    add(a);
    // Moves the shared id counter up to 65529 directly, instead of adding tens of thousands of
    // distinct frames. That leaves room for b's shape and bitmap, but the next new frame is
    // refused.
    while (FObjCollection::CurrentId() < 0xFFFF - 6)
        FObjCollection::Increment();
    EXPECT_EQ(add(b), 0);
    EXPECT_EQ(add(a), CSWFWriter::kLimitReached);
    const Movie movie = close();
    EXPECT_EQ(count(movie, kTagShowFrame), 2);
    int last = 0;
    for (const Tag& t : movie.tags) {
        if (t.code == kTagDefineShape3)
            last = std::max<int>(last, u16(t.body, 0));
    }
    // A shape id above 65529 shows that b was written with ids from the top of the range. A
    // wrapped id would read back as a small number.
    EXPECT_GT(last, 0xFFFF - 6);
}

// ffmpeg's SWF demuxer reads the movie: the bitmaps decode to the frames'
// pixels and the ADPCM stream to the sound that was recorded.
TEST_F(SwfWriter, FfmpegReadsTheBitmapsAndTheSound)
{
    std::vector<uint8_t> a = frame(3);
    std::vector<uint8_t> b = a;
    paint(b, 8, 6, 20, 16, 0x70);
    std::vector<int16_t> sine(2205 * 4);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 500.0 * double(i) / 22050.0));
    // The second b repeats the screen and adds no bitmap, so four frames give three.
    std::vector<uint8_t>* frames[] = {&a, &b, &b, &a};
    for (int i = 0; i < 4; ++i) {
        add(*frames[i]);
        writer.AddAudioChunk(reinterpret_cast<unsigned char*>(&sine[i * 2205]), 4410);
    }
    close();

    AVFormatContext* format = nullptr;
    ASSERT_EQ(avformat_open_input(&format, output.c_str(), nullptr, nullptr), 0);
    // The SWF demuxer finds its streams as it meets their tags, so packets must be read ahead
    // before the stream list is searched.
    ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
    int video = -1, audio = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            video = static_cast<int>(i);
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            audio = static_cast<int>(i);
    }
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    EXPECT_EQ(format->streams[audio]->codecpar->codec_id, AV_CODEC_ID_ADPCM_SWF);
    EXPECT_EQ(format->streams[audio]->codecpar->sample_rate, 22050);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ADPCM_SWF);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    // The decoder takes its sample rate and channel layout from the stream, so this has to come
    // before avcodec_open2.
    avcodec_parameters_to_context(decoder, format->streams[audio]->codecpar);
    ASSERT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    AVFrame* decodedFrame = av_frame_alloc();
    std::vector<int16_t> decoded;
    std::vector<std::vector<uint8_t>> bitmaps;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == video) {
            // Copied, because av_packet_unref below releases the packet's data.
            bitmaps.emplace_back(packet->data, packet->data + packet->size);
        } else if (packet->stream_index == audio) {
            ASSERT_EQ(avcodec_send_packet(decoder, packet), 0);
            while (avcodec_receive_frame(decoder, decodedFrame) == 0) {
                // A block holds the 2205 samples of the stream head; the
                // decoder also turns the padding bits of a 3-bit block into one
                // more sample.
                const int16_t* s = reinterpret_cast<const int16_t*>(decodedFrame->data[0]);
                // Without the cut each block would push the later ones a sample further out of
                // step with the sine: the fourth would be compared three samples late.
                decoded.insert(decoded.end(), s, s + std::min(decodedFrame->nb_samples, 2205));
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&decodedFrame);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);

    // a in full, then b's box (12 x 10); the last frame reuses a's box.
    ASSERT_EQ(bitmaps.size(), 3u);
    ASSERT_EQ(bitmaps[0].size(), static_cast<size_t>(kWidth * kHeight * 4));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // The decoded rows run top first and the source rows bottom first, hence the two index
            // formulas. The bytes are mirrored as well: A, R, G, B against B, G, R, A.
            const uint8_t* argb = &bitmaps[0][(y * kWidth + x) * 4];
            const uint8_t* bgra = &a[((kHeight - 1 - y) * kWidth + x) * 4];
            ASSERT_EQ(argb[0], 0xFF);
            ASSERT_EQ(argb[1], bgra[2]) << x << "," << y;
            ASSERT_EQ(argb[2], bgra[1]);
            ASSERT_EQ(argb[3], bgra[0]);
        }
    }
    ASSERT_EQ(bitmaps[1].size(), 12u * 10u * 4u);
    // Byte 0 is alpha, so byte 1 is the first colour byte of the painted box.
    EXPECT_EQ(bitmaps[1][1], 0x70);

    // Fatal, because the loop below indexes decoded by the sine's length.
    ASSERT_GE(decoded.size(), sine.size());
    double power = 0, noise = 0;
    for (size_t i = 0; i < sine.size(); ++i) {
        // Summed as double: 8820 squares of samples up to 9000 come to about 3.6e11, too much for
        // a 32-bit int.
        power += double(sine[i]) * sine[i];
        noise += double(sine[i] - decoded[i]) * (sine[i] - decoded[i]);
    }
    // 20 dB means that the signal has more than 100 times the power of the coding error.
    EXPECT_GT(10 * std::log10(power / noise), 20.0);  // 3-bit ADPCM
}

// The controller movie's maker: help on standard output, an unknown option
// refused; neither writes a file under the option's name. A path writes the
// movie.
TEST(SwfControllerTool, HelpAndOptionsWriteNoFile)
{
    OstrelTest::TempDir dir;
    const std::string tool = OstrelTest::shellQuoted(OstrelTest::builtProgram("swf-controller"));
    const struct {
        const char* arguments;
        int status;
        const char* out;
        const char* errors;
    } cases[] = {
        {"--help", 0, "usage: swf-controller OUTPUT.swf\n", ""},
        {"-h", 0, "usage: swf-controller OUTPUT.swf\n", ""},
        {"--output", 2, "", "swf-controller: unknown option --output\nusage: swf-controller OUTPUT.swf\n"},
        {"", 2, "", "usage: swf-controller OUTPUT.swf\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        // Runs inside the empty folder, so that a file created under an option's name, such as
        // "--output", would turn up in the emptiness check.
        const std::string command = "cd " + OstrelTest::shellQuoted(dir.path()) + " && " + tool + " " + c.arguments;
        EXPECT_EQ(OstrelTest::runWithStatus(command + " 2>/dev/null", &out), c.status) << c.arguments;
        // Compares only the start of the output, so the help may go on after its usage line.
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.arguments << "\n" << out;
        // The order of the redirections matters: errors go to the captured output first, and only
        // then is standard output discarded. Swapped, both would be lost.
        EXPECT_EQ(OstrelTest::run(command + " 2>&1 >/dev/null"), c.errors) << c.arguments;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.arguments;
    }
    // Comes after the loop, whose cases need the folder to be empty.
    EXPECT_EQ(OstrelTest::runWithStatus(tool + " " + OstrelTest::shellQuoted(dir.file("c.swf")), nullptr), 0);
    const Bytes movie = readFile(dir.file("c.swf"));
    ASSERT_GE(movie.size(), 8u);
    // "FWS" is the signature of an uncompressed SWF file.
    EXPECT_EQ(std::string(movie.begin(), movie.begin() + 3), "FWS");
}
