/*
 * Copies the system's mouse position into two integers on request; the getters only hand out that
 * stored pair.
 */
#include "VyrCapture/Source/MouseLocationCapture.h"

#include "platform/display/CarbonMouse.h"

namespace VyrCapture {

MouseLocationCapture* MouseLocationCapture::create()
{
    return new CarbonMouseLocation();
}

void CarbonMouseLocation::updateLocation()
{
    // Filled with the last position beforehand, so a call that writes nothing leaves the stored
    // pair as it was.
    PlatformDisplay::Point point{static_cast<int16_t>(m_y), static_cast<int16_t>(m_x)};
    PlatformDisplay::GetMouse(&point);
    m_x = point.h;
    m_y = point.v;
}

void CarbonMouseLocation::getMouseLocation(int* x, int* y)
{
    if (x)
        *x = m_x;
    if (y)
        *y = m_y;
}

void CarbonMouseLocation::getMouseLocation(float* x, float* y)
{
    if (x)
        *x = static_cast<float>(m_x);
    if (y)
        *y = static_cast<float>(m_y);
}

}  // namespace VyrCapture
