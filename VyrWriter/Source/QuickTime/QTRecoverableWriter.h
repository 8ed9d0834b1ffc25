// The appender of one track's records to the movie recovery file.
#pragma once

#include "platform/quicktime/Movies.h"

#include <utility>
#include <vector>

class QTRecoveryWriterFile;
class QTRecoverable;

class QTRecoverableWriter {
public:
    // Retains the file when there is one; with a null file nothing is ever
    // written.
    QTRecoverableWriter(QTRecoveryWriterFile* file, QTRecoverable* recoverable);
    ~QTRecoverableWriter();
    QTRecoverableWriter(const QTRecoverableWriter&) = delete;
    QTRecoverableWriter& operator=(const QTRecoverableWriter&) = delete;

    // Appends one sample record for the sampleCount samples just added whose
    // first decode time is decodeTime. The description argument is not used:
    // the description written comes from the media. Throws VyrException when
    // the media's sample table cannot be copied ("Error
    // GetMediaSampleReference in MovieTrack <error>") or the record cannot be
    // written ("Error writing recovery file PATH: " and why; the file keeps
    // its earlier records whole).
    void writeRecoveryData(long long decodeTime, long sampleCount, unsigned int trackNumber,
                           const std::vector<std::pair<void*, int>>& payload, SampleDescription** description,
                           long long value, bool flush);
    void writeRecoveryData(long long decodeTime, long sampleCount, unsigned int trackNumber,
                           SampleDescription** description, long long value, bool flush);

    QTRecoveryWriterFile* file() const { return m_file; }

private:
    QTRecoveryWriterFile* m_file;
    QTRecoverable* m_recoverable;
    bool m_descriptionWritten = false;
    bool m_headerWritten = false;
};
