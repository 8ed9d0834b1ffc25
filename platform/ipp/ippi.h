// Image copies of the image primitives layer.
#pragma once

#include "platform/ipp/ipptypes.h"

// Copies roi.height rows of roi.width four-byte pixels; steps are the row
// pitches in bytes.
IppStatus ippiCopy_8u_C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi);
