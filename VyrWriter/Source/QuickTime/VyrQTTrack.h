// The recoverable part of every QuickTime track: its track and media, its
// recovery writer, the start of the current media segment and the two-second
// data-handler flush.
#pragma once

#include "VyrWriter/Source/QuickTime/QTRecoverable.h"
#include "platform/quicktime/Movies.h"

#include <ctime>

class QTRecoverableWriter;

class VyrQTTrack : public QTRecoverable {
public:
    VyrQTTrack() = default;
    // Deletes the recovery writer if the track has not.
    ~VyrQTTrack() override;
    VyrQTTrack(const VyrQTTrack&) = delete;
    VyrQTTrack& operator=(const VyrQTTrack&) = delete;

    Media media() const override { return m_media; }
    Track track() const { return m_track; }

    // True when at least seconds have passed since the last flush (always for
    // a track that never flushed).
    bool shouldFlush(int seconds);
    // Puts every sample of the media on disk and notes the time.
    void flushDataHandler();
    static bool shouldFlush(int lastFlush, int seconds);
    static void flushDataHandler(Media media);

    // The clock of the flush rule: time(NULL) unless a test sets another
    // (null restores it).
    static void setTimeSource(time_t (*source)());
    static time_t now();

protected:
    Track m_track = nullptr;
    Media m_media = nullptr;
    QTRecoverableWriter* m_recoveryWriter = nullptr;
    TimeValue m_segmentStart = 0;
    time_t m_lastFlush = 0;
};
