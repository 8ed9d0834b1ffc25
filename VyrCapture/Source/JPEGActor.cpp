/*
 * Codes one block picture at a time into the payload memory that travels with the frame.
 * handleMessage owns the buffer while encodeFrame fills in the payload and its two sizes, then
 * emits it onward even when coding failed. The dispatcher at the end adds only its message codes
 * to the shared worker logic.
 */
#include "VyrCapture/Source/JPEGActor.h"

#include <algorithm>
#include <exception>

#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrWriter/Source/BlockJPEGPayload.h"
#include "VyrWriter/Source/JPEGHelper.h"
#include "foundation/VyrException.h"
#include "platform/ipp/JPEGCodec.h"

namespace VyrCapture {

// ---- worker ----

JPEGActor::JPEGActor() = default;

JPEGActor::~JPEGActor()
{
    // The thread runs handleMessage on this object, so it must end before the members go.
    stopThread();
}

void JPEGActor::quit()
{
    emit(quitCode);
}

void JPEGActor::handleMessage(Vantrel::Message* message)
{
    if (message->code != jpegFrameCode)
        return;
    Vantrel::unique_ptr<BlockJPEGActorBuffer> buffer = message->data<BlockJPEGActorBuffer>();
    if (!buffer)
        return;
    try {
        encodeFrame(buffer.get());
    } catch (const std::exception& e) {
        reportActorFailure(m_errorSink, "jpeg", e.what());
    } catch (...) {
        reportActorFailure(m_errorSink, "jpeg", "unknown error while coding a frame");
    }
    // Sent after a failure too; the sizes are then still zero, as encodeFrame sets them only once
    // the JPEG is made.
    emit(jpegFrameDoneCode, buffer.release());
}

void JPEGActor::encodeFrame(BlockJPEGActorBuffer* buffer)
{
    // Cleared first, so that an early return or a throw leaves no sizes from the buffer's previous
    // frame.
    buffer->jpegSize = 0;
    buffer->outputSize = 0;
    FrameBuffer* frame = buffer->capture() ? buffer->capture()->frameBuffer : nullptr;
    const int count = buffer->dirtyBlockCount;
    if (!buffer->keyFrame && count <= 0) {
        if (frame)
            frame->setDirtyRects(nullptr, 0);
        return;
    }
    if (!buffer->output())
        throw VyrException("jpeg actor: the frame has no payload buffer");
    // A delta picture is two 16-pixel blocks wide, and an odd count takes a half-filled last row:
    // 5 blocks give 32 x 48.
    const int width = buffer->keyFrame ? buffer->paddedWidth() : 32;
    const int height = buffer->keyFrame ? buffer->paddedHeight() : 16 * ((count + 1) / 2);
    const BitMatrix& bits = buffer->blockMatrix().bits();
    const size_t header = BlockJPEGPayload::headerSize(buffer->keyFrame, bits);
    // The JPEG goes straight to its place in the payload.
    const size_t room = std::min(buffer->jpegCapacity(), buffer->outputCapacity() - header);
    const int jpegSize =
        JPEGHelper::compress(buffer->blockImage(), width, height, kJPEGColourBGRA, buffer->output() + header,
                             int(std::min<size_t>(room, INT32_MAX)), m_sampling, m_quality);
    buffer->jpegSize = uint32_t(jpegSize);
    // The header is written last because it holds the JPEG's size; its own length depends only on
    // the key flag and the matrix, so the space left for it above is exact.
    buffer->outputSize =
        uint32_t(BlockJPEGPayload::writeHeader(buffer->output(), buffer->keyFrame, bits, uint32_t(jpegSize)));
    if (frame) {
        const CGRect whole = CGRectMake(0, 0, CGFloat(frame->width()), CGFloat(frame->height()));
        frame->setDirtyRects(&whole, 1);
    }
}

// ---- dispatcher ----

JPEGSystemActor::JPEGSystemActor(int workers)
    : WorkerDispatcher(workers, DispatcherCodes{jpegFrameCode, jpegFrameDoneCode, jpegWorkerDoneCode,
                                                jpegWorkerQuitCode, jpegStopWorkersCode, jpegFrameCode})
{
}

}  // namespace VyrCapture
