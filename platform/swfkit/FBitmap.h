// Lossless bitmaps: DefineBitsLossless (tag 20: colour-mapped, 15-bit or
// 24-bit pixels) and DefineBitsLossless2 (tag 36: the same with alpha). The
// pixel rows and colour table are zlib-compressed (level 4) when the tag is
// made; it then keeps only the compressed data.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/swfkit/FObj.h"

class FDTDefineBitsLosslessBase : public FDT {
public:
    // format: 3 colour-mapped (8 bits), 4 15-bit, 5 32-bit pixels. `pixels`
    // holds height rows of width x bytes per pixel bytes, each row padded to a
    // multiple of 4 bytes, top row first, in the SWF byte order. The colour
    // table (format 3 only) has colourCount entries of 3 (RGB) or 4 (RGBA)
    // bytes. Takes the next character id.
    FDTDefineBitsLosslessBase(uint16_t code, int format, int width, int height, int colourCount,
                              const uint8_t* colourTable, int colourEntrySize, const uint8_t* pixels);
    void WriteToSWFStream(FSWFStream* stream) override;

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    size_t CompressedSize() const { return m_compressed.size(); }
    // The row size in bytes of a format at a width, padded to 4 bytes.
    static size_t PaddedRowBytes(int format, int width);

private:
    uint16_t m_code;
    int m_format, m_width, m_height, m_colourCount;
    std::vector<uint8_t> m_compressed;
};

class FDTDefineBitsLossless : public FDTDefineBitsLosslessBase {
public:
    FDTDefineBitsLossless(int format, int width, int height, int colourCount, const FRGB* colourTable,
                          const uint8_t* pixels)
        : FDTDefineBitsLosslessBase(kTagDefineBitsLossless, format, width, height, colourCount,
                                    reinterpret_cast<const uint8_t*>(colourTable), 3, pixels)
    {
    }
};

class FDTDefineBitsLossless2 : public FDTDefineBitsLosslessBase {
public:
    FDTDefineBitsLossless2(int format, int width, int height, int colourCount, const FRGBA* colourTable,
                           const uint8_t* pixels)
        : FDTDefineBitsLosslessBase(kTagDefineBitsLossless2, format, width, height, colourCount,
                                    reinterpret_cast<const uint8_t*>(colourTable), 4, pixels)
    {
    }
};
