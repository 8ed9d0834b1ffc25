#include "platform/foundation/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace PlatformFoundation {

std::string homeDirectory()
{
    const char* home = getenv("HOME");
    if (home && *home)
        return home;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string expandTilde(const std::string& path)
{
    if (path == "~")
        return homeDirectory();
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/')
        return appendPathComponent(homeDirectory(), path.substr(2));
    return path;
}

std::string temporaryDirectory()
{
    const char* tmp = getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? tmp : "/tmp/";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

std::string appendPathComponent(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    std::string result = folder;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    if (result != "/")
        result += '/';
    result.append(name, start, std::string::npos);
    return result;
}

std::string executableDirectory()
{
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    std::string exe(buffer.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    return exe.substr(0, slash);
}

}  // namespace PlatformFoundation
