#pragma once

namespace VyrCapture {

// Whether the window server shows the mouse cursor right now.
bool cursorIsVisible();

}  // namespace VyrCapture
