/*
 * Backs the two interfaces with process-wide system objects that hold no state, and with
 * ManualClock, whose readers and writers all take one mutex around the same time value.
 */
#include "foundation/Clock.h"

#include <unistd.h>

#include <cmath>

#include "platform/foundation/AbsoluteTime.h"

namespace {
class SystemClock : public Clock {
public:
    double now() override { return CFAbsoluteTimeGetCurrent(); }
};

class SystemSleeper : public Sleeper {
public:
    void sleep(double seconds) override
    {
        // Written as a negation so that NaN also returns here.
        if (!(seconds > 0))
            return;
        double us = std::floor(seconds * 1e6);
        // Sleeps in pieces, since usleep may refuse a million microseconds or more: 2 seconds
        // become 900000, 900000 and 200000.
        while (us > 0) {
            const double chunk = us > 900000.0 ? 900000.0 : us;
            usleep(static_cast<useconds_t>(chunk));
            us -= chunk;
        }
    }
};
}  // namespace

Clock* systemClock()
{
    static SystemClock clock;
    return &clock;
}

Sleeper* systemSleeper()
{
    static SystemSleeper sleeper;
    return &sleeper;
}

double ManualClock::now()
{
    PthreadMutex::Lock lock(m_mutex);
    return m_now;
}

void ManualClock::sleep(double seconds)
{
    if (!(seconds > 0))
        return;
    PthreadMutex::Lock lock(m_mutex);
    m_now += seconds;
}

void ManualClock::advance(double seconds)
{
    PthreadMutex::Lock lock(m_mutex);
    m_now += seconds;
}

void ManualClock::set(double now)
{
    PthreadMutex::Lock lock(m_mutex);
    m_now = now;
}
