#include "Ostrel/src/mac/RecoveryFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/foundation/Paths.h"

namespace Ostrel {

namespace {

std::string withoutEndSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The holder's description, as far as it can be read.
std::string readHolder(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    char buffer[4096];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// The recording folder that a holder's description names: the description
// without its process.
std::string recordingOf(const std::string& holder)
{
    const std::string::size_type at = holder.rfind(" (process ");
    return withoutEndSlashes(at == std::string::npos ? holder : holder.substr(0, at));
}

// Moves the files of the earlier recording `holder` (the names, and the
// holder file) from `folder` into a new folder beside them. False with the
// reason when they cannot all be moved.
bool keepEarlierRecording(const std::string& folder, const std::string& holder, const std::vector<std::string>& names,
                          std::string* kept, std::string* reason)
{
    const std::string recording = recordingOf(holder);
    const std::string who = holder.empty() ? std::string("that used it last") : holder;
    std::string name = recording.substr(recording.rfind('/') + 1);
    // Any name the holder file gives stays one short name in the folder.
    name = name.substr(0, 200);
    if (name.empty() || name == "." || name == "..") {
        name = "earlier-recording";
    }
    std::string keptFolder;
    if (!PlatformFoundation::makeNumberedFolder(folder + "/" + name, ".recovery", 0755, &keptFolder)) {
        const int error = errno;
        *reason = "The recovery folder " + folder + " holds the files of the recording " + who +
                  ", whose movie was never finished, and they cannot be kept in " + keptFolder + ": " +
                  std::strerror(error);
        return false;
    }
    std::vector<std::string> all = names;
    all.push_back(RecoveryFolderLock::kHolderFileName);
    std::vector<std::string> moved;
    for (const std::string& file : all) {
        const std::string from = folder + "/" + file;
        struct stat info;
        if (::lstat(from.c_str(), &info) != 0) {
            continue;
        }
        if (::rename(from.c_str(), (keptFolder + "/" + file).c_str()) != 0) {
            *reason = "The recovery folder " + folder + " holds the files of the recording " + who +
                      ", whose movie was never finished, and " + from + " cannot be kept in " + keptFolder + ": " +
                      std::strerror(errno);
            return false;
        }
        moved.push_back(file);
    }
    *kept = "The recovery folder " + folder + " held the files of the recording " + who +
            ", whose movie was never finished; they are kept in " + keptFolder + ".";
    if (!recording.empty()) {
        // Each command on a line of its own, to be pasted as printed.
        bool first = true;
        for (const char* movie : {"screen", "camera"}) {
            if (std::find(moved.begin(), moved.end(), std::string(movie) + ".bif") == moved.end()) {
                continue;
            }
            *kept += std::string(first ? " " : "\n") + "Rebuild its " + movie + " movie with:\n" +
                     movieRebuildCommand(keptFolder + "/" + movie + ".bif", recording + "/" + movie + ".mov");
            first = false;
        }
    }
    return true;
}

}  // namespace

std::string absolutePath(const std::string& path)
{
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) {
        absolute = path;
    }
    std::string text = absolute.lexically_normal().string();
    return withoutEndSlashes(text);
}

std::string movieRebuildCommand(const std::string& recoveryFile, const std::string& movie)
{
    std::string program = "movie-recover";
    const std::string folder = PlatformFoundation::executableDirectory();
    if (!folder.empty() && ::access((folder + "/movie-recover").c_str(), X_OK) == 0) {
        program = PlatformFoundation::appendPathComponent(folder, "movie-recover");
    }
    const std::string from = absolutePath(movie);
    const std::string::size_type slash = from.rfind('/');
    const std::string::size_type dot = from.rfind('.');
    const std::string stem = dot != std::string::npos && dot > slash + 1 ? from.substr(0, dot) : from;
    const std::string extension = dot != std::string::npos && dot > slash + 1 ? from.substr(dot) : ".mov";
    return PlatformFoundation::shellWord(program, false) + " " +
           PlatformFoundation::shellWord(absolutePath(recoveryFile), true) + " " +
           PlatformFoundation::shellWord(from, true) + " " +
           PlatformFoundation::shellWord(stem + "-rebuilt" + extension, true);
}

RecoveryFolderLock::~RecoveryFolderLock()
{
    release();
}

bool RecoveryFolderLock::take(const std::string& folder, const std::string& recording, std::string* reason,
                              const std::vector<std::string>& recordingFiles, std::string* kept)
{
    release();
    const std::string path = withoutEndSlashes(folder);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            // A file system without locks: nothing to decide by.
            return true;
        }
        const std::string holder = readHolder(path + "/" + kHolderFileName);
        *reason = "The recovery folder " + path + " is in use by " +
                  (holder.empty() ? std::string("another recording") : "the recording " + holder) +
                  "; a recovery folder holds one recording at a time";
        return false;
    }
    const std::string holderFile = path + "/" + kHolderFileName;
    struct stat info;
    if (::lstat(holderFile.c_str(), &info) == 0) {
        // No recording holds the folder, yet one is named: it did not end,
        // or its movie is still to be rebuilt.
        std::string keptNote;
        if (!keepEarlierRecording(path, readHolder(holderFile), recordingFiles, &keptNote, reason)) {
            ::close(fd);
            return false;
        }
        if (kept != nullptr) {
            *kept = keptNote;
        }
    }
    // Replaced, never followed: another user's link under the name is not
    // written through.
    ::unlink(holderFile.c_str());
    const int holder = ::open(holderFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (holder >= 0) {
        // Only a description: a short write leaves a shorter one.
        // Absolute: the next recording may run from another folder.
        const std::string text = absolutePath(recording) + " (process " + std::to_string(::getpid()) + ")\n";
        if (::write(holder, text.data(), text.size()) < 0) {
            // Nothing to add: the lock on the folder is what holds it.
        }
        ::close(holder);
    }
    PthreadMutex::Lock lock(m_mutex);
    m_fd = fd;
    m_holderFile = holder >= 0 ? holderFile : std::string();
    m_keepHolder = false;
    return true;
}

void RecoveryFolderLock::keepForRecovery()
{
    PthreadMutex::Lock lock(m_mutex);
    m_keepHolder = true;
}

void RecoveryFolderLock::release()
{
    PthreadMutex::Lock lock(m_mutex);
    if (m_fd < 0)
        return;
    // Removed while the folder is still held, so that it never names the
    // next holder wrongly.
    if (!m_holderFile.empty() && !m_keepHolder)
        ::unlink(m_holderFile.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_holderFile.clear();
    m_keepHolder = false;
}

}  // namespace Ostrel
