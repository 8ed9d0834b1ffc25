#include "libraries/nqmedialib/ReadWriteMutex.h"

#include "libraries/nqmedialib/Exceptions.h"

#include <algorithm>
#include <vector>

namespace NqMediaLib {

namespace {

// What the calling thread holds of one mutex.
struct Holding {
    ReadWriteMutex const* mutex;
    unsigned reads;
    unsigned writes;
};

// The few mutexes a thread holds at once; the vector keeps its capacity, so
// after the first lock a thread takes no allocation happens here.
thread_local std::vector<Holding> t_holdings;

Holding* findHolding(ReadWriteMutex const* mutex)
{
    for (Holding& h : t_holdings)
        if (h.mutex == mutex)
            return &h;
    return nullptr;
}

void dropHolding(ReadWriteMutex const* mutex)
{
    auto it =
        std::find_if(t_holdings.begin(), t_holdings.end(), [mutex](Holding const& h) { return h.mutex == mutex; });
    if (it != t_holdings.end()) {
        *it = t_holdings.back();
        t_holdings.pop_back();
    }
}

}  // namespace

ReadWriteMutex::~ReadWriteMutex() = default;

bool ReadWriteMutex::heldByThisThread() const
{
    return findHolding(this) != nullptr;
}

void ReadWriteMutex::lockRead() const
{
    if (Holding* h = findHolding(this)) {
        ++h->reads;  // nested: the thread is already counted (or is the writer)
        return;
    }
    t_holdings.reserve(t_holdings.size() + 1);  // may throw before anything is locked
    {
        std::unique_lock<std::mutex> lock(m_state);
        m_changed.wait(lock, [this] { return !m_writer && m_waitingWriters == 0; });
        ++m_readers;
    }
    t_holdings.push_back(Holding{this, 1, 0});
}

void ReadWriteMutex::unlockRead() const
{
    Holding* h = findHolding(this);
    if (!h || h->reads == 0)
        return;  // not held: nothing to release
    if (--h->reads > 0 || h->writes > 0)
        return;
    dropHolding(this);
    std::lock_guard<std::mutex> lock(m_state);
    if (--m_readers == 0)
        m_changed.notify_all();
}

void ReadWriteMutex::lockWrite() const
{
    Holding* h = findHolding(this);
    if (h && h->writes > 0) {
        ++h->writes;
        return;
    }
    if (h)
        throw NqMediaLibException("cannot take the project's write lock while holding its read lock");
    t_holdings.reserve(t_holdings.size() + 1);
    {
        std::unique_lock<std::mutex> lock(m_state);
        ++m_waitingWriters;
        m_changed.wait(lock, [this] { return !m_writer && m_readers == 0; });
        --m_waitingWriters;
        m_writer = true;
    }
    t_holdings.push_back(Holding{this, 0, 1});
}

void ReadWriteMutex::unlockWrite() const
{
    Holding* h = findHolding(this);
    if (!h || h->writes == 0)
        return;
    if (--h->writes > 0)
        return;
    bool const keepsReading = h->reads > 0;
    if (!keepsReading)
        dropHolding(this);
    std::lock_guard<std::mutex> lock(m_state);
    m_writer = false;
    if (keepsReading)
        ++m_readers;  // a read lock taken inside the write lock outlives it
    m_changed.notify_all();
}

}  // namespace NqMediaLib
