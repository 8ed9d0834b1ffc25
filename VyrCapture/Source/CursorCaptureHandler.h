#pragma once

#include "VyrCapture/Source/CaptureHandler.h"

namespace VyrCapture {

class CaptureBuffer;
// Only named by the cursor handler's operations: the screen inputs deliver the
// cursor inside the capture buffer of each frame instead.
class CursorInput;
class MouseEvent;

// A handler that takes cursor samples.
class CursorCaptureHandler : public virtual CaptureHandler {
public:
    ~CursorCaptureHandler() override = default;

    virtual void cursorEvent(CursorInput* input, CaptureBuffer* buffer) = 0;
    virtual void mouseEvent(MouseEvent* event) = 0;
    virtual void addInput(CursorInput* input) = 0;
};

}  // namespace VyrCapture
