#pragma once
// Holds a recovery folder for one recording. The recovery files and the
// metadata stream files have fixed names in it, so two recordings into one
// folder at the same time would write into the same files and spoil both.
// The folder itself carries an advisory lock (it ends with the process, so a
// killed recorder never leaves the folder held), and a file in the folder
// names the recording that holds it, so that a second recording is refused
// with a message that says which one.
//
// The holder file goes when the recording ends in order. One found in a folder
// that no recording holds names a recording that did not end (killed, say) or
// whose movie must still be rebuilt: its files are the only data to rebuild it
// from, so the next recording moves them, whole, into a folder of their own
// beside them before it makes its own.

#include <string>
#include <vector>

#include "foundation/PthreadMutex.h"

namespace Ostrel {

// The path from the current folder, without "." and ".." steps, doubled or
// ending slashes.
std::string absolutePath(const std::string& path);

// The shell command that rebuilds the movie `movie` from its recovery file
// into a new movie beside it, named as the movie with "-rebuilt" before its
// extension ("screen-rebuilt.mov"), so that the commands for different
// recordings never name the same output. The paths are absolute and each is
// one shell word whatever it holds, so the command runs as pasted into a
// shell from any folder; the program is the movie-recover beside the running
// program when there is one.
std::string movieRebuildCommand(const std::string& recoveryFile, const std::string& movie);

class RecoveryFolderLock {
public:
    // The file in the recovery folder that names the recording holding it.
    static constexpr const char* kHolderFileName = "recording.lock";

    RecoveryFolderLock() = default;
    // Releases the folder.
    ~RecoveryFolderLock();
    RecoveryFolderLock(const RecoveryFolderLock&) = delete;
    RecoveryFolderLock& operator=(const RecoveryFolderLock&) = delete;

    // Takes the folder for the recording whose folder is `recording`. False,
    // with a reason naming the folder and the recording that holds it, when
    // another recording holds it. A folder that cannot be opened (missing,
    // say) is not held and not refused here: its files fail as they are made.
    //
    // The files of an earlier recording that did not end, or whose movie is
    // still to be rebuilt (those of the names `recordingFiles` in the folder,
    // and its holder file), are moved first into "<its name>.recovery" in the
    // folder ("-2", "-3"... before ".recovery" when taken); `kept` then says
    // where they are and how its movie is rebuilt. False, with the reason,
    // when they cannot be moved: they are never written over.
    bool take(const std::string& folder, const std::string& recording, std::string* reason,
              const std::vector<std::string>& recordingFiles = {}, std::string* kept = nullptr);
    // The recording's movie still has to be rebuilt from the recovery files:
    // the holder file stays when the folder is let go, so that the next
    // recording keeps them.
    void keepForRecovery();
    // Lets the folder go (removing the holder file unless it is kept);
    // nothing when not held.
    void release();

private:
    mutable PthreadMutex m_mutex;  // guards the fields below
    int m_fd = -1;                 // the locked folder
    std::string m_holderFile;
    bool m_keepHolder = false;
};

}  // namespace Ostrel
