/*
 * Sets up a screen pipeline in which each captured frame passes from the capture actor to a
 * dirty-blocks actor, on to a JPEG dispatcher and then to the handler actor. The constructor
 * builds the two middle actors and the frame buffers, which this class owns, and gives the outer
 * two actors to the base class. The quit message follows the same chain as the frames, and
 * destruction stops the pipeline before it deletes anything.
 */
#include "VyrCapture/Source/ActorScreenInputToBlockJPEG.h"

#include "VyrCapture/Source/BlockJPEGActorBuffer.h"
#include "VyrCapture/Source/BlockJPEGActors.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/JPEGActor.h"
#include "VyrCapture/Source/JPEGDirtyBlocksActor.h"
#include "VyrCapture/Source/ScreenCapture.h"

namespace VyrCapture {

namespace {
// Used twice, so that they agree: the capture actor is told this count, and the constructor
// allocates as many buffers.
constexpr int kBufferCount = 3;
constexpr int kJPEGWorkers = 2;
}  // namespace

ActorScreenInputToBlockJPEG::ActorScreenInputToBlockJPEG(ScreenCapture* screen, CursorCapture* cursor,
                                                         tagVyrRect region, unsigned fps, long keyFrameRate,
                                                         float keyFrameDataRatio, unsigned long pixelFormat,
                                                         unsigned bytesPerPixel, Vantrel::TickClock* clock)
    : ActorScreenInput(
          new BlockJPEGCaptureActor(screen, cursor, fps, kBufferCount, clock ? clock : Vantrel::systemTickClock()),
          new BlockJPEGHandlerActor(), region, fps, pixelFormat, bytesPerPixel, clock)
{
    // If a step throws, this class's destructor does not run, so the catch block frees what exists
    // by then. Members not yet reached are still null, and deleting null does nothing.
    try {
        m_dirtyBlocks = new JPEGDirtyBlocksActor(format(), keyFrameRate, keyFrameDataRatio);
        m_jpeg = new JPEGSystemActor(kJPEGWorkers);
        m_dirtyBlocks->setErrorSink(errorSink());
        m_jpeg->setErrorSink(errorSink());
        const tagVyrImageFormat bufferFormat = screen ? screen->imageFormat() : *format();
        // Combines one part for each source given: a null cursor leaves just kFramePart.
        const unsigned char parts =
            (screen ? CaptureBuffer::kFramePart : 0) | (cursor ? CaptureBuffer::kCursorPart : 0);
        for (int i = 0; i < kBufferCount; ++i)
            m_buffers.push_back(new BlockJPEGActorBuffer(&bufferFormat, parts));
    } catch (...) {
        for (BlockJPEGActorBuffer* buffer : m_buffers)
            delete buffer;
        delete m_jpeg;
        delete m_dirtyBlocks;
        throw;
    }
}

ActorScreenInputToBlockJPEG::~ActorScreenInputToBlockJPEG()
{
    // No actor runs after the stop, so no failure report can start after the
    // join; a report under way finishes while the whole input still exists.
    stopPipeline();
    joinReporter();
    delete m_dirtyBlocks;
    delete m_jpeg;
    for (BlockJPEGActorBuffer* buffer : m_buffers)
        delete buffer;
}

void ActorScreenInputToBlockJPEG::connectProcessingActors(CaptureActor* capture, int capturedCode,
                                                          HandlerActor* handler, int handlerCode)
{
    capture->addListener(capturedCode, m_dirtyBlocks, dirtyBlocksFrameCode);
    capture->addListener(quitCode, m_dirtyBlocks, quitCode);
    m_dirtyBlocks->addListener(dirtyBlocksDoneCode, m_jpeg, jpegFrameCode);
    // Quit reaches the dispatcher as jpegStopWorkersCode; the other links keep quitCode.
    m_dirtyBlocks->addListener(quitCode, m_jpeg, jpegStopWorkersCode);
    m_jpeg->addListener(jpegFrameDoneCode, handler, handlerCode);
    m_jpeg->addListener(quitCode, handler, quitCode);
}

void ActorScreenInputToBlockJPEG::sendBuffers(CaptureActor* capture)
{
    for (BlockJPEGActorBuffer* buffer : m_buffers) {
        // The first supply of buffers comes in under bufferReturnCode, with no start-up code of
        // its own.
        Vantrel::Message message(bufferReturnCode, buffer);
        capture->receive(&message);
    }
}

void ActorScreenInputToBlockJPEG::startProcessingActors()
{
    m_dirtyBlocks->start();
    m_jpeg->start();
}

void ActorScreenInputToBlockJPEG::joinProcessingActors()
{
    m_dirtyBlocks->join();
    m_jpeg->join();
}

std::vector<Vantrel::SimpleActor*> ActorScreenInputToBlockJPEG::processingActors() const
{
    std::vector<Vantrel::SimpleActor*> actors = m_jpeg->actors();
    // The dirty-blocks actor goes in front of the dispatcher's actors, so the list keeps the order
    // in which frames pass.
    actors.insert(actors.begin(), m_dirtyBlocks);
    return actors;
}

}  // namespace VyrCapture
