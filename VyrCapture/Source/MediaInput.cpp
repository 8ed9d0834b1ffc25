#include "VyrCapture/Source/MediaInput.h"

namespace VyrCapture {

void MediaInput::attachObserver(ErrorObserver* observer)
{
    observers_.attach(observer);
}

void MediaInput::detachObserver(ErrorObserver* observer)
{
    observers_.detach(observer);
}

std::string MediaInput::failureReason() const
{
    PthreadMutex::Lock lock(reasonMutex_);
    return failureReason_;
}

void MediaInput::setFailureReason(const std::string& reason)
{
    PthreadMutex::Lock lock(reasonMutex_);
    if (failureReason_.empty())
        failureReason_ = reason;
}

void MediaInput::notify()
{
    observers_.tellAll([this](ErrorObserver* observer) { observer->observerUpdate(this); });
}

}  // namespace VyrCapture
