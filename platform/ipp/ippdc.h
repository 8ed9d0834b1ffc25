// Byte run-length coding of the image primitives layer.
#pragma once

#include "platform/ipp/ipptypes.h"

// Codes *pSrcLen bytes at *ppSrc as (count 1..255, byte) pairs into pDst,
// which holds *pDstLen bytes. On success *pDstLen is the coded length, *ppSrc
// has moved past the input and *pSrcLen is 0. When the output does not fit,
// returns ippStsDstSizeLessExpected with *ppSrc and *pSrcLen at the first byte
// not coded and *pDstLen the bytes written.
IppStatus ippsEncodeRLE_8u(const Ipp8u** ppSrc, int* pSrcLen, Ipp8u* pDst, int* pDstLen);
