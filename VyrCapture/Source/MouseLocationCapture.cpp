#include "VyrCapture/Source/MouseLocationCapture.h"

#include "platform/display/CarbonMouse.h"

namespace VyrCapture {

MouseLocationCapture* MouseLocationCapture::create()
{
    return new CarbonMouseLocation();
}

void CarbonMouseLocation::updateLocation()
{
    PlatformDisplay::Point point{static_cast<int16_t>(y_), static_cast<int16_t>(x_)};
    PlatformDisplay::GetMouse(&point);
    x_ = point.h;
    y_ = point.v;
}

void CarbonMouseLocation::getMouseLocation(int* x, int* y)
{
    if (x)
        *x = x_;
    if (y)
        *y = y_;
}

void CarbonMouseLocation::getMouseLocation(float* x, float* y)
{
    if (x)
        *x = static_cast<float>(x_);
    if (y)
        *y = static_cast<float>(y_);
}

}  // namespace VyrCapture
