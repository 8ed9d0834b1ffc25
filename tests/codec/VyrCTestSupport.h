// Frames and reference conversions shared by the codec tests.
#pragma once

#include "codec/VyrC.h"

#include <cstdint>
#include <random>
#include <vector>

namespace vyrctest {

// One source layout the encoder accepts.
struct Layout {
    // Bits per source pixel. Above 8 it must be a multiple of 8, because srcBytes divides it: 16
    // gives 2 bytes, 24 gives 3 and 32 gives 4.
    int srcDepth;
    uint16_t depth;
    bool argb;       // 32-bit sources: alpha, red, green, blue in memory (swap)
    unsigned lossy;  // 0, kVyrCLossy555x3 or kVyrCLossy555x4

    int srcBytes() const { return srcDepth <= 8 ? 1 : srcDepth / 8; }
    // A depth of 24 still takes four bytes per decoded pixel, since expectedPixel puts a 0xFF byte
    // in front of the three colours.
    int dstBytes() const { return depth <= 8 ? 1 : depth == 16 ? 2 : 4; }
};

struct Frame {
    int width = 0;
    int height = 0;
    // Distance in bytes from one row to the next, padding included: width 5 at 3 bytes with
    // padding 2 gives 17.
    int rowBytes = 0;
    std::vector<uint8_t> bytes;

    // There is no bounds check, and size must be the bytes per pixel the frame was made with, or
    // the column offset lands inside another pixel.
    uint8_t* pixel(int x, int y, int size) { return bytes.data() + y * rowBytes + x * size; }
    const uint8_t* pixel(int x, int y, int size) const { return bytes.data() + y * rowBytes + x * size; }
};

inline Frame makeFrame(int width, int height, int bytesPerPixel, int padding = 0)
{
    Frame f;
    f.width = width;
    f.height = height;
    f.rowBytes = width * bytesPerPixel + padding;
    f.bytes.assign(size_t(f.rowBytes) * size_t(height), 0);
    return f;
}

inline uint16_t normalise16(uint16_t v, unsigned lossy)
{
    // System colours keep their exact value even in a lossy layout, so this test has to come
    // before the mask.
    if (lossy == 0 || IsSysColor16(v)) {
        return v;
    }
    // The masks keep the top three or top four bits of each 5-bit channel and clear bit 15: 0x7FFF
    // becomes 0x739C or 0x7BDE. If both flags were set, the three-bit mask would win.
    return v & ((lossy & kVyrCLossy555x3) ? 0x739C : 0x7BDE);
}

// The destination pixel the decoder must produce for a source pixel.
inline void expectedPixel(const Layout& l, const uint8_t* s, uint8_t* d)
{
    if (l.depth <= 8) {
        d[0] = s[0];
    } else if (l.depth == 16) {
        // 16-bit pixels are stored high byte first on both sides, so bytes 7F FF are masked as
        // 0x7FFF and written back as 73 9C in the three-bit mode.
        const uint16_t v = normalise16(uint16_t((s[0] << 8) | s[1]), l.lossy);
        d[0] = uint8_t(v >> 8);
        d[1] = uint8_t(v);
    } else if (l.depth == 24 && l.srcDepth == 24) {
        d[0] = 0xFF, d[1] = s[2], d[2] = s[1], d[3] = s[0];
    } else if (l.depth == 24) {
        if (l.argb) {
            // Depth 24 carries no alpha, so s[0] is replaced by 0xFF here, while the 32-bit
            // branches below keep the source alpha.
            d[0] = 0xFF, d[1] = s[1], d[2] = s[2], d[3] = s[3];
        } else {
            d[0] = 0xFF, d[1] = s[2], d[2] = s[1], d[3] = s[0];
        }
    } else if (l.argb) {
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3];
    } else {
        d[0] = s[3], d[1] = s[2], d[2] = s[1], d[3] = s[0];
    }
}

// The picture the decoder must produce from a source frame (bottom row of the
// picture last in memory; a flipped source holds it first).
inline Frame expectedPicture(const Layout& l, const Frame& src, bool flipped)
{
    // The result has no row padding even if src has some, so padding bytes stay out of the
    // comparison.
    Frame out = makeFrame(src.width, src.height, l.dstBytes());
    for (int y = 0; y < src.height; ++y) {
        const int sy = flipped ? src.height - 1 - y : y;
        for (int x = 0; x < src.width; ++x) {
            expectedPixel(l, src.pixel(x, sy, l.srcBytes()), out.pixel(x, y, l.dstBytes()));
        }
    }
    return out;
}

// A screen-like random frame: flat areas, runs, noise.
inline void paint(Frame& f, int bytesPerPixel, std::mt19937& rng)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 3);
    const int palette = 1 + std::uniform_int_distribution<int>(0, 5)(rng);
    std::vector<std::vector<uint8_t>> colours(size_t(palette), std::vector<uint8_t>(size_t(bytesPerPixel), 0));
    for (auto& c : colours) {
        for (auto& b : c) {
            b = uint8_t(byte(rng));
        }
    }
    for (int y = 0; y < f.height; ++y) {
        int x = 0;
        while (x < f.width) {
            // A run is 1 to 301 pixels long, cut at the row end. The minimum of 1 makes x advance
            // on each pass, so the loop ends.
            const int len = std::min(f.width - x, 1 + std::uniform_int_distribution<int>(0, 300)(rng));
            // One run in four on average is noise (k of 0); the others repeat one palette colour.
            const int k = kind(rng);
            const auto& c = colours[size_t(std::uniform_int_distribution<int>(0, palette - 1)(rng))];
            for (int i = 0; i < len; ++i, ++x) {
                uint8_t* p = f.pixel(x, y, bytesPerPixel);
                for (int b = 0; b < bytesPerPixel; ++b) {
                    p[b] = k == 0 ? uint8_t(byte(rng)) : c[size_t(b)];
                }
            }
        }
    }
}

// Changes a few rectangles of a frame, some by a single byte.
inline void touch(Frame& f, int bytesPerPixel, std::mt19937& rng, int changes)
{
    std::uniform_int_distribution<int> byte(0, 255);
    // An empty frame is left alone, because the distributions below would otherwise get an upper
    // bound of -1.
    for (int i = 0; i < changes && f.width > 0 && f.height > 0; ++i) {
        const int x0 = std::uniform_int_distribution<int>(0, f.width - 1)(rng);
        const int y0 = std::uniform_int_distribution<int>(0, f.height - 1)(rng);
        // x0 is at most width - 1, so at least one column remains and the rectangle stays inside
        // the frame.
        const int w = std::uniform_int_distribution<int>(1, std::max(1, std::min(f.width - x0, 40)))(rng);
        const int h = std::uniform_int_distribution<int>(1, std::max(1, std::min(f.height - y0, 5)))(rng);
        const bool single = byte(rng) < 96;
        const uint8_t v = uint8_t(byte(rng));
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                uint8_t* p = f.pixel(x, y, bytesPerPixel);
                if (single) {
                    // The XOR value lies between 1 and 255, so the chosen byte is sure to change.
                    // The fill below can leave a pixel as it was if it already held v.
                    p[byte(rng) % bytesPerPixel] ^= uint8_t(1 + byte(rng) % 255);
                } else {
                    for (int b = 0; b < bytesPerPixel; ++b) {
                        p[b] = v;
                    }
                }
            }
        }
    }
}

}  // namespace vyrctest
