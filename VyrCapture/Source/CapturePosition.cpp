/*
 * Answers where the region lies from the callback if one is set, else from the stored position,
 * and holds a retained mouse location that the destructor releases.
 */
#include "VyrCapture/Source/CapturePosition.h"

#include "VyrCapture/Source/MouseLocationCapture.h"

namespace VyrCapture {

CapturePosition::~CapturePosition()
{
    if (m_mouseLocation)
        m_mouseLocation->release();
}

void CapturePosition::getPosition(double* x, double* y)
{
    if (m_positionCallback) {
        m_positionCallback(x, y, m_callbackInfo);
        return;
    }
    Position::getPosition(x, y);
}

void CapturePosition::getPosition(int* x, int* y)
{
    if (m_positionCallback) {
        // Zero stands for a coordinate the callback leaves unset; the casts below turn 10.9 into
        // 10 and -0.5 into 0.
        double dx = 0.0, dy = 0.0;
        m_positionCallback(&dx, &dy, m_callbackInfo);
        *x = static_cast<int>(dx);
        *y = static_cast<int>(dy);
        return;
    }
    Position::getPosition(x, y);
}

void CapturePosition::setPositionCallback(PositionCallback callback, void* info)
{
    m_positionCallback = callback;
    m_callbackInfo = info;
}

void CapturePosition::setMouseLocationCapture(MouseLocationCapture* location)
{
    Object::setObject(m_mouseLocation, location);
}

}  // namespace VyrCapture
