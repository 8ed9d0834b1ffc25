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

void MediaInput::notify()
{
    observers_.tellAll([this](ErrorObserver* observer) { observer->observerUpdate(this); });
}

}  // namespace VyrCapture
