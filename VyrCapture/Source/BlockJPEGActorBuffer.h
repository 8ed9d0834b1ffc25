#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VyrWriter/Source/BlockMatrix.h"
#include "foundation/VyrImage.h"

namespace VyrCapture {

class CaptureBuffer;

// Side of the square blocks of the block-JPEG pipeline, in pixels.
extern const int s_blockSize;

// A frame slot of an actor pipeline that is built around a capture buffer.
class ActorBufferInterface {
public:
    virtual ~ActorBufferInterface() = default;
    // Hands the capture buffer over to the caller; the slot keeps none.
    virtual CaptureBuffer* captureBuffer() = 0;
};

// One frame slot of the block-JPEG pipeline: the capture buffer the frame is
// grabbed into, the mask of its changed blocks, the block image that the
// JPEG worker codes (the whole padded frame for a key frame, the changed
// blocks packed two to a row for a delta frame) and the frame's payload.
//
// Frames are padded to whole blocks. The block image is sized for an even
// number of blocks: a delta frame packs its blocks two to a block row, so an
// odd block count with every block changed still fills a whole last row.
// The payload buffer holds any JPEG of up to jpegCapacity() bytes with the
// bytes in front of it.
class BlockJPEGActorBuffer : public ActorBufferInterface {
public:
    // A capture buffer of the format with 4 bytes per pixel and the given
    // parts (CaptureBuffer::kFramePart, kCursorPart).
    BlockJPEGActorBuffer(const tagVyrImageFormat* format, unsigned char parts);
    ~BlockJPEGActorBuffer() override;
    BlockJPEGActorBuffer(const BlockJPEGActorBuffer&) = delete;
    BlockJPEGActorBuffer& operator=(const BlockJPEGActorBuffer&) = delete;

    CaptureBuffer* captureBuffer() override;
    // The capture buffer, kept (null while it is handed out).
    CaptureBuffer* capture() const { return m_capture; }
    // Takes the capture buffer back (after captureBuffer()).
    void returnCaptureBuffer(CaptureBuffer* buffer);

    int paddedWidth() const { return m_paddedWidth; }
    int paddedHeight() const { return m_paddedHeight; }
    unsigned char* blockImage() const { return m_blockImage.get(); }
    size_t blockImageSize() const { return m_blockImageSize; }
    BlockMatrix& blockMatrix() { return m_matrix; }
    // Room for the JPEG: a whole padded frame of 4-byte pixels.
    size_t jpegCapacity() const { return m_jpegCapacity; }

    // The payload, lent out with the frame and taken back afterwards.
    unsigned char* takeOutput();
    void returnOutput(unsigned char* output);
    unsigned char* output() const { return m_output; }
    size_t outputCapacity() const { return m_outputCapacity; }

    uint32_t jpegSize = 0;
    uint32_t outputSize = 0;
    int dirtyBlockCount = 0;
    bool keyFrame = false;

private:
    CaptureBuffer* m_capture = nullptr;
    int m_paddedWidth;
    int m_paddedHeight;
    size_t m_blockImageSize;
    std::unique_ptr<unsigned char[]> m_blockImage;
    BlockMatrix m_matrix;
    size_t m_jpegCapacity;
    size_t m_outputCapacity;
    unsigned char* m_output = nullptr;
};

}  // namespace VyrCapture
