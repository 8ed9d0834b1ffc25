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

// Builds a four-character code from its four characters, first character in the
// most significant byte ('BGRA' style).
constexpr FourCharCode FourCC(char a, char b, char c, char d) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(d));
}

// QuickDraw rectangle: 16-bit edges, top-left origin.
struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
