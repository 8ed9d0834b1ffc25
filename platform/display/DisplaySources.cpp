#include "platform/display/DisplaySources.h"

#include <mutex>

#include "platform/display/X11Display.h"

namespace PlatformDisplay {

namespace {

// Never destroyed: the backend's connections and threads may still be in use
// while other objects are destroyed at process exit.
std::mutex& backendMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<DisplayBackend>& installedBackend()
{
    static auto* backend = new std::shared_ptr<DisplayBackend>;
    return *backend;
}

}  // namespace

std::shared_ptr<DisplayBackend> currentBackend()
{
    std::lock_guard<std::mutex> lock(backendMutex());
    auto& backend = installedBackend();
    if (!backend)
        backend = std::make_shared<X11Display>(nullptr);
    return backend;
}

void setBackend(std::shared_ptr<DisplayBackend> backend)
{
    std::lock_guard<std::mutex> lock(backendMutex());
    installedBackend() = std::move(backend);
}

}  // namespace PlatformDisplay
