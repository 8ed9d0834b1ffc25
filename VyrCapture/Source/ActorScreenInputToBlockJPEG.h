#pragma once

#include <vector>

#include "VyrCapture/Source/ActorScreenInput.h"

namespace VyrCapture {

class BlockJPEGActorBuffer;
class JPEGDirtyBlocksActor;
class JPEGSystemActor;

// The block-JPEG screen pipeline (own frame format, compression type 5):
// capture, dirty-blocks actor, JPEG dispatcher with two workers, handler
// actor; three block buffers in flight, so that two frames are coded while a
// third is grabbed.
class ActorScreenInputToBlockJPEG : public ActorScreenInput {
public:
    ActorScreenInputToBlockJPEG(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect region, unsigned fps,
                                long keyFrameRate, float keyFrameDataRatio, unsigned long pixelFormat,
                                unsigned bytesPerPixel, Vantrel::TickClock* clock = nullptr);
    ~ActorScreenInputToBlockJPEG() override;

    std::string name() const override { return "ActorScreenInputToBlockJPEG"; }

    void connectProcessingActors(CaptureActor* capture, int capturedCode, HandlerActor* handler,
                                 int handlerCode) override;
    void sendBuffers(CaptureActor* capture) override;
    void startProcessingActors() override;
    void joinProcessingActors() override;
    std::vector<Vantrel::SimpleActor*> processingActors() const override;

    JPEGDirtyBlocksActor* dirtyBlocksActor() const { return m_dirtyBlocks; }
    JPEGSystemActor* jpegActor() const { return m_jpeg; }
    const std::vector<BlockJPEGActorBuffer*>& buffers() const { return m_buffers; }

private:
    JPEGDirtyBlocksActor* m_dirtyBlocks = nullptr;
    JPEGSystemActor* m_jpeg = nullptr;
    std::vector<BlockJPEGActorBuffer*> m_buffers;
};

}  // namespace VyrCapture
