// The block-JPEG screen pipeline: the dirty-blocks actor and the JPEG worker
// on one frame at a time (padding, block counts, payload bytes, frames
// without changed blocks, every block of an odd block count changed), the
// dispatcher keeping input order, and the whole pipeline over the in-memory
// display into a movie that the reader decodes frame by frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ActorScreenInputToBlockJPEG.h"
#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/ErrorObserver.h"
#include "VyrCapture/Source/JPEGActor.h"
#include "VyrCapture/Source/JPEGDirtyBlocksActor.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrCapture/Source/Recorder.h"
#include "VyrWriter/Source/BlockJPEGWriterStrategy.h"
#include "VyrWriter/Source/JPEGHelper.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "platform/display/MemoryDisplay.h"
#include "tests/pipeline/PipelineFakes.h"
#include "tests/support/TempDir.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

// Largest difference of a colour channel between a JPEG at quality 100 and
// its picture: the rounding of Y, Cb and Cr (up to 2 each), with Cr or Cb
// weighed up to 1.77 on the way back to a colour.
constexpr int kTolerance = 6;

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One frame slot with a frame of the given size, and the two actors working
// on it on the test's thread.
struct BlockCoder {
    BlockCoder(uint32_t width, uint32_t height, long keyFrameRate = 60)
        : format{width, height, k32BGRAPixelFormat, 4}, buffer(&format, CaptureBuffer::kFramePart),
          dirty(&format, keyFrameRate, 20.0f)
    {
    }
    FrameBuffer* frame() { return buffer.capture()->frameBuffer; }
    uint32_t* pixel(uint32_t x, uint32_t y)
    {
        return reinterpret_cast<uint32_t*>(frame()->pixels()) + size_t(y) * format.width + x;
    }
    void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t (*value)(uint32_t, uint32_t))
    {
        for (uint32_t j = y; j < y + h; ++j)
            for (uint32_t i = x; i < x + w; ++i)
                *pixel(i, j) = value(i, j);
    }
    // Codes the frame with these changed rectangles.
    void code(const std::vector<CGRect>& rects)
    {
        frame()->setDirtyRects(rects.data(), int(rects.size()));
        dirty.findDirtyBlocks(&buffer);
        worker.encodeFrame(&buffer);
    }
    std::vector<uint8_t> payload() const
    {
        return std::vector<uint8_t>(buffer.output(), buffer.output() + buffer.outputSize);
    }
    // The payload's JPEG, decoded as BGRA.
    std::vector<uint8_t> picture(int* width, int* height) const
    {
        const std::vector<uint8_t> p = payload();
        const size_t at = p.size() - buffer.jpegSize;
        EXPECT_EQ(le32(&p[at - 4]), buffer.jpegSize);
        int bytes = 0;
        std::unique_ptr<unsigned char[]> pixels(JPEGHelper::decompress(
            const_cast<uint8_t*>(p.data() + at), int(buffer.jpegSize), JPEGHelper::kBGRA, width, height, &bytes));
        return std::vector<uint8_t>(pixels.get(), pixels.get() + bytes);
    }

    tagVyrImageFormat format;
    BlockJPEGActorBuffer buffer;
    JPEGDirtyBlocksActor dirty;
    JPEGActor worker;
};

uint32_t gradient(uint32_t x, uint32_t y)
{
    return 0xFF000000u | (x * 2) << 16 | (y * 3) << 8 | ((x + y) & 0xFF);
}
uint32_t red(uint32_t, uint32_t)
{
    return 0xFFE02010u;
}

bool nearPixel(const uint8_t* a, const uint8_t* b)
{
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(a[c]) - int(b[c])) > kTolerance)
            return false;
    return true;
}

}  // namespace

// A 100 x 50 region: frames padded to 112 x 64, 7 x 4 blocks, a 4-byte bit
// field. The first frame is a key frame of the whole padded frame; a delta
// frame of 3 changed blocks is a 32 x 32 picture whose second block row holds
// one block; a rectangle whose blocks did not change gives no payload and no
// rectangle.
TEST(BlockJPEG, KeyFrameDeltaFrameAndUnchangedRectangles)
{
    BlockCoder c(100, 50);
    EXPECT_EQ(c.buffer.paddedWidth(), 112);
    EXPECT_EQ(c.buffer.paddedHeight(), 64);
    EXPECT_EQ(c.buffer.blockMatrix().bits().columns(), 7);
    EXPECT_EQ(c.buffer.blockMatrix().bits().rows(), 4);
    EXPECT_EQ(c.buffer.blockMatrix().bits().bufferSizeInBytes(), 4);
    EXPECT_EQ(c.dirty.currentImage().width(), 112u);
    EXPECT_EQ(c.dirty.currentImage().height(), 64u);

    c.fill(0, 0, 100, 50, gradient);
    c.code({CGRectMake(0, 0, 100, 50)});
    EXPECT_TRUE(c.buffer.keyFrame);
    EXPECT_EQ(c.buffer.dirtyBlockCount, 28);
    EXPECT_EQ(c.buffer.blockMatrix().bits().countSetBits(), 28);
    std::vector<uint8_t> p = c.payload();
    ASSERT_EQ(p.size(), 14u + c.buffer.jpegSize);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 5), std::string("DRDT\0", 5));
    EXPECT_EQ(le32(&p[5]), 1u + 4u + c.buffer.jpegSize);
    EXPECT_EQ(p[9], 0) << "key frame";
    int w = 0, h = 0;
    std::vector<uint8_t> picture = c.picture(&w, &h);
    ASSERT_EQ(w, 112);
    ASSERT_EQ(h, 64);
    EXPECT_TRUE(nearPixel(&picture[(10 * 112 + 99) * 4], reinterpret_cast<uint8_t*>(c.pixel(99, 10))));
    EXPECT_TRUE(nearPixel(&picture[(63 * 112 + 111) * 4], std::vector<uint8_t>(4, 0).data())) << "padding";
    ASSERT_EQ(c.frame()->getDirtyRects().size(), 1u);
    EXPECT_EQ(c.frame()->getDirtyRects()[0].size.width, 100);
    EXPECT_EQ(c.frame()->getDirtyRects()[0].size.height, 50);

    // Blocks (6, 0) (cut by the frame's right edge), (2, 1) and (1, 3) change;
    // the rectangle over block (4, 2) reports no change.
    c.fill(96, 2, 4, 3, red);
    c.fill(40, 20, 3, 3, red);
    c.fill(20, 49, 5, 1, red);
    c.code({CGRectMake(96, 2, 4, 3), CGRectMake(40, 20, 3, 3), CGRectMake(20, 49, 5, 1), CGRectMake(70, 35, 8, 8)});
    EXPECT_FALSE(c.buffer.keyFrame);
    ASSERT_EQ(c.buffer.dirtyBlockCount, 3);
    p = c.payload();
    const std::vector<uint8_t> matrix = {1, 'B', 'M', 'T', 'X', 0, 7, 0,    0,    0,    4,
                                         0, 0,   0,   4,   0,   0, 0, 0x40, 0x02, 0x40, 0x00};  // bits 6, 9 and 22
    ASSERT_EQ(p.size(), 35u + c.buffer.jpegSize);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 9, p.begin() + 31), matrix);
    EXPECT_EQ(le32(&p[5]), 1u + 21u + 4u + c.buffer.jpegSize);
    picture = c.picture(&w, &h);
    ASSERT_EQ(w, 32);
    ASSERT_EQ(h, 32);
    // Block 0 is (6, 0): its column 3 is frame column 99; block 1 is (2, 1);
    // block 2 is (1, 3), at the left of the second block row; the right half
    // of that row is black.
    EXPECT_TRUE(nearPixel(&picture[(3 * 32 + 3) * 4], reinterpret_cast<uint8_t*>(c.pixel(99, 3))));
    EXPECT_TRUE(nearPixel(&picture[(5 * 32 + 16 + 8) * 4], reinterpret_cast<uint8_t*>(c.pixel(40, 21))));
    EXPECT_TRUE(nearPixel(&picture[((16 + 1) * 32 + 4) * 4], reinterpret_cast<uint8_t*>(c.pixel(20, 49))));
    const uint8_t black[4] = {0, 0, 0, 0};
    EXPECT_TRUE(nearPixel(&picture[((16 + 8) * 32 + 24) * 4], black));
    ASSERT_EQ(c.frame()->getDirtyRects().size(), 1u);

    // Changed rectangles over blocks that hold what they held before.
    c.code({CGRectMake(40, 20, 3, 3), CGRectMake(0, 0, 16, 16)});
    EXPECT_FALSE(c.buffer.keyFrame);
    EXPECT_EQ(c.buffer.dirtyBlockCount, 0);
    EXPECT_EQ(c.buffer.outputSize, 0u);
    EXPECT_TRUE(c.frame()->getDirtyRects().empty());
    // No rectangle at all.
    c.code({});
    EXPECT_EQ(c.buffer.outputSize, 0u);
}

// Every block of an odd block count changed in a delta frame: the block image
// holds them all (the sanitizer build checks its bounds) and the picture is
// 32 pixels wide and 5 block rows high. A JPEG that does not fit the buffer is
// refused without writing past it.
TEST(BlockJPEG, EveryBlockOfAnOddCountChanged)
{
    BlockCoder c(48, 48);  // 3 x 3 blocks
    c.fill(0, 0, 48, 48, gradient);
    c.code({CGRectMake(0, 0, 48, 48)});
    ASSERT_TRUE(c.buffer.keyFrame);
    c.fill(0, 0, 48, 48, [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 5) << 8 | (y * 5); });
    c.code({CGRectMake(0, 0, 48, 48)});
    ASSERT_FALSE(c.buffer.keyFrame);
    ASSERT_EQ(c.buffer.dirtyBlockCount, 9);
    int w = 0, h = 0;
    c.picture(&w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 80);

    // Noise codes to more than a frame's raw size at quality 100.
    BlockCoder n(16, 16);
    uint32_t seed = 7;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            seed = seed * 1103515245u + 12345u;
            *n.pixel(x, y) = seed;
        }
    EXPECT_THROW(n.code({CGRectMake(0, 0, 16, 16)}), VyrException);
    EXPECT_EQ(n.buffer.outputSize, 0u);
}

namespace {

// Keeps the workers from starting with the dispatcher, so that a test can
// decide which worker runs when.
class ManualWorkersDispatcher : public JPEGSystemActor {
public:
    using JPEGSystemActor::JPEGSystemActor;
    void startHook() override {}
};

}  // namespace

// Frames coded out of order by the two workers leave in input order; the stop
// cascade ends the workers, then the dispatcher.
TEST(BlockJPEG, DispatcherKeepsInputOrder)
{
    ManualWorkersDispatcher jpeg(2);
    Vantrel::Receiver out;
    jpeg.addListener(jpegFrameDoneCode, &out, compressedFrameCode);
    jpeg.addListener(quitCode, &out, quitCode);
    jpeg.start();
    const tagVyrImageFormat format{32, 16, k32BGRAPixelFormat, 4};
    std::vector<std::unique_ptr<BlockJPEGActorBuffer>> buffers;
    for (int i = 0; i < 4; ++i) {
        buffers.emplace_back(new BlockJPEGActorBuffer(&format, CaptureBuffer::kFramePart));
        buffers.back()->keyFrame = true;
        std::memset(buffers.back()->blockImage(), i * 60, 32 * 16 * 4);
        Vantrel::Message m(jpegFrameCode, buffers.back().get());
        jpeg.receive(&m);
    }
    jpeg.waitIdle();
    // Frames 0 and 2 went to worker 0, frames 1 and 3 to worker 1, which
    // finishes first: its frames wait.
    jpeg.worker(1)->start();
    ASSERT_TRUE(waitFor([&] {
        jpeg.waitIdle();
        return jpeg.waitingCount() == 2;
    }));
    Vantrel::Message m;
    EXPECT_FALSE(out.poll(&m, 0.0));
    jpeg.worker(0)->start();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(out.poll(&m, 10.0));
        EXPECT_EQ(m.code, compressedFrameCode);
        Vantrel::unique_ptr<BlockJPEGActorBuffer> b = m.data<BlockJPEGActorBuffer>();
        EXPECT_EQ(b.get(), buffers[size_t(i)].get()) << i;
        EXPECT_GT(b->outputSize, 14u);
    }
    Vantrel::Message stop(jpegStopWorkersCode);
    jpeg.receive(&stop);
    jpeg.join();
    ASSERT_TRUE(out.poll(&m, 5.0));
    EXPECT_EQ(m.code, quitCode);
}

namespace {

class FailureObserver : public ErrorObserver {
public:
    void observerUpdate(MediaInput* input) override
    {
        stateSeen = input->state();
        input->stopCapture();  // as the engine recorder's error stop does
        done = true;
    }
    std::atomic<int> stateSeen{-1};
    std::atomic<bool> done{false};
};

}  // namespace

// A frame whose JPEG does not fit its buffer (noise at quality 100 codes to
// more than the frame's raw bytes) goes through the input's error path: the
// input fails, its observer stops it, and nothing is written.
TEST(BlockJPEG, AJPEGThatDoesNotFitFailsTheInput)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 64, 64, 0xFF000000);
    uint32_t seed = 11;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            seed = seed * 1103515245u + 12345u;
            display->setPixel(x, y, seed | 0xFF000000u);
        }
    PlatformDisplay::setBackend(display);
    Vantrel::ManualTickClock clock(100.0);
    const tagVyrImageFormat format{32, 32, k32BGRAPixelFormat, 4};
    {
        Held<CapturePosition> position(new CapturePosition(8, 8));
        Held<TimedCapture> grabber(new TimedCapture(&format, position.get(), &clock));
        Held<RecordingHandler> handler(new RecordingHandler());
        Held<ActorScreenInputToBlockJPEG> input(new ActorScreenInputToBlockJPEG(
            grabber.get(), nullptr, tagVyrRect{8, 8, 32, 32}, 10, 60, 20.0f, k32BGRAPixelFormat, 4, &clock));
        input->setCaptureHandler(handler.get());
        FailureObserver observer;
        input->attachObserver(&observer);
        input->prepareCapture();
        input->startCapture();
        ASSERT_TRUE(waitFor([&] { return observer.done.load(); }));
        EXPECT_EQ(observer.stateSeen.load(), kStateFailed);
        EXPECT_EQ(input->state(), kStateStopped);
        EXPECT_EQ(handler->count(), 0u);
        input->detachObserver(&observer);
    }
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}

// The whole pipeline under the engine recorder over the in-memory display,
// on a clock moved by hand: each frame of the movie, decoded by the reader,
// is the screen as it was grabbed, within the JPEG tolerance.
TEST(BlockJPEG, RecordedFramesDecodeToTheScreen)
{
    auto display = std::make_shared<PlatformDisplay::MemoryDisplay>();
    display->addDisplay(1, 0, 0, 200, 120, 0xFF406080);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x)
            display->setPixel(x, y, 0xFF000000u | uint32_t(x) << 16 | uint32_t(y * 2) << 8 | uint32_t((x ^ y) & 0xFF));
    PlatformDisplay::setBackend(display);
    const OstrelTest::TempDir dir("ostrel-blockjpeg");
    const std::string movie = dir.path() + "/screen.mov";
    constexpr int kX = 7, kY = 5, kW = 90, kH = 70;  // 6 x 5 blocks, cut at the right and the bottom

    Vantrel::ManualTickClock clock(5000.0);
    const tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
    std::vector<std::vector<uint8_t>> screens;
    Held<CapturePosition> position(new CapturePosition(kX, kY));
    auto grabScreen = [&] {
        Held<FullFrameCapture> grabber(new FullFrameCapture(&format, position.get()));
        Held<FrameBuffer> screen(new FrameBuffer(&format));
        EXPECT_TRUE(grabber->captureFrame(screen.get()));
        screens.emplace_back(screen->pixels(), screen->pixels() + screen->byteCount());
    };
    {
        Held<TimedCapture> grabber(new TimedCapture(&format, position.get(), &clock));
        // A key frame every 4 frames.
        Held<ActorScreenInputToBlockJPEG> input(new ActorScreenInputToBlockJPEG(
            grabber.get(), nullptr, tagVyrRect{kX, kY, kW, kH}, 10, 4, 20.0f, k32BGRAPixelFormat, 4, &clock));
        Held<RealTimeVyDRCapture> handler(new RealTimeVyDRCapture(movie, kW, kH, 4, 0x200000, k32BGRAPixelFormat,
                                                                  BlockJPEGWriterStrategy::create(), ""));
        Recorder recorder(systemClock(), [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
        recorder.addInput<ActorScreenInputToBlockJPEG, MonolithicHandler>(input.get(), handler.get());
        recorder.prepareRecording();
        recorder.startRecording();
        ASSERT_TRUE(waitFor([&] { return handler->getNumScreenFramesWritten() == 1; }));
        grabScreen();
        for (int i = 0; i < 9; ++i) {
            const int x = kX + (i * 23) % (kW - 10), y = kY + (i * 17) % (kH - 10);
            if (i != 4) {  // frame 5 changes nothing
                display->fillRect(x, y, 10 + i, 6, 0xFF102030u * uint32_t(i + 1));
                display->reportRefresh({CGRectMake(x, y, 10 + i, 6)});
            }
            input->captureActor()->waitIdle();
            clock.advance(0.1);
            ASSERT_TRUE(waitFor([&] { return handler->getNumScreenFramesWritten() == i + 2; })) << i;
            grabScreen();
        }
        recorder.stopRecording();
        EXPECT_EQ(input->state(), kStateStopped);
    }

    auto reader = vydr::MovieReader::open(movie);
    ASSERT_EQ(reader->width(), uint32_t(kW));
    vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
    vydr::MovieSample sample;
    size_t n = 0;
    int keyFrames = 0, empty = 0;
    while (reader->next(&sample)) {
        vydr::SampleInfo info;
        ASSERT_EQ(decoder.decode(sample.data.data(), sample.data.size(), &info), "") << "sample " << n;
        EXPECT_EQ(info.compressionType, 5);
        keyFrames += info.keyFrame;
        empty += info.rects.empty();
        ASSERT_LT(n, screens.size());
        const std::vector<uint8_t>& f = decoder.frame();
        size_t different = 0;
        for (size_t i = 0; i < f.size(); i += 4)
            different += !nearPixel(&f[i], &screens[n][i]);
        EXPECT_EQ(different, 0u) << "frame " << n;
        ++n;
    }
    EXPECT_EQ(n, screens.size());
    EXPECT_EQ(keyFrames, 3);  // frames 0, 4 and 8
    EXPECT_EQ(empty, 1);
    PlatformDisplay::setBackend(std::make_shared<PlatformDisplay::MemoryDisplay>());
}
