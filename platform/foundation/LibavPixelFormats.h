// The libav pixel format of each packed 32-bit pixel format code, for the
// layers that hand pixels to libswscale and libavcodec (the compression
// sessions and the cameras). Header only: its users link libav themselves.
#pragma once

#include "platform/foundation/PixelFormats.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

// AV_PIX_FMT_NONE for a code that is not one of the packed 32-bit formats.
inline AVPixelFormat avPixelFormatOf(OSType pixelFormat)
{
    switch (pixelFormat) {
    case k32ARGBPixelFormat:
        return AV_PIX_FMT_ARGB;
    case k32BGRAPixelFormat:
        return AV_PIX_FMT_BGRA;
    case k32RGBAPixelFormat:
        return AV_PIX_FMT_RGBA;
    case k32ABGRPixelFormat:
        return AV_PIX_FMT_ABGR;
    default:
        return AV_PIX_FMT_NONE;
    }
}
