// The SWF screen writer: frames with their cursor and their sound, pausing
// and stopping, the limits of the format, and the builder's SWF branch.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/RealTimeSWFCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrCapture/Source/RecorderBuilder.h"
#include "foundation/VyrException.h"
#include "platform/display/MemoryDisplay.h"
#include "platform/foundation/PixelFormats.h"
#include "swf/SWFWriter.h"
#include "tests/support/Held.h"
#include "tests/support/IdleInput.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/swf/SwfTestSupport.h"
#include "tests/vyrcapture/SwfRecordingSupport.h"

using namespace VyrCapture;
using OstrelTest::Held;
using namespace SwfTest;

namespace {

constexpr int kW = 32, kH = 24;

// An audio input with nothing behind it: the test hands its sound to the
// handler.
class FakeAudio : public OstrelTest::IdleInput<AudioInput> {
public:
    FakeAudio(unsigned channels, unsigned rate, unsigned bits, unsigned format = kAudioFormatLinearPCM)
        : IdleInput("FakeAudio", 1, channels, rate, bits, format)
    {
    }
};

class SwfCapture : public testing::Test {
protected:
    SwfCapture()
        : handler(new RealTimeSWFCapture(output, kW, kH, 60, k32BGRAPixelFormat, false, std::string(), false)),
          buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart))
    {
        handler.get()->startCapture();
    }
    // A frame of one colour standing for `ticks` periods.
    void frame(uint8_t colour, int ticks = 1)
    {
        std::memset(buffer.get()->frameBuffer->pixels(), colour, buffer.get()->frameBuffer->byteCount());
        buffer.get()->ticks = ticks;
        handler.get()->videoEvent(nullptr, buffer.get());
    }
    void sound(int bytes)
    {
        std::vector<short> samples((bytes + 1) / 2, 1000);
        handler.get()->audioEvent(audio.get(), samples.data(), static_cast<unsigned>(bytes), nullptr);
    }
    Movie stop()
    {
        handler.get()->stoppingCapture();
        handler.get()->stopCapture();
        return readMovie(output);
    }

    OstrelTest::TempDir dir{"swf-capture"};
    std::string output = dir.file("screen.swf");
    tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
    // The format the movie streams.
    Held<FakeAudio> audio{new FakeAudio(1, 22050, 16)};
    Held<RealTimeSWFCapture> handler;
    Held<CaptureBuffer> buffer;
};

}  // namespace

TEST_F(SwfCapture, WithoutAudioAFrameOfThreeTicksIsOnePictureAndTwoRepeats)
{
    frame(0x40, 3);
    EXPECT_EQ(handler.get()->getNumScreenFramesWritten(), 1);
    const Movie movie = stop();
    EXPECT_EQ(count(movie, kTagShowFrame), 3);
    EXPECT_EQ(count(movie, kTagDefineBitsLossless2), 1);
    EXPECT_EQ(count(movie, kTagSoundStreamBlock), 0);
}

TEST_F(SwfCapture, SoundIsCutIntoChunksOfOneFramePeriod)
{
    handler.get()->addInput(audio.get());
    sound(10000);
    EXPECT_EQ(handler.get()->getListTotalBytesUsed(), 10000);
    {
        OstrelTest::SystemLogCapture log;
        handler.get()->printBufferInfo();
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 3u);
        const char* const used[] = {", nBytesUsed = 4410", ", nBytesUsed = 4410", ", nBytesUsed = 1180"};
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(std::to_string(i) + ": pData = ", 0), 0u) << lines[i];
            EXPECT_TRUE(lines[i].ends_with(used[i])) << lines[i];
        }
    }
    sound(100);  // continues the third chunk
    EXPECT_EQ(handler.get()->getListTotalBytesUsed(), 10100);
    frame(0x20, 2);  // takes two chunks
    EXPECT_EQ(handler.get()->getListTotalBytesUsed(), 1280);
}

TEST_F(SwfCapture, AFrameWaitsForItsSound)
{
    handler.get()->addInput(audio.get());
    std::atomic<bool> done{false};
    std::thread frames([&] {
        frame(0x30);
        done = true;
    });
    sound(2205);
    EXPECT_FALSE(done.load());  // half a period is not enough
    sound(2205);
    frames.join();
    EXPECT_EQ(handler.get()->getNumScreenFramesWritten(), 1);
    EXPECT_EQ(handler.get()->getListTotalBytesUsed(), 0);
    const Movie movie = stop();
    EXPECT_EQ(count(movie, kTagShowFrame), 1);
    EXPECT_EQ(count(movie, kTagSoundStreamBlock), 1);
}

// A pause releases a frame that waits for sound: the frame goes out with the
// sound there is, standing for the periods it has sound for, and every frame
// written while pausing or stopping keeps its sound block.
TEST_F(SwfCapture, FramesWrittenWhilePausingOrStoppingKeepTheirSound)
{
    handler.get()->addInput(audio.get());
    sound(4410);
    frame(0x10);
    std::thread waiting([&] { frame(0x20, 2); });
    sound(1000);
    EXPECT_EQ(handler.get()->pausingCapture(3.0), 0.0);
    waiting.join();
    frame(0x30);  // while pausing: no wait
    sound(3000);  // the input delivers a little more before it pauses
    handler.get()->pauseCapture(3.0);
    EXPECT_EQ(handler.get()->getListTotalBytesUsed(), 0);
    handler.get()->unpauseCapture();
    sound(4410);
    frame(0x40);
    sound(500);  // sound after the last frame, before the stop
    const Movie movie = stop();
    EXPECT_EQ(handler.get()->getNumScreenFramesWritten(), 4);
    // Frames: 1; the released frame (two periods, no whole period of sound:
    // one frame, its block owed); the frame while pausing (owed too); at the
    // pause the 4000 bytes pay one and silence the other; 1; the held frame
    // for the last 500 bytes.
    EXPECT_EQ(count(movie, kTagShowFrame), 5);
    EXPECT_EQ(count(movie, kTagSoundStreamBlock), count(movie, kTagShowFrame));
}

TEST_F(SwfCapture, StoppingBeforeAnyFrameLeavesOnlyTheEmptyWorkingFile)
{
    handler.get()->addInput(audio.get());
    sound(4410);
    const Movie movie = stop();
    EXPECT_TRUE(movie.file.empty());
    EXPECT_TRUE(readFile(output + "VidOnly.swf").empty());
}

TEST_F(SwfCapture, TheCursorIsDrawnIntoTheFrame)
{
    CursorBuffer* cursor = buffer.get()->cursorBuffer;
    cursor->create(2, 2, k32ARGBPixelFormat, 4, nullptr);
    std::memset(cursor->pixels(), 0xFF, cursor->byteCount());  // opaque white
    cursor->position = CGPoint{6.0f, 5.0f};
    cursor->hotSpot = CGPoint{1.0f, 1.0f};
    frame(0x00);
    // The captured frame itself stays as it was grabbed.
    EXPECT_EQ(buffer.get()->frameBuffer->pixels()[(4 * kW + 5) * 4], 0);
    const Movie movie = stop();
    const Tag* bitmap = nullptr;
    for (const Tag& t : movie.tags)
        if (t.code == kTagDefineBitsLossless2)
            bitmap = &t;
    ASSERT_NE(bitmap, nullptr);
    std::vector<uint8_t> pixels(kW * kH * 4);
    uLongf size = pixels.size();
    ASSERT_EQ(uncompress(pixels.data(), &size, bitmap->body.data() + 7, bitmap->body.size() - 7), Z_OK);
    // Block rows 4 and 5 (bottom row first) are image rows 19 and 18; the
    // cursor covers columns 5 and 6 there, white over black.
    auto argb = [&](int x, int y) {
        return std::vector<uint8_t>(&pixels[(y * kW + x) * 4], &pixels[(y * kW + x) * 4 + 4]);
    };
    EXPECT_EQ(argb(5, 19), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(argb(6, 18), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(argb(7, 19), (std::vector<uint8_t>{0xFF, 0, 0, 0}));
    EXPECT_EQ(argb(5, 17), (std::vector<uint8_t>{0xFF, 0, 0, 0}));
}

TEST_F(SwfCapture, AMovieAtTheFormatsLimitEndsTheRecordingThroughTheInput)
{
    frame(0x10);
    // The character ids run out first in a long recording.
    while (FObjCollection::CurrentId() < 0xFFFF - 4)
        FObjCollection::Increment();
    EXPECT_THROW(frame(0x20), VyrException);
    EXPECT_EQ(handler.get()->getNumScreenFramesWritten(), 1);
    const Movie movie = stop();
    EXPECT_EQ(count(movie, kTagShowFrame), 1);
}

TEST(SwfCaptureStart, AWorkingFileThatCannotBeMadeFailsTheStart)
{
    Held<RealTimeSWFCapture> handler(new RealTimeSWFCapture("/nonexistent-folder/screen.swf", kW, kH, 60,
                                                            k32BGRAPixelFormat, false, std::string(), false));
    EXPECT_THROW(handler.get()->startCapture(), VyrException);
}

TEST(SwfCaptureBuilder, OutputFormatOneBuildsTheSwfWriterBehindThePollingInput)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 320, 200, 0xFF102030);
    PlatformDisplay::setBackend(display);
    OstrelTest::TempDir dir("swf-builder");
    RecorderBuilder::CaptureOptions o;
    o.screenCaptureMethod = 1;
    o.outputFormat = 1;
    o.screenThreadModel = 0;
    o.fps = 10;
    o.width = 64;
    o.height = 48;
    o.outputFile = dir.file("screen.swf");
    o.recoveryDirectory = dir.path();
    Recorder engine;
    MonolithicHandler* screen = nullptr;
    RecorderBuilder::build(&engine, o, &screen);
    ASSERT_NE(screen, nullptr);
    EXPECT_NE(dynamic_cast<RealTimeSWFCapture*>(screen), nullptr);
    screen->release();

    struct Case {
        int threadModel;
        unsigned fps;
        const char* message;
    };
    const Case refused[] = {
        {1, 10, "RecorderBuilder: SWF movies are recorded through the polling screen input (screen thread model 0)"},
        {0, 30, "RecorderBuilder: SWF movies are recorded at 10 frames per second, not 30"},
    };
    for (const Case& c : refused) {
        o.screenThreadModel = c.threadModel;
        o.fps = c.fps;
        Recorder other;
        try {
            RecorderBuilder::build(&other, o);
            ADD_FAILURE() << c.message;
        } catch (const VyrException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

namespace {

// Two seconds of a 1 kHz sine at -30 dBFS in the input's format, the same on
// every channel, in the machine's byte order.
std::vector<uint8_t> toneIn(unsigned channels, unsigned rate, unsigned bits)
{
    const double amplitude = std::pow(10.0, -30.0 / 20.0);
    const size_t frames = 2 * static_cast<size_t>(rate);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < frames; ++i) {
        const double x = amplitude * std::sin(2.0 * M_PI * 1000.0 * double(i) / rate);
        for (unsigned c = 0; c < channels; ++c) {
            uint8_t sample[4];
            if (bits == 32) {
                const float f = static_cast<float>(x);
                std::memcpy(sample, &f, 4);
            } else {
                const int32_t v = static_cast<int32_t>(std::lround(x * double(1 << (bits - 1))));
                std::memcpy(sample, &v, 4);  // little-endian: the low bytes first
            }
            out.insert(out.end(), sample, sample + bits / 8);
        }
    }
    return out;
}

}  // namespace

// The sound of an input in another format than the movie's (the engine's
// microphone delivers 32-bit float stereo at 44100 Hz) is converted: the
// movie lasts as long as the sound and carries the tone at its pitch and
// level, as ffmpeg decodes it.
TEST(SwfCaptureSound, EveryInputFormatIsConvertedToTheMoviesSound)
{
    struct Case {
        unsigned channels, rate, bits;
    };
    const Case cases[] = {{2, 44100, 32}, {1, 48000, 24}, {2, 22050, 16}, {1, 11025, 8}, {1, 22050, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.bits) + " bits");
        OstrelTest::TempDir dir("swf-sound-format");
        const std::string output = dir.file("screen.swf");
        tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        Held<FakeAudio> input(new FakeAudio(c.channels, c.rate, c.bits));
        Held<RealTimeSWFCapture> handler(
            new RealTimeSWFCapture(output, kW, kH, 60, k32BGRAPixelFormat, false, std::string(), false));
        Held<CaptureBuffer> buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart));
        handler.get()->addInput(input.get());
        handler.get()->startCapture();
        // Delivered in blocks that end inside a sample frame now and then.
        std::vector<uint8_t> sound = toneIn(c.channels, c.rate, c.bits);
        for (size_t at = 0; at < sound.size(); at += 1001) {
            const size_t n = std::min<size_t>(1001, sound.size() - at);
            handler.get()->audioEvent(input.get(), reinterpret_cast<short*>(&sound[at]), static_cast<unsigned>(n),
                                      nullptr);
        }
        // A frame per period; the sound left at the stop goes out with
        // repeats of the last picture.
        for (int i = 0; i < 15; ++i) {
            std::memset(buffer.get()->frameBuffer->pixels(), i * 8, buffer.get()->frameBuffer->byteCount());
            buffer.get()->ticks = 1;
            handler.get()->videoEvent(nullptr, buffer.get());
        }
        handler.get()->stoppingCapture();
        handler.get()->stopCapture();

        const Movie movie = readMovie(output);
        // Two seconds: 20 periods, give or take the last one (the resampler
        // holds back a few samples).
        EXPECT_NEAR(count(movie, kTagShowFrame), 20, 1);
        EXPECT_EQ(count(movie, kTagSoundStreamBlock), count(movie, kTagShowFrame));
        const std::vector<int16_t> decoded = decodedSound(output);
        EXPECT_NEAR(decoded.size() / 22050.0, 2.0, 0.11);
        const Tone tone = measureTone(decoded, 0.1, 1.9);
        EXPECT_NEAR(tone.hertz, 1000.0, 5.0);
        // The sine's peak at -30 dBFS, its RMS 3 dB below; 8-bit samples and
        // 3-bit ADPCM leave a little noise.
        EXPECT_NEAR(tone.peakDb, -30.0, 1.0);
        EXPECT_NEAR(tone.rmsDb, -33.0, 1.0);
    }
}

// Sound that cannot be converted, and a second audio input, are refused when
// the input is bound, with the reason: the recorder does not take the input.
TEST(SwfCaptureSound, InputsWhoseSoundCannotGoIntoTheMovieAreRefusedWhenBound)
{
    struct Case {
        unsigned channels, rate, bits, format;
        const char* message;
    };
    const Case cases[] = {
        {2, 44100, 16, kAudioFormatMPEG4AAC,
         "RealTimeSWFCapture: the sound of FakeAudio (2 channels, 44100 Hz, 16 bits) cannot be put into an SWF "
         "movie: it is not linear PCM"},
        {1, 44100, 12, kAudioFormatLinearPCM,
         "RealTimeSWFCapture: the sound of FakeAudio (1 channels, 44100 Hz, 12 bits) cannot be put into an SWF "
         "movie: samples of 12 bits are not read"},
        {0, 44100, 32, kAudioFormatLinearPCM,
         "RealTimeSWFCapture: the sound of FakeAudio (0 channels, 44100 Hz, 32 bits) cannot be put into an SWF "
         "movie: it has 0 channels (1 to 32 are read)"},
        {2, 0, 32, kAudioFormatLinearPCM,
         "RealTimeSWFCapture: the sound of FakeAudio (2 channels, 0 Hz, 32 bits) cannot be put into an SWF movie: "
         "its rate of 0 Hz is not between 1 and 384000 Hz"},
    };
    OstrelTest::TempDir dir("swf-sound-refused");
    for (const Case& c : cases) {
        Held<RealTimeSWFCapture> handler(new RealTimeSWFCapture(dir.file("screen.swf"), kW, kH, 60, k32BGRAPixelFormat,
                                                                false, std::string(), false));
        Held<FakeAudio> input(new FakeAudio(c.channels, c.rate, c.bits, c.format));
        Recorder engine;
        try {
            engine.addInput<AudioInput, AudioCaptureHandler>(input.get(), handler.get());
            ADD_FAILURE() << c.message;
        } catch (const VyrException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(engine.inputCount(), 0u);
    }
    Held<RealTimeSWFCapture> handler(
        new RealTimeSWFCapture(dir.file("screen.swf"), kW, kH, 60, k32BGRAPixelFormat, false, std::string(), false));
    Held<FakeAudio> first(new FakeAudio(2, 44100, 32));
    Held<FakeAudio> second(new FakeAudio(1, 22050, 16));
    Recorder engine;
    engine.addInput<AudioInput, AudioCaptureHandler>(first.get(), handler.get());
    try {
        engine.addInput<AudioInput, AudioCaptureHandler>(second.get(), handler.get());
        ADD_FAILURE() << "a second audio input was taken";
    } catch (const VyrException& e) {
        EXPECT_STREQ(e.what(), "RealTimeSWFCapture: an SWF movie carries the sound of one audio input; FakeAudio "
                               "would be a second one");
    }
    EXPECT_EQ(engine.inputCount(), 1u);
}
