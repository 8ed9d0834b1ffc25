/*
 * Joins a screen capture and an optional cursor capture into one video input. The constructor
 * takes area and pixel format from the screen capture, then gives the same mouse location object
 * to the cursor capture and to the screen's capture position, where these exist, so both work from
 * one source. The captures, the location and the buffer ring are held by reference until the
 * destructor.
 */
#include "VyrCapture/Source/CursorScreenComposite.h"

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {

// Returns its argument so that the check can stand inside the base class initialiser, where no
// statement could go.
ScreenCapture* required(ScreenCapture* screen)
{
    if (screen == nullptr) {
        throw VyrException("CursorScreenComposite: a screen capture is needed");
    }
    return screen;
}

}  // namespace

CursorScreenComposite::CursorScreenComposite(ScreenCapture* screen, CursorCapture* cursor, float frameRate,
                                             bool throttle, int maxRate)
    : VideoInput(required(screen)->getArea(), frameRate, screen->imageFormat().pixelFormat,
                 screen->imageFormat().bytesPerPixel),
      m_throttle(throttle), m_maxRate(maxRate)
{
    Object::setObject(m_screenCapture, screen);
    Object::setObject(m_cursorCapture, cursor);
    Object::setObject(m_mouseLocation, MouseLocationCapture::create());
    if (m_cursorCapture != nullptr) {
        m_cursorCapture->setMouseLocationCapture(m_mouseLocation);
    }
    if (m_screenCapture->capturePosition() != nullptr) {
        m_screenCapture->capturePosition()->setMouseLocationCapture(m_mouseLocation);
    }
}

CursorScreenComposite::~CursorScreenComposite()
{
    // Storing null releases the held object and clears the member.
    Object::setObject<ScreenCapture>(m_screenCapture, nullptr);
    Object::setObject<CursorCapture>(m_cursorCapture, nullptr);
    Object::setObject<MouseLocationCapture>(m_mouseLocation, nullptr);
    Object::setObject<CaptureBufferArray>(m_buffers, nullptr);
}

void CursorScreenComposite::getTranslationMatrix(float matrix[3][3])
{
    m_screenCapture->getTranslationMatrix(matrix);
}

void CursorScreenComposite::setCaptureBuffers(CaptureBufferArray* buffers)
{
    Object::setObject(m_buffers, buffers);
}

}  // namespace VyrCapture
