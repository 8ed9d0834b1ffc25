/*
 * Refreshes a frame's cursor buffer with the current cursor picture and mouse position.
 * captureCursor compares the live seed and visibility with those in the buffer and, where they
 * differ, calls getCursorImage, which each subclass answers from its own source: the window
 * server's global cursor data, or the display backend, asked once or with retries. A fetch leaves
 * its picture in image and its hot spot in hotSpot, and captureCursor copies both into the buffer
 * straight after it. The position is stored last, from the mouse location if one was set.
 */
#include "VyrCapture/Source/CursorCapture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/LiveCursorProperties.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "foundation/VyrException.h"
#include "foundation/VyrImage.h"
#include "platform/display/CGSCursor.h"
#include "platform/display/DisplaySources.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

constexpr unsigned long kCursorPixelFormat = k32ARGBPixelFormat;
constexpr unsigned kCursorBytesPerPixel = 4;
// Tries at reading the cursor within one grab: a cursor that keeps changing
// while it is read (an animated one), or whose data cannot be had, is given up
// for this frame after that many rather than holding the frame up.
constexpr int kMaxCursorFetches = 11;

}  // namespace

// ---------------------------------------------------------------------------
// CursorCapture

CursorCapture::~CursorCapture()
{
    if (image)
        image->release();
    if (mouseLocation)
        mouseLocation->release();
}

void CursorCapture::setMouseLocationCapture(MouseLocationCapture* location)
{
    Object::setObject(mouseLocation, location);
}

CGPoint CursorCapture::getLocation()
{
    CGPoint point{0.0f, 0.0f};
    if (!mouseLocation)
        return point;
    // The update comes first, so that the coordinates read next are the current ones.
    mouseLocation->updateLocation();
    mouseLocation->getMouseLocation(&point.x, &point.y);
    return point;
}

void CursorCapture::keepImage(VyrImage* picture)
{
    Object::setObject(image, picture);
}

// ---------------------------------------------------------------------------
// LiveCursorCapture

LiveCursorCapture::LiveCursorCapture(LiveCursorProperties* props)
{
    Object::setObject(properties, props);
}

LiveCursorCapture::~LiveCursorCapture()
{
    if (properties)
        properties->release();
}

void LiveCursorCapture::captureCursor(CursorBuffer* buffer)
{
    buffer->changed = false;
    for (int pass = 0; pass < kMaxCursorFetches; ++pass) {
        // A successful fetch does not leave the loop; the next pass checks the buffer again. With
        // seed 5 stored and 7 live, pass 0 fetches and stores 7, and pass 1 finds a match and
        // stops. Had the cursor moved on to 8 during that fetch, pass 1 would compare 7 with 8 and
        // fetch once more.
        if (properties->currentCursorSeed() == buffer->seed && properties->visible() == (buffer->visible ? 1 : 0))
            break;
        // Read before the fetch: a cursor that changes meanwhile differs from
        // the stored seed and is fetched again in the next pass.
        const int seed = properties->currentCursorSeed();
        VyrImage* picture = nullptr;
        try {
            picture = getCursorImage();
        } catch (const VyrException& e) {
            // A cursor that cannot be read: the buffer keeps its picture.
            PlatformFoundation::SystemLog("%s", e.what());
            buffer->changed = false;
            break;
        } catch (const std::exception& e) {
            PlatformFoundation::SystemLog("cursor capture failed: %s", e.what());
            buffer->changed = false;
            break;
        }
        // No picture is not an error. The stored seed stays as it was, so the next call with this
        // buffer tries again if the two still differ.
        if (!picture) {
            buffer->changed = false;
            break;
        }
        // The new cursor can have another size, so the old pixels are given up and the buffer is
        // set up with the fetched dimensions before the copy.
        if (buffer->isInitialised())
            buffer->destroy();
        buffer->create(picture->width(), picture->height(), picture->pixelFormat(), picture->bytesPerPixel(), nullptr);
        picture->blitOnto(buffer);
        buffer->hotSpot = hotSpot;
        buffer->changed = true;
        buffer->seed = seed;
        // The field says the opposite of the property: 0 means the grabbed screen lacks the
        // cursor, so it has to be drawn later.
        buffer->notDrawnInFrameBuffer = properties->drawnInFrameBuffer() == 0;
        buffer->visible = properties->visible() == 1;
    }
    // Outside the loop, so that the position is refreshed even when the picture was unchanged or
    // could not be fetched.
    buffer->position = getLocation();
}

// ---------------------------------------------------------------------------
// CGSCursorCapture

namespace {

// Leaves by exception, so a caller that holds a connection must release it before calling.
[[noreturn]] void cursorFailure(const char* message)
{
    throw VyrException(message);
}

}  // namespace

// Asks for the size first, then for the data into a block of that size, and checks the returned
// length and row bytes before making a picture. Each failure checked while a connection is open
// releases it before throwing.
VyrImage* CGSCursorCapture::getCursorImage()
{
    CGSConnectionID connection = 0;
    if (CGSNewConnection(nullptr, &connection) != kCGErrorSuccess)
        cursorFailure("Could not create CGS connection!");
    int size = 0;
    // A negative size is refused too: converted to size_t it would ask the vector for an enormous
    // length.
    if (CGSGetGlobalCursorDataSize(connection, &size) != kCGErrorSuccess || size < 0) {
        CGSReleaseConnection(connection);
        cursorFailure("CGSGetGlobalCursorDataSize failed!");
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    CGSReleaseConnection(connection);
    if (CGSNewConnection(nullptr, &connection) != kCGErrorSuccess)
        cursorFailure("Could not create CGS connection!");

    // Passed by address, so the call can replace it with its own figure; size keeps the room
    // really allocated, for the limit on the copy below.
    int dataSize = size;
    int rowBytes = 0;
    CGRect rect = CGRectZero;
    CGPoint spot = CGPointZero;
    int depth = 0, components = 0, bitsPerComponent = 0;
    if (CGSGetGlobalCursorData(connection, bytes.data(), &dataSize, &rowBytes, &rect, &spot, &depth, &components,
                               &bitsPerComponent) != kCGErrorSuccess) {
        CGSReleaseConnection(connection);
        cursorFailure("CGSGetGlobalCursorData failed!");
    }
    if (dataSize == 0) {
        CGSReleaseConnection(connection);
        cursorFailure("CGSGetGlobalCursorData returned size 0! Cursor data is probably junk");
    }
    hotSpot = spot;
    // The pixels are copied as one block, so rows must follow each other without gaps. A cursor 16
    // pixels wide needs exactly 64 bytes per row; 80 is refused.
    if (static_cast<float>(rowBytes) != 4.0f * rect.size.width) {
        CGSReleaseConnection(connection);
        cursorFailure("The data returned from CGSGetGlobalCursorData has padded row bytes");
    }
    VyrImage* picture = new VyrImage(static_cast<unsigned>(rect.size.width), static_cast<unsigned>(rect.size.height),
                                     kCursorPixelFormat, kCursorBytesPerPixel, nullptr);
    // Never more than the picture holds nor than the call stored.
    size_t count = std::min(static_cast<size_t>(size), static_cast<size_t>(dataSize));
    // A 16 by 16 picture holds 1024 bytes, so of 4096 bytes stored only the first 1024 are copied.
    count = std::min(count, picture->byteCount());
    if (count > 0)
        std::memcpy(picture->pixels(), bytes.data(), count);
    CGSReleaseConnection(connection);
    keepImage(picture);
    return image;
}

// ---------------------------------------------------------------------------
// NSCursorCapture

VyrImage* NSCursorCapture::getCursorImage()
{
    PlatformDisplay::CursorPicture cursor;
    if (!PlatformDisplay::currentBackend()->currentCursor(cursor))
        return nullptr;
    VyrImage* picture = new VyrImage(cursor.width, cursor.height, kCursorPixelFormat, kCursorBytesPerPixel, nullptr);
    unsigned char* out = picture->pixels();
    for (unsigned row = 0; row < cursor.height; ++row)
        for (unsigned col = 0; col < cursor.width; ++col) {
            // Rows are rowWords apart, which can be more than the width: with 20 words per row,
            // row 2, column 3 is word 43. Words past the end of the data count as 0, a transparent
            // pixel.
            const size_t index = static_cast<size_t>(row) * cursor.rowWords + col;
            const uint32_t v = index < cursor.argb.size() ? cursor.argb[index] : 0;
            *out++ = static_cast<unsigned char>(v >> 24);
            *out++ = static_cast<unsigned char>(v >> 16);
            *out++ = static_cast<unsigned char>(v >> 8);
            *out++ = static_cast<unsigned char>(v);
        }
    // The cursor's own hot spot, so that it is drawn where it points.
    hotSpot = CGPointMake(static_cast<CGFloat>(cursor.hotX), static_cast<CGFloat>(cursor.hotY));
    keepImage(picture);
    return image;
}

// ---------------------------------------------------------------------------
// QDCursorCapture

VyrImage* QDCursorCapture::getCursorImage()
{
    PlatformDisplay::CursorPicture cursor;
    bool fetched = false;
    for (int attempt = 0; attempt < kMaxCursorFetches && !fetched; ++attempt)
        fetched = PlatformDisplay::currentBackend()->currentCursor(cursor);
    if (!fetched) {
        PlatformFoundation::SystemLog("tried to grab the cursor data %d times and failed!", kMaxCursorFetches);
        return nullptr;
    }
    hotSpot = CGPointMake(static_cast<CGFloat>(cursor.hotX), static_cast<CGFloat>(cursor.hotY));

    // The pixel map holds native 32-bit words (bytes B, G, R, A here); rows
    // are rowBytes apart.
    const size_t rowBytes = (static_cast<size_t>(cursor.rowWords) * 4) & 0x3FFF;
    const size_t width = cursor.width;
    const size_t height = cursor.height;
    // The mask above keeps 14 bits: 4096 words per row make 16384 bytes, which becomes 0, and any
    // width above 0 is then refused here. The second test keeps the loop below within cursor.argb.
    if (rowBytes < width * 4 || cursor.argb.size() * 4 < rowBytes * height) {
        PlatformFoundation::SystemLog("tried to grab the cursor data %d times and failed!", kMaxCursorFetches);
        return nullptr;
    }
    std::vector<unsigned char> pixMap(rowBytes * height);
    for (size_t i = 0; i < pixMap.size() / 4; ++i) {
        // The word 0xFF102030 is laid out as 30, 20, 10, FF.
        const uint32_t v = cursor.argb[i];
        pixMap[4 * i + 0] = static_cast<unsigned char>(v);
        pixMap[4 * i + 1] = static_cast<unsigned char>(v >> 8);
        pixMap[4 * i + 2] = static_cast<unsigned char>(v >> 16);
        pixMap[4 * i + 3] = static_cast<unsigned char>(v >> 24);
    }
    VyrImage* picture = new VyrImage(static_cast<unsigned>(width), static_cast<unsigned>(height), kCursorPixelFormat,
                                     kCursorBytesPerPixel, nullptr);
    // Drops the padding between rows: at width 16 and 80 bytes per row, the 64 bytes at offsets 0,
    // 80 and 160 go to 0, 64 and 128.
    for (size_t row = 0; row < height; ++row)
        std::memcpy(picture->pixels() + row * width * 4, pixMap.data() + row * rowBytes, width * 4);
    // Native words to bytes A, R, G, B.
    picture->swapBytes();
    keepImage(picture);
    return image;
}

}  // namespace VyrCapture
