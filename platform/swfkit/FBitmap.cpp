#include "platform/swfkit/FBitmap.h"

#include <zlib.h>

#include <new>

namespace {

// Level 4 deflates a busy 1080p screen's changes several times faster than
// level 9 (lazy matching with long chains), for movies about a fifth larger:
// the writer then keeps up with the recording's frame rate.
constexpr int kCompressionLevel = 4;

}  // namespace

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
    const size_t pixelBytes = pixels != nullptr ? PaddedRowBytes(format, width) * static_cast<size_t>(height) : 0;
    // The table and the rows are deflated straight from where they are, as
    // one zlib stream; rows that are not given are zeros.
    std::vector<uint8_t> zeros(pixels == nullptr ? PaddedRowBytes(format, width) * static_cast<size_t>(height) : 0);
    const uint8_t* rows = pixels != nullptr ? pixels : zeros.data();
    const size_t rowBytes = pixels != nullptr ? pixelBytes : zeros.size();
    m_compressed.resize(compressBound(static_cast<uLong>(tableBytes + rowBytes)));
    z_stream stream{};
    if (deflateInit(&stream, kCompressionLevel) != Z_OK) {
        throw std::bad_alloc();
    }
    stream.next_out = m_compressed.data();
    stream.avail_out = static_cast<uInt>(m_compressed.size());
    int rc = Z_OK;
    if (tableBytes > 0) {
        stream.next_in = const_cast<Bytef*>(colourTable);
        stream.avail_in = static_cast<uInt>(tableBytes);
        rc = deflate(&stream, Z_NO_FLUSH);
    }
    if (rc == Z_OK) {
        stream.next_in = const_cast<Bytef*>(rows);
        stream.avail_in = static_cast<uInt>(rowBytes);
        rc = deflate(&stream, Z_FINISH);
    }
    m_compressed.resize(rc == Z_STREAM_END ? stream.total_out : 0);
    deflateEnd(&stream);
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
