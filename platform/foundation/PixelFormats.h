// Pixel format codes of packed 32-bit pixels, named once for the whole tree:
// the screen and cursor buffers, the movie writers, the codecs and the cameras
// all speak of pixels by these codes.
#pragma once

#include "platform/foundation/MacTypes.h"

enum : OSType {
    k32ARGBPixelFormat = 0x00000020,  // 32, the classic depth: bytes A, R, G, B
    k32BGRAPixelFormat = FourCC("BGRA"),
    k32RGBAPixelFormat = FourCC("RGBA"),
    k32ABGRPixelFormat = FourCC("ABGR"),
};
