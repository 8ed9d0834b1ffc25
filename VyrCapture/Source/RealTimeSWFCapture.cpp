/*
 * Pairs grabbed pictures with queued sound and feeds both to a CSWFWriter. audioEvent converts
 * incoming samples and cuts them into chunks, then raises a byte count; videoEvent hands over a
 * picture, sleeps until that count covers the frame's periods, and takes the chunks off the front
 * of the list. The chunk list and the byte count have separate mutexes; where both are held, the
 * audio lock is taken first. A pause or stop first sets m_stopping to wake a waiting frame, and
 * flushQueuedSound then settles what is left before the writer is deleted.
 */
#include "VyrCapture/Source/RealTimeSWFCapture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "VyrCapture/Source/AudioInput.h"
#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/SwfSoundConverter.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "swf/SWFWriter.h"

namespace VyrCapture {

RealTimeSWFCapture::RealTimeSWFCapture(std::string fileName, unsigned width, unsigned height, long keyFrameRate,
                                       unsigned long, bool, std::string, bool allowResizing)
    : m_fileName(std::move(fileName)), m_width(width), m_height(height), m_keyFrameRate(keyFrameRate)
{
    m_writer = new CSWFWriter();
    m_writer->SetOutputFilename(CString(m_fileName.c_str()));
    m_writer->SetAllowResizing(allowResizing);
}

RealTimeSWFCapture::~RealTimeSWFCapture()
{
    {
        // Chunks can remain here, since flushQueuedSound leaves them queued when no picture was
        // written or the movie hit its limit.
        PthreadMutex::Lock lock(m_audioLock);
        for (tagSwfAudioBuffer* chunk : m_chunks) {
            delete[] chunk->pData;
            delete chunk;
        }
        m_chunks.clear();
    }
    delete m_writer;
    m_writer = nullptr;
}

void RealTimeSWFCapture::startCapture()
{
    if (m_writer != nullptr && m_writer->OpenFile() != 0) {
        throw VyrException("SWF movie: cannot create the movie's working file " + m_writer->WorkingFileName().Utf8());
    }
}

void RealTimeSWFCapture::stoppingCapture()
{
    PthreadMutex::Lock lock(m_soundMutex);
    // Set under the mutex that the wait in videoEvent tests it with, so a frame about to sleep
    // cannot miss the wake-up.
    m_stopping = true;
    m_soundAvailable.notifyAll();
}

void RealTimeSWFCapture::stopCapture()
{
    // The flush needs the writer, so it comes before the delete. The null pointer left afterwards
    // makes a late videoEvent return early and the destructor's delete do nothing.
    flushQueuedSound();
    delete m_writer;
    m_writer = nullptr;
}

double RealTimeSWFCapture::pausingCapture(double)
{
    stoppingCapture();
    return 0.0;
}

void RealTimeSWFCapture::pauseCapture(double)
{
    // The inputs have paused: the sound they delivered after the last frame
    // goes out now, so that the frames after the pause start with their own.
    flushQueuedSound();
}

void RealTimeSWFCapture::unpauseCapture()
{
    // From here on frames wait for their full sound again; with the flag left set, each would be
    // released at once with whatever was queued.
    PthreadMutex::Lock lock(m_soundMutex);
    m_stopping = false;
}

int32_t RealTimeSWFCapture::getNumScreenFramesWritten()
{
    PthreadMutex::Lock lock(m_audioLock);
    return m_framesWritten;
}

void RealTimeSWFCapture::addInput(AudioInput* input)
{
    if (input == nullptr) {
        throw VyrException("RealTimeSWFCapture: no audio input");
    }
    if (m_audioInput != nullptr) {
        // Two inputs' sound would have to be mixed in time with each other.
        throw VyrException("RealTimeSWFCapture: an SWF movie carries the sound of one audio input; " + input->name() +
                           " would be a second one");
    }
    // An empty string means the format can be converted. The test comes before any member is set,
    // so a refused input leaves the recording as one without sound.
    const std::string problem = SwfSoundConverter::problem(input->channels(), input->sampleRate(),
                                                           input->bitsPerChannel(), input->formatCode());
    if (!problem.empty()) {
        throw VyrException("RealTimeSWFCapture: the sound of " + input->name() + " (" +
                           std::to_string(input->channels()) + " channels, " + std::to_string(input->sampleRate()) +
                           " Hz, " + std::to_string(input->bitsPerChannel()) +
                           " bits) cannot be put into an SWF movie: " + problem);
    }
    m_converter = std::make_unique<SwfSoundConverter>(input->channels(), input->sampleRate(), input->bitsPerChannel());
    m_audioInput = input;
    // A count above zero switches videoEvent to the path that waits for sound.
    ++m_audioInputCount;
}

void RealTimeSWFCapture::audioEvent(AudioInput* input, short* samples, unsigned int bytes, SoundDescription**)
{
    if (samples == nullptr || bytes == 0 || input != m_audioInput || !m_converter) {
        return;
    }
    // The input's one delivery thread is the only one here.
    m_convertedSound.clear();
    m_converter->convert(reinterpret_cast<const uint8_t*>(samples), bytes, m_convertedSound);
    const unsigned char* source = m_convertedSound.data();
    const unsigned int count = static_cast<unsigned int>(m_convertedSound.size());
    if (count == 0) {
        return;
    }
    {
        PthreadMutex::Lock lock(m_audioLock);
        // The last chunk may be partly filled, and new sound continues in it. With 4000 of 4410
        // bytes used and 1000 arriving, the first pass copies 410 and fills it, and the second
        // puts 590 into a new chunk.
        tagSwfAudioBuffer* current = m_chunks.empty() ? nullptr : m_chunks.back();
        unsigned int offset = 0;
        unsigned int remaining = count;
        while (remaining > 0) {
            if (current == nullptr || current->nBytesUsed >= m_chunkSize) {
                current =
                    new tagSwfAudioBuffer{new unsigned char[static_cast<size_t>(m_chunkSize)](), 0, m_chunkNumber++};
                m_chunks.push_back(current);
                m_writeOffset = 0;
            }
            const unsigned int n =
                std::min<unsigned int>(remaining, static_cast<unsigned int>(m_chunkSize - m_writeOffset));
            std::memcpy(current->pData + m_writeOffset, source + offset, n);
            current->nBytesUsed += static_cast<int>(n);
            // Wraps to 0 exactly when the chunk is full, because n never reaches past its end.
            m_writeOffset = (m_writeOffset + static_cast<int>(n)) % m_chunkSize;
            remaining -= n;
            offset += n;
            if (current->nBytesUsed >= m_chunkSize) {
                current = nullptr;
            }
        }
    }
    // The bytes are counted after the chunks are in the list, so a frame woken by this count finds
    // its sound there. The audio lock is already released at this point.
    PthreadMutex::Lock lock(m_soundMutex);
    m_queuedBytes += static_cast<int>(count);
    m_soundAvailable.notifyAll();
}

void RealTimeSWFCapture::writeOneChunk()
{
    if (m_chunks.empty()) {
        m_writer->AddAudioChunk(nullptr, 0);  // silence
        return;
    }
    tagSwfAudioBuffer* chunk = m_chunks.front();
    m_chunks.pop_front();
    // A chunk still being filled is taken only while pausing or stopping;
    // the next sound then starts a chunk of its own.
    if (m_chunks.empty() && chunk->nBytesUsed < m_chunkSize) {
        m_writeOffset = 0;
    }
    m_writer->AddAudioChunk(chunk->pData, chunk->nBytesUsed);
    {
        // Taken while the caller holds the audio lock. Code that holds m_soundMutex must therefore
        // not ask for the audio lock, or the two threads could block each other.
        PthreadMutex::Lock lock(m_soundMutex);
        // Subtracts the bytes really used, not the chunk size, so a partly filled chunk takes off
        // just what audioEvent added for it.
        m_queuedBytes -= chunk->nBytesUsed;
    }
    delete[] chunk->pData;
    delete chunk;
}

void RealTimeSWFCapture::flushQueuedSound()
{
    PthreadMutex::Lock lock(m_audioLock);
    if (m_writer == nullptr || m_audioInputCount == 0) {
        return;
    }
    // Sound without any picture before it has no frame to go with. The
    // blocks owed by released frames come first; then held frames.
    while (!m_chunks.empty() && m_framesWritten > 0 && !m_writer->LimitReached()) {
        // An owed block belongs to a picture already in the movie, so it needs no repeat. With one
        // block owed and three chunks queued, the first chunk pays the debt and the other two each
        // follow a repeated frame.
        if (m_owedBlocks > 0) {
            --m_owedBlocks;
        } else {
            m_writer->AddDroppedFrames(1);
        }
        writeOneChunk();
    }
    // When the sound runs out before the debt does, the remaining pictures still get a block each.
    for (; m_owedBlocks > 0; --m_owedBlocks) {
        writeOneChunk();  // silence
    }
}

void RealTimeSWFCapture::checkLimit()
{
    if (m_writer->LimitReached()) {
        throw VyrException("SWF movie: the movie reached the largest size the format allows (65535 frames, "
                           "character ids or depths); the recording ends here");
    }
}

void RealTimeSWFCapture::videoEvent(VideoEventIssuer*, CaptureBuffer* buffer)
{
    if (buffer == nullptr || buffer->frameBuffer == nullptr || m_writer == nullptr) {
        return;
    }
    FrameBuffer* source = buffer->frameBuffer;
    // The writer gets a copy: B, G, R, A bytes with the cursor drawn in. The
    // captured frame stays as it was grabbed, since a capture that grabs only
    // what changed builds the next frame on it.
    if (!m_scratch || m_scratch->width() != source->width() || m_scratch->height() != source->height() ||
        m_scratch->bytesPerPixel() != source->bytesPerPixel()) {
        m_scratch = std::make_unique<VyrImage>(source->width(), source->height(), k32BGRAPixelFormat,
                                               source->bytesPerPixel(), nullptr);
    }
    VyrImage* frame = m_scratch.get();
    std::memcpy(frame->pixels(), source->pixels(), source->byteCount());
    // ARGB holds the same four bytes as BGRA in reverse order, so swapping them within each pixel
    // is enough.
    if (source->pixelFormat() == k32ARGBPixelFormat) {
        frame->swapBytes();
    }
    CursorBuffer* cursor = buffer->cursorBuffer;
    if (cursor != nullptr && cursor->pixels() != nullptr) {
        // The hot spot is the point of the cursor image that lies on the position: at (100, 50)
        // with hot spot (4, 4), drawing starts at (96, 46).
        const float x = cursor->position.x - cursor->hotSpot.x;
        const float y = cursor->position.y - cursor->hotSpot.y;
        tagVyrRect rect{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(cursor->width()),
                        static_cast<int32_t>(cursor->height())};
        frame->alphaBlit(cursor, &rect);
    }
    std::vector<CGRect> rects = source->getDirtyRects();
    const int width = static_cast<int>(frame->width());
    const int height = static_cast<int>(frame->height());
    const int bytesPerPixel = static_cast<int>(frame->bytesPerPixel());
    // A tick count of zero or less is treated as one period.
    const int ticks = std::max(1, buffer->ticks);
    if (m_writer->ReceiveVideoFrame(frame->pixels(), width, height, bytesPerPixel, width * height * bytesPerPixel,
                                    ticks, rects.data(), static_cast<int>(rects.size())) == CSWFWriter::kLimitReached) {
        checkLimit();
    }
    if (m_audioInputCount == 0) {
        // The picture itself covers the first period, so 3 ticks add 2 repeats and 1 tick adds
        // none.
        m_writer->AddDroppedFrames(ticks - 1);
        {
            PthreadMutex::Lock lock(m_audioLock);
            ++m_framesWritten;
        }
        checkLimit();
        return;
    }
    bool released = false;
    {
        PthreadMutex::Lock lock(m_soundMutex);
        // Two ticks wait for 8820 bytes at the default chunk size. The sleep holds up the calling
        // thread, and m_stopping is what ends it if the sound never comes.
        m_soundAvailable.wait(lock, [&] { return m_queuedBytes >= ticks * m_chunkSize || m_stopping; });
        // Judged by the bytes, not by m_stopping: a frame whose sound is complete is written in
        // full even during a pause or stop.
        released = m_queuedBytes < ticks * m_chunkSize;
    }
    // Every period written gets its sound block. A frame released by a pause
    // or the stop stands only for the periods whose whole sound is there; when
    // there is none, its block is owed and the sound that still comes before
    // the inputs have paused or stopped pays it (flushQueuedSound), so the
    // sound goes on without a hole.
    {
        PthreadMutex::Lock lock(m_audioLock);
        int periods = ticks;
        if (released) {
            int full = 0;
            // Partly filled chunks don't count. With 3 ticks and chunks of 4410, 4410 and 1000
            // bytes, the frame lasts 2 periods and the 1000 bytes stay queued for the flush.
            for (const tagSwfAudioBuffer* chunk : m_chunks) {
                full += chunk->nBytesUsed >= m_chunkSize ? 1 : 0;
            }
            periods = std::min(full, ticks);
            if (periods == 0) {
                ++m_owedBlocks;
            }
        }
        for (int i = 0; i < periods; ++i) {
            if (i > 0) {
                m_writer->AddDroppedFrames(1);
            }
            writeOneChunk();
        }
        // Counts pictures, not their repeats, and includes a frame whose block is still owed;
        // flushQueuedSound writes queued sound only once this is above zero.
        ++m_framesWritten;
    }
    // Checked after the chunks and counters are settled and the lock is released, so the exception
    // leaves them consistent.
    checkLimit();
}

int RealTimeSWFCapture::getListTotalBytesUsed()
{
    // The lock keeps the frame thread from freeing a chunk while the list is being walked.
    PthreadMutex::Lock lock(m_audioLock);
    int total = 0;
    for (const tagSwfAudioBuffer* chunk : m_chunks) {
        total += chunk->nBytesUsed;
    }
    return total;
}

void RealTimeSWFCapture::printBufferInfo()
{
    PthreadMutex::Lock lock(m_audioLock);
    int index = 0;
    for (const tagSwfAudioBuffer* chunk : m_chunks) {
        // The cast keeps the low 32 bits of the address, enough to tell chunks apart in the log
        // but not a full 64-bit pointer.
        PlatformFoundation::SystemLog("%d: pData = %x, nBytesUsed = %d", index++,
                                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(chunk->pData)),
                                      chunk->nBytesUsed);
    }
}

}  // namespace VyrCapture
