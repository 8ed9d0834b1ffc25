// The clock that a recording stream's sound is dated by.
//
// Readings of the monotonic clock are kept in whole nanoseconds, and the sound
// is laid out in seconds since the stream's own origin and placed on a grid of
// whole frames from there: a double of seconds since the machine booted keeps
// only about 1e-10 s after a few days up, a few millionths of a frame, and a
// frame's place worked out from such times comes out one frame off now and
// then. Nothing of the layout depends on how long the machine has been up.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>

namespace PlatformAudio {

// A reading of the monotonic clock, in nanoseconds.
using ClockReading = int64_t;

inline ClockReading readClock()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The seconds from `origin` to `reading` (exact to the nanosecond, however
// large the readings).
inline double secondsSince(ClockReading origin, ClockReading reading)
{
    return static_cast<double>(reading - origin) * 1e-9;
}

// The first frame of a grid of `rate` frames a second from the origin that
// lies at or after `seconds` from it (a millionth of a frame less: times that
// fall on a frame, up to the rounding of their sum, count as on it).
inline int64_t frameAtOrAfter(double seconds, double rate)
{
    return static_cast<int64_t>(std::ceil(seconds * rate - 1e-6));
}

}  // namespace PlatformAudio
