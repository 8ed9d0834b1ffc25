#include "platform/display/X11WindowsErrorTrap.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

#include "platform/foundation/SystemLog.h"

namespace PlatformDisplay {

namespace {

// The set of trapped connections and its lock are never destroyed: window lists
// held in other files' statics close their connections during exit, in an order
// between translation units that nothing fixes.
struct TrapTable {
    std::mutex mutex;
    std::set<::Display*> displays;
};

TrapTable& trapTable() {
    static TrapTable* table = new TrapTable;
    return *table;
}

XErrorHandler g_previousHandler = nullptr;
std::once_flag g_trapOnce;

int trapErrors(::Display* dpy, XErrorEvent* error) {
    {
        TrapTable& table = trapTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.displays.count(dpy) != 0) {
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
    TrapTable& table = trapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.displays.insert(dpy);
}

void untrapX11Errors(::Display* dpy) {
    TrapTable& table = trapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.displays.erase(dpy);
}

}  // namespace PlatformDisplay
