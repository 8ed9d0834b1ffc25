/*
 * Appends the sample records of one track to the shared recovery file. A call first copies the
 * media's sample table for the samples just added and reads the first sample's place, size and
 * duration from it. Then, with the file's lock held, it writes the record between beginBlock() and
 * endBlock(), so a failed write cuts the whole record back. The track's header block and sample
 * description go out with its first record, and the flags that remember this are set only after
 * endBlock() reports success.
 */
#include "VyrWriter/Source/QuickTime/QTRecoverableWriter.h"

#include "VyrWriter/Source/QuickTime/QTRecoverable.h"
#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"
#include "foundation/VyrException.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The recoverable is kept as a plain pointer and not retained, so it has to outlive the writes
// made here.
QTRecoverableWriter::QTRecoverableWriter(QTRecoveryWriterFile* file, QTRecoverable* recoverable)
    : m_file(file), m_recoverable(recoverable)
{
    if (m_file)
        m_file->retain();
}

QTRecoverableWriter::~QTRecoverableWriter()
{
    if (m_file)
        m_file->release();
}

void QTRecoverableWriter::writeRecoveryData(long long decodeTime, long sampleCount, unsigned int trackNumber,
                                            SampleDescription** description, long long value, bool flush)
{
    writeRecoveryData(decodeTime, sampleCount, trackNumber, {}, description, value, flush);
}

void QTRecoverableWriter::writeRecoveryData(long long decodeTime, long sampleCount, unsigned int trackNumber,
                                            const std::vector<std::pair<void*, int>>& payload,
                                            SampleDescription** /*description*/, long long value, bool flush)
{
    if (!m_file)
        return;
    Media media = m_recoverable->media();

    // The table is copied before the file's lock is taken.
    QTMutableSampleTableRef table = nullptr;
    TimeValue64 tableStart = 0;
    OSErr err = CopyMediaMutableSampleTable(media, decodeTime, &tableStart, sampleCount, 0, &table);
    if (err != noErr) {
        char text[80];
        std::snprintf(text, sizeof text, "Error GetMediaSampleReference in MovieTrack %d", int(err));
        throw VyrException(text);
    }
    // Sample numbers in the table start at 1. Size and duration are read from sample 1 alone and
    // stand for the whole run; the count written is the table's own, not sampleCount.
    uint32_t samples = uint32_t(QTSampleTableGetNumberOfSamples(table));
    int64_t dataOffset = QTSampleTableGetDataOffset(table, 1);
    uint32_t dataSize = uint32_t(QTSampleTableGetDataSizePerSample(table, 1));
    uint32_t decodeDuration = uint32_t(QTSampleTableGetDecodeDuration(table, 1));
    SampleDescriptionHandle firstDescription = nullptr;
    if (!m_descriptionWritten) {
        QTSampleDescriptionID id = QTSampleTableGetSampleDescriptionID(table, 1);
        QTSampleTableCopySampleDescription(table, id, nullptr, &firstDescription);
    }
    QTSampleTableRelease(table);

    bool ok = false;
    std::string failure;
    {
        PthreadMutex::Lock held(m_file->lock());
        m_file->beginBlock();
        FILE* f = m_file->file();
        bool wroteHeader = false, wroteDescription = false;
        if (f) {
            if (!m_headerWritten) {
                m_recoverable->writeRecoveryHeader(f);
                wroteHeader = true;
            }
            char label[4] = {' ', ' ', ' ', ' '};
            const char* text = m_recoverable->sampleLabel();
            for (int i = 0; i < 4 && text && text[i]; ++i)
                label[i] = text[i];
            // The record is gathered and written in one piece: the file's
            // stream is unbuffered, and a call per field would be a system
            // call per field, for every sample.
            std::vector<unsigned char> record;
            auto put = [&record](const void* bytes, size_t size) {
                const unsigned char* p = static_cast<const unsigned char*>(bytes);
                record.insert(record.end(), p, p + size);
            };
            // The result of fwrite is not looked at here: a short write sets the stream's error
            // flag, which endBlock() tests.
            auto writeRecord = [&record, f] {
                if (!record.empty())
                    std::fwrite(record.data(), 1, record.size(), f);
                record.clear();
            };
            uint32_t number = trackNumber;
            put(label, 4);
            put(&number, 4);
            // The description goes straight to the stream, so the 8 bytes gathered so far must be
            // written first, or it would land ahead of the label.
            if (!m_descriptionWritten && firstDescription) {
                writeRecord();
                m_recoverable->writeSampleDescription(firstDescription, f);
                wroteDescription = true;
            }
            uint32_t time32 = uint32_t(uint64_t(tableStart));
            int64_t value64 = value;
            // These fields take 8 + 4 + 4 + 4 + 8 + 4 = 32 bytes; without a description the
            // payload starts 40 bytes after the start of the label.
            put(&dataOffset, 8);
            put(&dataSize, 4);
            put(&time32, 4);
            put(&decodeDuration, 4);
            put(&value64, 8);
            put(&samples, 4);
            for (const auto& block : payload)
                if (block.first && block.second > 0)
                    put(block.first, size_t(block.second));
            writeRecord();
        }
        ok = m_file->endBlock();
        if (ok) {
            // After a failure the flags keep their values, so the next record carries the header
            // and description again.
            m_headerWritten |= wroteHeader;
            m_descriptionWritten |= wroteDescription;
            if (flush)
                m_file->sync();
        } else {
            // Taken under the lock, since another track's failed block could replace the stored
            // error.
            failure = m_file->writeFailure();
        }
    }
    if (firstDescription)
        DisposeHandle(reinterpret_cast<Handle>(firstDescription));
    if (!ok)
        throw VyrException(failure);
}
