#pragma once

#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"
#include "platform/foundation/CGGeometry.h"

namespace VyrCapture {

class DirtyRectProvider;

// Gathers the redrawn rectangles a provider reports between two frames.
// Reports arrive on the provider's thread; the grabbing thread takes what was
// gathered. One mutex serialises both.
class DirtyRectCollector : public Object {
public:
    // Keeps `area` (the rectangle to clip against, owned by the grabber) and
    // retains the provider. Subclasses start the reports once they are built.
    DirtyRectCollector(tagVyrRect* area, DirtyRectProvider* provider);
    // Stops the reports, releases the provider and frees the array.
    ~DirtyRectCollector() override;

    DirtyRectCollector(const DirtyRectCollector&) = delete;
    DirtyRectCollector& operator=(const DirtyRectCollector&) = delete;

    // The receiver registered with the provider; info is the collector.
    static void screenRefreshCallback(unsigned int count, const CGRect* rects, void* info);

    // Hands over the array of rectangles gathered since the last call (the
    // caller frees it with free()) and starts a new one. The bool is unused.
    virtual void getDirtyRects(CGRect** rects, unsigned int* count, bool) = 0;
    virtual void screenRefreshRects(unsigned int count, const CGRect* rects) = 0;

    // Drops everything gathered so far.
    void clearDirtyRects();
    // Moves the clip area's origin (the grabber's region) under the lock.
    void setAreaOrigin(int x, int y);

    unsigned int heldCount() const;
    unsigned int heldCapacity() const;

protected:
    // A new empty array of capacity 100; the previous one is forgotten, not
    // freed (the caller of getDirtyRects owns it by then).
    void reallocateRectArray();
    // Registers screenRefreshCallback with the provider / stops the reports.
    void startReceiving();
    void stopReceiving();

    CGRect* rects = nullptr;
    unsigned int count = 0;
    unsigned int capacity = 0;
    tagVyrRect* area;
    DirtyRectProvider* provider = nullptr;
    mutable PthreadMutex mutex;  // guards count, capacity and area

private:
    bool m_receiving = false;
};

// Pads each reported rectangle to the next multiple of 4 (plus 4 when already
// one), clips it to the area, merges it into the held rectangles it touches or
// overlaps, then coalesces overlapping held rectangles. When a display under
// the area is captured by another program, answers the whole area.
class DirtyRegionCollector : public DirtyRectCollector {
public:
    DirtyRegionCollector(tagVyrRect* area, DirtyRectProvider* provider);
    ~DirtyRegionCollector() override;

    void getDirtyRects(CGRect** rects, unsigned int* count, bool) override;
    void screenRefreshRects(unsigned int count, const CGRect* rects) override;

    static bool anyDisplaysInRectCaptured(const CGRect& rect);

protected:
    // A new array of that capacity holding the rectangles held so far.
    void resizeArray(unsigned int newCapacity);
};

}  // namespace VyrCapture
