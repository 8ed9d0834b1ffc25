#include "Ostrel/src/mac/RecoveryFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

RecoveryFolderLock::~RecoveryFolderLock()
{
    release();
}

bool RecoveryFolderLock::take(const std::string& folder, const std::string& recording, std::string* reason)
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
    // Replaced, never followed: another user's link under the name is not
    // written through.
    const std::string holderFile = path + "/" + kHolderFileName;
    ::unlink(holderFile.c_str());
    const int holder = ::open(holderFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (holder >= 0) {
        // Only a description: a short write leaves a shorter one.
        const std::string text = withoutEndSlashes(recording) + " (process " + std::to_string(::getpid()) + ")\n";
        if (::write(holder, text.data(), text.size()) < 0) {
            // Nothing to add: the lock on the folder is what holds it.
        }
        ::close(holder);
    }
    PthreadMutex::Lock lock(m_mutex);
    m_fd = fd;
    m_holderFile = holder >= 0 ? holderFile : std::string();
    return true;
}

void RecoveryFolderLock::release()
{
    PthreadMutex::Lock lock(m_mutex);
    if (m_fd < 0)
        return;
    // Removed while the folder is still held, so that it never names the
    // next holder wrongly.
    if (!m_holderFile.empty())
        ::unlink(m_holderFile.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_holderFile.clear();
}

}  // namespace Ostrel
