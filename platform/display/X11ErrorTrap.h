// The process's one Xlib error handler.
//
// Xlib keeps a single error handler for the whole process. Ours is installed
// once, the first time a connection is captured, and never swapped in and out,
// so a handler that another part of the process installs later (chaining to
// the one before it) is never lost.
//
// A connection the process opened for itself is captured: its errors are
// recorded on it instead of ending the process (requests on other clients'
// windows fail when a window goes away between two requests; a key grab fails
// while another client holds it). Errors on any other connection go to the
// handler installed before ours.
#pragma once

typedef struct _XDisplay Display;

namespace PlatformDisplay {

// Starts capturing dpy's errors. Captures of one connection nest: each one
// needs its release.
void captureX11Errors(::Display* dpy);
void releaseX11Errors(::Display* dpy);
// The code of the last error on dpy since the previous take, 0 when none.
int takeX11Error(::Display* dpy);

// A capture for the life of a scope; a failed assertion or an exception
// releases it too.
class ScopedX11ErrorCapture {
public:
    explicit ScopedX11ErrorCapture(::Display* dpy) : m_dpy(dpy) { captureX11Errors(m_dpy); }
    ~ScopedX11ErrorCapture() { releaseX11Errors(m_dpy); }
    ScopedX11ErrorCapture(const ScopedX11ErrorCapture&) = delete;
    ScopedX11ErrorCapture& operator=(const ScopedX11ErrorCapture&) = delete;

    int takeError() { return takeX11Error(m_dpy); }

private:
    ::Display* m_dpy;
};

}  // namespace PlatformDisplay
