/*
 * Passes answer events from the event manager to one receiver, and picks the watcher whose
 * application is front-most. The object itself is the handler's refcon, so the destructor removes
 * the handler if a receiver is still set; otherwise a later event would reach a destroyed object.
 */
#include "VyrCapture/Source/ApplescriptInterface.h"

#include "platform/display/X11Windows.h"
#include "platform/presentation/ImpressBridge.h"

namespace VyrCapture {

ApplescriptImpl::~ApplescriptImpl()
{
    if (m_receiver != nullptr) {
        stopListeningForEvents();
    }
    PlatformPresentation::endImpressBridges();
}

void ApplescriptImpl::startListeningForEvents(AppleEventReceiver* receiver)
{
    m_receiver = receiver;
    AEInstallEventHandler(kCoreEventClass, kAEAnswer, &ApplescriptImpl::handleAnswer, this, false);
}

void ApplescriptImpl::stopListeningForEvents()
{
    AERemoveEventHandler(kCoreEventClass, kAEAnswer, &ApplescriptImpl::handleAnswer, false);
    m_receiver = nullptr;
}

OSErr ApplescriptImpl::handleAnswer(const AppleEvent* event, AppleEvent*, SRefCon refcon)
{
    if (refcon == nullptr) {
        return noErr;
    }
    ApplescriptImpl* self = static_cast<ApplescriptImpl*>(refcon);
    if (self->m_receiver == nullptr) {
        return noErr;
    }
    ConcreteAppleEvent wrapped(event);
    return self->m_receiver->receiveEvent(&wrapped);
}

PresentationWatcher* ApplescriptImpl::findCurrentWatcher(const WatcherCandidates& candidates)
{
    const std::vector<PlatformDisplay::WindowListEntry> windows =
        PlatformDisplay::windowListSource()->onScreenWindows();
    // Windows form the outer loop, so their order decides, not the candidates'. With window owners
    // 900, 412, 377 and candidates 377 and 412, the watcher of 412 is returned.
    for (const PlatformDisplay::WindowListEntry& window : windows) {
        for (const auto& candidate : candidates) {
            if (window.ownerPID > 0 && static_cast<uint32_t>(window.ownerPID) == candidate.first.lowLongOfPSN) {
                return candidate.second;
            }
        }
    }
    return nullptr;
}

}  // namespace VyrCapture
