/*
 * Moves frames through a ring of two slots from a poll side to a write side. poll() locks the
 * current slot and fills it; onMissedPolls() must follow, because only there is the slot given its
 * ticks, the ring stepped and the slot marked full. write() waits for the next full slot, lends it
 * to the handler and marks it empty. flushBuffers() belongs after the last such pair: the slots it
 * closes stay full, so a later poll() would wait for ever.
 */
#include "VyrCapture/Source/CSCPoller.h"

#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/ScreenCapture.h"

namespace VyrCapture {

namespace {

// Without a screen the size and pixel format stay zero, and a part is asked for only where there
// is a capture to fill it.
CaptureBufferArray* makeRing(ScreenCapture* screen, CursorCapture* cursor)
{
    tagVyrImageFormat format{0, 0, 0, 4};
    if (screen != nullptr) {
        format.width = screen->imageFormat().width;
        format.height = screen->imageFormat().height;
        format.pixelFormat = screen->imageFormat().pixelFormat;
    }
    unsigned char parts = 0;
    if (screen != nullptr) {
        parts |= CaptureBuffer::kFramePart;
    }
    if (cursor != nullptr) {
        parts |= CaptureBuffer::kCursorPart;
    }
    return new CaptureBufferArray(&format, 2, parts);
}

}  // namespace

CSCPoller::CSCPoller(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect rect, unsigned int frameRate,
                     unsigned long pixelFormat, unsigned int bytesPerPixel, Clock* clock)
    : m_rect(rect), m_frameRate(frameRate), m_pixelFormat(pixelFormat), m_bytesPerPixel(bytesPerPixel),
      m_clock(clock != nullptr ? clock : systemClock())
{
    Object::setObject(m_screenCapture, screen);
    Object::setObject(m_cursorCapture, cursor);
    Object::setObject(m_buffers, makeRing(screen, cursor));
}

CSCPoller::~CSCPoller()
{
    Object::setObject<MonolithicHandler>(m_handler, nullptr);
    Object::setObject<ScreenCapture>(m_screenCapture, nullptr);
    Object::setObject<CursorCapture>(m_cursorCapture, nullptr);
    Object::setObject<CaptureBufferArray>(m_buffers, nullptr);
}

void CSCPoller::setCaptureHandler(MonolithicHandler* handler)
{
    Object::setObject(m_handler, handler);
    if (m_handler != nullptr) {
        m_handler->addInput(static_cast<VideoEventIssuer*>(this));
    }
}

CaptureHandler* CSCPoller::captureHandler()
{
    return m_handler;
}

void CSCPoller::poll(double)
{
    CaptureBuffer* slot = m_buffers->currentCapture();
    slot->lockForCapture();
    if (m_screenCapture != nullptr) {
        m_screenCapture->prepCaptureFrame(nullptr);
        m_screenCapture->captureFrame(slot->frameBuffer);
    }
    // Stamped once the grab has returned, so the time does not include the cursor capture that
    // follows.
    slot->captureTime = m_clock->now();
    ++m_pollCount;
    slot->frameNumber = m_pollCount;
    if (m_cursorCapture != nullptr) {
        m_cursorCapture->captureCursor(slot->cursorBuffer);
        if (m_screenCapture != nullptr) {
            m_screenCapture->manipulateMouse(slot->cursorBuffer);
        }
    }
}

void CSCPoller::onMissedPolls(unsigned int missed, double rate)
{
    CaptureBuffer* slot = m_buffers->currentCapture();
    // The frame's own period counts too: with 2 missed polls it gets 3 ticks.
    slot->ticks = static_cast<int>(missed) + 1;
    slot->rate = static_cast<float>(rate);
    // The slot was fetched before the step, so the unlock below still reaches the one that poll()
    // filled.
    m_buffers->stepCaptureBuffer();
    slot->unlockFromCapture();
}

bool CSCPoller::slotClosed(CaptureBuffer* slot) const
{
    for (int i = 0; i < 2; ++i) {
        if (m_buffers->at(i) == slot) {
            return m_closed[i];
        }
    }
    return false;
}

void CSCPoller::write()
{
    CaptureBuffer* slot = m_buffers->nextWriteBuffer();
    slot->lockForWriting();
    // Looked at only after the wait, since the flush sets the flag before it marks the slot full.
    // Returning without the unlock keeps the slot full, so another write() on it does not block.
    if (slotClosed(slot)) {
        return;
    }
    if (m_handler != nullptr) {
        try {
            m_handler->videoEvent(static_cast<VideoEventIssuer*>(this), slot);
        } catch (...) {
            // The slot goes back to the poll side also when the handler
            // fails, so that neither the poll nor the stop's flush waits
            // for it for ever.
            slot->unlockFromWriting();
            throw;
        }
    }
    slot->unlockFromWriting();
}

void CSCPoller::flushBuffers()
{
    for (int i = 0; i < 2; ++i) {
        CaptureBuffer* slot = m_buffers->at(i);
        // Waits until the write side has emptied the slot, so a frame still pending is written
        // before its slot closes.
        slot->lockForCapture();
        m_closed[i] = true;
        if (i == 1) {
            // Before the last slot is handed over, so that a write thread
            // woken by it sees the poller closed.
            m_allClosed.store(true);
        }
        slot->unlockFromCapture();
    }
}

void CSCPoller::getTranslationMatrix(float matrix[3][3])
{
    if (m_screenCapture != nullptr) {
        m_screenCapture->getTranslationMatrix(matrix);
        return;
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            matrix[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
}

}  // namespace VyrCapture
