#pragma once

#include "foundation/Object.h"

namespace VyrCapture {

// A source of cursor samples as a cursor handler sees it: only its frame rate
// is read. The screen inputs deliver the cursor inside each frame's capture
// buffer instead, so no input of the recorder is one.
class CursorInput : public virtual Object {
public:
    ~CursorInput() override = default;
    virtual double getFrameRate() = 0;
};

}  // namespace VyrCapture
