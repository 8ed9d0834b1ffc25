#ifndef VYRCAPTURE_CURSORVISIBILITY_H
#define VYRCAPTURE_CURSORVISIBILITY_H

namespace VyrCapture {

// Whether the window server shows the mouse cursor right now.
bool cursorIsVisible();

}  // namespace VyrCapture

#endif
