#include "VyrCapture/Source/MediaInput.h"

#include <vector>

namespace VyrCapture {

void MediaInput::attachObserver(ErrorObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(observersMutex_);
    if (observer)
        observers_.insert(observer);
}

void MediaInput::detachObserver(ErrorObserver* observer)
{
    std::lock_guard<std::recursive_mutex> lock(observersMutex_);
    observers_.erase(observer);
}

void MediaInput::notify()
{
    std::lock_guard<std::recursive_mutex> lock(observersMutex_);
    // A copy: an observer may detach itself while it is being told; one
    // detached by an earlier callback is not told any more.
    const std::vector<ErrorObserver*> observers(observers_.begin(), observers_.end());
    for (ErrorObserver* observer : observers) {
        if (observers_.count(observer))
            observer->observerUpdate(this);
    }
}

}  // namespace VyrCapture
