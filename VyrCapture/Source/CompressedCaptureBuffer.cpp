/*
 * Owns the compressed bytes of a picture and, optionally, the capture buffer of its frame. Both
 * are raw pointers freed by the destructor, so the take methods null their member to pass
 * ownership out, and clone keeps its copies in unique_ptrs until the new object holds them.
 */
#include "VyrCapture/Source/CompressedCaptureBuffer.h"

#include <cstring>

#include "VyrCapture/Source/CaptureBuffer.h"

namespace VyrCapture {

CompressedCaptureBuffer::CompressedCaptureBuffer(CaptureBuffer* captureBuffer, uint32_t size, unsigned char* data,
                                                 bool keyFrame)
    : m_captureBuffer(captureBuffer), m_size(size), m_data(data), m_keyFrame(keyFrame)
{
}

CompressedCaptureBuffer::CompressedCaptureBuffer(std::unique_ptr<CaptureBuffer> captureBuffer, uint32_t size,
                                                 std::unique_ptr<unsigned char[]> data, bool keyFrame)
    : m_captureBuffer(captureBuffer.release()), m_size(size), m_data(data.release()), m_keyFrame(keyFrame)
{
}

CompressedCaptureBuffer::~CompressedCaptureBuffer()
{
    delete m_captureBuffer;
    delete[] m_data;
}

CompressedCaptureBuffer* CompressedCaptureBuffer::clone() const
{
    std::unique_ptr<CaptureBuffer> buffer(m_captureBuffer ? m_captureBuffer->clone() : nullptr);
    std::unique_ptr<unsigned char[]> bytes;
    // Without bytes, the copy gets a null pointer and size 0.
    if (m_data && m_size > 0) {
        bytes.reset(new unsigned char[m_size]);
        std::memcpy(bytes.get(), m_data, m_size);
    }
    // The size is taken before the bytes are handed over (the order in which
    // arguments are evaluated is not fixed).
    const uint32_t size = bytes ? m_size : 0;
    CompressedCaptureBuffer* copy = new CompressedCaptureBuffer(std::move(buffer), size, std::move(bytes), m_keyFrame);
    // Piece lengths describe the bytes, so they are copied only along with them.
    if (copy->m_size > 0)
        copy->m_pieces = m_pieces;
    return copy;
}

CaptureBuffer* CompressedCaptureBuffer::takeCaptureBuffer()
{
    CaptureBuffer* buffer = m_captureBuffer;
    m_captureBuffer = nullptr;
    return buffer;
}

unsigned char* CompressedCaptureBuffer::takeData()
{
    unsigned char* data = m_data;
    m_data = nullptr;
    m_size = 0;
    return data;
}

void CompressedCaptureBuffer::setData(unsigned char* data, uint32_t size)
{
    // The current pointer may be passed again with another size; freeing it then would leave
    // m_data dangling.
    if (data != m_data)
        delete[] m_data;
    m_data = data;
    m_size = size;
}

}  // namespace VyrCapture
