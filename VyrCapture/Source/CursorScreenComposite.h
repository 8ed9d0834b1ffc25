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
    bool keepCapturing() const { return keepCapturing_.load(); }
    bool keepWriting() const { return keepWriting_.load(); }
    void setKeepCapturing(bool keep) { keepCapturing_ = keep; }
    void setKeepWriting(bool keep) { keepWriting_ = keep; }

    CaptureBufferArray* captureBuffers() const { return buffers_; }
    // Stores and retains the ring.
    void setCaptureBuffers(CaptureBufferArray* buffers);

    ScreenCapture* screenCapture() const { return screenCapture_; }
    CursorCapture* cursorCapture() const { return cursorCapture_; }
    MouseLocationCapture* mouseLocation() const { return mouseLocation_; }
    bool throttle() const { return throttle_; }
    int maxRate() const { return maxRate_; }

protected:
    MouseLocationCapture* mouseLocation_ = nullptr;
    ScreenCapture* screenCapture_ = nullptr;
    CursorCapture* cursorCapture_ = nullptr;
    bool throttle_;
    int maxRate_;
    std::atomic<bool> keepCapturing_{true};
    std::atomic<bool> keepWriting_{true};
    CaptureBufferArray* buffers_ = nullptr;
};

}  // namespace VyrCapture
