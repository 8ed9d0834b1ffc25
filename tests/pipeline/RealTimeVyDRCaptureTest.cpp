// The own-format screen handler: frames written as samples, the pause queue
// written up to the pause time, the cursor sprite, the recovery file and
// set-up failures. The movies are read back with the own-format reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/RealTimeVyDRCapture.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "VyrWriter/Source/DeltaRLEZlibStrategy.h"
#include "VyrWriter/Source/VydrDecoder.h"
#include "foundation/SetupException.h"
#include "tests/pipeline/PipelineFakes.h"
#include "tests/support/MovieProbe.h"
#include "tests/support/TempDir.h"

using namespace VyrCapture;
using namespace pipelinetest;

namespace {

constexpr unsigned kW = 32, kH = 16;

class HandlerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (handler)
            handler->release();
        handler = nullptr;
    }
    // A new handler in place of the last one (each case of a table).
    void remake()
    {
        TearDown();
        make();
    }
    void make(const std::string& recovery = "")
    {
        handler = new RealTimeVyDRCapture(movie, kW, kH, 60, 0x200000, k32BGRAPixelFormat,
                                          DeltaRLEZlibStrategy::create(), recovery);
        handler->retain();
        handler->startCapture();
    }
    // A compressed frame of `ticks` periods at `rate` without changed
    // rectangles (a key frame for the first).
    std::unique_ptr<CompressedCaptureBuffer> frame(int ticks, float rate, bool key = false)
    {
        tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        CaptureBuffer* buffer = new CaptureBuffer(&format, CaptureBuffer::kFramePart | CaptureBuffer::kCursorPart);
        buffer->ticks = ticks;
        buffer->rate = rate;
        buffer->frameNumber = ++number;
        if (!key)
            return std::make_unique<CompressedCaptureBuffer>(buffer, 0, nullptr, false);
        // A key frame's one chunk: the whole (zeroed) frame, coded and deflated.
        std::vector<uint32_t> pixels(kW * kH, 0);
        std::vector<unsigned char> stream(DeltaRLE::maxStreamLength(kW, kH, 3));
        const int length =
            DeltaRLE::compress32(nullptr, pixels.data(), kW, kH, 0, 0, kW, kH, stream.data(), 0x00FFFFFF);
        uLongf deflated = compressBound(uLong(length));
        unsigned char* data = new unsigned char[9 + deflated];
        EXPECT_EQ(compress2(data + 9, &deflated, stream.data(), uLong(length), 1), Z_OK);
        std::memcpy(data, "DRDT\0", 5);
        for (int i = 0; i < 4; ++i)
            data[5 + i] = uint8_t(deflated >> (8 * i));
        return std::make_unique<CompressedCaptureBuffer>(buffer, uint32_t(9 + deflated), data, true);
    }
    // A delta frame of one tick at `rate` whose one changed rectangle (of the
    // zeroed frame) is filled with `value`, with its chunk.
    std::unique_ptr<CompressedCaptureBuffer> changedFrame(float rate, const CGRect& rect, uint32_t value)
    {
        auto f = frame(1, rate);
        FrameBuffer* picture = f->captureBuffer()->frameBuffer;
        const int x = int(rect.origin.x), y = int(rect.origin.y), w = int(rect.size.width), h = int(rect.size.height);
        uint32_t* pixels = reinterpret_cast<uint32_t*>(picture->pixels());
        for (int row = y; row < y + h; ++row)
            std::fill(pixels + row * int(kW) + x, pixels + row * int(kW) + x + w, value);
        picture->setDirtyRects(&rect, 1);
        std::vector<uint32_t> previous(kW * kH, 0);
        std::vector<unsigned char> stream(DeltaRLE::maxStreamLength(w, h, 3));
        const int length = DeltaRLE::compress32(previous.data(), pixels, kW, kH, x, y, w, h, stream.data(), 0x00FFFFFF);
        uLongf deflated = compressBound(uLong(length));
        unsigned char* data = new unsigned char[9 + deflated];
        EXPECT_EQ(compress2(data + 9, &deflated, stream.data(), uLong(length), 1), Z_OK);
        std::memcpy(data, "DRDT\0", 5);
        for (int i = 0; i < 4; ++i)
            data[5 + i] = uint8_t(deflated >> (8 * i));
        f->setData(data, uint32_t(9 + deflated));
        return f;
    }
    // afterStretch: a slot of a tick after the end of the stretch (nothing
    // grabbed).
    void deliver(int ticks, float rate, bool key = false, bool afterStretch = false)
    {
        auto f = frame(ticks, rate, key);
        f->captureBuffer()->afterStretch = afterStretch;
        handler->videoEvent(nullptr, f.get());
    }
    // A frame of `ticks` periods at `rate` that the handler codes itself,
    // changed as a whole.
    void deliverRaw(int ticks, float rate)
    {
        tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
        std::unique_ptr<CaptureBuffer> buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart));
        std::memset(buffer->frameBuffer->pixels(), 0x20 + (number++ % 64), buffer->frameBuffer->byteCount());
        const CGRect whole = CGRectMake(0, 0, kW, kH);
        buffer->frameBuffer->setDirtyRects(&whole, 1);
        buffer->ticks = ticks;
        buffer->rate = rate;
        handler->videoEvent(nullptr, buffer.get());
    }
    // A frame the handler codes itself (`raw`) or a coded one.
    void deliverAs(bool raw, int ticks, float rate, bool key = false)
    {
        if (raw)
            deliverRaw(ticks, rate);
        else
            deliver(ticks, rate, key);
    }
    // The durations of the samples of the finished movie, in its units.
    std::vector<int64_t> durations()
    {
        auto reader = vydr::MovieReader::open(movie);
        vydr::MovieSample sample;
        std::vector<int64_t> all;
        while (reader->next(&sample))
            all.push_back(sample.duration);
        return all;
    }
    // Frame counts of the samples of the finished movie.
    std::vector<vydr::SampleInfo> samples()
    {
        auto reader = vydr::MovieReader::open(movie);
        vydr::FrameDecoder decoder(reader->width(), reader->height(), reader->pixelFormat());
        std::vector<vydr::SampleInfo> infos;
        vydr::MovieSample sample;
        while (reader->next(&sample)) {
            vydr::SampleInfo info;
            EXPECT_EQ(decoder.decode(sample.data.data(), sample.data.size(), &info), "");
            infos.push_back(info);
        }
        return infos;
    }

    // The bytes of sample i of the finished movie.
    std::vector<uint8_t> sampleData(int index)
    {
        auto reader = vydr::MovieReader::open(movie);
        vydr::MovieSample sample;
        for (int i = 0; reader->next(&sample); ++i)
            if (i == index)
                return sample.data;
        return {};
    }

    const OstrelTest::TempDir dir{"ostrel-handler"};
    const std::string folder = dir.path();
    const std::string movie = folder + "/screen.mov";
    RealTimeVyDRCapture* handler = nullptr;
    int number = 0;
};

}  // namespace

// Every held frame is written, also those past the pause time (each later
// frame is coded on top of them): they last a frame each, and the frames after
// the resume give the time past the pause back.
TEST_F(HandlerTest, HeldFramesAreAllWrittenAndTheTimePastThePauseIsGivenBack)
{
    make();
    deliver(1, 10.0f, true);
    for (int i = 1; i < 40; ++i)
        deliver(1, 10.0f);
    EXPECT_NEAR(handler->maxSecondsRecorded(), 4.0, 1e-9);
    EXPECT_NEAR(handler->pausingCapture(99.0), 4.0, 1e-9);
    // The second held frame is a key frame: it is held as a copy and must
    // keep its bytes.
    for (int i = 0; i < 5; ++i)
        deliver(1, 10.0f, i == 1);
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 40);
    EXPECT_NEAR(handler->pauseBufferLength(), 0.5, 1e-6);
    handler->pauseCapture(4.25);
    // The two whose periods start past the pause time wait for the resume.
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 43);
    handler->unpauseCapture();
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 45);
    // The frames reach 4.5 s; the frames after the resume give the 0.25 s
    // back, so the screen counts up to the pause.
    EXPECT_NEAR(handler->minSecondsRecorded(), 4.25, 1e-6);
    EXPECT_NEAR(handler->pauseBufferLength(), 0.0, 1e-9);
    // Delivery is back to normal.
    deliver(2, 10.0f);
    deliver(2, 10.0f);
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 47);
    handler->stopCapture();
    const auto infos = samples();
    ASSERT_EQ(infos.size(), 47u);
    EXPECT_TRUE(infos[0].keyFrame);
    EXPECT_TRUE(infos[41].keyFrame);
    const std::vector<uint8_t> held = sampleData(41);
    ASSERT_GE(held.size(), 9u);
    EXPECT_NE(std::search(held.begin(), held.end(), "DRDT", "DRDT" + 4), held.end());
    for (int i = 42; i < 45; ++i)
        EXPECT_EQ(infos[size_t(i)].frameCount, 1u) << i;
    EXPECT_EQ(infos[45].frameCount, 2u);
    EXPECT_NEAR(OstrelTest::streamDuration(movie, "v:0"), 4.25 + 0.4, 1.0 / 600);
}

TEST_F(HandlerTest, TheLastHeldFrameEndsAtTheWholeFrameNearestThePauseTime)
{
    struct Case {
        int ticks;
        float rate;
        double pauseAfter;  // seconds past the 4 written
        uint32_t writtenTicks;
    };
    // Less than half a frame before the pause time: one frame all the same.
    for (const Case c : {Case{3, 10.0f, 0.15, 2}, Case{3, 10.0f, 0.3, 3}, Case{3, 10.0f, 0.14, 1},
                         Case{4, 20.0f, 0.03, 1}, Case{4, 20.0f, 0.025, 1}, Case{4, 20.0f, 0.01, 1}}) {
        remake();
        deliver(40, 10.0f, true);
        handler->pausingCapture(0.0);
        deliver(c.ticks, c.rate);
        deliver(1, c.rate);  // past the pause time: one frame, once resumed
        handler->pauseCapture(4.0 + c.pauseAfter);
        handler->unpauseCapture();
        handler->stopCapture();
        const auto infos = samples();
        ASSERT_EQ(infos.size(), 3u) << c.ticks << " at " << c.rate << ", " << c.pauseAfter;
        EXPECT_EQ(infos[1].frameCount, c.writtenTicks) << c.ticks << " at " << c.rate << ", " << c.pauseAfter;
        EXPECT_EQ(infos[2].frameCount, 1u);
    }
}

// Frames written before a pause was asked for last their whole periods, past
// the pause time where the other tracks end: the frames after the resume give
// that time back, so that over many pauses the screen movie stays as long as
// the recorded time and the other tracks.
TEST_F(HandlerTest, TimePastEachPauseIsGivenBackAfterTheResume)
{
    make();
    deliver(1, 10.0f, true);
    for (int pause = 0; pause < 8; ++pause) {
        for (int i = 0; i < 3; ++i)
            deliver(1, 10.0f);
        // Asked for 0.07 s into the last frame's period: that frame, written
        // already, lasts 0.03 s past it.
        const double askedAt = 0.1 + 0.27 * (pause + 1);
        handler->pausingCapture(askedAt);
        handler->pauseCapture(askedAt);
        handler->unpauseCapture();
    }
    deliver(1, 10.0f);
    handler->stopCapture();
    auto reader = vydr::MovieReader::open(movie);
    vydr::MovieSample sample;
    int64_t total = 0;
    int count = 0;
    while (reader->next(&sample)) {
        EXPECT_GT(sample.duration, 0) << count;
        total += sample.duration;
        ++count;
    }
    EXPECT_EQ(count, 26);
    // 0.1 s, eight stretches of 0.27 s and the last frame's 0.1 s, in the
    // movie's 30000 units a second.
    EXPECT_EQ(total, int64_t(3000 + 8 * 8100 + 3000));
}

// At the stop the screen is cut like at a pause, but no frame follows that
// could give back time its last frame lasts past the cut, or make up time it
// ends short of it (nothing was held to show up to it): the movie ends at the
// cut all the same, with the other tracks.
TEST_F(HandlerTest, AStopEndsTheMovieAtTheCut)
{
    struct Case {
        const char* what;
        double pause;  // recorded time of a pause and resume, with 2 frames after; 0: none
        bool held;     // one frame grabbed before the stop waits to be written
        double stop;
    };
    for (const Case c : {Case{"the last frame lasts past the stop", 0.0, false, 1.7512},
                         Case{"the last frame ends before the stop", 0.0, false, 2.08},
                         Case{"a held frame crosses the stop", 0.0, true, 2.13},
                         Case{"time past a pause, then short at the stop", 1.75, false, 2.3},
                         Case{"stopped while paused past the pause", 1.75, false, -1.0}}) {
        SCOPED_TRACE(c.what);
        remake();
        // Ten frames at 5 a second: 2 s.
        deliver(1, 5.0f, true);
        for (int i = 1; i < 10; ++i)
            deliver(1, 5.0f);
        double end = c.stop;
        if (c.pause > 0.0) {
            handler->pausingCapture(c.pause);
            handler->pauseCapture(c.pause);
            if (c.stop > 0.0) {
                handler->unpauseCapture();
                deliver(1, 5.0f);
                deliver(1, 5.0f);
            } else {
                end = c.pause;
            }
        }
        if (c.stop > 0.0) {
            handler->pausingCapture(c.stop);
            if (c.held)
                deliver(1, 5.0f);
            handler->pauseCapture(c.stop);
        }
        handler->stopCapture();
        EXPECT_NEAR(handler->minSecondsRecorded(), end, 1.0 / 600);
        // Every frame is read back (a shortened last one too), and they end
        // at the cut, to the 1/600 s of the movie's time scale, in the media's
        // 30000 units a second.
        auto reader = vydr::MovieReader::open(movie);
        vydr::MovieSample sample;
        int64_t total = 0;
        int count = 0;
        while (reader->next(&sample)) {
            EXPECT_GT(sample.duration, 0);
            total += sample.duration;
            ++count;
        }
        EXPECT_EQ(count, 10 + (c.pause > 0.0 && c.stop > 0.0 ? 2 : 0) + (c.held ? 1 : 0));
        EXPECT_EQ(total, std::llround(end * 600.0) * 50);
        EXPECT_NEAR(OstrelTest::streamDuration(movie, "v:0"), end, 1.0 / 600);
    }
}

// Frames grabbed before the stop was asked for whose periods start past the
// stop time (the screen's count runs ahead of the clock) are left out: no frame
// follows that is coded on top of them. So the frame that crosses the stop is
// the last, and it alone is cut there; every other frame lasts whole periods.
// After a pause they are written, as later frames are coded on top of them.
TEST_F(HandlerTest, FramesHeldPastTheStopAreLeftOutAndTheOthersKeepWholePeriods)
{
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "paused, then resumed and stopped" : "stopped");
        remake();
        // Ten frames at 5 a second: 2 s; then one that crosses 2.1 s and two
        // past it.
        deliver(1, 5.0f, true);
        for (int i = 1; i < 10; ++i)
            deliver(1, 5.0f);
        handler->pausingCapture(2.1);
        for (int i = 0; i < 3; ++i)
            deliver(1, 5.0f);
        handler->pauseCapture(2.1);
        double end = 2.1;
        if (resumed) {
            handler->unpauseCapture();
            deliver(2, 5.0f);
            handler->pausingCapture(2.5);
            handler->pauseCapture(2.5);
            end = 2.5;
        }
        handler->stopCapture();
        const std::vector<int64_t> durations = this->durations();
        ASSERT_EQ(durations.size(), resumed ? 14u : 11u);
        int64_t total = 0;
        for (size_t i = 0; i < durations.size(); ++i) {
            EXPECT_GT(durations[i], 0) << i;
            total += durations[i];
        }
        EXPECT_EQ(total, std::llround(end * 30000.0));
        if (!resumed) {
            for (size_t i = 0; i + 1 < durations.size(); ++i)
                EXPECT_EQ(durations[i] % 6000, 0) << "frame " << i << " lasts " << durations[i];
            EXPECT_EQ(durations.back(), 3000);
        }
        EXPECT_EQ(handler->getNumScreenFramesWritten(), int(durations.size()));
    }
}

// A frame is left out of a stopped movie when it would start at or past the
// movie's end, also less than half a unit of the movie's 1/600 s before it
// (the end is set on that scale), whether the handler codes it itself (the
// classic and polling screen inputs hand it over as they grab it, also while
// the stop is agreed) or gets it coded. Otherwise the end cuts that frame to a
// unit and takes the rest from the frame before it. Before a resume the frame
// is kept for later, and the pause does not wait for more.
TEST_F(HandlerTest, AFrameStartingAtOrPastTheEndIsLeftOutAndTheOneBeforeKeepsWholePeriods)
{
    struct Case {
        const char* what;
        bool raw;
        double stop;
    };
    for (const Case c : {Case{"coded by the handler, starting past the stop", true, 1.58},
                         Case{"coded by the handler, starting a hair before the stop", true, 1.6003},
                         Case{"coded, starting a hair before the stop", false, 1.6003}}) {
        for (const bool resumed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (resumed ? ", paused and resumed first" : ""));
            remake();
            // 48 frames at 30 a second: 1.6 s.
            for (int i = 0; i < 48; ++i)
                deliverAs(c.raw, 1, 30.0f, i == 0);
            handler->pausingCapture(c.stop);
            deliverAs(c.raw, 1, 30.0f);
            if (!c.raw)
                deliver(1, 30.0f, false, true);  // a slot from after the end
            // Every frame before the end is here: the pause need not wait.
            EXPECT_GE(handler->minSecondsRecorded() + handler->pauseBufferLength(), c.stop - 1e-9);
            handler->pauseCapture(c.stop);
            EXPECT_EQ(handler->getNumScreenFramesWritten(), 48);
            if (resumed) {
                // Once the recording goes on, the frame is written for a
                // period, which the frames after it give back.
                handler->unpauseCapture();
                EXPECT_EQ(handler->getNumScreenFramesWritten(), 49);
                EXPECT_NEAR(handler->minSecondsRecorded(), c.stop, 1.0 / 1200);
            }
            handler->stopCapture();
            const std::vector<int64_t> durations = this->durations();
            ASSERT_EQ(durations.size(), resumed ? 49u : 48u);
            int64_t total = 0;
            for (size_t i = 0; i < durations.size(); ++i) {
                EXPECT_GT(durations[i], 0) << i;
                total += durations[i];
            }
            if (!resumed) {
                EXPECT_EQ(total, std::llround(c.stop * 600.0) * 50);
                for (size_t i = 0; i + 1 < durations.size(); ++i)
                    EXPECT_EQ(durations[i], 1000) << "frame " << i;
            }
        }
    }
}

namespace {

// Codes as the writer's own strategy does, but each frame only once the test
// lets it go, telling the test when one is under way.
class HeldBackStrategy : public DeltaRLEZlibStrategy {
public:
    void compressRect(VyrImage* current, VyrImage* previous, const CGRect* rect, bool keyFrame, int* length,
                      void** data) override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_underWay = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_letGo; });
        }
        DeltaRLEZlibStrategy::compressRect(current, previous, rect, keyFrame, length, data);
    }
    void waitUntilUnderWay()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_underWay; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_underWay = false;
    bool m_letGo = false;
};

}  // namespace

// The recorder's thread reads the seconds recorded while the screen's thread
// writes a frame: the reading waits for the write and sees it whole.
TEST_F(HandlerTest, TheSecondsRecordedAreReadOnceAWriteUnderWayIsDone)
{
    auto* strategy = new HeldBackStrategy;
    handler = new RealTimeVyDRCapture(movie, kW, kH, 60, 0x200000, k32BGRAPixelFormat, strategy, "");
    handler->retain();
    handler->startCapture();
    std::thread screen([&] { deliverRaw(1, 10.0f); });
    strategy->waitUntilUnderWay();
    double read = -1.0;
    std::thread recorder([&] { read = handler->maxSecondsRecorded(); });
    // Time for a reading that does not wait for the write to read early:
    // a reading that waits sees the whole frame however long this is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    strategy->letGo();
    screen.join();
    recorder.join();
    EXPECT_NEAR(read, 0.1, 1e-9);
    handler->stopCapture();
}

TEST_F(HandlerTest, PauseBufferLengthAndAPauseWithNothingHeld)
{
    make();
    deliver(1, 20.0f, true);
    handler->pausingCapture(0.0);
    handler->pauseCapture(0.05);  // nothing held: nothing written
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 1);
    handler->pausingCapture(0.0);
    deliver(2, 20.0f);
    deliver(2, 20.0f);
    EXPECT_NEAR(handler->pauseBufferLength(), 0.2, 1e-6);
    // The held frames lie past the pause time: a frame each once the
    // recording goes on, given back.
    handler->pauseCapture(0.05);
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 1);
    EXPECT_NEAR(handler->minSecondsRecorded(), 0.05, 1e-9);
    handler->unpauseCapture();
    EXPECT_EQ(handler->getNumScreenFramesWritten(), 3);
    EXPECT_NEAR(handler->minSecondsRecorded(), 0.05, 1e-9);
}

// Coded frames and frames the handler codes itself alike.
TEST_F(HandlerTest, APauseGivenUpBeforeItCompletedWritesTheHeldFrames)
{
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "coded by the handler" : "coded");
        remake();
        deliverAs(raw, 1, 10.0f, true);
        handler->pausingCapture(0.0);
        deliverAs(raw, 1, 10.0f);
        deliverAs(raw, 2, 10.0f);
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 1);
        handler->unpauseCapture();  // the engine undoes a pause that timed out
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 3);
        deliverAs(raw, 1, 10.0f);
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 4);
        EXPECT_NEAR(handler->maxSecondsRecorded(), 0.5, 1e-6);
        // After a completed pause, unpause changes nothing.
        handler->pausingCapture(0.0);
        handler->pauseCapture(0.5);
        handler->unpauseCapture();
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 4);
        handler->stopCapture();
        const auto infos = samples();
        ASSERT_EQ(infos.size(), 4u);
        EXPECT_EQ(infos[2].frameCount, 2u);
    }
}

TEST_F(HandlerTest, AHeldDeltaFrameKeepsItsRectangles)
{
    // A frame held while a pause is agreed is a copy; its changed rectangles
    // must stay with its chunks, whether the pause completes or is given up.
    for (const bool complete : {true, false}) {
        remake();
        deliver(1, 10.0f, true);
        handler->pausingCapture(0.0);
        const CGRect rect = CGRectMake(4, 2, 8, 5);
        auto held = changedFrame(10.0f, rect, 0x00C08040);
        handler->videoEvent(nullptr, held.get());
        held.reset();  // the pipeline reuses its buffer at once
        if (complete)
            handler->pauseCapture(1.0);
        else
            handler->unpauseCapture();
        handler->stopCapture();
        const auto infos = samples();
        ASSERT_EQ(infos.size(), 2u) << complete;
        ASSERT_EQ(infos[1].rects.size(), 1u) << complete;
        EXPECT_EQ(infos[1].rects[0].width, 8) << complete;
        EXPECT_EQ(infos[1].rects[0].height, 5) << complete;
    }
}

TEST_F(HandlerTest, AStopWhileAPauseIsAgreedWritesTheHeldFrames)
{
    // The pause is cut short by the stop (an input failed, or the client
    // stopped while the pause waited): the held frames were recorded, coded
    // or coded by the handler.
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "coded by the handler" : "coded");
        remake();
        deliverAs(raw, 1, 10.0f, true);
        handler->pausingCapture(0.0);
        deliverAs(raw, 1, 10.0f);
        deliverAs(raw, 2, 10.0f);
        handler->stopCapture();
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 3);
        EXPECT_NEAR(handler->pauseBufferLength(), 0.0, 1e-9);
        const auto infos = samples();
        ASSERT_EQ(infos.size(), 3u);
        EXPECT_EQ(infos[2].frameCount, 2u);
    }
}

// A screen far behind the pause time (a busy machine) reaches it: with the
// queue full the oldest held frame is written, none is dropped, so the
// engine sees the written and held time grow up to the pause time.
TEST_F(HandlerTest, AFullPauseQueueWritesItsOldestFramesSoThePauseTimeIsReached)
{
    make();
    deliver(1, 10.0f, true);
    handler->pausingCapture(0.0);
    const size_t limit = RealTimeVyDRCapture::kMaxPauseQueueFrames;
    for (size_t i = 0; i < limit + 10; ++i)
        deliver(1, 10.0f);
    EXPECT_EQ(handler->pauseFramesWrittenEarly(), 10u);
    EXPECT_NEAR(handler->pauseBufferLength(), double(limit) / 10.0, 1e-6);
    EXPECT_NEAR(handler->minSecondsRecorded() + handler->pauseBufferLength(), double(limit + 11) / 10.0, 1e-6);
    handler->pauseCapture(100.0);
    EXPECT_EQ(handler->getNumScreenFramesWritten(), int32_t(limit + 11));
    EXPECT_NEAR(handler->minSecondsRecorded(), double(limit + 11) / 10.0, 1e-6);
}

// The screen grabs nothing after the pause was asked for: the slots of the
// ticks after it are never written, whether the pause completes or is given
// up, however many come (a high frame rate, or other inputs that keep the
// pause waiting), nor is the screen said to be behind. The first of them
// tells that no frame grabbed before is still on its way, so the last held
// frame shows up to the pause time.
TEST_F(HandlerTest, ASlotFromAfterThePauseWasAskedIsNeverWritten)
{
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "pause completes" : "pause given up");
        remake();
        deliver(1, 10.0f, true);
        for (int i = 1; i < 10; ++i)
            deliver(1, 10.0f);
        // Asked 1.5 s into the recording; the screen wrote 1.0 s.
        handler->pausingCapture(1.5);
        deliver(1, 10.0f);
        deliver(1, 10.0f);
        EXPECT_NEAR(handler->minSecondsRecorded() + handler->pauseBufferLength(), 1.2, 1e-6);
        for (size_t i = 0; i < RealTimeVyDRCapture::kMaxPauseQueueFrames + 20; ++i)
            deliver(0, 10.0f, false, true);
        EXPECT_EQ(handler->pauseFramesWrittenEarly(), 0u);
        EXPECT_EQ(handler->getNumScreenFramesWritten(), 10);
        EXPECT_GE(handler->minSecondsRecorded() + handler->pauseBufferLength(), 1.5 - 1e-9);
        if (complete)
            handler->pauseCapture(1.5);
        else
            handler->unpauseCapture();
        deliver(0, 10.0f, false, true);
        handler->stopCapture();
        const auto infos = samples();
        ASSERT_EQ(infos.size(), 12u);
        EXPECT_EQ(infos[10].frameCount, 1u);
        // 1.1 s up to the pause time; the held frame as it came when the
        // pause was given up.
        EXPECT_EQ(infos[11].frameCount, complete ? 4u : 1u);
        if (complete) {
            EXPECT_NEAR(handler->minSecondsRecorded(), 1.5, 1e-6);
        }
    }
}

TEST_F(HandlerTest, TheCursorIsASpriteOnlyWhenThePictureDoesNotShowIt)
{
    make();
    struct Case {
        bool notDrawn, visible;
        vydr::Rect expected;
    };
    const std::vector<Case> cases = {
        {true, true, {7, 5, 4, 3}},
        {false, true, {0, 0, 0, 0}},
        {true, false, {0, 0, 0, 0}},
    };
    bool first = true;
    for (const Case& c : cases) {
        auto f = frame(1, 10.0f, first);
        first = false;
        CursorBuffer* cursor = f->captureBuffer()->cursorBuffer;
        cursor->create(4, 3, k32BGRAPixelFormat, 4, nullptr);
        cursor->position = CGPoint{9.0f, 6.0f};
        cursor->hotSpot = CGPoint{2.0f, 1.0f};
        cursor->seed = 77;
        cursor->notDrawnInFrameBuffer = c.notDrawn;
        cursor->visible = c.visible;
        handler->videoEvent(nullptr, f.get());
    }
    handler->stopCapture();
    const auto infos = samples();
    ASSERT_EQ(infos.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const vydr::Rect& r = infos[i].cursorRect;
        const vydr::Rect& e = cases[i].expected;
        EXPECT_EQ(r.x, e.x) << i;
        EXPECT_EQ(r.y, e.y) << i;
        EXPECT_EQ(r.width, e.width) << i;
        EXPECT_EQ(r.height, e.height) << i;
    }
}

TEST_F(HandlerTest, RawFramesAreCompressedByTheWriter)
{
    make();
    tagVyrImageFormat format{kW, kH, k32BGRAPixelFormat, 4};
    std::unique_ptr<CaptureBuffer> buffer(new CaptureBuffer(&format, CaptureBuffer::kFramePart));
    std::memset(buffer->frameBuffer->pixels(), 0x5A, buffer->frameBuffer->byteCount());
    const CGRect whole = CGRectMake(0, 0, kW, kH);
    buffer->frameBuffer->setDirtyRects(&whole, 1);
    buffer->ticks = 3;
    buffer->rate = 15.0f;
    handler->videoEvent(nullptr, buffer.get());
    EXPECT_NEAR(handler->maxSecondsRecorded(), 0.2, 1e-6);
    handler->stopCapture();
    const auto infos = samples();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].frameCount, 3u);
    EXPECT_EQ(infos[0].compressionType, 3);
}

TEST_F(HandlerTest, RecoveryFileOnlyWhenAPathIsGiven)
{
    make();
    handler->release();
    handler = nullptr;
    EXPECT_NE(access((folder + "/screen.bif").c_str(), F_OK), 0);

    make(folder + "/screen.bif");
    deliver(1, 10.0f, true);
    handler->stopCapture();
    std::ifstream in(folder + "/screen.bif", std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    EXPECT_EQ(std::string(magic, 4), "RCVR");
}

TEST_F(HandlerTest, AMovieThatCannotBeCreatedFailsConstruction)
{
    EXPECT_THROW(RealTimeVyDRCapture(folder + "/missing/screen.mov", kW, kH, 60, 0x200000, k32BGRAPixelFormat,
                                     DeltaRLEZlibStrategy::create(), ""),
                 SetupException);
    EXPECT_THROW(RealTimeVyDRCapture(movie, kW, kH, 60, 0x200000, k32BGRAPixelFormat, DeltaRLEZlibStrategy::create(),
                                     folder + "/missing/screen.bif"),
                 VyrException);
}
