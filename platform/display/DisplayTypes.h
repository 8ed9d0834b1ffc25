// Value types of the display layer: display ids, error codes and the
// screen-refresh callback, with the names the capture engine uses.
#pragma once

#include <cstdint>

#include "platform/foundation/CGGeometry.h"

typedef uint32_t CGDirectDisplayID;
typedef int32_t CGError;
typedef int32_t CGDisplayErr;
typedef uint32_t CGDisplayCount;

enum : CGError {
    kCGErrorSuccess = 0,
    kCGErrorFailure = 1000,
    kCGErrorIllegalArgument = 1001,
    kCGErrorCannotComplete = 1004,
};

// No display; also the answer of CGMainDisplayID when no display can be reached.
constexpr CGDirectDisplayID kCGNullDirectDisplay = 0;

// Receives the rectangles (global display coordinates: origin at the top-left
// corner of the main display, y growing downwards) that were redrawn.
typedef void (*CGScreenRefreshCallback)(uint32_t count, const CGRect* rects, void* info);
