#include "VyrCapture/Source/WindowCoordinates.h"

namespace VyrCapture {

namespace {

bool isInMenubar(const CGRect& bounds)
{
    return bounds.origin.y == 0.0f && bounds.size.height < 100.0f;
}

}  // namespace

CGRect WindowCoordinates::findFrontMost(const std::vector<PlatformDisplay::WindowListEntry>& windows, int32_t frontPID)
{
    for (const PlatformDisplay::WindowListEntry& window : windows) {
        if (window.ownerPID != frontPID) {
            continue;
        }
        if (isInMenubar(window.bounds)) {
            continue;
        }
        return window.bounds;
    }
    return CGRectMake(0, 0, 0, 0);
}

CGRect WindowCoordinates::frontMostWindowBounds()
{
    std::shared_ptr<PlatformDisplay::WindowListSource> source = PlatformDisplay::windowListSource();
    // Only the front process's windows are looked at: asking the server for
    // every window's frame would cost round trips at every poll.
    int32_t frontPID = 0;
    const std::vector<PlatformDisplay::WindowListEntry> windows = source->frontProcessWindows(&frontPID);
    return findFrontMost(windows, frontPID);
}

}  // namespace VyrCapture
