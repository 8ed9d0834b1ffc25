/*
 * Finds the blocks in which two frames differ, records them as set bits and packs their pixels
 * into a narrow image for JPEG coding. Packing and restoring walk the bits in the same order, so
 * the k-th set bit and the k-th packed block belong together, and the matrix must not change
 * between the two. The DoStuff methods chain the whole path: compare, pack into a per-thread work
 * image, compress, write to a file. The comparisons visit as many blocks as the matrix has columns
 * and rows, so these must fit the frame at the block size used.
 */
#include "VyrWriter/Source/BlockMatrix.h"

#include <cstring>
#include <vector>

#include "VyrWriter/Source/BlockUtil.h"
#include "VyrWriter/Source/JPEGHelper.h"
#include "foundation/VyrException.h"

namespace {

constexpr int kBlockImageStride = 128;  // two 16-pixel blocks of 4-byte pixels
constexpr size_t kBlockBytes = 16 * 16 * 4;

// Where packed block k goes in the block image: block row k / 2, column k mod 2.
unsigned char* placeOf(unsigned char* blockImage, int k)
{
    // Block 5 lies in block row 2, right half: 2 x 16 x 128 + 64 = byte 4160.
    return blockImage + size_t(k / 2) * 16 * kBlockImageStride + size_t(k % 2) * 64;
}
const unsigned char* placeOf(const unsigned char* blockImage, int k)
{
    return blockImage + size_t(k / 2) * 16 * kBlockImageStride + size_t(k % 2) * 64;
}

// Walks the set bits of a matrix in matrix order.
template <class Visit> void forEachSetBit(const BitMatrix& m, Visit visit)
{
    const unsigned char* bits = m.bits();
    const size_t count = size_t(m.columns()) * size_t(m.rows());
    for (size_t byte = 0; byte * 8 < count; ++byte) {
        // Mostly unchanged frames give long runs of zero bytes, which are passed over eight blocks
        // at a time.
        if (bits[byte] == 0)
            continue;
        // The test against count keeps padding bits of the last byte from being visited. The byte
        // is read afresh for each bit, so visit may clear the bit it was called for without
        // upsetting the walk.
        for (size_t i = byte * 8; i < byte * 8 + 8 && i < count; ++i)
            if ((bits[byte] >> (i % 8)) & 1u)
                visit(int(i % size_t(m.columns())), int(i / size_t(m.columns())));
    }
}

// A work image per thread, for the operations that make a block image of
// their own.
std::vector<unsigned char>& workImage(size_t bytes)
{
    // The buffer grows but is not shrunk or cleared, so it still holds pixels of earlier calls.
    // The next call on the same thread reuses it and may move it; a pointer into it must not be
    // kept beyond the current operation.
    thread_local std::vector<unsigned char> image;
    if (image.size() < bytes)
        image.resize(bytes);
    return image;
}

}  // namespace

// ---- BitMatrix ----

BitMatrix::BitMatrix(int columns, int rows)
    : m_columns(columns > 0 ? columns : 0), m_rows(rows > 0 ? rows : 0),
      m_bytes(int((size_t(m_columns) * size_t(m_rows) + 7) / 8)), m_bits(new unsigned char[size_t(m_bytes) + 1]())
{
}

void BitMatrix::setAllBits()
{
    std::memset(m_bits.get(), 0xFF, size_t(m_bytes));
}

void BitMatrix::clearMatrix()
{
    std::memset(m_bits.get(), 0, size_t(m_bytes));
}

void BitMatrix::clearPaddingBits()
{
    const size_t used = size_t(m_columns) * size_t(m_rows);
    // With 10 bits in use, byte 1 is masked with (1 << 2) - 1 = 3, which keeps bits 8 and 9. A
    // multiple of 8 has no padding, and used / 8 would then point past the last matrix byte.
    if (used % 8 != 0)
        m_bits[used / 8] &= uint8_t((1u << (used % 8)) - 1);
}

int BitMatrix::countSetBits() const
{
    int count = 0;
    // Going through the walk leaves padding bits out, so the result is right even straight after
    // setAllBits.
    forEachSetBit(*this, [&](int, int) { ++count; });
    return count;
}

// ---- BlockMatrix ----

BlockMatrix::BlockMatrix(int columns, int rows) : m_matrix(columns, rows) {}

size_t BlockMatrix::blockImageBytes(int count)
{
    return count > 0 ? size_t((count + 1) / 2) * 2 * kBlockBytes : 0;
}

int BlockMatrix::createBlockMaskImageWithFrames(unsigned char* blockImage, const unsigned char* current,
                                                const unsigned char* previous, int width, int)
{
    int count = 0;
    forEachSetBit(m_matrix, [&](int bx, int by) {
        // The incoming bits are candidates: blocks whose bit is clear are not compared at all.
        // Equal candidates are dropped here, so on return the set bits match the packed blocks one
        // to one, as restoreImage16x16 requires.
        if (BlockUtil::blockEqual16x16(current, previous, width, bx, by)) {
            m_matrix.clearBit(bx, by);
            return;
        }
        BlockUtil::blockCopy16x16Direct(placeOf(blockImage, count), kBlockImageStride,
                                        BlockUtil::imagePointerWithBlockOffset(current, width, bx, by, 16), width * 4);
        ++count;
    });
    // Bits past the last block (setAllBits sets them) are cleared as well.
    m_matrix.clearPaddingBits();
    return count;
}

void BlockMatrix::calculateFromImages16x16(const unsigned char* current, const unsigned char* previous, int width)
{
    m_matrix.clearMatrix();
    for (int by = 0; by < m_matrix.rows(); ++by)
        for (int bx = 0; bx < m_matrix.columns(); ++bx)
            if (!BlockUtil::blockEqual16x16(current, previous, width, bx, by))
                m_matrix.setBit(bx, by);
}

void BlockMatrix::calculateFromImages8x8(const unsigned char* current, const unsigned char* previous, int width)
{
    m_matrix.clearMatrix();
    for (int by = 0; by < m_matrix.rows(); ++by)
        for (int bx = 0; bx < m_matrix.columns(); ++bx)
            if (!BlockUtil::blockEqual8x8(current, previous, width, bx, by))
                m_matrix.setBit(bx, by);
}

int BlockMatrix::calculateFromImagesAndCreateTemporaryImage16x16(const unsigned char* current,
                                                                 const unsigned char* previous, int width,
                                                                 unsigned char* blockImage)
{
    // setBit can only add bits, so marks left from an earlier frame would otherwise survive and
    // shift the pairing of bits and packed blocks.
    m_matrix.clearMatrix();
    int count = 0;
    for (int by = 0; by < m_matrix.rows(); ++by)
        for (int bx = 0; bx < m_matrix.columns(); ++bx) {
            if (BlockUtil::blockEqual16x16(current, previous, width, bx, by))
                continue;
            m_matrix.setBit(bx, by);
            // The place depends on count, the blocks packed so far, and not on the block's
            // position in the frame. The buffer must therefore hold blockImageBytes of the largest
            // possible count, that is, of the whole matrix.
            BlockUtil::blockCopy16x16Direct(placeOf(blockImage, count), kBlockImageStride,
                                            BlockUtil::imagePointerWithBlockOffset(current, width, bx, by, 16),
                                            width * 4);
            ++count;
        }
    return count;
}

void BlockMatrix::restoreImage16x16(unsigned char* destination, const unsigned char* previous, int width, int height,
                                    const unsigned char* blockImage)
{
    // Equal pointers mean an update in place: the unchanged blocks are already there and just the
    // marked ones are overwritten.
    if (destination != previous)
        std::memcpy(destination, previous, size_t(width) * size_t(height) * 4);
    int k = 0;
    // k advances once per set bit, repeating the numbering used when the blocks were packed.
    forEachSetBit(m_matrix, [&](int bx, int by) {
        BlockUtil::blockCopy16x16Direct(BlockUtil::imagePointerWithBlockOffset(destination, width, bx, by, 16),
                                        width * 4, placeOf(blockImage, k), kBlockImageStride);
        ++k;
    });
}

int BlockMatrix::writeMatrixAndJPEG(unsigned char* image, int imageWidth, int imageHeight, int count,
                                    unsigned char* jpegBuffer, int capacity, FILE* file, int sampling, int quality)
{
    // With no changed block the image has no rows to code, so the compressor is skipped and the
    // output consists of the matrix bytes alone.
    const int jpegSize =
        count > 0 ? JPEGHelper::compress(image, imageWidth, imageHeight, 8, jpegBuffer, capacity, sampling, quality)
                  : 0;
    const size_t matrixBytes = size_t(m_matrix.bufferSizeInBytes());
    // The matrix goes first and the JPEG is not attempted if that write falls short. A JPEG size
    // of 0 passes the second test, since fwrite then returns 0.
    if (std::fwrite(m_matrix.bits(), 1, matrixBytes, file) != matrixBytes ||
        std::fwrite(jpegBuffer, 1, size_t(jpegSize), file) != size_t(jpegSize))
        throw VyrException("BlockMatrix: the block picture cannot be written");
    return int(matrixBytes) + jpegSize;
}

int BlockMatrix::calculateFromImagesAndDoStuff16x16(const unsigned char* current, const unsigned char* previous,
                                                    int width, unsigned char* jpegBuffer, int capacity, FILE* file,
                                                    int sampling, int quality)
{
    const int blocks = m_matrix.columns() * m_matrix.rows();
    // The number of differing blocks is not known until the comparison has run, so the work image
    // is sized for the case that every block differs.
    unsigned char* image = workImage(blockImageBytes(blocks)).data();
    const int count = calculateFromImagesAndCreateTemporaryImage16x16(current, previous, width, image);
    // The height covers whole block rows: 5 blocks need 3 of them, 16 x 3 = 48 pixel rows.
    return writeMatrixAndJPEG(image, 32, 16 * ((count + 1) / 2), count, jpegBuffer, capacity, file, sampling, quality);
}

int BlockMatrix::calculateFromImagesAndDoStuff8x8(const unsigned char* current, const unsigned char* previous,
                                                  int width, unsigned char* jpegBuffer, int capacity, FILE* file,
                                                  int sampling, int quality)
{
    calculateFromImages8x8(current, previous, width);
    const int blocks = m_matrix.columns() * m_matrix.rows();
    unsigned char* image = workImage(size_t(blocks) * 8 * 8 * 4).data();
    int count = 0;
    forEachSetBit(m_matrix, [&](int bx, int by) {
        // A block takes 8 rows of 32 bytes, so block 3 starts at byte 768. As the image is one
        // block wide, the packed blocks simply follow one another.
        BlockUtil::blockCopy(image + size_t(count) * 8 * 32, current, width, bx, by);
        ++count;
    });
    return writeMatrixAndJPEG(image, 8, 8 * count, count, jpegBuffer, capacity, file, sampling, quality);
}
