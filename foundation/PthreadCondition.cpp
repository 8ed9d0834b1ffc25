/*
 * Wraps a POSIX condition variable whose timed waits are tied to the monotonic clock at
 * construction; each wait uses the mutex that the caller's Lock already holds.
 */
#include "foundation/PthreadCondition.h"

#include <cerrno>
#include <ctime>

PthreadCondition::PthreadCondition()
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Must come before pthread_cond_init reads the attributes: the default is the wall clock,
    // against which a steady_clock deadline has no meaning.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

PthreadCondition::~PthreadCondition()
{
    pthread_cond_destroy(&m_condition);
}

void PthreadCondition::wait(PthreadMutex::Lock& lock)
{
    pthread_cond_wait(&m_condition, lock.m_mutex);
}

bool PthreadCondition::waitUntil(PthreadMutex::Lock& lock, Clock::time_point deadline)
{
    using namespace std::chrono;
    const nanoseconds sinceEpoch = duration_cast<nanoseconds>(deadline.time_since_epoch());
    timespec when{};
    // A deadline of 2.5 s becomes 2 and 500000000. One at or before the clock's epoch stays zero,
    // which has already passed, because a negative tv_nsec is invalid.
    if (sinceEpoch.count() > 0) {
        when.tv_sec = static_cast<time_t>(sinceEpoch.count() / 1000000000);
        when.tv_nsec = static_cast<long>(sinceEpoch.count() % 1000000000);
    }
    return pthread_cond_timedwait(&m_condition, lock.m_mutex, &when) != ETIMEDOUT;
}

void PthreadCondition::notifyOne()
{
    pthread_cond_signal(&m_condition);
}

void PthreadCondition::notifyAll()
{
    pthread_cond_broadcast(&m_condition);
}
