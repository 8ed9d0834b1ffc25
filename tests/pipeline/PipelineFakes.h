// Test doubles for the screen pipeline: a screen handler that records what it
// is given (and can be held up or made to fail), a grabber over the in-memory
// display that can make a grab take clock time, and small helpers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "libraries/vantrel/Vantrel.h"
#include "platform/foundation/PixelFormats.h"
#include "tests/support/Held.h"
#include "tests/support/IdleHandler.h"
#include "tests/support/Waiting.h"

namespace pipelinetest {

using OstrelTest::Held;
using OstrelTest::waitFor;

// Holds its own copies of the rectangles and bytes, so a test can read it after the callback has
// returned, whatever then happens to the capture buffer.
struct WrittenFrame {
    int frameNumber;
    int ticks;
    float rate;
    uint32_t size;
    bool keyFrame;
    std::vector<CGRect> rects;
    std::vector<unsigned char> data;
};

// Only the compressed-buffer callback records; the other event callbacks are empty. One mutex
// guards the list and both switches, and one condition variable serves both the held callback and
// the tests waiting for frames.
class RecordingHandler : public OstrelTest::IdleHandler<VyrCapture::MonolithicHandler> {
public:
    int32_t getNumScreenFramesWritten() override { return int32_t(count()); }
    void addInput(VideoEventIssuer*) override {}
    void addInput(VyrCapture::AudioInput*) override {}
    void addInput(VyrCapture::CursorInput*) override {}
    void videoEvent(VideoEventIssuer*, VyrCapture::CaptureBuffer*) override {}
    void videoEvent(VideoEventIssuer*, VyrCapture::CompressedCaptureBuffer* buffer) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The wait gives up the mutex while held, so a test can still call count(), snapshot() or
        // failNextFrame() while the delivering thread is stuck here.
        changed.wait(lock, [this] { return !held; });
        // Looked at after the hold, so a failure requested while a frame is held hits that same
        // frame. The flag is cleared before the throw, so one request fails one frame, and that
        // frame is never added to the count.
        if (failNext) {
            failNext = false;
            throw std::runtime_error("disk on fire");
        }
        VyrCapture::CaptureBuffer* cb = buffer->captureBuffer();
        // A frame without a frame buffer gets an empty rectangle list, and one of size 0 gets
        // empty data; both still count as written.
        WrittenFrame f{cb->frameNumber,
                       cb->ticks,
                       cb->rate,
                       buffer->size(),
                       buffer->isKeyFrame(),
                       cb->frameBuffer ? cb->frameBuffer->getDirtyRects() : std::vector<CGRect>(),
                       std::vector<unsigned char>(buffer->data(), buffer->data() + buffer->size())};
        frames.push_back(std::move(f));
        // Wakes every waiter, since threads with different conditions share this variable.
        changed.notify_all();
    }
    void videoEvent(VideoEventIssuer*, unsigned char*, long, long, ImageDescription**) override {}
    void videoEvent(VideoEventIssuer*, CVPixelBufferRef, long long, long long, long, unsigned long,
                    ICMCompressionFrameOptionsRef) override
    {
    }
    void audioEvent(VyrCapture::AudioInput*, short*, unsigned int, SoundDescription**) override {}
    void audioEvent(VyrCapture::AudioInput*, short*, unsigned int, long*, long, long, SoundDescription**) override {}
    void cursorEvent(VyrCapture::CursorInput*, VyrCapture::CaptureBuffer*) override {}
    void mouseEvent(VyrCapture::MouseEvent*) override {}

    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.size();
    }
    bool waitForFrames(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // n is the total since construction, not a number of further frames: with two recorded,
        // waitForFrames(2) returns at once. False means ten seconds passed without reaching it.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= n; });
    }
    std::vector<WrittenFrame> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    void hold(bool h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        held = h;
        changed.notify_all();
    }
    void failNextFrame()
    {
        std::lock_guard<std::mutex> lock(mutex);
        failNext = true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<WrittenFrame> frames;
    bool held = false;
    bool failNext = false;
};

// The dirty-rectangle grabber over the in-memory display; a grab can be made
// to take clock time (the clock moves on while it runs).
class TimedCapture : public VyrCapture::DirtyRectCaptureDirect {
public:
    TimedCapture(const tagVyrImageFormat* format, VyrCapture::CapturePosition* position,
                 Vantrel::ManualTickClock* clock)
        : DirtyRectCaptureDirect(format, position, true), m_clock(clock)
    {
    }
    bool captureFrame(VyrCapture::FrameBuffer* frame) override
    {
        // The real grab comes first and the clock moves before this returns, so the time seems to
        // pass inside the grab. With 0.52 s and a 0.1 s period, the ticks at 0.1 to 0.5 s fall due
        // meanwhile, and the next frame carries 5.
        const bool ok = DirtyRectCaptureDirect::captureFrame(frame);
        double extra;
        {
            // Taking the delay and zeroing it under one lock makes it apply to a single grab. The
            // lock ends before the clock is advanced, so whatever that sets off can use this
            // object's locked methods.
            std::lock_guard<std::mutex> lock(m_mutex);
            extra = m_nextGrabSeconds;
            m_nextGrabSeconds = 0.0;
            ++m_grabs;
        }
        if (extra > 0.0)
            m_clock->advance(extra);
        return ok;
    }
    // Buffers prepared for grabbing: each takes a little real time, and the
    // preparation can be held up until released.
    void prepareFrameBuffer(VyrCapture::FrameBuffer* frame) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_released.wait(lock, [this] { return !m_prepareHeld; });
        // Released for the sleep and the base call, so prepared() and holdPreparation() do not
        // block behind a running preparation.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        DirtyRectCaptureDirect::prepareFrameBuffer(frame);
        lock.lock();
        // Counted only once the base call has returned, so prepared() reports finished
        // preparations, not started ones.
        ++m_prepared;
    }
    void holdPreparation(bool held)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_prepareHeld = held;
        }
        m_released.notify_all();
    }
    int prepared()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_prepared;
    }
    void makeNextGrabTake(double seconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Replaces a delay not yet used instead of adding to it; zero or less leaves the clock
        // alone.
        m_nextGrabSeconds = seconds;
    }
    int grabs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_grabs;
    }

private:
    // Not owned: the clock must outlive this grabber.
    Vantrel::ManualTickClock* m_clock;
    std::mutex m_mutex;
    std::condition_variable m_released;
    double m_nextGrabSeconds = 0.0;
    int m_grabs = 0;
    int m_prepared = 0;
    bool m_prepareHeld = false;
};

}  // namespace pipelinetest
