#pragma once

#include "foundation/VyrImage.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

class CapturePosition;

// The cursor of one frame: its picture and where and how it was shown.
class CursorBuffer : public VyrImage {
public:
    // An empty picture.
    CursorBuffer();
    explicit CursorBuffer(const tagVyrImageFormat* format);
    CursorBuffer(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel);
    // Copies the picture and all fields.
    CursorBuffer(const CursorBuffer& other);
    CursorBuffer& operator=(const CursorBuffer&) = delete;
    ~CursorBuffer() override = default;

    CursorBuffer* clone() const { return new CursorBuffer(*this); }

    // changed false, notDrawnInFrameBuffer true, position and hot spot (0, 0),
    // seed 0, visible from the window server's cursor state.
    void reset();
    // Replaces the target's picture by a copy of this one and copies position,
    // hot spot, changed, seed and visible; the target keeps its own
    // notDrawnInFrameBuffer.
    void copyTo(CursorBuffer* target) const;
    // y becomes height - y.
    void switchYOrientation(float height);
    // Subtracts the origin's position (where the recorded region lies).
    void makeRelativeToOrigin(CapturePosition* origin);

    // The picture was fetched anew during this capture.
    bool changed = false;
    // The grabbed screen does not show the cursor: the writer draws it.
    bool notDrawnInFrameBuffer = true;
    CGPoint position{0.0f, 0.0f};
    CGPoint hotSpot{0.0f, 0.0f};
    int seed = 0;
    bool visible = false;
};

}  // namespace VyrCapture
