#pragma once

#include "foundation/Object.h"

namespace VyrCapture {

// The window server's live cursor state that decides when the cursor picture
// must be fetched again.
class LiveCursorProperties : public virtual Object {
public:
    // Changes whenever the cursor picture changes.
    virtual int currentCursorSeed() = 0;
    // Non-zero when the cursor is visible.
    virtual int visible() = 0;
    // Non-zero when the window server draws the cursor into the frame buffer.
    virtual int drawnInFrameBuffer() = 0;
    ~LiveCursorProperties() override = default;
};

class CGSLiveCursorProperties : public LiveCursorProperties {
public:
    CGSLiveCursorProperties() = default;
    ~CGSLiveCursorProperties() override = default;

    int currentCursorSeed() override;
    int visible() override;
    int drawnInFrameBuffer() override;
};

}  // namespace VyrCapture
