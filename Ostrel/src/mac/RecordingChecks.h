// The checks a recorder makes before it prepares anything: what cannot be
// recorded is refused with a message that says why. Each answers an empty
// text when all is well.
#pragma once

#include <string>
#include <vector>

namespace Ostrel {

// The recording's name becomes a folder inside the output folder: a name that
// is empty, holds "/" or is "." or ".." would put the recording elsewhere. The name as
// the settings store it (with the "/" that ends a folder path).
std::string recordingNameProblem(const std::string& storedName);

// The recorded region, as the settings hold it, against the screens: its
// size and rate must be positive, it must lie at least partly on a screen and
// be no larger than the screens it covers.
std::string regionProblem(int x, int y, int width, int height, int fps);

// The recovery folder must be there for the recording's recovery files and
// metadata streams, which are made in it: a folder that does not exist, is no
// folder or cannot be written into is named with the cause. Empty when it
// can be used.
std::string recoveryFolderProblem(const std::string& folder);

// Why making the recording folder failed, from the errno of mkdir.
std::string folderProblem(const std::string& folder, int error);
// For the errors whose text above is the fixed text about the folder's
// permissions: a sentence that names the folder and the cause
// ("(The recording folder /a/b cannot be made in /a: Permission denied.)");
// empty for the others.
std::string folderPermissionDetail(const std::string& folder, int error);

// True when the movie file holds its movie header (a top-level 'moov' atom):
// a movie without one cannot be played, only rebuilt from its recovery file.
bool movieHasHeader(const std::string& path);

// The sentence that names a disk with too little free space.
std::string lowSpaceNote(const std::string& folder, double freeMiB, double neededMiB);

// The first of the folders whose disk has less than `neededMiB` free, named
// with its free space; folders whose disk cannot be read are left to the
// checks that make their files.
std::string freeSpaceProblem(const std::vector<std::string>& folders, double neededMiB);

// Whether an input's or a writer's failure says that its disk is full (the
// movie writers' "is full" with the disk-full error -34, or the system's
// "No space left on device").
bool saysDiskFull(const std::string& reason);
// A full disk as the user is told of it: its error code, the folder whose
// disk it is and the space free on it now, e.g. "The disk that holds /rec/ is
// full (error -34, no space left on the device): it has 0.2 MiB free now."
std::string fullDiskNote(const std::string& folder);

}  // namespace Ostrel
