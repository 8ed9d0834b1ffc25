#include "VyrCapture/Source/CursorScreenComposite.h"

#include "VyrCapture/Source/CaptureBufferArray.h"
#include "VyrCapture/Source/CapturePosition.h"
#include "VyrCapture/Source/CursorCapture.h"
#include "VyrCapture/Source/MouseLocationCapture.h"
#include "VyrCapture/Source/ScreenCapture.h"
#include "foundation/VyrException.h"

namespace VyrCapture {

namespace {

ScreenCapture* required(ScreenCapture* screen) {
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
      throttle_(throttle),
      maxRate_(maxRate) {
    Object::setObject(screenCapture_, screen);
    Object::setObject(cursorCapture_, cursor);
    Object::setObject(mouseLocation_, MouseLocationCapture::create());
    if (cursorCapture_ != nullptr) {
        cursorCapture_->setMouseLocationCapture(mouseLocation_);
    }
    if (screenCapture_->capturePosition() != nullptr) {
        screenCapture_->capturePosition()->setMouseLocationCapture(mouseLocation_);
    }
}

CursorScreenComposite::~CursorScreenComposite() {
    Object::setObject<ScreenCapture>(screenCapture_, nullptr);
    Object::setObject<CursorCapture>(cursorCapture_, nullptr);
    Object::setObject<MouseLocationCapture>(mouseLocation_, nullptr);
    Object::setObject<CaptureBufferArray>(buffers_, nullptr);
}

void CursorScreenComposite::getTranslationMatrix(float matrix[3][3]) {
    screenCapture_->getTranslationMatrix(matrix);
}

void CursorScreenComposite::setCaptureBuffers(CaptureBufferArray* buffers) {
    Object::setObject(buffers_, buffers);
}

}  // namespace VyrCapture
