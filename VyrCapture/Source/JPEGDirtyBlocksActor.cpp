/*
 * Turns each grabbed frame into the set of blocks to be coded, by comparing two padded pictures
 * that persist between frames. findDirtyBlocks first brings the current picture up to date, then
 * compares it with the previous one, and only then updates the previous one for the next frame.
 * The key-frame decider is asked before this work and told the outcome after it. Since each
 * comparison builds on the last, frames must come in the order they were grabbed.
 */
#include "VyrCapture/Source/JPEGDirtyBlocksActor.h"

#include <cstring>
#include <exception>

#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrWriter/Source/BlockUtil.h"
#include "VyrWriter/Source/CompressionStrategy.h"
#include "foundation/VyrException.h"
#include "platform/ipp/ippi.h"

namespace VyrCapture {

namespace {

// Rounds both sides up to whole blocks: with 16-pixel blocks, 1366 x 768 becomes 1376 x 768 (86 x
// 48 blocks). Four bytes per pixel are forced, as the copies and the block packing work on such
// pixels.
tagVyrImageFormat paddedFormat(const tagVyrImageFormat* format)
{
    tagVyrImageFormat padded = *format;
    padded.width = uint32_t(BlockUtil::numBlocksNeededForPixels(int(format->width), s_blockSize) * s_blockSize);
    padded.height = uint32_t(BlockUtil::numBlocksNeededForPixels(int(format->height), s_blockSize) * s_blockSize);
    padded.bytesPerPixel = 4;
    return padded;
}

}  // namespace

JPEGDirtyBlocksActor::JPEGDirtyBlocksActor(const tagVyrImageFormat* format, long keyFrameRate, float keyFrameDataRatio)
    : m_format(*format), m_current(), m_previous(),
      m_decider(int(keyFrameRate), keyFrameDataRatio, int(format->width), int(format->height))
{
    const tagVyrImageFormat padded = paddedFormat(format);
    m_current.create(&padded);
    m_previous.create(&padded);
    // Held by their owner, never released through a count.
    m_current.retain();
    m_previous.retain();
}

JPEGDirtyBlocksActor::~JPEGDirtyBlocksActor()
{
    // Stops the thread before the pictures and the decider it works on are destroyed.
    stopThread();
}

void JPEGDirtyBlocksActor::quit()
{
    emit(quitCode);
}

void JPEGDirtyBlocksActor::handleMessage(Vantrel::Message* message)
{
    if (message->code != dirtyBlocksFrameCode)
        return;
    Vantrel::unique_ptr<BlockJPEGActorBuffer> buffer = message->data<BlockJPEGActorBuffer>();
    if (!buffer)
        return;
    try {
        findDirtyBlocks(buffer.get());
    } catch (const std::exception& e) {
        // With no blocks counted, a failed delta frame goes on like one in which nothing changed.
        buffer->dirtyBlockCount = 0;
        reportActorFailure(m_errorSink, name(), e.what());
    } catch (...) {
        buffer->dirtyBlockCount = 0;
        reportActorFailure(m_errorSink, name(), "unknown error while finding changed blocks");
    }
    // The frame always goes on, so that the buffer comes home.
    emit(dirtyBlocksDoneCode, buffer.release());
}

void JPEGDirtyBlocksActor::findDirtyBlocks(BlockJPEGActorBuffer* buffer)
{
    // Set before the early return below, so that a skipped slot leaves as a delta frame without
    // changes rather than with the values of the buffer's last use.
    buffer->keyFrame = false;
    buffer->dirtyBlockCount = 0;
    CaptureBuffer* capture = buffer->capture();
    FrameBuffer* frame = capture ? capture->frameBuffer : nullptr;
    // A slot that holds no frame of the stretch leaves the pictures as they
    // are: the next frame is compared with what the movie shows.
    if (!frame || capture->afterStretch)
        return;
    // The copies below trust these sizes: another frame size would put the rectangles in the wrong
    // place, and another padded size would not fit the block image.
    if (frame->width() != m_format.width || frame->height() != m_format.height || frame->bytesPerPixel() != 4 ||
        buffer->paddedWidth() != int(m_current.width()) || buffer->paddedHeight() != int(m_current.height()))
        throw VyrException("dirty-blocks actor: the grabbed frame does not match the recorded region");

    std::vector<CGRect> rects = frame->getDirtyRects();
    const bool key = m_decider.nextFrameIsKeyFrame(rects.data(), int(rects.size()));
    buffer->keyFrame = key;
    // Must come before the comparison, which reads the new pixels from m_current and the old ones
    // from m_previous.
    copyRects(frame, rects, &m_current);

    BitMatrix& bits = buffer->blockMatrix().bits();
    const int width = int(m_current.width());
    int count = 0;
    if (key) {
        // A key frame skips the comparison: all bits are set and the padded picture is copied as
        // it is, not packed two blocks to a row.
        bits.setAllBits();
        std::memcpy(buffer->blockImage(), m_current.pixels(), m_current.byteCount());
        count = bits.columns() * bits.rows();
    } else {
        // Every block a changed rectangle touches is a candidate; the packing
        // keeps those that differ from the frame before.
        bits.clearMatrix();
        for (const CGRect& rect : rects) {
            // Clipped to the recorded size, so that a rectangle reaching past the edge marks no
            // block outside the matrix. Overlapping rectangles set the same bit again, so a block
            // is still packed once.
            const tagVyrRect r = VyDRClipRect(rect, m_format.width, m_format.height);
            if (r.width <= 0 || r.height <= 0)
                continue;
            int bx, by, nx, ny;
            BlockUtil::calculateBlockRangeThatIntersectsRect(s_blockSize, r.x, r.y, r.width, r.height, &bx, &by, &nx,
                                                             &ny);
            for (int y = by; y < by + ny; ++y)
                for (int x = bx; x < bx + nx; ++x)
                    bits.setBit(x, y);
        }
        count = buffer->blockMatrix().createBlockMaskImageWithFrames(
            buffer->blockImage(), m_current.pixels(), m_previous.pixels(), width, int(m_current.height()));
        if (count % 2 == 1) {
            // The right half of the last block row holds no block: zeroed, so
            // that the picture depends on this frame alone.
            unsigned char* half = buffer->blockImage() + size_t(count / 2) * 16 * 128 + 64;
            for (int row = 0; row < 16; ++row)
                std::memset(half + size_t(row) * 128, 0, 64);
        }
    }
    buffer->dirtyBlockCount = count;
    // Done for key frames too, and only after the comparison: earlier, both pictures would agree
    // and no block would count as changed. Copying the rectangles is enough, as the pictures do
    // not differ outside them.
    copyRects(frame, rects, &m_previous);
    // The size told to the decider is that of the raw blocks, 16 * 16 * 4 = 1024 bytes each, as
    // the JPEG is not made yet; 10 blocks count as 10240. The cap keeps the product within an int.
    m_decider.encodedFrame(key, count > INT32_MAX / 1024 ? INT32_MAX : count * 1024);
}

void JPEGDirtyBlocksActor::copyRects(const VyrImage* frame, const std::vector<CGRect>& rects, VyrImage* target)
{
    const uint32_t width = frame->width(), height = frame->height();
    const int frameStep = int(frame->bytesPerRow()), targetStep = int(target->bytesPerRow());
    // A single rectangle covering the whole frame goes in one copy. The target's padding on the
    // right and below is left alone.
    if (rects.size() == 1) {
        const tagVyrRect r = VyDRClipRect(rects[0], width, height);
        if (r.x == 0 && r.y == 0 && uint32_t(r.width) == width && uint32_t(r.height) == height) {
            ippiCopy_8u_C4R(frame->pixels(), frameStep, target->pixels(), targetStep,
                            IppiSize{int(width), int(height)});
            return;
        }
    }
    for (const CGRect& rect : rects) {
        const tagVyrRect r = VyDRClipRect(rect, width, height);
        if (r.width <= 0 || r.height <= 0)
            continue;
        // Source and target need their own offsets, because the padded target can have longer rows
        // than the frame.
        const size_t from = size_t(r.y) * size_t(frameStep) + size_t(r.x) * 4;
        const size_t to = size_t(r.y) * size_t(targetStep) + size_t(r.x) * 4;
        ippiCopy_8u_C4R(frame->pixels() + from, frameStep, target->pixels() + to, targetStep,
                        IppiSize{r.width, r.height});
    }
}

}  // namespace VyrCapture
