/*
 * Keeps an input's observers and its failure reason, which has its own lock because threads may
 * set and read it at once.
 */
#include "VyrCapture/Source/MediaInput.h"

namespace VyrCapture {

void MediaInput::attachObserver(ErrorObserver* observer)
{
    m_observers.attach(observer);
}

void MediaInput::detachObserver(ErrorObserver* observer)
{
    m_observers.detach(observer);
}

std::string MediaInput::failureReason() const
{
    PthreadMutex::Lock lock(m_reasonMutex);
    return m_failureReason;
}

void MediaInput::setFailureReason(const std::string& reason)
{
    PthreadMutex::Lock lock(m_reasonMutex);
    // The first non-empty reason stands; later failures do not replace it.
    if (m_failureReason.empty())
        m_failureReason = reason;
}

void MediaInput::notify()
{
    m_observers.tellAll([this](ErrorObserver* observer) { observer->observerUpdate(this); });
}

}  // namespace VyrCapture
