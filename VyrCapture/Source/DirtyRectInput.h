#pragma once

#include <set>
#include <string>

#include "VyrCapture/Source/BinaryWriter.h"
#include "VyrCapture/Source/DirtyRectArray.h"
#include "VyrCapture/Source/MediaInput.h"
#include "foundation/Clock.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

struct DirtyRectInputImpl;

// Receives the window server's screen-refresh reports while it captures and
// hands each one, with its rectangles exactly as delivered, to its handler as
// one record of "dirtyrect.dat". Record times leave the pauses out.
//
// Stopping and pausing unregister the callback and wait for a report in
// progress, so no record reaches the handler after stopCapture returned (the
// recorder closes the stream file right after).
class DirtyRectInput : public MediaInput {
public:
    // The clock of the record times (the absolute-time clock by default).
    explicit DirtyRectInput(Clock* clock = nullptr);
    ~DirtyRectInput() override;

    DirtyRectInput(const DirtyRectInput&) = delete;
    DirtyRectInput& operator=(const DirtyRectInput&) = delete;

    // Replaces the handler, retaining the new one; set before startCapture.
    void setCaptureHandler(Handler<DirtyRectInput, DirtyRectArray>* handler);

    void prepareCapture() override;
    void startCapture() override;
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    void getCaptureHandlers(std::set<CaptureHandler*>* handlers) override;
    int state() const override;
    std::string name() const override { return "DirtyRectInput"; }

private:
    void registerCallback();
    void unregisterCallback();

    DirtyRectInputImpl* m_impl;
};

// The function registered with the window server; record is the input's
// private record.
void screenRefreshCallback(unsigned int count, const CGRect* rects, void* record);

}  // namespace VyrCapture
