#include "VyrCapture/Source/DirtyRectProvider.h"

#include "foundation/VyrException.h"
#include "platform/display/CGDisplay.h"

namespace VyrCapture {

CGScreenRefreshDirtyRectProvider::~CGScreenRefreshDirtyRectProvider()
{
    if (receiver_)
        CGUnregisterScreenRefreshCallback(receiver_, info_);
}

void CGScreenRefreshDirtyRectProvider::setDirtyRectReceiver(Receiver receiver, void* info)
{
    // One receiver at a time: the previous one stops getting reports.
    if (receiver_) {
        CGUnregisterScreenRefreshCallback(receiver_, info_);
        receiver_ = nullptr;
        info_ = nullptr;
    }
    if (!receiver)
        return;
    if (CGRegisterScreenRefreshCallback(receiver, info) != kCGErrorSuccess)
        throw VyrException("Error registering screen refresh callback");
    receiver_ = receiver;
    info_ = info;
}

}  // namespace VyrCapture
