#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "VyrCapture/Source/ActorCodes.h"
#include "VyrCapture/Source/InputState.h"
#include "VyrCapture/Source/MediaInput.h"
#include "VyrCapture/Source/VideoEventIssuer.h"
#include "foundation/PthreadMutex.h"
#include "foundation/VyrImage.h"
#include "libraries/vantrel/Vantrel.h"

namespace VyrCapture {

class CaptureActor;
class CursorCapture;
class HandlerActor;
class ScreenCapture;
class VideoCaptureHandler;

// The screen input of the actor pipelines: a timer ticks at the frame rate,
// the capture actor grabs each frame into one of a few capture buffers, the
// subclass's processing actors compress it, and the handler actor writes it
// and sends the buffer home. The preparation returns once every actor has
// done its preparing work (buffers home and mapped in, coders initialised);
// the other operations only post messages, wait for the pause answer and join
// the actors when stopping.
//
// A failure on any actor's thread puts the input into state 4; from a thread
// of the input's own (never from an actor's thread, which has to be joined)
// the input then stops its actors and tells its observers.
class ActorScreenInput : public MediaInput, public VideoEventIssuer, protected ActorErrorSink {
public:
    // The frame rate must be at least 1. A null clock is the engine's
    // absolute-time clock; the timer and the capture actor both use it.
    ActorScreenInput(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect region, unsigned fps,
                     unsigned long pixelFormat, unsigned bytesPerPixel, int bufferCount,
                     Vantrel::TickClock* clock = nullptr);
    // Frees the actors; the subclass has stopped a pipeline that still ran.
    ~ActorScreenInput() override;

    // Starts the actors and sends the buffers home; returns once every actor
    // has handled that, or throws VyrException after "prepareTimeout"
    // seconds.
    void prepareCapture() override;
    void startCapture() override;
    // Waits until the capture actor has stopped grabbing and every buffer is
    // home, at most "pauseInputsTimeout" seconds; then throws VyrException
    // and lets the capture actor go on.
    void pauseCapture() override;
    void unpauseCapture() override;
    void stopCapture() override;
    // No frame is grabbed after the end of a running stretch, before the
    // next one starts (see CaptureActor::markEnd).
    void markStart(double secondsAgo) override;
    void markEnd() override;
    void getCaptureHandlers(std::set<CaptureHandler*>* handlers) override;
    int state() const override { return m_state.get(); }

    virtual void connectProcessingActors(CaptureActor* capture, int capturedCode, HandlerActor* handler,
                                         int handlerCode) = 0;
    virtual void sendBuffers(CaptureActor* capture) = 0;
    virtual void startProcessingActors() = 0;
    virtual void joinProcessingActors() = 0;
    // The processing actors and their workers, for the wait at the end of the
    // preparation (none by default).
    virtual std::vector<Vantrel::SimpleActor*> processingActors() const { return {}; }

    // Nothing asks these of this input: the matrix is left as it is, the
    // rectangle is empty and the numbers are 0.
    void getTranslationMatrix(float matrix[3][3]) override;
    tagVyrRect getRect() override { return tagVyrRect{0, 0, 0, 0}; }
    unsigned int getFrameRate() override { return 0; }
    unsigned long getPixelFormat() override { return 0; }
    unsigned int getBytesPerPixel() override { return 0; }

    void setCaptureHandler(VideoCaptureHandler* handler);
    tagVyrImageFormat* format() { return &m_format; }

    CaptureActor* captureActor() const { return m_captureActor; }
    HandlerActor* handlerActor() const { return m_handlerActor; }
    Vantrel::Timer* timer() const { return m_timer; }

protected:
    // For pipelines with capture and handler actors of their own: the input
    // takes both over (also when it throws) and makes itself the source the
    // handler actor reports.
    ActorScreenInput(CaptureActor* capture, HandlerActor* handler, tagVyrRect region, unsigned fps,
                     unsigned long pixelFormat, unsigned bytesPerPixel, Vantrel::TickClock* clock);

    // ActorErrorSink: for the processing actors of the subclasses.
    void actorFailed(const std::string& actor, const std::string& message) override;
    bool hasFailed() const override { return m_state.failed(); }
    ActorErrorSink* errorSink() { return this; }
    // Ends the actors' threads (the stop cascade) when they run. Subclasses
    // call it from their destructor, while their processing actors exist.
    void stopPipeline();
    // Waits until a failure report has been handled (subclass destructors
    // call it after stopPipeline, while the whole input still exists).
    void joinReporter();

private:
    // Waits until every actor has handled what it was sent so far; throws
    // VyrException after "prepareTimeout" seconds.
    void waitUntilReady();

    Vantrel::Timer* m_timer;
    CaptureActor* m_captureActor;
    HandlerActor* m_handlerActor;
    tagVyrImageFormat m_format;
    InputState m_state;
    Vantrel::Receiver* m_receiver;

    PthreadMutex m_stopMutex;    // guards m_running and the stop cascade
    bool m_running = false;      // the actors' threads run (prepared, not yet stopped)
    PthreadMutex m_reportMutex;  // guards m_reporter
    std::thread m_reporter;      // stops the input after its first failure
};

}  // namespace VyrCapture
