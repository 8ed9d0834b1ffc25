#pragma once

#include <map>
#include <memory>

#include "foundation/Object.h"
#include "foundation/VyrImage.h"
#include "platform/display/DisplaySources.h"
#include "platform/display/DisplayTypes.h"

namespace VyrCapture {

class CapturePosition;
class CaptureBufferArray;
class CursorBuffer;
class DirtyRectCollector;
class FrameBuffer;

// Pixel types of the screen reads: 4-byte pixels in memory as B, G, R, A
// (reversed packing) or as A, R, G, B.
constexpr unsigned int kPixelTypeUnsignedInt8888Rev = 0x8367;
constexpr unsigned int kPixelTypeUnsignedInt8888 = 0x8035;

// Reads the recorded region straight from the display that holds it. Every
// block read has its bottom row first; rectangles left in a frame's list are in
// the coordinates of that stored block (origin at the region's bottom-left
// corner).
class ScreenCapture : public virtual Object {
public:
    // Picks the display under the region (the main display when none is, with
    // a message) and opens a reader of its pixels. Throws VyrException when
    // the format is not 4 bytes per pixel or no display can be read.
    ScreenCapture(const tagVyrImageFormat* format, CapturePosition* position);
    ~ScreenCapture() override;

    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    virtual void captureDirtyArea(FrameBuffer* frame) = 0;
    virtual bool captureFrame(FrameBuffer* frame) = 0;
    virtual void prepCaptureFrame(FrameBuffer*) {}
    virtual void attachToCaptureBufferArray(CaptureBufferArray*) {}
    // Grabbing in place: frames are left where the display reader grabbed
    // them (FrameBuffer::grabbedRows) instead of being copied into their
    // pixels, for a consumer that reads only the frame's rectangles from
    // there. Captures and readers that cannot do it go on copying.
    void setGrabInPlace(bool inPlace) { m_grabInPlace = inPlace; }
    bool grabInPlace() const { return m_grabInPlace; }
    // Called once for each frame buffer before the recording grabs into it,
    // on the thread that grabs: makes what grabbing in place needs.
    virtual void prepareFrameBuffer(FrameBuffer* frame);
    // Brings a frame's cursor into the stored block's coordinates.
    virtual void manipulateMouse(CursorBuffer* cursor) = 0;
    // How stored rows map to picture rows.
    virtual void getTranslationMatrix(float matrix[3][3]) = 0;

    // (0, 0, width, height).
    tagVyrRect getArea() const;

    // Reads the whole region into a block of width x height pixels.
    void captureScreenRectToBuffer(unsigned char* pixels);
    // Reads the part of rect (global coordinates) inside the region into its
    // place in such a block.
    void captureScreenRectToBuffer(unsigned char* pixels, const CGRect& rect);
    // Reads rect without turning the rows over; true when something was read.
    bool captureScreenRectToBufferUnflipped(unsigned char* pixels, const CGRect& rect);

    const tagVyrRect& captureRect() const { return m_captureRect; }
    const CGRect& displayBounds() const { return m_displayBounds; }
    CGDirectDisplayID display() const { return m_display; }
    const tagVyrImageFormat& imageFormat() const { return m_imageFormat; }
    // Where the region lies (the position given at construction).
    CapturePosition* capturePosition() const { return m_capturePosition; }
    unsigned int glPixelType() const { return m_glPixelType; }

protected:
    // Stores the region's current origin; subclasses that share captureRect
    // with another thread take their lock here.
    virtual void setCaptureOrigin(int x, int y);
    // Reads the capture position into captureRect.
    void updateOrigin();
    // The standard cursor adjustment and orientation of both grabbers.
    void flipCursorIntoFrame(CursorBuffer* cursor);
    void bottomRowFirstMatrix(float matrix[3][3]) const;
    PlatformDisplay::PixelOrder pixelOrder() const;
    // Throws when the display is gone for good.
    void checkDisplay() const;
    // One block read; throws when the display is gone for good.
    void readPixels(int x, int y, int width, int height, unsigned char* destination);

    tagVyrRect m_captureRect{};
    CGRect m_displayBounds{};
    tagVyrImageFormat m_imageFormat{};
    CapturePosition* m_capturePosition = nullptr;
    std::unique_ptr<PlatformDisplay::FrontBufferReader> m_reader;
    unsigned int m_glPixelType = kPixelTypeUnsignedInt8888;
    CGDirectDisplayID m_display = kCGNullDirectDisplay;
    bool m_grabInPlace = false;
    // The surface each frame buffer is grabbed into when grabbing in place
    // (after the reader: they go before it).
    std::map<const FrameBuffer*, std::unique_ptr<PlatformDisplay::GrabSurface>> m_surfaces;
    // The surface of a frame (made when missing), or null.
    PlatformDisplay::GrabSurface* surfaceFor(const FrameBuffer* frame);
    // The capture region in screen coordinates (origin at the bottom left).
    CGRect captureRegion() const;
    // The region's top-left corner in the display's reading coordinates (origin
    // at the top left).
    void regionReadOrigin(int* x, int* y) const;
};

// Reads the whole region every frame.
class FullFrameCapture : public ScreenCapture {
public:
    FullFrameCapture(const tagVyrImageFormat* format, CapturePosition* position);
    ~FullFrameCapture() override = default;

    void captureDirtyArea(FrameBuffer* frame) override;
    bool captureFrame(FrameBuffer* frame) override;
    void manipulateMouse(CursorBuffer* cursor) override;
    void getTranslationMatrix(float matrix[3][3]) override;
};

// Reads only what the window server reported as redrawn since the previous
// frame, gathered by a DirtyRegionCollector.
class DirtyRectCapture : public ScreenCapture {
public:
    // Throws VyrException when the screen-refresh reports cannot be registered.
    DirtyRectCapture(const tagVyrImageFormat* format, CapturePosition* position, bool direct);
    ~DirtyRectCapture() override;

    DirtyRectCollector* collector() const { return m_collector; }

    // Reads the whole region again every `frames` frames (0: only the first
    // frame), whatever was reported. The reports are the only other way
    // the grabbed frames learn of a change: a report that never comes (a
    // stalled or lossy source) would otherwise leave that part of every
    // later frame stale for the rest of the recording.
    void setFullReadInterval(unsigned int frames) { m_fullReadInterval = frames; }
    unsigned int fullReadInterval() const { return m_fullReadInterval; }

protected:
    void setCaptureOrigin(int x, int y) override;
    // True when the next frame reads the whole region; counts the frame.
    bool nextFrameReadsWholeRegion();

    bool m_firstFrameDone = false;
    unsigned int m_fullReadInterval = 0;
    unsigned int m_framesSinceFullRead = 0;
    bool m_direct;
    VyrImage* m_offscreenImage = nullptr;
    DirtyRectCollector* m_collector = nullptr;
};

class DirtyRectCaptureDirect : public DirtyRectCapture {
public:
    // Reads as B, G, R, A whatever the format's pixel format code.
    DirtyRectCaptureDirect(const tagVyrImageFormat* format, CapturePosition* position, bool direct);
    ~DirtyRectCaptureDirect() override = default;

    // The first frame (and every frame of the full-read interval) reads the
    // whole region and drops what was gathered before; other frames read
    // exactly the rectangles gathered since the previous one. Rectangles are clipped to the region, empty ones dropped.
    // False (nothing read) for a frame that is not of the region's format.
    // Grabbing in place, the rows of the rectangles are read whole, each row
    // once, into the frame's surface.
    bool captureFrame(FrameBuffer* frame) override;
    void captureDirtyArea(FrameBuffer*) override {}
    void prepCaptureFrame(FrameBuffer*) override {}
    void manipulateMouse(CursorBuffer* cursor) override;
    void getTranslationMatrix(float matrix[3][3]) override;

private:
    // Reads the rows of the rectangles (global coordinates) into the surface.
    void readRowsInPlace(PlatformDisplay::GrabSurface& surface, const std::vector<CGRect>& rects);
};

// Prints one line per active display (at most 10), marking the given one.
void printRecordedDisplay(CGDirectDisplayID display);

}  // namespace VyrCapture
