/*
 * Reads a fixed-size region of one display into frame buffers, either whole or just where it
 * changed. The base class picks and opens the display, follows the moving capture position and
 * turns screen rectangles into display reads and buffer offsets. The full-frame capture reads
 * everything each time; the dirty-rectangle capture asks a collector for the changes, reads those
 * and leaves them in the frame in the stored block's coordinates. The region's origin is shared
 * with the collector and is brought up to date before each read. A display that is lost ends the
 * capture with an exception.
 */
#include "VyrCapture/Source/ScreenCapture.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/DirtyRectCollector.h"
#include "VyrCapture/Source/DirtyRectProvider.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "foundation/VyrException.h"
#include "platform/display/CGDisplay.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

// Both display queries size their id array with this and pass it as the limit, so displays beyond
// the tenth are not seen.
constexpr uint32_t kMaxQueriedDisplays = 10;

// The reads take row length and pixel size from the capture's format, not from the frame, so a
// smaller frame would be written past its end. A null frame or one without pixels does not match
// either.
bool frameMatches(const VyrImage* frame, const tagVyrImageFormat& format)
{
    return frame && frame->pixels() && frame->width() == format.width && frame->height() == format.height &&
           frame->bytesPerPixel() == format.bytesPerPixel;
}

}  // namespace

// ---------------------------------------------------------------------------
// ScreenCapture

ScreenCapture::ScreenCapture(const tagVyrImageFormat* format, CapturePosition* position)
{
    m_imageFormat = *format;
    // This choice later decides the byte order of the reads, see pixelOrder(): BGRA for
    // k32BGRAPixelFormat, ARGB for anything else.
    m_glPixelType =
        format->pixelFormat == k32BGRAPixelFormat ? kPixelTypeUnsignedInt8888Rev : kPixelTypeUnsignedInt8888;
    // Every read writes 4-byte pixels.
    if (format->bytesPerPixel != 4)
        throw VyrException("Screen capture needs 4 bytes per pixel, got " + std::to_string(format->bytesPerPixel));

    // The region's origin is known from the start, so that rectangles
    // gathered before the first grab are clipped against the right place.
    int x = 0, y = 0;
    position->getPosition(&x, &y);
    m_captureRect = tagVyrRect{x, y, static_cast<int32_t>(format->width), static_cast<int32_t>(format->height)};

    double dx = 0.0, dy = 0.0;
    position->getPosition(&dx, &dy);
    const CGRect region = CGRectMake(static_cast<CGFloat>(dx), static_cast<CGFloat>(dy),
                                     static_cast<CGFloat>(format->width), static_cast<CGFloat>(format->height));
    CGDirectDisplayID displays[kMaxQueriedDisplays];
    uint32_t found = 0;
    if (CGGetDisplaysWithRect(region, kMaxQueriedDisplays, displays, &found) == kCGErrorSuccess && found > 0) {
        // A region that spans several displays is read from the first one reported.
        m_display = displays[0];
    } else {
        PlatformFoundation::SystemLog(
            "No displays intersect the recording area(%f, %f, %f, %f)! Selecting the main display ...",
            static_cast<double>(region.origin.x), static_cast<double>(region.origin.y),
            static_cast<double>(region.size.width), static_cast<double>(region.size.height));
        m_display = CGMainDisplayID();
    }

    m_reader = PlatformDisplay::currentBackend()->openFrontBuffer(m_display);
    if (!m_reader)
        throw VyrException("Could not open the display to read the recording area");
    // Needed for each conversion from global screen coordinates to those of the opened display;
    // taken once here, after the display is chosen.
    m_displayBounds = CGDisplayBounds(m_display);
    // Retained last: a failed construction leaves the caller's position alone.
    Object::setObject(m_capturePosition, position);
}

ScreenCapture::~ScreenCapture()
{
    if (m_capturePosition)
        m_capturePosition->release();
}

// The origin is 0, 0 because this is the area of the stored block, not its place on the screen.
tagVyrRect ScreenCapture::getArea() const
{
    return tagVyrRect{0, 0, static_cast<int32_t>(m_imageFormat.width), static_cast<int32_t>(m_imageFormat.height)};
}

// Creates the frame's surface ahead of its first capture, so that captureFrame() finds it ready.
// Without in-place grabbing there is nothing to prepare.
void ScreenCapture::prepareFrameBuffer(FrameBuffer* frame)
{
    if (m_grabInPlace && frame)
        surfaceFor(frame);
}

// One surface per frame, found by the frame's address and created on first use. If the reader
// gives a null surface, the null is kept too: it is not asked again for that frame, and
// captureFrame() falls back to copying into pixels.
PlatformDisplay::GrabSurface* ScreenCapture::surfaceFor(const FrameBuffer* frame)
{
    auto it = m_surfaces.find(frame);
    if (it == m_surfaces.end())
        it = m_surfaces.emplace(frame, m_reader->createSurface(m_imageFormat.width, m_imageFormat.height)).first;
    return it->second.get();
}

void ScreenCapture::setCaptureOrigin(int x, int y)
{
    m_captureRect.x = x;
    m_captureRect.y = y;
}

// The position can move during a recording while the size stays fixed. The origin is set only when
// it differs, which spares the dirty-rectangle capture its collector call on frames without a
// move.
void ScreenCapture::updateOrigin()
{
    int x = 0, y = 0;
    m_capturePosition->getPosition(&x, &y);
    if (x != m_captureRect.x || y != m_captureRect.y)
        setCaptureOrigin(x, y);
}

PlatformDisplay::PixelOrder ScreenCapture::pixelOrder() const
{
    return m_glPixelType == kPixelTypeUnsignedInt8888Rev ? PlatformDisplay::PixelOrder::BGRA
                                                         : PlatformDisplay::PixelOrder::ARGB;
}

void ScreenCapture::checkDisplay() const
{
    // A display that is gone for good (its server went away) ends the recording
    // through the capture's error path instead of repeating the last picture
    // forever; a frame with nothing to read would never notice otherwise.
    if (m_reader->lost())
        throw VyrException("The recorded display can no longer be read");
}

// The format's width is passed as the row length, not the width of the block, so that the rows of
// a narrow block land in the right columns of the full-width picture.
void ScreenCapture::readPixels(int x, int y, int width, int height, unsigned char* destination)
{
    // A block that cannot be read (outside the display, say) leaves the frame as
    // it was.
    if (!m_reader->readPixels(x, y, width, height, m_imageFormat.width, pixelOrder(), destination))
        checkDisplay();
}

CGRect ScreenCapture::captureRegion() const
{
    return CGRectMake(static_cast<CGFloat>(m_captureRect.x), static_cast<CGFloat>(m_captureRect.y),
                      static_cast<CGFloat>(m_captureRect.width), static_cast<CGFloat>(m_captureRect.height));
}

// Display reads count rows from the bottom, screen coordinates from the top. On a display at 0, 0
// that is 1080 high, a region at y 100 with height 480 is read from y 1080 - 100 - 480 = 500.
void ScreenCapture::regionReadOrigin(int* x, int* y) const
{
    *x = static_cast<int>(static_cast<float>(m_captureRect.x) - m_displayBounds.origin.x);
    *y = static_cast<int>(m_displayBounds.size.height -
                          (static_cast<float>(m_captureRect.y) - m_displayBounds.origin.y) -
                          static_cast<float>(m_captureRect.height));
}

void ScreenCapture::captureScreenRectToBuffer(unsigned char* pixels)
{
    updateOrigin();
    int readX = 0, readY = 0;
    regionReadOrigin(&readX, &readY);
    readPixels(readX, readY, static_cast<int>(m_captureRect.width), static_cast<int>(m_captureRect.height), pixels);
}

// Stores one screen rectangle at its place in a bottom-row-first picture; the part outside the
// region is cut off, and without an overlap nothing is written.
void ScreenCapture::captureScreenRectToBuffer(unsigned char* pixels, const CGRect& rect)
{
    updateOrigin();
    const CGRect region = captureRegion();
    const CGRect i = CGRectIntersection(rect, region);
    if (CGRectIsNull(i))
        return;
    // The rectangle's lowest row comes first in the buffer. With a 640 x 480 region at (100, 50)
    // and a rectangle at (110, 60) of 20 x 10, row is 480 - 10 - 10 = 460, column is 10 and offset
    // is 460 * 640 + 10 = 294410 pixels, then multiplied by 4 for bytes.
    const int row = static_cast<int>(region.size.height - (i.origin.y - region.origin.y) - i.size.height);
    const float column = i.origin.x - region.origin.x;
    const int offset = static_cast<int>(static_cast<float>(row) * region.size.width + column);
    if (offset < 0)
        return;
    unsigned char* destination = pixels + static_cast<size_t>(offset) * m_imageFormat.bytesPerPixel;
    const int readX = static_cast<int>(i.origin.x - m_displayBounds.origin.x);
    const int readY = static_cast<int>(m_displayBounds.size.height - i.origin.y - i.size.height) +
                      static_cast<int>(m_displayBounds.origin.y);
    readPixels(readX, readY, static_cast<int>(i.size.width), static_cast<int>(i.size.height), destination);
}

// Places the rectangle in a top-row-first picture, so the distance from the region's top is the
// row itself: 10 down and 10 across in a 640 wide region gives offset 6410. False means that the
// rectangle has no area inside the region.
bool ScreenCapture::captureScreenRectToBufferUnflipped(unsigned char* pixels, const CGRect& rect)
{
    updateOrigin();
    const CGRect region = captureRegion();
    const CGRect i = CGRectIntersection(rect, region);
    if (CGRectIsNull(i) || !(i.size.width * i.size.height > 0))
        return false;
    const float dx = i.origin.x - region.origin.x;
    const float dy = i.origin.y - region.origin.y;
    const int offset = static_cast<int>(region.size.width * dy + dx);
    unsigned char* destination = pixels + static_cast<size_t>(offset) * m_imageFormat.bytesPerPixel;
    readPixels(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(i.size.width),
               static_cast<int>(i.size.height), destination);
    return true;
}

void ScreenCapture::flipCursorIntoFrame(CursorBuffer* cursor)
{
    // Only a new picture is flipped, since flipping the same one again would turn it back. The hot
    // spot has to follow the picture: at y 4 in a cursor 16 high it moves to 12. The position
    // below is converted on every call.
    if (cursor->changed) {
        cursor->flipInPlace();
        cursor->hotSpot.y = static_cast<float>(cursor->height()) - cursor->hotSpot.y;
    }
    // The order matters: the frame's height can mirror the position only once it is relative to
    // the region.
    cursor->makeRelativeToOrigin(m_capturePosition);
    cursor->switchYOrientation(static_cast<float>(m_imageFormat.height));
}

// Mirrors y within the frame, for row vectors (x, y, 1) with the translation in the last row: at
// height 480, y 10 becomes -10 + 480 = 470, and x stays.
void ScreenCapture::bottomRowFirstMatrix(float matrix[3][3]) const
{
    const float m[3][3] = {
        {1.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, {0.0f, static_cast<float>(m_imageFormat.height), 1.0f}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix[r][c] = m[r][c];
}

// ---------------------------------------------------------------------------
// FullFrameCapture

FullFrameCapture::FullFrameCapture(const tagVyrImageFormat* format, CapturePosition* position)
    : ScreenCapture(format, position)
{
}

// Unlike captureDirtyArea(), this leaves the frame's dirty rectangles untouched.
bool FullFrameCapture::captureFrame(FrameBuffer* frame)
{
    if (!frameMatches(frame, m_imageFormat))
        return false;
    captureScreenRectToBuffer(frame->pixels());
    return true;
}

void FullFrameCapture::captureDirtyArea(FrameBuffer* frame)
{
    if (!frameMatches(frame, m_imageFormat))
        return;
    // The one dirty rectangle is the whole region in screen coordinates, as nothing here tracks
    // changes.
    const CGRect whole = captureRegion();
    frame->setDirtyRects(&whole, 1);
    captureScreenRectToBuffer(frame->pixels());
}

void FullFrameCapture::manipulateMouse(CursorBuffer* cursor)
{
    flipCursorIntoFrame(cursor);
}

void FullFrameCapture::getTranslationMatrix(float matrix[3][3])
{
    bottomRowFirstMatrix(matrix);
}

// ---------------------------------------------------------------------------
// DirtyRectCapture

DirtyRectCapture::DirtyRectCapture(const tagVyrImageFormat* format, CapturePosition* position, bool direct)
    : ScreenCapture(format, position), m_direct(direct)
{
    // Only the indirect mode needs its own full picture; it gathers the changes there and copies
    // them to each frame.
    if (!m_direct) {
        m_offscreenImage = new VyrImage(format);
        m_offscreenImage->retain();
    }
    DirtyRectProvider* provider = new CGScreenRefreshDirtyRectProvider();
    provider->retain();
    try {
        DirtyRectCollector* collector = new DirtyRegionCollector(&m_captureRect, provider);
        Object::setObject(m_collector, collector);
    } catch (...) {
        // When a constructor throws, its class's destructor does not run, so the references taken
        // so far are given back here. The base class part is still destroyed normally.
        provider->release();
        if (m_offscreenImage)
            m_offscreenImage->release();
        throw;
    }
    // Drops only this function's own reference, held so that the provider outlives the collector's
    // construction.
    provider->release();
}

DirtyRectCapture::~DirtyRectCapture()
{
    // The collector stops its reports before the region it clips against goes.
    if (m_collector)
        m_collector->release();
    if (m_offscreenImage)
        m_offscreenImage->release();
}

// Call once per frame, as it also counts. With an interval of 3, the first frame is whole and sets
// the count to 1, the next two raise it to 2 and 3, and the fourth is whole again. An interval of
// 0 leaves whole reads to the start, until a first frame has been completed.
bool DirtyRectCapture::nextFrameReadsWholeRegion()
{
    const bool whole = !m_firstFrameDone || (m_fullReadInterval > 0 && m_framesSinceFullRead >= m_fullReadInterval);
    m_framesSinceFullRead = whole ? 1 : m_framesSinceFullRead + 1;
    return whole;
}

void DirtyRectCapture::setCaptureOrigin(int x, int y)
{
    // captureRect is the collector's clip area: change it under its lock.
    if (m_collector)
        m_collector->setAreaOrigin(x, y);
    else
        ScreenCapture::setCaptureOrigin(x, y);
}

// ---------------------------------------------------------------------------
// DirtyRectCaptureDirect

DirtyRectCaptureDirect::DirtyRectCaptureDirect(const tagVyrImageFormat* format, CapturePosition* position, bool direct)
    : DirtyRectCapture(format, position, direct)
{
    // Replaces the base class's choice, so pixelOrder() answers BGRA whatever pixel format was
    // asked for.
    m_glPixelType = kPixelTypeUnsignedInt8888Rev;
}

bool DirtyRectCaptureDirect::captureFrame(FrameBuffer* frame)
{
    if (!frameMatches(frame, m_imageFormat)) {
        // Without this, a run of unusable frames would hide a lost display, because no read takes
        // place.
        checkDisplay();
        return false;
    }
    if (nextFrameReadsWholeRegion()) {
        int x = 0, y = 0;
        // Asks the position itself, since m_captureRect is refreshed only by the reads further
        // down; an older origin would cut off part of the region there.
        m_capturePosition->getPosition(&x, &y);
        const CGRect whole =
            CGRectMake(static_cast<CGFloat>(x), static_cast<CGFloat>(y), static_cast<CGFloat>(m_imageFormat.width),
                       static_cast<CGFloat>(m_imageFormat.height));
        // The whole read covers the changes gathered so far. They are cleared before it, so that a
        // change arriving during the read is kept for the next frame.
        m_collector->clearDirtyRects();
        frame->setDirtyRects(&whole, 1);
    } else {
        CGRect* gathered = nullptr;
        unsigned int count = 0;
        m_collector->getDirtyRects(&gathered, &count, false);
        frame->setDirtyRects(gathered, static_cast<int>(count));
        // The array belongs to this function after the call and is freed with free(); from here on
        // the frame's own list is used.
        std::free(gathered);
    }

    std::vector<CGRect>& list = frame->getDirtyRects();
    PlatformDisplay::GrabSurface* surface = m_grabInPlace && m_direct ? surfaceFor(frame) : nullptr;
    if (surface) {
        readRowsInPlace(*surface, list);
        frame->setGrabbedRows(surface->bottomRow, surface->pitch);
    } else {
        frame->setGrabbedRows(nullptr, 0);
        // In direct mode just the changed parts of the frame are written, and its other pixels
        // stay as they were. Otherwise the offscreen picture collects the changes, and the copy at
        // the end gives the frame a complete picture.
        unsigned char* target = m_direct ? frame->pixels() : m_offscreenImage->pixels();
        for (const CGRect& r : list)
            captureScreenRectToBuffer(target, r);
    }

    // Into the stored block's coordinates (origin at the region's bottom-left
    // corner), clipped to the block; what lies outside it is dropped.
    const CGRect block =
        CGRectMake(0, 0, static_cast<CGFloat>(m_imageFormat.width), static_cast<CGFloat>(m_imageFormat.height));
    // Taken after the reads, which may have moved the origin.
    const float regionX = static_cast<float>(m_captureRect.x);
    const float regionY = static_cast<float>(m_captureRect.y);
    const float height = static_cast<float>(m_imageFormat.height);
    std::vector<CGRect> converted;
    converted.reserve(list.size());
    for (CGRect r : list) {
        r.origin.x -= regionX;
        r.origin.y -= regionY;
        // With the region at (100, 50) and height 480, a rectangle at (110, 60) of 20 x 10 becomes
        // (10, 480 - 10 - 10 = 460), the row where the copying read stored it.
        r.origin.y = height - r.origin.y - r.size.height;
        const CGRect inside = CGRectIntersection(r, block);
        if (!CGRectIsNull(inside) && !CGRectIsEmpty(inside))
            converted.push_back(inside);
    }
    list.swap(converted);
    // Reads only what changed, so with no damage coming a lost display would
    // never be noticed by a read (a read that fails asks itself).
    if (list.empty())
        checkDisplay();

    // Set only at the end: if a read throws, the next frame is read whole again.
    m_firstFrameDone = true;
    if (!m_direct)
        m_offscreenImage->blitOnto(frame);
    return true;
}

// Reads full-width rows however narrow a rectangle is, trading extra pixels for fewer requests.
void DirtyRectCaptureDirect::readRowsInPlace(PlatformDisplay::GrabSurface& surface, const std::vector<CGRect>& rects)
{
    updateOrigin();
    const CGRect region = captureRegion();
    // The rows of the stored block (bottom row first) that the rectangles
    // cover, joined where they touch or overlap: each row is read once, in
    // one request per stretch of rows.
    std::vector<std::pair<int, int>> bands;
    bands.reserve(rects.size());
    for (const CGRect& rect : rects) {
        const CGRect i = CGRectIntersection(rect, region);
        if (CGRectIsNull(i) || CGRectIsEmpty(i))
            continue;
        const int first = static_cast<int>(region.size.height - (i.origin.y - region.origin.y) - i.size.height);
        const int last = first + static_cast<int>(i.size.height);
        // Each band runs from its first row up to, but not including, its last. Clamping can leave
        // it empty, which the test before the read skips.
        bands.emplace_back(std::max(first, 0), std::min(last, static_cast<int>(surface.height)));
    }
    // The joining below compares a band only with the current stretch, so the bands must be in
    // order. Bands 0-10, 10-20 and 30-40 become two reads, 0-20 and 30-40.
    std::sort(bands.begin(), bands.end());
    int readX = 0, readY = 0;
    regionReadOrigin(&readX, &readY);
    size_t i = 0;
    while (i < bands.size()) {
        const int first = bands[i].first;
        int last = bands[i].second;
        for (++i; i < bands.size() && bands[i].first <= last; ++i)
            last = std::max(last, bands[i].second);
        // Rows that cannot be read keep what the surface held.
        if (last > first && !m_reader->readRows(surface, readX, readY, first, last - first))
            checkDisplay();
    }
}

void DirtyRectCaptureDirect::manipulateMouse(CursorBuffer* cursor)
{
    flipCursorIntoFrame(cursor);
}

void DirtyRectCaptureDirect::getTranslationMatrix(float matrix[3][3])
{
    bottomRowFirstMatrix(matrix);
}

// ---------------------------------------------------------------------------

void printRecordedDisplay(CGDirectDisplayID display)
{
    CGDirectDisplayID displays[kMaxQueriedDisplays];
    uint32_t count = 0;
    // This is only for the log, so a failed query is passed over silently.
    if (CGGetActiveDisplayList(kMaxQueriedDisplays, displays, &count) != kCGErrorSuccess)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        const CGRect b = CGDisplayBounds(displays[i]);
        PlatformFoundation::SystemLog("displayRect %d = %d, %d, %d, %d%s", static_cast<int>(i),
                                      static_cast<int>(b.origin.x), static_cast<int>(b.origin.y),
                                      static_cast<int>(b.size.width), static_cast<int>(b.size.height),
                                      displays[i] == display ? " (recording)" : "");
    }
}

}  // namespace VyrCapture
