#include "Quorbin/src/TimerHelper.h"

#include <sys/statvfs.h>

bool s_noFreeSpace = false;

TimerHelper::TimerHelper(std::string path) : TimerHelper(std::move(path), platform::RunLoop::main(), nullptr) {}

TimerHelper::TimerHelper(std::string path, platform::RunLoop& loop, FreeSpaceFunction freeSpace)
    : m_path(std::move(path)), m_loop(loop), m_freeSpace(freeSpace ? std::move(freeSpace) : statvfsFreeSpace)
{
    m_timer = m_loop.addTimer(1.0, 1.0, [this] { diskSpacePoll(); });
}

TimerHelper::~TimerHelper()
{
    m_loop.removeTimer(m_timer);
}

void TimerHelper::diskSpacePoll()
{
    const std::optional<uint64_t> freeBytes = m_freeSpace(m_path);
    if (!freeBytes)
        return;
    const double mib = static_cast<double>(*freeBytes) * (1.0 / 1048576.0);
    if (mib < kMinimumFreeMiB)
        s_noFreeSpace = true;
}

std::optional<uint64_t> TimerHelper::statvfsFreeSpace(const std::string& path)
{
    struct statvfs info;
    if (path.empty() || ::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}
