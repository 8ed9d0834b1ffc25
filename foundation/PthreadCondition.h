// A condition to wait on under a PthreadMutex::Lock. Waits measure their
// deadlines on the monotonic clock, so a change of the wall clock neither
// ends a wait early nor stretches it.
#pragma once

#include <chrono>
#include <pthread.h>

#include "foundation/PthreadMutex.h"

class PthreadCondition {
public:
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the clock the waits use

    PthreadCondition();
    ~PthreadCondition();
    PthreadCondition(const PthreadCondition&) = delete;
    PthreadCondition& operator=(const PthreadCondition&) = delete;

    // Releases the lock's mutex while waiting and holds it again on return;
    // may return without a notification, so callers re-check their state.
    void wait(PthreadMutex::Lock& lock);
    template <class Ready> void wait(PthreadMutex::Lock& lock, Ready ready)
    {
        while (!ready())
            wait(lock);
    }

    // The deadline `seconds` from now.
    static Clock::time_point deadlineIn(double seconds)
    {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // As wait, until the deadline at the latest. Returns false when the
    // deadline passed, true when woken before it.
    bool waitUntil(PthreadMutex::Lock& lock, Clock::time_point deadline);
    // Waits until ready() holds or the deadline passes; returns ready().
    template <class Ready> bool waitUntil(PthreadMutex::Lock& lock, Clock::time_point deadline, Ready ready)
    {
        while (!ready())
            if (!waitUntil(lock, deadline))
                return ready();
        return true;
    }

    void notifyOne();
    void notifyAll();

private:
    pthread_cond_t m_condition;
};
