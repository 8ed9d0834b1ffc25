/*
 * Lets whole block buffers travel between the actors while the capture code works on bare capture
 * buffers. A returning slot is noted under its capture buffer, and sending finds the slot again by
 * that pointer. The handler borrows the capture buffer and the payload for one write.
 */
#include "VyrCapture/Source/BlockJPEGActors.h"

#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"

namespace VyrCapture {

CaptureBuffer* BlockJPEGCaptureActor::takeReturnedBuffer(Vantrel::Message* message)
{
    Vantrel::unique_ptr<BlockJPEGActorBuffer> slot = message->data<BlockJPEGActorBuffer>();
    if (!slot || !slot->capture())
        return nullptr;
    CaptureBuffer* buffer = slot->capture();
    bool known = false;
    for (auto& entry : m_slots)
        if (entry.first == buffer) {
            entry.second = slot.get();
            known = true;
        }
    if (!known)
        m_slots.emplace_back(buffer, slot.get());
    return buffer;
}

void BlockJPEGCaptureActor::sendCaptured(CaptureBuffer* buffer)
{
    for (const auto& entry : m_slots)
        if (entry.first == buffer) {
            emit(frameCapturedCode, entry.second);
            return;
        }
}

void BlockJPEGHandlerActor::handleMessage(Vantrel::Message* message)
{
    if (message->code != compressedFrameCode)
        return;
    Vantrel::unique_ptr<BlockJPEGActorBuffer> slot = message->data<BlockJPEGActorBuffer>();
    if (!slot)
        return;
    {
        CompressedCaptureBuffer frame(slot->captureBuffer(), slot->outputSize, slot->takeOutput(), slot->keyFrame);
        writeFrame(&frame);
        // Both parts must be back before the slot is sent on: takeReturnedBuffer() ignores a slot
        // whose capture() is null.
        slot->returnCaptureBuffer(frame.takeCaptureBuffer());
        slot->returnOutput(frame.takeData());
    }
    emit(frameWrittenCode, slot.release());
}

}  // namespace VyrCapture
