// Capture sessions: the V4L2 call sequence against a scripted device (no
// camera exists on these machines), frames converted to the outputs' exact
// size and layout, disconnection and refusals as notifications, and the
// test-pattern camera.
#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera/CaptureDevices.h"
#include "platform/camera/CaptureSession.h"
#include "platform/foundation/PixelFormats.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

using namespace PlatformCamera;

namespace {

constexpr int kFd = 42;

// A camera that answers the V4L2 calls from a script: it offers the given
// layouts, takes any size but gives its own, and fills each dequeued buffer
// with one YUYV colour (pure red). After `framesBeforeUnplug` frames it is
// gone (ENODEV).
class ScriptedCamera : public V4L2Io {
public:
    std::vector<uint32_t> offered{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
    unsigned nativeWidth = 320, nativeHeight = 240;
    bool refuseFormat = false;
    int framesBeforeUnplug = -1;
    // The driver's frame numbers go up by this much a frame: above 1 it
    // dropped frames in between.
    uint32_t sequenceStep = 1;

    std::vector<std::string> calls;
    v4l2_format format{};

    int open(const char* path, int) override
    {
        record(std::string("open ") + path);
        if (std::string(path) != "/dev/video7") {
            errno = ENOENT;
            return -1;
        }
        return kFd;
    }
    int close(int) override
    {
        record("close");
        return 0;
    }
    int ioctl(int, unsigned long request, void* arg) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (request) {
        case VIDIOC_QUERYCAP: {
            calls.push_back("QUERYCAP");
            auto* c = static_cast<v4l2_capability*>(arg);
            std::strcpy(reinterpret_cast<char*>(c->card), "Scripted Camera");
            c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            calls.push_back("ENUM_FMT " + std::to_string(d->index));
            if (d->index >= offered.size())
                return fail(EINVAL);
            d->pixelformat = offered[d->index];
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            calls.push_back("S_FMT " + std::to_string(f->fmt.pix.width) + "x" + std::to_string(f->fmt.pix.height));
            if (refuseFormat)
                return fail(EINVAL);
            f->fmt.pix.width = nativeWidth;
            f->fmt.pix.height = nativeHeight;
            f->fmt.pix.bytesperline = nativeWidth * 2;
            f->fmt.pix.sizeimage = nativeWidth * nativeHeight * 2;
            format = *f;
            return 0;
        }
        case VIDIOC_S_PARM:
            calls.push_back("S_PARM");
            return 0;
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            calls.push_back("REQBUFS " + std::to_string(r->count));
            r->count = r->count ? 3 : 0;
            m_memory.assign(r->count, std::vector<uint8_t>(size_t(nativeWidth) * nativeHeight * 2));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            calls.push_back("QUERYBUF " + std::to_string(b->index));
            b->length = uint32_t(m_memory.at(b->index).size());
            b->m.offset = b->index * 0x100000;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (!m_streaming)
                calls.push_back("QBUF " + std::to_string(b->index));
            m_queued.push_back(b->index);
            m_changed.notify_all();
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (m_unplugged)
                return fail(ENODEV);
            if (m_queued.empty())
                return fail(EAGAIN);
            if (framesBeforeUnplug >= 0 && m_delivered >= framesBeforeUnplug) {
                m_unplugged = true;
                return fail(ENODEV);
            }
            b->index = m_queued.front();
            m_queued.pop_front();
            fillRed(m_memory[b->index]);
            b->timestamp.tv_sec = m_delivered / 30;
            b->timestamp.tv_usec = (m_delivered % 30) * 33333;
            b->sequence = uint32_t(m_delivered) * sequenceStep;
            ++m_delivered;
            return 0;
        }
        case VIDIOC_STREAMON:
            calls.push_back("STREAMON");
            m_streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            calls.push_back("STREAMOFF");
            m_streaming = false;
            return 0;
        default:
            return fail(ENOTTY);
        }
    }
    void* mmap(size_t length, int, off_t offset) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back("mmap");
        size_t index = size_t(offset / 0x100000);
        if (index >= m_memory.size() || length != m_memory[index].size())
            return MAP_FAILED;
        return m_memory[index].data();
    }
    int munmap(void*, size_t) override
    {
        record("munmap");
        return 0;
    }
    int poll(int, int timeoutMs) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !m_queued.empty(); });
        return m_queued.empty() ? 0 : 1;
    }

private:
    int fail(int e)
    {
        errno = e;
        return -1;
    }
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(call);
    }
    void fillRed(std::vector<uint8_t>& m)
    {
        // Y U Y V of pure red (limited range).
        for (size_t i = 0; i + 3 < m.size(); i += 4) {
            m[i] = 81;
            m[i + 1] = 90;
            m[i + 2] = 81;
            m[i + 3] = 240;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_memory;
    std::deque<uint32_t> m_queued;
    bool m_streaming = false;
    bool m_unplugged = false;
    int m_delivered = 0;
};

// Collects frames and notifications, with waits bounded by a watchdog.
class Collector : public VideoOutputDelegate, public CaptureObserver {
public:
    Collector() { addCaptureObserver(this); }
    ~Collector() override { removeCaptureObserver(this); }

    void capturedFrame(const VideoFrame& frame) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Seen s;
        s.width = CVPixelBufferGetWidth(frame.image);
        s.height = CVPixelBufferGetHeight(frame.image);
        s.format = CVPixelBufferGetPixelFormatType(frame.image);
        const uint8_t* p = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(frame.image));
        s.firstPixel.assign(p, p + 4);
        s.time = frame.presentationTime;
        s.thread = std::this_thread::get_id();
        frames.push_back(s);
        if (frames.size() == 1 && firstFrameTakes.count() > 0)
            std::this_thread::sleep_for(firstFrameTakes);
        m_changed.notify_all();
    }
    void deviceDisconnected(const std::string& id, const std::string& name) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        disconnects.push_back(id + " " + name);
        m_changed.notify_all();
    }
    void sessionRuntimeError(CaptureSession*, const std::string& id, int code, const std::string& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        errors.push_back(id + " " + std::to_string(code) + " " + message);
        m_changed.notify_all();
    }
    // Waits until the condition holds (10 s at most: a watchdog, not a
    // margin).
    template <class F> bool waitFor(F condition)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return condition(); });
    }

    struct Seen {
        size_t width = 0, height = 0;
        OSType format = 0;
        std::vector<uint8_t> firstPixel;
        CaptureTime time;
        std::thread::id thread;
    };
    // The first delivery blocks this long (a delegate that holds up the
    // camera's thread).
    std::chrono::milliseconds firstFrameTakes{0};
    std::vector<Seen> frames;
    std::vector<std::string> disconnects;
    std::vector<std::string> errors;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

class ScriptedSession : public ::testing::Test {
protected:
    ScriptedSession() { previous = setV4L2Io(&camera); }
    ~ScriptedSession() override { setV4L2Io(previous); }
    ScriptedCamera camera;
    V4L2Io* previous = nullptr;
};

TEST_F(ScriptedSession, NegotiatesMapsAndStreamsThenReleasesInOrder)
{
    Collector collector;
    {
        std::shared_ptr<InputDevice> device = deviceWithUniqueId("/dev/video7");
        ASSERT_NE(nullptr, device);
        std::string error;
        ASSERT_TRUE(device->open(&error)) << error;
        EXPECT_EQ("Scripted Camera", device->displayName());
        CaptureSession session;
        ASSERT_TRUE(session.addInput(device, &error));
        int output = session.addVideoOutput(&collector, 640, 480, k32ABGRPixelFormat);
        session.startRunning();
        ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 3; }));
        session.stopRunning();
        session.removeOutput(output);
        device->close();
    }
    std::vector<std::string> expected = {
        "open /dev/video7", "QUERYCAP",   "ENUM_FMT 0", "ENUM_FMT 1", "ENUM_FMT 2", "S_FMT 640x480", "S_PARM",
        "REQBUFS 4",        "QUERYBUF 0", "mmap",       "QBUF 0",     "QUERYBUF 1", "mmap",          "QBUF 1",
        "QUERYBUF 2",       "mmap",       "QBUF 2",     "STREAMON",   "STREAMOFF",  "munmap",        "munmap",
        "munmap",           "REQBUFS 0",  "close"};
    EXPECT_EQ(expected, camera.calls);
    EXPECT_EQ(V4L2_PIX_FMT_YUYV, camera.format.fmt.pix.pixelformat);
    // The camera's 320x240 YUYV becomes the output's 640x480 ABGR: red.
    const Collector::Seen& f = collector.frames.front();
    EXPECT_EQ(640u, f.width);
    EXPECT_EQ(480u, f.height);
    EXPECT_EQ(k32ABGRPixelFormat, f.format);
    EXPECT_EQ(0xFF, f.firstPixel[0]);
    EXPECT_LT(f.firstPixel[1], 8);
    EXPECT_LT(f.firstPixel[2], 8);
    EXPECT_GT(f.firstPixel[3], 247);
    EXPECT_EQ(1, compare(collector.frames[1].time, collector.frames[0].time));
    EXPECT_TRUE(collector.disconnects.empty());
}

// ENODEV while streaming is a disconnection: told once, no more frames.
TEST_F(ScriptedSession, AnUnpluggedCameraIsADisconnection)
{
    camera.framesBeforeUnplug = 2;
    Collector collector;
    std::shared_ptr<InputDevice> device = deviceWithUniqueId("/dev/video7");
    std::string error;
    ASSERT_TRUE(device->open(&error));
    CaptureSession session;
    session.addInput(device, &error);
    session.addVideoOutput(&collector, 64, 48, k32ARGBPixelFormat);
    session.startRunning();
    ASSERT_TRUE(collector.waitFor([&] { return !collector.disconnects.empty(); }));
    session.stopRunning();
    EXPECT_EQ(std::vector<std::string>{"/dev/video7 Scripted Camera"}, collector.disconnects);
    EXPECT_EQ(2u, collector.frames.size());
    device->close();
}

// Refusals: a layout that cannot be read, a size the camera refuses, a
// device that is not there.
TEST_F(ScriptedSession, RefusalsAreRuntimeErrorsWithTheirReason)
{
    struct Case {
        std::vector<uint32_t> offered;
        bool refuse;
        const char* reason;
    } cases[] = {{{V4L2_PIX_FMT_MJPEG}, false, "no picture layout that can be read (offered: MJPG)"},
                 {{V4L2_PIX_FMT_YUYV}, true, "VIDIOC_S_FMT: Invalid argument"}};
    for (const Case& c : cases) {
        camera.offered = c.offered;
        camera.refuseFormat = c.refuse;
        Collector collector;
        std::shared_ptr<InputDevice> device = deviceWithUniqueId("/dev/video7");
        std::string error;
        ASSERT_TRUE(device->open(&error));
        CaptureSession session;
        session.addInput(device, &error);
        session.addVideoOutput(&collector, 64, 48, k32ARGBPixelFormat);
        session.startRunning();
        ASSERT_TRUE(collector.waitFor([&] { return !collector.errors.empty(); }));
        EXPECT_NE(std::string::npos, collector.errors[0].find(c.reason)) << collector.errors[0];
        EXPECT_EQ(0u, collector.errors[0].find("/dev/video7 1200 "));
        session.stopRunning();
        device->close();
    }
    std::shared_ptr<InputDevice> missing = deviceWithUniqueId("/dev/video3");
    ASSERT_NE(nullptr, missing);
    std::string error;
    EXPECT_FALSE(missing->open(&error));
    EXPECT_EQ("cannot open /dev/video3: No such file or directory", error);
    EXPECT_EQ(nullptr, deviceWithUniqueId("no such device"));
    EXPECT_EQ(nullptr, deviceWithUniqueId(""));
}

// The test-pattern camera at a chosen rate and size, converted to the
// output; a switched-off connection delivers nothing.
TEST(TestPatternCamera, DeliversAMovingPatternAtItsRate)
{
    std::shared_ptr<InputDevice> device = deviceWithUniqueId("test-pattern:60:64x48");
    ASSERT_NE(nullptr, device);
    EXPECT_EQ(device, deviceWithUniqueId("test-pattern:60:64x48"));
    EXPECT_TRUE(device->hasMediaType(MediaType::Video));
    EXPECT_FALSE(device->hasMediaType(MediaType::Sound));
    EXPECT_EQ(nullptr, deviceWithUniqueId("test-pattern:0"));
    std::string error;
    ASSERT_TRUE(device->open(&error));
    Collector collector;
    {
        CaptureSession session;
        session.addInput(device, &error);
        session.addVideoOutput(&collector, 32, 24, k32BGRAPixelFormat);
        session.startRunning();
        ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 3; }));
        session.stopRunning();
    }
    EXPECT_EQ(32u, collector.frames[0].width);
    EXPECT_EQ(k32BGRAPixelFormat, collector.frames[0].format);
    // Frame times are whole frame periods apart (more than one when the
    // thread was late and took the frame due then).
    const double step = subtract(collector.frames[1].time, collector.frames[0].time).seconds() * 60;
    EXPECT_GE(step, 1.0 - 1e-6);
    EXPECT_NEAR(std::round(step), step, 1e-6);
    Collector none;
    {
        CaptureSession session;
        session.addInput(device, &error);
        session.setConnectionEnabled(device, MediaType::Video, false);
        session.addVideoOutput(&none, 32, 24, k32BGRAPixelFormat);
        session.startRunning();
        EXPECT_FALSE(session.isConnectionEnabled(device, MediaType::Video));
        session.stopRunning();
    }
    EXPECT_TRUE(none.frames.empty());
    device->close();
}

// The camera's thread runs the session's set-up first and delivers on that
// same thread; a gap in the driver's frame numbers is counted as dropped.
TEST_F(ScriptedSession, TheCameraThreadIsSetUpAndCountsTheFramesTheDriverDropped)
{
    camera.sequenceStep = 3;
    Collector collector;
    std::thread::id setUpOn;
    {
        std::shared_ptr<InputDevice> device = deviceWithUniqueId("/dev/video7");
        std::string error;
        ASSERT_TRUE(device->open(&error)) << error;
        CaptureSession session;
        session.setVideoThreadSetUp([&] { setUpOn = std::this_thread::get_id(); });
        ASSERT_TRUE(session.addInput(device, &error));
        int output = session.addVideoOutput(&collector, 320, 240, k32ABGRPixelFormat);
        session.startRunning();
        ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 4; }));
        session.stopRunning();
        session.removeOutput(output);
        device->close();
        // Two frames dropped before each frame after the first.
        EXPECT_EQ(2 * (collector.frames.size() - 1), session.droppedVideoFrames());
    }
    EXPECT_EQ(setUpOn, collector.frames.front().thread);
    EXPECT_NE(std::this_thread::get_id(), setUpOn);
}

// A test-pattern thread held up for several frame periods takes the frame
// due when it gets on again and counts the ones it missed.
TEST(TestPatternCamera, AThreadHeldUpCountsTheFramesItMissed)
{
    std::shared_ptr<InputDevice> device = deviceWithUniqueId("test-pattern:30:64x48");
    std::string error;
    ASSERT_TRUE(device->open(&error));
    Collector collector;
    // Six periods at least: the pattern's next frame is due 1/30 s after the
    // first, so five or more are missed however busy the machine is.
    collector.firstFrameTakes = std::chrono::milliseconds(200);
    CaptureSession session;
    session.addInput(device, &error);
    session.addVideoOutput(&collector, 64, 48, k32BGRAPixelFormat);
    session.startRunning();
    ASSERT_TRUE(collector.waitFor([&] { return collector.frames.size() >= 2; }));
    session.stopRunning();
    // The second frame is the one due when the thread got on again; every
    // period skipped to reach it is counted.
    const double step = subtract(collector.frames[1].time, collector.frames[0].time).seconds() * 30;
    EXPECT_GE(step, 6.0 - 1e-6);
    EXPECT_GE(double(session.droppedVideoFrames()), step - 1.0 - 1e-6);
    device->close();
}

TEST(CaptureTime, ComparesAddsAndSubtractsAcrossScales)
{
    CaptureTime half{1, 2}, third{10, 30};
    EXPECT_EQ(1, compare(half, third));
    EXPECT_EQ(0, compare(CaptureTime{15, 30}, half));
    EXPECT_NEAR(0.5 - 1.0 / 3, subtract(half, third).seconds(), 1e-9);
    EXPECT_EQ(30, add(third, CaptureTime{20, 30}).value);
    EXPECT_TRUE(CaptureTime{}.isZero());
}

// The converter writes each frame into the block of a frame already released,
// so the camera thread takes no page fault for a new frame (fresh memory for
// every frame costs a fault a page); a held frame has a block of its own, and
// a buffer released after the converter is gone frees its block.
TEST(FrameConverter, WritesFramesIntoTheBlocksOfReleasedFrames)
{
    // Blocks this large are mapped afresh by the C library (its threshold held
    // where it starts, instead of following what the process freed), as they
    // are in the recorder.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    const int w = 640, h = 480;
    std::vector<uint8_t> picture(size_t(w) * h * 4);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 7);
    const uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {w * 4, 0, 0, 0};
    const CaptureSession::VideoTarget target{unsigned(w), unsigned(h), k32ARGBPixelFormat};
    CVPixelBufferRef outlives = nullptr;
    long faults = -1;
    bool converted = true, separate = false;
    // A thread of its own, as a camera's: its allocations are not the main
    // thread's.
    std::thread camera([&] {
        FrameConverter converter;
        CVPixelBufferRef first = converter.convert(planes, strides, w, h, AV_PIX_FMT_BGRA, target);
        if (!first) {
            converted = false;
            return;
        }
        // BGRA to ARGB: each pixel's bytes in the other order.
        const uint8_t* out = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(first));
        for (size_t i = 0; i < picture.size(); i += 4)
            converted = converted && picture[i] == out[i + 3] && picture[i + 3] == out[i];
        CVPixelBufferRelease(first);
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        for (int n = 0; n < 10; ++n) {
            CVPixelBufferRef next = converter.convert(planes, strides, w, h, AV_PIX_FMT_BGRA, target);
            converted = converted && next != nullptr;
            CVPixelBufferRelease(next);
        }
        getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
        CVPixelBufferRef held = converter.convert(planes, strides, w, h, AV_PIX_FMT_BGRA, target);
        outlives = converter.convert(planes, strides, w, h, AV_PIX_FMT_BGRA, target);
        separate = held && outlives && CVPixelBufferGetBaseAddress(held) != CVPixelBufferGetBaseAddress(outlives);
        CVPixelBufferRelease(held);
    });
    camera.join();
    EXPECT_TRUE(converted);
    EXPECT_TRUE(separate);
    // One frame is 300 pages: ten frames in fresh memory fault 3000 times.
    // The allocator's own bookkeeping may fault some dozens of pages a frame
    // (a checking allocator keeps freed memory aside), far below that.
    EXPECT_LT(faults, 10 * (w * h * 4 / 4096) / 3);
    ASSERT_NE(nullptr, outlives);
    const uint8_t* out = static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(outlives));
    EXPECT_EQ(picture[0], out[3]);
    CVPixelBufferRelease(outlives);
}

}  // namespace
