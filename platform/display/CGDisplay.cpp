/*
 * Answers display, refresh and cursor-state calls by forwarding them to whichever backend is
 * current at that moment. Display queries fetch a new list on each call, so two calls in a row may
 * see different displays. Refresh registration is the part that keeps state: a mutex-guarded,
 * process-wide table ties a callback and its userInfo to the backend that accepted them, and
 * unregistering goes by that table instead of the current backend.
 */
#include "platform/display/CGDisplay.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/display/DisplaySources.h"

using PlatformDisplay::currentBackend;
using PlatformDisplay::DisplayBackend;
using PlatformDisplay::DisplayDescription;

namespace {

bool findDisplay(CGDirectDisplayID display, DisplayDescription& found)
{
    for (const auto& d : currentBackend()->displays())
        if (d.id == display) {
            found = d;
            return true;
        }
    return false;
}

// The backend each refresh receiver was registered with, so that it is
// unregistered there even when the current backend changed meanwhile.
// Never destroyed: receivers may be unregistered during process exit.
std::mutex& registrationsMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Access only with registrationsMutex() held. A multimap lets the same pair be registered several
// times, with one entry for each; the shared_ptr keeps a replaced backend alive until its
// receivers are gone.
std::multimap<std::pair<CGScreenRefreshCallback, void*>, std::shared_ptr<DisplayBackend>>& registrations()
{
    static auto* map = new std::multimap<std::pair<CGScreenRefreshCallback, void*>, std::shared_ptr<DisplayBackend>>;
    return *map;
}

}  // namespace

CGError CGGetDisplaysWithRect(CGRect rect, uint32_t maxDisplays, CGDirectDisplayID* displays,
                              uint32_t* matchingDisplayCount)
{
    // Cleared before anything can fail, so an error return leaves a count of 0.
    if (matchingDisplayCount)
        *matchingDisplayCount = 0;
    const auto all = currentBackend()->displays();
    if (all.empty())
        return kCGErrorFailure;
    uint32_t matching = 0;
    for (const auto& d : all) {
        if (!CGRectIntersectsRect(d.bounds, rect))
            continue;
        if (displays && matching < maxDisplays)
            displays[matching] = d.id;
        // Counts past maxDisplays too. With three matches and maxDisplays 2, two ids are stored
        // and the reported count is 2; with null displays it is 3.
        ++matching;
    }
    if (matchingDisplayCount)
        *matchingDisplayCount = displays ? std::min(matching, maxDisplays) : matching;
    return kCGErrorSuccess;
}

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays, uint32_t* displayCount)
{
    if (displayCount)
        *displayCount = 0;
    const auto all = currentBackend()->displays();
    if (all.empty())
        return kCGErrorFailure;
    uint32_t stored = 0;
    for (const auto& d : all) {
        if (activeDisplays && stored < maxDisplays)
            activeDisplays[stored] = d.id;
        ++stored;
    }
    if (displayCount)
        *displayCount = activeDisplays ? std::min(stored, maxDisplays) : stored;
    return kCGErrorSuccess;
}

CGDirectDisplayID CGMainDisplayID()
{
    const auto all = currentBackend()->displays();
    // Relies on the backend listing the main display first.
    return all.empty() ? kCGNullDirectDisplay : all.front().id;
}

CGRect CGDisplayBounds(CGDirectDisplayID display)
{
    DisplayDescription d;
    return findDisplay(display, d) ? d.bounds : CGRectZero;
}

bool CGDisplayIsCaptured(CGDirectDisplayID display)
{
    DisplayDescription d;
    return findDisplay(display, d) && d.captured;
}

CGError CGRegisterScreenRefreshCallback(CGScreenRefreshCallback callback, void* userInfo)
{
    if (!callback)
        return kCGErrorIllegalArgument;
    auto backend = currentBackend();
    const CGError error = backend->addRefreshReceiver(callback, userInfo);
    // Only accepted registrations are recorded, so unregistering a refused pair finds nothing and
    // returns. The backend was called before the lock was taken.
    if (error == kCGErrorSuccess) {
        std::lock_guard<std::mutex> lock(registrationsMutex());
        registrations().emplace(std::make_pair(callback, userInfo), std::move(backend));
    }
    return error;
}

void CGUnregisterScreenRefreshCallback(CGScreenRefreshCallback callback, void* userInfo)
{
    // The entry is taken out under the lock, but the backend is called after its release: removal
    // may have to wait for a running report, and that must not block other registrations. One call
    // removes one entry.
    std::shared_ptr<DisplayBackend> backend;
    {
        std::lock_guard<std::mutex> lock(registrationsMutex());
        auto it = registrations().find(std::make_pair(callback, userInfo));
        if (it == registrations().end())
            return;
        backend = std::move(it->second);
        registrations().erase(it);
    }
    backend->removeRefreshReceiver(callback, userInfo);
}

int CGCursorIsVisible()
{
    return currentBackend()->cursorVisible() ? 1 : 0;
}

int CGCursorIsDrawnInFramebuffer()
{
    return currentBackend()->cursorDrawnInFrameBuffer() ? 1 : 0;
}
