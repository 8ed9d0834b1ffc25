#include "VyrCapture/Source/CaptureBufferArray.h"

#include <stdexcept>

namespace VyrCapture {

CaptureBufferArray::CaptureBufferArray(const tagVyrImageFormat* format, int count, unsigned char parts)
{
    if (count < 1)
        throw std::invalid_argument("CaptureBufferArray needs at least one slot");
    slots_.reserve(static_cast<size_t>(count));
    try {
        for (int i = 0; i < count; ++i) {
            CaptureBuffer* slot = new CaptureBuffer(format, parts);
            slot->retain();
            slots_.push_back(slot);
        }
    } catch (...) {
        for (CaptureBuffer* slot : slots_)
            slot->release();
        throw;
    }
}

CaptureBufferArray::~CaptureBufferArray()
{
    for (CaptureBuffer* slot : slots_)
        slot->release();
}

CaptureBuffer* CaptureBufferArray::at(int i)
{
    if (i < 0 || i >= count())
        throw std::out_of_range("CaptureBufferArray::at: no such slot");
    return slots_[static_cast<size_t>(i)];
}

CaptureBuffer* CaptureBufferArray::currentCapture()
{
    return slots_[static_cast<size_t>(captureIndex_)];
}

void CaptureBufferArray::stepCaptureBuffer()
{
    lastCapturedIndex_ = captureIndex_;
    captureIndex_ = (captureIndex_ + 1) % count();
}

CaptureBuffer* CaptureBufferArray::nextWriteBuffer()
{
    PthreadMutex::Lock lock(writeMutex_);
    CaptureBuffer* slot = slots_[static_cast<size_t>(writeIndex_)];
    writeIndex_ = (writeIndex_ + 1) % count();
    return slot;
}

CaptureBuffer* CaptureBufferArray::lastCaptured()
{
    return lastCapturedIndex_ < 0 ? nullptr : slots_[static_cast<size_t>(lastCapturedIndex_)];
}

void CaptureBufferArray::reset()
{
    captureIndex_ = 0;
    {
        PthreadMutex::Lock lock(writeMutex_);
        writeIndex_ = 0;
    }
    lastCapturedIndex_ = -1;
    for (CaptureBuffer* slot : slots_)
        slot->reset();
}

}  // namespace VyrCapture
