// Basic types of the image primitives layer.
#pragma once

#include <cstdint>

typedef uint8_t Ipp8u;
typedef int IppStatus;

enum {
    ippStsNoErr = 0,
    ippStsSizeErr = -6,
    ippStsNullPtrErr = -8,
    ippStsStepErr = -14,
    ippStsDstSizeLessExpected = 33,
};

struct IppiSize {
    int width;
    int height;
};
