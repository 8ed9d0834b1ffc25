/*
 * Turns the window server's integer answer into a bool; any nonzero value counts as visible.
 */
#include "VyrCapture/Source/CursorVisibility.h"

#include "platform/display/CGDisplay.h"

namespace VyrCapture {

bool cursorIsVisible()
{
    return CGCursorIsVisible() != 0;
}

}  // namespace VyrCapture
