#include "VyrCapture/Source/StreamFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/Clock.h"
#include "foundation/PthreadCondition.h"
#include "platform/foundation/Paths.h"

namespace VyrCapture {

namespace {

// The thread that flushes the open buffers whose bytes waited long enough.
// It runs while at least one buffer is open and ends by itself with the last;
// it and its list are never destroyed, so that buffers closed during the
// process's exit still find them.
class Flusher {
public:
    static Flusher& instance()
    {
        static Flusher* flusher = new Flusher;
        return *flusher;
    }

    void add(StreamFileBuf* buffer)
    {
        PthreadMutex::Lock lock(m_mutex);
        m_buffers.insert(buffer);
        if (!m_running) {
            m_running = true;
            std::thread([this] { run(); }).detach();
        }
    }
    // Once this returns the thread no longer touches the buffer.
    void remove(StreamFileBuf* buffer)
    {
        PthreadMutex::Lock lock(m_mutex);
        m_buffers.erase(buffer);
    }

private:
    // Checks four times per flush interval, so that nothing waits much longer
    // than the interval.
    static constexpr std::chrono::milliseconds kCheckPeriod{250};

    void run()
    {
        PthreadMutex::Lock lock(m_mutex);
        while (!m_buffers.empty()) {
            // Nothing notifies: the wait is a pause that lets add and remove in.
            m_pause.waitUntil(lock, PthreadCondition::Clock::now() + kCheckPeriod);
            for (StreamFileBuf* buffer : m_buffers) {
                buffer->flushIfDue();
            }
        }
        m_running = false;
    }

    PthreadMutex m_mutex;  // guards m_buffers and m_running
    PthreadCondition m_pause;
    std::set<StreamFileBuf*> m_buffers;
    bool m_running = false;
};

constexpr double kNothingPending = -1.0;

}  // namespace

StreamFileBuf::StreamFileBuf(Clock* clock)
    : m_clock(clock ? clock : systemClock()), m_fd(-1), m_claimedFd(-1), m_failed(false), m_error(0), m_used(0),
      m_wholeSize(0), m_pendingSince(kNothingPending)
{
    // The smallest record (a time and a 32-bit value) is 12 bytes.
    m_recordEnds.reserve(kBufferSize / 12 + 1);
    // No put area: every write comes through xsputn or overflow, which take
    // the lock.
    setp(nullptr, nullptr);
}

StreamFileBuf::~StreamFileBuf()
{
    close();
}

bool StreamFileBuf::isOpen() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_fd >= 0;
}

bool StreamFileBuf::failed() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_failed;
}

int StreamFileBuf::error() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_error;
}

namespace {

// Opens a stream file for writing. Without blocking, so that a named pipe
// planted under the name (one without a reader fails the open with ENXIO)
// cannot hold the caller; a pipe that has a reader is refused too. Writes
// block as usual after. -1 with errno set on failure; `info` receives the
// file's status.
int openForWriting(const std::string& path, int flags, struct stat* info)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    int err = 0;
    int mode;
    if (::fstat(fd, info) != 0) {
        err = errno;
    } else if (S_ISFIFO(info->st_mode) || S_ISSOCK(info->st_mode)) {
        err = ENXIO;
    } else if ((mode = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace

ClaimedFiles::~ClaimedFiles()
{
    release();
}

void ClaimedFiles::add(const std::string& path, int lockedFd, bool created)
{
    PthreadMutex::Lock lock(m_mutex);
    m_entries.push_back({path, lockedFd, created});
}

void ClaimedFiles::removeCreated()
{
    PthreadMutex::Lock lock(m_mutex);
    for (const Entry& entry : m_entries) {
        // Still locked by this recording, so no other recording can have
        // taken the name; the file under the name must be the one claimed.
        struct stat held;
        struct stat named;
        if (entry.created && ::fstat(entry.fd, &held) == 0 && ::lstat(entry.path.c_str(), &named) == 0 &&
            S_ISREG(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            ::unlink(entry.path.c_str());
        }
    }
    for (const Entry& entry : m_entries) {
        ::close(entry.fd);
    }
    m_entries.clear();
}

void ClaimedFiles::release()
{
    PthreadMutex::Lock lock(m_mutex);
    for (const Entry& entry : m_entries) {
        ::close(entry.fd);
    }
    m_entries.clear();
}

void ClaimedFiles::setFolder(const std::string& folder)
{
    PthreadMutex::Lock lock(m_mutex);
    m_folder = folder;
}

std::string ClaimedFiles::folder() const
{
    PthreadMutex::Lock lock(m_mutex);
    return m_folder;
}

namespace {

// A file under one of the names that an earlier recording left, locked.
struct Leftover {
    std::string name;
    int fd;
    time_t changed;
};

// What lies under the names in a folder.
struct NameScan {
    // Files of this user that no recording holds, locked until kept.
    std::vector<Leftover> leftovers;
    // What else is in the way; empty when nothing is.
    std::string taken;
};

NameScan scanNames(const std::string& folder, const std::vector<std::string>& names)
{
    NameScan scan;
    for (const std::string& name : names) {
        const std::string path = PlatformFoundation::appendPathComponent(folder, name);
        struct stat named;
        if (::lstat(path.c_str(), &named) != 0) {
            continue;
        }
        std::string why;
        int fd = -1;
        struct stat held;
        if (!S_ISREG(named.st_mode)) {
            why = path + " is not a file";
        } else if (named.st_uid != ::geteuid()) {
            why = path + " belongs to another user";
        } else if ((fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0) {
            why = path + " cannot be opened: " + std::strerror(errno);
        } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 || held.st_ino != named.st_ino ||
                   held.st_dev != named.st_dev) {
            // A recording holds it (or has just made it anew).
            why = path + " is in use by another recording";
        } else {
            scan.leftovers.push_back({name, fd, named.st_mtime});
            continue;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        if (scan.taken.empty()) {
            scan.taken = why;
        }
    }
    return scan;
}

// Moves the leftovers from `folder` into a new folder in `keep` and lets
// them go. False when not all could be moved (`keep` empty: there is no
// place for them, for the reason `noKeep`); those stay and are named in
// `notes`.
bool keepLeftovers(const std::string& folder, const std::vector<Leftover>& leftovers, const std::string& keep,
                   const std::string& noKeep, std::vector<std::string>* notes)
{
    if (leftovers.empty()) {
        return true;
    }
    // Named after when the earlier recording last wrote.
    time_t changed = 0;
    std::string list;
    for (const Leftover& l : leftovers) {
        changed = std::max(changed, l.changed);
        list += (list.empty() ? "" : ", ") + l.name;
    }
    char stamp[32] = "";
    struct tm local;
    if (::localtime_r(&changed, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    }
    std::string kept;
    std::string why = keep.empty() ? noKeep : std::string();
    if (why.empty()) {
        std::string candidate;
        if (PlatformFoundation::makeNumberedFolder(
                PlatformFoundation::appendPathComponent(keep, std::string("earlier-recording-") + stamp), "", 0700,
                &candidate)) {
            kept = candidate;
        } else {
            const int error = errno;
            why = candidate + " cannot be made: " + std::strerror(error);
        }
    }
    bool movedAll = true;
    bool movedAny = false;
    for (const Leftover& l : leftovers) {
        // Moved while still locked, so that no recording takes it meanwhile.
        const std::string from = PlatformFoundation::appendPathComponent(folder, l.name);
        if (why.empty() && ::rename(from.c_str(), PlatformFoundation::appendPathComponent(kept, l.name).c_str()) == 0) {
            movedAny = true;
        } else {
            if (why.empty()) {
                why = from + " cannot be moved: " + std::strerror(errno);
            }
            movedAll = false;
        }
        ::close(l.fd);
    }
    if (movedAny) {
        notes->push_back("The metadata streams that an earlier recording left in " + folder + " (" + list +
                         ") are kept in " + kept + ".");
    }
    if (!movedAll) {
        notes->push_back("The metadata streams that an earlier recording left in " + folder + " (" + list +
                         ") are not written into and not all kept elsewhere: " + why + ".");
    }
    return movedAll;
}

}  // namespace

std::string chooseSharedFileFolder(const std::string& shared, const std::vector<std::string>& names,
                                   std::vector<std::string>* notes)
{
    NameScan scan = scanNames(shared, names);
    if (scan.leftovers.empty() && scan.taken.empty()) {
        return shared;
    }
    std::string why;
    const std::string own = PlatformFoundation::privateFolderIn(shared, &why);
    if (!keepLeftovers(shared, scan.leftovers, own, why, notes) && scan.taken.empty()) {
        scan.taken = "files of an earlier recording are in the way";
    }
    if (scan.taken.empty()) {
        return shared;
    }
    if (own.empty()) {
        notes->push_back("The metadata streams cannot go elsewhere than " + shared + ": " + why + ".");
        return shared;
    }
    // A file left in the private folder is never written into either; one
    // that cannot be moved leaves the claims in the shared folder to fail.
    const NameScan ownScan = scanNames(own, names);
    if (!keepLeftovers(own, ownScan.leftovers, own, std::string(), notes)) {
        return shared;
    }
    notes->push_back("The metadata streams are recorded in " + own + " instead of " + shared + ": " + scan.taken + ".");
    return own;
}

bool StreamFileBuf::claim(const std::string& path, std::string* reason, ClaimedFiles* claims)
{
    close();
    PthreadMutex::Lock lock(m_mutex);
    struct stat info;
    // Made here, or there before: only a file the claim made is ever
    // removed by the recording.
    bool created = true;
    int fd = openForWriting(path, O_EXCL, &info);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = openForWriting(path, 0, &info);
    }
    std::string why;
    if (fd < 0) {
        why = "The metadata file " + path + " cannot be opened: " + std::strerror(errno);
    } else if (info.st_uid != ::geteuid()) {
        // Whatever another user's file holds, it is not written into.
        why = "The metadata file " + path + " belongs to another user";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? "The metadata file " + path + " is in use by another recording"
                                   : "The metadata file " + path + " cannot be locked: " + std::strerror(errno);
    } else if (struct stat named;
               ::lstat(path.c_str(), &named) != 0 || named.st_ino != info.st_ino || named.st_dev != info.st_dev) {
        // Moved away (kept for a recording that did not end) while it was
        // opened: not the file under the name any more.
        why = "The metadata file " + path + " is in use by another recording";
    }
    int kept = -1;
    if (why.empty() && claims != nullptr && (kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        why = "The metadata file " + path + " cannot be kept locked: " + std::strerror(errno);
    }
    if (!why.empty()) {
        if (fd >= 0) {
            if (created) {
                ::unlink(path.c_str());
            }
            ::close(fd);
        }
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    }
    if (claims != nullptr) {
        claims->add(path, kept, created);
    }
    m_claimedFd = fd;
    m_claimedPath = path;
    return true;
}

bool StreamFileBuf::open(const std::string& path)
{
    // The claim of the same path is kept across the close of what was open.
    int claimed = -1;
    {
        PthreadMutex::Lock lock(m_mutex);
        if (m_claimedFd >= 0 && m_claimedPath == path) {
            claimed = m_claimedFd;
            m_claimedFd = -1;
        }
    }
    close();
    PthreadMutex::Lock lock(m_mutex);
    m_failed = false;
    m_error = 0;
    m_used = 0;
    m_recordEnds.clear();
    m_wholeSize = 0;
    m_pendingSince = kNothingPending;
    int fd = claimed;
    if (fd >= 0) {
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            fail(errno);
            ::close(fd);
            return false;
        }
    } else {
        struct stat info;
        fd = openForWriting(path, O_TRUNC, &info);
        if (fd < 0) {
            fail(errno);
            return false;
        }
    }
    m_fd = fd;
    Flusher::instance().add(this);
    return true;
}

bool StreamFileBuf::close()
{
    // Off the flusher's list first: it takes its own lock before a buffer's.
    Flusher::instance().remove(this);
    PthreadMutex::Lock lock(m_mutex);
    if (m_claimedFd >= 0) {
        // Closing the descriptor ends the lock.
        ::close(m_claimedFd);
        m_claimedFd = -1;
        m_claimedPath.clear();
    }
    if (m_fd < 0) {
        // Anything written while closed is dropped.
        m_used = 0;
        m_recordEnds.clear();
        m_pendingSince = kNothingPending;
        return !m_failed;
    }
    flushBuffer();
    if (::close(m_fd) != 0 && errno != EINTR) {
        fail(errno);
    }
    m_fd = -1;
    return !m_failed;
}

void StreamFileBuf::flushIfDue()
{
    PthreadMutex::Lock lock(m_mutex);
    if (m_used > 0 && m_clock->now() - m_pendingSince >= kFlushSeconds) {
        flushBuffer();
    }
}

void StreamFileBuf::fail(int err)
{
    if (!m_failed) {
        m_failed = true;
        m_error = err;
    }
}

bool StreamFileBuf::writeRecords(const char* data, std::size_t size, const std::vector<std::size_t>& ends)
{
    if (m_failed || m_fd < 0) {
        return false;
    }
    std::size_t done = 0;
    int err = 0;
    while (done < size) {
        ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        if (n == 0) {
            err = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == size) {
        m_wholeSize += static_cast<off_t>(size);
        return true;
    }
    // A full disk took only part: the file ends with the last record that
    // reached it whole. Nothing is written after a failure.
    std::size_t whole = 0;
    for (std::size_t end : ends) {
        if (end <= done) {
            whole = end;
        }
    }
    if (::ftruncate(m_fd, m_wholeSize + static_cast<off_t>(whole)) == 0) {
        m_wholeSize += static_cast<off_t>(whole);
    }
    fail(err);
    return false;
}

bool StreamFileBuf::flushBuffer()
{
    bool ok = m_used == 0 || writeRecords(m_buffer, m_used, m_recordEnds);
    m_used = 0;
    m_recordEnds.clear();
    m_pendingSince = kNothingPending;
    return ok;
}

void StreamFileBuf::append(const char* data, std::size_t size)
{
    if (m_used == 0) {
        m_pendingSince = m_clock->now();
    }
    std::memcpy(m_buffer + m_used, data, size);
    m_used += size;
    m_recordEnds.push_back(m_used);
}

StreamFileBuf::int_type StreamFileBuf::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize StreamFileBuf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0) {
        return 0;
    }
    PthreadMutex::Lock lock(m_mutex);
    std::size_t size = static_cast<std::size_t>(n);
    if (size > kBufferSize - m_used && !flushBuffer()) {
        return 0;
    }
    if (size >= kBufferSize) {
        return writeRecords(s, size, std::vector<std::size_t>{size}) ? n : 0;
    }
    append(s, size);
    return n;
}

int StreamFileBuf::sync()
{
    PthreadMutex::Lock lock(m_mutex);
    return flushBuffer() ? 0 : -1;
}

}  // namespace VyrCapture
