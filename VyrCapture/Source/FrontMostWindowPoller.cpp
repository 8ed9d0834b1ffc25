/*
 * Takes a slot, fills it with the front window's bounds and finishes through endPoll.
 */
#include "VyrCapture/Source/FrontMostWindowPoller.h"

#include "VyrCapture/Source/WindowCoordinates.h"

namespace VyrCapture {

void FrontMostWindowPoller::poll(double)
{
    SlotType* slot = beginPoll();
    slot->value = WindowCoordinates::frontMostWindowBounds();
    endPoll(slot);
}

}  // namespace VyrCapture
