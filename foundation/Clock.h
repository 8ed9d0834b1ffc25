// Time sources for the engine's waits. Everything that waits for time to pass
// (timers, pollers, time-outs) takes a Clock and a Sleeper so that tests can
// drive time by hand instead of sleeping.
#pragma once

#include <cstdint>

#include "foundation/PthreadMutex.h"

// Seconds on the engine's absolute-time scale (CFAbsoluteTimeGetCurrent).
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() = 0;
};

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Blocks the calling thread for the given seconds (nothing for <= 0).
    virtual void sleep(double seconds) = 0;
};

// The real clock (CFAbsoluteTimeGetCurrent) and the real sleeper (usleep).
Clock* systemClock();
Sleeper* systemSleeper();

// A clock that moves only when told to: sleep() advances it at once by the
// time slept. Safe to use from several threads.
class ManualClock : public Clock, public Sleeper {
public:
    explicit ManualClock(double start = 0.0) : m_now(start) {}
    double now() override;
    void sleep(double seconds) override;
    void advance(double seconds);
    void set(double now);

private:
    PthreadMutex m_mutex;  // guards the time
    double m_now;
};
