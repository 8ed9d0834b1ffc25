/*
 * Runs a fixed ring of retained slots with two positions that advance separately and wrap at
 * count(). Neither position checks whether a slot is full; the waiting is left to the slot's own
 * lock calls. Both start at slot 0 and step by one, so slots come up for writing in the order they
 * were captured.
 */
#include "VyrCapture/Source/CaptureBufferArray.h"

#include <stdexcept>

namespace VyrCapture {

CaptureBufferArray::CaptureBufferArray(const tagVyrImageFormat* format, int count, unsigned char parts)
{
    if (count < 1)
        throw std::invalid_argument("CaptureBufferArray needs at least one slot");
    // Reserving first keeps push_back from reallocating and throwing, which would leave the new
    // slot out of the cleanup below.
    m_slots.reserve(static_cast<size_t>(count));
    try {
        for (int i = 0; i < count; ++i) {
            CaptureBuffer* slot = new CaptureBuffer(format, parts);
            slot->retain();
            m_slots.push_back(slot);
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the slots made so far are
        // released here.
        for (CaptureBuffer* slot : m_slots)
            slot->release();
        throw;
    }
}

CaptureBufferArray::~CaptureBufferArray()
{
    for (CaptureBuffer* slot : m_slots)
        slot->release();
}

CaptureBuffer* CaptureBufferArray::at(int i)
{
    if (i < 0 || i >= count())
        throw std::out_of_range("CaptureBufferArray::at: no such slot");
    return m_slots[static_cast<size_t>(i)];
}

CaptureBuffer* CaptureBufferArray::currentCapture()
{
    return m_slots[static_cast<size_t>(m_captureIndex)];
}

void CaptureBufferArray::stepCaptureBuffer()
{
    // Noted before the advance: with 3 slots and position 2, slot 2 becomes the last captured and
    // slot 0 the current.
    m_lastCapturedIndex = m_captureIndex;
    m_captureIndex = (m_captureIndex + 1) % count();
}

CaptureBuffer* CaptureBufferArray::nextWriteBuffer()
{
    PthreadMutex::Lock lock(m_writeMutex);
    CaptureBuffer* slot = m_slots[static_cast<size_t>(m_writeIndex)];
    m_writeIndex = (m_writeIndex + 1) % count();
    return slot;
}

CaptureBuffer* CaptureBufferArray::lastCaptured()
{
    return m_lastCapturedIndex < 0 ? nullptr : m_slots[static_cast<size_t>(m_lastCapturedIndex)];
}

void CaptureBufferArray::reset()
{
    m_captureIndex = 0;
    {
        PthreadMutex::Lock lock(m_writeMutex);
        m_writeIndex = 0;
    }
    m_lastCapturedIndex = -1;
    for (CaptureBuffer* slot : m_slots)
        slot->reset();
}

}  // namespace VyrCapture
