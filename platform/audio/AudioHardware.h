// The machine's sound devices as the capture engine sees them: the device
// list, device events, the default output device and the loop-back device.
//
// The device list is PortAudio's own list: the device at position i is
// PortAudio device i, so a PortAudio index is a position in it. Every device
// has a stable identifier (the same number for the same unique id for the
// life of the process) and a unique id that is the same in every process:
// "<host API>:<device name>".
//
// The real hardware is backed by the PulseAudio sound server through libpulse:
// the device count and its events are the server's sinks and sources (monitor
// sources not counted); a device built on a server sink or source goes away
// when that sink or source does, and every server-backed device when the
// connection to the server is lost; the default output device is the server's
// default sink. The loop-back device is the monitor of the output the user
// listens to (the server's default sink): what that output plays comes back
// on the device's two inputs, and when the user makes another output the
// default, its inputs follow to that one's monitor. Nothing is made in the
// server for it and the server's default output and the programs' streams are
// left as they are, so any number of processes read it side by side and a
// process that is killed leaves nothing behind. PortAudio sees it (through
// ALSA's pulse plugin) as "Soundflower_2ch".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PlatformAudio {

typedef uint32_t AudioDeviceID;
// No device.
constexpr AudioDeviceID kAudioDeviceUnknown = 0;

class AudioHardware {
public:
    using Listener = std::function<void()>;
    using ListenerToken = uint64_t;

    virtual ~AudioHardware() = default;

    // The identifiers of the device list, in PortAudio's order; false when
    // the list cannot be read (PortAudio is not initialised).
    virtual bool devices(std::vector<AudioDeviceID>* ids) = 0;
    // The device's unique id; empty for an identifier never handed out.
    virtual std::string deviceUID(AudioDeviceID id) = 0;
    // The number of devices the system has now; 0 without a sound server.
    virtual unsigned deviceCount() = 0;

    // Listeners run on the layer's notification thread, one at a time, never
    // while the caller that adds or removes them holds the layer. A token of
    // 0 means the listener could not be registered (no sound server).
    // The device count changed.
    virtual ListenerToken addDeviceCountListener(Listener listener) = 0;
    // The device went away (once).
    virtual ListenerToken addDeviceAliveListener(AudioDeviceID id, Listener listener) = 0;
    // The default output device changed.
    virtual ListenerToken addDefaultOutputListener(Listener listener) = 0;
    // Once this returns the listener runs nowhere and is not called again;
    // a listener may remove itself or another one. Unknown tokens are ignored.
    virtual void removeListener(ListenerToken token) = 0;

    // The device that stands for the system's default output, or
    // kAudioDeviceUnknown when no listed device does.
    virtual AudioDeviceID defaultOutputDevice() = 0;
    // Makes the device the default output; false when it cannot. Making the
    // loop-back device the default output stays inside this process: the
    // server's default output is never changed, and while the loop-back
    // device is the default, a stream of this process that plays only to one
    // of the server's outputs plays nothing (what the user listens to comes
    // back on the loop-back device's inputs already; playing it again would
    // feed it back). Any other output device gives the default back to the
    // server's own, as the user set it, whichever device that is now.
    virtual bool setDefaultOutputDevice(AudioDeviceID id) = 0;

    // The loop-back device exists from the first retain to the last release;
    // PortAudio lists it from its next first initialisation on. False with a
    // reason when there is none (no sound server).
    virtual bool retainLoopback(std::string* reason) = 0;
    virtual void releaseLoopback() = 0;
};

// The current hardware: the replacement when one is set, else the real one.
AudioHardware& audioHardware();
// Sets the replacement (tests); null restores the real one. Returns the
// previous replacement.
AudioHardware* setAudioHardware(AudioHardware* replacement);

// The name PortAudio shows for the loop-back device of the real hardware.
extern const char* const kLoopbackDeviceName;

// Whether the real hardware's loop-back device is this process's default
// output now (see AudioHardware::setDefaultOutputDevice).
bool loopbackIsDefaultOutput();

// Puts back what recorders of earlier versions that no longer run (killed,
// crashed) left behind: in the sound server, for each of their loop-back null
// sinks ("ostrel_loopback_<pid>_<n>"), the default output it replaced (when it
// is still the default) and the sink itself (its module unloaded; the server
// moves the streams that played to it to the default output, which they
// follow from then on); in the runtime folder, the device definition files of
// any recorder that no longer runs. Each is said on standard error, with what
// became of the streams, as the server has them a moment later. Waits for the
// sound server `seconds` at most: false, with the reason, when it did not
// answer in that time. Nothing without a sound server or while the hardware
// is replaced.
bool putBackLeftovers(double seconds, std::string* reason);

}  // namespace PlatformAudio
