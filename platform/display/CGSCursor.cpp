/*
 * Serves the backend's current cursor picture as bytes, through a connection token that carries no
 * state: any positive value passes, and releasing it changes nothing. A caller normally asks for
 * the size, allocates, then fetches the data. Both steps read the picture anew, so it can change
 * in between, and the fetch therefore checks the capacity again.
 */
#include "platform/display/CGSCursor.h"

#include <cstring>

#include "platform/display/DisplaySources.h"

using PlatformDisplay::currentBackend;
using PlatformDisplay::CursorPicture;

namespace {

bool validConnection(CGSConnectionID connection)
{
    return connection > 0;
}

}  // namespace

CGError CGSNewConnection(void*, CGSConnectionID* connection)
{
    if (!connection)
        return kCGErrorIllegalArgument;
    *connection = 0;
    // On failure the token stays 0, which validConnection() rejects in later calls.
    if (currentBackend()->displays().empty())
        return kCGErrorCannotComplete;
    *connection = 1;
    return kCGErrorSuccess;
}

CGError CGSReleaseConnection(CGSConnectionID connection)
{
    return validConnection(connection) ? kCGErrorSuccess : kCGErrorIllegalArgument;
}

int CGSCurrentCursorSeed()
{
    return currentBackend()->cursorSeed();
}

CGError CGSGetGlobalCursorDataSize(CGSConnectionID connection, int* size)
{
    if (!validConnection(connection) || !size)
        return kCGErrorIllegalArgument;
    CursorPicture picture;
    if (!currentBackend()->currentCursor(picture))
        return kCGErrorCannotComplete;
    *size = static_cast<int>(picture.rowWords * picture.height * 4);
    return kCGErrorSuccess;
}

CGError CGSGetGlobalCursorData(CGSConnectionID connection, unsigned char* data, int* size, int* rowBytes, CGRect* rect,
                               CGPoint* hotSpot, int* depth, int* components, int* bitsPerComponent)
{
    if (!validConnection(connection) || !data || !size || *size < 0)
        return kCGErrorIllegalArgument;
    CursorPicture picture;
    if (!currentBackend()->currentCursor(picture))
        return kCGErrorCannotComplete;
    // Row padding counts: a picture 30 wide and 10 high with rowWords 32 needs 32 * 10 * 4 = 1280
    // bytes. The check below also refuses a pixel vector shorter than its stated dimensions, which
    // the loop would read past.
    const size_t needed = static_cast<size_t>(picture.rowWords) * picture.height * 4;
    if (needed > static_cast<size_t>(*size) || picture.argb.size() * 4 < needed)
        return kCGErrorIllegalArgument;
    // Each word 0xAARRGGBB becomes the bytes A, R, G, B.
    for (size_t i = 0; i < needed / 4; ++i) {
        const uint32_t v = picture.argb[i];
        // Shifting instead of copying memory gives the same order on any host: 0x80402010 is
        // stored as 80 40 20 10.
        data[4 * i + 0] = static_cast<unsigned char>(v >> 24);
        data[4 * i + 1] = static_cast<unsigned char>(v >> 16);
        data[4 * i + 2] = static_cast<unsigned char>(v >> 8);
        data[4 * i + 3] = static_cast<unsigned char>(v);
    }
    *size = static_cast<int>(needed);
    // The remaining outputs are optional. The row distance comes from rowWords, not width, because
    // the padding words were copied too.
    if (rowBytes)
        *rowBytes = static_cast<int>(picture.rowWords * 4);
    if (rect)
        *rect = CGRectMake(0, 0, static_cast<CGFloat>(picture.width), static_cast<CGFloat>(picture.height));
    if (hotSpot)
        *hotSpot = CGPointMake(static_cast<CGFloat>(picture.hotX), static_cast<CGFloat>(picture.hotY));
    if (depth)
        *depth = 32;
    if (components)
        *components = 4;
    if (bitsPerComponent)
        *bitsPerComponent = 8;
    return kCGErrorSuccess;
}
