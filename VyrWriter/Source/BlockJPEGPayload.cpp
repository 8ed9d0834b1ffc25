/*
 * Serialises the bytes that precede a block JPEG, low byte first whatever the host's byte order;
 * the JPEG itself must be placed behind them by the caller. writeHeader takes its length from
 * headerSize, so the two must change together.
 */
#include "VyrWriter/Source/BlockJPEGPayload.h"

#include <cstring>

#include "VyrWriter/Source/BlockMatrix.h"

namespace {

unsigned char* putLE32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
    return p + 4;
}

unsigned char* putMagic(unsigned char* p, const char* magic)
{
    std::memcpy(p, magic, 4);
    p[4] = 0;
    return p + 5;
}

}  // namespace

size_t BlockJPEGPayload::blockMatrixChunkSize(const BitMatrix& matrix)
{
    return 17 + size_t(matrix.bufferSizeInBytes());
}

size_t BlockJPEGPayload::headerSize(bool keyFrame, const BitMatrix& matrix)
{
    return 14 + (keyFrame ? 0 : blockMatrixChunkSize(matrix));
}

size_t BlockJPEGPayload::writeHeader(unsigned char* out, bool keyFrame, const BitMatrix& matrix, uint32_t jpegSize)
{
    const size_t header = headerSize(keyFrame, matrix);
    unsigned char* p = putMagic(out, "DRDT");
    // The length counts what follows magic, zero byte and length field, 9 bytes in all. A key
    // frame with a 100-byte JPEG stores 14 - 9 + 100 = 105: flag 1, size field 4, JPEG 100.
    p = putLE32(p, uint32_t(header - 9 + jpegSize));
    *p++ = keyFrame ? 0 : 1;
    if (!keyFrame) {
        p = putMagic(p, "BMTX");
        p = putLE32(p, uint32_t(matrix.columns()));
        p = putLE32(p, uint32_t(matrix.rows()));
        p = putLE32(p, uint32_t(matrix.bufferSizeInBytes()));
        std::memcpy(p, matrix.bits(), size_t(matrix.bufferSizeInBytes()));
        p += matrix.bufferSizeInBytes();
    }
    putLE32(p, jpegSize);
    return header + jpegSize;
}
