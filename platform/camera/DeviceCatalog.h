#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace PlatformCamera {

// One capture device as the device lists see it.
struct CaptureDevice {
    std::string uniqueId;
    std::string displayName;
    // Names of the device's input sources (sound devices); may be empty.
    std::vector<std::string> inputSources;
};

// The machine's capture devices: sound input devices, video input devices,
// muxed devices (a camera with a microphone, listed in neither of the first
// two), and the default device of each kind.
class DeviceCatalog {
public:
    virtual ~DeviceCatalog() = default;
    virtual std::vector<CaptureDevice> soundInputDevices() = 0;
    virtual std::vector<CaptureDevice> videoInputDevices() = 0;
    virtual std::vector<CaptureDevice> muxedInputDevices() = 0;
    virtual std::optional<CaptureDevice> defaultSoundInputDevice() = 0;
    virtual std::optional<CaptureDevice> defaultVideoInputDevice() = 0;
};

// A catalog with fixed lists, for tests.
class MemoryDeviceCatalog : public DeviceCatalog {
public:
    std::vector<CaptureDevice> sound;
    std::vector<CaptureDevice> video;
    std::vector<CaptureDevice> muxed;
    std::optional<CaptureDevice> defaultSound;
    std::optional<CaptureDevice> defaultVideo;

    std::vector<CaptureDevice> soundInputDevices() override { return sound; }
    std::vector<CaptureDevice> videoInputDevices() override { return video; }
    std::vector<CaptureDevice> muxedInputDevices() override { return muxed; }
    std::optional<CaptureDevice> defaultSoundInputDevice() override { return defaultSound; }
    std::optional<CaptureDevice> defaultVideoInputDevice() override { return defaultVideo; }
};

// Video capture devices of V4L2: every /dev/video* node that can capture
// video. The unique id is the device path, the display name the driver's card
// name. The first one is the default.
std::vector<CaptureDevice> v4l2VideoDevices(const std::string& deviceFolder = "/dev");

// The real catalog: sound input devices from the audio layer (PortAudio),
// video devices from V4L2 followed by the test-pattern camera, no muxed
// devices.
DeviceCatalog& systemDeviceCatalog();

// Replaces the catalog that systemDeviceCatalog() returns (tests); null
// restores the real one. Returns the previous replacement.
DeviceCatalog* setDeviceCatalog(DeviceCatalog* catalog);

}  // namespace PlatformCamera
