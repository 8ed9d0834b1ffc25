// A text track: timed text samples drawn centred in a 200 x 100 box, with its
// own blocks in the movie recovery file ("QTTH" header, one "QTTS" record per
// sample).
#pragma once

#include "VyrWriter/Source/QuickTime/MovieTrack.h"
#include "platform/quicktime/CFStringData.h"
#include "platform/quicktime/Movies.h"

class QTRecoveryWriterFile;

class QTTextTrack : public MovieTrack {
public:
    // Retains file when not null. The media's time scale is 600.
    QTTextTrack(unsigned int trackNumber, Movie movie, QTRecoveryWriterFile* file);
    ~QTTextTrack() override;

    // One sample of text; duration in 1/600 s (its low 32 bits are used).
    void writeTextSample(CFStringRef text, long long duration);
    void writeRecoveryHeader();
    void writeRecoveryData(CFDataRef utf8, long long duration);

    void startTrack() override;
    void pauseTrackWithDuration(TimeRecord duration) override;
    void unpauseTrack() override;
    void flushTrackDataToDisk() override;
    TimeRecord getCurrentMediaSegmentTimeRecord() override;
    // Inserts the current segment's media (at most duration of it) at the
    // end of the track.
    void insertMediaIntoTrackWithDuration(TimeRecord duration) override;
    void insertMediaIntoTrackWithMediaDuration() override;

    Track track() const { return m_track; }
    Media media() const { return m_media; }

private:
    void appendBlock(const void* bytes, size_t size);

    Track m_track = nullptr;
    Media m_media = nullptr;
    uint32_t m_headerValue = 0;
    QTRecoveryWriterFile* m_recoveryFile = nullptr;
    TimeValue m_segmentStart = 0;
};
