// What happens to the layer's X connections when the server goes away (the
// session ends while recording).
//
// Xlib's default reaction to a broken connection is to end the whole process.
// Connections registered here are instead marked lost and the failing call
// returns; once a connection is lost no further Xlib call may be made on it
// (Xlib then waits forever on the connection's lock), so every user checks
// x11ConnectionLost() before each call and fails through its usual failure
// path. Connections that are not registered keep the behaviour of the handler
// installed before (by default: the process ends).
#pragma once

typedef struct _XDisplay Display;

namespace PlatformDisplay {

// Registers a connection just opened by XOpenDisplay.
void watchX11Connection(::Display* dpy);
// True once the connection is known to be lost. False for connections that
// are not registered.
bool x11ConnectionLost(::Display* dpy);
// Marks a registered connection lost (its descriptor reported a hang-up).
void markX11ConnectionLost(::Display* dpy);
// True when the connection's descriptor reports a hang-up; marks it lost then.
bool x11ConnectionHungUp(::Display* dpy);
// Closes a registered connection: XCloseDisplay while it works; a lost one
// only gets its descriptor closed and its Xlib structure is kept, never to be
// touched again.
void closeX11Connection(::Display* dpy);

}  // namespace PlatformDisplay
