#ifndef VYRCAPTURE_STREAMFILE_H
#define VYRCAPTURE_STREAMFILE_H

#include <cstddef>
#include <streambuf>
#include <string>

namespace VyrCapture {

// A buffered output file for the metadata stream files. The files usually lie
// in a shared folder ("/tmp/" by default), so the path is opened with
// O_NOFOLLOW: a symbolic link planted under one of the known names makes the
// open fail instead of redirecting the recording's data.
//
// Writes go through std::ostream; a failed open or a failed write (full disk)
// leaves the buffer failed so that later writes are dropped, and the failure is
// kept for the owner to report.
class StreamFileBuf : public std::streambuf {
public:
    static const std::size_t kBufferSize = 16384;

    StreamFileBuf();
    ~StreamFileBuf() override;
    StreamFileBuf(const StreamFileBuf&) = delete;
    StreamFileBuf& operator=(const StreamFileBuf&) = delete;

    // Opens (creating or truncating) the file for writing. Returns false and
    // keeps the error number when it cannot be opened.
    bool open(const std::string& path);
    // Writes what is buffered and closes the file. Returns false when any write
    // or the close failed since open. Closing a closed buffer returns true.
    bool close();

    bool isOpen() const { return fd_ >= 0; }
    // True once an open, write or close failed; the errno of the first failure.
    bool failed() const { return failed_; }
    int error() const { return error_; }

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool flushBuffer();
    bool writeAll(const char* data, std::size_t size);
    void fail(int err);

    int fd_;
    bool failed_;
    int error_;
    char buffer_[kBufferSize];
};

}  // namespace VyrCapture

#endif
