// Masks of changed blocks and the block image of the block-JPEG frames.
//
// BitMatrix: one bit per (column, row); bit (x, y) is bit number
// x + y x columns, kept in byte number / 8 at bit position number mod 8 from
// the least significant bit.
//
// BlockMatrix: the mask of a frame's 16 x 16 (or 8 x 8) blocks, and the block
// image of its changed blocks: the blocks whose bits are set, in matrix order
// (block rows from the top, columns from the left), packed two to a block row
// of an image 32 pixels wide (rows of 128 bytes): block k at column k mod 2,
// block row k / 2. When the count is odd the right half of the last block row
// holds no block. Frames have 4-byte pixels, rows `width` pixels apart, and a
// width that is a multiple of the block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class BitMatrix {
public:
    // The bits start cleared.
    BitMatrix(int columns, int rows);
    BitMatrix(const BitMatrix&) = delete;
    BitMatrix& operator=(const BitMatrix&) = delete;

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    // (columns x rows + 7) / 8.
    int bufferSizeInBytes() const { return m_bytes; }
    const unsigned char* bits() const { return m_bits.get(); }

    void setBit(int x, int y) { m_bits[index(x, y) / 8] |= uint8_t(1u << (index(x, y) % 8)); }
    void clearBit(int x, int y) { m_bits[index(x, y) / 8] &= uint8_t(~(1u << (index(x, y) % 8))); }
    bool isBitSet(int x, int y) const { return (m_bits[index(x, y) / 8] >> (index(x, y) % 8)) & 1u; }
    // Every byte 0xFF (padding bits of the last byte too) or 0.
    void setAllBits();
    void clearMatrix();
    // Clears the bits of the last byte that stand for no (column, row).
    void clearPaddingBits();
    // Bits set among the columns x rows.
    int countSetBits() const;

private:
    size_t index(int x, int y) const { return size_t(x) + size_t(y) * size_t(m_columns); }

    int m_columns;
    int m_rows;
    int m_bytes;
    std::unique_ptr<unsigned char[]> m_bits;
};

class BlockMatrix {
public:
    BlockMatrix(int columns, int rows);

    BitMatrix& bits() { return m_matrix; }
    const BitMatrix& bits() const { return m_matrix; }

    // Blocks across the block image: 2.
    static int blockMaskImageNumXBlocks() { return 2; }
    // Bytes of a block image of `count` 16 x 16 blocks: 2 x ceil(count / 2)
    // blocks of 1024 bytes (an odd count still fills whole block rows).
    static size_t blockImageBytes(int count);

    // For every set bit: compares the 16 x 16 block of the two frames; an
    // equal block gets its bit cleared, a differing one of current goes into
    // the next place of the block image. Returns the blocks packed. height is
    // not used.
    int createBlockMaskImageWithFrames(unsigned char* blockImage, const unsigned char* current,
                                       const unsigned char* previous, int width, int height);
    // Clear the matrix, then set the bit of every differing block.
    void calculateFromImages16x16(const unsigned char* current, const unsigned char* previous, int width);
    void calculateFromImages8x8(const unsigned char* current, const unsigned char* previous, int width);
    // The same for 16 x 16 blocks, packing each differing block of current
    // into the block image; returns their count.
    int calculateFromImagesAndCreateTemporaryImage16x16(const unsigned char* current, const unsigned char* previous,
                                                        int width, unsigned char* blockImage);
    // The reading side: destination = previous (width x height pixels) with
    // the block image's blocks written, in packing order, at the set bits.
    void restoreImage16x16(unsigned char* destination, const unsigned char* previous, int width, int height,
                           const unsigned char* blockImage);
    // Makes the block image of the differing 16 x 16 blocks, codes it as a
    // JPEG (RGBA order) in jpegBuffer, and writes the matrix bytes and then
    // the JPEG to file; returns the bytes written. Throws VyrException when
    // the picture cannot be coded or written.
    int calculateFromImagesAndDoStuff16x16(const unsigned char* current, const unsigned char* previous, int width,
                                           unsigned char* jpegBuffer, int capacity, FILE* file, int sampling,
                                           int quality);
    // The same with 8 x 8 blocks packed one to a block row of an image 8
    // pixels wide.
    int calculateFromImagesAndDoStuff8x8(const unsigned char* current, const unsigned char* previous, int width,
                                         unsigned char* jpegBuffer, int capacity, FILE* file, int sampling,
                                         int quality);

private:
    int writeMatrixAndJPEG(unsigned char* image, int imageWidth, int imageHeight, int count, unsigned char* jpegBuffer,
                           int capacity, FILE* file, int sampling, int quality);

    BitMatrix m_matrix;
};
