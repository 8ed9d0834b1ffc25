#pragma once

#include "foundation/Object.h"
#include "platform/display/DisplayTypes.h"

namespace VyrCapture {

// A source of reports of redrawn screen rectangles (global coordinates).
class DirtyRectProvider : public Object {
public:
    typedef void (*Receiver)(unsigned int count, const CGRect* rects, void* info);

    ~DirtyRectProvider() override = default;
    // Sends every later report to receiver with info; a null receiver stops
    // the reports. Throws VyrException when the receiver cannot be registered.
    virtual void setDirtyRectReceiver(Receiver receiver, void* info) = 0;
};

// Reports from the window server's screen-refresh callback.
class CGScreenRefreshDirtyRectProvider : public DirtyRectProvider {
public:
    CGScreenRefreshDirtyRectProvider() = default;
    // Unregisters the receiver, if any.
    ~CGScreenRefreshDirtyRectProvider() override;

    // Replaces the registered receiver (throws VyrException "Error registering
    // screen refresh callback" when the window server refuses it).
    void setDirtyRectReceiver(Receiver receiver, void* info) override;

private:
    Receiver m_receiver = nullptr;
    void* m_info = nullptr;
};

}  // namespace VyrCapture
