#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace VyrCapture {

class CaptureBuffer;

// The compressed form of one frame (with its capture buffer) or of one
// rectangle of a frame (without).
class CompressedCaptureBuffer {
public:
    // Takes over the capture buffer and the bytes (allocated with new[]).
    CompressedCaptureBuffer(CaptureBuffer* captureBuffer, uint32_t size, unsigned char* data, bool keyFrame);
    CompressedCaptureBuffer(std::unique_ptr<CaptureBuffer> captureBuffer, uint32_t size,
                            std::unique_ptr<unsigned char[]> data, bool keyFrame);
    ~CompressedCaptureBuffer();
    CompressedCaptureBuffer(const CompressedCaptureBuffer&) = delete;
    CompressedCaptureBuffer& operator=(const CompressedCaptureBuffer&) = delete;

    // A deep copy: the capture buffer through its clone, the bytes copied.
    CompressedCaptureBuffer* clone() const;

    CaptureBuffer* captureBuffer() const { return m_captureBuffer; }
    // Hands the capture buffer over to the caller.
    CaptureBuffer* takeCaptureBuffer();
    uint32_t size() const { return m_size; }
    unsigned char* data() const { return m_data; }
    bool isKeyFrame() const { return m_keyFrame; }
    // Hands the bytes over to the caller; none are left.
    unsigned char* takeData();
    // Replaces the bytes (taking over the new ones, freeing the old).
    void setData(unsigned char* data, uint32_t size);
    // Lengths of consecutive pieces of the bytes that can each be deflated on
    // their own (the bands of rows of a key frame); empty when the bytes are
    // one piece.
    const std::vector<uint32_t>& pieces() const { return m_pieces; }
    void setPieces(std::vector<uint32_t> pieces) { m_pieces = std::move(pieces); }

private:
    CaptureBuffer* m_captureBuffer;
    uint32_t m_size;
    unsigned char* m_data;
    bool m_keyFrame;
    std::vector<uint32_t> m_pieces;
};

}  // namespace VyrCapture
