/*
 * Passes each question straight to the window server's calls and keeps nothing, so two successive
 * answers may differ.
 */
#include "VyrCapture/Source/LiveCursorProperties.h"

#include "platform/display/CGDisplay.h"
#include "platform/display/CGSCursor.h"

namespace VyrCapture {

int CGSLiveCursorProperties::currentCursorSeed()
{
    return CGSCurrentCursorSeed();
}

int CGSLiveCursorProperties::visible()
{
    return CGCursorIsVisible();
}

int CGSLiveCursorProperties::drawnInFrameBuffer()
{
    return CGCursorIsDrawnInFramebuffer();
}

}  // namespace VyrCapture
