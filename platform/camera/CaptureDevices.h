// The devices behind the capture sessions, and the seam through which V4L2
// cameras reach the kernel (tests put a scripted device in its place).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/camera/CaptureSession.h"

struct SwsContext;

namespace PlatformCamera {

// The calls a V4L2 camera makes. Failures return -1 (MAP_FAILED for mmap)
// with errno set, as the system calls do.
class V4L2Io {
public:
    virtual ~V4L2Io() = default;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual void* mmap(size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;
    // Waits up to timeoutMs for a frame: >0 ready, 0 none yet, -1 an error
    // (errno ENODEV when the device went away).
    virtual int poll(int fd, int timeoutMs) = 0;
};
// The current seam: the replacement when one is set, else the system's.
V4L2Io& v4l2Io();
// Sets the replacement (tests); null restores the system's. Returns the
// previous replacement.
V4L2Io* setV4L2Io(V4L2Io* io);

// The unique id of the test-pattern camera as the device lists show it.
extern const char* const kTestPatternDeviceId;

std::shared_ptr<InputDevice> makeV4L2Camera(const std::string& path);
// Null when the id is not a test-pattern id.
std::shared_ptr<InputDevice> makeTestPatternCamera(const std::string& uniqueId);
// Null when no sound input device has the id.
std::shared_ptr<InputDevice> makeSoundInputDevice(const std::string& uniqueId);

// Frame conversion shared by the cameras: a picture of one layout to a new
// pixel buffer of another at another size.
//
// The pixel blocks of the buffers it makes are used again: a buffer's block
// goes back to the converter's pool when the buffer's last reference goes (on
// whatever thread that is, also after the converter is gone), and the next
// frame is written into it. Fresh memory for every frame would make the camera
// thread take a page fault for every page of every frame, which on a loaded
// machine costs most of a frame period.
class FrameConverter {
public:
    FrameConverter();
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;
    // planes/strides: the source picture (an AVPixelFormat value as int);
    // the result: a new buffer (one reference, the caller's) or null.
    CVPixelBufferRef convert(const uint8_t* const planes[4], const int strides[4], int width, int height,
                             int sourceFormat, const CaptureSession::VideoTarget& target);

    class BlockPool;

private:
    ::SwsContext* m_context = nullptr;
    std::shared_ptr<BlockPool> m_pool;
};

}  // namespace PlatformCamera
