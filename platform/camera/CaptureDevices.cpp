// Device lookup, frame conversion and the test-pattern camera.
#include "platform/camera/CaptureDevices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/LibavPixelFormats.h"
#include "platform/foundation/SystemLog.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace PlatformCamera {

const char* const kTestPatternDeviceId = "test-pattern";

// ---- conversion ------------------------------------------------------------

// Blocks of one size, kept for the next buffers. At most kMostKept free
// blocks are kept (the camera actor holds a few frames at a time); a block of
// another size, or one beyond that, is freed.
class FrameConverter::BlockPool {
public:
    static constexpr size_t kMostKept = 24;

    // Only idle blocks are here to free. A block still in a buffer keeps the pool alive through
    // its PooledBlock, so this runs after the last one has come back.
    ~BlockPool()
    {
        for (void* block : m_free)
            std::free(block);
    }

    // Hands out an idle block of this size or a new one, null when memory runs out. A new block is
    // zeroed, but a used one still holds its old picture, so the caller must write every pixel.
    void* take(size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A new size makes all idle blocks useless, so they are freed at once. Blocks of the
            // old size that are still out no longer match m_bytes and are freed by give when they
            // return.
            if (bytes != m_bytes) {
                for (void* block : m_free)
                    std::free(block);
                m_free.clear();
                m_bytes = bytes;
            }
            if (!m_free.empty()) {
                void* block = m_free.back();
                m_free.pop_back();
                return block;
            }
        }
        return std::calloc(bytes, 1);
    }

    void give(void* block, size_t bytes)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With 24 blocks already idle, a 25th is freed instead of kept. The free itself is
            // done after the lock is released.
            if (bytes == m_bytes && m_free.size() < kMostKept) {
                m_free.push_back(block);
                return;
            }
        }
        std::free(block);
    }

private:
    std::mutex m_mutex;  // guards the members below
    // The size shared by all blocks in m_free, set by the latest take.
    size_t m_bytes = 0;
    std::vector<void*> m_free;
};

namespace {

// What a pooled buffer carries to its release: its pool (kept alive by it)
// and its block's size.
struct PooledBlock {
    std::shared_ptr<FrameConverter::BlockPool> pool;
    size_t bytes;
};

// The release callback of the pixel buffer, run on whichever thread drops the last reference. The
// block goes back before the PooledBlock is deleted, because that may drop the last reference to
// the pool.
void returnPooledBlock(void* refCon, const void* base)
{
    auto* pooled = static_cast<PooledBlock*>(refCon);
    pooled->pool->give(const_cast<void*>(base), pooled->bytes);
    delete pooled;
}

}  // namespace

FrameConverter::FrameConverter() : m_pool(std::make_shared<BlockPool>()) {}

FrameConverter::~FrameConverter()
{
    sws_freeContext(m_context);
}

CVPixelBufferRef FrameConverter::convert(const uint8_t* const planes[4], const int strides[4], int width, int height,
                                         int sourceFormat, const CaptureSession::VideoTarget& target)
{
    const AVPixelFormat to = avPixelFormatOf(target.pixelFormat);
    if (to == AV_PIX_FMT_NONE || width <= 0 || height <= 0 || target.width == 0 || target.height == 0)
        return nullptr;
    // At equal size only the pixel layout changes, so the cheap point filter loses nothing;
    // bicubic is used when the picture is really scaled.
    bool sameSize = unsigned(width) == target.width && unsigned(height) == target.height;
    // The cached context is used again while sizes, formats and filter stay the same. Otherwise
    // swscale frees the old one and returns another or null, so the result must always replace
    // m_context.
    m_context =
        sws_getCachedContext(m_context, width, height, AVPixelFormat(sourceFormat), int(target.width),
                             int(target.height), to, sameSize ? SWS_POINT : SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!m_context)
        return nullptr;
    // Dividing first keeps the product below from wrapping around to a block that is too small.
    // Four bytes are taken for each pixel: 1920x1080 needs 8294400.
    if (target.width > SIZE_MAX / 4 / target.height)
        return nullptr;
    const size_t bytes = size_t(target.width) * target.height * 4;
    void* block = m_pool->take(bytes);
    if (!block)
        return nullptr;
    auto* pooled = new PooledBlock{m_pool, bytes};
    CVPixelBufferRef buffer = nullptr;
    if (CVPixelBufferCreateWithBytes(nullptr, target.width, target.height, target.pixelFormat, block,
                                     size_t(target.width) * 4, &returnPooledBlock, pooled, nullptr,
                                     &buffer) != kCVReturnSuccess) {
        // No buffer exists to call the release later, so the block and its PooledBlock are given
        // back here.
        returnPooledBlock(pooled, block);
        return nullptr;
    }
    // Only the first plane is filled in, so the target must be a packed format that fits in four
    // bytes a pixel.
    uint8_t* dst[4] = {static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(buffer)), nullptr, nullptr, nullptr};
    int dstStrides[4] = {int(CVPixelBufferGetBytesPerRow(buffer)), 0, 0, 0};
    sws_scale(m_context, planes, strides, 0, height, dst, dstStrides);
    return buffer;
}

// ---- the test-pattern camera -----------------------------------------------

namespace {

// The mode used for whatever the id leaves out: "test-pattern" alone gives 640x480 at 30 frames a
// second.
struct PatternMode {
    double rate = 30.0;
    int width = 640;
    int height = 480;
};

// "test-pattern", "test-pattern:<rate>", "test-pattern:<rate>:<w>x<h>".
bool parsePatternId(const std::string& id, PatternMode* mode)
{
    const std::string prefix = kTestPatternDeviceId;
    if (id.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string rest = id.substr(prefix.size());
    if (rest.empty())
        return true;
    double rate = 0;
    int w = 0, h = 0;
    char tail = 0;
    // The %c catches trailing text: a full id must convert exactly three items, and a fourth means
    // something follows the height. An id with a size outside 1 to 4096 falls to the second form,
    // where the colon after the rate is read as tail, giving 2 instead of 1, and the id is
    // refused.
    if (std::sscanf(rest.c_str(), ":%lf:%dx%d%c", &rate, &w, &h, &tail) == 3 && w > 0 && h > 0 && w <= 4096 &&
        h <= 4096) {
        mode->width = w;
        mode->height = h;
    } else if (std::sscanf(rest.c_str(), ":%lf%c", &rate, &tail) != 1) {
        return false;
    }
    // Written as a negation so that a rate of NaN, which sscanf accepts, is refused too.
    if (!(rate > 0.0) || rate > 240.0)
        return false;
    mode->rate = rate;
    return true;
}

// Draws frames on a thread of its own and delivers them to the session. The session is held by a
// plain pointer and used by that thread, so it must outlive the thread, which stop joins.
class TestPatternSource : public InputDevice::Source {
public:
    TestPatternSource(CaptureSession* session, std::string id, PatternMode mode)
        : m_session(session), m_id(std::move(id)), m_mode(mode)
    {
    }
    ~TestPatternSource() override { stop(); }

    bool start(std::string*) override
    {
        // No thread of this source is running yet, so m_stop needs no lock. A running source must
        // be stopped before it is started again, as a joinable thread cannot be assigned over.
        m_stop = false;
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override
    {
        {
            // Set under the lock so that the loop cannot check m_stop, miss the notification and
            // then sleep until the next frame is due. A second stop finds nothing to join and does
            // nothing.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Diagonal colour bands moving with the frame number, and a white block
    // crossing the picture once a second.
    void draw(std::vector<uint8_t>& picture, int64_t n)
    {
        const int w = m_mode.width, h = m_mode.height;
        // The block starts again at the left every whole number of frames in a second. At 30
        // frames a second and 640 wide, frame 15 puts it at 15 * 608 / 30 = 304. The max keeps the
        // divisor at 1 or more for slower rates.
        const int blockX = int((n % int64_t(std::max(1.0, m_mode.rate))) * (w - 32) / std::max(1.0, m_mode.rate));
        for (int y = 0; y < h; ++y) {
            uint8_t* row = &picture[size_t(y) * size_t(w) * 4];
            for (int x = 0; x < w; ++x) {
                uint8_t* p = row + size_t(x) * 4;
                // Bands are 32 pixels wide along the diagonal and move 4 pixels with each frame.
                // The colour sums below wrap at 256 on purpose of the cast: band 5 gives 265,
                // stored as 9.
                int band = (x + y + int(n) * 4) / 32;
                p[0] = uint8_t(band * 53);
                p[1] = uint8_t(band * 97 + y);
                p[2] = uint8_t(band * 29 + x);
                p[3] = 0xFF;
                if (x >= blockX && x < blockX + 32 && y >= h / 2 - 16 && y < h / 2 + 16)
                    p[0] = p[1] = p[2] = 0xFF;
            }
        }
    }

    void loop()
    {
        m_session->setUpVideoThread();
        std::vector<uint8_t> picture(size_t(m_mode.width) * size_t(m_mode.height) * 4);
        FrameConverter converter;
        // Both clocks are read together, so that frame n is due at n / rate after either: the
        // first paces the thread, the second stamps the frames.
        const auto start = std::chrono::steady_clock::now();
        const double startHost = hostTimeNow();
        const int32_t scale = 600000;
        // The length of a frame in units of 1/600000 second, rounded: 20000 at 30 frames a second,
        // 20020 at 29.97.
        const int64_t frameUnits = int64_t(std::llround(scale / m_mode.rate));
        uint64_t dropped = 0;
        for (int64_t n = 0;; ++n) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Due times are counted from the start and not from the last frame, so the time
                // spent drawing does not add up to a drift.
                auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(double(n) / m_mode.rate));
                m_wake.wait_until(lock, due, [&] { return m_stop; });
                if (m_stop)
                    break;
            }
            // A thread that woke a whole frame period late takes the frame
            // due now, as a camera does, and counts the ones it missed.
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // At 30 frames a second, waking for frame 1 after 0.11 seconds gives floor(3.3) = 3:
            // two frames are counted as dropped and frame 3 is drawn. A result below n, as
            // rounding may give, leaves n alone.
            const int64_t current = int64_t(std::floor(elapsed * m_mode.rate));
            if (current > n) {
                dropped += uint64_t(current - n);
                m_session->noteDroppedVideoFrames(uint64_t(current - n));
                n = current;
            }
            draw(picture, n);
            const uint8_t* planes[4] = {picture.data(), nullptr, nullptr, nullptr};
            const int strides[4] = {m_mode.width * 4, 0, 0, 0};
            // The targets are asked for again at each frame, so outputs added or removed while
            // running take effect with the next one.
            for (const CaptureSession::VideoTarget& target : m_session->videoTargets()) {
                CVPixelBufferRef image =
                    converter.convert(planes, strides, m_mode.width, m_mode.height, AV_PIX_FMT_BGRA, target);
                if (!image)
                    continue;
                VideoFrame frame;
                frame.image = image;
                // When the picture was due: what it shows is of that instant,
                // however late the thread drew it.
                frame.hostTime = startHost + double(n) / m_mode.rate;
                frame.presentationTime = CaptureTime{n * frameUnits, scale};
                frame.duration = CaptureTime{frameUnits, scale};
                m_session->deliverVideo(frame);
                // Drops the reference convert returned. A delegate that keeps the picture needs
                // its own; when the last one goes, the block returns to the pool.
                CVPixelBufferRelease(image);
            }
        }
        if (dropped > 0)
            PlatformFoundation::SystemLog("camera %s: %llu frames were dropped (the camera thread was late)",
                                          m_id.c_str(), static_cast<unsigned long long>(dropped));
    }

    CaptureSession* m_session;
    std::string m_id;
    PatternMode m_mode;
    std::mutex m_mutex;  // guards m_stop, with m_wake
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

class TestPatternCamera : public InputDevice {
public:
    TestPatternCamera(std::string id, PatternMode mode) : m_id(std::move(id)), m_mode(mode) {}
    std::string uniqueId() const override { return m_id; }
    std::string displayName() const override { return "Test Pattern Camera"; }
    std::vector<MediaType> mediaTypes() const override { return {MediaType::Video}; }
    bool open(std::string*) override
    {
        m_open = true;
        return true;
    }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    std::unique_ptr<Source> makeSource(CaptureSession* session) override
    {
        return std::make_unique<TestPatternSource>(session, m_id, m_mode);
    }

private:
    std::string m_id;
    PatternMode m_mode;
    // Atomic, so that isOpen can be asked on one thread while another opens or closes the camera.
    std::atomic<bool> m_open{false};
};

// Devices alive somewhere are found again as the same object.
std::mutex g_registryMutex;
// Weak references, so the registry does not keep a device alive. An entry whose device has gone
// stays until its id is asked for again.
std::map<std::string, std::weak_ptr<InputDevice>> g_registry;

}  // namespace

std::shared_ptr<InputDevice> makeTestPatternCamera(const std::string& uniqueId)
{
    PatternMode mode;
    if (!parsePatternId(uniqueId, &mode))
        return nullptr;
    return std::make_shared<TestPatternCamera>(uniqueId, mode);
}

std::shared_ptr<InputDevice> deviceWithUniqueId(const std::string& uniqueId)
{
    if (uniqueId.empty())
        return nullptr;
    // Held while the device is made, so two callers with one id cannot make two devices. The make
    // functions must therefore not call back into this one.
    std::lock_guard<std::mutex> lock(g_registryMutex);
    // The lookup adds an empty entry for an unknown id; the end of the function either fills it or
    // erases it.
    if (std::shared_ptr<InputDevice> known = g_registry[uniqueId].lock())
        return known;
    std::shared_ptr<InputDevice> device = makeTestPatternCamera(uniqueId);
    if (!device && uniqueId.compare(0, 5, "/dev/") == 0)
        device = makeV4L2Camera(uniqueId);
    // Also tried for a "/dev/" path that gave no camera.
    if (!device)
        device = makeSoundInputDevice(uniqueId);
    if (device)
        g_registry[uniqueId] = device;
    else
        g_registry.erase(uniqueId);
    return device;
}

}  // namespace PlatformCamera
