// Audio tracks of QuickTime movies.
//
// QTAudioTrack adds samples its caller prepared (PCM buffers, or encoded
// packets such as AAC with their packet descriptions) and describes them in
// the movie recovery file. QTRawAudioTrack writes uncompressed sound with a
// sound description of its own and keeps no recovery records.
#pragma once

#include "VyrWriter/Source/QuickTime/MovieTrack.h"
#include "VyrWriter/Source/QuickTime/VyrQTTrack.h"
#include "platform/quicktime/Components.h"
#include "platform/quicktime/CoreAudioTypes.h"
#include "platform/quicktime/Movies.h"
#include "platform/quicktime/Sound.h"

class QTRecoveryWriterFile;

class QTAudioTrack : public AudioTrack, public VyrQTTrack {
public:
    // PCM or encoded audio with recovery records when file is not null.
    // formatCode is not used. The media's time scale is the sample rate.
    QTAudioTrack(unsigned int trackNumber, Movie movie, unsigned int channels, unsigned int sampleRate,
                 unsigned int bitsPerSample, unsigned long formatCode, QTRecoveryWriterFile* file);
    // From Standard Audio compressor settings (an atom container the
    // Standard Compression sound component handed out); the media's time
    // scale is their sample rate. No recovery records.
    QTAudioTrack(unsigned int trackNumber, Movie movie, QTAtomContainer settings);
    ~QTAudioTrack() override;

    void startTrack() override;
    void pauseTrackWithDuration(TimeRecord duration) override;
    void unpauseTrack() override;
    // Resumes with the next stretch's media beginning at `mediaStart` (in the
    // media's time scale) rather than at the media's end: an encoder that
    // goes on across a pause puts the resumed sound right after the sound
    // it still held, which may not be in the media yet.
    void unpauseTrackAt(TimeValue mediaStart);
    // Inserts `mediaDuration` of the media from `mediaStart` (the media's time
    // scale) at the track's end.
    void insertMediaAt(TimeValue mediaStart, TimeValue mediaDuration);
    // Where the current stretch's media begins (the media's time scale).
    TimeValue segmentStart() const { return m_segmentStart; }
    void flushTrackDataToDisk() override;
    TimeRecord getCurrentMediaSegmentTimeRecord() override;
    void insertMediaIntoTrackWithDuration(TimeRecord duration) override;
    // Inserts the rest of the media, from the current segment's start.
    void insertMediaIntoTrackWithMediaDuration() override;
    // PCM frames of one time unit each; needs the channel count and sample
    // size of the first form (refused otherwise). A trailing partial frame
    // is not written.
    void writeBuffer(short* samples, int byteCount, SoundDescription** description) override;
    // Encoded packets: packetDescriptions is a CFDataRef of
    // AudioStreamPacketDescription records; each packet becomes one sample
    // lasting the output format's frames per packet. dataSize bounds the
    // packets: one that lies outside the data is refused.
    virtual void writeCompressedBuffer(short* data, unsigned int dataSize, long* packetInfo, long packetDescriptions,
                                       long unused, SoundDescription** description);
    void writeRecoveryHeader(FILE* file) override;
    const char* sampleLabel() const override;
    void writeSampleDescription(SampleDescription** description, FILE* file) override;

    void writeSample(unsigned char* data, long size, long durationPerSample, SoundDescription** description,
                     int sampleCount, long long* decodeTimeOut);
    // The media begins with this many units that are not sound (an
    // encoder's priming): the track's first segment starts after them.
    // Given before the first sample.
    void setLeadingFrames(TimeValue frames);
    TimeValue leadingFrames() const { return m_leadingFrames; }
    TimeRecord getTimeRecordForCurrentMediaSegment();
    TimeRecord getTrackTimeRecordWithTime(long time);
    TimeRecord getMediaTimeRecordWithTime(long time);

    // Standard Audio compressor (settings form only; other forms answer
    // badComponentInstance). The fill writes nothing: the caller adds the
    // packets with writeCompressedBuffer.
    OSStatus compressAndWriteWithSCAudioFillBuffer(AudioConverterComplexInputDataProc inputProc, void* refCon,
                                                   unsigned long* packetCount, AudioBufferList* output,
                                                   AudioStreamPacketDescription* packets);
    OSStatus setInputASBD(const AudioStreamBasicDescription& format);
    OSStatus setInputLayoutWithTag(unsigned long tag);
    // The settings dialog is not supported here: always null.
    static QTAtomContainer newSCAudioSettingsFromUserDialog();

private:
    void initializeQTTrack(Movie movie, unsigned int timeScale);

    AudioStreamBasicDescription* m_outputFormat = nullptr;
    AudioStreamBasicDescription m_scAudioFormat{};
    TimeValue m_leadingFrames = 0;
    ComponentInstance m_scAudio = nullptr;
};

class QTRawAudioTrack : public AudioTrack {
public:
    // formatID and formatFlags describe the PCM; one or two channels.
    QTRawAudioTrack(unsigned int trackNumber, Movie movie, unsigned int channels, unsigned int sampleRate,
                    unsigned int bitsPerSample, unsigned long formatID, unsigned long formatFlags);
    // Takes over a layout allocated with malloc (freed on success).
    QTRawAudioTrack(unsigned int trackNumber, Movie movie, AudioStreamBasicDescription format,
                    AudioChannelLayout* layout, unsigned long layoutSize);
    ~QTRawAudioTrack() override;

    void writeSample(unsigned char* data, long size, long durationPerSample, int sampleCount, long long* decodeTimeOut);
    void startTrack() override;
    void pauseTrackWithDuration(TimeRecord duration) override;
    void unpauseTrack() override;
    void flushTrackDataToDisk() override;
    // The whole media, in the media's time scale (the track keeps no
    // segments).
    TimeRecord getCurrentMediaSegmentTimeRecord() override;
    void insertMediaIntoTrackWithDuration(TimeRecord duration) override;
    void insertMediaIntoTrackWithMediaDuration() override;
    void writeBuffer(short* samples, int byteCount, SoundDescription** description) override;
    void finalizeTrack();

    Track track() const { return m_track; }
    Media media() const { return m_media; }
    SoundDescriptionHandle soundDescription() const { return m_soundDescription; }

private:
    void createTrackAndMedia(Movie movie);

    Track m_track = nullptr;
    Media m_media = nullptr;
    SoundDescriptionHandle m_soundDescription = nullptr;
};
