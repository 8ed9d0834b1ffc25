#pragma once

#include "foundation/Object.h"
#include "platform/foundation/CGGeometry.h"

class VyrImage;

namespace VyrCapture {

class CursorBuffer;
class LiveCursorProperties;
class MouseLocationCapture;

// Fills each frame's cursor buffer: picture, hot spot, position, visibility.
class CursorCapture : public virtual Object {
public:
    CursorCapture() = default;
    ~CursorCapture() override;

    // Fetches the current cursor picture; null when there is none. The capture
    // keeps the picture (and its hot spot) until the next fetch replaces it.
    virtual VyrImage* getCursorImage() = 0;
    virtual void captureCursor(CursorBuffer* buffer) = 0;

    // Stores and retains the location; the previous one is released.
    void setMouseLocationCapture(MouseLocationCapture* location);
    // The mouse position in global display coordinates ((0, 0) without a
    // mouse location).
    CGPoint getLocation();
    CGPoint getHotSpot() const { return hotSpot; }
    MouseLocationCapture* mouseLocationCapture() const { return mouseLocation; }
    void transform() {}

protected:
    // Releases the previous picture and keeps (retains) the new one.
    void keepImage(VyrImage* picture);

    VyrImage* image = nullptr;
    MouseLocationCapture* mouseLocation = nullptr;
    CGPoint hotSpot{0.0f, 0.0f};
};

// Fetches the picture again only when the window server's cursor seed or
// visibility differ from what the frame's buffer holds.
class LiveCursorCapture : public CursorCapture {
public:
    explicit LiveCursorCapture(LiveCursorProperties* properties);
    ~LiveCursorCapture() override;

    // Once per frame on the grabbing thread: refreshes the buffer's picture
    // when the seed or visibility moved (at most 11 fetches while the cursor
    // keeps changing), then stores the mouse position. A failed fetch is
    // logged and leaves the buffer's previous picture, seed and visibility.
    void captureCursor(CursorBuffer* buffer) override;

protected:
    LiveCursorProperties* properties = nullptr;
};

// The window server's global cursor data. Failures are logged and thrown as
// VyrException.
class CGSCursorCapture : public LiveCursorCapture {
public:
    explicit CGSCursorCapture(LiveCursorProperties* properties) : LiveCursorCapture(properties) {}
    VyrImage* getCursorImage() override;
};

// The application framework's current cursor.
class NSCursorCapture : public LiveCursorCapture {
public:
    explicit NSCursorCapture(LiveCursorProperties* properties) : LiveCursorCapture(properties) {}
    VyrImage* getCursorImage() override;
};

// QuickDraw cursor data, tried up to 11 times.
class QDCursorCapture : public LiveCursorCapture {
public:
    explicit QDCursorCapture(LiveCursorProperties* properties) : LiveCursorCapture(properties) {}
    VyrImage* getCursorImage() override;
};

}  // namespace VyrCapture
