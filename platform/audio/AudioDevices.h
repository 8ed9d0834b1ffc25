#pragma once

#include <optional>
#include <string>
#include <vector>

namespace PlatformAudio {

// A PortAudio device with input channels. PortAudio has no stable device ids:
// the unique id is "<host API name>:<device name>", as in AudioHardware.h.
struct AudioDeviceInfo {
    std::string uniqueId;
    std::string name;
    int maxInputChannels = 0;
    double defaultSampleRate = 0.0;
};

// Every device with at least one input channel, in PortAudio's order; empty
// when PortAudio cannot be initialised or there is none.
std::vector<AudioDeviceInfo> inputDevices();
// PortAudio's default input device, or nothing.
std::optional<AudioDeviceInfo> defaultInputDevice();

}  // namespace PlatformAudio
