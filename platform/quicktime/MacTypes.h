// Basic scalar types and result codes shared by the QuickTime layer, beside
// those of platform/foundation/MacTypes.h (OSErr, OSType, Rect, noErr, ...).
//
// Widths follow the 32-bit platform the engine was designed for: `long` values
// that reach a file are 32 bits there, so the fixed-width forms are used here.
#pragma once

#include "platform/foundation/MacTypes.h"

#include <cstdint>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

typedef int32_t Fixed;
typedef uint32_t UnsignedFixed;
typedef unsigned long ByteCount;
typedef unsigned long ItemCount;
typedef int16_t ScriptCode;
typedef unsigned char Str255[256];
typedef const unsigned char* ConstStr255Param;

typedef char* Ptr;
typedef Ptr* Handle;

// Result codes the layer returns.
constexpr OSErr dskFulErr = -34;
constexpr OSErr ioErr = -36;
constexpr OSErr bdNamErr = -37;
constexpr OSErr fnfErr = -43;
constexpr OSErr wPrErr = -44;
constexpr OSErr permErr = -54;
constexpr OSErr paramErr = -50;
constexpr OSErr wrPermErr = -61;
constexpr OSErr memFullErr = -108;
constexpr OSErr nilHandleErr = -109;
constexpr OSErr dirNFErr = -120;
constexpr OSErr invalidMovie = -2010;
constexpr OSErr invalidTrack = -2009;
constexpr OSErr invalidMedia = -2008;
constexpr OSErr invalidDuration = -2014;
constexpr OSErr invalidTime = -2015;
constexpr OSErr badEditList = -2017;
constexpr OSErr invalidSampleDescription = -2024;
constexpr OSErr invalidSampleDescIndex = -2025;
constexpr OSErr invalidRect = -2036;
constexpr OSErr fileOffsetTooBigErr = -1001;

struct RGBColor {
    uint16_t red;
    uint16_t green;
    uint16_t blue;
};

// 16.16 fixed point helpers.
constexpr Fixed fixed1 = 0x00010000;
constexpr Fixed Long2Fix(int32_t v)
{
    return Fixed(uint32_t(v) << 16);
}
constexpr int32_t Fix2Long(Fixed f)
{
    return f >> 16;
}
