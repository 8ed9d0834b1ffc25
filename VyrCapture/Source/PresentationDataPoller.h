#ifndef VYRCAPTURE_PRESENTATIONDATAPOLLER_H
#define VYRCAPTURE_PRESENTATIONDATAPOLLER_H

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
// Each poll's event exchanges end within kPollReplyBudget seconds, so that a
// stop never waits longer for an application that hangs.
class PresentationDataPoller : public MetadataPoller<PresentationDataPoller, SlideInfo> {
public:
    static constexpr double kPollReplyBudget = 2.0;

    // Watches Keynote and PowerPoint, in this order.
    PresentationDataPoller();
    ~PresentationDataPoller() override;

    // The watcher of the running application that owns the front-most
    // window, or null. A watcher whose application does not run forgets its
    // last slide.
    PresentationWatcher* findCurrentWatcher() const;
    const std::vector<PresentationWatcher*>& watchers() const { return watchers_; }

    void poll(double rate) override;
    // The slot protocol's write step; the writer leaves the hand-over to it.
    void write() override;

protected:
    bool accepts(const SlideInfo& info) const override { return info.title() != nullptr; }

private:
    std::unique_ptr<ApplescriptInterface> applescript_;
    std::vector<PresentationWatcher*> watchers_;
};

}  // namespace VyrCapture

#endif
