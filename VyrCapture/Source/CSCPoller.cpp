#include "VyrCapture/Source/CSCPoller.h"

#include "VyrCapture/Source/CursorBuffer.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/FrameBuffer.h"
#include "VyrCapture/Source/MonolithicHandler.h"
#include "VyrCapture/Source/ScreenCapture.h"

namespace VyrCapture {

namespace {

CaptureBufferArray* makeRing(ScreenCapture* screen, CursorCapture* cursor) {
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

CSCPoller::CSCPoller(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect rect,
                     unsigned int frameRate, unsigned long pixelFormat, unsigned int bytesPerPixel,
                     Clock* clock)
    : rect_(rect),
      frameRate_(frameRate),
      pixelFormat_(pixelFormat),
      bytesPerPixel_(bytesPerPixel),
      clock_(clock != nullptr ? clock : systemClock()) {
    Object::setObject(screenCapture_, screen);
    Object::setObject(cursorCapture_, cursor);
    Object::setObject(buffers_, makeRing(screen, cursor));
}

CSCPoller::~CSCPoller() {
    Object::setObject<MonolithicHandler>(handler_, nullptr);
    Object::setObject<ScreenCapture>(screenCapture_, nullptr);
    Object::setObject<CursorCapture>(cursorCapture_, nullptr);
    Object::setObject<CaptureBufferArray>(buffers_, nullptr);
}

void CSCPoller::setCaptureHandler(MonolithicHandler* handler) {
    Object::setObject(handler_, handler);
    if (handler_ != nullptr) {
        handler_->addInput(static_cast<VideoEventIssuer*>(this));
    }
}

CaptureHandler* CSCPoller::captureHandler() {
    return handler_;
}

void CSCPoller::poll(double) {
    CaptureBuffer* slot = buffers_->currentCapture();
    slot->lockForCapture();
    if (screenCapture_ != nullptr) {
        screenCapture_->prepCaptureFrame(nullptr);
        screenCapture_->captureFrame(slot->frameBuffer);
    }
    slot->captureTime = clock_->now();
    ++pollCount_;
    slot->frameNumber = pollCount_;
    if (cursorCapture_ != nullptr) {
        cursorCapture_->captureCursor(slot->cursorBuffer);
        if (screenCapture_ != nullptr) {
            screenCapture_->manipulateMouse(slot->cursorBuffer);
        }
    }
}

void CSCPoller::onMissedPolls(unsigned int missed, double rate) {
    CaptureBuffer* slot = buffers_->currentCapture();
    slot->ticks = static_cast<int>(missed) + 1;
    slot->rate = static_cast<float>(rate);
    buffers_->stepCaptureBuffer();
    slot->unlockFromCapture();
}

bool CSCPoller::slotClosed(CaptureBuffer* slot) const {
    for (int i = 0; i < 2; ++i) {
        if (buffers_->at(i) == slot) {
            return closed_[i];
        }
    }
    return false;
}

void CSCPoller::write() {
    CaptureBuffer* slot = buffers_->nextWriteBuffer();
    slot->lockForWriting();
    if (slotClosed(slot)) {
        return;
    }
    if (handler_ != nullptr) {
        try {
            handler_->videoEvent(static_cast<VideoEventIssuer*>(this), slot);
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

void CSCPoller::flushBuffers() {
    for (int i = 0; i < 2; ++i) {
        CaptureBuffer* slot = buffers_->at(i);
        slot->lockForCapture();
        closed_[i] = true;
        if (i == 1) {
            // Before the last slot is handed over, so that a write thread
            // woken by it sees the poller closed.
            allClosed_.store(true);
        }
        slot->unlockFromCapture();
    }
}

void CSCPoller::getTranslationMatrix(float matrix[3][3]) {
    if (screenCapture_ != nullptr) {
        screenCapture_->getTranslationMatrix(matrix);
        return;
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            matrix[r][c] = r == c ? 1.0f : 0.0f;
        }
    }
}

}  // namespace VyrCapture
