// An ordinary QuickTime movie file with video tracks compressed through
// compression sessions, audio and text tracks, steered all at once: started,
// paused and finalized together, evened out to the shortest track at every
// pause and at the end, its movie header written when the recording ends.
// Optionally with a movie recovery file that its tracks append to.
#pragma once

#include "VyrWriter/Source/QuickTime/MovieWriter.h"
#include "VyrWriter/Source/QuickTime/QTAudioTrack.h"
#include "VyrWriter/Source/QuickTime/QTICMVideoTrack.h"
#include "VyrWriter/Source/QuickTime/QTTextTrack.h"
#include "platform/quicktime/Movies.h"

#include <string>

class QTRecoveryWriterFile;

class QTWriter : public MovieWriter {
public:
    // Creates (or replaces) the movie file, and the recovery file at
    // recoveryPath when recover is true. Throws SetupException "Unable to
    // create file specifier." or "Unable to create movie file." (code 0), or
    // the recovery file's VyrException.
    QTWriter(std::string path, unsigned int width, unsigned int height, bool recover, const char* recoveryPath);
    ~QTWriter() override;
    QTWriter(const QTWriter&) = delete;
    QTWriter& operator=(const QTWriter&) = delete;

    // Track factories: the writer holds the track; the caller does not own
    // it. Video tracks and other tracks are numbered apart.
    VideoTrack* createVideoTrack(tagVyrRect rect, unsigned long pixelFormat, unsigned int bytesPerPixel,
                                 float matrix[3][3], unsigned long codecType, unsigned long quality,
                                 long keyFrameInterval) override;
    QTICMVideoTrack* createVideoTrack(tagVyrRect rect, unsigned long pixelFormat, unsigned int bytesPerPixel,
                                      unsigned long codecType, unsigned long quality, long keyFrameInterval);
    QTICMVideoTrack* createVideoTrack(tagVyrRect rect, QTAtomContainer settings);
    QTICMVideoTrack* createRecoveryVideoTrack(tagVyrRect rect, MatrixRecord matrix);
    QTICMVideoTrack* createCursorVideoTrack(tagVyrRect rect, unsigned int frameRate);
    AudioTrack* createAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                 unsigned long formatCode) override;
    QTAudioTrack* createAudioTrack(QTAtomContainer settings);
    QTAudioTrack* createRecoveryAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                           unsigned long formatCode);
    QTRawAudioTrack* createRawAudioTrack(unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample,
                                         unsigned long formatID, unsigned long formatFlags);
    QTRawAudioTrack* createRawAudioTrack(AudioStreamBasicDescription format, AudioChannelLayout* layout,
                                         unsigned long layoutSize);
    QTTextTrack* createTextTrack();
    QTTextTrack* createRecoveryTextTrack();
    MovieTrack* createModifierTrack(Track track);

    void start() override;
    void pauseTracksWithDuration(TimeRecord duration) override;
    void unpauseTracks() override;
    void flushTrackDataToDisk();
    void finalizeTracksWithDuration(TimeRecord duration) override;
    void finalizeTracksWithTrackMediaDuration() override;

    // The shortest current segment among the tracks that received media in
    // it, in the movie's time scale (0 when none did; 0x7FFFFFFF when the
    // writer has no tracks): a track that got nothing since the last pause
    // does not cut the others to nothing.
    TimeRecord getShortestTrackTimeRecord();
    // The shortest segment into every track that received media in it.
    void pauseTracksWithShortestTrackMediaDuration();
    void finalizeTracksWithShortestTrackMediaDuration();
    // Writes the movie header, closes the file and disposes of the movie.
    // Throws VyrException "Problem adding movie resource." (the file is then
    // not closed).
    void finalizeMovie() override;

    Movie movie() const { return m_movie; }
    QTRecoveryWriterFile* recoveryFile() const { return m_recoveryFile; }

private:
    template <class F> void forEachTrack(F f);
    template <class T> T* adopt(T* track);
    static TimeRecord durationFor(MovieTrack* track, TimeRecord shortest);

    Movie m_movie = nullptr;
    short m_fileReference = 0;
    QTRecoveryWriterFile* m_recoveryFile = nullptr;
};
