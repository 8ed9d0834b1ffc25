// Basic scalar types and result codes shared by the QuickTime layer.
//
// Widths follow the 32-bit platform the engine was designed for: `long` values
// that reach a file are 32 bits there, so the fixed-width forms are used here.
#pragma once

#include <cstdint>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint32_t FourCharCode;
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
enum : OSErr {
    noErr = 0,
    dskFulErr = -34,
    ioErr = -36,
    bdNamErr = -37,
    fnfErr = -43,
    wPrErr = -44,
    permErr = -54,
    paramErr = -50,
    wrPermErr = -61,
    memFullErr = -108,
    nilHandleErr = -109,
    dirNFErr = -120,
    invalidMovie = -2010,
    invalidTrack = -2009,
    invalidMedia = -2008,
    invalidDuration = -2014,
    invalidTime = -2015,
    badEditList = -2017,
    invalidSampleDescription = -2024,
    invalidSampleDescIndex = -2025,
    invalidRect = -2036,
    fileOffsetTooBigErr = -1001
};

// Builds a four-character code from its text, first character in the high byte.
constexpr OSType FOUR_CHAR_CODE(const char (&s)[5])
{
    return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
           OSType(uint8_t(s[3]));
}

struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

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
