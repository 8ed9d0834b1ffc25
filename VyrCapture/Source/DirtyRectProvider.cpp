/*
 * Passes one receiver and its info pointer on to the window server's screen-refresh callback and
 * remembers the pair, because unregistering needs the same two values.
 */
#include "VyrCapture/Source/DirtyRectProvider.h"

#include "foundation/VyrException.h"
#include "platform/display/CGDisplay.h"

namespace VyrCapture {

CGScreenRefreshDirtyRectProvider::~CGScreenRefreshDirtyRectProvider()
{
    if (m_receiver)
        CGUnregisterScreenRefreshCallback(m_receiver, m_info);
}

void CGScreenRefreshDirtyRectProvider::setDirtyRectReceiver(Receiver receiver, void* info)
{
    // One receiver at a time: the previous one stops getting reports.
    if (m_receiver) {
        CGUnregisterScreenRefreshCallback(m_receiver, m_info);
        m_receiver = nullptr;
        m_info = nullptr;
    }
    if (!receiver)
        return;
    if (CGRegisterScreenRefreshCallback(receiver, info) != kCGErrorSuccess)
        throw VyrException("Error registering screen refresh callback");
    // Stored only after registration succeeded, so after a throw the destructor has nothing to
    // unregister.
    m_receiver = receiver;
    m_info = info;
}

}  // namespace VyrCapture
