/*
 * Copies the backend's pointer position into a caller's 16-bit point.
 */
#include "platform/display/CarbonMouse.h"

#include <algorithm>

#include "platform/display/DisplaySources.h"

namespace PlatformDisplay {

void GetMouse(Point* mouseLoc)
{
    if (!mouseLoc)
        return;
    int x = 0;
    int y = 0;
    if (!currentBackend()->pointerLocation(x, y))
        return;
    // Clamped before narrowing, so 40000 becomes 32767 instead of wrapping to -25536.
    mouseLoc->h = static_cast<int16_t>(std::clamp(x, -32768, 32767));
    mouseLoc->v = static_cast<int16_t>(std::clamp(y, -32768, 32767));
}

}  // namespace PlatformDisplay
