/*
 * Holds a video source's rectangle, rate and pixel format, and the one retained handler that
 * setCaptureHandler binds and the destructor releases.
 */
#include "VyrCapture/Source/VideoInput.h"

#include "VyrCapture/Source/VideoCaptureHandler.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

VideoInput::VideoInput(tagVyrRect rect, float frameRate, unsigned long pixelFormat, unsigned int bytesPerPixel)
    : m_rect(rect), m_frameRate(frameRate), m_pixelFormat(pixelFormat), m_bytesPerPixel(bytesPerPixel)
{
}

VideoInput::~VideoInput()
{
    if (m_captureHandler)
        m_captureHandler->release();
    m_captureHandler = nullptr;
}

void VideoInput::setCaptureHandler(VideoCaptureHandler* handler)
{
    // Checked before the swap, so a rejected null leaves the bound handler in place.
    if (!handler)
        throw VyrException("Setting MediaInput's capture handler to NULL.");
    setObject(m_captureHandler, handler);
}

void VideoInput::getCaptureHandlers(std::set<CaptureHandler*>* handlers)
{
    // The set gets a plain pointer, with no retain of its own.
    handlers->insert(m_captureHandler);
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
    if (!(m_frameRate > 0.0f))
        return 0;
    // Rates between 0 and 1 also give 0, so callers that divide must check.
    return static_cast<unsigned int>(m_frameRate);
}

}  // namespace VyrCapture
