#include "platform/swfkit/FBitmap.h"

#include <zlib.h>

#include <new>

size_t FDTDefineBitsLosslessBase::PaddedRowBytes(int format, int width)
{
    const size_t bytesPerPixel = format == 5 ? 4 : format == 4 ? 2 : 1;
    return (static_cast<size_t>(width) * bytesPerPixel + 3) / 4 * 4;
}

FDTDefineBitsLosslessBase::FDTDefineBitsLosslessBase(uint16_t code, int format, int width, int height,
                                                     int colourCount, const uint8_t* colourTable,
                                                     int colourEntrySize, const uint8_t* pixels)
    : code_(code), format_(format), width_(width), height_(height), colourCount_(colourCount)
{
    characterId_ = FObjCollection::Increment();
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
    compressed_.resize(size);
    const int rc = compress2(compressed_.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    if (rc == Z_MEM_ERROR) {
        throw std::bad_alloc();
    }
    compressed_.resize(rc == Z_OK ? size : 0);
    // The tag lives until the movie is written: it keeps only what it needs.
    compressed_.shrink_to_fit();
}

void FDTDefineBitsLosslessBase::WriteToSWFStream(FSWFStream* stream)
{
    // Bitmap tags always take the long header, which players expect of them.
    FWriteTag(
        stream, code_,
        [this](FSWFStream* body) {
            body->WriteWord(characterId_);
            body->WriteByte(static_cast<uint32_t>(format_));
            body->WriteWord(static_cast<uint32_t>(width_));
            body->WriteWord(static_cast<uint32_t>(height_));
            if (format_ == 3) {
                body->WriteByte(static_cast<uint32_t>(colourCount_ - 1));
            }
            body->WriteBytes(compressed_.data(), compressed_.size());
        },
        true);
}
