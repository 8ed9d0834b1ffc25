#include "VyrCapture/Source/ActorScreenInputToDeltaRLEZlib.h"

#include "VyrCapture/Source/CaptureActor.h"
#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/HandlerActor.h"
#include "VyrCapture/Source/RLEActor.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "VyrCapture/Source/ZLibActor.h"

namespace VyrCapture {

namespace {
// Three frames in flight: a key frame that has nothing to take over from the
// one before (the first, or one after the whole screen changed) costs about
// two frame periods of deflate at 30 frames per second; with two buffers the
// frame after it always had to stand for two periods.
constexpr int kBufferCount = 3;
}  // namespace

ActorScreenInputToDeltaRLEZlib::ActorScreenInputToDeltaRLEZlib(ScreenCapture* screen, CursorCapture* cursor,
                                                               tagVyrRect region, unsigned fps, long keyFrameRate,
                                                               float keyFrameDataRatio, unsigned long pixelFormat,
                                                               unsigned bytesPerPixel, Vantrel::TickClock* clock)
    : ActorScreenInput(screen, cursor, region, fps, pixelFormat, bytesPerPixel, kBufferCount, clock)
{
    m_rle = new RLEActor(format(), keyFrameRate, keyFrameDataRatio);
    // The run-length coder reads each frame's rectangles straight from where
    // the display grabbed them when their bytes are already the ones it
    // stores (blue, green, red): no copy of the frame is made.
    if (screen && m_rle->readsGrabbedRows())
        screen->setGrabInPlace(true);
    m_zlib = new ZLibSystemActor(1);
    m_rle->setErrorSink(errorSink());
    m_zlib->setErrorSink(errorSink());
    tagVyrImageFormat bufferFormat = screen ? screen->imageFormat() : *format();
    bufferFormat.bytesPerPixel = 4;
    const unsigned char parts = (screen ? CaptureBuffer::kFramePart : 0) | (cursor ? CaptureBuffer::kCursorPart : 0);
    m_buffers = new CaptureBufferArray(&bufferFormat, kBufferCount, parts);
    m_buffers->retain();
}

ActorScreenInputToDeltaRLEZlib::~ActorScreenInputToDeltaRLEZlib()
{
    // No actor runs after the stop, so no failure report can start after the
    // join; a report under way finishes while the whole input still exists.
    stopPipeline();
    joinReporter();
    delete m_rle;
    delete m_zlib;
    m_buffers->release();
}

void ActorScreenInputToDeltaRLEZlib::connectProcessingActors(CaptureActor* capture, int capturedCode,
                                                             HandlerActor* handler, int handlerCode)
{
    capture->addListener(capturedCode, m_rle, rleFrameCode);
    capture->addListener(quitCode, m_rle, quitCode);
    m_rle->addListener(rleFrameEndCode, m_zlib, zlibFrameEndCode);
    m_rle->addListener(rleRectCode, m_zlib, zlibRectCode);
    m_rle->addListener(quitCode, m_zlib, zlibStopWorkersCode);
    m_zlib->addListener(zlibFrameDoneCode, handler, handlerCode);
    m_zlib->addListener(quitCode, handler, quitCode);
}

void ActorScreenInputToDeltaRLEZlib::sendBuffers(CaptureActor* capture)
{
    for (int i = 0; i < m_buffers->count(); ++i) {
        Vantrel::Message message(bufferReturnCode, m_buffers->at(i));
        capture->receive(&message);
    }
}

void ActorScreenInputToDeltaRLEZlib::startProcessingActors()
{
    m_rle->start();
    m_zlib->start();
}

void ActorScreenInputToDeltaRLEZlib::joinProcessingActors()
{
    m_rle->join();
    m_zlib->join();
}

std::vector<Vantrel::SimpleActor*> ActorScreenInputToDeltaRLEZlib::processingActors() const
{
    std::vector<Vantrel::SimpleActor*> actors = m_zlib->actors();
    actors.insert(actors.begin(), m_rle);
    return actors;
}

}  // namespace VyrCapture
