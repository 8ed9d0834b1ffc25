// The engine's lock: a POSIX mutex with default attributes, taken only through
// the scoped PthreadMutex::Lock.
#pragma once

#include <pthread.h>

class PthreadCondition;

class PthreadMutex {
public:
    PthreadMutex() { pthread_mutex_init(&m_mutex, nullptr); }
    ~PthreadMutex() { pthread_mutex_destroy(&m_mutex); }
    PthreadMutex(const PthreadMutex&) = delete;
    PthreadMutex& operator=(const PthreadMutex&) = delete;

    // For tests that probe whether the mutex is held.
    pthread_mutex_t* nativeHandle() const { return &m_mutex; }

    // Locks the mutex for the extent of a scope; unlocks it on every way out.
    class Lock {
    public:
        explicit Lock(PthreadMutex& mutex) : m_mutex(mutex.nativeHandle()) { pthread_mutex_lock(m_mutex); }
        explicit Lock(const PthreadMutex& mutex) : m_mutex(mutex.nativeHandle()) { pthread_mutex_lock(m_mutex); }
        ~Lock() { pthread_mutex_unlock(m_mutex); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        friend class PthreadCondition;  // waits release and retake the held mutex
        pthread_mutex_t* m_mutex;
    };

private:
    mutable pthread_mutex_t m_mutex;
};
