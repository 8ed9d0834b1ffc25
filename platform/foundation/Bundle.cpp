/*
 * Looks for the resources folder on each call, first in the environment and then around the
 * executable, and builds resource paths on the result. Nothing is cached here.
 */
#include "platform/foundation/Bundle.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/foundation/Paths.h"

namespace PlatformFoundation {

namespace {
bool isDirectory(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

std::optional<std::string> resourcesDirectory()
{
    const char* env = getenv(kResourcesEnvironmentVariable);
    if (env && *env) {
        std::string dir = env;
        // "/opt/res//" becomes "/opt/res", while a lone "/" stays. Unlike the two folders tried
        // below, this one is returned without a check that it exists.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        return dir;
    }
    const std::string exeDir = executableDirectory();
    if (exeDir.empty())
        return std::nullopt;
    const size_t slash = exeDir.rfind('/');
    if (slash != std::string::npos) {
        // For "/bin" the slash is at index 0 and substr would give an empty parent, so the root is
        // named outright.
        const std::string parent = slash == 0 ? "/" : exeDir.substr(0, slash);
        const std::string beside = appendPathComponent(parent, "resources");
        if (isDirectory(beside))
            return beside;
    }
    const std::string inside = appendPathComponent(exeDir, "resources");
    if (isDirectory(inside))
        return inside;
    return std::nullopt;
}

std::optional<std::string> resourcePath(const std::string& name)
{
    auto dir = resourcesDirectory();
    if (!dir)
        return std::nullopt;
    return appendPathComponent(*dir, name);
}

}  // namespace PlatformFoundation
