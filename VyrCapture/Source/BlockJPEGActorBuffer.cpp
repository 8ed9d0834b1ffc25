/*
 * Owns a capture buffer and an output array, sized from the picture format, and lends each out by
 * pointer. Taking one leaves null here, so the taker owns it until it is handed back; the
 * destructor frees what is held then.
 */
#include "VyrCapture/Source/BlockJPEGActorBuffer.h"

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrWriter/Source/BlockJPEGPayload.h"

namespace VyrCapture {

const int s_blockSize = 16;

namespace {

int padded(uint32_t pixels)
{
    // Rounds up to whole blocks: 1080 gives 1095 / 16 = 68 blocks, so 1088; 1920 stays 1920.
    return int((pixels + uint32_t(s_blockSize) - 1) / uint32_t(s_blockSize)) * s_blockSize;
}

}  // namespace

BlockJPEGActorBuffer::BlockJPEGActorBuffer(const tagVyrImageFormat* format, unsigned char parts)
    : m_paddedWidth(padded(format->width)), m_paddedHeight(padded(format->height)),
      m_blockImageSize(BlockMatrix::blockImageBytes(m_paddedWidth / s_blockSize * (m_paddedHeight / s_blockSize))),
      m_blockImage(new unsigned char[m_blockImageSize > 0 ? m_blockImageSize : 1]()),
      m_matrix(m_paddedWidth / s_blockSize, m_paddedHeight / s_blockSize),
      m_jpegCapacity(size_t(m_paddedWidth) * size_t(m_paddedHeight) * 4)
{
    m_outputCapacity = BlockJPEGPayload::headerSize(false, m_matrix.bits()) + m_jpegCapacity;
    m_output = new unsigned char[m_outputCapacity];
    tagVyrImageFormat bufferFormat = *format;
    // The copy keeps the unpadded width and height; only the pixel size is forced.
    bufferFormat.bytesPerPixel = 4;
    m_capture = new CaptureBuffer(&bufferFormat, parts);
}

BlockJPEGActorBuffer::~BlockJPEGActorBuffer()
{
    delete m_capture;
    delete[] m_output;
}

CaptureBuffer* BlockJPEGActorBuffer::captureBuffer()
{
    CaptureBuffer* buffer = m_capture;
    m_capture = nullptr;
    return buffer;
}

void BlockJPEGActorBuffer::returnCaptureBuffer(CaptureBuffer* buffer)
{
    // Handing back the pointer already held must not free it.
    if (buffer != m_capture)
        delete m_capture;
    m_capture = buffer;
}

unsigned char* BlockJPEGActorBuffer::takeOutput()
{
    unsigned char* output = m_output;
    m_output = nullptr;
    return output;
}

void BlockJPEGActorBuffer::returnOutput(unsigned char* output)
{
    // A replacement must come from new[], as delete[] frees it later.
    if (output != m_output)
        delete[] m_output;
    m_output = output;
}

}  // namespace VyrCapture
