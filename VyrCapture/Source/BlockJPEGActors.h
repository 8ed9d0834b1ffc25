// The capture and handler actors of the block-JPEG screen pipeline: the
// pipeline's own frame slots (block buffers) travel instead of bare capture
// buffers; grabbing, frame timing and writing are those of the other pipeline.
#pragma once

#include <utility>
#include <vector>

#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/HandlerActor.h"

namespace VyrCapture {

class BlockJPEGActorBuffer;

class BlockJPEGCaptureActor : public CaptureActor {
public:
    using CaptureActor::CaptureActor;

protected:
    CaptureBuffer* takeReturnedBuffer(Vantrel::Message* message) override;
    void sendCaptured(CaptureBuffer* buffer) override;

private:
    // The block buffer of each capture buffer that came home.
    std::vector<std::pair<CaptureBuffer*, BlockJPEGActorBuffer*>> m_slots;
};

// Message 4 (a block buffer with its payload): lends the screen handler the
// frame as a compressed buffer of the capture buffer and the payload, takes
// both back, and sends the block buffer home (5).
class BlockJPEGHandlerActor : public HandlerActor {
public:
    BlockJPEGHandlerActor() : HandlerActor(nullptr) {}

    void handleMessage(Vantrel::Message* message) override;
};

}  // namespace VyrCapture
