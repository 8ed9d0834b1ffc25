// The input volume of the sound server's sources (libpulse), for the
// capture session manager.
#pragma once

#include <string>

namespace PlatformAudio {

// The source behind a sound device's unique id ("<host API>:<device name>"
// of the PortAudio list): the server's source for its devices, the default
// source for "pulse" and "default"; empty when the id names none.
std::string sourceOfDevice(const std::string& uniqueId);

// The source's volume as a fraction of its normal volume (the average of
// its channels); false when the server or the source cannot be had.
bool sourceVolume(const std::string& source, float* volume);
// Sets every channel of the source to the fraction.
bool setSourceVolume(const std::string& source, float volume);

}  // namespace PlatformAudio
