#pragma once

#include <set>
#include <thread>
#include <vector>

#include "foundation/PthreadCondition.h"
#include "foundation/PthreadMutex.h"

namespace VyrCapture {

// The observers of an engine object, told on whichever thread changed it.
// Once detach returns, an observer is not called any more: a detach while
// the observers are being told on another thread waits for that to end. One
// thread at a time is inside the set, and the thread inside may enter again,
// so an observer may detach itself (or another) from its callback; one
// detached by an earlier callback is not told any more.
template <class Observer> class ObserverSet {
public:
    // A second attach of the same observer changes nothing.
    void attach(Observer* observer)
    {
        Inside inside(*this);
        if (observer)
            m_observers.insert(observer);
    }
    void detach(Observer* observer)
    {
        Inside inside(*this);
        m_observers.erase(observer);
    }
    // Calls tell(observer) for every observer in pointer order.
    template <class Tell> void tellAll(Tell&& tell)
    {
        Inside inside(*this);
        const std::vector<Observer*> observers(m_observers.begin(), m_observers.end());
        for (Observer* observer : observers) {
            if (m_observers.count(observer))
                tell(observer);
        }
    }

private:
    // Holds the set for the calling thread for the extent of a scope: waits
    // while another thread is inside; the thread inside enters again at once.
    class Inside {
    public:
        explicit Inside(ObserverSet& set) : m_set(set)
        {
            PthreadMutex::Lock lock(set.m_mutex);
            const std::thread::id self = std::this_thread::get_id();
            if (set.m_depth == 0 || set.m_owner != self) {
                set.m_left.wait(lock, [&set] { return set.m_depth == 0; });
                set.m_owner = self;
            }
            ++set.m_depth;
        }
        ~Inside()
        {
            PthreadMutex::Lock lock(m_set.m_mutex);
            if (--m_set.m_depth == 0) {
                m_set.m_owner = std::thread::id();
                m_set.m_left.notifyAll();
            }
        }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        ObserverSet& m_set;
    };

    std::set<Observer*> m_observers;  // read and changed only by the thread inside
    PthreadMutex m_mutex;             // guards m_depth and m_owner, with m_left
    PthreadCondition m_left;          // the last scope inside ended
    int m_depth = 0;                  // scopes inside, all on m_owner
    std::thread::id m_owner;          // the thread inside
};

}  // namespace VyrCapture
