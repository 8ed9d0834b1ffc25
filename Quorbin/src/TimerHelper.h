#pragma once
// Watches the free space of the file systems the recording writes to (the
// output folder's and the recovery folder's, where the recovery and
// metadata files lie): once a second, on the run loop, and raises
// s_noFreeSpace when less than 300 MiB are free on any of them. The flag is
// never lowered again.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/RunLoop.h"

// Set once the free space ran low; read by the event-loop mode's wait step.
extern bool s_noFreeSpace;
// Which disk ran low and how much was free, as a sentence for the user;
// set with s_noFreeSpace, together with the folder it names.
extern std::string s_lowSpaceNote;
extern std::string s_lowSpacePath;

class TimerHelper {
public:
    // Free bytes of the file system holding the path, or nothing when they
    // cannot be read (for example, the path does not exist).
    using FreeSpaceFunction = std::function<std::optional<uint64_t>(const std::string& path)>;

    // Free space below this many MiB is too little to record.
    static constexpr double kMinimumFreeMiB = 300.0;

    // Polls the path's free space with statvfs, on the main run loop.
    explicit TimerHelper(std::string path);
    TimerHelper(std::string path, platform::RunLoop& loop, FreeSpaceFunction freeSpace);
    // Polls each of the paths (empty ones are left out).
    TimerHelper(std::vector<std::string> paths, platform::RunLoop& loop, FreeSpaceFunction freeSpace);
    // Removes the timer.
    ~TimerHelper();
    TimerHelper(const TimerHelper&) = delete;
    TimerHelper& operator=(const TimerHelper&) = delete;

    // One poll: reads the free space of each path and raises the flag when
    // one of them is low.
    void diskSpacePoll();

    // Free bytes available to the user on the file system that holds the
    // path (the path's bytes as given); nothing when statvfs fails.
    static std::optional<uint64_t> statvfsFreeSpace(const std::string& path);
    // The sentence that names a disk running low.
    static std::string lowSpaceNote(const std::string& path, double freeMiB);
    // s_lowSpaceNote with the free space of its disk measured now (the disk
    // may have filled since it was noticed); as it is when that cannot be
    // read.
    static std::string lowSpaceNoteNow();

private:
    std::vector<std::string> m_paths;
    platform::RunLoop& m_loop;
    FreeSpaceFunction m_freeSpace;
    platform::RunLoop::Id m_timer = 0;
};
