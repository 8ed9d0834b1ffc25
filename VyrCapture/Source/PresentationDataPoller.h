#pragma once

#include <memory>
#include <vector>

#include "VyrCapture/Source/MetadataPoller.h"
#include "VyrCapture/Source/SlideInfo.h"

namespace VyrCapture {

class ApplescriptInterface;
class PresentationWatcher;

// Follows the slide show of the presentation application whose window is in
// front: at each poll it asks that application's watcher for the current
// slide, and a new slide fills a slot with the slide's time (less the paused
// seconds) and texts. Slots whose slide has no title are not written.
//
// A slide is recorded whole or not yet: a poll whose application missed a
// reply (its time-out passed, or the poll was interrupted) records nothing and
// leaves the slide memory as it was, so that the next poll reads the slide
// again. A slow application thus delays the slide's records; an interrupted
// poll (pause or stop) ends within one send's time-out.
class PresentationDataPoller : public MetadataPoller<PresentationDataPoller, SlideInfo> {
public:
    // Watches Keynote and PowerPoint, in this order.
    PresentationDataPoller();
    ~PresentationDataPoller() override;

    // The watcher of the running application that owns the front-most
    // window, or null. A watcher whose application does not run forgets its
    // last slide.
    PresentationWatcher* findCurrentWatcher() const;
    const std::vector<PresentationWatcher*>& watchers() const { return m_watchers; }

    void poll(double rate) override;
    void setPollsInterrupted(bool interrupted) override;
    // The slot protocol's write step; the writer leaves the hand-over to it.
    void write() override;

protected:
    bool accepts(const SlideInfo& info) const override { return info.title() != nullptr; }

private:
    std::unique_ptr<ApplescriptInterface> m_applescript;
    std::vector<PresentationWatcher*> m_watchers;
};

}  // namespace VyrCapture
