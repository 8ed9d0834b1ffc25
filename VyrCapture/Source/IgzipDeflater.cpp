#include "VyrCapture/Source/IgzipDeflater.h"

#include <isa-l/igzip_lib.h>

#include <string>

#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {

constexpr int kLevel = 2;

}  // namespace

IgzipDeflater::IgzipDeflater() : m_stream(new isal_zstream()), m_levelBuffer(ISAL_DEF_LVL2_DEFAULT) {}

IgzipDeflater::~IgzipDeflater() = default;

void IgzipDeflater::setUp(const unsigned char* data, size_t length, uint16_t wrapping, uint16_t flush,
                          uint16_t endOfStream)
{
    isal_zstream& s = *m_stream;
    s.level = kLevel;
    s.level_buf = m_levelBuffer.data();
    s.level_buf_size = uint32_t(m_levelBuffer.size());
    s.gzip_flag = wrapping;
    s.flush = flush;
    s.end_of_stream = endOfStream;
    s.next_in = const_cast<unsigned char*>(data);
    s.avail_in = uint32_t(length);
}

size_t IgzipDeflater::bound(size_t length)
{
    return length + 5 * (length / 65535 + 1) + ISAL_DEF_MAX_HDR_SIZE + 64;
}

void IgzipDeflater::deflateBlocks(const unsigned char* data, size_t length, std::vector<unsigned char>* out)
{
    if (bound(length) > UINT32_MAX)
        throw VyrException("deflate error: a piece of more than 4 GiB");
    isal_zstream& s = *m_stream;
    isal_deflate_init(&s);
    setUp(data, length, IGZIP_DEFLATE, SYNC_FLUSH, 0);
    // The blocks are made in a buffer kept for the deflater's life and then
    // copied to the piece's own bytes, which keep their memory (the same
    // piece of the key frame before): no fresh memory to clear and fault in
    // for every piece.
    if (m_blocks.size() < bound(length))
        m_blocks.resize(bound(length));
    for (;;) {
        s.next_out = m_blocks.data() + s.total_out;
        s.avail_out = uint32_t(m_blocks.size() - s.total_out);
        const int rc = isal_deflate(&s);
        if (rc != COMP_OK)
            throw VyrException("deflate error = " + std::to_string(rc));
        // Every byte is in and flushed when the input is used up and either
        // room is left or the deflater waits for a new block.
        if (s.avail_in == 0 && (s.avail_out > 0 || s.internal_state.state == ZSTATE_NEW_HDR))
            break;
        m_blocks.resize(m_blocks.size() * 2);
    }
    out->assign(m_blocks.data(), m_blocks.data() + s.total_out);
}

std::unique_ptr<unsigned char[]> IgzipDeflater::deflateZlib(const unsigned char* data, size_t length, size_t room,
                                                            size_t* streamLength)
{
    const size_t capacity = bound(length);
    if (capacity > UINT32_MAX)
        throw VyrException("deflate error: a rectangle of more than 4 GiB");
    std::unique_ptr<unsigned char[]> out(new unsigned char[room + capacity]);
    isal_zstream& s = *m_stream;
    isal_deflate_stateless_init(&s);
    setUp(data, length, IGZIP_ZLIB, NO_FLUSH, 1);
    s.next_out = out.get() + room;
    s.avail_out = uint32_t(capacity);
    const int rc = isal_deflate_stateless(&s);
    if (rc != COMP_OK)
        throw VyrException(rc == STATELESS_OVERFLOW ? std::string("deflate error: the output does not fit its bound")
                                                    : "deflate error = " + std::to_string(rc));
    *streamLength = s.total_out;
    return out;
}

}  // namespace VyrCapture
