#include "VyrCapture/Source/RealTimeSWFCapture.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "VyrCapture/Source/CaptureBuffer.h"
#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "foundation/VyrException.h"
#include "platform/foundation/SystemLog.h"
#include "swf/SWFWriter.h"

namespace VyrCapture {

RealTimeSWFCapture::RealTimeSWFCapture(std::string fileName, unsigned width, unsigned height, long keyFrameRate,
                                       unsigned long, bool, std::string, bool allowResizing)
    : fileName_(std::move(fileName)), width_(width), height_(height), keyFrameRate_(keyFrameRate)
{
    writer_ = new CSWFWriter();
    writer_->SetOutputFilename(CString(fileName_.c_str()));
    writer_->SetAllowResizing(allowResizing);
}

RealTimeSWFCapture::~RealTimeSWFCapture()
{
    {
        PthreadMutex::Lock lock(audioLock_);
        for (tagSwfAudioBuffer* chunk : chunks_) {
            delete[] chunk->pData;
            delete chunk;
        }
        chunks_.clear();
    }
    delete writer_;
    writer_ = nullptr;
}

void RealTimeSWFCapture::startCapture()
{
    if (writer_ != nullptr && writer_->OpenFile() != 0) {
        throw VyrException("SWF movie: cannot create the movie's working file " +
                           writer_->WorkingFileName().Utf8());
    }
}

void RealTimeSWFCapture::stoppingCapture()
{
    PthreadMutex::Lock lock(soundMutex_);
    stopping_ = true;
    soundAvailable_.notifyAll();
}

void RealTimeSWFCapture::stopCapture()
{
    flushQueuedSound();
    delete writer_;
    writer_ = nullptr;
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
    PthreadMutex::Lock lock(soundMutex_);
    stopping_ = false;
}

int32_t RealTimeSWFCapture::getNumScreenFramesWritten()
{
    PthreadMutex::Lock lock(audioLock_);
    return framesWritten_;
}

void RealTimeSWFCapture::addInput(AudioInput*)
{
    ++audioInputCount_;
}

void RealTimeSWFCapture::audioEvent(AudioInput*, short* samples, unsigned int count, SoundDescription**)
{
    if (samples == nullptr || count == 0) {
        return;
    }
    const unsigned char* source = reinterpret_cast<const unsigned char*>(samples);
    {
        PthreadMutex::Lock lock(audioLock_);
        tagSwfAudioBuffer* current = chunks_.empty() ? nullptr : chunks_.back();
        unsigned int offset = 0;
        unsigned int remaining = count;
        while (remaining > 0) {
            if (current == nullptr || current->nBytesUsed >= chunkSize_) {
                current = new tagSwfAudioBuffer{new unsigned char[static_cast<size_t>(chunkSize_)](), 0,
                                                chunkNumber_++};
                chunks_.push_back(current);
                writeOffset_ = 0;
            }
            const unsigned int n = std::min<unsigned int>(remaining, static_cast<unsigned int>(chunkSize_ - writeOffset_));
            std::memcpy(current->pData + writeOffset_, source + offset, n);
            current->nBytesUsed += static_cast<int>(n);
            writeOffset_ = (writeOffset_ + static_cast<int>(n)) % chunkSize_;
            remaining -= n;
            offset += n;
            if (current->nBytesUsed >= chunkSize_) {
                current = nullptr;
            }
        }
    }
    PthreadMutex::Lock lock(soundMutex_);
    queuedBytes_ += static_cast<int>(count);
    soundAvailable_.notifyAll();
}

void RealTimeSWFCapture::writeOneChunk()
{
    if (chunks_.empty()) {
        writer_->AddAudioChunk(nullptr, 0);  // silence
        return;
    }
    tagSwfAudioBuffer* chunk = chunks_.front();
    chunks_.pop_front();
    // A chunk still being filled is taken only while pausing or stopping;
    // the next sound then starts a chunk of its own.
    if (chunks_.empty() && chunk->nBytesUsed < chunkSize_) {
        writeOffset_ = 0;
    }
    writer_->AddAudioChunk(chunk->pData, chunk->nBytesUsed);
    {
        PthreadMutex::Lock lock(soundMutex_);
        queuedBytes_ -= chunk->nBytesUsed;
    }
    delete[] chunk->pData;
    delete chunk;
}

void RealTimeSWFCapture::flushQueuedSound()
{
    PthreadMutex::Lock lock(audioLock_);
    if (writer_ == nullptr || audioInputCount_ == 0) {
        return;
    }
    // Sound without any picture before it has no frame to go with. The
    // blocks owed by released frames come first; then held frames.
    while (!chunks_.empty() && framesWritten_ > 0 && !writer_->LimitReached()) {
        if (owedBlocks_ > 0) {
            --owedBlocks_;
        } else {
            writer_->AddDroppedFrames(1);
        }
        writeOneChunk();
    }
    for (; owedBlocks_ > 0; --owedBlocks_) {
        writeOneChunk();  // silence
    }
}

void RealTimeSWFCapture::checkLimit()
{
    if (writer_->LimitReached()) {
        throw VyrException("SWF movie: the movie reached the largest size the format allows (65535 frames, "
                           "character ids or depths); the recording ends here");
    }
}

void RealTimeSWFCapture::videoEvent(VideoEventIssuer*, CaptureBuffer* buffer)
{
    if (buffer == nullptr || buffer->frameBuffer == nullptr || writer_ == nullptr) {
        return;
    }
    FrameBuffer* source = buffer->frameBuffer;
    // The writer gets a copy: B, G, R, A bytes with the cursor drawn in. The
    // captured frame stays as it was grabbed, since a capture that grabs only
    // what changed builds the next frame on it.
    if (!scratch_ || scratch_->width() != source->width() || scratch_->height() != source->height() ||
        scratch_->bytesPerPixel() != source->bytesPerPixel()) {
        scratch_ = std::make_unique<VyrImage>(source->width(), source->height(), k32BGRAPixelFormat,
                                              source->bytesPerPixel(), nullptr);
    }
    VyrImage* frame = scratch_.get();
    std::memcpy(frame->pixels(), source->pixels(), source->byteCount());
    if (source->pixelFormat() == k32ARGBPixelFormat) {
        frame->swapBytes();
    }
    CursorBuffer* cursor = buffer->cursorBuffer;
    if (cursor != nullptr && cursor->pixels() != nullptr) {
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
    const int ticks = std::max(1, buffer->ticks);
    if (writer_->ReceiveVideoFrame(frame->pixels(), width, height, bytesPerPixel, width * height * bytesPerPixel,
                                   ticks, rects.data(), static_cast<int>(rects.size())) == CSWFWriter::kLimitReached) {
        checkLimit();
    }
    if (audioInputCount_ == 0) {
        writer_->AddDroppedFrames(ticks - 1);
        {
            PthreadMutex::Lock lock(audioLock_);
            ++framesWritten_;
        }
        checkLimit();
        return;
    }
    bool released = false;
    {
        PthreadMutex::Lock lock(soundMutex_);
        soundAvailable_.wait(lock, [&] { return queuedBytes_ >= ticks * chunkSize_ || stopping_; });
        released = queuedBytes_ < ticks * chunkSize_;
    }
    // Every period written gets its sound block. A frame released by a pause
    // or the stop stands only for the periods whose whole sound is there; when
    // there is none, its block is owed and the sound that still comes before
    // the inputs have paused or stopped pays it (flushQueuedSound), so the
    // sound goes on without a hole.
    {
        PthreadMutex::Lock lock(audioLock_);
        int periods = ticks;
        if (released) {
            int full = 0;
            for (const tagSwfAudioBuffer* chunk : chunks_) {
                full += chunk->nBytesUsed >= chunkSize_ ? 1 : 0;
            }
            periods = std::min(full, ticks);
            if (periods == 0) {
                ++owedBlocks_;
            }
        }
        for (int i = 0; i < periods; ++i) {
            if (i > 0) {
                writer_->AddDroppedFrames(1);
            }
            writeOneChunk();
        }
        ++framesWritten_;
    }
    checkLimit();
}

int RealTimeSWFCapture::getListTotalBytesUsed()
{
    PthreadMutex::Lock lock(audioLock_);
    int total = 0;
    for (const tagSwfAudioBuffer* chunk : chunks_) {
        total += chunk->nBytesUsed;
    }
    return total;
}

void RealTimeSWFCapture::printBufferInfo()
{
    PthreadMutex::Lock lock(audioLock_);
    int index = 0;
    for (const tagSwfAudioBuffer* chunk : chunks_) {
        PlatformFoundation::SystemLog("%d: pData = %x, nBytesUsed = %d", index++,
                                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(chunk->pData)),
                                      chunk->nBytesUsed);
    }
}

}  // namespace VyrCapture
