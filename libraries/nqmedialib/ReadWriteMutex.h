#pragma once

#include <condition_variable>
#include <mutex>

namespace NqMediaLib {

// The project's reader-writer lock.
//
// Many threads may hold the read side at once. A thread that already holds the
// read side (or the write side) may take the read side again at any time, even
// while a writer is waiting: nested read locks never wait. New readers on other
// threads wait while a writer holds the lock or waits for it, so writers are
// not starved. The write side is re-entrant for its holder. A thread that holds
// only the read side cannot take the write side (that upgrade could deadlock
// two upgraders); it gets an NqMediaLibException instead of hanging.
//
// Each thread keeps its own count of the locks it holds on each mutex, so a
// nested read lock touches no shared state.
class ReadWriteMutex {
public:
    ReadWriteMutex() = default;
    ReadWriteMutex(ReadWriteMutex const&) = delete;
    ReadWriteMutex& operator=(ReadWriteMutex const&) = delete;
    ~ReadWriteMutex();

    void lockRead() const;
    void unlockRead() const;
    void lockWrite() const;
    void unlockWrite() const;

    // Whether the calling thread holds the read or the write side.
    bool heldByThisThread() const;

    class ScopedReadLock {
    public:
        explicit ScopedReadLock(ReadWriteMutex const& mutex) : m_mutex(mutex) { m_mutex.lockRead(); }
        ScopedReadLock(ScopedReadLock const&) = delete;
        ScopedReadLock& operator=(ScopedReadLock const&) = delete;
        ~ScopedReadLock() { m_mutex.unlockRead(); }

    private:
        ReadWriteMutex const& m_mutex;
    };

    class ScopedWriteLock {
    public:
        explicit ScopedWriteLock(ReadWriteMutex const& mutex) : m_mutex(mutex) { m_mutex.lockWrite(); }
        ScopedWriteLock(ScopedWriteLock const&) = delete;
        ScopedWriteLock& operator=(ScopedWriteLock const&) = delete;
        ~ScopedWriteLock() { m_mutex.unlockWrite(); }

    private:
        ReadWriteMutex const& m_mutex;
    };

private:
    mutable std::mutex m_state;
    mutable std::condition_variable m_changed;
    mutable unsigned m_readers = 0;  // threads holding the read side
    mutable unsigned m_waitingWriters = 0;
    mutable bool m_writer = false;
};

}  // namespace NqMediaLib
