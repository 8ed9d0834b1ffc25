#pragma once

#include <atomic>

#include "VyrCapture/Source/VideoInput.h"

namespace VyrCapture {

class CaptureBufferArray;
class CursorCapture;
class MouseLocationCapture;
class ScreenCapture;

// A video input that pairs a screen capture with a cursor capture and owns
// the ring of capture buffers its threads hand frames through. Its rectangle
// is the screen capture's area, its rows run bottom to top like the grabbed
// blocks.
class CursorScreenComposite : public VideoInput {
public:
    // Retains both captures (the cursor capture may be none; a screen
    // capture is needed: none throws VyrException) and gives a new mouse
    // location to the cursor capture and to the screen capture's position.
    // `throttle` and `maxRate` are handed to the capture thread.
    CursorScreenComposite(ScreenCapture* screen, CursorCapture* cursor, float frameRate, bool throttle, int maxRate);
    ~CursorScreenComposite() override;
    CursorScreenComposite(const CursorScreenComposite&) = delete;
    CursorScreenComposite& operator=(const CursorScreenComposite&) = delete;

    void stopCapture() override {}
    bool hasTextData() override { return false; }
    void getTranslationMatrix(float matrix[3][3]) override;

    // Whether the capture thread goes on after its current tick, and whether
    // the write thread takes another slot.
    bool keepCapturing() const { return m_keepCapturing.load(); }
    bool keepWriting() const { return m_keepWriting.load(); }
    void setKeepCapturing(bool keep) { m_keepCapturing = keep; }
    void setKeepWriting(bool keep) { m_keepWriting = keep; }

    CaptureBufferArray* captureBuffers() const { return m_buffers; }
    // Stores and retains the ring.
    void setCaptureBuffers(CaptureBufferArray* buffers);

    ScreenCapture* screenCapture() const { return m_screenCapture; }
    CursorCapture* cursorCapture() const { return m_cursorCapture; }
    MouseLocationCapture* mouseLocation() const { return m_mouseLocation; }
    bool throttle() const { return m_throttle; }
    int maxRate() const { return m_maxRate; }

protected:
    MouseLocationCapture* m_mouseLocation = nullptr;
    ScreenCapture* m_screenCapture = nullptr;
    CursorCapture* m_cursorCapture = nullptr;
    bool m_throttle;
    int m_maxRate;
    std::atomic<bool> m_keepCapturing{true};
    std::atomic<bool> m_keepWriting{true};
    CaptureBufferArray* m_buffers = nullptr;
};

}  // namespace VyrCapture
