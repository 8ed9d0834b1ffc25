// X errors on the metadata connections (window list, button listener) are
// absorbed instead of ending the process: requests on other clients' windows
// fail when a window goes away between two requests. Errors on any other
// connection go to the handler installed before, so the rest of the process
// keeps its own handling.
#pragma once

typedef struct _XDisplay Display;

namespace PlatformDisplay {

void trapX11Errors(::Display* dpy);
// Call after XCloseDisplay.
void untrapX11Errors(::Display* dpy);

}  // namespace PlatformDisplay
