#pragma once

#include "VyrCapture/Source/MediaInput.h"
#include "VyrCapture/Source/VideoEventIssuer.h"
#include "foundation/VyrImage.h"

namespace VyrCapture {

class VideoCaptureHandler;

// Base of the video inputs that keep their rectangle, frame rate and pixel
// format themselves, and deliver to one video handler.
class VideoInput : public virtual Object, public MediaInput, public VideoEventIssuer {
public:
    VideoInput(tagVyrRect rect, float frameRate, unsigned long pixelFormat, unsigned int bytesPerPixel);
    // Releases the handler.
    ~VideoInput() override;

    // Binds the handler (retained). A null handler throws VyrException; the
    // handler already bound changes nothing.
    void setCaptureHandler(VideoCaptureHandler* handler);
    VideoCaptureHandler* captureHandler() const { return m_captureHandler; }

    // Inserts the handler; a null entry when none is bound.
    void getCaptureHandlers(std::set<CaptureHandler*>* handlers) override;
    virtual bool hasTextData() = 0;

    // The identity; inputs whose rows run bottom to top replace it.
    void getTranslationMatrix(float matrix[3][3]) override;
    tagVyrRect getRect() override { return m_rect; }
    // Truncated toward zero (29.97 gives 29).
    unsigned int getFrameRate() override;
    unsigned long getPixelFormat() override { return m_pixelFormat; }
    unsigned int getBytesPerPixel() override { return m_bytesPerPixel; }

protected:
    tagVyrRect m_rect;
    float m_frameRate;
    unsigned long m_pixelFormat;
    unsigned int m_bytesPerPixel;

private:
    VideoCaptureHandler* m_captureHandler = nullptr;
};

}  // namespace VyrCapture
