#include "VyrCapture/Source/RealTimeVyDRCapture.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <memory>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CompressedCaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrWriter/Source/CompressionStrategy.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "platform/foundation/AbsoluteTime.h"
#include "platform/foundation/PixelFormats.h"
#include "platform/foundation/SystemLog.h"

namespace VyrCapture {

namespace {

// The strategy belongs to the handler from the start: it is freed when the
// recovery file cannot be made, before the writer could take it.
QTRecoveryWriterFile* makeRecoveryFile(const std::string& path, unsigned width, unsigned height,
                                       CompressionStrategy* strategy)
{
    if (path.empty())
        return nullptr;
    try {
        QTRecoveryWriterFile* file = new QTRecoveryWriterFile(path.c_str(), width, height);
        file->retain();
        return file;
    } catch (...) {
        delete strategy;
        throw;
    }
}

// The cursor is written as a sprite only when the grabbed picture does not
// already show it.
struct FrameCursor {
    VyrImage* image = nullptr;
    CGRect rect = CGRectMake(0, 0, 0, 0);
    int seed = 0;
};

FrameCursor cursorOf(const CaptureBuffer* buffer)
{
    FrameCursor cursor;
    const CursorBuffer* c = buffer ? buffer->cursorBuffer : nullptr;
    if (c && c->notDrawnInFrameBuffer && c->visible) {
        cursor.image = const_cast<CursorBuffer*>(c);
        cursor.rect = CGRectMake(c->position.x - c->hotSpot.x, c->position.y - c->hotSpot.y, CGFloat(c->width()),
                                 CGFloat(c->height()));
        cursor.seed = c->seed;
    }
    return cursor;
}

// The frame periods a grabbed frame lasts (at least one).
unsigned long periodsOf(const CaptureBuffer* buffer)
{
    return buffer->ticks > 0 ? static_cast<unsigned long>(buffer->ticks) : 1;
}

// A copy of a compressed frame to hold. A copied frame buffer starts without
// rectangles, but the frame's chunks belong to its rectangles: they go with
// the copy.
CompressedCaptureBuffer* heldCopy(CompressedCaptureBuffer* buffer)
{
    std::unique_ptr<CompressedCaptureBuffer> held(buffer->clone());
    FrameBuffer* from = buffer->captureBuffer()->frameBuffer;
    CaptureBuffer* copy = held->captureBuffer();
    if (from && copy && copy->frameBuffer)
        copy->frameBuffer->getDirtyRects() = from->getDirtyRects();
    return held.release();
}

// Frames taken off one of the handler's lists, freed however their writing
// ends.
template <typename Frame> struct TakenFrames {
    explicit TakenFrames(std::list<Frame*>& from) { frames.swap(from); }
    ~TakenFrames()
    {
        for (Frame* frame : frames)
            delete frame;
    }
    TakenFrames(const TakenFrames&) = delete;
    TakenFrames& operator=(const TakenFrames&) = delete;
    std::list<Frame*> frames;
};

}  // namespace

RealTimeVyDRCapture::RealTimeVyDRCapture(std::string moviePath, unsigned int width, unsigned int height,
                                         long keyFrameRate, long long maxBytesBetweenKeyFrames,
                                         unsigned long pixelFormat, CompressionStrategy* strategy,
                                         std::string recoveryPath)
    : m_moviePath(std::move(moviePath)), m_recovery{makeRecoveryFile(recoveryPath, width, height, strategy)},
      m_writer(m_recovery.file), m_width(width), m_height(height), m_keyFrameRate(keyFrameRate),
      m_pixelFormat(pixelFormat)
{
    if (strategy)
        m_writer.setCompressionStrategy(strategy);
    m_writer.setKeyFrameRate(keyFrameRate);
    m_writer.setMaxBytesBetweenKeyFrames(maxBytesBetweenKeyFrames);
    m_writer.openFile(m_moviePath);
    tagVyrImageFormat format{width, height, k32BGRAPixelFormat, 4};
    m_writer.writeHeader(&format);
}

RealTimeVyDRCapture::~RealTimeVyDRCapture()
{
    const TakenFrames<CompressedCaptureBuffer> held(m_pauseQueue);
    dropPastCut();
}

RealTimeVyDRCapture::RecoveryFile::~RecoveryFile()
{
    if (file)
        file->release();
}

void RealTimeVyDRCapture::startCapture()
{
    m_secondsRecorded = 0.0;
    m_framesWritten = 0;
    m_startTime = CFAbsoluteTimeGetCurrent();
    m_writer.start();
}

void RealTimeVyDRCapture::stopCapture()
{
    PthreadMutex::Lock lock(m_mutex);
    // A stop that comes while a pause is still being agreed (the pause was
    // cut short) keeps the frames held meanwhile: they were recorded. Should
    // that fail, the movie is still finished with what it has.
    std::exception_ptr heldError;
    try {
        writeHeldFrames();
    } catch (...) {
        heldError = std::current_exception();
    }
    // Frames held past the cut are left out: nothing follows them.
    dropPastCut();
    // Cut at the stop (or stopped while paused): the written frames may end
    // short of the cut (nothing was held to show up to it) or past it (the
    // last frame lasts its whole periods), and no frame follows to make up
    // or give back the difference, so the last one lasts up to the cut.
    if (m_cutAt >= 0.0) {
        if (m_writer.endMediaAt(m_cutAt))
            m_secondsRecorded = m_cutAt;
        else
            PlatformFoundation::SystemLog("RealTimeVyDRCapture: the screen movie could not be ended at %.3f s of "
                                          "recording; its last frame keeps its length",
                                          m_cutAt);
    }
    m_writer.flushTrackDataToDisk();
    m_writer.finalizeTracksWithShortestTrackMediaDuration();
    m_writer.closeFile();
    if (heldError)
        std::rethrow_exception(heldError);
}

double RealTimeVyDRCapture::pausingCapture(double seconds)
{
    PthreadMutex::Lock lock(m_mutex);
    m_pausing = true;
    m_pauseTime = seconds;
    m_afterEndCame = false;
    return m_secondsRecorded;
}

void RealTimeVyDRCapture::pauseCapture(double pauseTime)
{
    PthreadMutex::Lock lock(m_mutex);
    TakenFrames<CompressedCaptureBuffer> held(m_pauseQueue);
    // Every frame grabbed before the pause was asked for is here once a slot
    // from after it came: the last of them shows up to the pause time.
    const bool allHere = m_afterEndCame;
    m_afterEndCame = false;
    m_pausing = false;
    // Every held frame is kept: each later frame of the movie is coded on top
    // of the ones before it, so one left out would leave its changes out of
    // every picture that follows. Those whose periods start past the pause
    // time wait for the recording to go on.
    for (auto it = held.frames.begin(); it != held.frames.end(); ++it) {
        CompressedCaptureBuffer* buffer = *it;
        CaptureBuffer* cb = buffer->captureBuffer();
        if (!cb || !(cb->rate > 0.0f))
            continue;
        if (!m_pastCut.empty() || nextFrameStartsPastCut(pauseTime)) {
            m_pastCut.push_back(buffer);
            *it = nullptr;
            continue;
        }
        const double rate = cb->rate;
        unsigned long ticks = periodsOf(cb);
        const double wholeFramesLeft = std::floor((pauseTime - m_secondsRecorded) * rate + 0.5 + 1e-6);
        if (allHere && std::next(it) == held.frames.end() && wholeFramesLeft > double(ticks))
            ticks = static_cast<unsigned long>(wholeFramesLeft);
        // The frame that crosses the pause time lasts the whole frames
        // nearest to it (a half counts as a whole), so that the screen ends
        // within half a frame of the other media; a frame that would show
        // for less than half a frame before it lasts one frame, given back
        // below.
        if (m_secondsRecorded + double(ticks) / rate > pauseTime)
            ticks = static_cast<unsigned long>(std::max(1.0, wholeFramesLeft));
        writeCompressed(buffer, ticks);
    }
    // A frame written before the pause was asked for may last past the pause
    // time, where every other track ends: the frames after the resume give
    // that time back, so that the screen keeps with the other tracks and with
    // the recorded time over any number of pauses.
    if (m_secondsRecorded > pauseTime) {
        m_writer.trimNextSamples(m_secondsRecorded - pauseTime);
        m_secondsRecorded = pauseTime;
    }
    m_cutAt = pauseTime;
}

void RealTimeVyDRCapture::unpauseCapture()
{
    PthreadMutex::Lock lock(m_mutex);
    m_cutAt = -1.0;
    // A pause given up before it was agreed holds no frame past a cut (the
    // frames held meanwhile keep their periods); one that was agreed holds
    // nothing else.
    writeHeldFrames();
    writePastCut();
}

void RealTimeVyDRCapture::writePastCut()
{
    const TakenFrames<CompressedCaptureBuffer> past(m_pastCut);
    const TakenFrames<CaptureBuffer> raw(m_rawPastCut);
    // A period each, given back by the frames after them, as the time the
    // frame that crossed the pause time lasts past it.
    for (CompressedCaptureBuffer* buffer : past.frames) {
        const double period = 1.0 / double(buffer->captureBuffer()->rate);
        writeCompressed(buffer, 1);
        m_writer.trimNextSamples(period);
        m_secondsRecorded -= period;
    }
    for (CaptureBuffer* buffer : raw.frames) {
        const double period = 1.0 / double(buffer->rate);
        writeRaw(buffer, 1);
        m_writer.trimNextSamples(period);
        m_secondsRecorded -= period;
    }
}

void RealTimeVyDRCapture::dropPastCut()
{
    const TakenFrames<CompressedCaptureBuffer> past(m_pastCut);
    const TakenFrames<CaptureBuffer> raw(m_rawPastCut);
}

bool RealTimeVyDRCapture::nextFrameStartsPastCut(double cut) const
{
    // Compared where the movie's end would lie: a frame starting less than
    // half a unit of that scale before the cut would be cut to nothing there,
    // and the frame before it shortened instead.
    return m_writer.endUnits(cut) <= m_writer.endUnits(m_secondsRecorded);
}

void RealTimeVyDRCapture::writeHeldFrames()
{
    if (!m_pausing)
        return;
    const TakenFrames<CompressedCaptureBuffer> held(m_pauseQueue);
    // Frames the handler codes itself that came past the pause time: no cut
    // was made, so they too keep their periods.
    const TakenFrames<CaptureBuffer> raw(m_rawPastCut);
    m_pausing = false;
    m_afterEndCame = false;
    for (CompressedCaptureBuffer* buffer : held.frames) {
        CaptureBuffer* cb = buffer->captureBuffer();
        if (cb && cb->rate > 0.0f)
            writeCompressed(buffer, periodsOf(cb));
    }
    for (CaptureBuffer* buffer : raw.frames)
        writeRaw(buffer, periodsOf(buffer));
}

double RealTimeVyDRCapture::maxSecondsRecorded() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_secondsRecorded;
}

double RealTimeVyDRCapture::minSecondsRecorded() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_secondsRecorded;
}

double RealTimeVyDRCapture::pauseBufferLength()
{
    PthreadMutex::Lock lock(m_mutex);
    double seconds = 0.0;
    for (CompressedCaptureBuffer* buffer : m_pauseQueue) {
        const CaptureBuffer* cb = buffer->captureBuffer();
        if (cb && cb->rate > 0.0f)
            seconds += double(cb->ticks) / double(cb->rate);
    }
    // A slot from after the pause was asked came: the screen has all it
    // grabbed before, and its last frame held shows up to the pause time.
    if (m_afterEndCame)
        seconds = std::max(seconds, m_pauseTime - m_secondsRecorded);
    return seconds;
}

void RealTimeVyDRCapture::videoEvent(VideoEventIssuer*, CaptureBuffer* buffer)
{
    if (!buffer || !buffer->frameBuffer)
        return;
    PthreadMutex::Lock lock(m_mutex);
    if (m_pausing && (!m_rawPastCut.empty() || nextFrameStartsPastCut(m_pauseTime))) {
        // The frame lies past the pause (or stop) time: it waits for the
        // recording to go on, as frames grabbed before the pause whose
        // periods start past it; and every frame before the cut is written.
        std::unique_ptr<CaptureBuffer> held(buffer->clone());
        if (held->frameBuffer)
            held->frameBuffer->getDirtyRects() = buffer->frameBuffer->getDirtyRects();
        m_rawPastCut.push_back(held.release());
        m_afterEndCame = true;
        return;
    }
    writePastCut();
    writeRaw(buffer, periodsOf(buffer));
}

void RealTimeVyDRCapture::writeRaw(CaptureBuffer* buffer, unsigned long ticks)
{
    FrameBuffer* frame = buffer->frameBuffer;
    std::vector<CGRect>& rects = frame->getDirtyRects();
    const FrameCursor cursor = cursorOf(buffer);
    m_writer.writeFrame(ticks, buffer->rate, frame, unsigned(rects.size()), rects.data(), cursor.image, cursor.rect,
                        cursor.seed);
    ++m_framesWritten;
    m_secondsRecorded += double(ticks) / double(buffer->rate);
    m_cutAt = -1.0;
}

void RealTimeVyDRCapture::videoEvent(VideoEventIssuer*, CompressedCaptureBuffer* buffer)
{
    if (!buffer || !buffer->captureBuffer())
        return;
    PthreadMutex::Lock lock(m_mutex);
    if (buffer->captureBuffer()->afterStretch) {
        // Nothing was grabbed: the tick came after the pause or stop was
        // asked for.
        if (m_pausing)
            m_afterEndCame = true;
        return;
    }
    if (m_pausing) {
        if (m_pauseQueue.size() >= kMaxPauseQueueFrames) {
            // Frames grabbed before the pause (or stop) was asked for still
            // come in numbers: the screen is behind (a busy machine). The
            // engine pauses the input only once every one of them is here,
            // so none may be dropped; they lie before the cut, and the
            // oldest is written now, which keeps the queue short.
            if (m_pauseFramesWrittenEarly++ == 0)
                PlatformFoundation::SystemLog("RealTimeVyDRCapture: the screen is behind: more than %zu frames "
                                              "grabbed before the pause or stop was asked for still wait to be "
                                              "written; they are written as they come",
                                              kMaxPauseQueueFrames);
            std::unique_ptr<CompressedCaptureBuffer> oldest(m_pauseQueue.front());
            m_pauseQueue.pop_front();
            CaptureBuffer* cb = oldest->captureBuffer();
            if (cb && cb->rate > 0.0f)
                writeCompressed(oldest.get(), periodsOf(cb));
        }
        m_pauseQueue.push_back(heldCopy(buffer));
        return;
    }
    writePastCut();
    writeCompressed(buffer, periodsOf(buffer->captureBuffer()));
}

void RealTimeVyDRCapture::writeCompressed(CompressedCaptureBuffer* buffer, unsigned long ticks)
{
    CaptureBuffer* cb = buffer->captureBuffer();
    FrameBuffer* frame = cb->frameBuffer;
    std::vector<CGRect> none;
    std::vector<CGRect>& rects = frame ? frame->getDirtyRects() : none;
    const FrameCursor cursor = cursorOf(cb);
    m_writer.writeCompressedFrame(ticks, cb->rate, frame, unsigned(rects.size()), rects.data(), cursor.image,
                                  cursor.rect, cursor.seed, int(buffer->size()), buffer->data(), buffer->isKeyFrame());
    ++m_framesWritten;
    m_secondsRecorded += double(ticks) / double(cb->rate);
    m_cutAt = -1.0;
}

void RealTimeVyDRCapture::traceScreenWritten(double seconds)
{
    static double mark = 0.0;
    if (seconds > mark) {
        PlatformFoundation::SystemLog("--- screen   written(%8.5f):%f", CFAbsoluteTimeGetCurrent(), seconds);
        mark += 5.0;
    }
}

}  // namespace VyrCapture
