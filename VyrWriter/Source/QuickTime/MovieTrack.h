// A track of a movie with a start, pause, unpause and finalize life, and its
// audio and video refinements.
#pragma once

#include "foundation/Object.h"
#include "foundation/VyrImage.h"
#include "platform/quicktime/Movies.h"

struct SoundDescription;

// Object is a virtual base, so a track class that also inherits Object by another path still has a
// single Object part. This class keeps only the number; the media work is left to the subclasses.
class MovieTrack : public virtual Object {
public:
    explicit MovieTrack(unsigned int trackNumber) : m_trackNumber(trackNumber) {}
    ~MovieTrack() override = default;

    virtual void startTrack() = 0;
    // How a pause is carried out is up to the subclass: QTAudioTrack inserts the given stretch of
    // media, QTRawAudioTrack does nothing.
    virtual void pauseTrackWithDuration(TimeRecord duration) = 0;
    virtual void unpauseTrack() = 0;
    virtual void flushTrackDataToDisk() = 0;
    virtual TimeRecord getCurrentMediaSegmentTimeRecord() = 0;
    virtual void insertMediaIntoTrackWithDuration(TimeRecord duration) = 0;
    virtual void insertMediaIntoTrackWithMediaDuration() = 0;

    unsigned int trackNumber() const { return m_trackNumber; }

protected:
    unsigned int m_trackNumber;
};

class AudioTrack : public MovieTrack {
public:
    AudioTrack(unsigned int trackNumber, unsigned int channels, unsigned int sampleRate, unsigned int bitsPerSample)
        : MovieTrack(trackNumber), m_channels(channels), m_sampleRate(sampleRate), m_bitsPerSample(bitsPerSample)
    {
    }

    // byteCount counts bytes, not samples or frames: 1024 frames of 16-bit stereo are 4096.
    virtual void writeBuffer(short* samples, int byteCount, SoundDescription** description) = 0;

    unsigned int channels() const { return m_channels; }
    unsigned int sampleRate() const { return m_sampleRate; }
    unsigned int bitsPerSample() const { return m_bitsPerSample; }

protected:
    // These three are 0 in a QTAudioTrack made from compression settings, so they do not describe
    // the format there.
    unsigned int m_channels;
    unsigned int m_sampleRate;
    unsigned int m_bitsPerSample;
};

// Holds the picture's place, rate and pixel format beside the track number; the writing of frames
// is left to subclasses.
class VideoTrack : public MovieTrack {
public:
    VideoTrack(unsigned int trackNumber, tagVyrRect rect, float frameRate, unsigned long pixelFormat,
               unsigned int bytesPerPixel)
        : MovieTrack(trackNumber), m_rect(rect), m_frameRate(frameRate), m_pixelFormat(pixelFormat),
          m_bytesPerPixel(bytesPerPixel)
    {
    }

    tagVyrRect rect() const { return m_rect; }
    float frameRate() const { return m_frameRate; }
    unsigned long pixelFormat() const { return m_pixelFormat; }
    unsigned int bytesPerPixel() const { return m_bytesPerPixel; }

protected:
    tagVyrRect m_rect;
    float m_frameRate;
    unsigned long m_pixelFormat;
    unsigned int m_bytesPerPixel;
};
