/*
 * Lists the machine's capture devices by asking other layers afresh on each call and keeping no
 * list of its own. Sound inputs are copied from the audio layer, while cameras come from a scan of
 * the device folder in which each video node is opened briefly and asked what it can do. The
 * test-pattern camera is added after the scanned ones, so the video list always has an entry.
 * Callers reach the catalog through one accessor, which gives a replacement when one is set and
 * the built-in catalog otherwise.
 */
#include "platform/camera/DeviceCatalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/audio/AudioDevices.h"
#include "platform/camera/CaptureDevices.h"

namespace PlatformCamera {

namespace {

// Stops at the first zero byte or at size, whichever comes first, so a field filled to its last
// byte is not read past its end.
std::string fixedText(const unsigned char* text, std::size_t size)
{
    std::size_t length = strnlen(reinterpret_cast<const char*>(text), size);
    return std::string(reinterpret_cast<const char*>(text), length);
}

// Orders /dev/video2 before /dev/video10.
bool naturalLess(const std::string& a, const std::string& b)
{
    // Comparing lengths first puts the 11 characters of /dev/video2 before the 12 of /dev/video10;
    // by text alone '1' would sort before '2'.
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    return a < b;
}

class SystemDeviceCatalog : public DeviceCatalog {
public:
    std::vector<CaptureDevice> soundInputDevices() override
    {
        std::vector<CaptureDevice> list;
        for (const PlatformAudio::AudioDeviceInfo& info : PlatformAudio::inputDevices()) {
            list.push_back(CaptureDevice{info.uniqueId, info.name, {}});
        }
        return list;
    }

    // The cameras, then the test-pattern camera (always there).
    std::vector<CaptureDevice> videoInputDevices() override
    {
        std::vector<CaptureDevice> list = v4l2VideoDevices();
        list.push_back(CaptureDevice{kTestPatternDeviceId, "Test Pattern Camera", {}});
        return list;
    }

    std::vector<CaptureDevice> muxedInputDevices() override { return {}; }

    std::optional<CaptureDevice> defaultSoundInputDevice() override
    {
        std::optional<PlatformAudio::AudioDeviceInfo> info = PlatformAudio::defaultInputDevice();
        if (!info) {
            return std::nullopt;
        }
        return CaptureDevice{info->uniqueId, info->name, {}};
    }

    // front() needs a non-empty list, which the test-pattern camera guarantees; it is the default
    // itself when no V4L2 camera is found.
    std::optional<CaptureDevice> defaultVideoInputDevice() override { return videoInputDevices().front(); }
};

std::atomic<DeviceCatalog*> g_replacement{nullptr};

}  // namespace

std::vector<CaptureDevice> v4l2VideoDevices(const std::string& deviceFolder)
{
    std::vector<std::string> paths;
    if (DIR* dir = opendir(deviceFolder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (std::strncmp(entry->d_name, "video", 5) == 0) {
                paths.push_back(deviceFolder + "/" + entry->d_name);
            }
        }
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end(), naturalLess);

    std::vector<CaptureDevice> list;
    for (const std::string& path : paths) {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        v4l2_capability caps;
        std::memset(&caps, 0, sizeof caps);
        if (ioctl(fd, VIDIOC_QUERYCAP, &caps) == 0) {
            // device_caps describes this node alone, capabilities the whole device. A camera's
            // metadata node would otherwise pass for a second camera.
            uint32_t capabilities =
                (caps.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? caps.device_caps : caps.capabilities;
            if ((capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0) {
                list.push_back(CaptureDevice{path, fixedText(caps.card, sizeof caps.card), {}});
            }
        }
        close(fd);
    }
    return list;
}

DeviceCatalog& systemDeviceCatalog()
{
    static SystemDeviceCatalog real;
    DeviceCatalog* replacement = g_replacement.load();
    return replacement != nullptr ? *replacement : real;
}

DeviceCatalog* setDeviceCatalog(DeviceCatalog* catalog)
{
    return g_replacement.exchange(catalog);
}

}  // namespace PlatformCamera
