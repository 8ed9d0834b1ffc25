// The display layer's roles and its process-wide backend.
//
// The capture engine reads the screen, learns which parts were redrawn, asks
// for the cursor and for the mouse position. Each of these is a small role
// interface here; a backend implements all of them. Two backends exist: the
// X11 one (X11Display.h) for real screens and an in-memory one
// (MemoryDisplay.h) whose pixels, refresh reports and cursor tests script.
//
// Coordinates are global display coordinates: origin at the top-left corner of
// the main display, y growing downwards, in pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace PlatformDisplay {

struct DisplayDescription {
    CGDirectDisplayID id = kCGNullDirectDisplay;
    CGRect bounds{};        // global coordinates
    bool captured = false;  // another program holds the display exclusively
};

// Byte order of the 4-byte pixels a front-buffer read delivers.
enum class PixelOrder {
    BGRA,  // bytes B, G, R, A (a little-endian 0xAARRGGBB word)
    ARGB,  // bytes A, R, G, B
};

// A block of pixels a reader grabs into in place, kept in the reader's own
// layout so that nothing is copied or converted after the grab: 4-byte pixels
// whose bytes 0, 1 and 2 are blue, green and red (byte 3 has no meaning),
// rows in the order the reader keeps them. Row r of the block counted from its
// bottom row (the order of readPixels) starts at bottomRow + r * pitch.
class GrabSurface {
public:
    virtual ~GrabSurface() = default;
    unsigned width = 0;
    unsigned height = 0;
    const unsigned char* bottomRow = nullptr;
    ptrdiff_t pitch = 0;
};

// Reads the current pixels of one display. Used by one thread at a time.
class FrontBufferReader {
public:
    virtual ~FrontBufferReader() = default;

    // A surface of width x height pixels for readRows, or null when the reader
    // cannot grab in place (the caller then reads with readPixels). A surface
    // is used with the reader that made it and goes before it.
    virtual std::unique_ptr<GrabSurface> createSurface(unsigned /*width*/, unsigned /*height*/) { return nullptr; }
    // Reads whole rows of the block whose bottom-left corner is (x, y), counted
    // as readPixels counts, into their place in the surface: `rows` rows from
    // row firstRow up (rows counted from the block's bottom row). Parts
    // outside the display are left as they were. False when nothing could be
    // read.
    virtual bool readRows(GrabSurface& /*surface*/, int /*x*/, int /*y*/, int /*firstRow*/, int /*rows*/)
    {
        return false;
    }

    // Reads the block whose bottom-left corner is (x, y) in display pixels
    // counted from the display's bottom-left corner, y growing upwards, the way
    // an OpenGL front-buffer read counts. The bottom row of the block lands
    // first in `destination`; consecutive rows are rowLength pixels (4 bytes
    // each) apart. The alpha byte is always 0xFF. Parts of the block outside
    // the display are left as they were. Returns false when nothing could be
    // read (the destination is then unchanged).
    virtual bool readPixels(int x, int y, int width, int height, unsigned rowLength, PixelOrder order,
                            unsigned char* destination) = 0;
    // True once the display is gone for good (its server went away): no read
    // will ever succeed again.
    virtual bool lost() const { return false; }
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Active displays, the main display first. Empty when no display can be reached.
    virtual std::vector<DisplayDescription> displays() = 0;
    // A reader of one display's pixels, or null when the display cannot be read.
    virtual std::unique_ptr<FrontBufferReader> openFrontBuffer(CGDirectDisplayID display) = 0;
    // Whether a display of this source can ever be held by another program
    // (`captured` set). When not, a check made for every frame need not read
    // the displays.
    virtual bool displaysCanBeCaptured() const { return true; }
};

class RefreshSource {
public:
    virtual ~RefreshSource() = default;
    // Registers a receiver of redrawn rectangles; reports arrive on a thread of
    // the backend. The first report after a registration covers every display.
    // A receiver must not register or unregister receivers from inside a report.
    virtual CGError addRefreshReceiver(CGScreenRefreshCallback receiver, void* info) = 0;
    // Removes the receiver registered with the same pair; once this returns no
    // report for it runs or will run.
    virtual CGError removeRefreshReceiver(CGScreenRefreshCallback receiver, void* info) = 0;
};

// A cursor picture: `argb` holds height rows of `rowWords` 32-bit words
// (0xAARRGGBB, premultiplied as the server keeps it); rowWords >= width.
struct CursorPicture {
    unsigned width = 0;
    unsigned height = 0;
    unsigned rowWords = 0;
    int hotX = 0;
    int hotY = 0;
    uint32_t serial = 0;  // the seed of this picture
    std::vector<uint32_t> argb;
};

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // Changes whenever the cursor picture changes.
    virtual int cursorSeed() = 0;
    virtual bool cursorVisible() = 0;
    // True when the cursor is part of the pixels a front-buffer read returns.
    virtual bool cursorDrawnInFrameBuffer() = 0;
    // The current cursor picture; false when it cannot be read.
    virtual bool currentCursor(CursorPicture& picture) = 0;
};

class PointerSource {
public:
    virtual ~PointerSource() = default;
    // The mouse position in global coordinates; false when it cannot be read.
    virtual bool pointerLocation(int& x, int& y) = 0;
};

class DisplayBackend : public ScreenSource, public RefreshSource, public CursorSource, public PointerSource {
public:
    ~DisplayBackend() override = default;
};

// The backend every call of the layer uses. The default is the X11 backend on
// $DISPLAY, made on first use (a backend that reaches no display when $DISPLAY
// cannot be opened).
std::shared_ptr<DisplayBackend> currentBackend();

// Replaces the backend (tests install an in-memory display); null returns to
// the default. Objects that registered with the previous backend keep it.
void setBackend(std::shared_ptr<DisplayBackend> backend);

}  // namespace PlatformDisplay
