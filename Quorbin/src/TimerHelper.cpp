/*
 * Polls the free space of a list of folders from a run loop timer and records the first shortage
 * in three globals that outlive the helper. The constructors funnel into the one taking a list,
 * which starts the timer. The note can later be rebuilt with a fresh measurement of the recorded
 * folder.
 */
#include "Quorbin/src/TimerHelper.h"

#include <sys/statvfs.h>

#include "Ostrel/src/mac/RecordingChecks.h"

bool s_noFreeSpace = false;
std::string s_lowSpaceNote;
std::string s_lowSpacePath;

TimerHelper::TimerHelper(std::string path) : TimerHelper(std::move(path), platform::RunLoop::main(), nullptr) {}

TimerHelper::TimerHelper(std::string path, platform::RunLoop& loop, FreeSpaceFunction freeSpace)
    : TimerHelper(std::vector<std::string>{std::move(path)}, loop, std::move(freeSpace))
{
}

TimerHelper::TimerHelper(std::vector<std::string> paths, platform::RunLoop& loop, FreeSpaceFunction freeSpace)
    : m_loop(loop), m_freeSpace(freeSpace ? std::move(freeSpace) : statvfsFreeSpace)
{
    // Keeps the first of equal paths, in the given order, which decides the disk named when
    // several are low in one poll.
    for (std::string& path : paths) {
        bool seen = false;
        for (const std::string& known : m_paths)
            seen = seen || known == path;
        if (!seen)
            m_paths.push_back(std::move(path));
    }
    m_timer = m_loop.addTimer(1.0, 1.0, [this] { diskSpacePoll(); });
}

TimerHelper::~TimerHelper()
{
    // The timer's callback captures this, so it must not outlast the object.
    m_loop.removeTimer(m_timer);
}

void TimerHelper::diskSpacePoll()
{
    for (const std::string& path : m_paths) {
        const std::optional<uint64_t> freeBytes = m_freeSpace(path);
        // An unreadable disk counts as unknown, not as full.
        if (!freeBytes)
            continue;
        const double mib = static_cast<double>(*freeBytes) * (1.0 / 1048576.0);
        // Exactly 300 MiB, such as 76800 blocks of 4096 bytes, is not yet low.
        if (mib < kMinimumFreeMiB) {
            // The first disk that ran low is the one named.
            if (!s_noFreeSpace) {
                s_lowSpaceNote = lowSpaceNote(path, mib);
                s_lowSpacePath = path;
            }
            s_noFreeSpace = true;
        }
    }
}

std::optional<uint64_t> TimerHelper::statvfsFreeSpace(const std::string& path)
{
    struct statvfs info;
    if (path.empty() || ::statvfs(path.c_str(), &info) != 0)
        return std::nullopt;
    // Widened before multiplying, so a narrower field type cannot overflow.
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::string TimerHelper::lowSpaceNote(const std::string& path, double freeMiB)
{
    return Ostrel::lowSpaceNote(path, freeMiB, kMinimumFreeMiB);
}

std::string TimerHelper::lowSpaceNoteNow()
{
    if (s_lowSpacePath.empty())
        return s_lowSpaceNote;
    const std::optional<uint64_t> freeBytes = statvfsFreeSpace(s_lowSpacePath);
    if (!freeBytes)
        return s_lowSpaceNote;
    return lowSpaceNote(s_lowSpacePath, static_cast<double>(*freeBytes) * (1.0 / 1048576.0));
}
