#pragma once

#include "VyrCapture/Source/MetadataPoller.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

// Samples the mouse position (global display coordinates) into
// "cursorlocation.dat" at every poll; every slot is written. The mouse
// location source is used only from the polling thread.
class CursorLocationPoller : public MetadataPoller<CursorLocationPoller, CGPoint> {
public:
    // Retains the mouse location source.
    explicit CursorLocationPoller(MouseLocationCapture* capture);
    ~CursorLocationPoller() override;

    void poll(double rate) override;

private:
    MouseLocationCapture* m_capture;
};

}  // namespace VyrCapture
