/*
 * Lists the capture devices and audio sources of the system catalog as the recorder's own device
 * types. Each call queries the catalog afresh and keeps nothing between calls; the list functions
 * clear the caller's vector first. Muxed devices are appended to both the audio and the video
 * list, so one can appear in both.
 */
#include "Ostrel/src/mac/DeviceList.h"

#include "platform/camera/DeviceCatalog.h"

namespace Ostrel {

using PlatformCamera::CaptureDevice;
using PlatformCamera::systemDeviceCatalog;

void getAudioDeviceList(std::vector<AudioDevice>& out)
{
    out.clear();
    PlatformCamera::DeviceCatalog& catalog = systemDeviceCatalog();
    std::vector<CaptureDevice> devices = catalog.soundInputDevices();
    std::vector<CaptureDevice> muxed = catalog.muxedInputDevices();
    devices.insert(devices.end(), muxed.begin(), muxed.end());
    for (const CaptureDevice& device : devices) {
        // The match is case-sensitive and may lie anywhere in the name.
        if (device.displayName.find("Soundflower") != std::string::npos) {
            continue;
        }
        out.emplace_back(Ostrel::string(device.uniqueId), Ostrel::string(device.displayName));
    }
}

void getVideoDeviceList(std::vector<VideoDevice>& out)
{
    out.clear();
    PlatformCamera::DeviceCatalog& catalog = systemDeviceCatalog();
    std::vector<CaptureDevice> devices = catalog.videoInputDevices();
    std::vector<CaptureDevice> muxed = catalog.muxedInputDevices();
    devices.insert(devices.end(), muxed.begin(), muxed.end());
    for (const CaptureDevice& device : devices) {
        out.emplace_back(Ostrel::string(device.uniqueId), Ostrel::string(device.displayName));
    }
}

AudioDevice getDefaultAudioDevice()
{
    std::optional<CaptureDevice> device = systemDeviceCatalog().defaultSoundInputDevice();
    std::string name = device ? device->displayName : std::string();
    // The id field carries the name as well, so compare it with a listed device's displayName, not
    // its uniqueId.
    return AudioDevice(Ostrel::string(name), Ostrel::string(name));
}

VideoDevice getDefaultVideoDevice()
{
    std::optional<CaptureDevice> device = systemDeviceCatalog().defaultVideoInputDevice();
    std::string name = device ? device->displayName : std::string();
    return VideoDevice(Ostrel::string(name), Ostrel::string(name));
}

void getAudioSourceList(Ostrel::string deviceName, std::vector<AudioSource>& out)
{
    out.clear();
    std::vector<CaptureDevice> devices = systemDeviceCatalog().soundInputDevices();
    if (devices.empty()) {
        return;
    }
    // Points into the local vector, which must stay unchanged until the name is read. Muxed
    // devices are not searched, so a muxed device's name may fall back to the first sound device.
    const CaptureDevice* chosen = &devices.front();
    for (const CaptureDevice& device : devices) {
        if (device.displayName == deviceName.value) {
            chosen = &device;
            break;
        }
    }
    // With no input source or several, no single name fits and the entry's name stays empty.
    std::string name = chosen->inputSources.size() == 1 ? chosen->inputSources.front() : std::string();
    out.emplace_back(0, Ostrel::string(name));
}

void setCallbackWidget() {}

}  // namespace Ostrel
