#include "platform/swfkit/FBitmap.h"

#include <zlib.h>

#include <new>

size_t FDTDefineBitsLosslessBase::PaddedRowBytes(int format, int width)
{
    const size_t bytesPerPixel = format == 5 ? 4 : format == 4 ? 2 : 1;
    return (static_cast<size_t>(width) * bytesPerPixel + 3) / 4 * 4;
}

FDTDefineBitsLosslessBase::FDTDefineBitsLosslessBase(uint16_t code, int format, int width, int height, int colourCount,
                                                     const uint8_t* colourTable, int colourEntrySize,
                                                     const uint8_t* pixels)
    : m_code(code), m_format(format), m_width(width), m_height(height), m_colourCount(colourCount)
{
    m_characterId = FObjCollection::Increment();
    const size_t tableBytes =
        format == 3 && colourTable != nullptr ? static_cast<size_t>(colourCount) * colourEntrySize : 0;
    const size_t pixelBytes = PaddedRowBytes(format, width) * static_cast<size_t>(height);
    std::vector<uint8_t> raw(tableBytes + pixelBytes);
    if (tableBytes > 0) {
        std::copy(colourTable, colourTable + tableBytes, raw.begin());
    }
    if (pixels != nullptr) {
        std::copy(pixels, pixels + pixelBytes, raw.begin() + static_cast<std::ptrdiff_t>(tableBytes));
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    m_compressed.resize(size);
    const int rc = compress2(m_compressed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    m_compressed.resize(rc == Z_OK ? size : 0);
    // The tag lives until the movie is written: it keeps only what it needs.
    m_compressed.shrink_to_fit();
}

void FDTDefineBitsLosslessBase::WriteToSWFStream(FSWFStream* stream)
{
    // Bitmap tags always take the long header, which players expect of them.
    FWriteTag(
        stream, m_code,
        [this](FSWFStream* body) {
            body->WriteWord(m_characterId);
            body->WriteByte(static_cast<uint32_t>(m_format));
            body->WriteWord(static_cast<uint32_t>(m_width));
            body->WriteWord(static_cast<uint32_t>(m_height));
            if (m_format == 3) {
                body->WriteByte(static_cast<uint32_t>(m_colourCount - 1));
            }
            body->WriteBytes(m_compressed.data(), m_compressed.size());
        },
        true);
}
