#pragma once

#include <utility>
#include <vector>

#include "VyrCapture/Source/AppleEventInterface.h"
#include "platform/presentation/AppleEvents.h"

namespace VyrCapture {

class PresentationWatcher;

typedef std::vector<std::pair<ProcessSerialNumber, PresentationWatcher*>> WatcherCandidates;

// Event listening and the choice of the current presentation application.
class ApplescriptInterface {
public:
    virtual ~ApplescriptInterface() = default;
    // Hands the answers ('aevt'/'ansr' events) this process receives to the
    // receiver until stopListeningForEvents.
    virtual void startListeningForEvents(AppleEventReceiver* receiver) = 0;
    virtual void stopListeningForEvents() = 0;
    // The candidate whose application owns the front-most on-screen window;
    // null when no on-screen window belongs to a candidate.
    virtual PresentationWatcher* findCurrentWatcher(const WatcherCandidates& candidates) = 0;
};

// Reads the window list of the display layer, front to back, and matches the
// windows' owning processes with the candidates' serial numbers. Destroying
// it also ends the presentation application bridges the event layer started.
class ApplescriptImpl : public ApplescriptInterface {
public:
    ApplescriptImpl() = default;
    ~ApplescriptImpl() override;
    ApplescriptImpl(const ApplescriptImpl&) = delete;
    ApplescriptImpl& operator=(const ApplescriptImpl&) = delete;

    void startListeningForEvents(AppleEventReceiver* receiver) override;
    void stopListeningForEvents() override;
    PresentationWatcher* findCurrentWatcher(const WatcherCandidates& candidates) override;

private:
    static OSErr handleAnswer(const AppleEvent* event, AppleEvent* reply, SRefCon refcon);

    AppleEventReceiver* m_receiver = nullptr;
};

}  // namespace VyrCapture
