/*
 * Keeps a subject's observer list and tells the observers of changes, unless a disabler is alive.
 * Disablers are counted, so with two nested ones notifications resume when both are gone; calls
 * made meanwhile are dropped, not queued.
 */
#include "libraries/nqmedialib/Subject.h"

#include <algorithm>

namespace NqMediaLib {

Subject::NotifyDisabler::NotifyDisabler(Subject const& subject) : m_subject(&subject)
{
    ++m_subject->m_disabled;
}

Subject::NotifyDisabler::NotifyDisabler(NotifyDisabler&& other) noexcept : m_subject(other.m_subject)
{
    // The emptied disabler must not count down too, or the unsigned counter would wrap below zero.
    other.m_subject = nullptr;
}

Subject::NotifyDisabler::~NotifyDisabler()
{
    if (m_subject)
        --m_subject->m_disabled;
}

Subject::Subject(Subject const&) : m_observers(), m_disabled(0) {}

Subject& Subject::operator=(Subject const&)
{
    return *this;  // observers and silencing belong to the object, not its value
}

Subject::~Subject() = default;

void Subject::attach(Observer* observer) const
{
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void Subject::detach(Observer* observer) const
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

void Subject::notify() const
{
    if (m_disabled > 0 || m_observers.empty())
        return;
    // An observer may detach itself (or others) while it is told; work on a copy.
    std::vector<Observer*> const observers(m_observers);
    // The live list is checked again before each call, so an observer detached earlier in this
    // round is skipped; one attached during the round waits for the next.
    for (Observer* observer : observers)
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            observer->update(*this);
}

Subject::NotifyDisabler Subject::disableNotifies() const
{
    return NotifyDisabler(*this);
}

}  // namespace NqMediaLib
