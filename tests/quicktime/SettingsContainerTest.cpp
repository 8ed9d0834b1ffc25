// Tracks made from Standard Compression settings: the settings are filled in
// the component, handed out as an atom container and given to the track's
// settings form; ffprobe and ffmpeg read the movie back with the codec, rate
// and key frames the container named.

#include <gtest/gtest.h>

#include "QtTestSupport.h"
#include "VideoTestSupport.h"

#include "VyrWriter/Source/QuickTime/QTWriter.h"
#include "foundation/SetupException.h"
#include "platform/audio/AudioConverter.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/quicktime/CFStringData.h"
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/StandardCompression.h"
#include "tests/support/Held.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace qttest;
using OstrelTest::Held;

namespace {

// The frame size shared by the video tests. The audio tests also pass it to the writer, though
// they add no video track.
constexpr int W = 64;
constexpr int H = 48;

// Owns one atom container and disposes of it at scope end. The helpers below write straight into
// `handle`, so pass them a fresh Container: a second fill would overwrite the first handle without
// disposing of it.
struct Container {
    QTAtomContainer handle = nullptr;
    ~Container()
    {
        if (handle)
            QTDisposeAtomContainer(handle);
    }
};

struct Instance {
    // A gtest ASSERT cannot be used in a constructor, so a failed open is only recorded here.
    // Callers that must stop check `ci` themselves.
    Instance(OSType subType) { EXPECT_EQ(noErr, OpenADefaultComponent(kStandardCompressionType, subType, &ci)); }
    ~Instance()
    {
        if (ci)
            CloseComponent(ci);
    }
    ComponentInstance ci = nullptr;
};

// Fills an image compression instance one settings group at a time, then exports the lot as one
// container. The container belongs to `out` and outlives the instance, which closes on return. An
// ASSERT here leaves only this helper, so a caller that needs the result has to check
// `out.handle`.
void videoSettings(Container& out, OSType codec, long keyFrameRate, Fixed frameRate)
{
    Instance sc(kStandardImageSubType);
    ASSERT_NE(nullptr, sc.ci);
    SCSpatialSettings spatial{codec, nullptr, 24, codecHighQuality};
    SCTemporalSettings temporal{codecHighQuality, frameRate, keyFrameRate};
    SCDataRateSettings rate{0, 0, 0, 0};
    ASSERT_EQ(noErr, SCSetInfo(sc.ci, scSpatialSettingsType, &spatial));
    ASSERT_EQ(noErr, SCSetInfo(sc.ci, scTemporalSettingsType, &temporal));
    ASSERT_EQ(noErr, SCSetInfo(sc.ci, scDataRateSettingsType, &rate));
    ASSERT_EQ(noErr, SCGetSettingsAsAtomContainer(sc.ci, &out.handle));
}

// The sound counterpart of videoSettings. Only rate, format and channel count are given; the other
// fields of the description stay zero. As there, a failed ASSERT returns to the caller with
// `out.handle` still null.
void audioSettings(Container& out, OSType format, double rate, UInt32 channels)
{
    Instance sc(kStandardAudioSubType);
    ASSERT_NE(nullptr, sc.ci);
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = format;
    f.mChannelsPerFrame = channels;
    ASSERT_EQ(noErr, QTSetComponentProperty(sc.ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                            sizeof f, &f));
    ASSERT_EQ(noErr, SCGetSettingsAsAtomContainer(sc.ci, &out.handle));
}

struct VideoCase {
    const char* codec;
    const char* ffmpegName;
    long keyFrameRate;
    int fps;
};

// gtest finds this by argument-dependent lookup and uses it when it prints the parameter, so a
// failure shows the codec name rather than raw bytes.
void PrintTo(const VideoCase& c, std::ostream* os)
{
    *os << c.ffmpegName;
}

class SettingsVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(SettingsVideo, MovieHasTheCodecRateAndKeyFramesTheContainerNamed)
{
    const VideoCase c = GetParam();
    Container settings;
    // Fixed is a 16.16 number, so the whole frame rate goes in the upper half: 25 fps becomes 25
    // << 16 = 1638400.
    videoSettings(settings, FourCC(c.codec), c.keyFrameRate, Fixed(c.fps << 16));
    ASSERT_NE(nullptr, settings.handle);

    TempDir dir;
    const std::string path = dir.file("settings.mov");
    constexpr int kFrames = 30;
    {
        // The inner block drops the writer's holder before ffprobe opens the movie. Within it the
        // order matters: the track is created before start(), and the track data is flushed and
        // the tracks finalized before the movie itself.
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTICMVideoTrack* track = writer->createVideoTrack(tagVyrRect{0, 0, W, H}, settings.handle);
        writer->start();
        for (int i = 0; i < kFrames; ++i) {
            // The smart pointer gives back this test's reference to the pixel buffer at the end of
            // each pass, also when an exception leaves the loop.
            std::unique_ptr<CVPixelBuffer, void (*)(CVPixelBufferRef)> b(
                pixelBuffer(testFrame(W, H, i), W, H, k32BGRAPixelFormat), CVPixelBufferRelease);
            // The second argument is the frame's duration in media time units: one second's worth
            // of units divided by the frame rate.
            track->compressAndWriteCVPixelBuffer(b.get(), QTICMVideoTrack::kMediaTimeScale / c.fps);
        }
        writer->flushTrackDataToDisk();
        writer->finalizeTracksWithShortestTrackMediaDuration();
        writer->finalizeMovie();
    }
    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(c.ffmpegName, streams[0]["codec_name"]);
    EXPECT_EQ(std::to_string(kFrames), streams[0]["nb_frames"]);
    // ffprobe prints the rate as a fraction followed by a newline. Cutting to the digits plus two
    // characters keeps just the fraction: for 25 that is four characters, "25/1".
    EXPECT_EQ(std::to_string(c.fps) + "/1",
              run("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" + path + "'")
                  .substr(0, std::to_string(c.fps).size() + 2));
    // A key frame at least every key-frame-rate frames, in display order.
    std::vector<ProbedPacket> packets = probePackets(path);
    ASSERT_EQ(size_t(kFrames), packets.size());
    // An encoder that reorders frames stores packets in decode order, so they are sorted by
    // presentation time before the distance between key frames is counted.
    std::sort(packets.begin(), packets.end(), [](const auto& a, const auto& b) { return a.pts < b.pts; });
    int sinceKey = 0;
    for (const ProbedPacket& p : packets) {
        // Counts the frames since the last key frame. With a key-frame rate of 10 and keys at
        // frames 0 and 10 the count runs 0 to 9 and passes; one more frame without a key would
        // make it 10 and fail. With a rate of 1 every frame has to be a key frame.
        sinceKey = p.key ? 0 : sinceKey + 1;
        EXPECT_LT(sinceKey, c.keyFrameRate);
    }
    auto frames = decodeFrames(path, W, H);
    ASSERT_EQ(size_t(kFrames), frames.size());
    // Compares the last decoded picture with the last one sent, within a tolerance because the
    // codecs are lossy. A dropped tail or a wrong order would show here even if the frame count
    // matched.
    EXPECT_LT(colourError(frames.back(), testFrame(W, H, kFrames - 1)), 6.0);
}

// The last argument names each case by its ffmpeg codec name. gtest requires these names to be
// unique and free of punctuation, so a second row for the same codec would need a longer name.
INSTANTIATE_TEST_SUITE_P(QTICMVideoTrack, SettingsVideo,
                         ::testing::Values(VideoCase{"avc1", "h264", 10, 25}, VideoCase{"mp4v", "mpeg4", 5, 15},
                                           VideoCase{"jpeg", "mjpeg", 1, 30}),
                         [](const auto& info) { return std::string(info.param.ffmpegName); });

TEST(QTICMVideoTrack, SettingsTheComponentCannotLoadAreRefused)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("bad.mov"), W, H, false, nullptr));
    Container sound;
    audioSettings(sound, kAudioFormatMPEG4AAC, 44100, 2);
    Container empty;
    ASSERT_EQ(noErr, QTNewAtomContainer(&empty.handle));
    // Three ways to be unusable: no container, a container holding sound settings, and a valid
    // container with nothing in it. All must give the same message and code, and the same writer
    // is used after each refusal.
    for (QTAtomContainer settings : {QTAtomContainer(nullptr), sound.handle, empty.handle}) {
        try {
            writer->createVideoTrack(tagVyrRect{0, 0, W, H}, settings);
            ADD_FAILURE() << "no exception";
        } catch (const SetupException& e) {
            EXPECT_EQ("Invalid QTAtomContainer specified!", e.message());
            EXPECT_EQ(paramErr, e.code());
        }
    }
    // A codec without an encoder fails when the session is made.
    Container none;
    // This container is well formed, so it gets past the check that refused the three above, and
    // the error comes from a later step with a different message and code.
    videoSettings(none, FourCC("none"), 10, 25 << 16);
    try {
        writer->createVideoTrack(tagVyrRect{0, 0, W, H}, none.handle);
        ADD_FAILURE() << "no exception";
    } catch (const SetupException& e) {
        EXPECT_EQ("ICMCompressionSessionCreate error", e.message());
        EXPECT_EQ(noCodecErr, e.code());
    }
    // The options come from the loaded settings.
    Container h264;
    videoSettings(h264, kH264CodecType, 12, 30 << 16);
    ICMCompressionSessionOptionsRef options = nullptr;
    unsigned long codec = 0;
    EXPECT_EQ(noErr,
              QTICMVideoTrack::createICMCompressionSessionOptionsFromAtomContainer(h264.handle, &options, &codec));
    EXPECT_NE(nullptr, options);
    EXPECT_EQ(static_cast<unsigned long>(kH264CodecType), codec);
    // The options come back as a reference the caller owns, so the test releases them.
    ICMCompressionSessionOptionsRelease(options);
    EXPECT_EQ(nullptr, QTICMVideoTrack::newSCVideoSettingsFromUserDialog());
}

// A 1 kHz tone at a quarter of full scale, as 16-bit PCM, handed out in the
// pieces the encoder asks for until `frames` frames have gone.
struct Tone {
    double rate;
    UInt32 channels;
    size_t frames;
    // Frames handed out so far. It carries the position from one callback to the next, so a Tone
    // serves one pass only.
    size_t given = 0;
    // Holds the samples of the latest piece. It is a member because the converter reads the data
    // after the callback has returned; the next call overwrites it.
    std::vector<int16_t> piece;

    // The converter's input callback, with the Tone passed through refCon. For PCM one packet is
    // one frame, so the packet count asked for can be used directly as a frame count.
    static OSStatus input(AudioConverterRef, UInt32* packets, AudioBufferList* data, AudioStreamPacketDescription**,
                          void* refCon)
    {
        Tone* t = static_cast<Tone*>(refCon);
        // The last piece may be shorter than asked: with 64000 frames in all, 63488 given and 1024
        // wanted, 512 go out. After that n is 0.
        const size_t n = std::min<size_t>(*packets, t->frames - t->given);
        t->piece.assign(n * t->channels, 0);
        for (size_t i = 0; i < n; ++i) {
            // The phase comes from the absolute frame index, not the index within the piece, so
            // the sine runs on without a jump where pieces meet. At 32000 Hz a period is 32
            // frames, and frame 8 is the peak: 0.25 * 32767 rounds to 8192.
            const double v = 0.25 * std::sin(2.0 * M_PI * 1000.0 * double(t->given + i) / t->rate);
            for (UInt32 c = 0; c < t->channels; ++c)
                t->piece[i * t->channels + c] = int16_t(std::lround(v * 32767.0));
        }
        t->given += n;
        *packets = UInt32(n);
        data->mNumberBuffers = 1;
        data->mBuffers[0].mNumberChannels = t->channels;
        data->mBuffers[0].mDataByteSize = UInt32(n * 2 * t->channels);
        // Zero packets with noErr is how an input callback tells the converter that the stream has
        // ended, so the encoder can drain what it still holds.
        data->mBuffers[0].mData = n ? t->piece.data() : nullptr;
        return noErr;
    }
};

struct AudioCase {
    UInt32 format;
    const char* ffmpegName;
    double rate;
    UInt32 channels;
};

void PrintTo(const AudioCase& c, std::ostream* os)
{
    *os << c.ffmpegName << " " << c.rate << " Hz " << c.channels << " ch";
}

class SettingsAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(SettingsAudio, MovieCarriesTheToneInTheFormatTheContainerNamed)
{
    const AudioCase c = GetParam();
    Container settings;
    audioSettings(settings, c.format, c.rate, c.channels);
    ASSERT_NE(nullptr, settings.handle);

    // The sound description the packets are added under, from an instance of
    // the component loaded with the same settings.
    SoundDescriptionHandle description = nullptr;
    {
        Instance sc(kStandardAudioSubType);
        ASSERT_EQ(noErr, SCSetSettingsFromAtomContainer(sc.ci, settings.handle));
        AudioStreamBasicDescription out{};
        ASSERT_EQ(noErr, QTGetComponentProperty(sc.ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_BasicDescription,
                                                sizeof out, &out, nullptr));
        EXPECT_EQ(c.rate, out.mSampleRate);
        EXPECT_EQ(c.channels, out.mChannelsPerFrame);
        // The buffer is larger than needed; cookieSize receives the real length, and only that
        // many bytes go into the sound description. The cookie carries the decoder's setup data.
        std::vector<uint8_t> cookie(256);
        ByteCount cookieSize = 0;
        ASSERT_EQ(noErr, QTGetComponentProperty(sc.ci, kQTPropertyClass_SCAudio, kQTSCAudioPropertyID_MagicCookie,
                                                cookie.size(), cookie.data(), &cookieSize));
        ASSERT_EQ(noErr, QTSoundDescriptionCreate(&out, nullptr, 0, cookie.data(), cookieSize,
                                                  kQTSoundDescriptionKind_Movie_AnyVersion, &description));
    }

    TempDir dir;
    const std::string path = dir.file("sound.mov");
    // Two seconds of tone: 64000 frames at 32000 Hz.
    Tone tone{c.rate, c.channels, size_t(2 * c.rate), 0, {}};
    size_t packetsWritten = 0;
    {
        Held<QTWriter> writer(new QTWriter(path, W, H, false, nullptr));
        QTAudioTrack* track = writer->createAudioTrack(settings.handle);
        // Interleaved 16-bit PCM with one frame per packet. For stereo that is 4 bytes per packet,
        // 1 frame per packet, 4 bytes per frame, 2 channels and 16 bits, which must match what
        // Tone::input delivers.
        AudioStreamBasicDescription pcm{c.rate,
                                        kAudioFormatLinearPCM,
                                        kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked,
                                        2 * c.channels,
                                        1,
                                        2 * c.channels,
                                        c.channels,
                                        16,
                                        0};
        ASSERT_EQ(noErr, track->setInputASBD(pcm));
        ASSERT_EQ(noErr, track->setInputLayoutWithTag(c.channels == 1 ? kAudioChannelLayoutTag_Mono
                                                                      : kAudioChannelLayoutTag_Stereo));
        writer->start();
        std::vector<uint8_t> buffer(64 * 1024);
        std::vector<AudioStreamPacketDescription> packets(16);
        for (;;) {
            // Set up afresh on each pass because the fill changes it: mDataByteSize goes in as the
            // room available and comes out as the bytes written. `count` works the same way, from
            // 16 packets of room to the number produced.
            AudioBufferList list{};
            list.mNumberBuffers = 1;
            list.mBuffers[0].mNumberChannels = c.channels;
            list.mBuffers[0].mDataByteSize = UInt32(buffer.size());
            list.mBuffers[0].mData = buffer.data();
            unsigned long count = packets.size();
            ASSERT_EQ(noErr,
                      track->compressAndWriteWithSCAudioFillBuffer(&Tone::input, &tone, &count, &list, packets.data()));
            // No packets from a successful fill means the tone is used up and the encoder is
            // drained.
            if (count == 0)
                break;
            // The packet descriptions travel to the track as a CFData passed through a long
            // argument. CFDataCreate copies the bytes, so `packets` can be filled again on the
            // next pass.
            CFDataRef records = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(packets.data()),
                                             CFIndex(count * sizeof(AudioStreamPacketDescription)));
            track->writeCompressedBuffer(reinterpret_cast<short*>(buffer.data()), list.mBuffers[0].mDataByteSize,
                                         nullptr, long(records), 0, reinterpret_cast<SoundDescription**>(description));
            CFRelease(records);
            packetsWritten += count;
        }
        writer->finalizeTracksWithTrackMediaDuration();
        writer->finalizeMovie();
    }
    DisposeHandle(reinterpret_cast<Handle>(description));
    ASSERT_GT(packetsWritten, 0u);

    auto streams = probeStreams(path);
    ASSERT_EQ(1u, streams.size());
    EXPECT_EQ(c.ffmpegName, streams[0]["codec_name"]);
    const std::string format = run(
        "ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels -of csv=p=0 '" + path + "'");
    EXPECT_EQ(std::to_string(int(c.rate)) + "," + std::to_string(c.channels), format.substr(0, format.find('\n')));
    // Two seconds of tone, give or take the encoder's last packet.
    EXPECT_NEAR(2.0, streamDuration(path, "a:0"), 0.1);
    // Decoded: the tone's pitch by its zero crossings, and its level.
    const std::string pcm = run("ffmpeg -v error -i '" + path + "' -map 0:a:0 -ac 1 -f s16le -");
    // ffmpeg was asked for one channel of 16-bit samples, so two bytes are one frame whatever the
    // channel count of the movie.
    const size_t n = pcm.size() / 2;
    ASSERT_GT(n, size_t(c.rate));
    const int16_t* s = reinterpret_cast<const int16_t*>(pcm.data());
    size_t crossings = 0;
    double peak = 0;
    // The middle second, away from the encoder's start and end.
    const size_t from = size_t(c.rate / 2), to = from + size_t(c.rate);
    for (size_t i = from + 1; i < to && i < n; ++i) {
        // A sine changes sign twice per period, so 1000 Hz over one second gives about 2000
        // crossings. The tolerance of 20 allows the pitch to be off by 10 Hz.
        if ((s[i - 1] < 0) != (s[i] < 0))
            ++crossings;
        peak = std::max(peak, std::abs(double(s[i])) / 32768.0);
    }
    EXPECT_NEAR(2000.0, double(crossings), 20.0);
    EXPECT_NEAR(0.25, peak, 0.03);
}

INSTANTIATE_TEST_SUITE_P(QTAudioTrack, SettingsAudio,
                         ::testing::Values(AudioCase{kAudioFormatMPEG4AAC, "aac", 32000, 1},
                                           AudioCase{kAudioFormatMPEG4AAC, "aac", 48000, 2},
                                           AudioCase{kAudioFormatAppleLossless, "alac", 44100, 2}),
                         [](const auto& info) {
                             // The rate is part of the name because aac appears twice and gtest
                             // needs unique names: aac32000, aac48000 and alac44100.
                             return std::string(info.param.ffmpegName) + std::to_string(int(info.param.rate));
                         });

TEST(QTAudioTrack, SettingsFormRefusesWhatItCannotUse)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("bad.mov"), W, H, false, nullptr));
    Container video;
    videoSettings(video, kH264CodecType, 10, 25 << 16);
    // The mirror of the video test: here the container of the wrong kind is the one with video
    // settings. The writer must stay usable, since a valid track is created on it below.
    for (QTAtomContainer settings : {QTAtomContainer(nullptr), video.handle}) {
        try {
            writer->createAudioTrack(settings);
            ADD_FAILURE() << "no exception";
        } catch (const SetupException& e) {
            EXPECT_EQ("Invalid AtomContainer passed in", e.message());
        }
    }
    Container sound;
    audioSettings(sound, kAudioFormatMPEG4AAC, 44100, 2);
    QTAudioTrack* track = writer->createAudioTrack(sound.handle);
    // Channel layouts the platform knows are set; others give its error.
    EXPECT_EQ(noErr, track->setInputLayoutWithTag(kAudioChannelLayoutTag_Stereo));
    EXPECT_EQ(noErr, track->setInputLayoutWithTag(kAudioChannelLayoutTag_MPEG_5_1_A));
    // The low 16 bits of a layout tag hold its channel count, so this one claims three channels
    // under a number the platform is expected not to know.
    EXPECT_EQ(kAudioConverterErr_FormatNotSupported, track->setInputLayoutWithTag((200u << 16) | 3));
    // An input the encoder cannot take (another rate) fails the fill.
    AudioStreamBasicDescription pcm{
        22050, kAudioFormatLinearPCM, kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0};
    EXPECT_EQ(noErr, track->setInputASBD(pcm));
    Tone tone{22050, 2, 22050, 0, {}};
    std::vector<uint8_t> buffer(8192);
    AudioBufferList list{1, {{2, UInt32(buffer.size()), buffer.data()}}};
    unsigned long count = 1;
    // The track was set up for 44100 Hz and the input is 22050 Hz. Setting the input format
    // succeeds, and the mismatch is reported only here, with the packet count brought down to 0.
    EXPECT_EQ(paramErr, track->compressAndWriteWithSCAudioFillBuffer(&Tone::input, &tone, &count, &list, nullptr));
    EXPECT_EQ(0ul, count);
    EXPECT_EQ(nullptr, QTAudioTrack::newSCAudioSettingsFromUserDialog());
}

TEST(QTAudioTrack, OtherFormsHaveNoStandardAudioInstance)
{
    TempDir dir;
    Held<QTWriter> writer(new QTWriter(dir.file("pcm.mov"), W, H, false, nullptr));
    // This form takes the format as plain numbers instead of a settings container. The two setters
    // then have no component instance to pass their value to, and must report that as an error.
    auto* track = dynamic_cast<QTAudioTrack*>(writer->createAudioTrack(1, 8000, 16, kAudioFormatLinearPCM));
    ASSERT_NE(nullptr, track);
    AudioStreamBasicDescription pcm{};
    EXPECT_EQ(OSStatus(badComponentInstance), track->setInputASBD(pcm));
    EXPECT_EQ(OSStatus(badComponentInstance), track->setInputLayoutWithTag(kAudioChannelLayoutTag_Mono));
}

// The user's temporary folder, and a multi-pass storage file made in it that
// lives as long as its last holder.
TEST(MultiPassStorage, TemporaryFileInTheUsersTemporaryFolderLivesWithItsHolders)
{
    TempDir dir;
    const std::string folder = dir.file("tmp");
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. `old` is used
    // afterwards only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", folder.c_str(), 1);
    FSRef found;
    // The folder does not exist yet, and with the create flag false the lookup must not make it.
    // The next line asks for another folder type, which is refused even with the flag set; the
    // third call creates the folder.
    EXPECT_EQ(dirNFErr, FSFindFolder(kUserDomain, kTemporaryFolderType, false, &found));
    EXPECT_EQ(fnfErr, FSFindFolder(kUserDomain, FourCC("pref"), true, &found));
    ASSERT_EQ(noErr, FSFindFolder(kUserDomain, kTemporaryFolderType, true, &found));
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    struct stat info;
    ASSERT_EQ(0, ::stat(found.path.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // Only the owner may read, write or enter the folder. The mask keeps the nine permission bits
    // and drops the file type.
    EXPECT_EQ(0700u, info.st_mode & 0777u);

    ICMMultiPassStorageRef storage = nullptr;
    ASSERT_EQ(noErr, ICMMultiPassStorageCreateWithTemporaryFile(nullptr, &found, nullptr, 0, &storage));
    const std::string listing = run("ls '" + found.path + "'");
    // find returning 0 means the listing starts with this prefix, so the storage file is already
    // there once the storage has been created.
    EXPECT_EQ(0u, listing.find("multipass.")) << listing;
    ICMCompressionSessionOptionsRef options = nullptr;
    ASSERT_EQ(noErr, ICMCompressionSessionOptionsCreate(nullptr, &options));
    EXPECT_EQ(noErr, ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                             kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                             sizeof storage, &storage));
    // Drops the test's own reference. The options still hold the storage, so the folder listing
    // must not change; when the options go, the last holder goes with them and the folder must be
    // empty.
    ICMMultiPassStorageRelease(storage);
    EXPECT_EQ(listing, run("ls '" + found.path + "'"));
    ICMCompressionSessionOptionsRelease(options);
    EXPECT_EQ("", run("ls '" + found.path + "'"));
}

}  // namespace
