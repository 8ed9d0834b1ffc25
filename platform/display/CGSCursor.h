// The window server's global cursor data, with the names the cursor capture
// calls. A connection is only a token here; the data comes from the layer's
// current backend (DisplaySources.h).
#pragma once

#include <cstdint>

#include "platform/display/DisplayTypes.h"

typedef int32_t CGSConnectionID;

// Fails (non-zero) when no display can be reached.
CGError CGSNewConnection(void* attributes, CGSConnectionID* connection);
CGError CGSReleaseConnection(CGSConnectionID connection);

// Changes whenever the cursor picture changes.
int CGSCurrentCursorSeed();

// Bytes needed for the current cursor picture.
CGError CGSGetGlobalCursorDataSize(CGSConnectionID connection, int* size);

// Fills data with the current cursor picture, 4 bytes per pixel in the order
// A, R, G, B, rows *rowBytes apart. On entry *size is the capacity of data; the
// call fails, storing nothing, when the picture needs more. On return *size is
// the number of bytes stored, rect the picture's size (origin 0, 0), hotSpot
// its hot spot, and depth, components and bitsPerComponent 32, 4 and 8.
CGError CGSGetGlobalCursorData(CGSConnectionID connection, unsigned char* data, int* size, int* rowBytes, CGRect* rect,
                               CGPoint* hotSpot, int* depth, int* components, int* bitsPerComponent);
