// The QuickTime movie handler with its AAC encoder and packet divider, and
// the cursor side file. Movies are read back with ffprobe and ffmpeg.
#include "platform/foundation/PixelFormats.h"
#include "tests/quicktime/VideoTestSupport.h"

#include "VyrCapture/Source/AACEncoder.h"
#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorInput.h"
#include "VyrCapture/Source/CursorWriter.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/RealTimeQTCapture.h"
#include "platform/quicktime/MacMemory.h"
#include "tests/support/Held.h"
#include "tests/support/HeldHandle.h"
#include "tests/support/IdleInput.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SystemLogCapture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

using namespace qttest;
using namespace VyrCapture;
using OstrelTest::Held;

namespace {

constexpr int W = 64;
constexpr int H = 48;

class FakeIssuer : public VideoEventIssuer {
public:
    void getTranslationMatrix(float m[3][3]) override
    {
        const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        std::memcpy(m, identity, sizeof identity);
    }
    tagVyrRect getRect() override { return tagVyrRect{0, 0, W, H}; }
    unsigned int getFrameRate() override { return 30; }
    unsigned long getPixelFormat() override { return k32BGRAPixelFormat; }
    unsigned int getBytesPerPixel() override { return 4; }
};

class FakeAudio : public OstrelTest::IdleInput<AudioInput> {
public:
    FakeAudio(unsigned channels = 2, unsigned rate = 44100, unsigned bits = 32)
        : IdleInput("FakeAudio", 1, channels, rate, bits, kAudioFormatLinearPCM)
    {
    }
};

// The movie's first sound track as ffmpeg decodes it (edit lists applied),
// mixed to one channel.
std::vector<float> decodedSound(const std::string& path)
{
    const std::string bytes = run("ffmpeg -v error -i '" + path + "' -map 0:a:0 -ac 1 -f f32le -");
    std::vector<float> sound(bytes.size() / 4);
    std::memcpy(sound.data(), bytes.data(), sound.size() * 4);
    return sound;
}

// The longest run of samples below 1e-3 from `from` up to `to`: its length
// and the index it ends at.
std::pair<size_t, size_t> longestSilence(const std::vector<float>& sound, size_t from, size_t to)
{
    size_t run = 0, longest = 0, longestEnd = 0;
    for (size_t i = from; i < to && i < sound.size(); ++i) {
        run = std::fabs(sound[i]) < 1e-3f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = i;
        }
    }
    return {longest, longestEnd};
}

AudioStreamBasicDescription floatFormat(UInt32 channels, double rate = 44100)
{
    return AudioStreamBasicDescription{
        rate, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 4 * channels, 1, 4 * channels, channels, 32,
        0};
}

// A sound description of 32-bit float PCM; disposed with the object.
struct PcmDescription {
    SoundDescriptionHandle handle = nullptr;
    explicit PcmDescription(UInt32 channels, double rate = 44100)
    {
        AudioStreamBasicDescription f = floatFormat(channels, rate);
        EXPECT_EQ(noErr, QTSoundDescriptionCreate(&f, nullptr, 0, nullptr, 0, kQTSoundDescriptionKind_Movie_AnyVersion,
                                                  &handle));
    }
    ~PcmDescription() { DisposeHandle(reinterpret_cast<Handle>(handle)); }
};

// Interleaved float samples of a 440 Hz tone.
std::vector<float> tone(size_t frames, UInt32 channels, double rate = 44100)
{
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (UInt32 c = 0; c < channels; ++c)
            s[i * channels + c] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(i) / rate));
    return s;
}

// Collects what an encoder hands out.
struct Packets : AACEncoderOutput {
    std::vector<std::vector<uint8_t>> packets;
    AudioStreamBasicDescription format{};
    void aacOutput(void* data, unsigned int size, const AudioStreamBasicDescription& f,
                   const AudioStreamPacketDescription&, SoundDescription**) override
    {
        const uint8_t* b = static_cast<uint8_t*>(data);
        packets.emplace_back(b, b + size);
        format = f;
    }
};

// ---- packet divider --------------------------------------------------------

TEST(DataDivider, CutsTheStreamIntoWholeMultiplesAndKeepsTheRest)
{
    DataDivider divider(8);
    std::vector<uint8_t> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i);
    void* block = nullptr;
    unsigned int size = 0;

    EXPECT_FALSE(divider.filter(bytes.data(), 16, &block, &size));  // a whole multiple: used as it is
    EXPECT_TRUE(divider.filter(bytes.data(), 3, &block, &size));    // too short: waits
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(3u, divider.leftoverCount());
    EXPECT_TRUE(divider.filter(bytes.data() + 3, 14, &block, &size));  // 3 + 14: one block of 16
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(16u, size);
    EXPECT_EQ(0, std::memcmp(block, bytes.data(), 16));
    std::free(block);
    EXPECT_EQ(1u, divider.leftoverCount());
    EXPECT_TRUE(divider.filter(bytes.data() + 17, 15, &block, &size));  // 1 + 15: 16, nothing left
    EXPECT_EQ(0, std::memcmp(block, bytes.data() + 16, 16));
    std::free(block);
    EXPECT_EQ(0u, divider.leftoverCount());
    EXPECT_TRUE(divider.filter(bytes.data(), 21, &block, &size));  // none left: 16 and 5 kept
    EXPECT_EQ(16u, size);
    std::free(block);
    EXPECT_EQ(5u, divider.leftoverCount());
    divider.setDesiredSize(4);  // keeps the stale count
    EXPECT_EQ(5u, divider.leftoverCount());
}

// ---- encoder ---------------------------------------------------------------

// One packet's worth passes the divider straight through and gives one
// packet; a shorter input waits for the rest.
TEST(AACEncoder, OnePacketOfInputGivesOnePacketAndShortInputWaits)
{
    AACEncoder alac(floatFormat(2), kAudioFormatAppleLossless);
    Packets out;
    alac.setEncoderOutput(&out);
    const unsigned int packetBytes = 8 * alac.outputASBD().mFramesPerPacket;
    std::vector<float> s = tone(3 * 4096, 2);
    alac.encode(s.data(), packetBytes);
    EXPECT_EQ(1u, out.packets.size());
    alac.encode(s.data(), 100);
    EXPECT_EQ(1u, out.packets.size());
    alac.encode(reinterpret_cast<uint8_t*>(s.data()) + 100, packetBytes - 100);
    EXPECT_EQ(2u, out.packets.size());
    EXPECT_EQ(4096u, out.format.mFramesPerPacket);

    // AAC: 8192 bytes of stereo float input a packet; it primes with one.
    AACEncoder aac(floatFormat(2));
    Packets aacOut;
    aac.setEncoderOutput(&aacOut);
    EXPECT_EQ(1024u, aac.outputASBD().mFramesPerPacket);
    aac.encode(s.data(), 8192 * 4);
    EXPECT_EQ(3u, aacOut.packets.size());
    EXPECT_EQ(kAudioFormatMPEG4AAC, aacOut.format.mFormatID);
}

TEST(AACEncoder, KeepsMonoAndStereoAndMakesThreeChannelsMono)
{
    for (UInt32 channels : {1u, 2u, 3u}) {
        AACEncoder encoder(floatFormat(channels));
        EXPECT_EQ(channels < 3 ? channels : 1u, encoder.outputASBD().mChannelsPerFrame);
        const OstrelTest::HeldHandle<SoundDescriptionHandle> d(encoder.createOutputSoundDesc());
        AudioStreamBasicDescription f{};
        ASSERT_EQ(noErr, QTSoundDescriptionGetProperty(d, kQTPropertyClass_SoundDescription,
                                                       kQTSoundDescriptionPropertyID_AudioStreamBasicDescription,
                                                       sizeof f, &f, nullptr));
        EXPECT_EQ(encoder.outputASBD().mChannelsPerFrame, f.mChannelsPerFrame);
    }
}

TEST(AACEncoder, FormatsItCannotMakeThrowTheStepAndTheResult)
{
    try {
        AACEncoder encoder(floatFormat(2), FourCC(".mp3"));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("AudioConverterNew failed:" + std::to_string(int32_t(FourCC("fmt?"))), e.what());
    }
}

// ---- cursor side file ------------------------------------------------------

class FakeCursorInput : public CursorInput {
public:
    double getFrameRate() override { return 29.97; }
};

void append(std::vector<uint8_t>& v, const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
}

template <class T> void append(std::vector<uint8_t>& v, T value)
{
    append(v, &value, sizeof value);
}

// Three frames with one seed give one picture and three locations; a seed
// that comes back after another gets its picture again.
TEST(CursorWriter, WritesThePictureWhenTheSeedChangesAndALocationPerFrame)
{
    TempDir dir;
    std::string path = dir.file("screen.mov.crsr");
    Held<FakeCursorInput> input(new FakeCursorInput);
    tagVyrImageFormat format{64, 48, k32BGRAPixelFormat, 4};
    Held<CaptureBuffer> buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart));
    CursorBuffer* cursor = buffer->cursorBuffer;
    cursor->create(32, 32, k32BGRAPixelFormat, 4, nullptr);
    for (size_t i = 0; i < cursor->byteCount(); ++i)
        cursor->pixels()[i] = uint8_t(i * 7);
    cursor->hotSpot = CGPoint{3.0f, 4.0f};
    {
        Held<CursorWriter> writer(new CursorWriter(path.c_str(), input.get(), tagVyrRect{10, 20, 64, 48}));
        EXPECT_EQ(29u, writer->frameRate());
        writer->start();
        int seeds[] = {5, 5, 5, 6, 5};
        for (int i = 0; i < 5; ++i) {
            cursor->seed = seeds[i];
            cursor->position = CGPoint{float(i), float(2 * i)};
            buffer->ticks = i + 1;
            buffer->rate = 30.0f;
            writer->writeCursorBuffer(buffer.get());
        }
    }
    std::vector<uint8_t> expected;
    append(expected, "CRSR", 4);
    for (int32_t v : {29, 10, 20, 64, 48})
        append(expected, v);
    auto picture = [&] {
        append(expected, "CSRI", 4);
        for (uint32_t v : {32u, 32u, uint32_t(k32BGRAPixelFormat), 4u})
            append(expected, v);
        append(expected, 3.0f);
        append(expected, 4.0f);
        append(expected, cursor->pixels(), 4096);
    };
    auto location = [&](int i) {
        append(expected, "CSRL", 4);
        append(expected, float(i));
        append(expected, float(2 * i));
        append(expected, int32_t(i + 1));
        append(expected, 30.0f);
    };
    picture();
    location(0);
    location(1);
    location(2);
    picture();
    location(3);
    picture();
    location(4);
    EXPECT_EQ(24u + 3 * (28 + 4096) + 5 * 20, expected.size());
    EXPECT_EQ(expected, readBytes(path));
}

// ---- the handler -----------------------------------------------------------

class NoiseStretches;

class QTCapture : public ::testing::Test {
protected:
    friend class NoiseStretches;
    QTCapture() : issuer(new FakeIssuer), mic(new FakeAudio) {}

    RealTimeQTCapture* make(unsigned long codec = FourCC("mp4v"), bool withAudio = true)
    {
        auto* h = new RealTimeQTCapture(path, W, H, codec, codecNormalQuality, 24, 32, false, "");
        handler.reset(new Held<RealTimeQTCapture>(h));
        h->addInput(issuer.get());
        if (withAudio)
            h->addInput(mic.get());
        return h;
    }

    // A camera frame of the given duration (30000 a second) at the movie's end.
    void frame(RealTimeQTCapture* h, long long duration, int n = 0)
    {
        CVPixelBufferRef b = pixelBuffer(testFrame(W, H, n), W, H, k32BGRAPixelFormat);
        h->videoEvent(issuer.get(), b, videoTime, duration, 30000, 3, nullptr);
        videoTime += duration;
        CVPixelBufferRelease(b);
    }

    void sound(RealTimeQTCapture* h, size_t frames, AudioInput* input = nullptr)
    {
        std::vector<float> s = tone(frames, 2);
        h->audioEvent(input ? input : mic.get(), reinterpret_cast<short*>(s.data()), unsigned(s.size() * 4),
                      stereo.handle);
    }

    TempDir dir;
    std::string path = dir.file("camera.mov");
    Held<FakeIssuer> issuer;
    Held<FakeAudio> mic;
    PcmDescription stereo{2};
    std::unique_ptr<Held<RealTimeQTCapture>> handler;
    long long videoTime = 0;
};

// Video and audio make a movie with a video and an AAC track.
TEST_F(QTCapture, WritesAVideoTrackAndAnAACTrack)
{
    RealTimeQTCapture* h = make();
    h->startCapture();
    for (int i = 0; i < 30; ++i) {
        frame(h, 1000, i);
        sound(h, 1470);
    }
    EXPECT_NEAR(1.0, h->videoSeconds(), 1e-9);
    EXPECT_NEAR(1.0, h->audioSeconds(mic.get()), 1e-9);
    h->stopCapture();
    auto streams = probeStreams(path);
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ("mpeg4", streams[0]["codec_name"]);
    EXPECT_EQ("aac", streams[1]["codec_name"]);
    EXPECT_EQ("2", streams[1]["channels"]);
    // What the encoder still held is completed at the stop: both tracks
    // last the whole second.
    EXPECT_NEAR(1.0, streamDuration(path, "a:0"), 1e-3);
    EXPECT_NEAR(1.0, streamDuration(path, "v:0"), 1e-6);
    EXPECT_EQ(0, h->getNumScreenFramesWritten());
}

// The encoder's held-back sound is completed at a pause too, so the cut to
// the shortest track leaves every track at the pause time; after the resume
// the sound goes on without the silence that completed it.
TEST_F(QTCapture, APauseAndTheStopLeaveEveryEncodedTrackAsLongAsTheVideo)
{
    RealTimeQTCapture* h = make();
    ::testing::internal::CaptureStderr();
    h->startCapture();
    for (int i = 0; i < 30; ++i) {
        frame(h, 1000, i);
        sound(h, 1470);
    }
    h->pausingCapture(0.0);
    h->pauseCapture(1.0);
    h->unpauseCapture();
    for (int i = 0; i < 30; ++i) {
        frame(h, 1000, i);
        sound(h, 1470);
    }
    h->stopCapture();
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(2.0, streamDuration(path, "v:0"), 1e-6);
    EXPECT_NEAR(2.0, streamDuration(path, "a:0"), 1e-3);
}

// The microphone's sound is one tone across a pause: cut at the pause time
// (no whole packet) and going on at the resume, it decodes without silence
// there, with AAC and with Apple Lossless alike (the reader applies the edit
// lists, as ffmpeg does).
TEST_F(QTCapture, TheSoundAroundAResumeDecodesWithoutSilence)
{
    for (const unsigned int format : {unsigned(kAudioFormatMPEG4AAC), unsigned(kAudioFormatAppleLossless)}) {
        SCOPED_TRACE(format == kAudioFormatMPEG4AAC ? "AAC" : "Apple Lossless");
        videoTime = 0;
        RealTimeQTCapture* h = make();
        h->setEncoderFactory([format](const AudioStreamBasicDescription& in, unsigned int id) -> AACEncoder* {
            if (id != format)
                throw std::runtime_error("not this one");
            return new AACEncoder(in, id);
        });
        ::testing::internal::CaptureStderr();
        // One 440 Hz tone, 1470 frames (a frame period) at a time.
        const std::vector<float> whole = tone(44100 * 2, 2);
        size_t at = 0;
        auto period = [&](int i) {
            frame(h, 1000, i);
            h->audioEvent(mic.get(), const_cast<short*>(reinterpret_cast<const short*>(whole.data() + at * 2)),
                          1470 * 8, stereo.handle);
            at += 1470;
        };
        h->startCapture();
        for (int i = 0; i < 30; ++i)
            period(i);
        h->pausingCapture(1.0);
        h->pauseCapture(1.0);
        h->unpauseCapture();
        for (int i = 0; i < 30; ++i)
            period(i);
        h->stopCapture();
        ::testing::internal::GetCapturedStderr();
        const std::vector<float> sound = decodedSound(path);
        ASSERT_GT(sound.size(), 44100u * 19 / 10);
        // Silence: a run of samples below 1e-3 longer than 10 ms (the tone
        // crosses zero in two samples at most). The first and last 50 ms
        // are left out: the encoder's own edges.
        const auto [longest, longestEnd] = longestSilence(sound, 2205, sound.size() - 2205);
        EXPECT_LE(longest, 441u) << "silence of " << longest << " samples ending at " << double(longestEnd) / 44100.0
                                 << " s";
        handler.reset();
    }
}

// Pauses asked for a little after a picture frame began: the picture's edit
// ends at that frame's start, the sound's at the pause time, so that every
// stretch keeps all its sound. With Apple Lossless at 44000 Hz (packets of
// 4096 frames) the pauses and the stop cut the sound at no packet's edge. A
// reader that applies the edit lists (ffmpeg) decodes at least as much sound
// as the track lasts, with no silence in it.
TEST_F(QTCapture, APauseAfterAPictureFrameBeganCostsNoSound)
{
    Held<FakeAudio> mic44(new FakeAudio(2, 44000));
    PcmDescription at44000(2, 44000);
    RealTimeQTCapture* h = make(FourCC("mp4v"), false);
    h->addInput(mic44.get());
    h->setEncoderFactory([](const AudioStreamBasicDescription& in, unsigned int id) -> AACEncoder* {
        if (id != kAudioFormatAppleLossless)
            throw std::runtime_error("not this one");
        return new AACEncoder(in, id);
    });
    OstrelTest::SystemLogCapture log;
    ::testing::internal::CaptureStderr();
    const std::vector<float> whole = tone(44000 * 4, 2, 44000);
    size_t at = 0;
    // Sound in blocks of 1000 frames, as a source hands it on.
    auto soundTo = [&](double seconds) {
        while (h->audioSeconds(mic44.get()) + h->pauseBufferLength() < seconds - 1e-9) {
            h->audioEvent(mic44.get(), const_cast<short*>(reinterpret_cast<const short*>(whole.data() + at * 2)),
                          1000 * 8, at44000.handle);
            at += 1000;
        }
    };
    // As the recorder pauses and stops: the pause time is `late` seconds
    // into the frame that follows the frames written, which comes queued
    // with the sound up to the pause time.
    auto pause = [&](int frames, double late) {
        for (int i = 0; i < frames; ++i) {
            frame(h, 1000, i);
            soundTo(h->videoSeconds());
        }
        const double t = std::max(h->videoSeconds() + late, h->pausingCapture(h->videoSeconds() + late));
        frame(h, 1000);
        soundTo(t);
        h->pauseCapture(t);
        return t;
    };
    h->startCapture();
    pause(25, 0.010);
    h->unpauseCapture();
    pause(22, 0.012);
    h->unpauseCapture();
    const double recorded = pause(26, 0.012);
    h->stopCapture();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("alac", probeStreams(path).at(1)["codec_name"]);
    // The edits count units of 1/600 s; the picture's last frame was cut
    // after less than half of it.
    const double length = streamDuration(path, "a:0");
    EXPECT_NEAR(recorded, length, 1.0 / 600);
    EXPECT_NEAR(streamDuration(path, "v:0"), length, 0.5 / 30 + 1.0 / 600);
    const std::vector<float> decoded = decodedSound(path);
    // Less a sample: the track's length is said in microseconds.
    ASSERT_GE(double(decoded.size()), length * 44000.0 - 1.0);
    // No run of samples below 1e-3 longer than 10 ms (the tone crosses zero
    // in two samples at most) up to the track's end.
    const auto [longest, longestEnd] = longestSilence(decoded, 0, size_t(length * 44000.0));
    EXPECT_LE(longest, 440u) << "silence of " << longest << " samples ending at " << double(longestEnd) / 44000.0
                             << " s";
}

// Many pauses at times that fall on neither a frame nor a sound block, with
// the inputs as a recording gives them: each stretch brings a frame and a
// block at a time, as long as the stretch ran and a little past it (what
// the inputs deliver while the pause waits). The pause is asked for once
// every input reached the stretch's end (a frame that started before it is
// written whole, past it) or a little earlier (inputs that hand on late: the
// frame that crosses the pause time is queued and cut there). After every
// pause the handler counts the pause time, so the next pause finds its
// sound there, and the tracks add up to the recorded time: nothing is lost
// or added at each cut.
class QTCaptureManyPauses : public QTCapture, public ::testing::WithParamInterface<double> {};

TEST_P(QTCaptureManyPauses, KeepTheCountsAndTheTracksAtTheRecordedTime)
{
    // How long before the stretch's end the inputs have handed on when the
    // pause is asked for.
    const double early = GetParam();
    RealTimeQTCapture* h = make();
    ::testing::internal::CaptureStderr();
    h->startCapture();
    const double frameSeconds = 1001.0 / 30000;
    const double blockSeconds = 1024.0 / 44100;
    double recorded = 0.0;
    int n = 0;
    for (int k = 0; k <= 20; ++k) {
        const double length = 0.4 + 0.0173 * k + 0.0061 * (k % 3);
        // What the inputs deliver past the stretch's end while the pause
        // waits (the microphone keeps up to 50 ms of it).
        const double past = k < 20 ? 0.04 : 0.0;
        double video = 0.0, audio = 0.0;
        bool pausing = false;
        while (std::min(video, audio) < length + past) {
            if (k < 20 && !pausing && std::min(video, audio) >= length - early) {
                h->pausingCapture(recorded + length);
                pausing = true;
            }
            if (video <= audio) {
                frame(h, 1001, n++);
                video += frameSeconds;
            } else {
                sound(h, 1024);
                audio += blockSeconds;
            }
        }
        recorded += length;
        if (k == 20)
            break;
        SCOPED_TRACE("pause " + std::to_string(k + 1) + " at " + std::to_string(recorded));
        // What the recorder waits for before it pauses.
        ASSERT_GE(h->minSecondsRecorded() + h->pauseBufferLength(), recorded - 1e-9);
        h->pauseCapture(recorded);
        h->unpauseCapture();
        EXPECT_NEAR(recorded, h->minSecondsRecorded(), frameSeconds);
        EXPECT_NEAR(recorded, h->videoSeconds(), frameSeconds);
        EXPECT_NEAR(recorded, h->audioSeconds(mic.get()), frameSeconds);
    }
    h->stopCapture();
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(recorded, streamDuration(path, "v:0"), frameSeconds);
    EXPECT_NEAR(recorded, streamDuration(path, "a:0"), frameSeconds);
}

INSTANTIATE_TEST_SUITE_P(AskedAtOrBeforeTheEnd, QTCaptureManyPauses, ::testing::Values(0.0, 0.02));

// Ten seconds of video and nine and a half of audio give tracks of nine and a
// half seconds; audio stored as PCM when neither encoder can be made.
TEST_F(QTCapture, TracksEndAtTheShortestAndAudioFallsBackToPcm)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    std::vector<unsigned int> asked;
    h->setEncoderFactory([&](const AudioStreamBasicDescription&, unsigned int id) -> AACEncoder* {
        asked.push_back(id);
        throw std::runtime_error("no encoder here");
    });
    h->startCapture();
    OstrelTest::SystemLogCapture log;
    for (int i = 0; i < 10; ++i)
        frame(h, 30000, i);
    for (int i = 0; i < 19; ++i)
        sound(h, 22050);
    EXPECT_EQ((std::vector<unsigned int>{kAudioFormatMPEG4AAC, kAudioFormatAppleLossless}), asked);
    EXPECT_EQ((std::vector<std::string>{"The sound at 44100 Hz in " + path +
                                        " is stored uncompressed: neither an AAC nor an Apple Lossless encoder could "
                                        "be made for it"}),
              log.lines());
    EXPECT_FALSE(h->compressesAudio(mic.get()));
    h->stopCapture();
    EXPECT_EQ("pcm_f32le", probeStreams(path).at(1)["codec_name"]);
    EXPECT_NEAR(9.5, streamDuration(path, "v:0"), 1e-6);
    EXPECT_NEAR(9.5, streamDuration(path, "a:0"), 1e-6);
}

// The microphone's track finds its disk full: the recording stops on it, and
// the camera movie keeps all that reached its file: the picture's track is
// not cut to where the sound stopped.
TEST_F(QTCapture, ATrackWhoseDiskFilledLeavesTheOtherTracksWhole)
{
    OstrelTest::SmallDisk disk(6ul * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.why();
    path = disk.file("camera.mov");
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory(
        [](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* { throw std::runtime_error("PCM"); });
    h->startCapture();
    OstrelTest::SystemLogCapture log;
    for (int i = 0; i < 10; ++i)
        frame(h, 30000, i);
    for (int i = 0; i < 4; ++i)
        sound(h, 22050);
    {
        const int filler = ::open(disk.file("filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(filler, 0);
        const std::vector<char> block(1 << 16, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
    }
    std::string failure;
    for (int i = 0; i < 40 && failure.empty(); ++i) {
        try {
            sound(h, 22050);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    EXPECT_NE(failure.find("is full"), std::string::npos) << failure;
    const double sound = h->audioSeconds(mic.get());
    EXPECT_LT(sound, 9.0);
    EXPECT_NO_THROW(h->stopCapture());
    EXPECT_NEAR(10.0, streamDuration(path, "v:0"), 1e-6);
    EXPECT_NEAR(sound, streamDuration(path, "a:0"), 0.01);
}

// Without AAC, Apple Lossless.
TEST_F(QTCapture, FallsBackToAppleLossless)
{
    RealTimeQTCapture* h = make();
    h->setEncoderFactory([](const AudioStreamBasicDescription& in, unsigned int id) -> AACEncoder* {
        if (id == kAudioFormatMPEG4AAC)
            throw std::runtime_error("AudioConverterNew failed:-1");
        return new AACEncoder(in, id);
    });
    h->startCapture();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        frame(h, 3000, i);
        sound(h, 4410);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h->compressesAudio(mic.get()));
    h->stopCapture();
    EXPECT_EQ("alac", probeStreams(path).at(1)["codec_name"]);
}

// The sound starts with the picture in a reader that honours edit lists
// (ffmpeg): a tone that begins half a second into the recording is heard
// half a second into the movie, whatever the encoder puts before the sound
// it was given (AAC's priming), and with a pause the sound track still lasts
// as long as the picture.
TEST_F(QTCapture, TheSoundStartsWithThePicture)
{
    for (const unsigned int format : {unsigned(kAudioFormatMPEG4AAC), unsigned(kAudioFormatAppleLossless)}) {
        SCOPED_TRACE(format == kAudioFormatMPEG4AAC ? "AAC" : "Apple Lossless");
        RealTimeQTCapture* h = make();
        h->setEncoderFactory([format](const AudioStreamBasicDescription& in, unsigned int id) -> AACEncoder* {
            if (id != format)
                throw std::runtime_error("not this one");
            return new AACEncoder(in, id);
        });
        OstrelTest::SystemLogCapture log;
        // A second of picture, and of sound that is silent up to 0.5 s and a
        // tone from there, in pieces of a frame's length (1470 sound frames
        // at 44100 Hz).
        auto second = [&] {
            for (int i = 0; i < 30; ++i) {
                frame(h, 1000, i);
                std::vector<float> s = tone(1470, 2);
                if (i < 15)
                    std::fill(s.begin(), s.end(), 0.0f);
                h->audioEvent(mic.get(), reinterpret_cast<short*>(s.data()), unsigned(s.size() * 4), stereo.handle);
            }
        };
        h->startCapture();
        second();
        h->pausingCapture(0.0);
        h->pauseCapture(1.0);
        h->unpauseCapture();
        second();
        h->stopCapture();
        EXPECT_EQ(format == kAudioFormatMPEG4AAC ? "aac" : "alac", probeStreams(path).at(1)["codec_name"]);
        EXPECT_NEAR(2.0, streamDuration(path, "a:0"), 1e-3);
        EXPECT_NEAR(2.0, streamDuration(path, "v:0"), 1e-6);
        // The first sample at half the tone's level (0.3 on each channel,
        // about 0.42 mixed to one): 0.2 ms after the tone begins.
        const std::vector<float> decoded = decodedSound(path);
        size_t onset = 0;
        while (onset < decoded.size() && std::fabs(decoded[onset]) < 0.2f)
            ++onset;
        EXPECT_NEAR(0.5, double(onset) / 44100.0, 0.005);
        handler.reset();
        videoTime = 0;
    }
}

// A microphone at a rate that AAC does not take (44000 Hz, the default of
// the recording settings) is stored as Apple Lossless, as documented: one
// note says so, and nothing on standard error looks like a failure.
TEST_F(QTCapture, ARateThatAACDoesNotTakeGivesAppleLosslessWithOneNote)
{
    RealTimeQTCapture* h = make();
    PcmDescription at44000(2, 44000);
    h->startCapture();
    OstrelTest::SystemLogCapture log;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        frame(h, 3000, i);
        std::vector<float> s = tone(4400, 2, 44000);
        h->audioEvent(mic.get(), reinterpret_cast<short*>(s.data()), unsigned(s.size() * 4), at44000.handle);
    }
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<std::string>{"The sound at 44000 Hz in " + path +
                                        " is stored as Apple Lossless: AAC does not take that rate"}),
              log.lines());
    EXPECT_TRUE(h->compressesAudio(mic.get()));
    h->stopCapture();
    EXPECT_EQ("alac", probeStreams(path).at(1)["codec_name"]);
}

// A microphone's sound in each format it may be recorded in, with the
// recorder's own encoders: AAC where it takes the sound, else Apple Lossless,
// else uncompressed (24-bit samples, which neither encoder here takes); more
// than two channels are stored mixed into one, their average (a sum would
// clip), whatever the format. Each choice but AAC is said in a note that
// names its cause.
TEST_F(QTCapture, EachSoundFormatIsStoredAsItsNotesSay)
{
    struct Case {
        UInt32 channels;
        double rate;
        UInt32 bits;  // 32: float
        const char* codec;
        const char* storedChannels;
        std::vector<std::string> notes;  // each followed by the movie's name and its cause
    };
    const std::string mixed = " is stored mixed down to one channel, their average: the movie's sound has one or two "
                              "channels";
    const std::string bits24 = " is stored uncompressed: the AAC and Apple Lossless encoders here take 16- and 32-bit "
                               "samples, not 24-bit ones";
    const std::string lossless = " is stored as Apple Lossless: AAC does not take that rate";
    const Case cases[] = {
        {2, 48000, 16, "aac", "2", {}},
        {4, 48000, 16, "aac", "1", {"The sound of 4 channels in |" + mixed}},
        {4, 44000, 32, "alac", "1", {"The sound at 44000 Hz in |" + lossless, "The sound of 4 channels in |" + mixed}},
        {2, 48000, 24, "pcm_s24le", "2", {"The sound in 24-bit samples in |" + bits24}},
        {4,
         48000,
         24,
         "pcm_s24le",
         "1",
         {"The sound in 24-bit samples in |" + bits24, "The sound of 4 channels in |" + mixed}},
        {3,
         44000,
         24,
         "pcm_s24le",
         "1",
         {"The sound in 24-bit samples in |" + bits24, "The sound of 3 channels in |" + mixed}},
    };
    // Each channel a tone of its own loudness; the first one, or their sum,
    // would be louder than their average.
    const double gains[] = {0.8, 0.8, -0.4, 0.0};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels at " + std::to_string(int(c.rate)) + " Hz in " +
                     std::to_string(c.bits) + "-bit samples");
        path = dir.file("format" + std::to_string(++n) + ".mov");
        const bool isFloat = c.bits == 32;
        const UInt32 frameBytes = c.channels * c.bits / 8;
        AudioStreamBasicDescription format{c.rate,
                                           kAudioFormatLinearPCM,
                                           isFloat ? kAudioFormatFlagsNativeFloatPacked
                                                   : (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked),
                                           frameBytes,
                                           1,
                                           frameBytes,
                                           c.channels,
                                           c.bits,
                                           0};
        SoundDescriptionHandle description = nullptr;
        ASSERT_EQ(noErr, QTSoundDescriptionCreate(&format, nullptr, 0, nullptr, 0,
                                                  kQTSoundDescriptionKind_Movie_AnyVersion, &description));
        const OstrelTest::HeldHandle<SoundDescriptionHandle> held(description);
        // A second of sound in ten blocks.
        const size_t frames = size_t(c.rate);
        std::vector<unsigned char> samples(frames * frameBytes);
        double mean = 0.0;
        for (UInt32 ch = 0; ch < c.channels; ++ch)
            mean += gains[ch] / c.channels;
        for (size_t i = 0; i < frames; ++i) {
            const double wave = std::sin(2 * M_PI * 440.0 * double(i) / c.rate);
            for (UInt32 ch = 0; ch < c.channels; ++ch) {
                unsigned char* at = samples.data() + i * frameBytes + ch * c.bits / 8;
                const double v = gains[ch] * wave;
                if (isFloat) {
                    const float f = float(v);
                    std::memcpy(at, &f, 4);
                } else {
                    const int32_t value = int32_t(std::lround(v * double((1 << (c.bits - 1)) - 1)));
                    std::memcpy(at, &value, c.bits / 8);  // the low bytes, little-endian
                }
            }
        }
        Held<FakeAudio> input(new FakeAudio(c.channels, unsigned(c.rate), c.bits));
        RealTimeQTCapture* h = make(FourCC("mp4v"), false);
        h->addInput(input.get());
        OstrelTest::SystemLogCapture log;
        h->startCapture();
        for (int i = 0; i < 10; ++i) {
            frame(h, 3000, i);
            h->audioEvent(input.get(), reinterpret_cast<short*>(samples.data() + size_t(i) * frames / 10 * frameBytes),
                          unsigned(frames / 10 * frameBytes), description);
        }
        h->stopCapture();
        std::vector<std::string> notes;
        for (const std::string& note : c.notes)
            notes.push_back(note.substr(0, note.find('|')) + path + note.substr(note.find('|') + 1));
        EXPECT_EQ(notes, log.lines());
        auto streams = probeStreams(path);
        ASSERT_EQ(2u, streams.size());
        EXPECT_EQ(c.codec, streams[1]["codec_name"]);
        EXPECT_EQ(c.storedChannels, streams[1]["channels"]);
        EXPECT_NEAR(1.0, streamDuration(path, "a:0"), 1e-3);
        // The first channel as decoded: the mixed channel is as loud as the
        // channels' average; kept channels as loud as they were.
        const std::string bytes = run("ffmpeg -v error -i '" + path + "' -map 0:a:0 -f f32le -");
        const size_t stored = std::stoul(c.storedChannels);
        float peak = 0.0f;
        for (size_t i = 0; i + 4 * stored <= bytes.size(); i += 4 * stored) {
            float v;
            std::memcpy(&v, bytes.data() + i, 4);
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_NEAR(c.channels > 2 ? std::fabs(mean) : gains[0], peak, c.codec == std::string("aac") ? 0.03 : 1e-3);
    }
}

// The pause: the first queued frame that passes t is cut to end at t and
// later ones are dropped; audio is cut in whole frames at t.
TEST_F(QTCapture, PauseWritesQueuedMediaExactlyUpToThePauseTime)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory([](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* {
        throw std::runtime_error("PCM for exact lengths");
    });
    ::testing::internal::CaptureStderr();
    h->startCapture();
    frame(h, 1000);
    sound(h, 4410);  // 0.1 s
    EXPECT_NEAR(0.1, h->pausingCapture(0.0), 1e-9);
    frame(h, 1000);
    frame(h, 2000);  // crosses 0.1 s
    frame(h, 1000);  // after it
    sound(h, 4410);
    // Queued: 4000/30000 s of video, 0.1 s of audio: the video reaches
    // 5000/30000 s and the audio 0.2 s, every stream 4000/30000 s past the
    // video written.
    EXPECT_NEAR(4000.0 / 30000, h->pauseBufferLength(), 1e-9);
    EXPECT_NEAR(1000.0 / 30000, h->minSecondsRecorded(), 1e-9);
    h->pauseCapture(0.1);
    ::testing::internal::GetCapturedStderr();
    // 1000 + 1000 + ceil(30000 x (0.1 - 2000/30000)) = 3000 units.
    EXPECT_NEAR(0.1, h->videoSeconds(), 1e-9);
    EXPECT_EQ(3000, GetMediaDuration(h->videoTrack(issuer.get())->media()));
    EXPECT_EQ(3, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    EXPECT_EQ(4410, GetMediaDuration(h->audioTrack(mic.get())->media()));
    EXPECT_EQ(0.0, h->pauseBufferLength());
    // Stop while paused: the movie is finished without finalizing again.
    h->stopCapture();
    EXPECT_NEAR(0.1, streamDuration(path, "v:0"), 1e-6);
    EXPECT_NEAR(0.1, streamDuration(path, "a:0"), 1e-6);
}

// A pause that went ahead without the sound reaching its time (the sound
// server stalled): the stretch's sound is made up with silence up to it, so
// the counts stand at the pause time, the cut does not shorten the picture,
// and the next pause finds the next stretch's sound where it is.
TEST_F(QTCapture, SoundThatDidNotReachAPauseIsMadeUpWithSilence)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory([](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* {
        throw std::runtime_error("PCM for exact lengths");
    });
    ::testing::internal::CaptureStderr();
    h->startCapture();
    for (int i = 0; i < 9; ++i)
        frame(h, 1000);  // 0.3 s
    sound(h, 4410);      // 0.1 s, then nothing
    h->pausingCapture(0.0);
    h->pauseCapture(0.3);
    EXPECT_NEAR(0.3, h->audioSeconds(mic.get()), 1e-6);
    EXPECT_NEAR(0.3, h->minSecondsRecorded(), 1e-6);
    EXPECT_EQ(13230, GetMediaDuration(h->audioTrack(mic.get())->media()));
    h->unpauseCapture();
    for (int i = 0; i < 3; ++i)
        frame(h, 1000);
    sound(h, 4410);
    EXPECT_NEAR(0.4, h->minSecondsRecorded(), 1e-6);
    h->pausingCapture(0.0);
    h->pauseCapture(0.4);
    h->stopCapture();
    // The recorder says that the pause went ahead without it.
    EXPECT_EQ(std::string::npos, ::testing::internal::GetCapturedStderr().find("silence"));
    EXPECT_NEAR(0.4, streamDuration(path, "v:0"), 2e-3);
    EXPECT_NEAR(0.4, streamDuration(path, "a:0"), 2e-3);
}

// Queued frames that end exactly at t are written whole; audio past t is
// cut to whole frames (a multiple of the frame size).
TEST_F(QTCapture, QueuedFramesEndingAtThePauseAreWrittenWhole)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory(
        [](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* { throw std::runtime_error("PCM"); });
    ::testing::internal::CaptureStderr();
    h->startCapture();
    h->pausingCapture(0.0);
    frame(h, 1500);
    frame(h, 1500);
    sound(h, 5000);
    h->pauseCapture(0.1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(3000, GetMediaDuration(h->videoTrack(issuer.get())->media()));
    EXPECT_EQ(2, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    // ceil(44100 x 0.1) frames of 8 bytes.
    EXPECT_EQ(4410, GetMediaDuration(h->audioTrack(mic.get())->media()));
    h->unpauseCapture();
    frame(h, 1000);
    h->stopCapture();
    // The audio track got nothing after the pause: it does not cut the video.
    EXPECT_NEAR(0.1 + 1.0 / 30, streamDuration(path, "v:0"), 1e-6);
}

// A pause time within rounding noise past the written video (the audio that
// answered it ends where the video does) writes no frame cut to nothing: the
// encoder would refuse it, and the pause would fail.
TEST_F(QTCapture, APauseTimeJustPastTheVideoWritesNoEmptyFrame)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory(
        [](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* { throw std::runtime_error("PCM"); });
    ::testing::internal::CaptureStderr();
    h->startCapture();
    for (int i = 0; i < 3; ++i)
        frame(h, 1000, i);
    sound(h, 4410);
    h->pausingCapture(0.0);
    frame(h, 1000, 3);
    sound(h, 441);
    EXPECT_NO_THROW(h->pauseCapture(h->videoSeconds() + 1e-12));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(3000, GetMediaDuration(h->videoTrack(issuer.get())->media()));
    EXPECT_EQ(3, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    h->stopCapture();
    EXPECT_NEAR(0.1, streamDuration(path, "v:0"), 1e-6);
}

// The queued length counts each stream from where it was written to: sound
// handed on in a block ran ahead of the pause time and gets nothing more
// while the pause waits, and must not hold the pause until its next block
// once the video has caught up.
TEST_F(QTCapture, SoundAheadOfThePauseTimeDoesNotHoldThePause)
{
    RealTimeQTCapture* h = make(FourCC("rle "));
    h->setEncoderFactory(
        [](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* { throw std::runtime_error("PCM"); });
    ::testing::internal::CaptureStderr();
    h->startCapture();
    frame(h, 15000);
    sound(h, 44100);  // 1 s, as a block
    h->pausingCapture(0.75);
    frame(h, 15000);  // the video reaches 1 s
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(0.5, h->minSecondsRecorded(), 1e-9);
    EXPECT_NEAR(0.5, h->pauseBufferLength(), 1e-9);
    h->pauseCapture(0.75);
    EXPECT_NEAR(0.75, h->videoSeconds(), 1e-9);
    // The sound past the pause is left out of the movie and of the count,
    // so that the next pause cuts it where the recording is.
    EXPECT_NEAR(0.75, h->audioSeconds(mic.get()), 1e-9);
    h->stopCapture();
}

// The sound holds a pause until it reaches the pause time: in a movie of
// sound alone, and when the microphone's first sound has not come yet (the
// pause would be made up with silence for sound that was only late).
TEST_F(QTCapture, TheSoundHoldsAPauseUntilItReachesThePauseTime)
{
    for (const bool picture : {false, true}) {
        SCOPED_TRACE(picture ? "with a picture, before the first sound" : "sound alone");
        videoTime = 0;
        RealTimeQTCapture* h = new RealTimeQTCapture(path, W, H, FourCC("rle "), codecNormalQuality, 24, 32, false, "");
        handler.reset(new Held<RealTimeQTCapture>(h));
        if (picture)
            h->addInput(issuer.get());
        h->addInput(mic.get());
        h->setEncoderFactory(
            [](const AudioStreamBasicDescription&, unsigned int) -> AACEncoder* { throw std::runtime_error("PCM"); });
        ::testing::internal::CaptureStderr();
        h->startCapture();
        if (picture) {
            for (int i = 0; i < 9; ++i)
                frame(h, 1000);  // 0.3 s
        } else {
            sound(h, 8820);  // 0.2 s
        }
        h->pausingCapture(0.3);
        // What the recorder waits for: min + queued at least the pause time,
        // while something was recorded.
        EXPECT_GT(h->maxSecondsRecorded(), 0.0);
        EXPECT_NEAR(picture ? 0.0 : 0.2, h->minSecondsRecorded() + h->pauseBufferLength(), 1e-9);
        sound(h, picture ? 13230 : 4410);
        EXPECT_NEAR(0.3, h->minSecondsRecorded() + h->pauseBufferLength(), 1e-9);
        h->pauseCapture(0.3);
        h->stopCapture();
        ::testing::internal::GetCapturedStderr();
        handler.reset();
    }
}

// A camera without sound counts its video as recorded, written and queued:
// a pause waits for the camera's frames up to the pause time, and no longer
// (the engine holds a pause for a handler that recorded anything until
// every stream it writes reaches the pause time).
TEST_F(QTCapture, VideoOnlyHandlerCountsItsVideoWrittenAndQueued)
{
    RealTimeQTCapture* h = make(FourCC("rle "), false);
    h->startCapture();
    frame(h, 1000);
    h->pausingCapture(0.0);
    frame(h, 2000);
    EXPECT_NEAR(1000.0 / 30000, h->minSecondsRecorded(), 1e-9);
    EXPECT_NEAR(2000.0 / 30000, h->pauseBufferLength(), 1e-9);
    EXPECT_NEAR(h->maxSecondsRecorded(), h->minSecondsRecorded(), 1e-9);
    h->pauseCapture(2000.0 / 30000);
    EXPECT_NEAR(2000.0 / 30000, h->minSecondsRecorded(), 1e-9);
    EXPECT_EQ(0.0, h->pauseBufferLength());
    h->stopCapture();
}

// Two inputs: one encoder and one seconds counter each.
TEST_F(QTCapture, TwoAudioInputsKeepTheirOwnEncodersAndCounters)
{
    Held<FakeAudio> second(new FakeAudio);
    RealTimeQTCapture* h = make();
    h->addInput(second.get());
    int made = 0;
    h->setEncoderFactory([&](const AudioStreamBasicDescription& in, unsigned int id) {
        ++made;
        return new AACEncoder(in, id);
    });
    h->startCapture();
    frame(h, 30000);
    sound(h, 44100);
    sound(h, 22050, second.get());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(2, made);
    ::testing::internal::GetCapturedStdout();
    EXPECT_NEAR(1.0, h->audioSeconds(mic.get()), 1e-9);
    EXPECT_NEAR(0.5, h->audioSeconds(second.get()), 1e-9);
    EXPECT_NEAR(1.0, h->maxSecondsRecorded(), 1e-9);
    EXPECT_NEAR(0.5, h->minSecondsRecorded(), 1e-9);
    h->stopCapture();
    EXPECT_EQ(3u, probeStreams(path).size());
}

// A microphone's sound as the recorder hands it to the handler across
// pauses: a known noise in blocks, and at each pause the sound that came past
// the pause time while the pause waited (which the cut leaves out). Each
// stretch's sound begins where the noise was when the stretch began; the
// movie's sound decoded (ffmpeg applies the edit lists) must be that noise,
// stretch after stretch, every sample once.
class NoiseStretches {
public:
    NoiseStretches(QTCapture* test, RealTimeQTCapture* h) : m_test(test), m_h(h)
    {
        // Low-passed noise, the same on both channels: the encoder keeps its
        // shape, so that a few hundred samples match in one place only.
        uint32_t seed = 12345;
        double y = 0.0;
        m_noise.resize(44100 * 8);
        for (float& s : m_noise) {
            seed = seed * 1664525u + 1013904223u;
            y = 0.8 * y + 0.2 * (double(seed >> 8) / double(1u << 24) - 0.5);
            s = float(2.0 * y);
        }
    }

    // One stretch of `seconds`, in frames of 1000/30000 s and sound blocks
    // of 1024 frames; with `pause`, paused at its end as the recorder does.
    void stretch(double seconds, bool pause)
    {
        m_starts.push_back({m_out, m_fed});
        const double end = m_recorded + seconds;
        bool pausing = false;
        auto reached = [&] {
            return std::min(m_h->videoSeconds(), m_h->audioSeconds(m_test->mic.get())) + m_h->pauseBufferLength() >=
                   end - 1e-9;
        };
        // What this stretch has been given of each, as its media would last.
        double video = 0.0, audio = 0.0;
        int n = 0;
        while (!pausing || !reached()) {
            const bool picture = video <= audio;
            // The pause is asked for before anything captured after its time
            // comes.
            if (!pausing && m_recorded + (picture ? video + 1000.0 / 30000 : audio + 1024.0 / 44100) > end + 1e-9) {
                m_h->pausingCapture(end);
                pausing = true;
            }
            if (picture) {
                m_test->frame(m_h, 1000, n++);
                video += 1000.0 / 30000;
            } else {
                block();
                audio += 1024.0 / 44100;
            }
        }
        if (pause) {
            m_h->pauseCapture(end);
            m_h->unpauseCapture();
        }
        m_recorded = end;
        // The handler cuts the sound in whole frames, the one the pause time
        // falls in included.
        m_out = size_t(std::ceil(end * 44100 - 1e-6));
    }

    // Where the decoded sound leaves the noise, a line for each run of
    // pieces off by the same: empty when every sample is where it belongs.
    std::string mismatches(const std::vector<float>& decoded) const
    {
        std::string said, run;
        double runFrom = 0.0;
        auto end = [&](double at) {
            if (!run.empty())
                said += std::to_string(runFrom) + " to " + std::to_string(at) + " s: " + run + "\n";
            run.clear();
        };
        const size_t piece = 256;
        for (size_t k = 0; k < m_starts.size(); ++k) {
            const size_t from = m_starts[k].first;
            const size_t to = k + 1 < m_starts.size() ? m_starts[k + 1].first : m_out;
            for (size_t at = from; at + piece <= to; at += piece) {
                std::string what;
                const size_t source = m_starts[k].second + (at - from);
                if (at + piece > decoded.size()) {
                    what = "missing";
                } else if (!(match(decoded, at, source) > 0.9)) {
                    // Where the piece is in the noise, a few packets either way.
                    long best = 0;
                    double bestMatch = 0.0;
                    for (long shift = -3000; shift <= 3000; ++shift) {
                        const long s = long(source) + shift;
                        if (s < 0 || size_t(s) + piece > m_noise.size())
                            continue;
                        const double m = match(decoded, at, size_t(s));
                        if (m > bestMatch) {
                            bestMatch = m;
                            best = shift;
                        }
                    }
                    what = bestMatch > 0.9 ? "the noise " + std::to_string(best) + " samples away" : "not the noise";
                }
                if (what != run) {
                    end(double(at) / 44100);
                    run = what;
                    runFrom = double(at) / 44100;
                }
            }
            end(double(to) / 44100);
        }
        return said;
    }

private:
    void block()
    {
        std::vector<float> s(1024 * 2);
        for (size_t i = 0; i < 1024; ++i)
            s[2 * i] = s[2 * i + 1] = m_noise[m_fed + i];
        m_h->audioEvent(m_test->mic.get(), reinterpret_cast<short*>(s.data()), unsigned(s.size() * 4),
                        m_test->stereo.handle);
        m_fed += 1024;
    }
    double match(const std::vector<float>& decoded, size_t at, size_t source) const
    {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < 256; ++i) {
            const double x = decoded[at + i], y = m_noise[source + i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    }

    QTCapture* m_test;
    RealTimeQTCapture* m_h;
    std::vector<float> m_noise;
    // Each stretch's first sample in the movie's sound and in the noise.
    std::vector<std::pair<size_t, size_t>> m_starts;
    size_t m_fed = 0;
    size_t m_out = 0;
    double m_recorded = 0.0;
};

// Stretches whose sound the encoder still held in part at their pause: each
// stretch's sound plays whole and once, with no piece skipped or played
// twice, inside the stretch or where it meets the next.
TEST_F(QTCapture, EveryStretchsSoundPlaysWholeAndOnce)
{
    RealTimeQTCapture* h = make();
    ::testing::internal::CaptureStderr();
    h->startCapture();
    NoiseStretches noise(this, h);
    for (const double seconds : {0.5173, 0.3311, 0.6087, 0.4459})
        noise.stretch(seconds, true);
    noise.stretch(0.4, false);
    h->pausingCapture(0.0);
    h->pauseCapture(0.5173 + 0.3311 + 0.6087 + 0.4459 + 0.4);
    h->stopCapture();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("", noise.mismatches(decodedSound(path)));
}

// `resume` and `stop` together: the stretch before them ends with all its
// sound (the encoder still held its last packets when the stop came), and
// the movie's sound reaches the stop as its picture does.
TEST_F(QTCapture, AResumeAndStopTogetherLeaveEveryTrackAtTheStop)
{
    RealTimeQTCapture* h = make();
    ::testing::internal::CaptureStderr();
    h->startCapture();
    NoiseStretches noise(this, h);
    noise.stretch(0.6671, true);
    // The stop comes before anything of the resumed stretch.
    h->pausingCapture(0.6671);
    h->pauseCapture(0.6671);
    h->stopCapture();
    ::testing::internal::GetCapturedStderr();
    EXPECT_NEAR(0.6671, streamDuration(path, "v:0"), 1.0 / 600);
    EXPECT_NEAR(0.6671, streamDuration(path, "a:0"), 1.0 / 600);
    EXPECT_EQ("", noise.mismatches(decodedSound(path)));
}

// A pause that never completes (the recorder gave up) leaves nothing queued:
// the held media is written and events are written again at once.
TEST_F(QTCapture, AGivenUpPauseWritesWhatItQueuedAndStopsQueueing)
{
    RealTimeQTCapture* h = make(FourCC("rle "), false);
    h->startCapture();
    h->pausingCapture(0.0);
    frame(h, 1000);
    frame(h, 1000);
    EXPECT_EQ(0, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    h->unpauseCapture();
    EXPECT_EQ(2, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    frame(h, 1000);
    EXPECT_EQ(3, GetMediaSampleCount(h->videoTrack(issuer.get())->media()));
    h->stopCapture();
    EXPECT_NEAR(0.1, streamDuration(path, "v:0"), 1e-6);
}

// Screen frames with their cursor (the polling screen road): counted, shown
// for ticks / rate seconds, the cursor drawn into the picture.
TEST_F(QTCapture, CaptureBufferFramesAreCountedAndCarryTheirCursor)
{
    RealTimeQTCapture* h = make(FourCC("rle "), false);
    tagVyrImageFormat format{W, H, k32BGRAPixelFormat, 4};
    Held<CaptureBuffer> buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart));
    std::vector<uint8_t> pixels = testFrame(W, H, 0);
    std::memcpy(buffer->frameBuffer->pixels(), pixels.data(), pixels.size());
    buffer->cursorBuffer->create(4, 4, 32, 4, nullptr);
    std::memset(buffer->cursorBuffer->pixels(), 0xFF, 64);  // opaque white
    buffer->cursorBuffer->position = CGPoint{11.0f, 21.0f};
    buffer->cursorBuffer->hotSpot = CGPoint{1.0f, 1.0f};
    buffer->ticks = 2;
    buffer->rate = 30.0f;
    h->startCapture();
    h->videoEvent(issuer.get(), buffer.get());
    EXPECT_EQ(1, h->getNumScreenFramesWritten());
    EXPECT_EQ(0.0, h->videoSeconds());
    h->stopCapture();
    EXPECT_NEAR(2.0 / 30, streamDuration(path, "v:0"), 1e-6);
    auto frames = decodeFrames(path, W, H);
    ASSERT_EQ(1u, frames.size());
    const uint8_t* p = &frames[0][(size_t(20) * W + 10) * 4];
    EXPECT_EQ(0xFF, p[0]);
    EXPECT_EQ(0xFF, p[1]);
    EXPECT_EQ(0xFF, p[2]);
}

}  // namespace
