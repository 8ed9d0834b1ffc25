/*
 * Lists PortAudio's input devices and finds its default one, copying what it reports into plain
 * structures while a PortAudioUse object is alive. Both queries share one helper, so a device gets
 * the same unique id from either.
 */
#include "platform/audio/AudioDevices.h"

#include "platform/audio/PortAudio.h"

namespace PlatformAudio {

namespace {

// Gives nothing for an index without information or a device that only plays. A missing name
// becomes empty, which leaves the host API's name and a colon as the id.
std::optional<AudioDeviceInfo> describe(PortAudioApi& pa, PaDeviceIndex index)
{
    const PaDeviceInfo* info = pa.getDeviceInfo(index);
    if (info == nullptr || info->maxInputChannels <= 0) {
        return std::nullopt;
    }
    std::string name = info->name != nullptr ? info->name : "";
    AudioDeviceInfo device;
    device.uniqueId = pa.hostApiName(index) + ":" + name;
    device.name = name;
    device.maxInputChannels = info->maxInputChannels;
    device.defaultSampleRate = info->defaultSampleRate;
    return device;
}

}  // namespace

std::vector<AudioDeviceInfo> inputDevices()
{
    PortAudioUse use;
    std::vector<AudioDeviceInfo> list;
    if (!use.ok()) {
        return list;
    }
    PortAudioApi& pa = portAudio();
    PaDeviceIndex count = pa.getDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        if (std::optional<AudioDeviceInfo> device = describe(pa, i)) {
            list.push_back(*device);
        }
    }
    return list;
}

std::optional<AudioDeviceInfo> defaultInputDevice()
{
    PortAudioUse use;
    if (!use.ok()) {
        return std::nullopt;
    }
    PortAudioApi& pa = portAudio();
    PaDeviceIndex index = pa.getDefaultInputDevice();
    if (index == paNoDevice) {
        return std::nullopt;
    }
    return describe(pa, index);
}

}  // namespace PlatformAudio
