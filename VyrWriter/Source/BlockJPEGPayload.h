// The payload of a block-JPEG sample (compression type 5): one dirty-rect
// data chunk, little-endian, without alignment:
//   "DRDT", 0, 32-bit length L of the rest,
//   delta flag (1 delta frame, 0 key frame),
//   delta frames only: the block-matrix chunk
//     "BMTX", 0, 32-bit columns, 32-bit rows, 32-bit byte count B, B bytes of bits,
//   32-bit JPEG size J, J bytes of JPEG.
// A key frame's JPEG is the whole frame padded to whole blocks; a delta
// frame's is the block image of its changed blocks (BlockMatrix.h).
#pragma once

#include <cstddef>
#include <cstdint>

class BitMatrix;

class BlockJPEGPayload {
public:
    // 17 + B.
    static size_t blockMatrixChunkSize(const BitMatrix& matrix);
    // The bytes in front of the JPEG: 14, plus the block-matrix chunk for a
    // delta frame.
    static size_t headerSize(bool keyFrame, const BitMatrix& matrix);
    // Writes the bytes in front of a JPEG of jpegSize bytes that lies at
    // out + headerSize(keyFrame, matrix); returns the payload's size.
    static size_t writeHeader(unsigned char* out, bool keyFrame, const BitMatrix& matrix, uint32_t jpegSize);
};
