#include "VyrCapture/Source/HandlerActor.h"

#include <sched.h>

#include <exception>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/ThreadPriorities.h"
#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/Thread.h"

namespace VyrCapture {

HandlerActor::HandlerActor(VideoEventIssuer* issuer) : m_issuer(issuer)
{
    setName("handler");
}

HandlerActor::~HandlerActor()
{
    stopThread();
    if (m_handler)
        m_handler->release();
}

void HandlerActor::init()
{
    Thread::setCurrentPthreadScheduling(SCHED_RR, ThreadPriorities::screenCaptureThread());
}

void HandlerActor::setCaptureHandler(VideoCaptureHandler* handler)
{
    Object::setObject(m_handler, handler);
}

void HandlerActor::handleMessage(Vantrel::Message* message)
{
    if (message->code != compressedFrameCode)
        return;
    Vantrel::unique_ptr<CompressedCaptureBuffer> frame = message->data<CompressedCaptureBuffer>();
    if (!frame)
        return;
    writeFrame(frame.get());
    CaptureBuffer* buffer = frame->takeCaptureBuffer();
    delete frame.release();
    if (buffer)
        emit(frameWrittenCode, buffer);
}

void HandlerActor::writeFrame(CompressedCaptureBuffer* frame)
{
    // After a failure anywhere in the pipeline no further frame is written
    // (it may be incomplete); the buffers still go home so that pause and stop
    // keep working while the recording is stopped.
    const bool failed = m_errorSink && m_errorSink->hasFailed();
    if (!m_handler || failed)
        return;
    try {
        m_handler->videoEvent(m_issuer, frame);
    } catch (const std::exception& e) {
        reportActorFailure(m_errorSink, name(), e.what());
    } catch (...) {
        reportActorFailure(m_errorSink, name(), "unknown error while writing a frame");
    }
}

}  // namespace VyrCapture
