#pragma once

#include <vector>

#include "Ostrel/src/mac/OstrelString.h"

namespace Ostrel {

struct AudioDevice {
    // Note: the id comes first here, the display name first in the fields.
    AudioDevice(Ostrel::string uniqueId, const Ostrel::string& displayName)
        : displayName(displayName), uniqueId(uniqueId)
    {
    }
    Ostrel::string displayName;
    Ostrel::string uniqueId;
};

struct VideoDevice {
    VideoDevice(const Ostrel::string& uniqueId, const Ostrel::string& displayName)
        : displayName(displayName), uniqueId(uniqueId)
    {
    }
    Ostrel::string displayName;
    Ostrel::string uniqueId;
};

struct AudioSource {
    AudioSource(int index, const Ostrel::string& displayName) : displayName(displayName), index(index) {}
    Ostrel::string displayName;
    int index;
};

class VideoEnumeration {
public:
    VideoEnumeration() = default;
    ~VideoEnumeration() = default;
    void deviceChanged() {}
};

// Sound input devices followed by the muxed devices, without any whose display
// name contains "Soundflower" (the loop-back driver of system-audio capture).
void getAudioDeviceList(std::vector<AudioDevice>& out);
// Video input devices followed by the muxed devices.
void getVideoDeviceList(std::vector<VideoDevice>& out);
// The default devices; both fields hold the display name. Empty fields when
// there is no default device.
AudioDevice getDefaultAudioDevice();
VideoDevice getDefaultVideoDevice();
// One source (index 0) of the sound device named deviceName, or of the first
// sound device when none has that name: its single input source's name, else
// the empty name. No source at all when there is no sound device.
void getAudioSourceList(Ostrel::string deviceName, std::vector<AudioSource>& out);
void setCallbackWidget();

}  // namespace Ostrel
