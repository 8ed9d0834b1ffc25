#pragma once

#include <mutex>
#include <set>
#include <vector>

namespace VyrCapture {

// The observers of an engine object, told on whichever thread changed it.
// Once detach returns, an observer is not called any more: a detach while
// the observers are being told on another thread waits for that to end. The
// lock is recursive, so an observer may detach itself (or another) from its
// callback; one detached by an earlier callback is not told any more.
template <class Observer>
class ObserverSet {
public:
    // A second attach of the same observer changes nothing.
    void attach(Observer* observer)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (observer)
            m_observers.insert(observer);
    }
    void detach(Observer* observer)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_observers.erase(observer);
    }
    // Calls tell(observer) for every observer in pointer order.
    template <class Tell>
    void tellAll(Tell&& tell)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const std::vector<Observer*> observers(m_observers.begin(), m_observers.end());
        for (Observer* observer : observers) {
            if (m_observers.count(observer))
                tell(observer);
        }
    }

private:
    std::set<Observer*> m_observers;
    std::recursive_mutex m_mutex;  // guards m_observers; held while they are told
};

}  // namespace VyrCapture
