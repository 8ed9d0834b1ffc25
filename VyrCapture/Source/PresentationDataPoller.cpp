/*
 * Each poll picks the watcher of the front-most running application, has it execute one slide
 * request and publishes the result as a timed slot. The read must pass endSlideRead and yield a
 * slide; otherwise no slot is begun. The write step then hands the slot to the handler under the
 * slot's writing lock. The watchers are retained from construction to destruction, and the
 * interrupt flag is passed on to all of them.
 */
#include "VyrCapture/Source/PresentationDataPoller.h"

#include "VyrCapture/Source/ApplescriptInterface.h"
#include "VyrCapture/Source/PresentationWatcher.h"
#include "VyrCapture/Source/SlideRequest.h"

namespace VyrCapture {

PresentationDataPoller::PresentationDataPoller() : m_applescript(new ApplescriptImpl())
{
    // The casts give both elements one type; a braced list of two different pointer types would
    // not compile.
    for (PresentationWatcher* watcher : {static_cast<PresentationWatcher*>(new KeynoteWatcher()),
                                         static_cast<PresentationWatcher*>(new PowerpointWatcher())}) {
        watcher->retain();
        m_watchers.push_back(watcher);
    }
}

PresentationDataPoller::~PresentationDataPoller()
{
    for (PresentationWatcher* watcher : m_watchers) {
        watcher->release();
    }
}

PresentationWatcher* PresentationDataPoller::findCurrentWatcher() const
{
    WatcherCandidates candidates;
    for (PresentationWatcher* watcher : m_watchers) {
        ProcessSerialNumber psn{0, kNoProcess};
        if (watcher->findProcess(&psn)) {
            candidates.emplace_back(psn, watcher);
        } else {
            // The first slide of the next run of the application is new.
            watcher->clearFirstSlideIsSet();
        }
    }
    if (candidates.empty()) {
        return nullptr;
    }
    return m_applescript->findCurrentWatcher(candidates);
}

void PresentationDataPoller::poll(double)
{
    PresentationWatcher* watcher = findCurrentWatcher();
    if (watcher == nullptr) {
        return;
    }
    std::unique_ptr<SlideInfo> info;
    {
        std::unique_ptr<SlideRequest> request(watcher->requestForSlide(-1));
        watcher->beginSlideRead();
        info = request->execute();
        if (!watcher->endSlideRead()) {
            // Not read whole: the next poll reads the same slide again.
            return;
        }
    }
    // A read that missed no reply can still yield no slide; nothing is published then.
    if (!info) {
        return;
    }
    SlotType* slot = beginPoll();
    const PollerTimeOffsetProvider* provider = timeOffsetProvider();
    // A slide taken at 100 s with an offset of 30 s gets the time 70 s; without a provider it
    // keeps 100 s.
    slot->time = info->time() - (provider != nullptr ? provider->offset() : 0.0);
    slot->value = *info;
    endPoll(slot);
}

void PresentationDataPoller::setPollsInterrupted(bool interrupted)
{
    for (PresentationWatcher* watcher : m_watchers) {
        watcher->interruptSends(interrupted);
    }
}

void PresentationDataPoller::write()
{
    SlotType* slot = ring()->nextWrite();
    slot->handover.lockForWriting();
    if (slot->closed) {
        return;
    }
    if (handler() != nullptr && accepts(slot->value)) {
        handler()->event(this, slot);
    }
    slot->handover.unlockFromWriting();
}

}  // namespace VyrCapture
