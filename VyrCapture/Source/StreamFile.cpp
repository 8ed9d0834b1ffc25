#include "VyrCapture/Source/StreamFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VyrCapture {

StreamFileBuf::StreamFileBuf() : fd_(-1), failed_(false), error_(0) {
    setp(buffer_, buffer_ + kBufferSize);
}

StreamFileBuf::~StreamFileBuf() {
    close();
}

bool StreamFileBuf::open(const std::string& path) {
    close();
    failed_ = false;
    error_ = 0;
    setp(buffer_, buffer_ + kBufferSize);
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
    return true;
}

bool StreamFileBuf::close() {
    if (fd_ < 0) {
        // Anything written while closed is dropped.
        setp(buffer_, buffer_ + kBufferSize);
        return !failed_;
    }
    flushBuffer();
    if (::close(fd_) != 0 && errno != EINTR) {
        fail(errno);
    }
    fd_ = -1;
    setp(buffer_, buffer_ + kBufferSize);
    return !failed_;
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
    std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    bool ok = pending == 0 || writeAll(pbase(), pending);
    setp(buffer_, buffer_ + kBufferSize);
    return ok;
}

StreamFileBuf::int_type StreamFileBuf::overflow(int_type ch) {
    if (!flushBuffer()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(ch);
        pbump(1);
    }
    return traits_type::not_eof(ch);
}

std::streamsize StreamFileBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) {
        return 0;
    }
    std::size_t size = static_cast<std::size_t>(n);
    std::size_t room = static_cast<std::size_t>(epptr() - pptr());
    if (size <= room) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(size));
        return n;
    }
    if (!flushBuffer()) {
        return 0;
    }
    if (size < kBufferSize) {
        std::memcpy(pptr(), s, size);
        pbump(static_cast<int>(size));
        return n;
    }
    return writeAll(s, size) ? n : 0;
}

int StreamFileBuf::sync() {
    return flushBuffer() ? 0 : -1;
}

}  // namespace VyrCapture
