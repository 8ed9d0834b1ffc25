// The mouse position as the event manager hands it out: a point of two 16-bit
// coordinates in global display coordinates.
#pragma once

#include <cstdint>

namespace PlatformDisplay {

struct Point {
    int16_t v;  // vertical
    int16_t h;  // horizontal
};

// Stores the mouse position; coordinates outside the 16-bit range are clamped.
// Leaves *mouseLoc unchanged when the position cannot be read.
void GetMouse(Point* mouseLoc);

}  // namespace PlatformDisplay
