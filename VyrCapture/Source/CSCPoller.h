#pragma once

#include <atomic>

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/Poller.h"
#include "VyrCapture/Source/VideoEventIssuer.h"
#include "foundation/Clock.h"
#include "foundation/VyrImage.h"

namespace VyrCapture {

class CursorCapture;
class MonolithicHandler;
class ScreenCapture;

// Polls the screen and the cursor into a ring of two capture buffers and hands
// each frame to a screen writer: the polling screen pipeline.
//
// Each frame stands for 1 + the periods its poll overran (its ticks). At stop
// the flush closes both slots: a write side that waits wakes and skips them, so
// no frame is delivered twice.
class CSCPoller : public Poller, public VideoEventIssuer {
public:
    // Retains the captures (the cursor capture may be none) and makes the ring
    // in the screen capture's format with 4 bytes per pixel. The clock stamps
    // the capture times (the absolute-time clock by default).
    CSCPoller(ScreenCapture* screen, CursorCapture* cursor, tagVyrRect rect, unsigned int frameRate,
              unsigned long pixelFormat, unsigned int bytesPerPixel, Clock* clock = nullptr);
    ~CSCPoller() override;

    CSCPoller(const CSCPoller&) = delete;
    CSCPoller& operator=(const CSCPoller&) = delete;

    // Replaces and retains the handler, then binds this poller to it as its
    // video source.
    void setCaptureHandler(MonolithicHandler* handler);

    void setTimeOffsetProvider(PollerTimeOffsetProvider*) override {}
    void poll(double rate) override;
    void onMissedPolls(unsigned int missed, double rate) override;
    void write() override;
    void flushBuffers() override;
    CaptureHandler* captureHandler() override;
    bool isClosed() const override { return allClosed_.load(); }

    void getTranslationMatrix(float matrix[3][3]) override;
    tagVyrRect getRect() override { return rect_; }
    unsigned int getFrameRate() override { return frameRate_; }
    unsigned long getPixelFormat() override { return pixelFormat_; }
    unsigned int getBytesPerPixel() override { return bytesPerPixel_; }

    CaptureBufferArray* buffers() const { return buffers_; }
    int pollCount() const { return pollCount_; }

private:
    bool slotClosed(CaptureBuffer* slot) const;

    ScreenCapture* screenCapture_ = nullptr;
    CursorCapture* cursorCapture_ = nullptr;
    CaptureBufferArray* buffers_ = nullptr;
    MonolithicHandler* handler_ = nullptr;
    tagVyrRect rect_;
    unsigned int frameRate_;
    unsigned long pixelFormat_;
    unsigned int bytesPerPixel_;
    int pollCount_ = 0;
    Clock* clock_;
    // Slots closed by the flush; set before the hand-over marks them full.
    bool closed_[2] = {false, false};
    std::atomic<bool> allClosed_{false};
};

}  // namespace VyrCapture
