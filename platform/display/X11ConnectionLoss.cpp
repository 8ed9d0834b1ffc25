#include "platform/display/X11ConnectionLoss.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/foundation/SystemLog.h"

namespace PlatformDisplay {

namespace {

struct ConnectionState {
    bool lost = false;
    bool closed = false;
};

// Never destroyed: connections are closed by objects in other files' statics
// during exit, and lost connections stay here so that their Xlib structures
// remain reachable (and their addresses are never reused).
struct ConnectionTable {
    std::mutex mutex;  // guards the members below
    std::map<::Display*, ConnectionState> connections;
    XIOErrorHandler previousHandler = nullptr;
    bool lossLogged = false;
};

ConnectionTable& table()
{
    static ConnectionTable* connections = new ConnectionTable;
    return *connections;
}

std::once_flag g_installOnce;

// Called by Xlib when a connection breaks, with the connection's lock held.
int ioErrorHandler(::Display* dpy)
{
    XIOErrorHandler previous = nullptr;
    {
        ConnectionTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.connections.find(dpy);
        if (it != t.connections.end()) {
            if (!t.lossLogged)
                PlatformFoundation::SystemLog("The connection to the X server was lost");
            t.lossLogged = true;
            it->second.lost = true;
            return 0;
        }
        previous = t.previousHandler;
    }
    return previous != nullptr ? previous(dpy) : 0;
}

// Xlib ends the process after the error handler unless the connection has an
// exit handler that returns; ours returns, the loss is already noted.
void keepRunning(::Display*, void*) {}

}  // namespace

void watchX11Connection(::Display* dpy)
{
    if (dpy == nullptr)
        return;
    std::call_once(g_installOnce, [] {
        XIOErrorHandler previous = XSetIOErrorHandler(ioErrorHandler);
        std::lock_guard<std::mutex> lock(table().mutex);
        table().previousHandler = previous;
    });
    {
        std::lock_guard<std::mutex> lock(table().mutex);
        table().connections[dpy] = ConnectionState{};
    }
    XSetIOErrorExitHandler(dpy, keepRunning, nullptr);
}

bool x11ConnectionLost(::Display* dpy)
{
    ConnectionTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.connections.find(dpy);
    return it != t.connections.end() && it->second.lost;
}

void markX11ConnectionLost(::Display* dpy)
{
    ConnectionTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.connections.find(dpy);
    if (it != t.connections.end())
        it->second.lost = true;
}

bool x11ConnectionHungUp(::Display* dpy)
{
    if (dpy == nullptr)
        return false;
    if (x11ConnectionLost(dpy))
        return true;
    pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
    if (poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        markX11ConnectionLost(dpy);
        return true;
    }
    return false;
}

void closeX11Connection(::Display* dpy)
{
    if (dpy == nullptr)
        return;
    if (!x11ConnectionHungUp(dpy)) {
        XCloseDisplay(dpy);
        ConnectionTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.connections.find(dpy);
        // Closing may itself have found the server gone; the structure is
        // freed either way.
        if (it != t.connections.end())
            t.connections.erase(it);
        return;
    }
    ConnectionTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.connections.find(dpy);
    if (it != t.connections.end() && !it->second.closed) {
        it->second.closed = true;
        close(ConnectionNumber(dpy));
    }
}

}  // namespace PlatformDisplay
