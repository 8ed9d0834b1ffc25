// The movie-file layer: what it writes is checked from outside with ffprobe
// and ffmpeg; edits, time scales, sample tables and descriptions through the
// layer's own calls.
#include "QtTestSupport.h"

#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"
#include "tests/support/HeldHandle.h"
#include "tests/support/SmallDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

using namespace qttest;

namespace {

// The unnamed namespace keeps this type and the helpers below local to the file, so the same names
// in MovieBytesTest.cpp do not clash with them at link time.
struct OpenMovie {
    Movie movie = nullptr;
    short ref = 0;
};

OpenMovie createMovie(const std::string& path)
{
    FSSpec fileSpec;
    OSErr err = NativePathNameToFSSpec(path.c_str(), &fileSpec, 0);
    // Most tests name a file that does not exist yet, and the path call says so with fnfErr
    // although the spec can be used for creating it.
    EXPECT_TRUE(err == noErr || err == fnfErr) << err;
    OpenMovie m;
    EXPECT_EQ(noErr, CreateMovieFile(&fileSpec, FourCC("TVOD"), smCurrentScript, createMovieFileDeleteCurFile, &m.ref,
                                     &m.movie));
    return m;
}

// Writes the header, closes the file and disposes of the movie, in that order. Tests that look
// only at the layer's own tables, or that must end without a header, leave it out and call
// CloseMovieFile and DisposeMovie themselves.
void finish(OpenMovie& m)
{
    ASSERT_EQ(noErr, AddMovieResource(m.movie, m.ref, nullptr, nullptr));
    ASSERT_EQ(noErr, CloseMovieFile(m.ref));
    DisposeMovie(m.movie);
    m.movie = nullptr;
}

// A 'VyDR'-like image description (in memory form).
ImageDescriptionHandle imageDescription(int width, int height, OSType codec = FourCC("VyDR"))
{
    // The zeroed handle leaves the fields not named below at zero. The caller owns the result, and
    // the tests put it into a HeldHandle.
    auto h = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
    (*h)->idSize = sizeof(ImageDescription);
    (*h)->cType = codec;
    (*h)->version = 1;
    (*h)->vendor = FourCC("Mrvn");
    (*h)->width = int16_t(width);
    (*h)->height = int16_t(height);
    (*h)->hRes = (*h)->vRes = 0x00480000;
    (*h)->frameCount = 1;
    (*h)->depth = 32;
    (*h)->clutID = -1;
    return h;
}

// A track with the one media made for it. The tests release neither by itself; they dispose of the
// movie.
struct Track1 {
    Track track;
    Media media;
};

// With the default scale of 30000, a sample of 1000 units lasts 1/30 s, which is 20 units of the
// movie's 1/600 s.
Track1 newVideo(Movie movie, int w, int h, TimeScale scale = 30000)
{
    Track t = NewMovieTrack(movie, Long2Fix(w), Long2Fix(h), 0);
    Media md = NewTrackMedia(t, VideoMediaType, scale, nullptr, 0);
    EXPECT_NE(nullptr, md);
    return {t, md};
}

SoundDescriptionHandle soundDescription(const AudioStreamBasicDescription& f, const void* cookie = nullptr,
                                        size_t cookieSize = 0)
{
    // Null until the call fills it, so that a test can check the handle before reading through it.
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(noErr, QTSoundDescriptionCreate(&f, nullptr, 0, cookie, cookieSize,
                                              kQTSoundDescriptionKind_Movie_LowestPossibleVersion, &sd));
    return sd;
}

AudioStreamBasicDescription pcmFormat(double rate, UInt32 channels, UInt32 bits, UInt32 flags)
{
    // For example, 24 bits in 6 channels give 3 * 6 = 18 bytes per frame, and the same per packet
    // because a packet holds one frame.
    UInt32 bytes = bits / 8 * channels;
    return AudioStreamBasicDescription{rate, kAudioFormatLinearPCM, flags, bytes, 1, bytes, channels, bits, 0};
}

}  // namespace

TEST(Movies, VideoSamplesKeepSizesDurationsAndSyncFlags)
{
    TempDir dir;
    std::string path = dir.file("video.mov");
    OpenMovie m = createMovie(path);
    Rect box{0, 0, 48, 64};
    SetMovieBox(m.movie, &box);
    Track1 v = newVideo(m.movie, 64, 48);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(64, 48));
    ASSERT_EQ(noErr, BeginMediaEdits(v.media));
    for (int i = 0; i < 25; ++i) {
        std::vector<uint8_t> s = pattern(100 + size_t(i), unsigned(i));
        // Starts at a value no sample can have, so the expected 0 of the first sample shows that
        // the call really wrote it.
        TimeValue64 decodeTime = -1;
        ASSERT_EQ(noErr, AddMediaSample2(v.media, s.data(), s.size(), 1000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1,
                                         i % 10 == 0 ? 0u : MediaSampleFlags(mediaSampleNotSync), &decodeTime));
        // Samples follow each other without gaps, so sample i starts at the sum of the earlier
        // durations.
        EXPECT_EQ(i * 1000, decodeTime);
    }
    ASSERT_EQ(noErr, EndMediaEdits(v.media));
    EXPECT_EQ(25000, GetMediaDuration(v.media));
    // The track is empty, so its duration is 0 and the segment starts at the beginning.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, GetTrackDuration(v.track), 0, GetMediaDuration(v.media), fixed1));
    EXPECT_EQ(500, GetTrackDuration(v.track));  // 25000 / 30000 s in 1/600 s
    finish(m);

    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ("VyDR", streams[0]["codec_tag_string"]);
    EXPECT_EQ("25", streams[0]["nb_frames"]);
    EXPECT_EQ("64", streams[0]["width"]);
    EXPECT_EQ("48", streams[0]["height"]);
    // Counted in the media's own scale of 30000, unlike the 500 of the track duration above, which
    // is in the movie's scale.
    EXPECT_EQ("25000", streams[0]["duration_ts"]);
    std::string packets =
        run("ffprobe -v error -select_streams v -show_entries packet=size,flags -of csv=p=0 '" + path + "'");
    std::string expected;
    // ffprobe prints one line per packet, the size and then the flags, with K for a key frame:
    // "100,K_", "101,__" and so on, with K again at 110 and 120.
    for (int i = 0; i < 25; ++i)
        expected += std::to_string(100 + i) + (i % 10 == 0 ? ",K_\n" : ",__\n");
    EXPECT_EQ(expected, packets);
}

// The media's end moved: the last sample lengthened, or the last ones
// shortened (the last first, each keeping a unit), also inside a run of
// several samples, whose samples keep their places in the file.
TEST(Movies, TheMediaEndsWhereAskedWithEverySampleKept)
{
    struct Case {
        TimeValue64 end;
        const char* durations;  // of the packets, as ffprobe reads them
    };
    // The samples add up to 5000. For an end of 2500 the fifth and fourth shrink to 1, which takes
    // away 1998; the missing 502 come off the third, leaving 498, and 1000 + 1000 + 498 + 1 + 1 is
    // 2500.
    for (const Case c :
         {Case{5500, "1000 1000 1000 1000 1500 "}, Case{5000, "1000 1000 1000 1000 1000 "},
          Case{4400, "1000 1000 1000 1000 400 "}, Case{2500, "1000 1000 498 1 1 "}, Case{1, "1 1 1 1 1 "}}) {
        SCOPED_TRACE(c.end);
        TempDir dir;
        const std::string path = dir.file("video.mov");
        OpenMovie m = createMovie(path);
        Track1 v = newVideo(m.movie, 64, 48);
        const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(64, 48));
        ASSERT_EQ(noErr, BeginMediaEdits(v.media));
        // The media has no sample yet, so there is none whose duration could change.
        EXPECT_EQ(paramErr, SetMediaDecodeEnd(v.media, 100));
        // A run of four samples of 100 bytes, then one of 50.
        const std::vector<uint8_t> four = pattern(400, 1), one = pattern(50, 2);
        // One call adds four samples, and the 400 bytes are divided evenly among them. This makes
        // the run that the shorter ends have to cut into.
        ASSERT_EQ(noErr, AddMediaSample2(v.media, four.data(), four.size(), 1000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 4, 0, nullptr));
        // No description is passed this time, and the call must still succeed, since the media has
        // one from the call before.
        ASSERT_EQ(noErr, AddMediaSample2(v.media, one.data(), one.size(), 1000, 0, nullptr, 1, 0, nullptr));
        ASSERT_EQ(noErr, SetMediaDecodeEnd(v.media, c.end));
        ASSERT_EQ(noErr, EndMediaEdits(v.media));
        // Five samples of at least one unit cannot end before 5, so asking for 1 gives 5. The
        // other ends are met exactly.
        EXPECT_EQ(std::max<TimeValue64>(c.end, 5), GetMediaDuration(v.media));
        ASSERT_EQ(noErr,
                  InsertMediaIntoTrack(v.track, GetTrackDuration(v.track), 0, GetMediaDuration(v.media), fixed1));
        finish(m);
        const std::string packets =
            run("ffprobe -v error -select_streams v -show_entries packet=duration,size,pos -of csv=p=0 '" + path + "'");
        std::string durations, expected;
        long firstPos = -1, position = 0, size = 0, count = 0;
        std::istringstream lines(packets);
        for (std::string line; std::getline(lines, line); ++count) {
            long d = 0;
            // The fields come in the order duration, size, position, and fewer than three of them
            // mean that ffprobe printed something else.
            ASSERT_EQ(3, std::sscanf(line.c_str(), "%ld,%ld,%ld", &d, &size, &position)) << packets;
            durations += std::to_string(d) + " ";
            if (firstPos < 0)
                firstPos = position;
            // The first four samples are 100 bytes each, so even the shorter fifth one starts at
            // 100 * 4 past the first. Moving the end must not move any data.
            EXPECT_EQ(firstPos + 100 * count, position) << packets;
            EXPECT_EQ(count < 4 ? 100 : 50, size) << packets;
        }
        // Also catches empty output, for which the checks inside the loop would never have run.
        EXPECT_EQ(5, count) << packets;
        EXPECT_EQ(c.durations, durations);
    }
}

TEST(Movies, EditListsHoldTheInsertedSegments)
{
    TempDir dir;
    std::string path = dir.file("edits.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 16, 16);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(16, 16));
    std::vector<uint8_t> s = pattern(64, 1);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(noErr, AddMediaSample2(v.media, s.data(), s.size(), 1000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
    // Two segments as a pause leaves them: the first third, then from the
    // middle on, both appended at the end of the track.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, GetTrackDuration(v.track), 0, 10000, fixed1));
    // In movie units the first segment is 10000 / 30000 * 600 = 200 long and this one 300,
    // together 500. The media from 10000 to 15000 is in neither.
    ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, GetTrackDuration(v.track), 15000, 15000, fixed1));
    EXPECT_EQ(500, GetTrackDuration(v.track));
    EXPECT_EQ(500, GetMovieDuration(m.movie));
    finish(m);

    auto edits = probeEditLists(path);
    ASSERT_EQ(1u, edits.size());
    // Each pair mixes two scales: the duration counts 1/600 s of the movie, the start counts
    // 1/30000 s of the media.
    std::vector<std::pair<int64_t, int64_t>> expected{{200, 0}, {300, 15000}};
    EXPECT_EQ(expected, edits[0]);
}

TEST(Movies, InsertMediaIntoTrackPlacesEdits)
{
    struct Case {
        const char* name;
        std::vector<std::array<TimeValue, 3>> inserts;  // track start, media time, media duration (1/600 s media)
        // Only the result of the last insertion is compared; the ones before it prepare the track.
        OSErr lastResult;
        std::vector<std::pair<int64_t, int64_t>> edits;  // duration, media time
    };
    // In the splitting case an edit of 100 is opened at 40: 40 units from media time 0 remain, the
    // new 10 follow, and the other 60 resume at media time 40. The appended case shows that two
    // edits stay separate even where the media runs on. A media time of -1 marks an empty edit.
    const std::vector<Case> cases = {
        {"append", {{-1, 0, 100}, {-1, 100, 50}}, noErr, {{100, 0}, {50, 100}}},
        {"at the end", {{0, 0, 100}, {100, 200, 50}}, noErr, {{100, 0}, {50, 200}}},
        {"past the end leaves an empty edit", {{50, 0, 100}}, noErr, {{50, -1}, {100, 0}}},
        {"inside an edit splits it", {{0, 0, 100}, {40, 200, 10}}, noErr, {{40, 0}, {10, 200}, {60, 40}}},
        {"at an edit boundary", {{0, 0, 100}, {-1, 0, 100}, {100, 200, 10}}, noErr, {{100, 0}, {10, 200}, {100, 0}}},
        {"beyond the media", {{0, 250, 100}}, invalidDuration, {}},
        {"negative media time", {{0, -1, 10}}, invalidTime, {}},
        {"zero duration inserts nothing", {{0, 0, 0}}, noErr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OpenMovie m = createMovie(dir.file("m.mov"));
        // The media gets the movie's own scale of 600, so the numbers in the table need no
        // conversion between track and media time.
        Track1 v = newVideo(m.movie, 8, 8, 600);
        const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
        uint8_t byte = 1;
        // A single sample of 300 units is the whole media. Edits may start and end inside it, and
        // 250 + 100 goes past its end.
        ASSERT_EQ(noErr, AddMediaSample2(v.media, &byte, 1, 300, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
        OSErr last = noErr;
        for (auto& in : c.inserts)
            last = InsertMediaIntoTrack(v.track, in[0], in[1], in[2], fixed1);
        EXPECT_EQ(c.lastResult, last);
        std::vector<std::pair<int64_t, int64_t>> edits;
        // Edits are numbered from 1, so the count itself is the last valid index.
        for (long i = 1; i <= GetTrackEditCount(v.track); ++i) {
            TimeValue64 d, t;
            Fixed rate;
            ASSERT_EQ(noErr, GetTrackEdit(v.track, i, &d, &t, &rate));
            EXPECT_EQ(fixed1, rate);
            edits.emplace_back(d, t);
        }
        // For the refused insertions the expected list is empty, so a failing call must not leave
        // part of an edit behind.
        EXPECT_EQ(c.edits, edits);
        // Nothing is read back from the file, so it is closed without a movie header.
        CloseMovieFile(m.ref);
        DisposeMovie(m.movie);
    }
}

TEST(Movies, ConvertTimeScaleTruncatesTowardZeroIn64Bits)
{
    struct Case {
        int64_t value;
        TimeScale from, to;
        int64_t expected;
    };
    // The row with 2^40 builds its expectation from whole seconds and the rest: with v = q * 600 +
    // r, v * 44100 / 600 equals q * 44100 + r * 44100 / 600, truncated in the last term alone. The
    // value itself is far beyond 32 bits.
    const Case cases[] = {
        {1001, 30000, 600, 20},    // 20.02
        {-1001, 30000, 600, -20},  // toward zero, not down
        {599, 600, 30000, 29950},
        {44099, 44100, 600, 599},  // 599.98
        {int64_t(1) << 40, 600, 44100, (int64_t(1) << 40) / 600 * 44100 + ((int64_t(1) << 40) % 600) * 44100 / 600},
        {7, 600, 600, 7},
        {12345, 1, 1000, 12345000},
    };
    for (const Case& c : cases) {
        TimeRecord t{c.value, c.from, nullptr};
        // Converts in place: both the value and the scale of the record are replaced, and so both
        // are checked.
        ConvertTimeScale(&t, c.to);
        EXPECT_EQ(c.expected, t.value) << c.value << " " << c.from << "->" << c.to;
        EXPECT_EQ(c.to, t.scale);
    }
}

TEST(Movies, PcmTracksDecodeToTheFramesWritten)
{
    struct Case {
        AudioStreamBasicDescription format;
        const char* tag;
        const char* codec;
        int16_t version;
    };
    // 16-bit sound at ordinary rates gets the old four-letter tags, which differ by byte order,
    // and a version 0 description. Float samples need version 2, and so does 96000 Hz, because the
    // 16.16 fixed-point rate of the old form ends below 65536.
    const Case cases[] = {
        {pcmFormat(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked), "sowt", "pcm_s16le", 0},
        {pcmFormat(22050, 1, 16,
                   kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian),
         "twos", "pcm_s16be", 0},
        {pcmFormat(8000, 1, 8, kAudioFormatFlagIsPacked), "raw ", "pcm_u8", 0},
        {pcmFormat(44100, 2, 32, kAudioFormatFlagsNativeFloatPacked), "lpcm", "pcm_f32le", 2},
        {pcmFormat(96000, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked), "lpcm", "pcm_s16le", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        TempDir dir;
        std::string path = dir.file("pcm.mov");
        OpenMovie m = createMovie(path);
        Track t = NewMovieTrack(m.movie, 0, 0, kFullVolume);
        // One unit of the media is one frame, which is why each addition below passes a duration
        // of 1 and the number of frames as its sample count.
        Media md = NewTrackMedia(t, SoundMediaType, TimeScale(c.format.mSampleRate), nullptr, 0);
        const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(soundDescription(c.format));
        ASSERT_NE(nullptr, sd);
        EXPECT_EQ(c.version, (*sd)->version);
        const UInt32 frames = 1000;
        // The bytes are a test pattern and no real sound, so the test compares how many frames
        // come out and not their values. A call brings 4000 bytes for 16-bit stereo and 8000 for
        // float stereo.
        std::vector<uint8_t> buf = pattern(frames * c.format.mBytesPerFrame, 3);
        for (int call = 0; call < 7; ++call)
            ASSERT_EQ(noErr, AddMediaSample2(md, buf.data(), buf.size(), 1, 0,
                                             reinterpret_cast<SampleDescriptionHandle>(sd.get()), frames, 0, nullptr));
        ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 0, GetMediaDuration(md), fixed1));
        finish(m);

        auto streams = probeStreams(path);
        ASSERT_EQ(1u, streams.size());
        EXPECT_EQ(c.tag, streams[0]["codec_tag_string"]);
        EXPECT_EQ(c.codec, streams[0]["codec_name"]);
        EXPECT_EQ(std::to_string(int(c.format.mSampleRate)), streams[0]["sample_rate"]);
        EXPECT_EQ(std::to_string(c.format.mChannelsPerFrame), streams[0]["channels"]);
        // Decoded to mono 16-bit: two bytes per frame.
        size_t bytes = runCountingBytes("ffmpeg -v error -i '" + path + "' -map 0:a -ac 1 -f s16le -");
        // Seven calls of 1000 frames make 14000 bytes. Mixing down to mono keeps this the same for
        // one and for two channels.
        EXPECT_EQ(7u * frames * 2, bytes);
    }
}

namespace {

// Encodes seconds of a stereo tone with libavcodec; returns the packets and
// the encoder's extradata (its cookie).
struct Encoded {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> cookie;
    // Frames per packet as the encoder chose them; it serves as packet length in the description
    // and as the duration of each sample.
    int frameSize = 0;
};

// The frames argument counts encoder frames, not seconds: 43 of 1024 are 44032 samples, just under
// a second at 44100 Hz. If the encoder is missing or cannot be opened, the packet list comes back
// empty and the caller's ASSERT fails.
Encoded encodeTone(AVCodecID id, AVSampleFormat format, int rate, int frames)
{
    Encoded out;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec)
        return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = rate;
    ctx->sample_fmt = format;
    av_channel_layout_default(&ctx->ch_layout, 2);
    ctx->bit_rate = 128000;
    // Rate, sample format, channels and bit rate have to be set before this call. The frame size
    // and the extradata are known only after it, so they are read further down.
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    out.frameSize = ctx->frame_size;
    out.cookie.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    // Takes packets until the encoder reports an error code, either because it wants more input or
    // because it has reached its end. A frame sent need not give a packet at once.
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            // The bytes are copied because av_packet_unref gives the packet's buffer back before
            // the next round.
            out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    // Counts samples from the start of the tone. It is the time stamp of each frame and also keeps
    // the sine running on smoothly from one frame to the next.
    int64_t pts = 0;
    for (int f = 0; f < frames; ++f) {
        // av_frame_get_buffer works out its allocation from the sample count, format and channel
        // layout, so these come first. They are set anew in each round because av_frame_unref
        // resets the frame.
        frame->nb_samples = ctx->frame_size;
        frame->format = ctx->sample_fmt;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        frame->sample_rate = rate;
        av_frame_get_buffer(frame, 0);
        // Both formats used here are planar: each channel has its own array in data, and the two
        // get the same tone.
        for (int ch = 0; ch < 2; ++ch) {
            for (int i = 0; i < ctx->frame_size; ++i) {
                // The amplitude of 0.3 stays well inside the range; as a 16-bit sample the peak is
                // about 9830.
                double v = 0.3 * std::sin(2 * M_PI * 440.0 * double(pts + i) / rate);
                if (format == AV_SAMPLE_FMT_FLTP)
                    reinterpret_cast<float*>(frame->data[ch])[i] = float(v);
                else
                    reinterpret_cast<int16_t*>(frame->data[ch])[i] = int16_t(v * 32767);
            }
        }
        frame->pts = pts;
        pts += ctx->frame_size;
        avcodec_send_frame(ctx, frame);
        // The encoder keeps its own reference to what it still needs, so the frame can be emptied
        // and used again.
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that the input is over. The last drain then collects the
    // packets it was holding back, which would otherwise be missing.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace

TEST(Movies, EncodedAudioFromLibavcodecDecodesToItsDuration)
{
    struct Case {
        AVCodecID id;
        AVSampleFormat format;
        UInt32 formatID;
        const char* tag;
        const char* codec;
    };
    const Case cases[] = {
        {AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, kAudioFormatMPEG4AAC, "mp4a", "aac"},
        {AV_CODEC_ID_ALAC, AV_SAMPLE_FMT_S16P, kAudioFormatAppleLossless, "alac", "alac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        const int rate = 44100;
        // The counts differ because the encoders pack different numbers of samples into a frame.
        // The duration is worked out later from frameSize, so nothing below depends on 43 or 11.
        Encoded enc = encodeTone(c.id, c.format, rate, c.id == AV_CODEC_ID_AAC ? 43 : 11);
        ASSERT_FALSE(enc.packets.empty());
        TempDir dir;
        std::string path = dir.file("coded.mov");
        OpenMovie m = createMovie(path);
        Track t = NewMovieTrack(m.movie, 0, 0, kFullVolume);
        Media md = NewTrackMedia(t, SoundMediaType, rate, nullptr, 0);
        // Bytes per packet and per frame are 0 because coded packets vary in size; the frames per
        // packet come from the encoder.
        AudioStreamBasicDescription f{double(rate), c.formatID, 0, 0, UInt32(enc.frameSize), 0, 2, 0, 0};
        const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(
            soundDescription(f, enc.cookie.data(), enc.cookie.size()));
        ASSERT_NE(nullptr, sd);
        // Each packet is one sample of the media, as long as one encoder frame.
        for (auto& p : enc.packets)
            ASSERT_EQ(noErr, AddMediaSample2(md, p.data(), p.size(), enc.frameSize, 0,
                                             reinterpret_cast<SampleDescriptionHandle>(sd.get()), 1, 0, nullptr));
        ASSERT_EQ(noErr, InsertMediaIntoTrack(t, -1, 0, GetMediaDuration(md), fixed1));
        finish(m);

        auto streams = probeStreams(path);
        ASSERT_EQ(1u, streams.size());
        EXPECT_EQ(c.tag, streams[0]["codec_tag_string"]);
        EXPECT_EQ(c.codec, streams[0]["codec_name"]);
        EXPECT_EQ(std::to_string(enc.packets.size()), streams[0]["nb_frames"]);
        EXPECT_EQ("2", streams[0]["channels"]);
        // Each packet is taken at its full length, including what the encoder adds at the start,
        // so the test also expects the decoder to cut nothing off at either end.
        size_t expectedFrames = enc.packets.size() * size_t(enc.frameSize);
        size_t bytes = runCountingBytes("ffmpeg -v error -i '" + path + "' -map 0:a -ac 1 -f s16le -");
        EXPECT_EQ(expectedFrames * 2, bytes);
    }
}

TEST(Movies, TextSamplesCarryLengthTextAndEncoding)
{
    TempDir dir;
    std::string path = dir.file("text.mov");
    OpenMovie m = createMovie(path);
    Track t = NewMovieTrack(m.movie, 0, 0, 0);
    Media md = NewTrackMedia(t, TextMediaType, 600, nullptr, 0);
    MediaHandler mh = GetMediaHandler(md);
    TextEncoding enc = kTextEncodingUnicodeDefault;
    // Must come before the sample is added: the data set here is looked for behind the text of
    // that sample below.
    ASSERT_EQ(noErr, TextMediaSetTextSampleData(mh, &enc, FourCC("encd")));
    Rect box{0, 0, 100, 200};
    TimeValue sampleTime = -1;
    char text[] = "abc";
    // The length of 3 leaves out the terminating zero, which must not reach the file.
    ASSERT_EQ(noErr, TextMediaAddTextSample(mh, text, 3, 0, 0, 0, nullptr, nullptr, teCenter, &box, dfClipToTextBox, 0,
                                            0, 0, nullptr, 600, &sampleTime));
    EXPECT_EQ(0, sampleTime);
    QTMutableSampleTableRef table = nullptr;
    // Asks for one sample from media time 0. Samples in a table are numbered from 1. Offset and
    // size are copied into locals, since table and movie are gone when the file is read.
    ASSERT_EQ(noErr, CopyMediaMutableSampleTable(md, 0, nullptr, 1, 0, &table));
    int64_t offset = QTSampleTableGetDataOffset(table, 1);
    size_t size = QTSampleTableGetDataSizePerSample(table, 1);
    SampleDescriptionHandle desc = nullptr;
    ASSERT_EQ(noErr,
              QTSampleTableCopySampleDescription(table, QTSampleTableGetSampleDescriptionID(table, 1), nullptr, &desc));
    // The copied description belongs to the caller and has to outlive the table, which is released
    // next.
    const OstrelTest::HeldHandle<SampleDescriptionHandle> heldDesc(desc);
    QTSampleTableRelease(table);
    const TextDescription* td = reinterpret_cast<const TextDescription*>(*desc);
    EXPECT_EQ(TextMediaType, td->dataFormat);
    EXPECT_EQ(teCenter, td->textJustification);
    EXPECT_EQ(dfClipToTextBox, td->displayFlags);
    // The box was given as top, left, bottom, right, so 200 is its right edge and 100 its bottom.
    EXPECT_EQ(200, td->defaultTextBox.right);
    EXPECT_EQ(100, td->defaultTextBox.bottom);
    ASSERT_EQ(noErr, InsertMediaIntoTrack(t, 0, 0, GetMediaDuration(md), fixed1));
    finish(m);

    // The offset was taken before the header was written. It still holds because finish adds the
    // header without moving the samples.
    std::vector<uint8_t> file = readBytes(path);
    // Two bytes of length, three of text and an atom of 12 bytes make 17. The length counts the
    // text alone, so a reader finds the atom right after it.
    const uint8_t expected[] = {0, 3, 'a', 'b', 'c', 0, 0, 0, 12, 'e', 'n', 'c', 'd', 0, 0, 1, 0};
    ASSERT_EQ(sizeof expected, size);
    EXPECT_EQ(0, std::memcmp(file.data() + offset, expected, size));
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ("subtitle", streams[0]["codec_type"]);
    EXPECT_EQ("text", streams[0]["codec_tag_string"]);
    EXPECT_EQ("1", streams[0]["nb_frames"]);
    EXPECT_EQ("600", streams[0]["duration_ts"]);
}

TEST(Movies, SoundDescriptionsGiveTheirFormatBack)
{
    const uint8_t asc[] = {0x12, 0x10};  // AAC LC, 44100 Hz, stereo
    // The two coded rows share one cookie, made for 44100 Hz. The row with 96000 Hz must still
    // give back 96000, so the rate has to come from the description and not from the cookie.
    const AudioStreamBasicDescription formats[] = {
        pcmFormat(44100, 2, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
        pcmFormat(44100, 2, 16,
                  kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | kAudioFormatFlagIsBigEndian),
        pcmFormat(48000, 2, 32, kAudioFormatFlagsNativeFloatPacked),
        pcmFormat(44100, 6, 24, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
        {44100, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0},
        {96000, kAudioFormatMPEG4AAC, 0, 0, 1024, 0, 2, 0, 0},
    };
    for (const auto& f : formats) {
        bool coded = f.mFormatID != kAudioFormatLinearPCM;
        // Uncompressed sound has no cookie, so a null pointer and a size of 0 are passed for it.
        const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(
            soundDescription(f, coded ? asc : nullptr, coded ? sizeof asc : 0));
        ASSERT_NE(nullptr, sd);
        AudioStreamBasicDescription back{};
        ByteCount used = 0;
        ASSERT_EQ(noErr, QTSoundDescriptionGetProperty(sd, kQTPropertyClass_SoundDescription,
                                                       kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                                       sizeof back, &back, &used));
        EXPECT_EQ(sizeof back, used);
        EXPECT_EQ(f.mSampleRate, back.mSampleRate);
        EXPECT_EQ(f.mFormatID, back.mFormatID);
        EXPECT_EQ(f.mChannelsPerFrame, back.mChannelsPerFrame);
        EXPECT_EQ(f.mFramesPerPacket, back.mFramesPerPacket);
        EXPECT_EQ(f.mBytesPerPacket, back.mBytesPerPacket);
        // Bit depth and flags mean something only for uncompressed sound; coded formats are
        // compared by their cookie instead.
        if (!coded) {
            EXPECT_EQ(f.mBitsPerChannel, back.mBitsPerChannel);
            EXPECT_EQ(f.mFormatFlags, back.mFormatFlags);
        } else {
            // The cookie varies in length, so its size is asked for first and the buffer made to
            // fit.
            ByteCount cookieSize = 0;
            ASSERT_EQ(noErr, QTSoundDescriptionGetPropertyInfo(sd, kQTPropertyClass_SoundDescription,
                                                               kQTSoundDescriptionPropertyID_MagicCookie, &cookieSize));
            std::vector<uint8_t> cookie(cookieSize);
            ASSERT_EQ(noErr, QTSoundDescriptionGetProperty(sd, kQTPropertyClass_SoundDescription,
                                                           kQTSoundDescriptionPropertyID_MagicCookie, cookieSize,
                                                           cookie.data(), nullptr));
            // frma, mp4a, esds (with the config at its end), terminator.
            ASSERT_GE(cookie.size(), 12u);
            // What comes back is a chain of atoms around the two bytes passed in. Offset 4 skips
            // the size of the first atom and lands on its type.
            EXPECT_EQ(0, std::memcmp(cookie.data() + 4, "frma", 4));
            std::string text(cookie.begin(), cookie.end());
            EXPECT_NE(std::string::npos, text.find("esds"));
            // The length is given explicitly because the bytes are not a terminated string. They
            // may stand anywhere in the cookie, so the test does not depend on the layout inside
            // 'esds'.
            EXPECT_NE(std::string::npos, text.find(std::string(reinterpret_cast<const char*>(asc), 2)));
        }
    }
    // A format the layer cannot describe.
    AudioStreamBasicDescription odd{44100, FourCC("xxxx"), 0, 0, 1, 0, 2, 0, 0};
    SoundDescriptionHandle sd = nullptr;
    EXPECT_EQ(kAudioFormatUnsupportedDataFormatError,
              QTSoundDescriptionCreate(&odd, nullptr, 0, nullptr, 0, kQTSoundDescriptionKind_Movie_AnyVersion, &sd));
}

TEST(Movies, FileErrorsAreReported)
{
    TempDir dir;
    FSSpec fileSpec;
    // The three answers differ on purpose: a missing folder, an empty name, and a missing file in
    // a folder that exists. The last is the normal case before a movie is created.
    EXPECT_EQ(dirNFErr, NativePathNameToFSSpec(dir.file("missing/x.mov").c_str(), &fileSpec, 0));
    EXPECT_EQ(bdNamErr, NativePathNameToFSSpec("", &fileSpec, 0));
    EXPECT_EQ(fnfErr, NativePathNameToFSSpec(dir.file("new.mov").c_str(), &fileSpec, 0));

    // Creating in a missing folder.
    std::strcpy(fileSpec.path, dir.file("missing/x.mov").c_str());
    short ref = 0;
    Movie movie = nullptr;
    // The path was put into the spec by hand, past the check above, so CreateMovieFile has to find
    // the missing folder itself.
    EXPECT_EQ(dirNFErr, CreateMovieFile(&fileSpec, 0, 0, createMovieFileDeleteCurFile, &ref, &movie));

    // A symbolic link at the path is not followed.
    std::string target = dir.file("target");
    {
        // The unnamed stream closes at the end of the statement, so the four bytes are in the file
        // before the link is tried.
        std::ofstream(target) << "keep";
    }
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("link.mov").c_str()));
    std::strcpy(fileSpec.path, dir.file("link.mov").c_str());
    // Refused even with the replace flag. The next line shows that the file behind the link kept
    // its four bytes.
    EXPECT_NE(noErr, CreateMovieFile(&fileSpec, 0, 0, createMovieFileDeleteCurFile, &ref, &movie));
    EXPECT_EQ(4u, readBytes(target).size());

    // An existing file is kept without the replace flag, replaced with it.
    std::strcpy(fileSpec.path, target.c_str());
    EXPECT_EQ(dupFNErr, CreateMovieFile(&fileSpec, 0, 0, 0, &ref, &movie));
    ASSERT_EQ(noErr, CreateMovieFile(&fileSpec, 0, 0, createMovieFileDeleteCurFile, &ref, &movie));
    // The file type takes 20 bytes, and the 'wide' atom and the empty 'mdat' header take 8 each.
    // Other tests rely on this sum of 36 as the place of the first sample.
    EXPECT_EQ(36u, readBytes(target).size());  // ftyp, wide, empty mdat
    CloseMovieFile(ref);
    DisposeMovie(movie);
}

TEST(Movies, UnwritableFolderIsRefused)
{
    TempDir dir;
    std::string folder = dir.file("ro");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0555));
    // A privileged user passes the write check whatever the mode of the folder says, so the mode
    // 0555 proves nothing there.
    if (::access(folder.c_str(), W_OK) == 0)  // privileged: use a folder nobody may create files in
        folder = "/sys";
    if (::access(folder.c_str(), F_OK) != 0)
        GTEST_SKIP() << "no unwritable folder here";
    FSSpec fileSpec;
    // Filled in directly, so that the refusal comes from CreateMovieFile and not from the path
    // call.
    std::strcpy(fileSpec.path, (folder + "/x.mov").c_str());
    short ref = 0;
    Movie movie = nullptr;
    EXPECT_EQ(permErr, CreateMovieFile(&fileSpec, 0, 0, createMovieFileDeleteCurFile, &ref, &movie));
}

TEST(Movies, InterruptedMovieKeepsEverySampleWhereItsTableSays)
{
    TempDir dir;
    std::string path = dir.file("cut.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    Track at = NewMovieTrack(m.movie, 0, 0, kFullVolume);
    Media am = NewTrackMedia(at, SoundMediaType, 8000, nullptr, 0);
    const OstrelTest::HeldHandle<SoundDescriptionHandle> sd(
        soundDescription(pcmFormat(8000, 1, 16, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked)));
    // Keeps what was added, in file order, with the media it went to. The loop below walks it in
    // the same order to ask each table for its place.
    std::vector<std::pair<Media, std::vector<uint8_t>>> written;
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> frame = pattern(200 + size_t(i) * 13, unsigned(i));
        ASSERT_EQ(noErr, AddMediaSample2(v.media, frame.data(), frame.size(), 3000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
        written.emplace_back(v.media, frame);
        // 800 bytes are 400 frames of 16-bit mono, the sample count passed with them. The video
        // frames grow from 200 to 317 bytes, so a wrong offset cannot go unnoticed.
        std::vector<uint8_t> pcm = pattern(800, unsigned(100 + i));
        ASSERT_EQ(noErr, AddMediaSample2(am, pcm.data(), pcm.size(), 1, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(sd.get()), 400, 0, nullptr));
        written.emplace_back(am, pcm);
    }
    // Brings the data out to the file, so that it can be compared although no header is ever
    // written.
    ASSERT_EQ(noErr, DataHFlushData(GetMediaDataHandler(v.media, 0)));
    // The process ends here without a movie resource.
    std::vector<std::pair<int64_t, size_t>> places;
    TimeValue64 videoTime = 0, audioTime = 0;
    for (auto& w : written) {
        bool video = w.first == v.media;
        // A reference, so that the addition at the end of the loop moves the clock of the right
        // media. Each media counts time from 0 in its own scale.
        TimeValue64& t = video ? videoTime : audioTime;
        QTMutableSampleTableRef table = nullptr;
        ASSERT_EQ(noErr, CopyMediaMutableSampleTable(w.first, t, nullptr, video ? 1 : 400, 0, &table));
        // The offset of the first sample is enough for a whole addition, since its 400 sound
        // frames lie together; their size is 2 * 400 = 800 bytes.
        places.emplace_back(QTSampleTableGetDataOffset(table, 1), size_t(QTSampleTableGetDataSizePerSample(table, 1) *
                                                                         QTSampleTableGetNumberOfSamples(table)));
        t += video ? 3000 : 400;
        QTSampleTableRelease(table);
    }
    // Closed without AddMovieResource, as in a recording cut short. The places were collected
    // first because they come from the movie in memory.
    CloseMovieFile(m.ref);
    DisposeMovie(m.movie);
    std::vector<uint8_t> file = readBytes(path);
    ASSERT_GE(file.size(), 36u);
    // 28 is where the 'mdat' header starts, after 20 bytes of file type and 8 of 'wide'. The
    // length 8 is given because the literal begins with zero bytes.
    EXPECT_EQ(0, std::memcmp(file.data() + 28, "\0\0\0\0mdat", 8));  // data to the end of the file
    for (size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(written[i].second.size(), places[i].second);
        // Makes sure that the sample lies inside the file before memcmp reads there.
        ASSERT_LE(places[i].first + int64_t(places[i].second), int64_t(file.size()));
        EXPECT_EQ(0, std::memcmp(file.data() + places[i].first, written[i].second.data(), places[i].second)) << i;
    }
    EXPECT_NE(std::string::npos, run("ffprobe -v error '" + path + "'", true).find("moov atom not found"));
}

TEST(Movies, FullDiskRefusesTheSampleAndKeepsTheFile)
{
    TempDir dir;
    std::string path = dir.file("full.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    auto add = [&](size_t n, unsigned seed) {
        std::vector<uint8_t> s = pattern(n, seed);
        return AddMediaSample2(v.media, s.data(), s.size(), 1000, 0,
                               reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr);
    };
    ASSERT_EQ(noErr, add(1000, 1));
    {
        // The file has 1036 bytes now and may grow to 2536. Another 3000 do not fit, but 1200 do,
        // which brings it to 2236 and leaves 300 for a header that needs more.
        FileSizeLimit limit(36 + 1000 + 1500);
        EXPECT_EQ(dskFulErr, add(3000, 2));  // does not fit: nothing of it stays
        EXPECT_EQ(36u + 1000u, readBytes(path).size());
        EXPECT_EQ(noErr, add(1200, 3));  // fits
        // The movie header does not fit either: the file stays as it was.
        ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, -1, 0, GetMediaDuration(v.media), fixed1));
        // The refusal must leave the movie usable: finish calls AddMovieResource again below and
        // expects it to succeed.
        EXPECT_EQ(dskFulErr, AddMovieResource(m.movie, m.ref, nullptr, nullptr));
        EXPECT_EQ(36u + 2200u, readBytes(path).size());
    }
    // The block has ended, and the limit with it. The refused sample is not counted, so the table
    // holds the samples of 1000 and 1200 bytes.
    EXPECT_EQ(2, GetMediaSampleCount(v.media));
    finish(m);
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ("2", streams[0]["nb_frames"]);
}

// Another process fills the disk at once while samples come: the samples
// that still fit are taken, the next one is refused as the disk being full,
// and the movie header still finds its room, so the movie stays readable
// with every sample it took.
TEST(Movies, DiskFilledByAnotherProcessStillGetsTheMovieHeader)
{
    OstrelTest::SmallDisk disk(4 * 1024 * 1024);
    // Where the small disk cannot be set up, the test is skipped with the reason and does not
    // fail.
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    const std::string path = disk.file("filled.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    // Sizes that differ, so that every sample has its entry in the header.
    auto add = [&](unsigned seed) {
        // The sizes run from 1000 to 1006 with the seed, so neighbouring samples never share one.
        std::vector<uint8_t> s = pattern(1000 + seed % 7, seed);
        return AddMediaSample2(v.media, s.data(), s.size(), 1000, 0,
                               reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr);
    };
    // Enough samples for a header larger than what a partly used page of
    // the file could still hold.
    const unsigned before = 2000;
    // About 2 MB, roughly half of the disk. With four bytes per sample size, the size table alone
    // takes 8000 bytes, more than a 4096 byte page.
    for (unsigned i = 0; i < before; ++i)
        ASSERT_EQ(noErr, add(i));
    {
        // The other process takes every byte that is free.
        const int filler = ::open(disk.file("filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        const std::vector<char> block(65536, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        char byte = 'f';
        // The large blocks stop when the disk refuses one; single bytes then take any remainder.
        while (::write(filler, &byte, 1) > 0) {
        }
        ::close(filler);
    }
    long taken = before;
    OSErr err = noErr;
    // The seed goes on from the samples already written, and a refused sample is not counted. The
    // bound of 100000 ends the loop should the disk never report that it is full.
    while (taken < 100000 && (err = add(unsigned(taken))) == noErr)
        ++taken;
    EXPECT_EQ(dskFulErr, err);
    EXPECT_EQ(taken, GetMediaSampleCount(v.media));
    ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, -1, 0, GetMediaDuration(v.media), fixed1));
    // The filler file is still there, so the header has to be written under the same shortage.
    finish(m);
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(std::to_string(taken), streams[0]["nb_frames"]);
}

TEST(Movies, SamplesAddedAfterTheMovieResourceMoveItOutOfTheWay)
{
    TempDir dir;
    std::string path = dir.file("again.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    std::vector<uint8_t> s = pattern(500, 9);
    // The first round ends with a complete movie header in the file, and the samples of the second
    // round come after it.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(noErr, AddMediaSample2(v.media, s.data(), s.size(), 1000, 0,
                                             reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
        // The first round inserts the media from 0 to 5000 and the second from 5000 to 10000, each
        // appended to the track.
        ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, -1, round * 5000, 5000, fixed1));
        ASSERT_EQ(noErr, AddMovieResource(m.movie, m.ref, nullptr, nullptr));
    }
    // The header was already written in the loop, so the file is closed here without finish, which
    // would write it once more.
    ASSERT_EQ(noErr, CloseMovieFile(m.ref));
    DisposeMovie(m.movie);
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    // Ten samples and 10000 units prove that the reader finds the second header; the first would
    // give 5 and 5000.
    EXPECT_EQ("10", streams[0]["nb_frames"]);
    EXPECT_EQ("10000", streams[0]["duration_ts"]);
}

TEST(Movies, TracksWrittenFromTwoThreadsKeepTheirBytes)
{
    TempDir dir;
    std::string path = dir.file("threads.mov");
    OpenMovie m = createMovie(path);
    Track1 a = newVideo(m.movie, 8, 8);
    Track1 b = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    const int n = 300;
    // Captures by reference, which holds because both threads are joined before the locals go
    // away. The two threads share one description.
    auto writer = [&](Media md, unsigned seed) {
        for (int i = 0; i < n; ++i) {
            // Sizes from 50 to 66 make the two writers' samples interleave unevenly, so an offset
            // taken at the wrong moment shows up as wrong bytes.
            std::vector<uint8_t> s = pattern(50 + size_t(i % 17), seed + unsigned(i));
            ASSERT_EQ(noErr, AddMediaSample2(md, s.data(), s.size(), 100, 0,
                                             reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
        }
    };
    // The seeds run from 0 to 299 and from 100000 to 100299, so the two threads never use the same
    // one.
    std::thread t1(writer, a.media, 0u), t2(writer, b.media, 100000u);
    t1.join();
    t2.join();
    CloseMovieFile(m.ref);
    std::vector<uint8_t> file = readBytes(path);
    for (auto [md, seed] : {std::pair{a.media, 0u}, std::pair{b.media, 100000u}}) {
        QTMutableSampleTableRef table = nullptr;
        // Starts at time 0 and asks for 0 samples, which stands for no limit: the next line
        // expects all 300.
        ASSERT_EQ(noErr, CopyMediaMutableSampleTable(md, 0, nullptr, 0, 0, &table));
        ASSERT_EQ(n, QTSampleTableGetNumberOfSamples(table));
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> s = pattern(50 + size_t(i % 17), seed + unsigned(i));
            // The data is computed again from the same size and seed as in the writer, so the two
            // formulas have to stay alike. Table indices start at 1.
            ASSERT_EQ(s.size(), QTSampleTableGetDataSizePerSample(table, i + 1));
            EXPECT_EQ(0, std::memcmp(file.data() + QTSampleTableGetDataOffset(table, i + 1), s.data(), s.size()));
        }
        QTSampleTableRelease(table);
    }
    // Disposed of last, because the media handles are needed for the tables above.
    DisposeMovie(m.movie);
}

#include "platform/quicktime/MovieFileTesting.h"

TEST(Movies, DataPastFourGigabytesUsesWideOffsets)
{
    TempDir dir;
    std::string path = dir.file("big.mov");
    OpenMovie m = createMovie(path);
    Track1 v = newVideo(m.movie, 8, 8);
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    std::vector<std::vector<uint8_t>> samples;
    for (int i = 0; i < 4; ++i) {
        if (i == 2) {
            ASSERT_EQ(noErr, QTMovieSkipDataForTesting(m.movie, int64_t(5) << 30));  // a hole of 5 GiB
        }
        samples.push_back(pattern(100 + size_t(i), unsigned(i)));
        ASSERT_EQ(noErr, AddMediaSample2(v.media, samples.back().data(), samples.back().size(), 1000, 0,
                                         reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
    }
    QTMutableSampleTableRef table = nullptr;
    // Each sample lasts 1000, so time 3000 is the fourth one, which lies behind the hole.
    ASSERT_EQ(noErr, CopyMediaMutableSampleTable(v.media, 3000, nullptr, 1, 0, &table));
    int64_t offset = QTSampleTableGetDataOffset(table, 1);
    QTSampleTableRelease(table);
    EXPECT_GT(offset, int64_t(1) << 32);
    ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, -1, 0, GetMediaDuration(v.media), fixed1));
    finish(m);

    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t header[16];
    // Offset 20 is where the 8 byte 'wide' atom stood. Together with the old 'mdat' header it
    // gives the 16 bytes a header with a 64-bit size needs, so the samples do not have to move.
    ASSERT_EQ(16, ::pread(fd, header, 16, 20));
    EXPECT_EQ(0, std::memcmp(header, "\0\0\0\1mdat", 8));  // 64-bit size
    std::vector<uint8_t> back(samples[3].size());
    // Reads just this sample, since loading a file of more than 5 GiB would be far too much.
    ASSERT_EQ(ssize_t(back.size()), ::pread(fd, back.data(), back.size(), offset));
    EXPECT_EQ(samples[3], back);
    ::close(fd);
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ("4", streams[0]["nb_frames"]);
    std::string positions =
        run("ffprobe -v error -select_streams v -show_entries packet=pos,size -of csv=p=0 '" + path + "'");
    // The position is the last field of a line, so the newline after it keeps a longer number with
    // the same beginning from matching.
    EXPECT_NE(std::string::npos, positions.find(std::to_string(offset) + "\n")) << positions;
    // 'co64' is the chunk offset table with 64-bit entries; the trace output of ffprobe names each
    // atom it reads.
    EXPECT_NE(std::string::npos, run("ffprobe -v trace '" + path + "'", true).find("type:'co64'"));
}

TEST(Movies, TrackReferencesAndGraphicsModesReachTheFile)
{
    TempDir dir;
    std::string path = dir.file("refs.mov");
    OpenMovie m = createMovie(path);
    Track1 a = newVideo(m.movie, 8, 8);
    Track1 b = newVideo(m.movie, 8, 8);
    EXPECT_EQ(1, GetTrackID(a.track));
    EXPECT_EQ(2, GetTrackID(b.track));
    long index = 0;
    // Track b refers to track a, and the index is 1 because this is the first reference of its
    // kind in b.
    ASSERT_EQ(noErr, AddTrackReference(b.track, a.track, FourCC("ssrc"), &index));
    EXPECT_EQ(1, index);
    // A track may not refer to itself.
    EXPECT_EQ(paramErr, AddTrackReference(b.track, b.track, FourCC("ssrc"), &index));
    RGBColor white{0xFFFF, 0xFFFF, 0xFFFF};
    // Set for b alone, so that the header of a still shows the default mode below.
    ASSERT_EQ(noErr, MediaSetGraphicsMode(GetMediaHandler(b.media), 0x24, &white));
    const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
    uint8_t byte = 0;
    for (Media md : {a.media, b.media}) {
        ASSERT_EQ(noErr, AddMediaSample2(md, &byte, 1, 600, 0, reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1,
                                         0, nullptr));
        ASSERT_EQ(noErr, InsertMediaIntoTrack(GetMediaTrack(md), -1, 0, 600, fixed1));
    }
    finish(m);

    std::vector<uint8_t> f = readBytes(path);
    std::string s(f.begin(), f.end());
    // The search finds the type, which follows the 4 byte size, so the atom itself begins 4 bytes
    // earlier.
    size_t tref = s.find("tref");
    ASSERT_NE(std::string::npos, tref);
    // The outer size is 8 + 12 = 20. The inner atom holds 8 bytes of header and one track number,
    // the 1 that GetTrackID gave for track a.
    const uint8_t expectedRef[] = {0, 0, 0, 20, 't', 'r', 'e', 'f', 0, 0, 0, 12, 's', 's', 'r', 'c', 0, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(f.data() + tref - 4, expectedRef, sizeof expectedRef));
    size_t first = s.find("vmhd");
    // Were the first search to fail, npos + 1 would wrap to 0, and this search would fail too and
    // be caught by the ASSERT.
    size_t second = s.find("vmhd", first + 1);
    ASSERT_NE(std::string::npos, second);
    const uint8_t defaultMode[] = {0, 0x40, 0x80, 0, 0x80, 0, 0x80, 0};
    const uint8_t setMode[] = {0, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // From the type it is 4 bytes to the version and flags and 8 to the mode, which is followed by
    // three 16-bit colour values. Tracks appear in the order they were made, so the first header
    // belongs to a.
    EXPECT_EQ(0, std::memcmp(f.data() + first + 8, defaultMode, 8));
    EXPECT_EQ(0, std::memcmp(f.data() + second + 8, setMode, 8));
    EXPECT_EQ(2u, probeStreams(path).size());
}

TEST(Movies, TracksWithoutSamplesAreLeftOutSoTheMovieStaysReadable)
{
    TempDir dir;
    for (bool withSamples : {false, true}) {
        SCOPED_TRACE(withSamples ? "one track with samples" : "no samples at all");
        std::string path = dir.file(withSamples ? "one.mov" : "none.mov");
        OpenMovie m = createMovie(path);
        // Present in both rounds, so the expected counts of 0 and 1 show that it is not written.
        newVideo(m.movie, 8, 8);  // never gets a sample
        if (withSamples) {
            Track1 v = newVideo(m.movie, 8, 8);
            const OstrelTest::HeldHandle<ImageDescriptionHandle> desc(imageDescription(8, 8));
            uint8_t byte = 0;
            ASSERT_EQ(noErr, AddMediaSample2(v.media, &byte, 1, 600, 0,
                                             reinterpret_cast<SampleDescriptionHandle>(desc.get()), 1, 0, nullptr));
            ASSERT_EQ(noErr, InsertMediaIntoTrack(v.track, -1, 0, 600, fixed1));
        }
        // Must succeed even in the first round, where no track is left to describe.
        finish(m);
        std::string format = run("ffprobe -v error -show_entries format=nb_streams -of csv=p=0 '" + path + "'", true);
        EXPECT_EQ(withSamples ? "1\n" : "0\n", format);
    }
}
