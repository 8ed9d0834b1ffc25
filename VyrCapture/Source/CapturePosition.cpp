#include "VyrCapture/Source/CapturePosition.h"

#include "VyrCapture/Source/MouseLocationCapture.h"

namespace VyrCapture {

CapturePosition::~CapturePosition()
{
    if (mouseLocation_)
        mouseLocation_->release();
}

void CapturePosition::getPosition(double* x, double* y)
{
    if (positionCallback_) {
        positionCallback_(x, y, callbackInfo_);
        return;
    }
    Position::getPosition(x, y);
}

void CapturePosition::getPosition(int* x, int* y)
{
    if (positionCallback_) {
        double dx = 0.0, dy = 0.0;
        positionCallback_(&dx, &dy, callbackInfo_);
        *x = static_cast<int>(dx);
        *y = static_cast<int>(dy);
        return;
    }
    Position::getPosition(x, y);
}

void CapturePosition::setPositionCallback(PositionCallback callback, void* info)
{
    positionCallback_ = callback;
    callbackInfo_ = info;
}

void CapturePosition::setMouseLocationCapture(MouseLocationCapture* location)
{
    Object::setObject(mouseLocation_, location);
}

}  // namespace VyrCapture
