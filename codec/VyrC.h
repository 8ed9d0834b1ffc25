// The 'vyrc' screen codec bitstream: a run-length code over the rows of a frame,
// bottom row first, with runs, literal stretches and skips over pixels that did
// not change since the previous frame.
//
// Codes (each starts with a count byte; bpp = bytes per stream pixel):
//   n (1..255), pixel          n copies of the pixel
//   0, 0                       end of line: start of the next row up
//   0, 1                       end of bitmap
//   0, 2, dx, dy               move dx pixels right and dy rows up
//   0, n (3..255), n pixels    literal pixels; for 8-bit streams one pad byte
//                              follows an odd count so codes stay at even offsets
//
// Stream pixels: 8 bits or less one byte (palette index); 16 bits the RGB555
// value low byte first; 24 bits blue, green, red; 32 bits blue, green, red,
// alpha.
#pragma once

#include <cstdint>

extern "C" {

// What the encoder is told about a frame.
struct VyrCFrameParams {
    int srcDepth;     // bits per pixel of the source frames (8, 16, 24 or 32)
    int width;        // pixels per row
    int height;       // rows
    int16_t flipped;  // nonzero: the source holds the picture's bottom row first
    uint16_t depth;   // bits per pixel of the stream (8 or less, 16, 24, 32)
};

// What the decoder is told about a frame.
struct VyrCDecodeParams {
    int dataSize;  // the frame's stored size
    int width;
    int height;
    int16_t unused;
    uint16_t depth;  // bits per pixel of the stream
};

// Encoder flags.
enum : unsigned int {
    kVyrCLiteralsOnly = 1u,  // code every stretch as literals, never as runs
    kVyrCLossy555x3 = 4u,    // 16-bit: keep 3 bits of each channel (mask 0x739C)
    kVyrCLossy555x4 = 8u,    // 16-bit: keep 4 bits of each channel (mask 0x7BDE)
};

// Results of VyrC_Decode.
enum : int {
    kVyrCDecodeDone = 0,       // decoded, or stopped at an incomplete code
    kVyrCDecodeRejected = -1,  // a code would write outside the picture, or the
                               // parameters are unusable; nothing was written
};

// The 20 RGB555 system colours that the lossy 16-bit modes keep exactly.
extern const uint16_t sysPalette[20];

// 1 when the 16-bit value is one of the system colours, else 0.
int IsSysColor16(uint16_t pixel);

// Encodes `current` (a key frame when `previous` is null, otherwise a difference
// frame against `previous`, same layout and stride `rowBytes`) into `out`.
// Returns the stream length, -1 when the stream grew beyond `maxSize` (checked
// after whole rows; 0 means no limit) or would not fit in `outCapacity` bytes,
// and 0 for an unsupported depth or unusable parameters. `swap` nonzero says
// that 32-bit source pixels are alpha, red, green, blue in memory and must be
// reversed; without it they are blue, green, red, alpha. The output buffer is
// never written beyond `outCapacity`.
int VyrC_Encode(const VyrCFrameParams* params, const uint8_t* previous, const uint8_t* current, uint8_t* out,
                unsigned int flags, unsigned int maxSize, int rowBytes, int swap, unsigned int outCapacity);

// Deflates the whole of `source` in one call. On entry *destLength is the
// capacity of `dest`, on success the compressed length. Returns 0 or a zlib
// error code (Z_BUF_ERROR when the output did not fit).
int compressVyr(uint8_t* dest, int* destLength, const uint8_t* source, int sourceLength, int level, int strategy);

// Decodes `length` bytes of code into the destination whose first row in
// memory starts at `destBase` with stride `rowBytes`; the picture's bottom row
// is the last row in memory. Destination pixels: 8 bits or less the stream
// byte; 16 bits big-endian RGB555; 24 and 32 bits 32-bit ARGB (alpha, red,
// green, blue in memory; alpha 255 for 24-bit streams). The code is untrusted:
// it is checked whole before anything is written.
int VyrC_Decode(const VyrCDecodeParams* params, uint8_t* destBase, const uint8_t* data, int rowBytes,
                unsigned int length);

}  // extern "C"
