#include "VyrCapture/Source/StreamFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/Clock.h"
#include "foundation/PthreadCondition.h"

namespace VyrCapture {

namespace {

// The thread that flushes the open buffers whose bytes waited long enough.
// It runs while at least one buffer is open and ends by itself with the last;
// it and its list are never destroyed, so that buffers closed during the
// process's exit still find them.
class Flusher {
public:
    static Flusher& instance() {
        static Flusher* flusher = new Flusher;
        return *flusher;
    }

    void add(StreamFileBuf* buffer) {
        PthreadMutex::Lock lock(mutex_);
        buffers_.insert(buffer);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
    }
    // Once this returns the thread no longer touches the buffer.
    void remove(StreamFileBuf* buffer) {
        PthreadMutex::Lock lock(mutex_);
        buffers_.erase(buffer);
    }

private:
    // Checks four times per flush interval, so that nothing waits much longer
    // than the interval.
    static constexpr std::chrono::milliseconds kCheckPeriod{250};

    void run() {
        PthreadMutex::Lock lock(mutex_);
        while (!buffers_.empty()) {
            // Nothing notifies: the wait is a pause that lets add and remove in.
            pause_.waitUntil(lock, PthreadCondition::Clock::now() + kCheckPeriod);
            for (StreamFileBuf* buffer : buffers_) {
                buffer->flushIfDue();
            }
        }
        running_ = false;
    }

    PthreadMutex mutex_;  // guards buffers_ and running_
    PthreadCondition pause_;
    std::set<StreamFileBuf*> buffers_;
    bool running_ = false;
};

constexpr double kNothingPending = -1.0;

}  // namespace

StreamFileBuf::StreamFileBuf(Clock* clock)
    : clock_(clock ? clock : systemClock()), fd_(-1), claimedFd_(-1), failed_(false), error_(0), used_(0),
      pendingSince_(kNothingPending) {
    // No put area: every write comes through xsputn or overflow, which take
    // the lock.
    setp(nullptr, nullptr);
}

StreamFileBuf::~StreamFileBuf() {
    close();
}

bool StreamFileBuf::isOpen() const {
    PthreadMutex::Lock lock(mutex_);
    return fd_ >= 0;
}

bool StreamFileBuf::failed() const {
    PthreadMutex::Lock lock(mutex_);
    return failed_;
}

int StreamFileBuf::error() const {
    PthreadMutex::Lock lock(mutex_);
    return error_;
}

namespace {

// Opens a stream file for writing. Without blocking, so that a named pipe
// planted under the name (one without a reader fails the open with ENXIO)
// cannot hold the caller; a pipe that has a reader is refused too. Writes
// block as usual after. -1 with errno set on failure; `info` receives the
// file's status.
int openForWriting(const std::string& path, int flags, struct stat* info) {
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

bool StreamFileBuf::claim(const std::string& path, std::string* reason) {
    close();
    PthreadMutex::Lock lock(mutex_);
    struct stat info;
    const int fd = openForWriting(path, 0, &info);
    std::string why;
    if (fd < 0) {
        why = "The metadata file " + path + " cannot be opened: " + std::strerror(errno);
    } else if (info.st_uid != ::geteuid()) {
        // Whatever another user's file holds, it is not written into.
        why = "The metadata file " + path + " belongs to another user";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = errno == EWOULDBLOCK ? "The metadata file " + path + " is in use by another recording"
                                   : "The metadata file " + path + " cannot be locked: " + std::strerror(errno);
    }
    if (!why.empty()) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    }
    claimedFd_ = fd;
    claimedPath_ = path;
    return true;
}

bool StreamFileBuf::open(const std::string& path) {
    // The claim of the same path is kept across the close of what was open.
    int claimed = -1;
    {
        PthreadMutex::Lock lock(mutex_);
        if (claimedFd_ >= 0 && claimedPath_ == path) {
            claimed = claimedFd_;
            claimedFd_ = -1;
        }
    }
    close();
    PthreadMutex::Lock lock(mutex_);
    failed_ = false;
    error_ = 0;
    used_ = 0;
    pendingSince_ = kNothingPending;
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
    fd_ = fd;
    Flusher::instance().add(this);
    return true;
}

bool StreamFileBuf::close() {
    // Off the flusher's list first: it takes its own lock before a buffer's.
    Flusher::instance().remove(this);
    PthreadMutex::Lock lock(mutex_);
    if (claimedFd_ >= 0) {
        // Closing the descriptor ends the lock.
        ::close(claimedFd_);
        claimedFd_ = -1;
        claimedPath_.clear();
    }
    if (fd_ < 0) {
        // Anything written while closed is dropped.
        used_ = 0;
        pendingSince_ = kNothingPending;
        return !failed_;
    }
    flushBuffer();
    if (::close(fd_) != 0 && errno != EINTR) {
        fail(errno);
    }
    fd_ = -1;
    return !failed_;
}

void StreamFileBuf::flushIfDue() {
    PthreadMutex::Lock lock(mutex_);
    if (used_ > 0 && clock_->now() - pendingSince_ >= kFlushSeconds) {
        flushBuffer();
    }
}

void StreamFileBuf::fail(int err) {
    if (!failed_) {
        failed_ = true;
        error_ = err;
    }
}

bool StreamFileBuf::writeAll(const char* data, std::size_t size) {
    if (failed_ || fd_ < 0) {
        return false;
    }
    while (size > 0) {
        ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
            return false;
        }
        if (n == 0) {
            fail(ENOSPC);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool StreamFileBuf::flushBuffer() {
    bool ok = used_ == 0 || writeAll(buffer_, used_);
    used_ = 0;
    pendingSince_ = kNothingPending;
    return ok;
}

void StreamFileBuf::append(const char* data, std::size_t size) {
    if (used_ == 0) {
        pendingSince_ = clock_->now();
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
}

StreamFileBuf::int_type StreamFileBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

std::streamsize StreamFileBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) {
        return 0;
    }
    PthreadMutex::Lock lock(mutex_);
    std::size_t size = static_cast<std::size_t>(n);
    if (size > kBufferSize - used_ && !flushBuffer()) {
        return 0;
    }
    if (size >= kBufferSize) {
        return writeAll(s, size) ? n : 0;
    }
    append(s, size);
    return n;
}

int StreamFileBuf::sync() {
    PthreadMutex::Lock lock(mutex_);
    return flushBuffer() ? 0 : -1;
}

}  // namespace VyrCapture

