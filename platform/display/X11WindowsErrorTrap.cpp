#include "platform/display/X11WindowsErrorTrap.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

#include "platform/foundation/SystemLog.h"

namespace PlatformDisplay {

namespace {

std::mutex g_trapMutex;
std::set<::Display*> g_trappedDisplays;
XErrorHandler g_previousHandler = nullptr;
std::once_flag g_trapOnce;

int trapErrors(::Display* dpy, XErrorEvent* error) {
    {
        std::lock_guard<std::mutex> lock(g_trapMutex);
        if (g_trappedDisplays.count(dpy) != 0) {
            return 0;
        }
    }
    if (g_previousHandler != nullptr) {
        return g_previousHandler(dpy, error);
    }
    char text[256];
    XGetErrorText(dpy, error->error_code, text, sizeof(text));
    PlatformFoundation::SystemLog("X error: %s (request %d)", text, error->request_code);
    return 0;
}

}  // namespace

void trapX11Errors(::Display* dpy) {
    std::call_once(g_trapOnce, [] { g_previousHandler = XSetErrorHandler(trapErrors); });
    std::lock_guard<std::mutex> lock(g_trapMutex);
    g_trappedDisplays.insert(dpy);
}

void untrapX11Errors(::Display* dpy) {
    std::lock_guard<std::mutex> lock(g_trapMutex);
    g_trappedDisplays.erase(dpy);
}

}  // namespace PlatformDisplay
