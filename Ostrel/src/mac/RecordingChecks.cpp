/*
 * Turns a recorder's settings, and the failures it meets, into sentences for the user. The name,
 * region, recovery folder and free space checks return an empty text when nothing is wrong and
 * otherwise stop at the first problem they find. Other functions word a failure that has already
 * happened, from an errno or a reason text, and one walks a movie file's atoms to look for its
 * header. No state is kept between calls: disks, folders and screens are asked afresh, so an
 * answer holds only for the moment it was given.
 */
#include "Ostrel/src/mac/RecordingChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/display/CGDisplay.h"

namespace Ostrel {

namespace {

// Names no folder, so folderPermissionDetail supplies the folder and cause for the same error
// codes.
const char* const kPermissionsText =
    "Vexlar could not add the recording into the folder specified in the Vexlar Preferences. Please check "
    "your permissions for the folder";

std::string describe(const CGRect& r)
{
    std::ostringstream text;
    text << static_cast<long>(r.size.width) << "x" << static_cast<long>(r.size.height) << " at ("
         << static_cast<long>(r.origin.x) << ", " << static_cast<long>(r.origin.y) << ")";
    return text.str();
}

// A failed query gives an empty list, which regionProblem reports as no screen. At most 16
// displays are considered. The bounds share one global coordinate space, so a screen left of the
// main one has a negative x.
std::vector<CGRect> screens()
{
    CGDirectDisplayID ids[16];
    uint32_t count = 0;
    std::vector<CGRect> result;
    if (CGGetActiveDisplayList(16, ids, &count) != kCGErrorSuccess)
        return result;
    for (uint32_t i = 0; i < count; ++i)
        result.push_back(CGDisplayBounds(ids[i]));
    return result;
}

std::string list(const std::vector<CGRect>& rects)
{
    std::string text;
    for (const CGRect& r : rects)
        text += (text.empty() ? "" : ", ") + describe(r);
    return text;
}

// The space free to this user on the disk that holds the folder, in MiB, or
// -1 when it cannot be read.
double freeMiBOn(const std::string& folder)
{
    struct statvfs info;
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0)
        return -1.0;
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for the superuser.
    // 262144 blocks of 4096 bytes give 1024 MiB.
    return static_cast<double>(static_cast<uint64_t>(info.f_bavail) * info.f_frsize) / 1048576.0;
}

// "12.3 MiB", rounded down: a disk just short of what is needed never reads
// as enough.
std::string mibText(double mib)
{
    char amount[64];
    // "%.1f" alone rounds to nearest and would show 499.96 as 500.0; the floor on tenths gives
    // 499.9.
    std::snprintf(amount, sizeof amount, "%.1f MiB", std::floor(mib * 10.0) / 10.0);
    return amount;
}

}  // namespace

// Trailing slashes are dropped before the test, so "Take1/" passes as "Take1", "a/b/" is refused
// for its inner slash, and "/" is refused as empty.
std::string recordingNameProblem(const std::string& storedName)
{
    std::string name = storedName;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
        return std::string();
    return "The recording name \"" + name +
           "\" cannot be used: it becomes a folder inside the output folder, so it may not be empty, contain "
           "\"/\" nor be \".\" or \"..\"";
}

std::string regionProblem(int x, int y, int width, int height, int fps)
{
    std::ostringstream text;
    // Tested before any geometry, because Core Graphics reads a negative size as a rectangle
    // reaching the other way.
    if (width <= 0 || height <= 0) {
        text << "The recording region's size " << width << "x" << height << " is not valid";
        return text.str();
    }
    if (fps <= 0) {
        text << "The frame rate " << fps << " is not valid";
        return text.str();
    }
    const std::vector<CGRect> all = screens();
    if (all.empty())
        return "No screen can be recorded: the display cannot be opened";
    const CGRect region = CGRectMake(x, y, width, height);
    // A null rectangle adds nothing to a union, and if it is still null after the loop, no screen
    // was touched.
    CGRect covered = CGRectNull;
    for (const CGRect& screen : all) {
        if (CGRectIntersectsRect(region, screen))
            covered = CGRectUnion(covered, screen);
    }
    if (CGRectIsNull(covered)) {
        text << "The recording region " << width << "x" << height << " at (" << x << ", " << y
             << ") lies on no screen; the screens are " << list(all);
        return text.str();
    }
    // Only sizes are compared, against the box around all touched screens. With two 1920x1080
    // screens side by side, a 3000x1000 region across both fits in 3840x1080. A region that hangs
    // partly off a screen passes too.
    if (region.size.width > covered.size.width || region.size.height > covered.size.height) {
        text << "The recording region " << width << "x" << height << " at (" << x << ", " << y
             << ") is larger than the screens it covers (" << describe(covered) << ")";
        return text.str();
    }
    return std::string();
}

std::string folderProblem(const std::string& folder, int error)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat info;
    switch (error) {
    case EEXIST:
        // stat follows links, so a link to a folder counts as an existing folder, while a dangling
        // link is told as a file in the way.
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return "The recording folder " + path + " exists already";
        return "A file is in the way of the recording folder " + path;
    case ENOENT:
        return "The output folder of the recording folder " + path + " does not exist";
    case ENOTDIR:
        return "A part of the path of the recording folder " + path + " is not a folder";
    case ENAMETOOLONG:
        return "The name of the recording folder " + path + " is too long";
    // Keep these three codes in step with the test in folderPermissionDetail, or the fixed text
    // appears without its detail.
    case EACCES:
    case EPERM:
    case EROFS:
        return kPermissionsText;
    default:
        return "The recording folder " + path + " could not be made: " + std::strerror(error);
    }
}

std::string recoveryFolderProblem(const std::string& folder)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        // Saved at once, since building the message may allocate and change errno.
        const int error = errno;
        if (error == ENOENT)
            return "The recovery folder " + path + " does not exist (" + std::strerror(error) +
                   "): it must be made before the recording";
        return "The recovery folder " + path + " cannot be used: " + std::strerror(error);
    }
    if (!S_ISDIR(info.st_mode))
        return "The recovery folder " + path + " is not a folder";
    // Making an entry in a folder takes search permission as well as write permission.
    if (::access(path.c_str(), W_OK | X_OK) != 0)
        return "The recovery folder " + path + " cannot be written into: " + std::strerror(errno);
    return std::string();
}

std::string folderPermissionDetail(const std::string& folder, int error)
{
    if (error != EACCES && error != EPERM && error != EROFS) {
        return std::string();
    }
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string::size_type slash = path.rfind('/');
    // "rec" has the parent ".", "/rec" has "/"; without the middle case the latter's parent would
    // be an empty text.
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return "(The recording folder " + path + " cannot be made in " + parent + ": " + std::strerror(error) + ".)";
}

// False also covers a file that cannot be opened, including a path whose last part is a symbolic
// link.
bool movieHasHeader(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info;
    bool found = false;
    if (::fstat(fd, &info) == 0) {
        off_t at = 0;
        unsigned char head[16];
        // An atom starts with a 4-byte big-endian size, counting the header itself, and a 4-byte
        // type. Bytes 00 00 00 14 at offset 0 put the next atom at 20. Eight bytes read are
        // enough, as the last atom may be shorter than 16.
        while (!found && at + 8 <= info.st_size && ::pread(fd, head, sizeof head, at) >= 8) {
            uint64_t size = (uint64_t(head[0]) << 24) | (uint64_t(head[1]) << 16) | (uint64_t(head[2]) << 8) | head[3];
            // Size 1 means that the real size is in the 8 bytes after the type, hence the check
            // that 16 bytes remain.
            if (size == 1) {
                if (at + 16 > info.st_size)
                    break;
                size = 0;
                for (int i = 8; i < 16; ++i)
                    size = (size << 8) | head[i];
            } else if (size == 0) {
                size = uint64_t(info.st_size - at);  // to the end of the file
            }
            // Only the type is compared: a header atom cut short by the end of the file still
            // counts.
            found = std::memcmp(head + 4, "moov", 4) == 0;
            // A size below the 8-byte header is malformed, and a zero here would keep the walk at
            // the same offset forever.
            if (size < 8)
                break;
            at += off_t(size);
        }
    }
    ::close(fd);
    return found;
}

std::string lowSpaceNote(const std::string& folder, double freeMiB, double neededMiB)
{
    char needed[64];
    std::snprintf(needed, sizeof needed, "%.0f MiB", neededMiB);
    return "The disk that holds " + folder + " has " + mibText(freeMiB) + " free; a recording needs " + needed + ".";
}

std::string freeSpaceProblem(const std::vector<std::string>& folders, double neededMiB)
{
    for (const std::string& folder : folders) {
        const double mib = freeMiBOn(folder);
        // The -1 of an unreadable disk is skipped, and exactly the needed amount is enough.
        if (mib >= 0.0 && mib < neededMiB)
            return lowSpaceNote(folder, mib, neededMiB);
    }
    return std::string();
}

bool saysDiskFull(const std::string& reason)
{
    // The space after -34 keeps longer codes such as -345 from matching. The strerror text is
    // looked up rather than spelled out, so it matches reasons built from strerror in this
    // process.
    return reason.find("Error -34 ") != std::string::npos || reason.find("is full") != std::string::npos ||
           reason.find(std::strerror(ENOSPC)) != std::string::npos;
}

std::string fullDiskNote(const std::string& folder)
{
    std::string note = "The disk that holds " + folder + " is full (error -34, no space left on the device)";
    // Measured now, as the failure is told: not a figure from before.
    const double mib = freeMiBOn(folder);
    // When the space cannot be read, the sentence ends without a figure.
    if (mib >= 0.0)
        note += ": it has " + mibText(mib) + " free now";
    return note + ".";
}

}  // namespace Ostrel
