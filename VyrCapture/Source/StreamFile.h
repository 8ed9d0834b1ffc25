#pragma once

#include <sys/types.h>

#include <cstddef>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/PthreadMutex.h"

class Clock;

namespace VyrCapture {

// The files a recording took at fixed names in a folder that others share.
// Every claim hands over a duplicate of its locked descriptor, so each file
// stays locked for the recording, also after its writer closed it, until the
// recording is over. Then the files that the claims created are removed (once
// they are safely elsewhere) or left, and the locks end. A file that was
// there before the claim is never removed.
class ClaimedFiles {
public:
    ClaimedFiles() = default;
    // Ends the locks; removes nothing.
    ~ClaimedFiles();
    ClaimedFiles(const ClaimedFiles&) = delete;
    ClaimedFiles& operator=(const ClaimedFiles&) = delete;

    // Keeps the descriptor (which this object closes) of a file claimed at
    // the path; `created` tells that the claim made the file.
    void add(const std::string& path, int lockedFd, bool created);
    // Removes every file that a claim created and that still lies under its
    // name, then ends every lock.
    void removeCreated();
    // Ends every lock; removes nothing.
    void release();

    // The folder in which the recording's files were made (see
    // chooseSharedFileFolder); empty until set.
    void setFolder(const std::string& folder);
    std::string folder() const;

private:
    struct Entry {
        std::string path;
        int fd;
        bool created;
    };
    mutable PthreadMutex m_mutex;  // guards m_entries and m_folder
    std::vector<Entry> m_entries;
    std::string m_folder;
};

// Chooses the folder for a recording's files of the given names that have
// fixed names in a folder that others share: `shared` when no file lies
// under any of the names there, else this user's private folder in it
// (PlatformFoundation::privateFolderIn), so that no other user's file and no
// other recording's stands in the way. Files of this user under the names
// that no recording holds (left by a recording that did not end, or by one
// that kept them there as its only copy) are never written into: they are moved, whole, into a new folder
// "earlier-recording-<time of their last change>" in the private folder first, and so are those left in the private
// folder itself. `notes` receives what was moved where, and why the files go to the private folder. When that folder
// cannot be had, the answer is `shared` (its claims then say what is in the way).
std::string chooseSharedFileFolder(const std::string& shared, const std::vector<std::string>& names,
                                   std::vector<std::string>* notes);

// A buffered output file for the metadata stream files. The files usually lie
// in a shared folder ("/tmp/" by default), so the path is opened with
// O_NOFOLLOW: a symbolic link planted under one of the known names makes the
// open fail instead of redirecting the recording's data.
//
// Writes go through std::ostream; a failed open or a failed write (full disk)
// leaves the buffer failed so that later writes are dropped, and the failure is
// kept for the owner to report. Every write hands over whole records, and a
// write that fails part-way cuts the file back to the end of its last whole
// record: a stream file never ends in the middle of a record.
//
// What is written reaches the file at the latest kFlushSeconds after it was
// written, also when nothing more comes: a process that is killed loses only
// the last moments of its streams. A thread shared by every open buffer
// flushes those whose oldest unwritten bytes are due; writers may check it
// too (flushIfDue).
// The buffer may therefore be written on one thread and flushed on another:
// every operation takes the buffer's lock, and a write enters the buffer
// whole under it (a writer hands over a record in one write).
class StreamFileBuf : public std::streambuf {
public:
    static const std::size_t kBufferSize = 16384;
    static constexpr double kFlushSeconds = 1.0;

    // The clock tells how long written bytes have waited (the real clock when
    // null).
    explicit StreamFileBuf(Clock* clock = nullptr);
    ~StreamFileBuf() override;
    StreamFileBuf(const StreamFileBuf&) = delete;
    StreamFileBuf& operator=(const StreamFileBuf&) = delete;

    // Takes the file for a recording before it is written: opens it
    // (creating it when missing, keeping its content), refuses a file of
    // another user and takes an exclusive advisory lock on it, held until
    // close. Answers false with the reason, naming the file, when the file
    // cannot be had; a file this claim made is then removed again. With
    // `claims` the lock is also kept there until the recording is over.
    bool claim(const std::string& path, std::string* reason, ClaimedFiles* claims = nullptr);
    // Opens (creating or truncating) the file for writing; a claimed file is
    // truncated through its claim. Returns false and keeps the error number
    // when it cannot be opened.
    bool open(const std::string& path);
    // Writes what is buffered and closes the file. Returns false when any write
    // or the close failed since open. Closing a closed buffer returns true.
    bool close();
    // Writes what is buffered when its oldest bytes waited kFlushSeconds.
    void flushIfDue();
    bool isOpen() const;
    // True once an open, write or close failed; the errno of the first failure.
    bool failed() const;
    int error() const;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    // All with the lock held.
    bool flushBuffer();
    // Writes bytes made of whole records, which end at `ends` (offsets in
    // the bytes, ascending, the last one `size`).
    bool writeRecords(const char* data, std::size_t size, const std::vector<std::size_t>& ends);
    void fail(int err);
    void append(const char* data, std::size_t size);

    Clock* m_clock;
    mutable PthreadMutex m_mutex;  // guards the descriptors, the buffer and the error
    int m_fd;
    int m_claimedFd;
    std::string m_claimedPath;
    bool m_failed;
    int m_error;
    std::size_t m_used;
    std::vector<std::size_t> m_recordEnds;  // where the buffered records end
    off_t m_wholeSize;                      // the file's size up to its last whole record
    double m_pendingSince;                  // clock time of the oldest unwritten byte
    char m_buffer[kBufferSize];
};

}  // namespace VyrCapture
