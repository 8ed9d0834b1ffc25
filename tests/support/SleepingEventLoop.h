// The event-loop runner for an engine recorder on a test thread that has no
// event loop: it sleeps for the time asked, at most 20 ms at a time, so that a
// recorder wait looks at what it waits for again soon after it happened.
//
//   VyrCapture::Recorder recorder(systemClock(), OstrelTest::sleepForAWhile);
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace OstrelTest {

inline void sleepForAWhile(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.02)));
}

}  // namespace OstrelTest
