// Basic value types shared by the platform layers: result codes, four-character
// codes and the 16-bit QuickDraw rectangle.
#pragma once

#include <cstdint>

typedef int16_t OSErr;
typedef int32_t OSStatus;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;
typedef unsigned char Boolean;

enum { noErr = 0 };

// The four-character code of the first four characters of text, the first in
// the most significant byte: FourCC("BGRA") == 0x42475241. The one way the tree
// writes such codes (pixel formats, codec types, atom and event names).
constexpr FourCharCode FourCC(const char* text)
{
    return (static_cast<uint32_t>(static_cast<unsigned char>(text[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(text[3]));
}

// QuickDraw rectangle: 16-bit edges, top-left origin.
struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
