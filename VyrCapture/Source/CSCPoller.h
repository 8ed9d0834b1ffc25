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
    bool isClosed() const override { return m_allClosed.load(); }

    void getTranslationMatrix(float matrix[3][3]) override;
    tagVyrRect getRect() override { return m_rect; }
    unsigned int getFrameRate() override { return m_frameRate; }
    unsigned long getPixelFormat() override { return m_pixelFormat; }
    unsigned int getBytesPerPixel() override { return m_bytesPerPixel; }

    CaptureBufferArray* buffers() const { return m_buffers; }
    int pollCount() const { return m_pollCount; }

private:
    bool slotClosed(CaptureBuffer* slot) const;

    ScreenCapture* m_screenCapture = nullptr;
    CursorCapture* m_cursorCapture = nullptr;
    CaptureBufferArray* m_buffers = nullptr;
    MonolithicHandler* m_handler = nullptr;
    tagVyrRect m_rect;
    unsigned int m_frameRate;
    unsigned long m_pixelFormat;
    unsigned int m_bytesPerPixel;
    int m_pollCount = 0;
    Clock* m_clock;
    // Slots closed by the flush; set before the hand-over marks them full.
    bool m_closed[2] = {false, false};
    std::atomic<bool> m_allClosed{false};
};

}  // namespace VyrCapture
