#include "VyrCapture/Source/MediaInput.h"

#include <vector>

namespace VyrCapture {

void MediaInput::attachObserver(ErrorObserver* observer)
{
    if (observer)
        observers_.insert(observer);
}

void MediaInput::detachObserver(ErrorObserver* observer)
{
    observers_.erase(observer);
}

void MediaInput::notify()
{
    // A copy: an observer may detach itself while it is being told.
    std::vector<ErrorObserver*> observers(observers_.begin(), observers_.end());
    for (ErrorObserver* observer : observers)
        observer->observerUpdate(this);
}

}  // namespace VyrCapture
