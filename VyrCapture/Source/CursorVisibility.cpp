#include "VyrCapture/Source/CursorVisibility.h"

namespace VyrCapture {

bool cursorIsVisible()
{
    return true;
}

}  // namespace VyrCapture
