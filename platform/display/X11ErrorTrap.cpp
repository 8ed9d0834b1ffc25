#include "platform/display/X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/foundation/SystemLog.h"

namespace PlatformDisplay {

namespace {

struct Capture {
    int count = 0;  // nested captures
    int error = 0;  // the last error code not yet taken
};

// The table and its lock are never destroyed: connections held in other
// files' statics are closed during exit, in an order between translation units
// that nothing fixes.
struct TrapTable {
    std::mutex mutex;  // guards captures
    std::map<::Display*, Capture> captures;
};

TrapTable& trapTable()
{
    static TrapTable* table = new TrapTable;
    return *table;
}

std::once_flag g_installOnce;
std::atomic<XErrorHandler> g_previousHandler{nullptr};

int trapErrors(::Display* dpy, XErrorEvent* error)
{
    {
        TrapTable& table = trapTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.captures.find(dpy);
        if (it != table.captures.end()) {
            it->second.error = error->error_code;
            return 0;
        }
    }
    if (XErrorHandler previous = g_previousHandler.load())
        return previous(dpy, error);
    char text[256];
    XGetErrorText(dpy, error->error_code, text, sizeof(text));
    PlatformFoundation::SystemLog("X error: %s (request %d)", text, error->request_code);
    return 0;
}

}  // namespace

void captureX11Errors(::Display* dpy)
{
    if (dpy == nullptr)
        return;
    std::call_once(g_installOnce, [] { g_previousHandler = XSetErrorHandler(trapErrors); });
    TrapTable& table = trapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    ++table.captures[dpy].count;
}

void releaseX11Errors(::Display* dpy)
{
    TrapTable& table = trapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.captures.find(dpy);
    if (it != table.captures.end() && --it->second.count <= 0)
        table.captures.erase(it);
}

int takeX11Error(::Display* dpy)
{
    TrapTable& table = trapTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.captures.find(dpy);
    if (it == table.captures.end())
        return 0;
    const int error = it->second.error;
    it->second.error = 0;
    return error;
}

}  // namespace PlatformDisplay
