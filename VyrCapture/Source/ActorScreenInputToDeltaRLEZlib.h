/*
 * Declares a screen input that supplies the processing steps between capture and handler: wiring
 * the actors, handing out buffers, starting, joining and listing them. A frame goes through the
 * run-length actor before the zlib dispatcher, and the accessors lend out pointers that end with
 * the input.
 */
#pragma once

#include "VyrCapture/Source/ActorScreenInput.h"

namespace VyrCapture {

class CaptureBufferArray;
class RLEActor;
class ZLibSystemActor;

// The default screen pipeline: capture, run-length actor, zlib dispatcher
// with one worker, handler actor; three capture buffers in flight.
class ActorScreenInputToDeltaRLEZlib : public ActorScreenInput {
public:
    ActorScreenInputToDeltaRLEZlib(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect region, unsigned fps,
                                   long keyFrameRate, float keyFrameDataRatio, unsigned long pixelFormat,
                                   unsigned bytesPerPixel, Vantrel::TickClock* clock = nullptr);
    ~ActorScreenInputToDeltaRLEZlib() override;

    std::string name() const override { return "ActorScreenInputToDeltaRLEZlib"; }

    void connectProcessingActors(CaptureActor* capture, int capturedCode, HandlerActor* handler,
                                 int handlerCode) override;
    void sendBuffers(CaptureActor* capture) override;
    void startProcessingActors() override;
    void joinProcessingActors() override;
    std::vector<Vantrel::SimpleActor*> processingActors() const override;

    RLEActor* rleActor() const { return m_rle; }
    ZLibSystemActor* zlibActor() const { return m_zlib; }
    CaptureBufferArray* buffers() const { return m_buffers; }

private:
    RLEActor* m_rle;
    ZLibSystemActor* m_zlib;
    // Reference counted, unlike the two actors: the constructor retains the array, and the
    // destructor releases it once the pipeline has stopped.
    CaptureBufferArray* m_buffers;
};

}  // namespace VyrCapture
