#pragma once

#include <vector>

#include "platform/display/X11Windows.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

class WindowCoordinates {
public:
    // The frame of the front application's front window, in global display
    // coordinates: the first on-screen window, front to back, that belongs to
    // the front process and does not lie in the menu bar (origin y 0 and a
    // height below 100). The zero rectangle when no window qualifies.
    static CGRect frontMostWindowBounds();

    // The walk over a window list, front to back.
    static CGRect findFrontMost(const std::vector<PlatformDisplay::WindowListEntry>& windows, int32_t frontPID);
};

}  // namespace VyrCapture
