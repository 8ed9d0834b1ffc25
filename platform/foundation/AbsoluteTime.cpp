/*
 * Reads the realtime clock, which can jump when the system time is set.
 */
#include "platform/foundation/AbsoluteTime.h"

#include <ctime>

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<double>(ts.tv_sec) - kCFAbsoluteTimeIntervalSince1970) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
