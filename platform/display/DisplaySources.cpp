#include "platform/display/DisplaySources.h"

#include <mutex>

#include "platform/display/X11Display.h"

namespace PlatformDisplay {

namespace {

std::mutex& backendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<DisplayBackend>& installedBackend()
{
    static std::shared_ptr<DisplayBackend> backend;
    return backend;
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
