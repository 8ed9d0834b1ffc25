#include "VyrCapture/Source/VideoInput.h"

#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

VideoInput::VideoInput(tagVyrRect rect, float frameRate, unsigned long pixelFormat, unsigned int bytesPerPixel)
    : rect_(rect), frameRate_(frameRate), pixelFormat_(pixelFormat), bytesPerPixel_(bytesPerPixel)
{
}

VideoInput::~VideoInput()
{
    if (captureHandler_)
        captureHandler_->release();
    captureHandler_ = nullptr;
}

void VideoInput::setCaptureHandler(VideoCaptureHandler* handler)
{
    if (!handler)
        throw VyrException("Setting MediaInput's capture handler to NULL.");
    setObject(captureHandler_, handler);
}

void VideoInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    handlers->insert(captureHandler_);
}

void VideoInput::getTranslationMatrix(float matrix[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            matrix[r][c] = r == c ? 1.0f : 0.0f;
}

unsigned int VideoInput::getFrameRate()
{
    // Negative or NaN rates have no whole frames per second.
    if (!(frameRate_ > 0.0f))
        return 0;
    return static_cast<unsigned int>(frameRate_);
}

}  // namespace VyrCapture
