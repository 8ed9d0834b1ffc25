// V4L2 cameras: format negotiation, memory-mapped streaming, conversion of
// every frame to the outputs' layouts, and disconnection (ENODEV or udev).
#include "platform/camera/CaptureDevices.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/foundation/SystemLog.h"

namespace PlatformCamera {

namespace {

// Passes each call on to the kernel, smoothing out two things for the callers: interrupted ioctls
// and polls that report only an error.
class SystemV4L2Io : public V4L2Io {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        int rc;
        // A signal can interrupt a request before it is done; repeating it here spares every
        // caller from treating EINTR as a failure.
        do {
            rc = ::ioctl(fd, request, argument);
        } while (rc == -1 && errno == EINTR);
        return rc;
    }
    void* mmap(size_t length, int fd, off_t offset) override
    {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, size_t length) override { return ::munmap(address, length); }
    int poll(int fd, int timeoutMs) override
    {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, timeoutMs);
        // An error or hang-up with nothing to read becomes -1 with ENODEV, which the delivery loop
        // takes as a disconnection. When POLLIN is set as well, the result stays positive, so the
        // waiting frame is tried first.
        if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN)) {
            errno = ENODEV;
            return -1;
        }
        return rc;
    }
};

// Null means the system's own calls are used.
std::atomic<V4L2Io*> g_io{nullptr};

// The pixel layouts taken from a camera, in order of preference, with the
// libav format that reads them.
struct Layout {
    uint32_t v4l2;
    AVPixelFormat av;
};
// The two libraries name 32-bit layouts differently: V4L2's ABGR32 lies in memory as B, G, R, A,
// which libav calls BGRA. Pair new entries by byte order in memory, not by name.
const Layout kLayouts[] = {
    {V4L2_PIX_FMT_YUYV, AV_PIX_FMT_YUYV422},   {V4L2_PIX_FMT_UYVY, AV_PIX_FMT_UYVY422},
    {V4L2_PIX_FMT_ABGR32, AV_PIX_FMT_BGRA},    {V4L2_PIX_FMT_XBGR32, AV_PIX_FMT_BGR0},
    {V4L2_PIX_FMT_ARGB32, AV_PIX_FMT_ARGB},    {V4L2_PIX_FMT_XRGB32, AV_PIX_FMT_0RGB},
    {V4L2_PIX_FMT_RGB24, AV_PIX_FMT_RGB24},    {V4L2_PIX_FMT_BGR24, AV_PIX_FMT_BGR24},
    {V4L2_PIX_FMT_YUV420, AV_PIX_FMT_YUV420P}, {V4L2_PIX_FMT_NV12, AV_PIX_FMT_NV12},
};

// The code's lowest byte is its first letter: 0x56595559 gives 59 55 59 56, which reads "YUYV".
std::string fourcc(uint32_t v)
{
    char text[5] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24), 0};
    return text;
}

// Reads errno, so call it straight after the failed step, before another call can change it.
std::string errnoText(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

class V4L2Camera;

// Streams from a descriptor that the camera object opened and will close; this class never closes
// it. start() sets up the format, the buffers and the stream in that order on the caller's thread,
// then hands them to the delivery thread. The session is held as a plain pointer and must outlive
// the source.
class V4L2Source : public InputDevice::Source {
public:
    V4L2Source(CaptureSession* session, V4L2Camera* camera, int fd, std::string id, std::string name)
        : m_session(session), m_camera(camera), m_fd(fd), m_id(std::move(id)), m_name(std::move(name))
    {
    }
    ~V4L2Source() override { stop(); }

    bool start(std::string* error) override
    {
        std::vector<CaptureSession::VideoTarget> targets = m_session->videoTargets();
        if (targets.empty()) {
            if (error)
                *error = "no video output";
            return false;
        }
        // The steps run left to right and end at the first failure. release() then undoes just
        // what was reached, going by the flags and the buffer list. Only the first output's size
        // is asked of the camera.
        if (!negotiate(targets.front(), error) || !mapBuffers(error) || !streamOn(error)) {
            release();
            return false;
        }
        m_stop = false;
        m_thread = std::thread([this] { loop(); });
        return true;
    }

    void stop() override
    {
        // The thread is joined before release() because it reads the mapped buffers. It sees the
        // flag after its current frame or after a poll of at most 100 ms. A second call, or one
        // without a start, finds no thread and nothing to release.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        release();
    }

private:
    bool negotiate(const CaptureSession::VideoTarget& target, std::string* error)
    {
        V4L2Io& io = v4l2Io();
        // What the camera offers, then the first layout we read among them.
        std::vector<uint32_t> offered;
        // The driver ends the enumeration by refusing the first index past its last format.
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc d;
            std::memset(&d, 0, sizeof d);
            d.index = i;
            d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (io.ioctl(m_fd, VIDIOC_ENUM_FMT, &d) != 0)
                break;
            offered.push_back(d.pixelformat);
        }
        const Layout* chosen = nullptr;
        // The outer loop runs over our table, so our order of preference decides and not the order
        // in which the camera lists its formats.
        for (const Layout& l : kLayouts) {
            if (std::find(offered.begin(), offered.end(), l.v4l2) != offered.end()) {
                chosen = &l;
                break;
            }
        }
        if (!chosen) {
            std::string list;
            for (uint32_t f : offered)
                list += " " + fourcc(f);
            if (error)
                *error = "the camera offers no picture layout that can be read (offered:" + list + ")";
            return false;
        }
        v4l2_format f;
        std::memset(&f, 0, sizeof f);
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        f.fmt.pix.width = target.width;
        f.fmt.pix.height = target.height;
        f.fmt.pix.pixelformat = chosen->v4l2;
        f.fmt.pix.field = V4L2_FIELD_NONE;
        // The driver writes what it really set back into f, so success alone does not mean the
        // request was met; the layout and size are checked below.
        if (io.ioctl(m_fd, VIDIOC_S_FMT, &f) != 0) {
            if (error)
                *error = errnoText("VIDIOC_S_FMT");
            return false;
        }
        // Another layout would be misread by the converter, so it is refused, unlike another size.
        // Sides outside 1 to 8192 are refused too.
        if (f.fmt.pix.pixelformat != chosen->v4l2 || f.fmt.pix.width == 0 || f.fmt.pix.height == 0 ||
            f.fmt.pix.width > 8192 || f.fmt.pix.height > 8192) {
            if (error)
                *error = "the camera refuses " + std::to_string(target.width) + "x" + std::to_string(target.height) +
                         " " + fourcc(chosen->v4l2);
            return false;
        }
        // The driver may pick a size near the one asked for: frames are
        // scaled to the outputs' sizes.
        m_width = int(f.fmt.pix.width);
        m_height = int(f.fmt.pix.height);
        m_bytesPerLine = int(f.fmt.pix.bytesperline);
        m_format = chosen->av;
        // The frame rate is the camera's own; asking for 30 is a wish.
        v4l2_streamparm parm;
        std::memset(&parm, 0, sizeof parm);
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = 30;
        // The driver writes back the interval it will use. For 1/30 s the duration is 1 * 1000000
        // / 30 = 33333 microseconds, for 1/15 s it is 66666. If the request fails or a term is
        // zero, the default duration stays.
        if (io.ioctl(m_fd, VIDIOC_S_PARM, &parm) == 0 && parm.parm.capture.timeperframe.denominator &&
            parm.parm.capture.timeperframe.numerator)
            m_frameDuration = CaptureTime{int64_t(parm.parm.capture.timeperframe.numerator) * 1000000 /
                                              parm.parm.capture.timeperframe.denominator,
                                          1000000};
        return true;
    }

    bool mapBuffers(std::string* error)
    {
        V4L2Io& io = v4l2Io();
        v4l2_requestbuffers req;
        std::memset(&req, 0, sizeof req);
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // count comes back as the number the driver granted, which may differ from 4; the loop
        // below goes by that number.
        if (io.ioctl(m_fd, VIDIOC_REQBUFS, &req) != 0 || req.count == 0) {
            if (error)
                *error = req.count == 0 ? "the camera gives no buffers" : errnoText("VIDIOC_REQBUFS");
            return false;
        }
        // Set before any mapping, so that release() gives the buffers back even when a later step
        // fails.
        m_requested = true;
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b;
            std::memset(&b, 0, sizeof b);
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (io.ioctl(m_fd, VIDIOC_QUERYBUF, &b) != 0) {
                if (error)
                    *error = errnoText("VIDIOC_QUERYBUF");
                return false;
            }
            void* address = io.mmap(b.length, m_fd, off_t(b.m.offset));
            if (address == MAP_FAILED) {
                if (error)
                    *error = errnoText("mmap");
                return false;
            }
            // Recorded before it is queued, so release() unmaps it if queueing fails. Buffers are
            // added in index order, so a position in m_buffers is the driver's index, which loop()
            // relies on.
            m_buffers.push_back(Mapped{address, b.length});
            if (io.ioctl(m_fd, VIDIOC_QBUF, &b) != 0) {
                if (error)
                    *error = errnoText("VIDIOC_QBUF");
                return false;
            }
        }
        return true;
    }

    bool streamOn(std::string* error)
    {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (v4l2Io().ioctl(m_fd, VIDIOC_STREAMON, &type) != 0) {
            if (error)
                *error = errnoText("VIDIOC_STREAMON");
            return false;
        }
        m_streaming = true;
        return true;
    }

    // The order matters: streaming stops first, so the driver no longer fills the buffers, then
    // they are unmapped, and only then given back, since a driver may refuse to free buffers that
    // are still mapped. Each step clears its own mark, so calling this again does nothing.
    void release()
    {
        V4L2Io& io = v4l2Io();
        if (m_streaming) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            io.ioctl(m_fd, VIDIOC_STREAMOFF, &type);
            m_streaming = false;
        }
        for (const Mapped& m : m_buffers)
            io.munmap(m.address, m.length);
        m_buffers.clear();
        if (m_requested) {
            v4l2_requestbuffers req;
            std::memset(&req, 0, sizeof req);
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            // A count of zero asks the driver to free all buffers. While they exist, drivers
            // commonly refuse a new format, which would make the next start on this descriptor
            // fail.
            io.ioctl(m_fd, VIDIOC_REQBUFS, &req);
            m_requested = false;
        }
    }

    // A udev monitor of video devices, to notice the node's removal.
    struct UdevWatch {
        udev* context = nullptr;
        udev_monitor* monitor = nullptr;
        // If any step fails, monitor stays null and removed() always answers false; a
        // disconnection is then noticed only through errors from the device.
        explicit UdevWatch()
        {
            context = udev_new();
            if (!context)
                return;
            monitor = udev_monitor_new_from_netlink(context, "udev");
            if (monitor) {
                udev_monitor_filter_add_match_subsystem_devtype(monitor, "video4linux", nullptr);
                if (udev_monitor_enable_receiving(monitor) < 0) {
                    udev_monitor_unref(monitor);
                    monitor = nullptr;
                }
            }
        }
        ~UdevWatch()
        {
            if (monitor)
                udev_monitor_unref(monitor);
            if (context)
                udev_unref(context);
        }
        // True when a "remove" of node arrived (never blocks).
        bool removed(const std::string& node)
        {
            if (!monitor)
                return false;
            bool gone = false;
            pollfd p{udev_monitor_get_fd(monitor), POLLIN, 0};
            // Takes every event already queued, with a timeout of zero. The result is gathered
            // with |=, so events of other nodes that follow the removal do not hide it.
            while (::poll(&p, 1, 0) > 0) {
                udev_device* d = udev_monitor_receive_device(monitor);
                if (!d)
                    break;
                const char* action = udev_device_get_action(d);
                const char* devnode = udev_device_get_devnode(d);
                gone |= action && devnode && std::strcmp(action, "remove") == 0 && node == devnode;
                udev_device_unref(d);
            }
            return gone;
        }
    };

    // The delivery thread: waits for a filled buffer, takes it from the driver, converts and
    // delivers it, and queues it again. It ends on stop, on removal of the node or on an error it
    // cannot pass over; after the last two the buffers stay mapped until stop() is called.
    void loop()
    {
        m_session->setUpVideoThread();
        V4L2Io& io = v4l2Io();
        UdevWatch udevWatch;
        FrameConverter converter;
        bool sequenced = false;
        uint32_t lastSequence = 0;
        uint64_t dropped = 0;
        // Its destructor logs the total on every way out of loop(). It refers to the counter
        // instead of copying it, so it sees the final value, and must stay declared after that
        // counter.
        struct Report {
            const std::string& id;
            const uint64_t& dropped;
            ~Report()
            {
                if (dropped > 0)
                    PlatformFoundation::SystemLog("camera %s: the device dropped %llu frames", id.c_str(),
                                                  static_cast<unsigned long long>(dropped));
            }
        } report{m_id, dropped};
        while (!m_stop) {
            if (udevWatch.removed(m_id)) {
                disconnected();
                return;
            }
            // The short timeout lets the stop flag and the udev events be looked at even when the
            // camera sends nothing.
            int ready = io.poll(m_fd, 100);
            if (ready == 0)
                continue;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                failed(errno, "poll");
                return;
            }
            v4l2_buffer b;
            std::memset(&b, 0, sizeof b);
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            // The descriptor is non-blocking, so EAGAIN only means that no buffer is ready after
            // all.
            if (io.ioctl(m_fd, VIDIOC_DQBUF, &b) != 0) {
                if (errno == EAGAIN)
                    continue;
                failed(errno, "VIDIOC_DQBUF");
                return;
            }
            // The driver numbers the frames it captures: a gap is frames it
            // dropped because no buffer was free (this thread was late).
            if (sequenced && b.sequence > lastSequence + 1) {
                // With 7 as the last number and 10 now, 10 - 7 - 1 = 2 frames were missed. The
                // first frame has nothing to be compared with, so a stream may start at any
                // number.
                const uint32_t missed = b.sequence - lastSequence - 1;
                dropped += missed;
                m_session->noteDroppedVideoFrames(missed);
            }
            sequenced = true;
            lastSequence = b.sequence;
            // A buffer the driver marked as damaged is not delivered, but its number has been
            // counted and it is still queued again below.
            if (b.index < m_buffers.size() && !(b.flags & V4L2_BUF_FLAG_ERROR))
                deliver(converter, static_cast<const uint8_t*>(m_buffers[b.index].address), b);
            // Done only after delivery, because from here on the driver may write over the
            // picture. Without it the driver would run out of buffers and the stream would stall.
            if (io.ioctl(m_fd, VIDIOC_QBUF, &b) != 0) {
                failed(errno, "VIDIOC_QBUF");
                return;
            }
        }
    }

    // Works out where each plane of the picture starts, then makes a separate image for every
    // output target. It runs on the delivery thread, and the buffer is held back from the driver
    // meanwhile.
    void deliver(FrameConverter& converter, const uint8_t* data, const v4l2_buffer& b)
    {
        const uint8_t* planes[4] = {data, nullptr, nullptr, nullptr};
        int strides[4] = {m_bytesPerLine, 0, 0, 0};
        if (m_format == AV_PIX_FMT_YUV420P) {
            // A driver that leaves the line length at 0 is taken to pack its lines without
            // padding. For 640x480 with a stride of 640, U starts at 640 * 480 = 307200 and V at
            // 307200 + 320 * 240 = 384000.
            int stride = m_bytesPerLine ? m_bytesPerLine : m_width;
            strides[0] = stride;
            strides[1] = strides[2] = stride / 2;
            planes[1] = data + size_t(stride) * size_t(m_height);
            planes[2] = planes[1] + size_t(stride / 2) * size_t((m_height + 1) / 2);
        } else if (m_format == AV_PIX_FMT_NV12) {
            // NV12 has one chroma plane with U and V interleaved, so its lines are as long as the
            // luma lines and there is no third plane.
            int stride = m_bytesPerLine ? m_bytesPerLine : m_width;
            strides[0] = strides[1] = stride;
            planes[1] = data + size_t(stride) * size_t(m_height);
        }
        // Only a packed layout can get here with 0, as the planar ones fell back to the width; its
        // line length is unknown, so the frame is skipped.
        if (strides[0] == 0)
            return;
        // The targets are asked for again with each frame, so an output added while the camera
        // runs gets pictures without a restart.
        for (const CaptureSession::VideoTarget& target : m_session->videoTargets()) {
            CVPixelBufferRef image = converter.convert(planes, strides, m_width, m_height, m_format, target);
            if (!image)
                continue;
            VideoFrame frame;
            frame.image = image;
            frame.hostTime = hostTimeNow();
            // The driver's own time stamp in microseconds: 2 s and 500000 us give 2500000 /
            // 1000000.
            frame.presentationTime = CaptureTime{int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec, 1000000};
            frame.duration = m_frameDuration;
            m_session->deliverVideo(frame);
            // Gives up this function's reference once the outputs have been served.
            CVPixelBufferRelease(image);
        }
    }

    void disconnected()
    {
        PlatformFoundation::SystemLog("camera %s was disconnected", m_id.c_str());
        postDeviceDisconnected(m_id, m_name);
    }

    // Takes the error as a value because logging and posting may change errno. Loss of the device
    // (ENODEV, ENXIO) is told as a disconnection only; anything else goes out as a runtime error
    // of the session. The caller must leave the loop afterwards.
    void failed(int error, const char* step)
    {
        if (error == ENODEV || error == ENXIO) {
            disconnected();
            return;
        }
        std::string message = std::string(step) + ": " + std::strerror(error);
        PlatformFoundation::SystemLog("camera %s failed: %s", m_id.c_str(), message.c_str());
        postSessionRuntimeError(m_session, m_id, kCaptureDeviceFailedErr, message);
    }

    struct Mapped {
        void* address;
        size_t length;
    };

    CaptureSession* m_session;
    V4L2Camera* m_camera;
    // Borrowed from the camera, which must stay open until stop() has returned.
    int m_fd;
    std::string m_id;
    std::string m_name;
    int m_width = 0;
    int m_height = 0;
    int m_bytesPerLine = 0;
    AVPixelFormat m_format = AV_PIX_FMT_NONE;
    // About 30 frames a second, used until the driver states its own interval.
    CaptureTime m_frameDuration{33333, 1000000};
    std::vector<Mapped> m_buffers;
    // This flag and m_streaming record how far start() got, and so what release() has to undo.
    bool m_requested = false;
    bool m_streaming = false;
    // Atomic because stop() sets it on one thread while the delivery thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Owns the descriptor of one device node and lends it to the sources it makes. Name and descriptor
// can be asked for from several threads, so both are read and changed under the mutex; the path
// never changes.
class V4L2Camera : public InputDevice {
public:
    // The path serves as the name until open() has read the card's. m_name is copied from m_path,
    // so m_path must stay declared first.
    explicit V4L2Camera(std::string path) : m_path(std::move(path)), m_name(m_path) {}
    ~V4L2Camera() override { close(); }

    std::string uniqueId() const override { return m_path; }
    std::string displayName() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_name;
    }
    std::vector<MediaType> mediaTypes() const override { return {MediaType::Video}; }

    bool open(std::string* error) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Opening again succeeds and keeps the same descriptor. Openings are not counted: a single
        // close() ends them all.
        if (m_fd >= 0)
            return true;
        V4L2Io& io = v4l2Io();
        // O_NONBLOCK is what lets the delivery thread get EAGAIN instead of hanging when no frame
        // is ready.
        int fd = io.open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (error)
                *error = "cannot open " + m_path + ": " + std::strerror(errno);
            return false;
        }
        v4l2_capability caps;
        std::memset(&caps, 0, sizeof caps);
        if (io.ioctl(fd, VIDIOC_QUERYCAP, &caps) != 0) {
            if (error)
                *error = m_path + " is not a video device: " + std::strerror(errno);
            io.close(fd);
            return false;
        }
        uint32_t c = (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        // Both abilities are needed: capture gives the pictures, and streaming is the
        // memory-mapped buffer exchange that the source is built on.
        if (!(c & V4L2_CAP_VIDEO_CAPTURE) || !(c & V4L2_CAP_STREAMING)) {
            if (error)
                *error = m_path + " cannot stream captured video";
            io.close(fd);
            return false;
        }
        size_t length = strnlen(reinterpret_cast<const char*>(caps.card), sizeof caps.card);
        // With an empty card name the earlier name is kept.
        if (length)
            m_name.assign(reinterpret_cast<const char*>(caps.card), length);
        m_fd = fd;
        return true;
    }

    // Stop any source first, since it uses this same descriptor. Closing twice does nothing, which
    // the destructor relies on.
    void close() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            v4l2Io().close(m_fd);
        m_fd = -1;
    }

    bool isOpen() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fd >= 0;
    }

    std::unique_ptr<Source> makeSource(CaptureSession* session) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            return nullptr;
        // Uses m_name directly: displayName() would lock the mutex already held here and never
        // return.
        return std::make_unique<V4L2Source>(session, this, m_fd, m_path, m_name);
    }

private:
    std::string m_path;
    mutable std::mutex m_mutex;  // guards m_name and m_fd
    std::string m_name;
    int m_fd = -1;
};

}  // namespace

V4L2Io& v4l2Io()
{
    static SystemV4L2Io system;
    V4L2Io* replacement = g_io.load();
    return replacement ? *replacement : system;
}

// The replacement is looked up at each use, so swap it only while no camera is open; otherwise a
// descriptor opened through one object would be used and closed through another. Null brings the
// system calls back, and the previous replacement is returned.
V4L2Io* setV4L2Io(V4L2Io* io)
{
    return g_io.exchange(io);
}

// Does not touch the device: a wrong path shows only when open() fails.
std::shared_ptr<InputDevice> makeV4L2Camera(const std::string& path)
{
    return std::make_shared<V4L2Camera>(path);
}

}  // namespace PlatformCamera
