#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct isal_zstream;

namespace VyrCapture {

// Deflate by igzip (ISA-L) at its level 2: on the coded screen rectangles it
// takes about a sixth of the time of zlib's level 1 for key-frame bands (for
// 10% more bytes) and under a quarter for changed rectangles (for 6% fewer).
// Its output is plain deflate, so the reader's zlib decodes it unchanged. One
// deflater is used by one thread at a time; its working memory (about
// 400 KiB) is kept for its life.
class IgzipDeflater {
public:
    IgzipDeflater();
    ~IgzipDeflater();
    IgzipDeflater(const IgzipDeflater&) = delete;
    IgzipDeflater& operator=(const IgzipDeflater&) = delete;

    // Raw deflate blocks of `length` bytes that end on a byte boundary with
    // no final block (a sync flush: an empty stored block closes them), so
    // that other blocks may follow them in one stream. `out` takes the blocks
    // and keeps its memory from call to call.
    void deflateBlocks(const unsigned char* data, size_t length, std::vector<unsigned char>* out);

    // One complete zlib stream of `length` bytes, written after `room` bytes
    // left free at the front of a new block; returns the block and, in
    // *streamLength, the stream's length.
    std::unique_ptr<unsigned char[]> deflateZlib(const unsigned char* data, size_t length, size_t room,
                                                 size_t* streamLength);

    // Bytes enough for any stream of `length` bytes: stored blocks at worst,
    // with their headers, a block header of codes and the zlib wrapping.
    static size_t bound(size_t length);

private:
    // On a stream just initialised: the level and its working memory, the
    // wrapping (IGZIP_DEFLATE, IGZIP_ZLIB), the flush, whether the input is
    // the stream's end, and the input.
    void setUp(const unsigned char* data, size_t length, uint16_t wrapping, uint16_t flush, uint16_t endOfStream);

    std::unique_ptr<isal_zstream> m_stream;
    std::vector<uint8_t> m_levelBuffer;
    std::vector<unsigned char> m_blocks;
};

}  // namespace VyrCapture
