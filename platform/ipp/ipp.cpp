/*
 * Run-length coding of bytes and row-by-row copying of four-byte pixels. Both check pointers, then
 * sizes, before touching any data, and report through a status.
 */
#include <cstring>

#include "platform/ipp/ippdc.h"
#include "platform/ipp/ippi.h"

IppStatus ippsEncodeRLE_8u(const Ipp8u** ppSrc, int* pSrcLen, Ipp8u* pDst, int* pDstLen)
{
    if (!ppSrc || !*ppSrc || !pSrcLen || !pDst || !pDstLen)
        return ippStsNullPtrErr;
    if (*pSrcLen < 0 || *pDstLen < 0)
        return ippStsSizeErr;
    const Ipp8u* src = *ppSrc;
    int left = *pSrcLen;
    int written = 0;
    IppStatus status = ippStsNoErr;
    while (left > 0) {
        // Pairs are never split: a single free byte stays unused, and the source stops at the
        // start of a run.
        if (*pDstLen - written < 2) {
            status = ippStsDstSizeLessExpected;
            break;
        }
        // Runs stop at 255, the largest count a byte holds: 300 equal bytes become (255, b) and
        // (45, b).
        int n = 1;
        while (n < left && n < 255 && src[n] == src[0])
            ++n;
        pDst[written++] = Ipp8u(n);
        pDst[written++] = src[0];
        src += n;
        left -= n;
    }
    *ppSrc = src;
    *pSrcLen = left;
    *pDstLen = written;
    return status;
}

IppStatus ippiCopy_8u_C4R(const Ipp8u* pSrc, int srcStep, Ipp8u* pDst, int dstStep, IppiSize roi)
{
    if (!pSrc || !pDst)
        return ippStsNullPtrErr;
    if (roi.width <= 0 || roi.height <= 0)
        return ippStsSizeErr;
    const size_t rowBytes = size_t(roi.width) * 4;
    if (srcStep <= 0 || dstStep <= 0 || size_t(srcStep) < rowBytes || size_t(dstStep) < rowBytes)
        return ippStsStepErr;
    // Rows without padding on both sides form one block, so a single copy does.
    if (size_t(srcStep) == rowBytes && size_t(dstStep) == rowBytes) {
        std::memcpy(pDst, pSrc, rowBytes * size_t(roi.height));
        return ippStsNoErr;
    }
    for (int r = 0; r < roi.height; ++r)
        std::memcpy(pDst + size_t(r) * size_t(dstStep), pSrc + size_t(r) * size_t(srcStep), rowBytes);
    return ippStsNoErr;
}
