// The movie recovery file: a side file that tells, record by record as
// samples are added, what each track of a movie is and where each sample lies
// in the movie file. All integers are little-endian (the host's order).
//
// File header: "RCVR", movie width, movie height (u32 each). Then the blocks
// of all tracks, interleaved, each written whole under the file's lock:
// - a track's first record starts with its header block ("QTVH", "QTAH",
//   "QTTH") and carries its sample description block after the track number;
// - sample record: label (4), track number (u32), [description block],
//   data offset (s64), size of one sample (u32), decode time (u32), decode
//   duration (u32), value (s64), sample count (u32), payload;
// - text record: "QTTS", track number, length L, 0x08000100, L bytes of UTF-8,
//   duration (s64).
#pragma once

#include "foundation/Object.h"
#include "foundation/PthreadMutex.h"

#include <cstdio>
#include <string>

class QTRecoveryWriterFile : public Object {
public:
    // Creates (or truncates) the file, without following a symbolic link at
    // the path, and writes the file header. Throws VyrException "Error
    // creating recovery file" when it cannot (also for a path of 1024 bytes
    // or more).
    QTRecoveryWriterFile(const char* path, unsigned int width, unsigned int height);
    // Closes the stream under the lock.
    ~QTRecoveryWriterFile() override;
    QTRecoveryWriterFile(const QTRecoveryWriterFile&) = delete;
    QTRecoveryWriterFile& operator=(const QTRecoveryWriterFile&) = delete;

    // The file's lock, held through a PthreadMutex::Lock by the one writer of
    // the file at a time.
    PthreadMutex& lock() { return m_lock; }
    FILE* file();
    void flush();
    // Opens the path again for appending and reading and makes that the
    // stream; closeFile() closes it and returns to the stream it replaced,
    // positioned at the file's end, so both kinds of writer can share the
    // file. Throws VyrException "Error opening recovery file".
    void openFile();
    void closeFile();
    // Puts the file's bytes on disk (after a flush of the stream).
    void sync();

    const char* path() const { return m_path; }

    // Appends bytes to the current stream at the file's end and makes sure
    // they reached the file; on failure (full disk) the file is cut back to
    // where it was, so it stays readable block by block, and false returns.
    // The caller holds the lock.
    bool appendWhole(const void* bytes, size_t size);
    // Marks the start of a block written piece by piece through file(), and
    // ends it: endBlock flushes and, on failure, cuts the file back to the
    // mark and returns false. The caller holds the lock.
    void beginBlock();
    bool endBlock();
    // The message for the last block that could not be written: "Error
    // writing recovery file PATH: " and why, for a full disk "the disk that
    // holds FOLDER/ is full".
    std::string writeFailure() const;

private:
    FILE* m_file = nullptr;
    char m_path[1024];
    PthreadMutex m_lock;  // guards the streams and the block mark: one writer of the file at a time
    FILE* m_savedFile = nullptr;
    long m_blockStart = -1;
    bool m_atEnd = false;  // the current stream stands at the file's end
    int m_writeError = 0;  // errno of the last block that failed
};
