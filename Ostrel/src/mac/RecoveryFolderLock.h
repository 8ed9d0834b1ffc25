#pragma once
// Holds a recovery folder for one recording. The recovery files and the
// metadata stream files have fixed names in it, so two recordings into one
// folder at the same time would write into the same files and spoil both.
// The folder itself carries an advisory lock (it ends with the process, so a
// killed recorder never leaves the folder held), and a file in the folder
// names the recording that holds it, so that a second recording is refused
// with a message that says which one.

#include <string>

#include "foundation/PthreadMutex.h"

namespace Ostrel {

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
    bool take(const std::string& folder, const std::string& recording, std::string* reason);
    // Lets the folder go (removing the holder file); nothing when not held.
    void release();

private:
    mutable PthreadMutex m_mutex;  // guards the two fields
    int m_fd = -1;                 // the locked folder
    std::string m_holderFile;
};

}  // namespace Ostrel
