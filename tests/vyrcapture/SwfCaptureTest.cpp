// The SWF screen writer: frames with their cursor and their sound, pausing
// and stopping, the limits of the format, and the builder's SWF branch.
#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/swf/SwfTestSupport.h"

using namespace VyrCapture;
using OstrelTest::Held;
using namespace SwfTest;

namespace {

constexpr int kW = 32, kH = 24;

// An audio input as the handler sees it: only its address.
AudioInput* const kAudio = reinterpret_cast<AudioInput*>(0x10);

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
        handler.get()->audioEvent(kAudio, samples.data(), static_cast<unsigned>(bytes), nullptr);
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
    handler.get()->addInput(kAudio);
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
    handler.get()->addInput(kAudio);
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
    handler.get()->addInput(kAudio);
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
    handler.get()->addInput(kAudio);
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
