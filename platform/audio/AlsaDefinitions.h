// ALSA device definitions that make the sound server's sinks and sources (and
// the loop-back device) PortAudio devices of their own, through ALSA's pulse
// plugin.
//
// PortAudio lists every PCM that the ALSA configuration defines. While
// PortAudio is initialised the definitions are in a private file in the
// runtime folder ("ostrel-alsa-<process id>-XXXXXX.conf") that
// $ALSA_CONFIG_PATH names after the usual configuration;
// they are removed (file and variable) when PortAudio is terminated.
//
// - a source S becomes the capture device "pulse_source_<S>";
// - a sink S becomes the playback device "pulse_sink_<S>";
// - while the loop-back device is listed, "Soundflower_2ch": inputs that
//   read the monitor of the server's default sink (the output the user
//   listens to) and outputs that play to that sink.
// ALSA's pulse plugin takes any channel count (the server converts), so
// PortAudio would list up to 32 channels for each; the PortAudio layer lists
// them with the channel counts of the binding instead: S's own, and exactly
// two inputs and two outputs for the loop-back device.
// Names are the server's with every character other than a letter, a digit,
// "-" and "_" replaced by "_".
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/audio/SoundServer.h"

namespace PlatformAudio {

// What a listed device is built on.
struct ServerBinding {
    // Loopback: the loop-back device, built on the default sink's monitor.
    enum Kind { Sink, Source, Server, Loopback };
    Kind kind = Server;
    std::string object;  // the sink's or source's name
    // Channels the device has; -1 where PortAudio's own count stands.
    int inputs = -1;
    int outputs = -1;
};

struct AlsaDefinitions {
    std::string text;
    // By ALSA device name; also "pulse" and "default", which follow the
    // server's defaults.
    std::map<std::string, ServerBinding> bindings;
};

// The definitions for the server's devices, with the loop-back device when
// `loopback`.
AlsaDefinitions makeAlsaDefinitions(const ServerState& server, bool loopback);

// Whether the loop-back device is listed; the next installation of the
// definitions follows it.
void setLoopbackListed(bool listed);
bool loopbackListed();

// Writes the definitions of the server as it is now and names them in
// $ALSA_CONFIG_PATH; nothing without a sound server. removeDefinitions undoes
// that. Called by the PortAudio layer around the first initialisation and the
// last termination.
void installDefinitions();
void removeDefinitions();
// Removes the definition files that processes which no longer run left in
// the folder where the definitions are written (a killed recorder removes
// nothing); each is said on standard error.
void removeLeftoverDefinitions();

// What the device of the installed definitions is built on.
std::optional<ServerBinding> bindingOf(const std::string& alsaName);
// The installed device built on the sink or source, or empty.
std::string alsaNameOf(ServerBinding::Kind kind, const std::string& object);

}  // namespace PlatformAudio
