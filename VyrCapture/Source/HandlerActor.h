#pragma once

#include "VyrCapture/Source/ActorCodes.h"
#include "libraries/vantrel/Vantrel.h"

class VideoEventIssuer;

namespace VyrCapture {

class CompressedCaptureBuffer;
class VideoCaptureHandler;

// The end of a screen pipeline: gives each compressed frame to the screen
// handler, then sends the capture buffer home to the capture actor.
class HandlerActor : public Vantrel::SimpleActor {
public:
    explicit HandlerActor(VideoEventIssuer* issuer);
    // Releases the handler.
    ~HandlerActor() override;

    void handleMessage(Vantrel::Message* message) override;
    // Takes the screen's priority under the round-robin policy, as the
    // capture and compression threads before it: the capture waits for the
    // buffers this actor hands back.
    void init() override;

    // Stores and retains the handler; before the actor starts.
    void setCaptureHandler(VideoCaptureHandler* handler);
    VideoCaptureHandler* captureHandler() const { return m_handler; }
    void setErrorSink(ActorErrorSink* sink) { m_errorSink = sink; }
    // The source reported with every frame; before the actor starts.
    void setIssuer(VideoEventIssuer* issuer) { m_issuer = issuer; }

protected:
    // Gives the frame to the handler unless the pipeline has failed; a
    // failure of the handler goes to the error sink.
    void writeFrame(CompressedCaptureBuffer* frame);

private:
    VideoEventIssuer* m_issuer;
    VideoCaptureHandler* m_handler = nullptr;
    ActorErrorSink* m_errorSink = nullptr;
};

}  // namespace VyrCapture
