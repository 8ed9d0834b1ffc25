// Display queries, screen-refresh callbacks and cursor state with the names
// the capture engine calls. They all go to the layer's current backend
// (DisplaySources.h).
#pragma once

#include <cstdint>

#include "platform/display/DisplayTypes.h"

// Displays whose bounds intersect rect, main display first; at most
// maxDisplays ids are stored (displays may be null to count only).
CGError CGGetDisplaysWithRect(CGRect rect, uint32_t maxDisplays, CGDirectDisplayID* displays,
                              uint32_t* matchingDisplayCount);
CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays, uint32_t* displayCount);
// kCGNullDirectDisplay when no display can be reached.
CGDirectDisplayID CGMainDisplayID();
// The display's bounds in global coordinates; CGRectZero for an unknown display.
CGRect CGDisplayBounds(CGDirectDisplayID display);
bool CGDisplayIsCaptured(CGDirectDisplayID display);

// Registers a receiver of redrawn screen rectangles; non-zero when it could
// not be registered. Unregistering removes the pair registered before.
CGError CGRegisterScreenRefreshCallback(CGScreenRefreshCallback callback, void* userInfo);
void CGUnregisterScreenRefreshCallback(CGScreenRefreshCallback callback, void* userInfo);

// Non-zero when the cursor is visible.
int CGCursorIsVisible();
// Non-zero when the cursor is part of the screen's pixels as read back.
int CGCursorIsDrawnInFramebuffer();
