/*
 * Keeps a cursor picture together with its position, hot spot, seed and flags. Constructors that
 * start a fresh buffer go through reset, while the copy constructor and copyTo carry state over.
 * The last two methods convert the position in place, so each call works on the result of the one
 * before.
 */
#include "VyrCapture/Source/CursorBuffer.h"

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorVisibility.h"

namespace VyrCapture {

CursorBuffer::CursorBuffer()
{
    reset();
}

CursorBuffer::CursorBuffer(const tagVyrImageFormat* format) : VyrImage(format)
{
    reset();
}

CursorBuffer::CursorBuffer(unsigned width, unsigned height, unsigned long pixelFormat, unsigned bytesPerPixel)
    : VyrImage(width, height, pixelFormat, bytesPerPixel, nullptr)
{
    reset();
}

CursorBuffer::CursorBuffer(const CursorBuffer& other)
    : Object(), VyrImage(other), changed(other.changed), notDrawnInFrameBuffer(other.notDrawnInFrameBuffer),
      position(other.position), hotSpot(other.hotSpot), seed(other.seed), visible(other.visible)
{
}

void CursorBuffer::reset()
{
    changed = false;
    notDrawnInFrameBuffer = true;
    position = CGPoint{0.0f, 0.0f};
    hotSpot = CGPoint{0.0f, 0.0f};
    seed = 0;
    // Asked at the moment of the reset rather than set to a fixed default.
    visible = cursorIsVisible();
}

void CursorBuffer::copyTo(CursorBuffer* target) const
{
    // Copying onto itself would destroy the picture before it was read.
    if (target == this)
        return;
    if (target->isInitialised())
        target->destroy();
    target->create(width(), height(), pixelFormat(), bytesPerPixel(), nullptr);
    blitOnto(target);
    // The target's notDrawnInFrameBuffer keeps its own value here.
    target->position = position;
    target->hotSpot = hotSpot;
    target->changed = changed;
    target->seed = seed;
    target->visible = visible;
}

void CursorBuffer::switchYOrientation(float height)
{
    // With height 1080, y 100 becomes 980; a second call with the same height restores 100.
    position.y = height - position.y;
}

void CursorBuffer::makeRelativeToOrigin(CapturePosition* origin)
{
    double x = 0.0, y = 0.0;
    origin->getPosition(&x, &y);
    // Subtracts in double and narrows last. With the origin at 100, x 250 becomes 150 and x 40
    // becomes -60.
    position.x = static_cast<float>(static_cast<double>(position.x) - x);
    position.y = static_cast<float>(static_cast<double>(position.y) - y);
}

}  // namespace VyrCapture
