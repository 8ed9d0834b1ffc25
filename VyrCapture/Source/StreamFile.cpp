#include "VyrCapture/Source/StreamFile.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/Clock.h"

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
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.insert(buffer);
        if (!running_) {
            running_ = true;
            std::thread([this] { run(); }).detach();
        }
    }
    // Once this returns the thread no longer touches the buffer.
    void remove(StreamFileBuf* buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.erase(buffer);
    }

private:
    // Checks four times per flush interval, so that nothing waits much longer
    // than the interval.
    static constexpr std::chrono::milliseconds kCheckPeriod{250};

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!buffers_.empty()) {
            wake_.wait_for(lock, kCheckPeriod);
            for (StreamFileBuf* buffer : buffers_) {
                buffer->flushIfDue();
            }
        }
        running_ = false;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<StreamFileBuf*> buffers_;
    bool running_ = false;
};

constexpr double kNothingPending = -1.0;

}  // namespace

StreamFileBuf::StreamFileBuf(Clock* clock)
    : clock_(clock ? clock : systemClock()), fd_(-1), failed_(false), error_(0), used_(0),
      pendingSince_(kNothingPending) {
    // No put area: every write comes through xsputn or overflow, which take
    // the lock.
    setp(nullptr, nullptr);
}

StreamFileBuf::~StreamFileBuf() {
    close();
}

bool StreamFileBuf::isOpen() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fd_ >= 0;
}

bool StreamFileBuf::failed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return failed_;
}

int StreamFileBuf::error() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return error_;
}

bool StreamFileBuf::open(const std::string& path) {
    close();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    failed_ = false;
    error_ = 0;
    used_ = 0;
    pendingSince_ = kNothingPending;
    // Opened without blocking, so that a named pipe planted under the name
    // (one without a reader fails the open with ENXIO) cannot hold the caller;
    // a pipe that has a reader is refused too. Writes block as usual after.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(errno);
        return false;
    }
    struct stat info;
    int err = 0;
    int flags;
    if (::fstat(fd, &info) != 0) {
        err = errno;
    } else if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
        err = ENXIO;
    } else if ((flags = ::fcntl(fd, F_GETFL)) < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        err = errno;
    }
    if (err != 0) {
        ::close(fd);
        fail(err);
        return false;
    }
    fd_ = fd;
    Flusher::instance().add(this);
    return true;
}

bool StreamFileBuf::close() {
    // Off the flusher's list first: it takes its own lock before a buffer's.
    Flusher::instance().remove(this);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return flushBuffer() ? 0 : -1;
}

}  // namespace VyrCapture

