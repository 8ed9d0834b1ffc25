#pragma once

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/WorkerDispatcher.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class BlockJPEGActorBuffer;

// A JPEG worker: codes the block image of each frame (18, a block buffer) and
// writes the frame's block-JPEG payload into the buffer; the frame's changed
// rectangles become the whole frame, or none for a delta frame without a
// changed block (no payload then). Sends the buffer on (19).
class JPEGActor : public Vantrel::SimpleActor {
public:
    JPEGActor();
    ~JPEGActor() override;

    void handleMessage(Vantrel::Message* message) override;
    void quit() override;

    // The work of message 18 on the caller's thread. Throws VyrException
    // when the picture cannot be coded (a JPEG larger than the buffer's room
    // for it among others); the buffer then has no payload.
    void encodeFrame(BlockJPEGActorBuffer* buffer);

    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    int sampling() const { return m_sampling; }
    int quality() const { return m_quality; }

private:
    int m_sampling = 0;  // "444"
    int m_quality = 100;
    ActorErrorSink* m_errorSink = nullptr;
};

// The JPEG dispatcher: spreads frames (18) round-robin over its workers and
// sends them on (19) in the order they came in, whichever worker finishes
// first. 22 stops the workers; once all have quit, so does the dispatcher.
// The block buffers stay the input's.
class JPEGSystemActor : public WorkerDispatcher<JPEGActor, BlockJPEGActorBuffer> {
public:
    explicit JPEGSystemActor(int workers);
};

}  // namespace VyrCapture
