#include "VyrCapture/Source/RLEActor.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MappedPages.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "VyrWriter/Source/CompressionStrategy.h"
#include "VyrWriter/Source/DeltaRLE.h"
#include "foundation/Thread.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {
constexpr uint32_t kPixelFormat32 = 32;
}

RLEActor::RLEActor(tagVyrImageFormat* format, long keyFrameRate, float dataRatio)
    : m_reference(format), m_decider(int(keyFrameRate), dataRatio, int(format->width), int(format->height)),
      m_mask(format->pixelFormat == kPixelFormat32 ? 0xFFFFFF00u : 0x00FFFFFFu)
{
    setName("rle");
    // Held by its owner, never released through a count.
    m_reference.retain();
}

RLEActor::~RLEActor()
{
    stopThread();
}

void RLEActor::init()
{
    Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenRLEThread());
    // The reference frame is written whole by the first key frame: its pages
    // are mapped in now, while the recorder prepares.
    mapPagesIn(m_reference.pixels(), size_t(m_reference.bytesPerRow()) * m_reference.height());
    // So is the scratch block a whole-frame rectangle is coded into.
    m_scratch.resize(
        DeltaRLE::maxStreamLength(int(m_reference.width()), int(m_reference.height()), DeltaRLE::valueBytes(m_mask)));
}

void RLEActor::quit()
{
    emit(quitCode);
}

void RLEActor::handleMessage(Vantrel::Message* message)
{
    if (message->code != rleFrameCode)
        return;
    Vantrel::unique_ptr<CaptureBuffer> buffer = message->data<CaptureBuffer>();
    if (!buffer)
        return;
    bool keyFrame = false;
    try {
        // A slot that holds no frame of the stretch leaves the reference as
        // it is: the next frame is coded against what the movie shows.
        if (!buffer->afterStretch)
            codeFrame(buffer.get(), &keyFrame);
    } catch (const std::exception& e) {
        reportActorFailure(m_errorSink, name(), e.what());
    } catch (...) {
        reportActorFailure(m_errorSink, name(), "unknown error while coding a frame");
    }
    // The frame end always goes on, so that the buffer comes home.
    emit(rleFrameEndCode, new CompressedCaptureBuffer(buffer.release(), 0, nullptr, keyFrame));
}

void RLEActor::codeFrame(CaptureBuffer* buffer, bool* keyFrame)
{
    FrameBuffer* frame = buffer->frameBuffer;
    if (!frame)
        return;
    if (frame->width() != m_reference.width() || frame->height() != m_reference.height() ||
        frame->bytesPerPixel() != 4 || m_reference.bytesPerPixel() != 4)
        throw VyrException("rle actor: the grabbed frame does not match the recorded region");
    // A frame grabbed in place is read where the grab left it; its pixel
    // bytes are the stored ones under the blue-green-red mask only.
    if (frame->grabbedRows() && m_mask != 0x00FFFFFFu)
        throw VyrException("rle actor: a frame grabbed in place needs the blue, green, red byte order");
    std::vector<CGRect> rects = frame->getDirtyRects();
    const bool key = m_decider.nextFrameIsKeyFrame(rects.data(), int(rects.size()));
    *keyFrame = key;
    long long total = 0;
    if (key) {
        copyRects(frame, rects);
        total += codeKeyFrame();
    } else {
        // Each rectangle brings the reference up to date as it is coded:
        // only the changed stretches are copied into it.
        for (const CGRect& rect : rects)
            total += codeDeltaRect(frame, rect);
    }
    m_decider.encodedFrame(key, total > INT32_MAX ? INT32_MAX : int(total));
}

int RLEActor::codeDeltaRect(const FrameBuffer* frame, const CGRect& rect)
{
    // Rectangles are clipped to the frame (as the writer stores them), so the
    // codec never reads outside the images.
    const tagVyrRect r = VyDRClipRect(rect, frame->width(), frame->height());
    const size_t capacity = DeltaRLE::maxStreamLength(r.width, r.height, DeltaRLE::valueBytes(m_mask));
    // Coded into a scratch block kept between frames (the bound of a whole
    // screen is megabytes, of which a delta uses little) and handed on in a
    // block of the coded length.
    if (m_scratch.size() < capacity)
        m_scratch.resize(capacity);
    const int length =
        DeltaRLE::compress32UpdatingFrom(m_reference.pixels(), frame->rows(), frame->rowPitch(), int(frame->width()),
                                         r.x, r.y, r.width, r.height, m_scratch.data(), m_mask);
    std::unique_ptr<unsigned char[]> out(new unsigned char[length > 0 ? size_t(length) : 1]);
    std::memcpy(out.get(), m_scratch.data(), size_t(length));
    emit(rleRectCode, new CompressedCaptureBuffer(nullptr, uint32_t(length), out.release(), false));
    return length;
}

int RLEActor::keyFrameBandRows(uint32_t width)
{
    const uint32_t bytesPerRow = std::max<uint32_t>(width, 1) * 4;
    return int(std::max<uint32_t>(16, (65536 + bytesPerRow - 1) / bytesPerRow));
}

int RLEActor::codeKeyFrame()
{
    // The stream of the whole frame is its rows joined by end-of-line codes
    // and closed by the end-of-picture code. Coding it band by band gives the
    // same bytes: each band's stream ends in an end-of-picture code, which
    // becomes the end of line before the next band. A piece is a band's rows
    // with the end of line in front of them (none for the first band; the
    // last also holds the end of picture), so a band that has not changed
    // gives the same piece.
    const int width = int(m_reference.width());
    const int height = int(m_reference.height());
    const int bandRows = keyFrameBandRows(m_reference.width());
    const int valueBytes = DeltaRLE::valueBytes(m_mask);
    size_t capacity = 0;
    for (int y = 0; y < height; y += bandRows)
        capacity += DeltaRLE::maxStreamLength(width, std::min(bandRows, height - y), valueBytes);
    std::unique_ptr<unsigned char[]> out(new unsigned char[std::max<size_t>(capacity, 2)]);
    std::vector<uint32_t> pieces;
    size_t length = 0, pieceStart = 0;
    for (int y = 0; y < height; y += bandRows) {
        if (length > 0) {
            // The previous band's end of picture becomes an end of line, which
            // opens this band's piece.
            out[length - 1] = 0;
            pieces.push_back(uint32_t(length - 2 - pieceStart));
            pieceStart = length - 2;
        }
        length += size_t(DeltaRLE::compress32(nullptr, m_reference.pixels(), width, height, 0, y, width,
                                              std::min(bandRows, height - y), out.get() + length, m_mask));
    }
    if (length == 0)
        length =
            size_t(DeltaRLE::compress32(nullptr, m_reference.pixels(), width, height, 0, 0, 0, 0, out.get(), m_mask));
    pieces.push_back(uint32_t(length - pieceStart));
    CompressedCaptureBuffer* coded = new CompressedCaptureBuffer(nullptr, uint32_t(length), out.release(), true);
    if (pieces.size() > 1)
        coded->setPieces(std::move(pieces));
    emit(rleRectCode, coded);
    return int(length);
}

void RLEActor::copyRects(const FrameBuffer* source, const std::vector<CGRect>& rects)
{
    const uint32_t width = m_reference.width();
    const uint32_t height = m_reference.height();
    const size_t rowBytes = m_reference.bytesPerRow();
    if (rects.size() == 1 && !source->grabbedRows()) {
        const tagVyrRect r = VyDRClipRect(rects[0], width, height);
        if (r.x == 0 && r.y == 0 && uint32_t(r.width) == width && uint32_t(r.height) == height) {
            std::memcpy(m_reference.pixels(), source->pixels(), m_reference.byteCount());
            return;
        }
    }
    // Row by row in stored order, from where the frame's rows are.
    const unsigned char* rows = source->rows();
    const ptrdiff_t pitch = source->rowPitch();
    for (const CGRect& rect : rects) {
        const tagVyrRect r = VyDRClipRect(rect, width, height);
        const size_t bytes = size_t(r.width) * 4;
        for (int32_t row = r.y; row < r.y + r.height; ++row)
            std::memcpy(m_reference.pixels() + size_t(row) * rowBytes + size_t(r.x) * 4,
                        rows + ptrdiff_t(row) * pitch + ptrdiff_t(r.x) * 4, bytes);
    }
}

}  // namespace VyrCapture
